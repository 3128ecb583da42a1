// quorl_shared._api._data: upload a data file as a stored blob, list the
// upload formats, and read back the columns of a stored data frame.
#include "quorl_shared/modules.h"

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

// --- restricted unpickling ----------------------------------------------------
//
// A pickle names the callables that rebuild it, so an unchecked load runs
// whatever the uploader chose. Only the names that pickled data frames and
// series (of pandas and numpy) use are admitted, with the built-in value types
// their cells may hold.

struct Admitted {
    const char *module;
    const char *names[16];  // null-terminated; {"*"} admits every date offset class
};

const Admitted kAdmitted[] = {
    {"builtins", {"bool", "bytearray", "bytes", "complex", "dict", "float", "frozenset", "int",
                  "list", "object", "range", "set", "slice", "str", "tuple", nullptr}},
    {"datetime", {"date", "datetime", "time", "timedelta", "timezone", nullptr}},
    // How protocol 2 writes bytes, and how protocols 0 and 1 rebuild objects.
    {"_codecs", {"encode", nullptr}},
    {"copyreg", {"_reconstructor", nullptr}},
    {"numpy", {"dtype", "ndarray", nullptr}},
    {"numpy.core.multiarray", {"_reconstruct", "scalar", nullptr}},
    {"numpy.core.numeric", {"_frombuffer", nullptr}},
    {"pandas._libs.arrays", {"__pyx_unpickle_NDArrayBacked", nullptr}},
    {"pandas._libs.internals", {"_unpickle_block", nullptr}},
    {"pandas._libs.interval", {"Interval", "__pyx_unpickle_IntervalMixin", nullptr}},
    {"pandas._libs.missing", {"NA", nullptr}},
    {"pandas._libs.sparse", {"IntIndex", "BlockIndex", nullptr}},
    {"pandas._libs.tslibs.nattype", {"__nat_unpickle", nullptr}},
    {"pandas._libs.tslibs.offsets", {"*", nullptr}},
    {"pandas._libs.tslibs.period", {"Period", nullptr}},
    {"pandas._libs.tslibs.timedeltas", {"_timedelta_unpickle", nullptr}},
    {"pandas._libs.tslibs.timestamps", {"_unpickle_timestamp", nullptr}},
    {"pandas.core.arrays.boolean", {"BooleanArray", "BooleanDtype", nullptr}},
    {"pandas.core.arrays.categorical", {"Categorical", nullptr}},
    {"pandas.core.arrays.datetimes", {"DatetimeArray", nullptr}},
    {"pandas.core.arrays.floating", {"FloatingArray", "Float32Dtype", "Float64Dtype", nullptr}},
    {"pandas.core.arrays.integer",
     {"IntegerArray", "Int8Dtype", "Int16Dtype", "Int32Dtype", "Int64Dtype", "UInt8Dtype",
      "UInt16Dtype", "UInt32Dtype", "UInt64Dtype", nullptr}},
    {"pandas.core.arrays.interval", {"IntervalArray", nullptr}},
    {"pandas.core.arrays.numpy_", {"NumpyExtensionArray", nullptr}},
    {"pandas.core.arrays.period", {"PeriodArray", nullptr}},
    {"pandas.core.arrays.sparse.array", {"SparseArray", nullptr}},
    {"pandas.core.arrays.string_", {"StringArray", "StringDtype", nullptr}},
    {"pandas.core.arrays.timedeltas", {"TimedeltaArray", nullptr}},
    {"pandas.core.dtypes.dtypes",
     {"CategoricalDtype", "DatetimeTZDtype", "IntervalDtype", "NumpyEADtype", "PeriodDtype",
      "SparseDtype", nullptr}},
    {"pandas.core.frame", {"DataFrame", nullptr}},
    {"pandas.core.indexes.base", {"Index", "_new_Index", nullptr}},
    {"pandas.core.indexes.category", {"CategoricalIndex", nullptr}},
    {"pandas.core.indexes.datetimes", {"DatetimeIndex", "_new_DatetimeIndex", nullptr}},
    {"pandas.core.indexes.interval", {"IntervalIndex", "_new_IntervalIndex", nullptr}},
    {"pandas.core.indexes.multi", {"MultiIndex", nullptr}},
    {"pandas.core.indexes.period", {"PeriodIndex", nullptr}},
    {"pandas.core.indexes.range", {"RangeIndex", nullptr}},
    {"pandas.core.indexes.timedeltas", {"TimedeltaIndex", nullptr}},
    {"pandas.core.internals.managers", {"BlockManager", "SingleBlockManager", nullptr}},
    {"pandas.core.series", {"Series", nullptr}},
};

// The names protocols 0 to 2 use for modules that Python 3 renamed.
const char *current_module(nb::handle module) {
    if (is_text(module, "__builtin__")) return "builtins";
    if (is_text(module, "copy_reg")) return "copyreg";
    return nullptr;
}

enum class Admission { refused, named, any_offset };

Admission admission(nb::handle module, nb::handle name) {
    const char *renamed = current_module(module);
    for (const Admitted &a : kAdmitted) {
        bool same_module = renamed ? std::string_view(renamed) == a.module : is_text(module, a.module);
        if (!same_module) continue;
        for (const char *const *n = a.names; *n; ++n) {
            if (std::string_view(*n) == "*") return Admission::any_offset;
            if (is_text(name, *n)) return Admission::named;
        }
    }
    return Admission::refused;
}

[[noreturn]] void refuse(nb::handle module, nb::handle name) {
    native::raise(PyExc_ValueError,
                  nb::str("Pickle refused: {}.{} is not allowed in an uploaded data frame")
                      .format(module, name));
}

nb::object read_pickle(nb::handle stream) {
    nb::object unpickler = module_attr("_DataFrameUnpickler")(stream);
    try {
        return unpickler.attr("load")();
    } catch (nb::python_error &e) {
        if (e.matches(PyExc_ValueError)) throw;
        // A damaged or foreign stream is bad input like any other.
        native::raise(PyExc_ValueError,
                      nb::str("File could not be read as a pickle: {}").format(nb::str(e.value())));
    }
}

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
    nb::object Unpickler = native::import_from("pickle", "Unpickler");
    Scope unpickler_scope = scope.nested("_DataFrameUnpickler");
    m.attr("_DataFrameUnpickler") = native::new_class(
        scope, "_DataFrameUnpickler", nb::make_tuple(Unpickler), [&](nb::dict ns) {
            ns["find_class"] =
                unpickler_scope
                    .def("find_class", [Unpickler](Args &a) -> nb::object {
                        Admission admitted = admission(a[1], a[2]);
                        if (admitted == Admission::refused) refuse(a[1], a[2]);
                        nb::object found = Unpickler.attr("find_class")(a[0], a[1], a[2]);
                        if (admitted == Admission::any_offset) {
                            nb::object base =
                                native::import_from("pandas._libs.tslibs.offsets", "BaseOffset");
                            if (!PyType_Check(found.ptr()) ||
                                !PyObject_IsSubclass(found.ptr(), base.ptr()))
                                refuse(a[1], a[2]);
                        }
                        return found;
                    })
                    .arg("self").arg("module").arg("name")
                    .build();
        });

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
