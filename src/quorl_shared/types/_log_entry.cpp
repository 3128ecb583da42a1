// quorl_shared.types._log_entry: one log record, an attrs result object that
// is also mapped onto the "log" table.
#include "quorl_shared/modules.h"

#include <string>

namespace quorl::types::log_entry {

namespace {

// `from quorl_shared import <name>`: the package root must have made it.
nb::object from_root(const char *name) {
    // If the package root is still being loaded at this point, the wanted name must already be set
    // on it, or the lookup below fails.
    nb::object root = native::import("quorl_shared");
    PyObject *value = PyObject_GetAttrString(root.ptr(), name);
    if (!value) {
        // Only a missing attribute is turned into an ImportError; other errors raised by the
        // lookup pass through as they are. The pending AttributeError is cleared before the new
        // exception is raised.
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) native::rethrow_python();
        PyErr_Clear();
        std::string text = std::string("cannot import name '") + name + "' from 'quorl_shared'";
        native::raise(PyExc_ImportError, text.c_str());
    }
    // PyObject_GetAttrString hands over a new reference, so it is stolen; borrowing it would leak
    // one count per call.
    return nb::steal(value);
}

// format(value, ""), as an f-string field without a spec gives it.
nb::object format_empty(nb::handle value) {
    // A null spec means the same as an empty one. None is formatted as the text "None", not as an
    // empty string.
    PyObject *text = PyObject_Format(value.ptr(), nullptr);
    if (!text) native::rethrow_python();
    return nb::steal(text);
}

}  // namespace

// Makes the class in three steps that depend on their order: a body holding both the table and the
// attrs fields, then attr.s, then the mapping. Field names must match column names, as that is how
// the mapped values reach the attributes.
void init(nb::module_ m) {
    Scope scope("quorl_shared.types._log_entry");
    Scope cls = scope.nested("LogEntry");
    m.attr("__doc__") = "This module contains a dataclass for log entries.";

    nb::object datetime = native::import_from("datetime", "datetime");
    nb::object Optional = native::import_from("typing", "Optional");
    nb::object attr = native::import("attr");
    m.attr("datetime") = datetime;
    m.attr("Optional") = Optional;
    m.attr("attr") = attr;
    // Read at load time, unlike in Log, because the class body needs ID_LEN and the mapper
    // registry. The package root must therefore provide db before this module is imported.
    nb::object db = from_root("db");
    m.attr("db") = db;
    for (const char *name : {"Boolean", "Column", "DateTime", "Integer", "String", "Table", "func"})
        m.attr(name) = native::import_from("sqlalchemy", name);
    nb::object LogLevel = native::import_from("quorl_shared.types._log_level", "LogLevel");
    m.attr("LogLevel") = LogLevel;
    nb::object QuorlType = native::import_from("quorl_shared.types._quorl_type", "QuorlType");
    m.attr("QuorlType") = QuorlType;

    nb::object Column = m.attr("Column"), String = m.attr("String");
    nb::object DateTime = m.attr("DateTime"), func = m.attr("func");
    nb::handle str_t((PyObject *) &PyUnicode_Type);
    nb::handle bool_t((PyObject *) &PyBool_Type);
    nb::handle dict_t((PyObject *) &PyDict_Type);
    constexpr const char *kMimeMarkdown = "text/markdown";

    nb::object klass = native::new_class(scope, "LogEntry", nb::make_tuple(QuorlType), [&](nb::dict ns) {
        ns["__doc__"] = "Log entry.";
        ns["MIME_MARKDOWN"] = kMimeMarkdown;

        // Shared by quorl_id, group and mimetype. The default mimetype "text/markdown" has 13
        // characters, so a smaller ID_LEN would not hold it on databases that enforce column
        // lengths.
        nb::object id_width = db.attr("ID_LEN");
        // The list is not copied, so the appends below change the very list that id_columns()
        // returned. Its columns must also be new objects on each call, because SQLAlchemy lets a
        // Column belong to one Table only.
        nb::list columns = nb::borrow<nb::list>(QuorlType.attr("id_columns")());
        // The default is an SQL expression that the database evaluates for inserts without a
        // datetime. Objects created through the class already carry a value from the attrs factory
        // below.
        columns.append(Column("datetime", DateTime("timezone"_a = true), "default"_a = func.attr("now")()));
        columns.append(Column("text", String));
        columns.append(Column("log_level", m.attr("Integer")));
        columns.append(Column("quorl_id", String(id_width)));
        columns.append(Column("for_display", m.attr("Boolean")));
        columns.append(Column("group", String(id_width)));
        columns.append(Column("mimetype", String(id_width)));
        for (nb::handle c : QuorlType.attr("common_columns")()) columns.append(c);
        // Table takes its name first, then the metadata, then the columns, all as positional
        // arguments; the list is unpacked into them. Using the registry's metadata puts the table
        // among those the registry manages.
        nb::list table_args;
        table_args.append("log");
        table_args.append(db.attr("mapper_registry").attr("metadata"));
        for (nb::handle c : columns) table_args.append(c);
        ns["__table__"] = m.attr("Table")(*nb::tuple(table_args));

        nb::object ib = attr.attr("ib");
        nb::dict annotations;
        annotations["datetime"] = datetime;
        // With init false, datetime is not a constructor argument and is filled in when the object
        // is created. That also lets it stand before text: attrs rejects a required field after
        // one with a default, but only among constructor arguments.
        ns["datetime"] = ib("init"_a = false, "factory"_a = datetime.attr("now"));
        annotations["text"] = str_t;
        ns["text"] = ib();
        annotations["log_level"] = LogLevel;
        // From here on each field has a default, so text is the only required one in this body. A
        // required field added below this line would make attr.s raise.
        ns["log_level"] = ib("default"_a = LogLevel.attr("INFO"));
        annotations["quorl_id"] = Optional[str_t];
        ns["quorl_id"] = ib("default"_a = nb::none());
        annotations["for_display"] = bool_t;
        ns["for_display"] = ib("default"_a = false);
        annotations["group"] = Optional[str_t];
        ns["group"] = ib("default"_a = nb::none());
        annotations["mimetype"] = str_t;
        ns["mimetype"] = ib("default"_a = kMimeMarkdown);
        // attr.s runs without auto_attribs, so the ib() values define the fields and their
        // creation order sets the field order. The annotations only add types, and an annotation
        // alone would create no field.
        ns["__annotations__"] = annotations;

        // The level is written as its number, so an INFO entry reads as a time followed by " | 20
        // | started".
        ns["__str__"] = cls.def("__str__", [](Args &a) {
                               nb::handle self = a[0];
                               nb::object sep = nb::str(" | ");
                               return format_empty(self.attr("datetime")) + sep +
                                      format_empty(self.attr("log_level")) + sep +
                                      format_empty(self.attr("text"));
                           })
                            .arg("self")
                            .returns(str_t)
                            .build();

        // Supplies the rows of Log.to_dataframe, so these keys are its column names; group and
        // mimetype are left out.
        ns["to_dict"] = cls.def("to_dict", [LogLevel](Args &a) {
                               nb::handle self = a[0];
                               nb::dict out;
                               out["datetime"] = self.attr("datetime");
                               // A row loaded from the database holds a plain integer and a new
                               // object usually an enum member; calling LogLevel accepts both, so
                               // 20 gives "INFO". A value without a member, None included, raises
                               // ValueError.
                               out["log_level"] = LogLevel(self.attr("log_level")).attr("name");
                               out["text"] = self.attr("text");
                               out["quorl_id"] = self.attr("quorl_id");
                               out["for_display"] = self.attr("for_display");
                               return out;
                           })
                            .arg("self")
                            .returns(dict_t)
                            .build();
    });
    // attr.s must come before the mapping. It collects the ib() placeholders from the class, and
    // the mapping then puts its own column attributes under the same names.
    klass = attr.attr("s")(klass);
    // Once mapped, class attributes such as LogEntry.quorl_id stand for columns, which is what the
    // filters and ordering in Log's query work on.
    klass = db.attr("mapper_registry").attr("mapped")(klass);
    m.attr("LogEntry") = klass;
}

}  // namespace quorl::types::log_entry
