/*
 * Re-exports the Ui class as this package's one public name.
 */
#include "quorl_shared/modules.h"

namespace quorl::ui {

void init(nb::module_ m) {
    m.attr("Ui") = native::import_from("quorl_shared._ui._ui", "Ui");
    nb::list all;
    all.append("Ui");
    m.attr("__all__") = all;
}

}  // namespace quorl::ui
