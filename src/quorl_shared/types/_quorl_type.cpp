// quorl_shared.types._quorl_type: a minimal QuorlType (fields and column
// builders only) so that the result types built on it can be developed.
#include "quorl_shared/modules.h"

#include <string>

namespace quorl::types::quorl_type {

namespace {

nb::object from_root(const char *name) {
    nb::object root = native::import("quorl_shared");
    PyObject *value = PyObject_GetAttrString(root.ptr(), name);
    if (!value) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) native::rethrow_python();
        PyErr_Clear();
        std::string text = std::string("cannot import name '") + name + "' from 'quorl_shared'";
        native::raise(PyExc_ImportError, text.c_str());
    }
    return nb::steal(value);
}

}  // namespace

void init(nb::module_ m) {
    Scope scope("quorl_shared.types._quorl_type");
    Scope cls = scope.nested("QuorlType");

    nb::object version = from_root("__version__");
    nb::object db = from_root("db");
    nb::object ui = from_root("ui");
    m.attr("__version__") = version;
    m.attr("db") = db;
    m.attr("ui") = ui;
    m.attr("LogLevel") = native::import_from("quorl_shared.types._log_level", "LogLevel");
    nb::object get_new_id = native::import_from("quorl_shared.types._types_shared", "get_new_id");
    m.attr("get_new_id") = get_new_id;

    nb::object attr = native::import("attr");
    nb::object ABC = native::import_from("abc", "ABC");
    nb::object sa = native::import("sqlalchemy");
    nb::object getuser = native::import_from("getpass", "getuser");
    nb::object node = native::import_from("platform", "node");

    nb::object klass = native::new_class(scope, "QuorlType", nb::make_tuple(ABC), [&](nb::dict ns) {
        ns["_QRL_SUMMARY_ORDER"] = "_qrl_summary_order";
        ns["_QRL_SUMMARY_GROUP"] = "_qrl_summary_group";
        ns["_QRL_HIDE_SUMMARY"] = "_qrl_hide_summary";

        ns["id_columns"] = native::classmethod(
            cls.def("id_columns", [sa, db, get_new_id](Args &) {
                   nb::list columns;
                   columns.append(sa.attr("Column")("id", sa.attr("String")(db.attr("ID_LEN")),
                                                    "primary_key"_a = true,
                                                    "default"_a = get_new_id));
                   return columns;
               })
                .arg("cls").returns(nb::str("List[Column]")).build());

        ns["common_columns"] = native::classmethod(
            cls.def("common_columns", [sa, db, getuser, node, version](Args &) {
                   nb::object Column = sa.attr("Column"), String = sa.attr("String");
                   nb::object DateTime = sa.attr("DateTime"), now = sa.attr("func").attr("now");
                   nb::object width = db.attr("STR_LEN");
                   nb::list columns;
                   columns.append(Column("created", DateTime("timezone"_a = true), "default"_a = now()));
                   columns.append(Column("updated", DateTime("timezone"_a = true), "default"_a = now(),
                                         "onupdate"_a = now()));
                   columns.append(Column("__user__", String(width), "default"_a = getuser(),
                                         "onupdate"_a = getuser()));
                   columns.append(Column("__node__", String(width), "default"_a = node(),
                                         "onupdate"_a = node()));
                   columns.append(Column("__version__", String(width), "default"_a = version,
                                         "onupdate"_a = version));
                   return columns;
               })
                .arg("cls").returns(nb::str("List[Column]")).build());

        ns["common_columns_list"] = native::classmethod(
            cls.def("common_columns_list", [](Args &a) {
                   nb::list names;
                   for (nb::handle c : a[0].attr("common_columns")()) names.append(c.attr("name"));
                   return names;
               })
                .arg("cls").returns(nb::str("List[str]")).build());

        ns["id"] = attr.attr("ib")("init"_a = false, "factory"_a = get_new_id);
        ns["created"] = attr.attr("ib")("init"_a = false, "default"_a = nb::none());
        ns["updated"] = attr.attr("ib")("init"_a = false, "default"_a = nb::none());
        ns["__user__"] = attr.attr("ib")("init"_a = false, "default"_a = nb::none());
        ns["__node__"] = attr.attr("ib")("init"_a = false, "factory"_a = node);
        ns["__version__"] = attr.attr("ib")("init"_a = false, "default"_a = version);
    });
    m.attr("QuorlType") = attr.attr("s")(klass);
}

}  // namespace quorl::types::quorl_type
