/*
 * Re-exports `App` from the inner module and lists it in `__all__`.
 */
#include "quorl_shared/modules.h"

namespace quorl::app {

void init(nb::module_ m) {
    m.attr("App") = native::import_from("quorl_shared._app._app", "App");
    nb::list all;
    all.append("App");
    m.attr("__all__") = all;
}

}  // namespace quorl::app
