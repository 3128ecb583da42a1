// quorl_shared._api._data: upload a data file as a stored blob, list the
// upload formats, and read back the columns of a stored data frame.
#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>
#include <semaphore>
#include <string>

#include <malloc.h>

#include "quorl_shared/modules.h"
#include "quorl_shared/_api/_data_shared.h"
#include "quorl_shared/_api/_pickle_guard.h"

namespace quorl::api::data {

namespace {

constexpr const char *kModule = "quorl_shared._api._data";

// What the routes call, bound once when the module loads. The references live
// as long as the process.
struct Bound {
    nb::handle datetime, timedelta, List, Optional, pd, Depends, File, HTTPException, UploadFile,
        app_api, Blob, BlobResponse, Session, get_db;
    nb::handle read_parquet, read_csv, read_json, DataFrame, Series, read_metadata,
        DataError, insert, select, bindparam, LargeBinary;
    // Made at load from the above.
    nb::handle module, supported, dump, protocol, PickleSink, insert_row, read_back;
    // The data column's pickler class and its own save, when the text fast path
    // below applies to it (else null).
    nb::handle Pickler, pickler_save;
    long long frame_target = 0;
};
Bound g;

// One line of the table: what native::bind_import does, and where the
// reference is kept.
struct Import {
    native::Import entry;
    nb::handle Bound::*slot;
};

// The module's imports in the order it defines them, then what only the
// upload pipeline uses.
const Import kImports[] = {
    {{"datetime", "datetime", "datetime"}, &Bound::datetime},
    {{"timedelta", "datetime", "timedelta"}, &Bound::timedelta},
    {{"List", "typing", "List"}, &Bound::List},
    {{"Optional", "typing", "Optional"}, &Bound::Optional},
    {{"pd", "pandas", nullptr}, &Bound::pd},
    {{"Depends", "fastapi", "Depends"}, &Bound::Depends},
    {{"File", "fastapi", "File"}, &Bound::File},
    {{"HTTPException", "fastapi", "HTTPException"}, &Bound::HTTPException},
    {{"UploadFile", "fastapi", "UploadFile"}, &Bound::UploadFile},
    {{"app_api", "quorl_shared", "app_api"}, &Bound::app_api},
    {{"Blob", "quorl_shared.types", "Blob"}, &Bound::Blob},
    {{"BlobResponse", "quorl_shared.types", "BlobResponse"}, &Bound::BlobResponse},
    {{"Session", "sqlalchemy.orm", "Session"}, &Bound::Session},
    {{"get_db", "quorl_shared._api._api_shared", "get_db"}, &Bound::get_db},
    {{nullptr, "pandas", "read_parquet"}, &Bound::read_parquet},
    {{nullptr, "pandas", "read_csv"}, &Bound::read_csv},
    {{nullptr, "pandas", "read_json"}, &Bound::read_json},
    {{nullptr, "pandas", "DataFrame"}, &Bound::DataFrame},
    {{nullptr, "pandas", "Series"}, &Bound::Series},
    {{nullptr, "pyarrow.parquet", "read_metadata"}, &Bound::read_metadata},
    {{nullptr, "sqlalchemy.exc", "DataError"}, &Bound::DataError},
    {{nullptr, "sqlalchemy", "insert"}, &Bound::insert},
    {{nullptr, "sqlalchemy", "select"}, &Bound::select},
    {{nullptr, "sqlalchemy", "bindparam"}, &Bound::bindparam},
    {{nullptr, "sqlalchemy", "LargeBinary"}, &Bound::LargeBinary},
};

void bind_imports(nb::module_ m) {
    for (const Import &i : kImports) g.*i.slot = native::bind_import(m, i.entry).release();
}

// Bounds of what one upload may hold (kMaxFrameBytes: _pickle_guard.h). The
// row holds the pickle whole, so a frame whose arrays alone take more is
// refused before it is pickled, and a pickle that grows longer is stopped
// before the insert. The module holds them and each upload reads them there,
// so they can be lowered without a rebuild.
constexpr long long kMaxPickleBytes = 1'000'000'000;

long long module_bound(nb::handle module, const char *name) {
    return nb::cast<long long>(module.attr(name));
}

[[noreturn]] void too_large(nb::handle what, long long limit) {
    native::raise(PyExc_ValueError,
                  nb::str("File is too large to store: {}; the limit is {} bytes").format(what, limit));
}

// --- restricted unpickling: _pickle_guard.cpp ------------------------------

// What a pickle declares is held to the stream and to the fixed bound; the
// module's (lowerable) bound is applied to the frame once it is read, with its
// own answer.
nb::object read_pickle(nb::handle stream) { return pickle_guard::read_pickle(stream); }

// --- the readers, by extension, in the order they are tried ------------------

// What a parquet file decodes to is known from its footer: every row takes at
// least its columns' fixed widths (a pointer for the others), and the pages at
// least their uncompressed size. A few kilobytes can hold billions of repeated
// values, so the footer is checked before anything is decoded.
// Footers are the uploader's text: counts add up without overflow, and a
// negative one counts as nothing.
long long saturating_add(long long a, long long b) {
    b = std::max(0LL, b);
    return a > LLONG_MAX - b ? LLONG_MAX : a + b;
}

long long parquet_decoded_floor(nb::handle stream) {
    nb::object meta = nb::borrow(g.read_metadata)(stream);
    stream.attr("seek")(0);
    long long row_bytes = 0;
    for (nb::handle field : meta.attr("schema").attr("to_arrow_schema")()) {
        long long width = 8;
        try {
            width = std::max(1LL, nb::cast<long long>(field.attr("type").attr("bit_width")) / 8);
        } catch (nb::python_error &e) {
            if (!e.matches(PyExc_ValueError)) throw;  // no fixed width: an object cell
        }
        row_bytes = saturating_add(row_bytes, width);
    }
    long long rows = std::max(0LL, nb::cast<long long>(meta.attr("num_rows")));
    long long decoded = row_bytes && rows > LLONG_MAX / row_bytes ? LLONG_MAX : rows * row_bytes;
    long long groups = nb::cast<long long>(meta.attr("num_row_groups"));
    long long columns = nb::cast<long long>(meta.attr("num_columns"));
    long long pages = 0;
    for (long long i = 0; i < groups; ++i) {
        nb::object group = meta.attr("row_group")(i);
        for (long long j = 0; j < columns; ++j)
            pages = saturating_add(
                pages, nb::cast<long long>(group.attr("column")(j).attr("total_uncompressed_size")));
    }
    return std::max(decoded, pages);
}

nb::object read_parquet(nb::handle stream) {
    long long limit = module_bound(g.module, "_MAX_FRAME_BYTES");
    long long floor = parquet_decoded_floor(stream);
    if (floor > limit)
        too_large(nb::str("the parquet file decodes to at least {} bytes").format(floor), limit);
    return nb::borrow(g.read_parquet)(stream);
}
nb::object read_csv(nb::handle stream) { return nb::borrow(g.read_csv)(stream); }
nb::object read_json(nb::handle stream) { return nb::borrow(g.read_json)(stream); }

struct Reader {
    const char *extension;
    nb::object (*read)(nb::handle stream);
    bool text;  // UTF-8 text
};

const Reader kReaders[] = {
    {"parquet", read_parquet, false},
    {"pickle", read_pickle, false},
    {"pkl", read_pickle, false},  // what pandas users name to_pickle files
    {"csv", read_csv, true},
    {"json", read_json, true},
};

nb::object read_upload(nb::handle extension, nb::handle stream) {
    for (const Reader &r : kReaders) {
        if (!is_text(extension, r.extension)) continue;
        try {
            return r.read(stream);
        } catch (nb::python_error &e) {
            // Its first argument is only the codec's name.
            if (r.text && e.matches(PyExc_UnicodeDecodeError))
                native::raise(PyExc_ValueError, nb::str("File is not valid UTF-8 text: {}")
                                                    .format(nb::str(e.value())));
            // Readers refuse bad input with ValueError, except a few that do not
            // (pyarrow's OSError for a file that is no parquet, say).
            if (e.matches(PyExc_ValueError) || !e.matches(PyExc_Exception)) throw;
            native::raise(PyExc_ValueError, nb::str("File could not be read as {}: {}")
                                                .format(extension, pickle_guard::reason_of(e.value())));
        }
    }
    native::raise(PyExc_ValueError, nb::str("Unsupported file type: {}").format(extension));
}

// The answer's columns, rows and column count for what the reader gave, and
// the memory its arrays take.
struct Shape {
    nb::object column_names = nb::none(), cols = nb::none(), rows = nb::none();
    long long memory = 0;
};

[[noreturn]] void refuse_labels(nb::handle names) {
    native::raise(PyExc_ValueError, nb::str("Column labels must be text or numbers: {!r}").format(names));
}

Shape shape_of(nb::handle data) {
    Shape s;
    // Without deep=True: counting every object cell costs about as much as the
    // parse; what the objects hold is bounded by the pickle's length instead.
    if (is_instance(data, g.DataFrame)) {
        nb::list names = to_list(data.attr("columns"));
        // Working out the size hashes the labels: one that cannot be hashed
        // is the uploader's, not the server's, fault.
        for (nb::handle name : names)
            if (PyObject_Hash(name.ptr()) == -1 && PyErr_Occurred()) {
                PyErr_Clear();
                refuse_labels(names);
            }
        s.cols = nb::int_(nb::len(names));
        s.column_names = names;
        s.rows = nb::int_(nb::len(data));
        s.memory = nb::cast<long long>(data.attr("memory_usage")().attr("sum")());
    } else if (is_instance(data, g.Series)) {
        // A series has no columns to report.
        s.rows = nb::int_(nb::len(data));
        s.memory = nb::cast<long long>(data.attr("memory_usage")());
    } else {
        native::raise(PyExc_ValueError,
                      nb::str("File must hold a data frame or a series, not {}")
                          .format(nb::str(nb::handle((PyObject *) Py_TYPE(data.ptr())))));
    }
    return s;
}

// The stored row's fields as the database gives them back.
struct Row {
    nb::object id, expires, content_type, extension, filename;
};

nb::object blob_response(const Row &r, const Shape &s) {
    return nb::borrow(g.BlobResponse)(
        "id"_a = r.id, "expires"_a = r.expires, "content_type"_a = r.content_type,
        "extension"_a = r.extension, "filename"_a = r.filename, "uri"_a = "",
        "column_names"_a = s.column_names, "cols"_a = s.cols, "rows"_a = s.rows);
}

// What is stored must load and show: pandas' own display is the judge of
// what it can hold (a reader may build a frame that only fails there).
// Bounded, whatever the process' display options.
void check_shows(nb::handle data) {
    nb::object head = data.attr("head")();
    for (nb::handle d : {data, nb::handle(head)}) {
        if (is_instance(d, g.DataFrame))
            d.attr("to_string")("max_rows"_a = 10, "max_cols"_a = 10, "max_colwidth"_a = 50);
        else
            d.attr("to_string")("max_rows"_a = 10);
    }
}

// A reader or pandas failed on what the upload holds: bad input, answered 400.
[[noreturn]] void unusable(nb::python_error &e) {
    native::raise(PyExc_ValueError, nb::str("File holds data that cannot be used: {}: {}")
                                        .format(nb::handle((PyObject *) Py_TYPE(e.value().ptr())).attr("__name__"),
                                                pickle_guard::reason_of(e.value())));
}

// Reads an upload by its extension and checks what is refused before it is
// pickled: the answer can be made from it (column labels read as text) and
// its arrays fit the bound.
nb::object read_checked(nb::handle extension, nb::handle stream, Shape &shape) {
    nb::object data = read_upload(extension, stream);
    try {
        shape = shape_of(data);
    } catch (nb::python_error &e) {
        if (e.matches(PyExc_ValueError) || !e.matches(PyExc_Exception)) throw;
        unusable(e);
    }
    try {
        blob_response(Row{nb::str(""), nb::none(), nb::none(), nb::none(), nb::none()}, shape);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_ValueError)) throw;
        refuse_labels(shape.column_names);
    }
    long long limit = module_bound(g.module, "_MAX_FRAME_BYTES");
    if (shape.memory > limit)
        too_large(nb::str("its data takes {} bytes in memory").format(shape.memory), limit);
    return data;
}

// Most of a frame's pickle time goes to the cells of its text columns, each
// saved by the pickler's interpreted save. For an exact str of up to 255 bytes
// this does natively what that save does (frame commit, memo, opcode, memo
// entry), writing the same bytes; everything else goes to the pickler's own
// save. It is used only when the pickler's class leaves those steps as the
// standard pickler has them (checked when the module loads).
class TextFastSave {
public:
    // Borrows the pickler: it is called only during that pickler's dump. The
    // memo stays the same dict for the pickler's life (clearing is in place).
    explicit TextFastSave(nb::handle pickler)
        : pickler_(pickler), framer_(pickler.attr("framer")), memo_(pickler.attr("memo")),
          file_write_(framer_.attr("file_write")) {
        if (!PyDict_CheckExact(memo_.ptr())) native::raise(PyExc_TypeError, "pickler memo is not a dict");
    }

    void save(nb::handle obj, bool save_persistent_id) {
        if (!PyUnicode_CheckExact(obj.ptr())) return delegate(obj, save_persistent_id);
        nb::object frame = current_frame();
        if (!frame.is_none() && tell(frame) >= g.frame_target) {
            call_method(framer_, names().commit_frame);
            frame = current_frame();
        }
        nb::handle memo = memo_;
        nb::object key = nb::steal(PyLong_FromVoidPtr(obj.ptr()));
        PyObject *seen = PyDict_GetItemWithError(memo.ptr(), key.ptr());
        if (seen) {
            Py_ssize_t i = PyLong_AsSsize_t(PyTuple_GET_ITEM(seen, 0));
            if (i < 0 && PyErr_Occurred()) native::rethrow_python();
            if (i < 256) {
                char op[2] = {'h', (char) i};  // BINGET
                write(frame, op, 2);
            } else {
                char op[5] = {'j', (char) (i & 0xff), (char) ((i >> 8) & 0xff),  // LONG_BINGET
                              (char) ((i >> 16) & 0xff), (char) ((i >> 24) & 0xff)};
                write(frame, op, 5);
            }
            return;
        }
        if (PyErr_Occurred()) native::rethrow_python();
        nb::object encoded = nb::steal(PyUnicode_AsEncodedString(obj.ptr(), "utf-8", "surrogatepass"));
        if (!encoded.is_valid()) native::rethrow_python();
        Py_ssize_t n = PyBytes_GET_SIZE(encoded.ptr());
        if (n > 0xff) return delegate(obj, save_persistent_id);
        std::string op;
        op.reserve(n + 2);
        op += '\x8c';  // SHORT_BINUNICODE
        op += (char) n;
        op.append(PyBytes_AS_STRING(encoded.ptr()), n);
        write(frame, op.data(), (Py_ssize_t) op.size());
        Py_ssize_t index = PyDict_Size(memo.ptr());
        write(frame, "\x94", 1);  // MEMOIZE
        nb::object entry = nb::make_tuple(nb::int_(index), obj);
        if (PyDict_SetItem(memo.ptr(), key.ptr(), entry.ptr()) < 0) native::rethrow_python();
    }

private:
    // Each level of nesting passes through here on the C stack, which is not
    // what the interpreter's recursion limit measures.
    static constexpr int kMaxDepth = 1000;

    void delegate(nb::handle obj, bool save_persistent_id) {
        if (depth_ >= kMaxDepth)
            native::raise(PyExc_RecursionError, "maximum nesting depth exceeded while pickling");
        ++depth_;
        struct Leave {
            int &d;
            ~Leave() { --d; }
        } leave{depth_};
        nb::borrow(g.pickler_save)(pickler_, obj, save_persistent_id);
    }

    // Looked up once per item: interned names, not texts made on each call.
    struct Names {
        nb::handle current_frame, commit_frame, tell, write;
    };
    static const Names &names() {
        static const Names n{PyUnicode_InternFromString("current_frame"),
                             PyUnicode_InternFromString("commit_frame"),
                             PyUnicode_InternFromString("tell"), PyUnicode_InternFromString("write")};
        return n;
    }
    static nb::object call_method(nb::handle obj, nb::handle name) {
        PyObject *r = PyObject_CallMethodNoArgs(obj.ptr(), name.ptr());
        if (!r) native::rethrow_python();
        return nb::steal(r);
    }
    static long long tell(nb::handle frame) {
        return nb::cast<long long>(call_method(frame, names().tell));
    }

    nb::object current_frame() {
        PyObject *f = PyObject_GetAttr(framer_.ptr(), names().current_frame.ptr());
        if (!f) native::rethrow_python();
        return nb::steal(f);
    }

    // The framer's write: into the open frame, else straight to the file.
    void write(nb::handle frame, const char *data, Py_ssize_t n) {
        nb::object piece = nb::steal(PyBytes_FromStringAndSize(data, n));
        if (!piece.is_valid()) native::rethrow_python();
        PyObject *r = frame.is_none()
                          ? PyObject_CallOneArg(file_write_.ptr(), piece.ptr())
                          : PyObject_CallMethodOneArg(frame.ptr(), names().write.ptr(), piece.ptr());
        if (!r) native::rethrow_python();
        Py_DECREF(r);
    }

    nb::handle pickler_;
    nb::object framer_, memo_, file_write_;
    int depth_ = 0;
};

// The pickle the blob's data column would write (its pickler, its protocol),
// made here so that what cannot be pickled is refused before anything is
// stored, and the frame need not be held during the insert. The pickler writes
// into a list of pieces rather than one buffer that grows by copying, and is
// stopped as soon as it passes the bound.
nb::list pickle_for_storage(nb::handle data, long long limit) {
    nb::object sink = nb::borrow(g.PickleSink)();
    nb::list pieces;
    sink.attr("pieces") = pieces;
    sink.attr("size") = 0;
    sink.attr("limit") = limit;
    try {
        if (g.Pickler.is_valid()) {
            // What the pickler module's dump does, with the fast path on the pickler.
            nb::object pickler = nb::borrow(g.Pickler)(sink, g.protocol, "byref"_a = nb::none(),
                                                       "fmode"_a = nb::none(), "recurse"_a = nb::none());
            auto fast = std::make_shared<TextFastSave>(pickler);
            if (!truthy(pickler.attr("fast")))
                pickler.attr("save") = nb::cpp_function(
                    [fast](nb::handle obj, bool save_persistent_id) { fast->save(obj, save_persistent_id); },
                    nb::arg("obj").none(), nb::arg("save_persistent_id") = true);
            // The pickler's memo holds the whole frame; nothing may keep the
            // pickler once the dump is over.
            struct Unhook {
                nb::handle pickler;
                ~Unhook() {
                    if (PyObject_DelAttrString(pickler.ptr(), "save") < 0) PyErr_Clear();
                }
            } unhook{pickler};
            pickler.attr("dump")(data);
        } else {
            nb::borrow(g.dump)(data, sink, g.protocol);
        }
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception)) throw;
        if (nb::cast<long long>(sink.attr("size")) > limit)
            too_large(nb::str("its data pickles to more than {} bytes").format(limit), limit);
        native::raise(PyExc_ValueError,
                      nb::str("File could not be stored: its data cannot be pickled ({}: {})")
                          .format(nb::handle((PyObject *) Py_TYPE(e.value().ptr())).attr("__name__"),
                                  nb::str(e.value())));
    }
    return pieces;
}

// The pickler's file: keeps each piece it is given (a copy where the piece is a
// view of a buffer the pickler goes on using).
nb::object sink_write(Args &a) {
    nb::handle self = a[0], piece = a[1];
    nb::object kept = PyBytes_CheckExact(piece.ptr()) ? nb::borrow(piece)
                                                       : nb::steal(PyBytes_FromObject(piece.ptr()));
    if (!kept.is_valid()) native::rethrow_python();
    long long size = nb::cast<long long>(self.attr("size")) + (long long) PyBytes_GET_SIZE(kept.ptr());
    self.attr("size") = size;
    if (size > nb::cast<long long>(self.attr("limit")))
        native::raise(PyExc_OverflowError, "pickle longer than the bound");
    if (PyList_Append(self.attr("pieces").ptr(), kept.ptr()) < 0) native::rethrow_python();
    return nb::none();
}

// The pieces as one bytes object, each piece let go once it is copied, so
// that the pickle is held about once, not twice, while it is stored.
nb::object join_releasing(nb::list &pieces) {
    Py_ssize_t n = PyList_GET_SIZE(pieces.ptr()), total = 0;
    for (Py_ssize_t i = 0; i < n; ++i) total += PyBytes_GET_SIZE(PyList_GET_ITEM(pieces.ptr(), i));
    nb::object joined = nb::steal(PyBytes_FromStringAndSize(nullptr, total));
    if (!joined.is_valid()) native::rethrow_python();
    char *out = PyBytes_AS_STRING(joined.ptr());
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject *piece = PyList_GET_ITEM(pieces.ptr(), i);
        std::memcpy(out, PyBytes_AS_STRING(piece), (size_t) PyBytes_GET_SIZE(piece));
        out += PyBytes_GET_SIZE(piece);
        Py_INCREF(Py_None);
        PyList_SET_ITEM(pieces.ptr(), i, Py_None);
        Py_DECREF(piece);
    }
    pieces = nb::list();
    return joined;
}

// Parsing and pickling hold the interpreter lock for long stretches; bounding
// how many uploads do them at once leaves the lock to the server's event loop
// between them. The bound also covers storing, which holds the pickle and the
// driver's copies of it: an upload that waits holds only its spooled file, so
// a worker's memory is bounded by the uploads it works on, not by how many
// arrive. Waiting happens without the lock.
std::counting_semaphore<> g_heavy(2);

// The fast path applies where the pickler's class saves text exactly as the
// standard pure-Python pickler does: its str entry, memo and frames untouched,
// no persistent ids or reducer override, and a protocol with frames and
// MEMOIZE (4 or later).
void bind_text_fast_save(nb::handle module, nb::handle protocol) {
    nb::object Pickler = attr_or_none(module, "Pickler");
    nb::object stock = native::import_from("pickle", "_Pickler");
    if (Pickler.is_none() || nb::cast<long long>(protocol) < 4) return;
    if (!is_instance(Pickler, nb::handle((PyObject *) &PyType_Type)) ||
        !PyObject_IsSubclass(Pickler.ptr(), stock.ptr()))
        return;
    nb::object ours = Pickler.attr("dispatch").attr("get")(nb::handle((PyObject *) &PyUnicode_Type));
    nb::object theirs = stock.attr("dispatch")[nb::handle((PyObject *) &PyUnicode_Type)];
    if (!ours.is(theirs) || !attr_or_none(Pickler, "reducer_override").is_none() ||
        !Pickler.attr("persistent_id").is(stock.attr("persistent_id")) ||
        !Pickler.attr("memoize").is(stock.attr("memoize")) ||
        !Pickler.attr("get").is(stock.attr("get")) || !Pickler.attr("put").is(stock.attr("put")))
        return;
    nb::object Framer = native::import_from("pickle", "_Framer");
    g.frame_target = nb::cast<long long>(Framer.attr("_FRAME_SIZE_TARGET"));
    g.pickler_save = nb::object(Pickler.attr("save")).release();
    g.Pickler = Pickler.release();
}

// libpq keeps its output buffer at the size of the largest statement it has
// sent, and the quoted pickle is twice the pickle's length: a pooled
// connection that stored a large upload would keep that much for its life.
// Such a connection is closed when the session lets it go.
constexpr Py_ssize_t kKeptBufferBytes = 4 * 1024 * 1024;

void close_after_use_if_large(nb::handle session, nb::handle payload) {
    if (PyBytes_GET_SIZE(payload.ptr()) <= kKeptBufferBytes) return;
    nb::object connection = session.attr("connection")();
    if (!is_text(connection.attr("dialect").attr("driver"), "psycopg2")) return;
    connection.attr("connection").attr("detach")();
}

// Insert the row with its pickle, read back what the database holds, commit.
// The read-back happens inside the transaction so that no read can fail once
// the commit has succeeded.
Row store(nb::handle session, const Row &values, nb::handle payload) {
    nb::dict params;
    params["p_id"] = values.id;
    params["p_expires"] = values.expires;
    params["p_content_type"] = values.content_type;
    params["p_extension"] = values.extension;
    params["p_filename"] = values.filename;
    params["p_data"] = payload;
    try {
        close_after_use_if_large(session, payload);
        session.attr("execute")(g.insert_row, params);
        nb::object row = session.attr("execute")(g.read_back, params).attr("one")();
        session.attr("commit")();
        return Row{row[0], row[1], row[2], row[3], row[4]};
    } catch (nb::python_error &e) {
        session.attr("rollback")();
        if (data_shared::database_busy(e)) data_shared::answer_busy();
        // The value does not fit the column (longer than the database takes).
        if (e.matches(g.DataError))
            native::raise(PyExc_ValueError, nb::str("File could not be stored: {}")
                                                .format(nb::str(e.value().attr("orig"))));
        throw;
    }
}

// An upload read, checked and pickled for storage, and shown once (after the
// pickle, whose refusals say more): what the route and the in-process entry
// point share. Nothing is stored here.
struct Prepared {
    nb::object data;
    Shape shape;
    nb::list pieces;
};

Prepared prepare(nb::handle extension, nb::handle stream) {
    Prepared p;
    p.data = read_checked(extension, stream, p.shape);
    p.pieces = pickle_for_storage(p.data, module_bound(g.module, "_MAX_PICKLE_BYTES"));
    try {
        check_shows(p.data);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception)) throw;
        unusable(e);
    }
    return p;
}

// glibc raises its mmap threshold to the size of each large block freed (up
// to 32 MB), after which an upload's arrays and pickle come from the thread's
// arena, and a burst of uploads leaves the arenas holding the freed space. A
// fixed threshold keeps large blocks mapped on their own, handed back as soon
// as they are freed; small ones stay in the arenas, which the trim after each
// upload empties.
constexpr int kMmapThresholdBytes = 1024 * 1024;

void keep_large_blocks_mapped() { mallopt(M_MMAP_THRESHOLD, kMmapThresholdBytes); }

}  // namespace

void init(nb::module_ m) {
    Scope scope(kModule);
    data_shared::bind();
    keep_large_blocks_mapped();
    g.module = m;
    bind_imports(m);
    nb::object datetime = nb::borrow(g.datetime), Optional = nb::borrow(g.Optional),
               Depends = nb::borrow(g.Depends), File = nb::borrow(g.File),
               app_api = nb::borrow(g.app_api), Blob = nb::borrow(g.Blob),
               get_db = nb::borrow(g.get_db);

    nb::list supported;
    for (const char *ext : {"parquet", "pickle", "json"}) supported.append(ext);
    m.attr("SUPPORTED_DATA_TYPE_EXTENSIONS") = supported;
    g.supported = supported.inc_ref();
    m.attr("_MAX_FRAME_BYTES") = kMaxFrameBytes;
    m.attr("_MAX_PICKLE_BYTES") = kMaxPickleBytes;

    // The statements of an upload, and the data column's own pickler.
    nb::object table = Blob.attr("__table__");
    nb::object c = table.attr("c");
    nb::object data_type = c.attr("data").attr("type");
    g.dump = nb::object(data_type.attr("pickler").attr("dump")).release();
    Scope sink = scope.nested("_PickleSink");
    g.PickleSink = native::new_class(scope, "_PickleSink", nb::make_tuple(), [&](nb::dict ns) {
                       ns["write"] = sink.def("write", sink_write).arg("self").arg("data").build();
                   }).release();
    g.protocol = nb::object(data_type.attr("protocol")).release();
    bind_text_fast_save(data_type.attr("pickler"), g.protocol);
    nb::object bindparam = nb::borrow(g.bindparam);
    g.insert_row =
        nb::borrow(g.insert)(table)
            .attr("values")("id"_a = bindparam("p_id"), "expires"_a = bindparam("p_expires"),
                            "content_type"_a = bindparam("p_content_type"),
                            "extension"_a = bindparam("p_extension"),
                            "filename"_a = bindparam("p_filename"),
                            // Already pickled: stored as the bytes they are.
                            "data"_a = bindparam("p_data", "type_"_a = g.LargeBinary))
            .release();
    g.read_back = nb::borrow(g.select)(c.attr("id"), c.attr("expires"), c.attr("content_type"),
                                       c.attr("extension"), c.attr("filename"))
                      .attr("where")(equals(c.attr("id"), bindparam("p_id")))
                      .release();

    nb::handle str_t((PyObject *) &PyUnicode_Type);
    nb::object list_of_str = nb::borrow(g.List)[str_t];

    // The unpickler of pickle uploads; private to the module.
    m.attr("_DataFrameUnpickler") = pickle_guard::make_unpickler_class(scope);

    // The upload's reading, checks and pickling in process, for fuzzing: the
    // bytes of one file and its extension; a refusal is a ValueError.
    m.attr("_read_upload") =
        scope.def("_read_upload", [BytesIO = native::import_from("io", "BytesIO")](Args &a) -> nb::object {
                 nb::object stream = BytesIO(a[0]);
                 data_shared::Turn heavy{g_heavy};
                 return prepare(a[1], stream).data;
             })
            .arg("data").arg("extension")
            .doc("Read, check and pickle one upload's bytes as the upload route does, without storing it.")
            .build();

    nb::object supported_types =
        scope.def("data_upload_supported_types", [](Args) -> native::Task {
                 co_return nb::borrow(g.supported);
             })
            .doc("Get a list of supported data types for upload.")
            .build();
    m.attr("data_upload_supported_types") = app_api.attr("get")(
        "/data/upload/supported-types", "tags"_a = data_shared::tags())(supported_types);

    nb::object get_data_columns =
        scope.def("get_data_columns", [](Args &a) -> nb::object {
                 nb::handle id = a[0], session = a[1];
                 nb::handle Blob = g.Blob;
                 nb::object same_id = equals(Blob.attr("id"), id);
                 nb::object blob;
                 try {
                     blob = session.attr("query")(Blob).attr("filter")(same_id).attr("first")();
                 } catch (nb::python_error &e) {
                     if (data_shared::database_busy(e)) data_shared::answer_busy();
                     throw;
                 }
                 if (blob.is_none())
                     native::raise_object(nb::borrow(g.HTTPException)(
                         "status_code"_a = 404,
                         "detail"_a = nb::str("Data with id {} not found").format(id)));
                 return to_list(blob.attr("as_dataframe")().attr("columns"));
             })
            .arg("id").annotate(str_t)
            .arg("session", Depends(get_db)).annotate(g.Session)
            .returns(list_of_str)
            .doc("Get the columns of an uploaded dataframe by its id.")
            .build();
    m.attr("get_data_columns") = app_api.attr("get")(
        "/data/{id}/columns", "tags"_a = data_shared::tags(), "response_model"_a = list_of_str)(get_data_columns);

    nb::object file_field =
        File(nb::ellipsis(), "description"_a = nb::str("Supported file types: {}")
                                                   .format(nb::str(", ").attr("join")(supported)));

    nb::object data_upload =
        scope.def("data_upload", [](Args &a) -> nb::object {
                 nb::handle mod = g.module;
                 nb::handle file = a[0], expires = a[1], session = a[2];

                 nb::object filename = file.attr("filename");
                 nb::list parts = to_list(filename.attr("split")("."));
                 nb::object extension = parts[nb::len(parts) - 1].attr("lower")();
                 if (nb::len(extension) == 0)
                     native::raise(PyExc_ValueError,
                                   nb::str("File must have a supported extension: {} ")
                                       .format(mod.attr("SUPPORTED_DATA_TYPE_EXTENSIONS")));

                 Row values, stored;
                 Shape shape;
                 {
                     data_shared::MemoryReturned returned{is_text(extension, "parquet")};
                     data_shared::Turn heavy{g_heavy};
                     nb::list pieces;
                     {
                         Prepared prepared = prepare(extension, file.attr("file"));
                         nb::object data = prepared.data;
                         shape = prepared.shape;
                         pieces = prepared.pieces;
                         prepared = Prepared();

                         nb::object blob = nb::borrow(g.Blob)(
                             "filename"_a = filename, "content_type"_a = file.attr("content_type"),
                             "data"_a = data, "extension"_a = extension,
                             "expires"_a = expires.is_none()
                                               ? nb::borrow(g.datetime).attr("utcnow")() +
                                                     nb::borrow(g.timedelta)("days"_a = 365)
                                               : nb::borrow(expires));
                         values = Row{blob.attr("id"), blob.attr("expires"), blob.attr("content_type"),
                                      blob.attr("extension"), blob.attr("filename")};
                     }  // the frame is let go here; the row needs only its pickle

                     nb::object payload = join_releasing(pieces);
                     stored = store(session, values, payload);
                 }
                 return blob_response(stored, shape);
             })
            .arg("file", file_field).annotate(g.UploadFile)
            .arg("expires", nb::none()).annotate(Optional[datetime])
            .arg("session", Depends(get_db)).annotate(g.Session)
            .doc("Upload a data file that can be used in any QuorlAi function as a\n"
                 "    dataframe or series by reference.")
            .build();
    m.attr("data_upload") = app_api.attr("post")(
        "/data/upload", "tags"_a = data_shared::tags(), "response_model"_a = g.BlobResponse)(data_upload);
}

}  // namespace quorl::api::data
