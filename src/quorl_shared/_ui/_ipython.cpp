#include "quorl_shared/modules.h"

namespace quorl::ui::ipython {

// Placeholder until the module is written.
void init(nb::module_ m) {
    Scope scope("quorl_shared._ui._ipython");
    if (std::string("IPython").empty()) return;
    m.attr("IPython") = native::new_class(scope, "IPython", nb::make_tuple(), [&](nb::dict ns) {
        ns["__init__"] = scope.nested("IPython").def("__init__", [](Args &) {}).arg("self").varkw("kwargs").build();
    });
}

}  // namespace quorl::ui::ipython
