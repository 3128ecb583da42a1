// quorl_shared._api._data_store: what is stored, seen from the REST API: the
// list of uploads with their size and expiry, a preview of one, its data
// given back as a file, and deletion of one or of every expired one.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <semaphore>
#include <string>


#include "quorl_shared/modules.h"
#include "quorl_shared/_api/_data_shared.h"

namespace quorl::api::data_store {

namespace {

constexpr const char *kModule = "quorl_shared._api._data_store";

// Bound once when the module loads, kept for the life of the process.
struct Bound {
    nb::handle app_api, Blob, Session, get_db, HTTPException, Response, JSONResponse, StreamingResponse,
        datetime,
        DataFrame, Series, RangeIndex, BytesIO, quote;
    // The framework's JSON encoding: strict (no NaN), UTF-8, compact.
    nb::handle encode_json;
    // Cells of a preview.
    nb::handle NA, NaT, date, time, timedelta, Timestamp, Timedelta, np_generic, np_datetime64,
        np_timedelta64, isnat;
    // Statements.
    nb::handle list_rows, delete_one, by_id;
};
Bound g;

struct Import {
    native::Import entry;
    nb::handle Bound::*slot;
};

const Import kImports[] = {
    {{nullptr, "quorl_shared", "app_api"}, &Bound::app_api},
    {{nullptr, "quorl_shared.types", "Blob"}, &Bound::Blob},
    {{nullptr, "sqlalchemy.orm", "Session"}, &Bound::Session},
    {{nullptr, "quorl_shared._api._api_shared", "get_db"}, &Bound::get_db},
    {{nullptr, "fastapi", "HTTPException"}, &Bound::HTTPException},
    {{nullptr, "fastapi.responses", "Response"}, &Bound::Response},
    {{nullptr, "fastapi.responses", "JSONResponse"}, &Bound::JSONResponse},
    {{nullptr, "fastapi.responses", "StreamingResponse"}, &Bound::StreamingResponse},
    {{nullptr, "datetime", "datetime"}, &Bound::datetime},
    {{nullptr, "pandas", "DataFrame"}, &Bound::DataFrame},
    {{nullptr, "pandas", "Series"}, &Bound::Series},
    {{nullptr, "pandas", "RangeIndex"}, &Bound::RangeIndex},
    {{nullptr, "io", "BytesIO"}, &Bound::BytesIO},
    {{nullptr, "urllib.parse", "quote"}, &Bound::quote},
    {{nullptr, "pandas", "NA"}, &Bound::NA},
    {{nullptr, "pandas", "NaT"}, &Bound::NaT},
    {{nullptr, "datetime", "date"}, &Bound::date},
    {{nullptr, "datetime", "time"}, &Bound::time},
    {{nullptr, "datetime", "timedelta"}, &Bound::timedelta},
    {{nullptr, "pandas", "Timestamp"}, &Bound::Timestamp},
    {{nullptr, "pandas", "Timedelta"}, &Bound::Timedelta},
    {{nullptr, "numpy", "generic"}, &Bound::np_generic},
    {{nullptr, "numpy", "datetime64"}, &Bound::np_datetime64},
    {{nullptr, "numpy", "timedelta64"}, &Bound::np_timedelta64},
    {{nullptr, "numpy", "isnat"}, &Bound::isnat},
};

// --- refusals -----------------------------------------------------------------

[[noreturn]] void not_found(nb::handle id) {
    native::raise_object(nb::borrow(g.HTTPException)(
        "status_code"_a = 404, "detail"_a = nb::str("Data with id {} not found").format(id)));
}

// Database work of a request: a busy SQLite is a 503, and the session is
// rolled back so that nothing half-done stays.
template <class F> nb::object on_database(nb::handle session, F &&work) {
    try {
        return work();
    } catch (nb::python_error &e) {
        session.attr("rollback")();
        if (data_shared::database_busy(e)) data_shared::answer_busy();
        throw;
    }
}

nb::object utcnow() { return nb::borrow(g.datetime).attr("utcnow")(); }

nb::dict params(const char *name, nb::handle value) {
    nb::dict d;
    d[name] = value;
    return d;
}

// No expiry never expires.
bool has_expired(nb::handle expires, nb::handle now) {
    return !expires.is_none() && truthy(less(expires, now));
}

// Loading a stored frame and writing it out hold the interpreter lock for long
// stretches: only a few at a time, waiting without the lock.
std::counting_semaphore<> g_heavy(2);

// A turn at heavy work, and the frame's pages handed back once it is over
// (after the turn, which the next request may take meanwhile).
struct HeavyWork {
    data_shared::MemoryReturned returned{false};
    data_shared::Turn turn{g_heavy};
};

// The stored upload and its data as a data frame (a series as its one
// column). Anything else is refused as the blob's own as_dataframe does.
struct Loaded {
    nb::object blob, frame;
};

Loaded load(nb::handle session, nb::handle id) {
    Loaded l;
    l.blob = on_database(session, [&] {
        return session.attr("execute")(g.by_id, params("p_id", id)).attr("scalars")().attr("first")();
    });
    if (l.blob.is_none()) not_found(id);
    nb::object data = on_database(session, [&] { return l.blob.attr("data"); });
    l.frame = is_instance(data, g.Series) ? data.attr("to_frame")() : l.blob.attr("as_dataframe")();
    return l;
}

// --- answers in pieces ---------------------------------------------------------

// Leaves the interpreter lock to the threads waiting for it (the event loop
// first) between the slices of a long piece of work.
void let_others_run() { nb::gil_scoped_release unlocked; }

// The answer's body: what a writer writes, as UTF-8, in pieces of about a
// megabyte. Between pieces the interpreter lock is left to the other threads,
// the event loop first; and the server sends a piece at a time.
class Body {
public:
    static constexpr size_t kPieceBytes = 1 << 20;

    void add(const char *data, size_t n) {
        pending_.append(data, n);
        if (pending_.size() >= kPieceBytes) flush();
    }
    void add_text(nb::handle text) {
        Py_ssize_t n = 0;
        const char *utf8 = PyUnicode_AsUTF8AndSize(text.ptr(), &n);
        if (!utf8) native::rethrow_python();
        add(utf8, (size_t) n);
    }
    void flush() {
        if (pending_.empty()) return;
        pieces_.append(nb::bytes(pending_.data(), pending_.size()));
        size_ += (long long) pending_.size();
        pending_.clear();
        let_others_run();
    }
    const nb::list &pieces() const { return pieces_; }
    long long size() const { return size_; }

private:
    nb::list pieces_;
    std::string pending_;
    long long size_ = 0;
};

void add(Body &body, const char *text) { body.add(text, std::char_traits<char>::length(text)); }

nb::object rows_of(nb::handle data, long long start, long long stop) {
    return data.attr("iloc")[nb::slice(nb::int_(start), nb::int_(stop), nb::none())];
}

// A body that the server sends a piece at a time, its length declared.
nb::object streamed(const Body &body, const char *media_type, nb::dict headers) {
    headers["Content-Length"] = str_of(nb::int_(body.size()));
    nb::object pieces = nb::steal(PyObject_GetIter(body.pieces().ptr()));
    if (!pieces.is_valid()) native::rethrow_python();
    return nb::borrow(g.StreamingResponse)(pieces, "media_type"_a = media_type, "headers"_a = headers);
}

// --- preview ------------------------------------------------------------------

// One cell as JSON can carry it: missing values (NaN, NA, NaT) null, the
// infinities as the text JavaScript prints for them, dates and times ISO text,
// numpy scalars as the number they hold, anything else its text.
nb::object json_cell(nb::handle x, bool unwrapped = false) {
    PyObject *p = x.ptr();
    if (p == Py_None || PyBool_Check(p) || PyUnicode_Check(p) || PyLong_CheckExact(p)) return nb::borrow(x);
    if (PyFloat_Check(p)) {
        double v = PyFloat_AS_DOUBLE(p);
        if (std::isnan(v)) return nb::none();
        if (std::isinf(v)) return nb::str(v > 0 ? "Infinity" : "-Infinity");
        return nb::steal(PyFloat_FromDouble(v));
    }
    if (PyLong_Check(p)) return nb::steal(PyNumber_Long(p));
    if (x.is(g.NA) || x.is(g.NaT)) return nb::none();
    if (is_instance(x, g.date) || is_instance(x, g.time)) return x.attr("isoformat")();
    if (is_instance(x, g.timedelta)) return nb::borrow(g.Timedelta)(x).attr("isoformat")();
    if (is_instance(x, g.np_datetime64) || is_instance(x, g.np_timedelta64)) {
        if (truthy(nb::borrow(g.isnat)(x))) return nb::none();
        try {
            nb::handle kind = is_instance(x, g.np_datetime64) ? g.Timestamp : g.Timedelta;
            return nb::borrow(kind)(x).attr("isoformat")();
        } catch (nb::python_error &e) {
            if (!e.matches(PyExc_Exception)) throw;  // out of pandas' range: numpy's text
        }
        return str_of(x);
    }
    if (!unwrapped && is_instance(x, g.np_generic)) return json_cell(x.attr("item")(), true);
    return str_of(x);
}

// A preview shows at most this many columns (total_columns tells how many
// there are), so that rows times columns stays within a million cells.
constexpr long long kPreviewColumns = 1000;

// Rows are made JSON-safe and encoded this many cells at a time.
constexpr long long kPreviewSliceCells = 20'000;

// The answer is encoded here, a slice of rows at a time, as the framework's
// JSON answer would be (no NaN: a cell missed by json_cell is an error).
nb::object preview(nb::handle session, nb::handle id, long long rows) {
    HeavyWork heavy;
    Loaded l = load(session, id);
    nb::handle frame = l.frame;
    nb::object shown_columns = nb::slice(nb::int_(0), nb::int_(kPreviewColumns), nb::none());
    nb::object head =
        frame.attr("iloc")[nb::make_tuple(nb::slice(nb::int_(0), nb::int_(rows), nb::none()), shown_columns)];
    nb::list columns, dtypes;
    for (nb::handle label : head.attr("columns")) columns.append(str_of(label));
    for (nb::handle dtype : head.attr("dtypes")) dtypes.append(str_of(dtype));
    nb::handle encode = g.encode_json;
    Body body;
    add(body, "{\"columns\":");
    body.add_text(encode(columns));
    add(body, ",\"dtypes\":");
    body.add_text(encode(dtypes));
    add(body, ",\"rows\":[");
    long long shown = (long long) nb::len(head);
    long long step = std::max<long long>(1, kPreviewSliceCells / std::max<long long>(1, (long long) nb::len(columns)));
    nb::handle object_t((PyObject *) &PyBaseObject_Type);
    bool first = true;
    for (long long a = 0; a < shown; a += step) {
        nb::object cells = rows_of(head, a, a + step).attr("to_numpy")("dtype"_a = object_t).attr("tolist")();
        for (nb::handle row : cells) {
            Py_ssize_t n = PyList_GET_SIZE(row.ptr());
            for (Py_ssize_t j = 0; j < n; ++j) {
                nb::object safe = json_cell(PyList_GET_ITEM(row.ptr(), j));
                PyList_SetItem(row.ptr(), j, safe.release().ptr());
            }
            if (!first) add(body, ",");
            body.add_text(encode(row));
            first = false;
        }
        let_others_run();
    }
    add(body, "],\"total_rows\":");
    body.add_text(str_of(nb::int_(nb::len(frame))));
    add(body, ",\"total_columns\":");
    body.add_text(str_of(nb::int_(nb::len(nb::object(frame.attr("columns"))))));
    add(body, has_expired(l.blob.attr("expires"), utcnow()) ? ",\"expired\":true}" : ",\"expired\":false}");
    body.flush();
    return streamed(body, "application/json", nb::dict());
}

// --- download -----------------------------------------------------------------

// The file name of a download: the upload's own without folders and its last
// extension, then the new one. `filename` is what the uploader sent, so it is
// given twice: as RFC 6266's UTF-8 form and as plain ASCII with anything that
// could end or break the header replaced.
std::string attachment(nb::handle filename, nb::handle id, const char *extension) {
    nb::object name = filename.is_none() ? nb::str("") : str_of(filename);
    name = nb::borrow<nb::tuple>(name.attr("replace")("\\", "/").attr("rpartition")("/"))[2];
    nb::tuple parts = nb::borrow<nb::tuple>(name.attr("rpartition")("."));
    nb::object dot = parts[1];
    if (nb::len(dot) > 0) name = parts[0];
    name = name[nb::slice(nb::none(), nb::int_(200), nb::none())];
    std::u32string stem;
    {
        Py_ssize_t n = PyUnicode_GET_LENGTH(name.ptr());
        for (Py_ssize_t i = 0; i < n; ++i) {
            Py_UCS4 ch = PyUnicode_READ_CHAR(name.ptr(), i);
            bool control = ch < 0x20 || ch == 0x7f || (ch >= 0x80 && ch < 0xa0);
            bool surrogate = ch >= 0xd800 && ch < 0xe000;  // no UTF-8 for them
            stem += (control || surrogate) ? U'_' : (char32_t) ch;
        }
    }
    if (stem.find_first_not_of(U" ._") == std::u32string::npos) {
        nb::str fallback = str_of(id);
        stem.clear();
        for (Py_ssize_t i = 0; i < PyUnicode_GET_LENGTH(fallback.ptr()); ++i)
            stem += (char32_t) PyUnicode_READ_CHAR(fallback.ptr(), i);
    }
    std::string ascii;
    for (char32_t ch : stem) ascii += (ch < 0x7f && ch != U'"' && ch != U'\\') ? (char) ch : '_';
    nb::object full = nb::steal(PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, stem.data(), (Py_ssize_t) stem.size()));
    if (!full.is_valid()) native::rethrow_python();
    full = full + nb::str(".") + nb::str(extension);
    std::string encoded = nb::cast<std::string>(nb::borrow(g.quote)(full, "safe"_a = ""));
    return "attachment; filename=\"" + ascii + "." + extension + "\"; filename*=UTF-8''" + encoded;
}

// A file object for pandas' writers whose write adds to `body`.
nb::object text_file(std::shared_ptr<Body> body) {
    nb::object file = native::import_from("types", "SimpleNamespace")();
    file.attr("write") = nb::cpp_function([body](nb::handle text) { body->add_text(text); });
    return file;
}

// The text formats are written a slice of rows at a time: pandas writes each
// in one C call that keeps the interpreter lock, so a large frame in one call
// would stall the event loop (and every other request) for seconds.
struct Slices {
    long long rows, step;
    explicit Slices(nb::handle frame) {
        rows = (long long) nb::len(frame);
        long long columns = std::max<long long>(1, (long long) nb::len(nb::object(frame.attr("columns"))));
        long long cells = nb::cast<long long>(native::import_from(kModule, "_DOWNLOAD_SLICE_CELLS"));
        step = std::max<long long>(1, cells / columns);
    }
};

// A frame whose index is the default 0..n-1 numbering writes no index column.
bool default_index(nb::handle frame) {
    nb::object index = frame.attr("index");
    return is_instance(index, g.RangeIndex) && index.attr("name").is_none() &&
           nb::cast<long long>(index.attr("start")) == 0 && nb::cast<long long>(index.attr("step")) == 1;
}

// pandas slices a CSV itself (and formats each slice's dates on their own);
// it is only told how small.
void write_csv(nb::handle frame, const std::shared_ptr<Body> &body) {
    frame.attr("to_csv")(text_file(body), "index"_a = !default_index(frame), "chunksize"_a = Slices(frame).step);
}

void write_parquet(nb::handle frame, const std::shared_ptr<Body> &body) {
    nb::object out = nb::borrow(frame);
    // Parquet takes text labels only; numbers stand as their text.
    bool all_text = true;
    nb::list labels;
    for (nb::handle label : frame.attr("columns")) {
        all_text = all_text && PyUnicode_Check(label.ptr());
        labels.append(str_of(label));
    }
    if (!all_text) {
        out = frame.attr("copy")("deep"_a = false);
        out.attr("columns") = labels;
    }
    nb::object buffer = nb::borrow(g.BytesIO)();
    out.attr("to_parquet")(buffer);
    nb::object written = buffer.attr("getbuffer")();
    Py_buffer view;
    if (PyObject_GetBuffer(written.ptr(), &view, PyBUF_SIMPLE) < 0) native::rethrow_python();
    struct Release {
        Py_buffer *v;
        ~Release() { PyBuffer_Release(v); }
    } release{&view};
    const char *data = static_cast<const char *>(view.buf);
    for (Py_ssize_t at = 0; at < view.len; at += (Py_ssize_t) Body::kPieceBytes)
        body->add(data + at, (size_t) std::min<Py_ssize_t>((Py_ssize_t) Body::kPieceBytes, view.len - at));
}

// Each slice's JSON is a piece of the whole's: "{...}" or "[...]" without its
// brackets, empty for no rows.
void add_json_slices(Body &body, nb::handle data, long long rows, long long step, const char *orient) {
    bool first = true;
    for (long long a = 0; a < rows; a += step) {
        nb::str text = nb::borrow<nb::str>(
            rows_of(data, a, a + step).attr("to_json")("orient"_a = orient, "date_format"_a = "iso"));
        nb::object inner = text[nb::slice(nb::int_(1), nb::int_(-1), nb::none())];
        if (nb::len(inner) == 0) continue;
        if (!first) body.add(",", 1);
        body.add_text(inner);
        first = false;
    }
}

// pandas' own layout ("columns") where it applies; "split" keeps repeated
// index values or labels.
void write_json(nb::handle frame, const std::shared_ptr<Body> &out) {
    Body &body = *out;
    nb::object labels = frame.attr("columns");
    bool unique = truthy(frame.attr("index").attr("is_unique")) && truthy(labels.attr("is_unique"));
    Slices slices(frame);
    // One column at a time takes as many rows per slice as the cells of one slice.
    long long column_step = slices.step * std::max<long long>(1, (long long) nb::len(labels));
    if (unique) {
        // {"label": {"index": value, ...}, ...}
        nb::object dumps = native::import_from("json", "dumps");
        nb::object all_rows = nb::slice(nb::none(), nb::none(), nb::none());
        add(body, "{");
        Py_ssize_t n = nb::len(labels);
        for (Py_ssize_t j = 0; j < n; ++j) {
            if (j) add(body, ",");
            body.add_text(dumps(str_of(labels[nb::int_(j)])));
            add(body, ":{");
            add_json_slices(body, frame.attr("iloc")[nb::make_tuple(all_rows, nb::int_(j))], slices.rows,
                            column_step, "index");
            add(body, "}");
        }
        add(body, "}");
    } else {
        // {"columns": [...], "index": [...], "data": [[...], ...]}: the labels
        // as pandas writes them, from the split JSON of no rows (a label's own
        // quotes are escaped there, so the first ',"index":' ends them).
        nb::object header = rows_of(frame, 0, 0).attr("to_json")("orient"_a = "split", "date_format"_a = "iso");
        nb::object columns = nb::borrow<nb::str>(header).attr("split")(",\"index\":", 1)[nb::int_(0)];
        body.add_text(columns);
        add(body, ",\"index\":[");
        add_json_slices(body, frame.attr("index").attr("to_series")(), slices.rows, column_step, "values");
        add(body, "],\"data\":[");
        add_json_slices(body, frame, slices.rows, slices.step, "values");
        add(body, "]}");
    }
}

struct Format {
    const char *name;
    const char *media_type;
    void (*write)(nb::handle frame, const std::shared_ptr<Body> &body);
};

const Format kFormats[] = {
    {"csv", "text/csv", write_csv},  // the response adds the charset
    {"parquet", "application/vnd.apache.parquet", write_parquet},
    {"json", "application/json; charset=utf-8", write_json},
};

nb::object download(nb::handle session, nb::handle id, nb::handle format) {
    const Format *chosen = nullptr;
    for (const Format &f : kFormats)
        if (is_text(format, f.name)) chosen = &f;
    if (!chosen) native::raise(PyExc_ValueError, nb::str("Unknown download format: {}").format(format));
    auto body = std::make_shared<Body>();
    nb::object filename;
    {
        HeavyWork heavy;
        Loaded l = load(session, id);
        filename = l.blob.attr("filename");
        try {
            chosen->write(l.frame, body);
            body->flush();
        } catch (nb::python_error &e) {
            if (!e.matches(PyExc_Exception)) throw;
            native::raise(PyExc_ValueError,
                          nb::str("Data with id {} cannot be written as {}: {}")
                              .format(id, chosen->name, nb::str(e.value())));
        }
    }
    nb::dict headers;
    headers["Content-Disposition"] = nb::str(attachment(filename, id, chosen->name).c_str());
    return streamed(*body, chosen->media_type, headers);
}

}  // namespace

void init(nb::module_ m) {
    Scope scope(kModule);
    data_shared::bind();
    // Cells per slice of a text download; the module holds it so that it can
    // be lowered without a rebuild.
    m.attr("_DOWNLOAD_SLICE_CELLS") = 50'000;
    for (const Import &i : kImports) g.*i.slot = native::bind_import(m, i.entry).release();
    g.encode_json = nb::object(native::import_from("json", "JSONEncoder")(
                                   "ensure_ascii"_a = false, "allow_nan"_a = false,
                                   "separators"_a = nb::make_tuple(",", ":"))
                                   .attr("encode"))
                        .release();

    constexpr native::Import kTools[] = {
        {nullptr, "typing", "Optional"},
        {nullptr, "typing", "List"},
        {nullptr, "typing", "Any"},
        {nullptr, "typing", "Literal"},
        {nullptr, "typing", "Annotated"},
        {nullptr, "fastapi", "Depends"},
        {nullptr, "fastapi", "Query"},
        {nullptr, "sqlalchemy", "select"},
        {nullptr, "sqlalchemy", "delete"},
        {nullptr, "sqlalchemy", "func"},
        {nullptr, "sqlalchemy", "case"},
        {nullptr, "sqlalchemy", "type_coerce"},
        {nullptr, "sqlalchemy", "bindparam"},
        {nullptr, "sqlalchemy", "Boolean"},
        {nullptr, "sqlalchemy", "Integer"},
        {nullptr, "sqlmodel", "SQLModel"},
    };
    auto [Optional, List, Any, Literal, Annotated, Depends, Query, select, delete_, func, case_, type_coerce,
          bindparam, Boolean, Integer, SQLModel] = native::bind_imports(m, kTools);

    nb::handle str_t((PyObject *) &PyUnicode_Type), int_t((PyObject *) &PyLong_Type),
        bool_t((PyObject *) &PyBool_Type);
    nb::object Blob = nb::borrow(g.Blob), app_api = nb::borrow(g.app_api), get_db = nb::borrow(g.get_db),
               Session = nb::borrow(g.Session), datetime = nb::borrow(g.datetime);

    // The answer models, for the schema document.
    nb::object StoredData = native::new_class(scope, "StoredData", nb::make_tuple(SQLModel), [&](nb::dict ns) {
        nb::dict annotations;
        annotations["id"] = str_t;
        for (const char *name : {"filename", "extension", "content_type"}) {
            annotations[name] = Optional[str_t];
            ns[name] = nb::none();
        }
        annotations["expires"] = Optional[datetime];
        ns["expires"] = nb::none();
        annotations["size"] = int_t;
        annotations["expired"] = bool_t;
        ns["__annotations__"] = annotations;
    });
    m.attr("StoredData") = StoredData;
    nb::object DataPreview = native::new_class(scope, "DataPreview", nb::make_tuple(SQLModel), [&](nb::dict ns) {
        nb::dict annotations;
        annotations["columns"] = List[str_t];
        annotations["dtypes"] = List[str_t];
        annotations["rows"] = List[List[Any]];
        annotations["total_rows"] = int_t;
        annotations["total_columns"] = int_t;
        annotations["expired"] = bool_t;
        ns["__annotations__"] = annotations;
    });
    m.attr("DataPreview") = DataPreview;
    nb::object DeletedData = native::new_class(scope, "DeletedData", nb::make_tuple(SQLModel), [&](nb::dict ns) {
        nb::dict annotations;
        annotations["deleted"] = int_t;
        ns["__annotations__"] = annotations;
    });
    m.attr("DeletedData") = DeletedData;

    // The list's sizes and expiry are worked out by the database: no frame is
    // loaded. Uploads that never expire come first, then the latest expiry;
    // the id breaks ties so that pages do not overlap.
    nb::object c = Blob.attr("__table__").attr("c");
    nb::object size = func.attr("coalesce")(func.attr("length")(c.attr("data"), "type_"_a = Integer), 0);
    nb::object expired = type_coerce(
        case_(nb::make_tuple(less(c.attr("expires"), bindparam("p_now", "type_"_a = c.attr("expires").attr("type"))),
                             true),
              "else_"_a = false),
        Boolean);
    g.list_rows = select(c.attr("id"), c.attr("filename"), c.attr("extension"), c.attr("content_type"),
                         c.attr("expires"), size.attr("label")("size"), expired.attr("label")("expired"))
                      .attr("order_by")(c.attr("expires").attr("desc")().attr("nullsfirst")(),
                                        c.attr("id").attr("asc")())
                      .release();
    g.by_id = select(Blob).attr("where")(equals(Blob.attr("id"), bindparam("p_id"))).release();
    g.delete_one = delete_(Blob.attr("__table__"))
                       .attr("where")(equals(c.attr("id"), bindparam("p_id")))
                       .release();

    nb::object list_data =
        scope.def("list_data", [](Args &a) -> nb::object {
                 nb::handle limit = a[0], offset = a[1], session = a[2];
                 nb::object stmt = nb::borrow(g.list_rows).attr("limit")(limit).attr("offset")(offset);
                 return on_database(session, [&]() -> nb::object {
                     nb::object result = session.attr("execute")(stmt, params("p_now", utcnow()));
                     nb::list items;
                     for (nb::handle row : result.attr("mappings")()) items.append(nb::borrow((PyObject *) &PyDict_Type)(row));
                     return items;
                 });
             })
            .arg("limit", Query(100, "ge"_a = 1, "le"_a = 1000)).annotate(int_t)
            .arg("offset", Query(0, "ge"_a = 0, "le"_a = nb::int_(INT64_MAX))).annotate(int_t)
            .arg("session", Depends(get_db)).annotate(Session)
            .returns(List[StoredData])
            .doc("List the stored uploads, latest expiry first, with their size in bytes and whether they have expired.")
            .build();
    m.attr("list_data") = app_api.attr("get")("/data", "tags"_a = data_shared::tags(),
                                              "response_model"_a = List[StoredData])(list_data);

    nb::object delete_expired_data =
        scope.def("delete_expired_data", [](Args &a) -> nb::object {
                 nb::handle expired = a[0], session = a[1];
                 if (!(PyBool_Check(expired.ptr()) && truthy(expired)))
                     native::raise(PyExc_ValueError,
                                   "Only expired uploads are deleted together: give expired=true "
                                   "(DELETE /data/{id} deletes one upload)");
                 nb::object deleted = on_database(session, [&] {
                     return nb::borrow(g.Blob).attr("delete_expired")(session);
                 });
                 return params("deleted", deleted);
             })
            .arg("expired", nb::none()).annotate(Optional[bool_t])
            .arg("session", Depends(get_db)).annotate(Session)
            .returns(DeletedData)
            .doc("Delete every expired upload; answers how many were deleted.")
            .build();
    m.attr("delete_expired_data") = app_api.attr("delete")(
        "/data", "tags"_a = data_shared::tags(), "response_model"_a = DeletedData)(delete_expired_data);

    nb::object preview_data =
        scope.def("preview_data", [](Args &a) -> nb::object {
                 nb::handle id = a[0], rows = a[1], session = a[2];
                 return preview(session, id, nb::cast<long long>(rows));
             })
            .arg("id").annotate(str_t)
            .arg("rows", Query(50, "ge"_a = 1, "le"_a = 1000)).annotate(int_t)
            .arg("session", Depends(get_db)).annotate(Session)
            .returns(DataPreview)
            .doc("The first rows of a stored upload as JSON, with its column types and size.")
            .build();
    m.attr("preview_data") = app_api.attr("get")("/data/{id}/preview", "tags"_a = data_shared::tags(),
                                                 "response_model"_a = DataPreview)(preview_data);

    nb::list formats;
    for (const Format &f : kFormats) formats.append(f.name);
    nb::object format_t = Literal[nb::steal(PyList_AsTuple(formats.ptr()))];
    nb::object download_data =
        scope.def("download_data", [](Args &a) -> nb::object {
                 nb::handle id = a[0], format = a[1], session = a[2];
                 return download(session, id, format);
             })
            .arg("id").annotate(str_t)
            .arg("format", Query("csv")).annotate(format_t)
            .arg("session", Depends(get_db)).annotate(Session)
            .doc("A stored upload's data as a file to save: csv, parquet (column types kept) or json.")
            .build();
    m.attr("download_data") = app_api.attr("get")(
        "/data/{id}/download", "tags"_a = data_shared::tags(), "response_class"_a = g.Response)(download_data);

    nb::object delete_data =
        scope.def("delete_data", [](Args &a) -> nb::object {
                 nb::handle id = a[0], session = a[1];
                 nb::object deleted = on_database(session, [&] {
                     nb::object result = session.attr("execute")(g.delete_one, params("p_id", id));
                     nb::object count = result.attr("rowcount");
                     session.attr("commit")();
                     return count;
                 });
                 if (nb::cast<long long>(deleted) == 0) not_found(id);
                 return nb::borrow(g.Response)("status_code"_a = 204);
             })
            .arg("id").annotate(str_t)
            .arg("session", Depends(get_db)).annotate(Session)
            .doc("Delete a stored upload.")
            .build();
    m.attr("delete_data") = app_api.attr("delete")("/data/{id}", "tags"_a = data_shared::tags(), "status_code"_a = 204,
                                                   "response_class"_a = g.Response)(delete_data);
}

}  // namespace quorl::api::data_store
