#include "quorl_shared/modules.h"

namespace quorl::ui::html {

// Placeholder until the module is written.
void init(nb::module_ m) {
    Scope scope("quorl_shared._ui._html");
    if (std::string("Html").empty()) return;
    m.attr("Html") = native::new_class(scope, "Html", nb::make_tuple(), [&](nb::dict ns) {
        ns["__init__"] = scope.nested("Html").def("__init__", [](Args &) {}).arg("self").varkw("kwargs").build();
    });
}

}  // namespace quorl::ui::html
