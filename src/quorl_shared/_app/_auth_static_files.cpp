#include "quorl_shared/modules.h"

namespace quorl::app::auth_static_files {

// Placeholder until the module is written.
void init(nb::module_ m) {
    Scope scope("quorl_shared._app._auth_static_files");
    if (std::string("AuthStaticFiles").empty()) return;
    m.attr("AuthStaticFiles") = native::new_class(scope, "AuthStaticFiles", nb::make_tuple(), [&](nb::dict ns) {
        ns["__init__"] = scope.nested("AuthStaticFiles").def("__init__", [](Args &) {}).arg("self").varkw("kwargs").build();
    });
}

}  // namespace quorl::app::auth_static_files
