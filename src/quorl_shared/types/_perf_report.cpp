// quorl_shared.types._perf_report: a performance report shown as one panel.
#include "quorl_shared/modules.h"

#include <string>

namespace quorl::types::perf_report {

namespace {

// None, an empty string and an empty dict all count as absent, so show() adds no part for them.
bool present(nb::handle value) { return !value.is_none() && truthy(value); }

// Passed to rich as a plain string, so it is read as console markup; it holds no square brackets,
// and one added here would need escaping.
constexpr const char *kTimersNote =
    "(Timers are available as a collection of pandas dataframes on the `timers` attribute of the "
    "`PerfReport` type.)";

}  // namespace

void init(nb::module_ m) {
    Scope scope("quorl_shared.types._perf_report");
    Scope cls = scope.nested("PerfReport");

    nb::object typing = native::import("typing");
    for (const char *name : {"Dict", "Optional"}) m.attr(name) = typing.attr(name);
    m.attr("pd") = native::import("pandas");
    m.attr("Align") = native::import_from("rich.align", "Align");
    m.attr("Group") = native::import_from("rich.console", "Group");
    m.attr("Markdown") = native::import_from("rich.markdown", "Markdown");
    m.attr("Panel") = native::import_from("rich.panel", "Panel");
    m.attr("Table") = native::import_from("rich.table", "Table");
    // Labels are rich texts, never read as console markup: a bracket in a name
    // or a timer's key would vanish, a stray closing tag would fail, a link tag
    // would make a link in the notebook.
    nb::object literal = native::import_from("rich.text", "Text");
    m.attr("Field") = native::import_from("sqlmodel", "Field");
    m.attr("SQLModel") = native::import_from("sqlmodel", "SQLModel");
    m.attr("ui") = from_root("ui");
    m.attr("get_new_id") = native::import_from("quorl_shared.types._types_shared", "get_new_id");

    // Captured by show's closure, which keeps the module alive and finds Align, pd, ui and the
    // rest in it at call time, so replacing a module attribute changes later calls.
    nb::object mod = nb::borrow(m);
    nb::object Optional = m.attr("Optional"), Field = m.attr("Field");
    nb::handle str_t((PyObject *) &PyUnicode_Type);
    nb::object DataFrame = m.attr("pd").attr("DataFrame");

    nb::dict kwds;
    // Without a table SQLModel makes a plain model that validates its arguments; primary_key on id
    // then maps to no database column.
    kwds["table"] = false;
    nb::object report = native::new_class(scope, "PerfReport", nb::make_tuple(m.attr("SQLModel")), kwds, [&](nb::dict ns) {
        ns["__doc__"] = "Performance report.";
        // Must be in the namespace when the class is made: pydantic reads it while building the
        // timers field and would refuse the DataFrame annotation otherwise.
        ns["Config"] = native::new_class(cls, "Config", nb::make_tuple(), [](nb::dict config) {
            // Timer tables are pandas frames, which pydantic has no validator for.
            config["arbitrary_types_allowed"] = true;
        });
        nb::dict annotations;
        annotations["id"] = str_t;
        // A factory, so a report made without an id gets its own; a plain default would give them
        // the same one.
        ns["id"] = Field("default_factory"_a = m.attr("get_new_id"), "primary_key"_a = true);
        annotations["name"] = str_t;
        ns["name"] = Field("default"_a = "Performance Report");
        for (const char *name : {"description", "body"}) {
            annotations[name] = Optional[str_t];
            ns[name] = nb::none();
        }
        // The tuple makes this Dict[str, DataFrame]. timers_json is a separate text field that
        // show() does not read.
        annotations["timers"] = Optional[m.attr("Dict")[nb::make_tuple(str_t, DataFrame)]];
        ns["timers"] = nb::none();
        annotations["timers_json"] = Optional[str_t];
        ns["timers_json"] = nb::none();
        ns["__annotations__"] = annotations;
    });

    // Methods go on after the class is made; the model's metaclass would read them as fields.
    report.attr("show") =
        cls.def("show", [mod, literal](Args &a) {
               nb::handle self = a[0];
               nb::object Align = mod.attr("Align");
               nb::object DataFrame = mod.attr("pd").attr("DataFrame");
               nb::object ui = mod.attr("ui");
               // Parts are stacked in the order they are added: description, body, one table per
               // frame, then the note.
               nb::list parts;
               nb::object description = self.attr("description");
               if (present(description)) parts.append(Align(literal(nb::str(description)), "align"_a = "center"));
               nb::object body = self.attr("body");
               // The body is Markdown source, so unlike the labels it goes to the Markdown
               // renderer as it is.
               if (present(body)) parts.append(mod.attr("Markdown")(body));
               nb::object timers = self.attr("timers");
               if (present(timers)) {
                   for (nb::handle key : timers) {
                       nb::object frame = timers[key];
                       int is_frame = PyObject_IsInstance(frame.ptr(), DataFrame.ptr());
                       // The error result is -1, which would pass as true in the test below, so it
                       // is checked first.
                       if (is_frame < 0) native::rethrow_python();
                       if (!is_frame) continue;
                       nb::object table = mod.attr("Table")("title"_a = literal(nb::str(key)), "expand"_a = true);
                       parts.append(ui.attr("df_to_table")("df"_a = frame, "show_index"_a = false,
                                                           "rich_table"_a = table));
                   }
               }
               // Added with or without timers, so the group has at least one part.
               parts.append(Align(kTimersNote, "align"_a = "center"));
               nb::object group = mod.attr("Group")(*nb::tuple(parts));
               nb::object name = self.attr("name");
               // None stays None, which Panel takes as no title; nb::str would turn it into the
               // word "None".
               nb::object title = name.is_none() ? name : literal(nb::str(name));
               ui.attr("console").attr("print")(mod.attr("Panel")(group, "title"_a = title));
           })
            .arg("self")
            .returns(nb::none())
            .doc("Display the performance report in a context-aware manner.")
            .build();
    report.attr("__ipython_display__") =
        cls.def("__ipython_display__", [](Args &a) { a[0].attr("show")(); })
            .arg("self")
            .returns(nb::none())
            .doc("Display the performance report in a Jupyter notebook.")
            .build();
    // IPython calls the method of this name when a report is the result of a cell. show is looked
    // up on the object, so a subclass's override is used.
    report.attr("_ipython_display_") =
        cls.def("_ipython_display_", [](Args &a) { a[0].attr("show")(); })
            .arg("self")
            .returns(nb::none())
            .doc("Display the performance report in a Jupyter notebook.")
            .build();
    m.attr("PerfReport") = report;
}

}  // namespace quorl::types::perf_report
