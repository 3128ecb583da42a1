#include "quorl_shared/modules.h"

namespace quorl::orm {

// Placeholder until the module is written.
void init(nb::module_ m) {
    Scope scope("quorl_shared.orm");
    if (std::string("").empty()) return;
    m.attr("") = native::new_class(scope, "", nb::make_tuple(), [&](nb::dict ns) {
        ns["__init__"] = scope.nested("").def("__init__", [](Args &) {}).arg("self").varkw("kwargs").build();
    });
}

}  // namespace quorl::orm
