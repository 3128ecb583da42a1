#include "quorl_shared/modules.h"

namespace quorl::db {

// Placeholder until the module is written.
void init(nb::module_ m) {
    Scope scope("quorl_shared._db");
    if (std::string("Database").empty()) return;
    m.attr("Database") = native::new_class(scope, "Database", nb::make_tuple(), [&](nb::dict ns) {
        ns["__init__"] = scope.nested("Database").def("__init__", [](Args &) {}).arg("self").varkw("kwargs").build();
    });
}

}  // namespace quorl::db
