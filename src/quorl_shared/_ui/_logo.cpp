#include "quorl_shared/modules.h"

namespace quorl::ui::logo {

// Placeholder until the module is written.
void init(nb::module_ m) {
    Scope scope("quorl_shared._ui._logo");
    if (std::string("Logo").empty()) return;
    m.attr("Logo") = native::new_class(scope, "Logo", nb::make_tuple(), [&](nb::dict ns) {
        ns["__init__"] = scope.nested("Logo").def("__init__", [](Args &) {}).arg("self").varkw("kwargs").build();
    });
}

}  // namespace quorl::ui::logo
