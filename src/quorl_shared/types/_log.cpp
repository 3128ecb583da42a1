// quorl_shared.types._log: a list of log entries, the log query that fetches
// them, and their text, console and notebook renderings.
#include "quorl_shared/_ui/_ui.h"
#include "quorl_shared/modules.h"

#include <string>

namespace quorl::types::log {

namespace {

// Makes one entry in the form that the pandas Styler's set_table_styles takes: a CSS selector and
// its declarations as one string, such as "table" with "width:100%;".
nb::dict style_rule(const char *selector, const char *props) {
    nb::dict rule;
    rule["selector"] = selector;
    rule["props"] = props;
    return rule;
}

// Stored texts are shown literally: read as console markup, brackets in a
// Markdown entry would vanish and a stray closing tag would stop the display.
nb::object literal(nb::handle mod, nb::handle value) {
    // A rich Text object is not parsed for markup, so "[bold]" prints as those six characters.
    // Values that are not strings pass through unchanged; a None quorl_id reaches the table as
    // None, which rich shows as an empty cell.
    if (PyUnicode_Check(value.ptr())) return mod.attr("Text")(value);
    return nb::borrow(value);
}

// Turns a stored number or an enum member into the member's name: 20 becomes LogLevel.INFO and
// then "INFO". A number without a member makes the enum raise ValueError, which ends the whole
// rendering rather than a single row.
nb::object level_name(nb::handle mod, nb::handle level) {
    return mod.attr("LogLevel")(level).attr("name");
}

}  // namespace

void init(nb::module_ m) {
    Scope scope("quorl_shared.types._log");
    Scope cls = scope.nested("Log");

    nb::object typing_List = native::import_from("typing", "List");
    nb::object Optional = native::import_from("typing", "Optional");
    m.attr("List") = typing_List;
    m.attr("Optional") = Optional;
    m.attr("pd") = native::import("pandas");
    m.attr("display") = native::import("IPython.display");
    m.attr("Console") = native::import_from("rich.console", "Console");
    m.attr("Table") = native::import_from("rich.table", "Table");
    m.attr("Text") = native::import_from("rich.text", "Text");
    nb::object LogEntry = native::import_from("quorl_shared.types._log_entry", "LogEntry");
    m.attr("LogEntry") = LogEntry;
    m.attr("LogLevel") = native::import_from("quorl_shared.types._log_level", "LogLevel");

    // Dependencies are looked up in the module at call time, as globals are.
    nb::object mod = nb::borrow(m);
    nb::handle str_t((PyObject *) &PyUnicode_Type);
    nb::handle int_t((PyObject *) &PyLong_Type);
    nb::handle bool_t((PyObject *) &PyBool_Type);
    nb::object Table = m.attr("Table");
    nb::object DataFrame = m.attr("pd").attr("DataFrame");
    ui::ui::ConsoleText console_text;

    nb::object klass = native::new_class(
        scope, "Log", nb::make_tuple(typing_List[LogEntry]), [&](nb::dict ns) {
            ns["__doc__"] = "A Collection of `LogEntry` Records";
            ns["MAX_RECORDS"] = 200;

            ns["__str__"] = cls.def("__str__", [mod](Args &a) {
                                   nb::object sep = nb::str(" | ");
                                   nb::object out = nb::str("");
                                   for (nb::handle entry : a[0])
                                       out = out + format_empty(entry.attr("datetime")) + sep +
                                             level_name(mod, entry.attr("log_level")) + sep +
                                             format_empty(entry.attr("text")) + nb::str("\n");
                                   return out;
                               })
                                .arg("self")
                                .returns(str_t)
                                .build();

            ns["show"] = cls.def("show", [mod, console_text](Args &a) {
                                nb::handle self = a[0];
                                nb::object ui = from_root("ui");
                                if (truthy(ui.attr("is_in_ipynb"))) {
                                    nb::list styles;
                                    styles.append(style_rule("table", "width:100%;"));
                                    styles.append(style_rule("thead", "text-align:left;"));
                                    // Log texts come from data: escaped, they show as written.
                                    nb::object styled = ui::ui::own_table(self.attr("to_dataframe")().attr("style"),
                                                                          "quorl-log")
                                                            .attr("set_table_styles")(styles);
                                    // The text is the table the console prints, not the Styler's address.
                                    ui::ui::display_with_text(mod.attr("display"), styled,
                                                              console_text(self.attr("_log_table")()));
                                    return;
                                }
                                mod.attr("Console")().attr("print")(self.attr("_log_table")());
                            })
                             .arg("self")
                             .returns(nb::none())
                             .build();

            ns["_log_table"] = cls.def("_log_table", [mod](Args &a) {
                                      nb::object table = mod.attr("Table")("title"_a = "Log", "expand"_a = true);
                                      for (const char *header : {"Date", "Quorl ID", "Level", "Entry"})
                                          table.attr("add_column")(header);
                                      for (nb::handle entry : a[0])
                                          table.attr("add_row")(nb::str(nb::handle(entry.attr("datetime"))),
                                                                literal(mod, entry.attr("quorl_id")),
                                                                level_name(mod, entry.attr("log_level")),
                                                                literal(mod, entry.attr("text")));
                                      return table;
                                  })
                                   .arg("self")
                                   .returns(Table)
                                   .build();

            ns["__rich__"] = cls.def("__rich__", [](Args &a) { return a[0].attr("_log_table")(); })
                                 .arg("self")
                                 .returns(Table)
                                 .build();

            ns["_ipython_display_"] = cls.def("_ipython_display_", [](Args &a) { a[0].attr("show")(); })
                                          .arg("self")
                                          .returns(nb::none())
                                          .doc("Display guidance for IPython.")
                                          .build();

            ns["to_dataframe"] = cls.def("to_dataframe", [mod](Args &a) {
                                        nb::list rows;
                                        for (nb::handle entry : a[0]) rows.append(entry.attr("to_dict")());
                                        return mod.attr("pd").attr("DataFrame")(rows);
                                    })
                                     .arg("self")
                                     .returns(DataFrame)
                                     .doc("The object's `LogEntry` collection converted to a dataframe.")
                                     .build();

            ns["tail"] = native::staticmethod(
                cls.def("tail", [mod](Args &a) {
                       nb::object log = mod.attr("Log");
                       nb::object cap = truthy(a[0]) ? nb::borrow(a[0]) : log.attr("MAX_RECORDS");
                       return log.attr("get")("max_records"_a = cap);
                   })
                    .arg("max_records", nb::none()).annotate(Optional[int_t])
                    .returns(nb::str("Log"))
                    .doc("An unfiltered real-time tail of the current global log.")
                    .build());

            ns["get"] = native::staticmethod(
                cls.def("get", [mod](Args &a) {
                       nb::handle quorl_id = a[0], max_records = a[1], for_display = a[2];
                       nb::object db = from_root("db");
                       nb::object log = mod.attr("Log");
                       nb::object entry = mod.attr("LogEntry");
                       nb::object cap = truthy(max_records) ? nb::borrow(max_records) : log.attr("MAX_RECORDS");
                       nb::object rows = db::on_session(db, [&](nb::handle session) {
                           return query(session, entry, quorl_id, cap, for_display).attr("all")();
                       });
                       return log(rows);
                   })
                    .arg("quorl_id", nb::none()).annotate(Optional[str_t])
                    .arg("max_records", nb::none()).annotate(Optional[int_t])
                    .arg("for_display", nb::none()).annotate(Optional[bool_t])
                    .returns(nb::str("Log"))
                    .doc("A filtered, real-time, `Log` collection of `LogEntry`\n        records.")
                    .build());
        });
    m.attr("Log") = klass;
}

nb::object query(nb::handle session, nb::handle entry, nb::handle quorl_id, nb::handle cap,
                 nb::handle for_display) {
    // Conditions are added step by step, and the limit has to come after them, because an
    // SQLAlchemy Query refuses filter() once a limit is set.
    nb::object q = session.attr("query")(entry);
    // None and an empty string both mean entries of every quorl_id.
    if (truthy(quorl_id)) q = q.attr("filter")(equals(entry.attr("quorl_id"), quorl_id));
    // Only a real bool filters; 1 or "yes" leave the flag alone.
    if (PyBool_Check(for_display.ptr()))
        q = q.attr("filter")(equals(entry.attr("for_display"), for_display));
    q = q.attr("order_by")(entry.attr("datetime").attr("asc")());
    // get replaces a missing limit with MAX_RECORDS, so the query runs without a limit only if
    // MAX_RECORDS itself is set to 0 or None.
    if (truthy(cap)) q = q.attr("limit")(cap);
    return q;
}

}  // namespace quorl::types::log
