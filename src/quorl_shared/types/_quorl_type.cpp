// quorl_shared.types._quorl_type: QuorlType, the attrs base class of result
// objects: identity and audit fields, column builders for subclass tables,
// persistence through the shared session, exports, and the summary card.
#include "quorl_shared/_ui/_ui.h"
#include "quorl_shared/modules.h"

namespace quorl::types::quorl_type {

namespace {

constexpr const char *kModule = "quorl_shared.types._quorl_type";
// Imported when a summary is built, not in init, so this module loads without the sibling package.
constexpr const char *kSibling = "quorl_ai.types";
constexpr const char *kBadPath = "`path` must be of type Path or str.";
// Counts the characters kept from a log text; the note that __truncation_warn adds comes on top of
// it.
constexpr long kTruncationLimit = 255;

// A borrowed reference: it stays valid while obj lives, since an object keeps its type alive.
nb::handle type_of(nb::handle obj) { return nb::handle((PyObject *) Py_TYPE(obj.ptr())); }

size_t length_of(nb::handle value) {
    Py_ssize_t n = PyObject_Length(value.ptr());
    // A negative length means a Python error is set. It has to be raised before the cast, which
    // would turn -1 into a huge size.
    if (n < 0) native::rethrow_python();
    return (size_t) n;
}

bool starts_with_underscore(nb::handle name) {
    nb::str text = str_of(name);
    // The length is tested first because reading character 0 of an empty string is an error. "_id"
    // gives true, "id" and "" give false.
    return PyUnicode_GetLength(text.ptr()) > 0 && PyUnicode_ReadChar(text.ptr(), 0) == '_';
}

// The sibling package's result classes that the card words in their own way.
struct Sibling {
    // Owned references, fetched once per summary() call and then passed to value_text for each
    // field.
    nb::object Dataset, Disparity, Features, Hyperparameters, Model;
};

// The sibling package is no dependency of this one: a failed import says
// what needs it, keeping its own type and text.
nb::object from_sibling(const char *name) {
    try {
        return import_name(kSibling, name);
    } catch (nb::python_error &e) {
        // ImportError covers both a missing package and a missing name in it. Other errors pass
        // through without the note.
        if (e.matches(PyExc_ImportError))
            e.value().attr("add_note")(
                "The summary card of a QuorlType needs the sibling package quorl_ai.types, which "
                "is not installed with quorl_shared; in tests, put a stand-in on sys.path.");
        // A bare throw sends on the same Python exception, now carrying the note.
        throw;
    }
}

// The five classes are fetched together before a field is looked at, so one missing name fails the
// whole card, even for an object that holds no sibling values.
Sibling import_sibling() {
    Sibling s;
    s.Dataset = from_sibling("Dataset");
    s.Disparity = from_sibling("Disparity");
    s.Features = from_sibling("Features");
    s.Hyperparameters = from_sibling("Hyperparameters");
    s.Model = from_sibling("Model");
    return s;
}

// True for ["a", "b"], false for ["a", 1] and for a tuple. An empty list is also true; value_text
// then joins it to an empty text, and summary() leaves that row out.
bool is_string_list(nb::handle obj) {
    if (!PyList_Check(obj.ptr())) return false;
    for (nb::handle item : obj)
        if (!PyUnicode_Check(item.ptr())) return false;
    return true;
}

// One line of text for a field value on the card; the first rule that
// matches wins, so sibling classes derived from QuorlType keep their wording.
nb::str value_text(nb::handle self, nb::handle value, const Sibling &s, nb::handle mod) {
    // A bool is an int in Python, so True and False take this branch too.
    if (PyLong_Check(value.ptr()) || PyFloat_Check(value.ptr()))
        return format_empty(value);
    if (PyUnicode_Check(value.ptr()))
        return str_of(mod.attr("ui").attr("clean_string")(value));
    // A plain date is not a datetime; it matches no rule here and ends as "(not displayed)".
    if (is_instance(value, mod.attr("datetime")))
        return str_of(value);
    if (is_instance(value, s.Dataset)) {
        // A dataset without a frame reads "Empty" whether or not it has predictions.
        if (value.attr("frame").is_none()) return nb::str("Empty");
        const char *form = value.attr("predictions").is_none() ? "{} {}" : "{} {} with predictions";
        return nb::str(form).format(format_empty(value.attr("id")),
                                    format_empty(value.attr("framework_type")));
    }
    if (is_instance(value, s.Model)) {
        nb::object title = value.attr("title");
        // A missing or empty title leaves its place blank instead of going through format_empty,
        // as the id and the type do.
        return nb::str("Model: {} {} ({})")
            .format(truthy(title) ? format_empty(title) : nb::str(""),
                    format_empty(value.attr("id")), format_empty(value.attr("model_type")));
    }
    if (is_instance(value, s.Features))
        return nb::str("{} - See `.features` for detail.")
            .format(length_of(value.attr("training")()));
    if (is_instance(value, s.Hyperparameters))
        return nb::str("{} - See `.hyperparameters` for detail.")
            .format(format_empty(value.attr("short_summary")()));
    if (is_instance(value, s.Disparity))
        return nb::str("See `.disparity` for detail.");
    if (is_instance(value, mod.attr("pd").attr("DataFrame"))) {
        nb::object shape = value.attr("shape");
        // shape is (rows, columns) and the text puts columns first: 100 rows of 3 columns read
        // "(3x100)".
        return nb::str("pandas DataFrame ({}x{})").format(shape[1], shape[0]);
    }
    // Comes after the sibling rules, which would otherwise not be reached for siblings derived
    // from QuorlType. The text is the nested object's __str__, so its own summary is built, log
    // rows included.
    if (is_instance(value, mod.attr("QuorlType")))
        return str_of(value);
    // Asked through the object, so a subclass can widen or narrow what is joined. ["a", "b"]
    // becomes "a, b".
    if (truthy(self.attr("_is_string_list")(value)))
        return str_of(nb::str(", ").attr("join")(value));
    // Dicts, tuples and mixed lists end here: the row stays on the card, but the content is not
    // printed.
    return nb::str("(not displayed)");
}

// Column texts fixed when the builder runs.
nb::object user_name(nb::handle mod) { return mod.attr("getpass").attr("getuser")(); }
// Shared by the __node__ column and by _node_name, the factory of the __node__ field, so both take
// the name from the same call.
nb::object node_name(nb::handle mod) { return mod.attr("platform").attr("node")(); }

}  // namespace

// The order matters: the class body reads get_new_id, _node_name and __version__ from the module
// while it runs, so they have to be set before new_class. Methods read their globals when called,
// and value_text also needs QuorlType itself, which is set last.
void init(nb::module_ m) {
    Scope scope(kModule);
    Scope cls = scope.nested("QuorlType");
    // Globals are looked up in the module at call time, as Python code would.
    nb::object mod = nb::borrow(m);

    m.attr("annotations") = native::import_from("__future__", "annotations");
    m.attr("getpass") = native::import("getpass");
    m.attr("json") = native::import("json");
    m.attr("platform") = native::import("platform");
    m.attr("ABC") = native::import_from("abc", "ABC");
    m.attr("datetime") = native::import_from("datetime", "datetime");
    m.attr("Path") = native::import_from("pathlib", "Path");
    for (const char *name : {"Any", "Dict", "List", "Optional", "TypeVar", "Union"})
        m.attr(name) = native::import_from("typing", name);
    nb::object attr = native::import("attr");
    m.attr("attr") = attr;
    m.attr("dill") = native::import("dill");
    m.attr("pd") = native::import("pandas");
    m.attr("stringcase") = native::import("stringcase");
    m.attr("display") = native::import("IPython.display");
    m.attr("Console") = native::import_from("rich.console", "Console");
    m.attr("Table") = native::import_from("rich.table", "Table");
    m.attr("Text") = native::import_from("rich.text", "Text");
    for (const char *name : {"Column", "DateTime", "String", "func"})
        m.attr(name) = native::import_from("sqlalchemy", name);
    // The package root must have made these before any result type loads.
    for (const char *name : {"__version__", "db", "ui"})
        m.attr(name) = import_name("quorl_shared", name);
    m.attr("LogLevel") = import_name("quorl_shared.types._log_level", "LogLevel");
    m.attr("get_new_id") = import_name("quorl_shared.types._types_shared", "get_new_id");
    m.attr("T") = m.attr("TypeVar")("T");
    // The `__node__` factory, at module level so that pickles of classes
    // that dill copies by value (a notebook's own result types) can name it.
    m.attr("_node_name") = scope.def("_node_name", [mod](Args &) { return node_name(mod); })
                               .returns(nb::str("str"))
                               .build();

    nb::object quorl_type = native::new_class(scope, "QuorlType", nb::make_tuple(m.attr("ABC")), [&](nb::dict ns) {
        ns["__doc__"] = "Base class of QuorlAI result objects.";

        ns["_QRL_SUMMARY_ORDER"] = "_qrl_summary_order";
        ns["_QRL_SUMMARY_GROUP"] = "_qrl_summary_group";
        // A key for attrs field metadata: summary_fields leaves out a field that has a true value
        // under it. It is a plain string and not an attr.ib, so attrs makes no field of it.
        ns["_QRL_HIDE_SUMMARY"] = "_qrl_hide_summary";

        // Column builders: every call makes new column objects, so each table
        // that takes them gets its own.
        ns["id_columns"] = native::classmethod(
            cls.def("id_columns", [mod](Args &) {
                   nb::list columns;
                   // get_new_id is passed, not called: SQLAlchemy calls it for each inserted row
                   // that has no id. Calling it here would give the rows one shared id.
                   columns.append(mod.attr("Column")(
                       "id", mod.attr("String")(mod.attr("db").attr("ID_LEN")),
                       "primary_key"_a = true, "default"_a = mod.attr("get_new_id")));
                   return columns;
               })
                .arg("cls")
                .returns(nb::str("List[Column]"))
                .build());

        ns["common_columns"] = native::classmethod(
            cls.def("common_columns", [mod](Args &) {
                   nb::object Column = mod.attr("Column"), String = mod.attr("String"),
                              DateTime = mod.attr("DateTime"), func = mod.attr("func");
                   nb::object width = mod.attr("db").attr("STR_LEN");
                   nb::list columns;
                   // func.now() is an SQL expression, so the database's clock sets the time when
                   // the statement runs. With no onupdate, created keeps the time of the insert.
                   columns.append(Column("created", DateTime("timezone"_a = true),
                                         "default"_a = func.attr("now")()));
                   columns.append(Column("updated", DateTime("timezone"_a = true),
                                         "default"_a = func.attr("now")(),
                                         "onupdate"_a = func.attr("now")()));
                   // Unlike the times above, these are plain values computed now, so a row gets
                   // the user and node of the process that built the columns.
                   columns.append(Column("__user__", String(width), "default"_a = user_name(mod),
                                         "onupdate"_a = user_name(mod)));
                   columns.append(Column("__node__", String(width), "default"_a = node_name(mod),
                                         "onupdate"_a = node_name(mod)));
                   // Read once and used for both arguments, so inserts and updates write the same
                   // version.
                   nb::object version = mod.attr("__version__");
                   columns.append(Column("__version__", String(width), "default"_a = version,
                                         "onupdate"_a = version));
                   return columns;
               })
                .arg("cls")
                .returns(nb::str("List[Column]"))
                .build());

        // Captures nothing, so the two closures below can hold copies of it after init returns.
        // The names keep the order of the columns.
        auto column_names = [](nb::handle columns) {
            nb::list names;
            for (nb::handle c : columns) names.append(c.attr("name"));
            return names;
        };
        ns["common_columns_list"] = native::classmethod(
            cls.def("common_columns_list", [column_names](Args &a) {
                   // Builds new columns just to read their names. Calling through the class means
                   // that a subclass's own common_columns is counted.
                   return column_names(a[0].attr("common_columns")());
               })
                .arg("cls")
                .returns(nb::str("List[str]"))
                .build());

        ns["all_persist_columns_list"] = native::classmethod(
            cls.def("all_persist_columns_list", [column_names](Args &a) {
                   // The ids are appended to the very list that common_columns_list returned,
                   // which is new on each call here; an override must also return a new list, or
                   // it would grow with each call. The result is created, updated, __user__,
                   // __node__, __version__, id. The borrow does not check the type, so it has to
                   // be a real list.
                   nb::list names = nb::borrow<nb::list>(a[0].attr("common_columns_list")());
                   for (nb::handle name : column_names(a[0].attr("id_columns")()))
                       names.append(name);
                   return names;
               })
                .arg("cls")
                .returns(nb::str("List[str]"))
                .build());

        // The six fields, outside the constructor; attrs orders them by creation.
        nb::object ib = attr.attr("ib");
        nb::dict annotations;
        annotations["id"] = "str";
        // init=False also lets a subclass declare required arguments after these fields, since
        // attrs checks that order just for fields in the constructor. The factory runs for each
        // object; the function itself is fixed now, so replacing it in the module later has no
        // effect on this class.
        ns["id"] = ib("init"_a = false, "factory"_a = mod.attr("get_new_id"));
        annotations["created"] = "Optional[datetime]";
        ns["created"] = ib("init"_a = false, "default"_a = nb::none());
        annotations["updated"] = "Optional[datetime]";
        ns["updated"] = ib("init"_a = false, "default"_a = nb::none());
        annotations["__user__"] = "Optional[str]";
        ns["__user__"] = ib("init"_a = false, "default"_a = nb::none());
        annotations["__node__"] = "Optional[str]";
        ns["__node__"] = ib("init"_a = false, "factory"_a = mod.attr("_node_name"));
        annotations["__version__"] = "Optional[str]";
        // A value and not a factory: the version is read once, when the class is made.
        ns["__version__"] = ib("init"_a = false, "default"_a = mod.attr("__version__"));
        ns["__annotations__"] = annotations;

        // Persistence through the process-wide session, one thread at a time;
        // a failed save rolls it back, so the next one works.
        ns["save"] = cls.def("save", [mod](Args &a) {
                            nb::handle self = a[0];
                            // The callback holds self as a borrowed handle, kept alive by the
                            // caller's arguments, so it must not outlive this call.
                            db::on_session(mod.attr("db"), [self](nb::handle session) {
                                session.attr("add")(self);
                                session.attr("commit")();
                                // Has to follow the commit, which by SQLAlchemy's default expires
                                // the object's loaded attributes. Inside the callback it runs on
                                // the same session as the commit, before another save or get takes
                                // its turn.
                                db::load_expired(session, self);
                                return nb::none();
                            });
                            // Returning the object lets a caller create and save in one
                            // expression.
                            return nb::borrow(self);
                        })
                         .arg("self")
                         .returns(nb::str("T"))
                         .doc("Add the object to the shared database session and commit it.")
                         .build();

        ns["get"] = native::classmethod(
            cls.def("get", [mod](Args &a) {
                   nb::handle cls = a[0], id = a[1];
                   return db::on_session(mod.attr("db"), [cls, id](nb::handle session) {
                       // SQLAlchemy may hand back an object already loaded in this session instead
                       // of a new one, so changes made to it can show in other places that hold
                       // it.
                       return session.attr("query")(cls).attr("get")(id);
                   });
               })
                .arg("cls")
                .arg("id").annotate(nb::str("str"))
                .returns(nb::str("Optional[T]"))
                .doc("Return the stored object of this class with primary key `id`, or None.")
                .build());

        ns["log"] = cls.def("log", [](Args &a) {
                           // Taken here: _log loads _log_entry, whose LogEntry derives from this class.
                           nb::object Log = import_name("quorl_shared.types._log", "Log");
                           // None for either argument is passed on as it is; what it means is left
                           // to Log.get.
                           return Log.attr("get")("quorl_id"_a = a[0].attr("id"),
                                                  "for_display"_a = a[1], "max_records"_a = a[2]);
                       })
                        .arg("self")
                        .arg("for_display", nb::none()).annotate(nb::str("Optional[bool]"))
                        .arg("max_records", nb::none()).annotate(nb::str("Optional[int]"))
                        .returns(nb::str("Log"))
                        .doc("The log entries of this object.")
                        .build();

        // Exports.
        ns["to_pickle"] =
            cls.def("to_pickle", [mod](Args &a) {
                   // An owned reference, because a str is replaced by a Path below. Other types
                   // raise ValueError before anything is pickled or written.
                   nb::object path = nb::borrow(a[1]);
                   nb::object Path = mod.attr("Path");
                   if (PyUnicode_Check(path.ptr()))
                       path = Path(path);
                   else if (!is_instance(path, Path))
                       native::raise(PyExc_ValueError, kBadPath);
                   // Pickled before the file is opened: an object that cannot be
                   // pickled leaves an existing file as it was, not truncated.
                   nb::object data = mod.attr("dill").attr("dumps")(a[0]);
                   native::write_file(path, "wb", data);
               })
                .arg("self")
                .arg("path").annotate(nb::str("Union[Path, str]"))
                .returns(nb::str("None"))
                .doc("Write the object to `path` as a dill pickle.")
                .build();

        // Gives the live __dict__, so writing to the result changes the object. It holds whatever
        // is set on the instance, underscore names included, which the card skips. to_json and
        // to_dataframe are built on it.
        ns["to_dict"] = cls.def("to_dict", [](Args &a) { return a[0].attr("__dict__"); })
                            .arg("self")
                            .returns(nb::str("dict"))
                            .doc("The object's attribute dictionary (not a copy).")
                            .build();

        ns["to_tuple"] = cls.def("to_tuple", [mod](Args &a) {
                                // astuple goes into nested attrs objects by default, so a field
                                // that holds one comes out as a tuple, not as the object.
                                return mod.attr("attr").attr("astuple")(a[0]);
                            })
                             .arg("self")
                             .returns(nb::str("tuple"))
                             .doc("The field values, in field order.")
                             .build();

        ns["to_json"] =
            cls.def("to_json", [mod](Args &a) {
                   nb::handle self = a[0], path = a[2];
                   // json calls the default function for a value it cannot encode, so a datetime
                   // in created is written as null. Keys get no such help: a dict with a tuple as
                   // key raises TypeError. The text is complete before the file is touched, so
                   // such an error leaves an existing file alone.
                   nb::object text = mod.attr("json").attr("dumps")(
                       self.attr("to_dict")(), "indent"_a = a[1],
                       "default"_a = self.attr("_json_serialize_non_default"));
                   // None and an empty string both mean no file; Path("") would name the current
                   // directory.
                   if (truthy(path)) {
                       native::write_file(mod.attr("Path")(path), "w", text);
                   }
                   return text;
               })
                .arg("self")
                .arg("indent", nb::none())
                .arg("path", nb::none()).annotate(nb::str("Optional[Path]"))
                .returns(nb::str("str"))
                .doc("The object as JSON text, also written to `path` when one is given.\n\n"
                     "Values that JSON cannot represent are written as null.")
                .build();

        // Static, so json can call it with the value alone. to_json finds it through the object,
        // so a subclass can override it to write dates, for example, as text.
        ns["_json_serialize_non_default"] = native::staticmethod(
            cls.def("_json_serialize_non_default", [](Args &) { return nb::none(); })
                .arg("val").annotate(nb::str("Any"))
                .returns(nb::str("Any"))
                .build());

        ns["to_dataframe"] = cls.def("to_dataframe", [mod](Args &a) {
                                    nb::dict columns;
                                    nb::object items = a[0].attr("to_dict")().attr("items")();
                                    for (nb::handle item : items) {
                                        // Each value is wrapped in a list of one, which gives one
                                        // row per object. Unwrapped, a field holding [1, 2, 3]
                                        // would ask for three rows, and a dict of nothing but
                                        // scalars would be refused by pandas. With the wrapping
                                        // the list sits whole in a single cell.
                                        nb::list cell;
                                        cell.append(item[1]);
                                        columns[item[0]] = cell;
                                    }
                                    return mod.attr("pd").attr("DataFrame")(columns);
                                })
                                 .arg("self")
                                 .returns(nb::str("pd.DataFrame"))
                                 .doc("The object as a one-row DataFrame.")
                                 .build();

        ns["validate"] = cls.def("validate", [mod](Args &a) {
                                // Classes made with attr.s do not run validators on plain
                                // assignment, so this is how to check an object changed after
                                // construction. A validator's exception reaches the caller.
                                mod.attr("attr").attr("validate")(a[0]);
                            })
                             .arg("self")
                             .returns(nb::str("None"))
                             .doc("Run the validators of the object's fields on their current values.")
                             .build();

        // Display. The notebook shows the styled card; its text is the card as
        // the console prints it, not the Styler's address.
        ui::ui::ConsoleText console_text;
        // Shared by show and _ipython_display_, so both give the same card. summary_styled is
        // looked up on the object, so a subclass's override is used.
        auto display_card = [mod, console_text](nb::handle self) {
            nb::object styled = self.attr("summary_styled")();
            ui::ui::display_with_text(mod.attr("display"), styled, console_text(self));
        };
        // The text is the one pandas gives for the summary frame. A card that holds this object as
        // a field value shows the same text.
        ns["__str__"] = cls.def("__str__", [](Args &a) { return str_of(a[0].attr("summary")()); })
                            .arg("self")
                            .returns(nb::str("str"))
                            .build();

        ns["show"] = cls.def("show", [mod, display_card](Args &a) {
                            nb::handle self = a[0];
                            // Outside a notebook the object itself goes to a new Console, and rich
                            // calls its __rich__ to get the table.
                            if (truthy(mod.attr("ui").attr("is_in_ipynb")))
                                display_card(self);
                            else
                                mod.attr("Console")().attr("print")(self);
                        })
                         .arg("self")
                         .returns(nb::str("None"))
                         .doc("Show the summary card in the notebook or on the console.")
                         .build();

        ns["summary_styled"] =
            cls.def("summary_styled", [](Args &a) {
                   nb::handle self = a[0];
                   nb::list left;
                   left.append(nb::make_tuple("text-align", "left"));
                   nb::dict align_style;
                   align_style["selector"] = "";
                   align_style["props"] = left;
                   nb::list align_styles;
                   align_styles.append(align_style);
                   nb::dict align_val_col_left;
                   // A dict given to set_table_styles is keyed by column label. Label 1 is the
                   // column of texts, because summary() makes its frame from pairs and leaves the
                   // labels at 0 and 1.
                   align_val_col_left[nb::int_(1)] = align_styles;

                   nb::list hidden;
                   hidden.append(nb::make_tuple("display", "none"));
                   hidden.append(nb::make_tuple("hidden", "true"));
                   nb::dict hide_style;
                   // The headings would be just the labels 0 and 1, which tell the reader nothing.
                   // Given as a list and not a dict, this style applies to the whole table.
                   hide_style["selector"] = "th";
                   hide_style["props"] = hidden;
                   nb::list hide_col_headings;
                   hide_col_headings.append(hide_style);

                   // Field values and log texts come from data: escaped, they show as
                   // the text they are and run nothing in the notebook.
                   nb::object styled = ui::ui::own_table(self.attr("summary")().attr("style"), "quorl-card");
                   // overwrite=False adds to the styles already set. With pandas' default the
                   // second call would drop the left alignment from the first. Hiding the index
                   // removes the row numbers.
                   return styled
                       .attr("set_table_styles")(align_val_col_left, "overwrite"_a = false)
                       .attr("set_table_styles")(hide_col_headings, "overwrite"_a = false)
                       .attr("hide")("axis"_a = "index")
                       .attr("set_caption")(ui::ui::escape_html(self.attr("_QuorlType__object_title")()));
               })
                .arg("self")
                .doc("The summary card as a styled table.")
                .build();

        ns["_ipython_display_"] = cls.def("_ipython_display_", [display_card](Args &a) {
                                         display_card(a[0]);
                                     })
                                      .arg("self")
                                      .returns(nb::str("None"))
                                      .build();

        ns["fields_dict"] = cls.def("fields_dict", [mod](Args &a) {
                                   // attrs wants the class here, not the object. Taking the real
                                   // type brings in the fields of a subclass, with the inherited
                                   // ones first.
                                   return mod.attr("attr").attr("fields_dict")(
                                       type_of(a[0]));
                               })
                                .arg("self")
                                .returns(nb::str("Dict[str, attr.Attribute]"))
                                .build();

        ns["__rich__"] =
            cls.def("__rich__", [mod](Args &a) {
                   nb::handle self = a[0];
                   nb::object name = type_of(self).attr("__name__");
                   // titlecase splits the class name at its capitals: QuorlType becomes "Quorl
                   // Type".
                   nb::object table = mod.attr("Table")(
                       "title"_a = mod.attr("stringcase").attr("titlecase")(name),
                       "show_header"_a = false, "expand"_a = true);
                   nb::object add_row = table.attr("add_row");
                   // The labels of summary()'s two columns: 0 holds the field name, 1 its text. A
                   // summary override has to keep them, as summary_styled relies on them too.
                   nb::object key = nb::int_(0), text = nb::int_(1);
                   // Cells are literal text: read as console markup, brackets in a
                   // value or a Markdown log row would vanish and a stray closing
                   // tag would stop the display.
                   nb::object Text = mod.attr("Text");
                   // iterrows gives pairs of index and row; the index is not used.
                   for (nb::handle pair : self.attr("summary")().attr("iterrows")()) {
                       nb::object row = pair[1];
                       add_row(Text(str_of(row[key])), Text(str_of(row[text])));
                   }
                   return table;
               })
                .arg("self")
                .build();

        // The summary card.
        ns["summary_fields"] =
            cls.def("summary_fields", [](Args &a) {
                   nb::handle self = a[0];
                   nb::object marker = self.attr("_QRL_HIDE_SUMMARY");
                   nb::dict shown;
                   for (nb::handle item : self.attr("fields_dict")().attr("items")()) {
                       nb::object field = item[1];
                       // A field without the key gets false and is shown. Metadata is read from
                       // the class's fields, so hiding is the same for all objects of the class.
                       if (!truthy(field.attr("metadata").attr("get")(marker, false)))
                           shown[item[0]] = field;
                   }
                   return shown;
               })
                .arg("self")
                .returns(nb::str("Dict[str, attr.Attribute]"))
                .doc("The fields shown on the summary card, in declaration order.")
                .build();

        ns["summary"] =
            cls.def("summary", [mod](Args &a) {
                   nb::handle self = a[0];
                   Sibling sibling = import_sibling();
                   bool with_log = truthy(a[1]);
                   // A plain object and not a dict, because _append_log_items may be overridden
                   // and its result replaces the card.
                   nb::object card = nb::dict();
                   // Assigning to a key that a dict already has keeps its place. The log rows
                   // therefore stay where the first public field put them: with one info entry the
                   // card starts id, info (1), created. Log.get runs once per public field.
                   for (nb::handle field : self.attr("summary_fields")().attr("values")()) {
                       nb::object name = field.attr("name");
                       // Leaves out __user__, __node__ and __version__, and a subclass's private
                       // fields. It also skips the log merge for them.
                       if (starts_with_underscore(name)) continue;
                       nb::object value = attr_or_none(self, name);
                       if (!value.is_none()) {
                           nb::str text = value_text(self, value, sibling, mod);
                           // An unset field or one with an empty text gets no row, while a field
                           // holding 0 goes on to format_empty.
                           if (PyUnicode_GetLength(text.ptr()) > 0) card[name] = text;
                       }
                       // Merged after every public field, so a later read refreshes
                       // the log rows in place.
                       if (with_log) card = self.attr("_append_log_items")(card);
                   }
                   // A list of (name, text) pairs becomes a frame with two columns labelled 0 and
                   // 1, which __rich__ and summary_styled read by those labels.
                   nb::list rows = to_list(card.attr("items")());
                   return mod.attr("pd").attr("DataFrame")(rows);
               })
                .arg("self")
                .arg("include_log_summary", nb::bool_(true))
                .returns(nb::str("pd.DataFrame"))
                .doc("The summary card: field names and one-line texts, with the object's\n"
                     "log entries meant for display when `include_log_summary` is true.")
                .build();

        ns["_append_log_items"] =
            cls.def("_append_log_items", [mod](Args &a) {
                   nb::handle self = a[0], card = a[1];
                   nb::object id = attr_or_none(self, nb::str("id"));
                   // Without an id there is nothing to look the entries up by, so the card goes
                   // back unchanged.
                   if (!truthy(id)) return nb::borrow(card);
                   nb::object Log = from_sibling("Log");
                   nb::object entries = Log.attr("get")("quorl_id"_a = id, "for_display"_a = true);
                   nb::object LogLevel = mod.attr("LogLevel");
                   // Counts through the entries of all levels, which keeps the keys apart: info,
                   // error, info become "info (1)", "error (2)", "info (3)". With a space in them,
                   // these keys cannot clash with a field name.
                   long number = 0;
                   for (nb::handle entry : entries) {
                       ++number;
                       nb::object text = self.attr("_QuorlType__truncation_warn")(
                           entry.attr("text"), entry.attr("id"));
                       // Turns the stored number into its name: 20 is INFO and shows as "info". A
                       // number that LogLevel does not define raises ValueError and stops the
                       // summary.
                       nb::object level = LogLevel(entry.attr("log_level")).attr("name");
                       nb::str key = nb::str("{} ({})").format(level.attr("lower")(), number);
                       card[key] = text;
                   }
                   // The card was changed in place; it is returned because summary() assigns the
                   // result.
                   return nb::borrow(card);
               })
                .arg("self")
                .arg("summary")
                .build();

        // The name is spelled out as Python would mangle it, since setting a dict key from C++
        // mangles nothing. A subclass's own __truncation_warn is stored under another name and
        // does not replace this one.
        ns["_QuorlType__truncation_warn"] = native::staticmethod(
            cls.def("__truncation_warn", [](Args &a) {
                   nb::handle text = a[0], limit = a[2];
                   nb::object n = nb::int_(length_of(text));
                   int short_enough = PyObject_RichCompareBool(n.ptr(), limit.ptr(), Py_LE);
                   // Comparing can fail, for instance when limit is a string; -1 would otherwise
                   // count as true and return the text uncut.
                   if (short_enough < 0) native::rethrow_python();
                   if (short_enough) return nb::borrow(text);
                   nb::object head = text[nb::slice(nb::none(), limit, nb::none())];
                   // With the limit of 255, a text of 255 characters is returned as it is, while
                   // one of 300 becomes its first 255 followed by the note, so the result is
                   // longer than the limit.
                   return head + nb::str("... [See .log(), ID: {}.]").format(format_empty(a[1]));
               })
                .arg("text")
                .arg("log_id", nb::none())
                .arg("limit", nb::int_(kTruncationLimit))
                .build());

        ns["_QuorlType__object_title"] =
            cls.def("__object_title", [mod](Args &a) {
                   // Uses the object's real class, so a subclass gets its own name as the caption.
                   nb::object name = type_of(a[0]).attr("__name__");
                   return mod.attr("stringcase").attr("titlecase")(name);
               })
                .arg("self")
                .build();

        ns["_is_string_list"] = cls.def("_is_string_list", [](Args &a) {
                                       return is_string_list(a[1]);
                                   })
                                    .arg("self")
                                    .arg("obj")
                                    .returns(nb::str("bool"))
                                    .build();
    });
    // attrs collects the ib fields now and adds __init__, __repr__ and the comparisons, leaving
    // the __str__ above in place. A subclass that declares fields has to go through attrs as well,
    // or they stay bare placeholders.
    m.attr("QuorlType") = attr.attr("s")(quorl_type);
}

}  // namespace quorl::types::quorl_type
