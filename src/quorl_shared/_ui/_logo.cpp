// quorl_shared._ui._logo: the logo's text and SVG forms, and how it shows
// itself on a rich console and in a notebook.
#include "quorl_shared/_ui/_ui.h"
#include "quorl_shared/modules.h"

namespace quorl::ui::logo {

void init(nb::module_ m) {
    Scope scope("quorl_shared._ui._logo");
    Scope cls = scope.nested("Logo");

    nb::object Markdown = native::import_from("IPython.display", "Markdown");
    nb::object display_markdown = native::import_from("IPython.display", "display_markdown");
    nb::object Console = native::import_from("rich.console", "Console");
    nb::object RichMarkdown = native::import_from("rich.markdown", "Markdown");
    nb::object Html = native::import_from("quorl_shared._ui._html", "Html");
    nb::object display = native::import("IPython.display");
    quorl::ui::ui::ConsoleText console_text;
    m.attr("Markdown") = Markdown;
    m.attr("display_markdown") = display_markdown;
    m.attr("Console") = Console;
    m.attr("RichMarkdown") = RichMarkdown;
    m.attr("Html") = Html;
    m.attr("display") = display;

    m.attr("Logo") = native::new_class(scope, "Logo", nb::make_tuple(), [&](nb::dict ns) {
        ns["HTML"] = Html.attr("LOGO_SVG");
        ns["TEXT"] = "QuorlAI";

        ns["__call__"] = cls.def("__call__", [](Args &a) { return nb::borrow(a[0]); })
                             .arg("self")
                             .build();

        // The SVG as Markdown, as display_markdown would show it, with the
        // console's heading as its text for front-ends that show no Markdown.
        ns["_ipython_display_"] =
            cls.def("_ipython_display_", [Markdown, display, RichMarkdown, console_text](Args &a) {
                   nb::handle self = a[0];
                   nb::object heading = RichMarkdown(nb::str("# ") + self.attr("TEXT"));
                   quorl::ui::ui::display_with_text(display, Markdown(self.attr("HTML")),
                                                    console_text(heading));
               })
                .arg("self")
                .build();

        ns["__str__"] = cls.def("__str__", [](Args &a) { return a[0].attr("TEXT"); })
                            .arg("self")
                            .build();

        // Prints through a console of its own, so the output setting does not apply.
        ns["__rich__"] = cls.def("__rich__", [Console, RichMarkdown](Args &a) {
                               nb::object text = nb::str("# ") + a[0].attr("TEXT");
                               Console().attr("print")(RichMarkdown(text));
                           })
                             .arg("self")
                             .build();
    });
}

}  // namespace quorl::ui::logo
