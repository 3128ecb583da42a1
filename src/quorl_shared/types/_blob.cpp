// quorl_shared.types._blob: stored data files. `Blob` maps the "blob" table
// with a dill-pickled data column; `BlobResponse` is the upload's answer.
#include "quorl_shared/modules.h"

namespace quorl::types::blob {

namespace {

// The pandas class that `as_dataframe` / `as_series` accept, and the start
// of the refusal text.
nb::object as_kind(nb::handle self, nb::handle kind, const char *refusal) {
    // PyObject_IsInstance accepts subclasses of the wanted pandas class too. It returns 1 or 0,
    // and -1 when the check itself raised, so the negative case has to be handled before the value
    // is used as a yes or no.
    nb::object data = self.attr("data");
    int is = PyObject_IsInstance(data.ptr(), kind.ptr());
    if (is < 0) native::rethrow_python();
    if (is) return data;
    // The text ends with the Python type of the stored data, so a blob whose data is None is
    // refused with a message that names NoneType.
    nb::object text = nb::str(refusal) + nb::str(nb::handle((PyObject *) Py_TYPE(data.ptr())));
    native::raise(PyExc_ValueError, text);
}

// Through the namespace's own __setitem__: the enum's class dictionary
// records members there (a plain dict store would skip it).
void define(nb::handle ns, const char *name, nb::handle value) {
    if (PyObject_SetItem(ns.ptr(), nb::str(name).ptr(), value.ptr()) < 0) native::rethrow_python();
}

}  // namespace

void init(nb::module_ m) {
    Scope scope("quorl_shared.types._blob");

    // Annotations are kept as text and resolved by SQLModel against this module.
    m.attr("annotations") = native::import_from("__future__", "annotations");
    m.attr("datetime") = native::import_from("datetime", "datetime");
    for (const char *name : {"Any", "List", "Optional"})
        m.attr(name) = native::import_from("typing", name);
    m.attr("dill") = native::import("dill");
    m.attr("pd") = native::import("pandas");
    m.attr("Column") = native::import_from("sqlalchemy", "Column");
    m.attr("PickleType") = native::import_from("sqlalchemy", "PickleType");
    m.attr("Field") = native::import_from("sqlmodel", "Field");
    m.attr("SQLModel") = native::import_from("sqlmodel", "SQLModel");
    m.attr("Enum") = native::import_from("enum", "Enum");
    m.attr("get_new_id") = native::import_from("quorl_shared.types._types_shared", "get_new_id");

    nb::object mod = nb::borrow(m);
    nb::object Field = m.attr("Field"), SQLModel = m.attr("SQLModel");
    nb::handle str_t((PyObject *) &PyUnicode_Type);

    nb::object get_blob_id = scope.def("_get_blob_id", [mod](Args &) {
                                      return nb::str("b-") + mod.attr("get_new_id")();
                                  })
                                 .returns(nb::str("str"))
                                 .doc("Generate a new blob ID.")
                                 .build();
    m.attr("_get_blob_id") = get_blob_id;

    m.attr("BlobDataType") = native::new_class(
        scope, "BlobDataType", nb::make_tuple(str_t, m.attr("Enum")), [](nb::dict ns) {
            define(ns, "ANY", nb::str("any"));
            define(ns, "DATAFRAME", nb::str("dataframe"));
            define(ns, "SERIES", nb::str("series"));
        });

    nb::dict table_kwds;
    table_kwds["table"] = true;
    nb::object Blob = native::new_class(scope, "Blob", nb::make_tuple(SQLModel), table_kwds, [&](nb::dict ns) {
        nb::dict annotations;
        annotations["id"] = "str";
        ns["id"] = Field("default_factory"_a = get_blob_id, "primary_key"_a = true);
        annotations["expires"] = "Optional[datetime]";
        ns["expires"] = nb::none();
        annotations["data"] = "Optional[Any]";
        nb::object pickled = m.attr("PickleType")("pickler"_a = m.attr("dill"));
        ns["data"] = Field("default"_a = nb::none(), "sa_column"_a = m.attr("Column")(pickled));
        for (const char *name : {"content_type", "filename", "extension"}) {
            annotations[name] = "Optional[str]";
            ns[name] = nb::none();
        }
        ns["__annotations__"] = annotations;
    });
    // Methods go on after the class is made; the model's metaclass would read them as fields.
    Scope blob = scope.nested("Blob");
    nb::object DataFrame = m.attr("pd").attr("DataFrame"), Series = m.attr("pd").attr("Series");
    Blob.attr("as_dataframe") =
        blob.def("as_dataframe", [DataFrame](Args &a) {
                return as_kind(a[0], DataFrame, "Blob cannot be evaluated as a DataFrame. Blob type: ");
            })
            .arg("self")
            .returns(nb::str("pd.DataFrame"))
            .doc("Attempt to return the blob as a pandas DataFrame.")
            .build();
    Blob.attr("as_series") =
        blob.def("as_series", [Series](Args &a) {
                return as_kind(a[0], Series, "Blob cannot be evaluated as a Series. Blob type: ");
            })
            .arg("self")
            .returns(nb::str("pd.Series"))
            .doc("Attempt to return the blob as a pandas Series.")
            .build();
    // Expired rows go in one statement; "fetch" takes them out of the session's
    // identity map too, so a held Blob is not flushed back later.
    nb::object now = native::import_from("sqlalchemy", "bindparam")(
        "p_now", "type_"_a = Blob.attr("__table__").attr("c").attr("expires").attr("type"));
    nb::object delete_expired_rows =
        native::import_from("sqlalchemy", "delete")(Blob)
            .attr("where")(less(Blob.attr("expires"), now))
            .attr("execution_options")("synchronize_session"_a = "fetch");
    nb::object utcnow = m.attr("datetime").attr("utcnow");
    Blob.attr("delete_expired") = native::staticmethod(
        blob.def("delete_expired", [delete_expired_rows, utcnow](Args &a) -> nb::object {
                auto work = [&](nb::handle session) -> nb::object {
                    nb::dict params;
                    params["p_now"] = utcnow();
                    nb::object result = session.attr("execute")(delete_expired_rows, params);
                    nb::object count = result.attr("rowcount");
                    session.attr("commit")();
                    return count;
                };
                if (!a[0].is_none()) return work(a[0]);
                return db::on_session(from_root("db"), work);
            })
            .arg("session", nb::none()).annotate(nb::str("Optional[Session]"))
            .returns(nb::str("int"))
            .doc("Delete every stored blob whose expiry has passed and return how many were deleted.\n\n"
                 "        Uses the shared database session unless a session is given; either way\n"
                 "        the deletion is committed. Blobs without an expiry never expire.")
            .build());
    m.attr("Blob") = Blob;

    m.attr("BlobResponse") = native::new_class(scope, "BlobResponse", nb::make_tuple(SQLModel), [](nb::dict ns) {
        nb::dict annotations;
        annotations["id"] = "str";
        const std::pair<const char *, const char *> optional_fields[] = {
            {"expires", "Optional[datetime]"}, {"content_type", "Optional[str]"},
            {"filename", "Optional[str]"},     {"extension", "Optional[str]"},
            {"uri", "Optional[str]"},          {"rows", "Optional[int]"},
            {"cols", "Optional[int]"},         {"column_names", "Optional[List[str]]"},
        };
        for (auto [name, annotation] : optional_fields) {
            annotations[name] = annotation;
            ns[name] = nb::none();
        }
        ns["__annotations__"] = annotations;
    });
}

}  // namespace quorl::types::blob
