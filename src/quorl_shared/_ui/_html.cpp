// quorl_shared._ui._html: the logo as SVG markup, read once when this module
// is imported. A missing or unreadable file fails the import; there is no
// fallback drawing.
#include "quorl_shared/modules.h"

namespace quorl::ui::html {

void init(nb::module_ m) {
    Scope scope("quorl_shared._ui._html");

    nb::object files = native::import_from("importlib_resources", "files");
    nb::object resources = native::import("quorl_shared.resources");
    m.attr("files") = files;
    m.attr("resources") = resources;

    m.attr("Html") = native::new_class(scope, "Html", nb::make_tuple(), [&](nb::dict ns) {
        // No encoding named: the platform's default text encoding applies.
        ns["LOGO_SVG"] = files(resources).attr("joinpath")("logo.svg").attr("read_text")();
    });
}

}  // namespace quorl::ui::html
