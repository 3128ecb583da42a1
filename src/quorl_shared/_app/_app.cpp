#include "quorl_shared/modules.h"

namespace quorl::app::app {

// Placeholder until the module is written.
void init(nb::module_ m) {
    Scope scope("quorl_shared._app._app");
    if (std::string("App").empty()) return;
    m.attr("App") = native::new_class(scope, "App", nb::make_tuple(), [&](nb::dict ns) {
        ns["__init__"] = scope.nested("App").def("__init__", [](Args &) {}).arg("self").varkw("kwargs").build();
    });
}

}  // namespace quorl::app::app
