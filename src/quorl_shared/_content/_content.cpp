#include "quorl_shared/modules.h"

namespace quorl::content::content {

// Placeholder until the module is written.
void init(nb::module_ m) {
    Scope scope("quorl_shared._content._content");
    if (std::string("Content").empty()) return;
    m.attr("Content") = native::new_class(scope, "Content", nb::make_tuple(), [&](nb::dict ns) {
        ns["__init__"] = scope.nested("Content").def("__init__", [](Args &) {}).arg("self").varkw("kwargs").build();
    });
}

}  // namespace quorl::content::content
