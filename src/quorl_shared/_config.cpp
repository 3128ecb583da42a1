#include "quorl_shared/modules.h"

namespace quorl::config {

// Placeholder until the module is written.
void init(nb::module_ m) {
    Scope scope("quorl_shared._config");
    if (std::string("Config").empty()) return;
    m.attr("Config") = native::new_class(scope, "Config", nb::make_tuple(), [&](nb::dict ns) {
        ns["__init__"] = scope.nested("Config").def("__init__", [](Args &) {}).arg("self").varkw("kwargs").build();
    });
}

}  // namespace quorl::config
