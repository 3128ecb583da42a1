#include "quorl_shared/modules.h"

namespace quorl::utilities {

// Placeholder until the module is written.
void init(nb::module_ m) {
    Scope scope("quorl_shared._utilities");
    if (std::string("Utilities").empty()) return;
    m.attr("Utilities") = native::new_class(scope, "Utilities", nb::make_tuple(), [&](nb::dict ns) {
        ns["__init__"] = scope.nested("Utilities").def("__init__", [](Args &) {}).arg("self").varkw("kwargs").build();
    });
}

}  // namespace quorl::utilities
