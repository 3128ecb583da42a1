// quorl_shared._api._data: upload a data file as a stored blob, list the
// upload formats, and read back the columns of a stored data frame.
#include "quorl_shared/modules.h"
#include "quorl_shared/_api/_pickle_guard.h"

namespace quorl::api::data {

namespace {

constexpr const char *kModule = "quorl_shared._api._data";

nb::object module_attr(const char *name) { return native::import_from(kModule, name); }

nb::list tags() {
    nb::list l;
    l.append("data");
    return l;
}

nb::object add(nb::handle a, nb::handle b) {
    PyObject *r = PyNumber_Add(a.ptr(), b.ptr());
    if (!r) native::rethrow_python();
    return nb::steal(r);
}

// --- restricted unpickling: _pickle_guard.cpp ------------------------------

nb::object read_pickle(nb::handle stream) { return pickle_guard::read_pickle(stream); }

// --- the readers, by extension, in the order they are tried ------------------

nb::object read_parquet(nb::handle stream) { return module_attr("pd").attr("read_parquet")(stream); }
nb::object read_csv(nb::handle stream) { return module_attr("pd").attr("read_csv")(stream); }
nb::object read_json(nb::handle stream) { return module_attr("pd").attr("read_json")(stream); }

struct Reader {
    const char *extension;
    nb::object (*read)(nb::handle stream);
};

const Reader kReaders[] = {
    {"parquet", read_parquet},
    {"pickle", read_pickle},
    {"csv", read_csv},
    {"json", read_json},
};

nb::object read_upload(nb::handle extension, nb::handle stream) {
    for (const Reader &r : kReaders) {
        if (!is_text(extension, r.extension)) continue;
        try {
            return r.read(stream);
        } catch (nb::python_error &e) {
            // Readers refuse bad input with ValueError, except a few that do not
            // (pyarrow's OSError for a file that is no parquet, say).
            if (e.matches(PyExc_ValueError) || !e.matches(PyExc_Exception)) throw;
            native::raise(PyExc_ValueError, nb::str("File could not be read as {}: {}")
                                                .format(extension, nb::str(e.value())));
        }
    }
    native::raise(PyExc_ValueError, nb::str("Unsupported file type: {}").format(extension));
}

// The answer's columns, rows and column count for what the reader gave.
struct Shape {
    nb::object column_names = nb::none(), cols = nb::none(), rows = nb::none();
};

Shape shape_of(nb::handle data) {
    nb::object pd = module_attr("pd");
    Shape s;
    if (is_instance(data, pd.attr("DataFrame"))) {
        nb::list names = to_list(data.attr("columns"));
        s.cols = nb::int_(nb::len(names));
        s.column_names = names;
        s.rows = nb::int_(nb::len(data));
    } else if (is_instance(data, pd.attr("Series"))) {
        // A series has no columns to report.
        s.rows = nb::int_(nb::len(data));
    } else {
        native::raise(PyExc_ValueError,
                      nb::str("File must hold a data frame or a series, not {}")
                          .format(nb::str(nb::handle((PyObject *) Py_TYPE(data.ptr())))));
    }
    return s;
}

nb::object blob_response(nb::handle blob, const Shape &s) {
    return module_attr("BlobResponse")(
        "id"_a = blob.attr("id"), "expires"_a = blob.attr("expires"),
        "content_type"_a = blob.attr("content_type"), "extension"_a = blob.attr("extension"),
        "filename"_a = blob.attr("filename"), "uri"_a = "", "column_names"_a = s.column_names,
        "cols"_a = s.cols, "rows"_a = s.rows);
}

}  // namespace

void init(nb::module_ m) {
    Scope scope(kModule);

    nb::object datetime = native::import_from("datetime", "datetime");
    nb::object timedelta = native::import_from("datetime", "timedelta");
    nb::object List = native::import_from("typing", "List");
    nb::object Optional = native::import_from("typing", "Optional");
    nb::object pd = native::import("pandas");
    nb::object Depends = native::import_from("fastapi", "Depends");
    nb::object File = native::import_from("fastapi", "File");
    nb::object HTTPException = native::import_from("fastapi", "HTTPException");
    nb::object UploadFile = native::import_from("fastapi", "UploadFile");
    nb::object app_api = native::import_from("quorl_shared", "app_api");
    nb::object Blob = native::import_from("quorl_shared.types", "Blob");
    nb::object BlobResponse = native::import_from("quorl_shared.types", "BlobResponse");
    nb::object Session = native::import_from("sqlalchemy.orm", "Session");
    nb::object get_db = native::import_from("quorl_shared._api._api_shared", "get_db");
    m.attr("datetime") = datetime;
    m.attr("timedelta") = timedelta;
    m.attr("List") = List;
    m.attr("Optional") = Optional;
    m.attr("pd") = pd;
    m.attr("Depends") = Depends;
    m.attr("File") = File;
    m.attr("HTTPException") = HTTPException;
    m.attr("UploadFile") = UploadFile;
    m.attr("app_api") = app_api;
    m.attr("Blob") = Blob;
    m.attr("BlobResponse") = BlobResponse;
    m.attr("Session") = Session;
    m.attr("get_db") = get_db;

    nb::list supported;
    for (const char *ext : {"parquet", "pickle", "json"}) supported.append(ext);
    m.attr("SUPPORTED_DATA_TYPE_EXTENSIONS") = supported;

    nb::handle str_t((PyObject *) &PyUnicode_Type);
    nb::object list_of_str = List[str_t];

    // The unpickler of pickle uploads; private to the module.
    m.attr("_DataFrameUnpickler") = pickle_guard::make_unpickler_class(scope);

    nb::object supported_types =
        scope.def("data_upload_supported_types", [](Args) -> native::Task {
                 co_return module_attr("SUPPORTED_DATA_TYPE_EXTENSIONS");
             })
            .doc("Get a list of supported data types for upload.")
            .build();
    m.attr("data_upload_supported_types") = app_api.attr("get")(
        "/data/upload/supported-types", "tags"_a = tags())(supported_types);

    nb::object get_data_columns =
        scope.def("get_data_columns", [Blob, HTTPException](Args &a) -> nb::object {
                 nb::handle id = a[0], session = a[1];
                 PyObject *same_id = PyObject_RichCompare(Blob.attr("id").ptr(), id.ptr(), Py_EQ);
                 if (!same_id) native::rethrow_python();
                 nb::object blob =
                     session.attr("query")(Blob).attr("filter")(nb::steal(same_id)).attr("first")();
                 if (blob.is_none())
                     native::raise_object(HTTPException(
                         "status_code"_a = 404,
                         "detail"_a = nb::str("Data with id {} not found").format(id)));
                 return to_list(blob.attr("as_dataframe")().attr("columns"));
             })
            .arg("id").annotate(str_t)
            .arg("session", Depends(get_db)).annotate(Session)
            .returns(list_of_str)
            .doc("Get the columns of an uploaded dataframe by its id.")
            .build();
    m.attr("get_data_columns") = app_api.attr("get")(
        "/data/{id}/columns", "tags"_a = tags(), "response_model"_a = list_of_str)(get_data_columns);

    nb::object file_field =
        File(nb::ellipsis(), "description"_a = nb::str("Supported file types: {}")
                                                   .format(nb::str(", ").attr("join")(supported)));

    nb::object data_upload =
        scope.def("data_upload", [datetime, timedelta](Args &a) -> nb::object {
                 nb::handle file = a[0], expires = a[1], session = a[2];

                 nb::object filename = file.attr("filename");
                 nb::list parts = to_list(filename.attr("split")("."));
                 nb::object extension = parts[nb::len(parts) - 1].attr("lower")();
                 if (nb::len(extension) == 0)
                     native::raise(PyExc_ValueError,
                                   nb::str("File must have a supported extension: {} ")
                                       .format(module_attr("SUPPORTED_DATA_TYPE_EXTENSIONS")));

                 nb::object data = read_upload(extension, file.attr("file"));
                 Shape shape = shape_of(data);

                 nb::object blob = module_attr("Blob")(
                     "filename"_a = filename, "content_type"_a = file.attr("content_type"),
                     "data"_a = data, "extension"_a = extension,
                     "expires"_a = expires.is_none()
                                       ? add(datetime.attr("utcnow")(), timedelta("days"_a = 365))
                                       : nb::borrow(expires));

                 // Every refusal comes before the blob is stored: check the answer
                 // can be made from this data first (column labels must read as text).
                 try {
                     blob_response(blob, shape);
                 } catch (nb::python_error &e) {
                     if (!e.matches(PyExc_ValueError)) throw;
                     native::raise(PyExc_ValueError,
                                   nb::str("Column labels must be text or numbers: {!r}")
                                       .format(shape.column_names));
                 }

                 session.attr("add")(blob);
                 session.attr("commit")();
                 return blob_response(blob, shape);
             })
            .arg("file", file_field).annotate(UploadFile)
            .arg("expires", nb::none()).annotate(Optional[datetime])
            .arg("session", Depends(get_db)).annotate(Session)
            .doc("Upload a data file that can be used in any QuorlAi function as a\n"
                 "    dataframe or series by reference.")
            .build();
    m.attr("data_upload") = app_api.attr("post")(
        "/data/upload", "tags"_a = tags(), "response_model"_a = BlobResponse)(data_upload);
}

}  // namespace quorl::api::data
