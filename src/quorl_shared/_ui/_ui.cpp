#include "quorl_shared/modules.h"

namespace quorl::ui::ui {

// Placeholder until the module is written.
void init(nb::module_ m) {
    Scope scope("quorl_shared._ui._ui");
    if (std::string("Ui").empty()) return;
    m.attr("Ui") = native::new_class(scope, "Ui", nb::make_tuple(), [&](nb::dict ns) {
        ns["__init__"] = scope.nested("Ui").def("__init__", [](Args &) {}).arg("self").varkw("kwargs").build();
    });
}

}  // namespace quorl::ui::ui
