// Notebook displays that carry the console's text beside their rich forms.
#pragma once

#include "quorl_shared/common.h"

namespace quorl::ui::ui {

// Columns of the text form: what rich gives a console that is no terminal.
constexpr int kTextWidth = 80;

// The text that a plain console (no terminal, no notebook, no colour) of
// kTextWidth columns prints for a renderable. Notebook displays carry it as
// their text/plain, which console front-ends and text exports show.
class ConsoleText {
public:
    ConsoleText();
    nb::str operator()(nb::handle renderable) const;

private:
    nb::object console_, string_io_;
};

// Displays `shown` in the forms the notebook renders (HTML, Markdown, LaTeX),
// with `text` as its text/plain instead of IPython's default, the object's repr.
void display_with_text(nb::handle display_module, nb::handle shown, nb::handle text);

// A notebook table of ours: every value and label escaped, so markup in data
// shows as the text it is, and the classes that the package's stylesheet
// styles, so that nothing else in the notebook is touched.
nb::object own_table(nb::handle styler, const char *kind);

// Markup-safe text of a value, for the few places a Styler does not escape.
nb::str escape_html(nb::handle value);

}  // namespace quorl::ui::ui
