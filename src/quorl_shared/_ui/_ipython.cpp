// quorl_shared._ui._ipython: the logo as a notebook Markdown display object.
// Not to be confused with the IPython library, whose Markdown it uses.
#include "quorl_shared/modules.h"

namespace quorl::ui::ipython {

void init(nb::module_ m) {
    Scope scope("quorl_shared._ui._ipython");

    nb::object Markdown = native::import_from("IPython.display", "Markdown");
    nb::object Html = native::import_from("quorl_shared._ui._html", "Html");
    m.attr("Markdown") = Markdown;
    m.attr("Html") = Html;

    m.attr("IPython") = native::new_class(scope, "IPython", nb::make_tuple(), [&](nb::dict ns) {
        ns["logo"] = Markdown(Html.attr("LOGO_SVG"));
    });
}

}  // namespace quorl::ui::ipython
