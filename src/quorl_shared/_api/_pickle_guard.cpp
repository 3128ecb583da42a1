// The restricted unpickler of pickle uploads.
//
// A pickle is a program: it names callables and calls them with arguments of
// its choosing, creates objects without running their constructors and then
// hands them a state. Admitting names is not enough, since admitted names do
// harm with hostile arguments (numpy.ndarray(shape) returns uninitialised
// memory, a DataFrame without its state breaks whatever reads it, a time zone
// named "dateutil/<path>" opens that path). So the pickle machine's calling
// instructions are taken over here, on the stdlib's pure-Python unpickler:
//
// - find_class answers only for the names of one table, and with the object
//   this module resolved itself;
// - REDUCE calls only callables of that table, each through a guard that checks
//   its arguments before the real call;
// - NEWOBJ makes only the classes that pandas pickles that way, without
//   arguments; classes are otherwise only accepted where one reconstructor
//   expects one;
// - an object made without its state (by NEWOBJ, or by a reconstructor that
//   leaves the state to BUILD) is "pending": it may not be used anywhere
//   until BUILD gives it a state, the state is checked for its type (and
//   sanitised where pandas keeps caches in it), and the object is checked
//   again after it; a pickle that leaves one pending is refused;
// - SETITEM, APPEND and ADDITEMS work only on plain dicts, lists and sets.
//
// Every object therefore is valid from the moment it exists, and the result
// must be a DataFrame or a Series.
#include "quorl_shared/_api/_pickle_guard.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace quorl::api::data::pickle_guard {

namespace {

[[noreturn]] void refuse(const std::string &why) {
    native::raise(PyExc_ValueError, nb::str(("Pickle refused: " + why).c_str()));
}

std::string text(nb::handle o) { return nb::str(str_of(o)).c_str(); }

size_t size_of(nb::handle o) {
    Py_ssize_t n = PyObject_Length(o.ptr());
    if (n < 0) native::rethrow_python();
    return (size_t) n;
}

std::string class_name(nb::handle o) {
    nb::handle t((PyObject *) Py_TYPE(o.ptr()));
    return text(t.attr("__module__")) + "." + text(t.attr("__qualname__"));
}

nb::object call(nb::handle f, nb::handle args, nb::handle kwargs = nb::handle()) {
    PyObject *r = PyObject_Call(f.ptr(), args.ptr(), kwargs.ptr());
    if (!r) native::rethrow_python();
    return nb::steal(r);
}

bool is_exact(nb::handle o, nb::handle cls) { return (PyObject *) Py_TYPE(o.ptr()) == cls.ptr(); }

bool is_int(nb::handle o) { return PyLong_CheckExact(o.ptr()); }
bool is_str(nb::handle o) { return PyUnicode_CheckExact(o.ptr()); }

// A non-negative int below 2**62, else -1.
int64_t small_count(nb::handle o) {
    if (!PyLong_Check(o.ptr())) return -1;
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(o.ptr(), &overflow);
    if (v == -1 && PyErr_Occurred()) native::rethrow_python();
    if (overflow || v < 0 || v >= (1LL << 62)) return -1;
    return v;
}

int64_t to_i64(nb::handle o) {
    PyObject *i = PyNumber_Index(o.ptr());
    if (!i) native::rethrow_python();
    long long v = PyLong_AsLongLong(i);
    Py_DECREF(i);
    if (v == -1 && PyErr_Occurred()) native::rethrow_python();
    return v;
}

// --- what the module resolved -----------------------------------------------

struct Entry;
using Guard = nb::object (*)(const Entry &e, nb::handle func, nb::tuple args);

enum : unsigned {
    kCall = 1,      // REDUCE may call it, through its guard
    kMade = 2,      // NEWOBJ and copyreg._reconstructor may make it
    kStateful = 4,  // what is made takes its state by BUILD
    kValue = 8,     // a value in its own right (pandas.NA)
    kClassArg = 16, // only as the class argument of one reconstructor
};

struct Entry {
    std::string module, name;
    Guard guard;
    unsigned flags;
    nb::object object;
    std::string dotted() const { return module + "." + name; }
};

struct Known {
    std::deque<Entry> entries;
    std::unordered_map<std::string, const Entry *> by_name;
    std::unordered_map<PyObject *, const Entry *> by_object;
    nb::object py_unpickler, py_load;
    // Classes and helpers that the checks compare against.
    nb::object ndarray, np_dtype, ascontiguousarray, datetime_data, object, tzinfo, timezone, pytz_base, pytz_timezone,
        pytz_zones, timedelta, BaseOffset, Index, MultiIndex, CategoricalIndex, DatetimeIndex,
        IntervalIndex, RangeIndex, PeriodIndex, TimedeltaIndex, Block, BlockManager,
        SingleBlockManager, DataFrame, Series, ExtensionDtype, Categorical, DatetimeArray,
        TimedeltaArray, PeriodArray, StringArray, IntervalArray, IntegerArray, FloatingArray,
        BooleanArray, CategoricalDtype, DatetimeTZDtype, IntervalDtype, StringDtype, PeriodDtype,
        BooleanDtype, NA;
};

Known *known = nullptr;  // made once, kept for the life of the process

const Entry *entry_of(nb::handle o) {
    auto it = known->by_object.find(o.ptr());
    return it == known->by_object.end() ? nullptr : it->second;
}

// --- one load ------------------------------------------------------------------

struct Load {
    std::vector<nb::object> pending;  // made, still waiting for BUILD; innermost last
    std::unordered_set<PyObject *> pending_set;
    // The checks visit values; a pickle that makes them visit one large value
    // again and again (by memo references, a few bytes each) is refused
    // rather than left to run for hours.
    int64_t visits_left = 0;
    // The file being read, where it ends (-1 when it cannot tell), and the
    // bound no declared length or count may pass.
    nb::object file;
    int64_t end = -1;
    int64_t bound = 0;

    void visit() {
        if (--visits_left < 0) refuse("the pickle repeats too much work for its size");
    }

    void add_pending(nb::handle o) {
        pending.push_back(nb::borrow(o));
        pending_set.insert(o.ptr());
    }
};

thread_local Load *current = nullptr;

Load &load_state() {
    if (!current) refuse("the unpickler is only used through its load()");
    return *current;
}

std::string name_of(nb::handle o) {
    if (const Entry *e = entry_of(o)) return e->dotted();
    return class_name(o);
}

// Everything reachable through plain containers from `root`: nothing may be
// an object still waiting for its state, nor one of the table's callables or
// classes passed on as a value (a class stored as an attribute would shadow a
// method, and be called later without any guard).
void check_values(nb::handle root) {
    Load &load = load_state();
    std::vector<PyObject *> todo{root.ptr()};
    std::unordered_set<PyObject *> seen;
    while (!todo.empty()) {
        PyObject *o = todo.back();
        todo.pop_back();
        load.visit();
        if (o == Py_None || PyUnicode_CheckExact(o) || PyLong_CheckExact(o) || PyFloat_CheckExact(o) ||
            PyBytes_CheckExact(o) || PyBool_Check(o))
            continue;
        if (load.pending_set.count(o))
            refuse(name_of(o) + " is used before it was given its state");
        if (const Entry *e = entry_of(o); e && !(e->flags & kValue))
            refuse(e->dotted() + " may not be used as a value");
        bool container = PyTuple_CheckExact(o) || PyList_CheckExact(o) || PyDict_CheckExact(o) ||
                         PyAnySet_CheckExact(o);
        if (!container || !seen.insert(o).second) continue;
        if (PyTuple_CheckExact(o)) {
            for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(o); ++i) todo.push_back(PyTuple_GET_ITEM(o, i));
        } else if (PyList_CheckExact(o)) {
            for (Py_ssize_t i = 0; i < PyList_GET_SIZE(o); ++i) todo.push_back(PyList_GET_ITEM(o, i));
        } else if (PyDict_CheckExact(o)) {
            Py_ssize_t pos = 0;
            PyObject *k, *v;
            while (PyDict_Next(o, &pos, &k, &v)) {
                todo.push_back(k);
                todo.push_back(v);
            }
        } else {
            // Sets are only read here; their members stay alive with the set.
            for (nb::handle m : to_list(nb::handle(o))) todo.push_back(m.ptr());
        }
    }
}

void check_args(nb::tuple args, size_t from = 0) {
    for (size_t i = from; i < size_of(args); ++i) check_values(args[i]);
}

[[noreturn]] void bad_args(const Entry &e) { refuse("unexpected arguments for " + e.dotted()); }

void want_len(const Entry &e, nb::tuple args, size_t lo, size_t hi) {
    size_t n = size_of(args);
    if (n < lo || n > hi) bad_args(e);
}

bool allowed_tz(nb::handle tz) {
    return is_instance(tz, known->tzinfo) &&
           (is_instance(tz, known->pytz_base) ||
            is_exact(tz, known->timezone));
}

void want_tz_or_none(const Entry &e, nb::handle tz) {
    if (!tz.is_none() && !allowed_tz(tz)) {
        if (is_str(tz)) refuse("the time zone is not a known zone name");
        bad_args(e);
    }
}

// A dtype argument: a dtype object, never a text to parse.
void want_dtype_or_none(const Entry &e, nb::handle d) {
    if (d.is_none()) return;
    if (is_str(d)) refuse("a dtype given as text is not accepted in " + e.dotted());
    if (!is_instance(d, known->np_dtype) && !is_instance(d, known->ExtensionDtype)) bad_args(e);
}

// --- guards of the callables -----------------------------------------------------

nb::object guard_plain(const Entry &e, nb::handle func, nb::tuple args) {
    (void) e;
    check_args(args);
    return call(func, args);
}

nb::object guard_no_args(const Entry &e, nb::handle func, nb::tuple args) {
    want_len(e, args, 0, 0);
    return call(func, args);
}

// bytes() for empty bytes (protocols 0-2); bytearray(bytes).
nb::object guard_bytes(const Entry &e, nb::handle func, nb::tuple args) {
    want_len(e, args, 0, 1);
    if (size_of(args) == 1 && !PyBytes_CheckExact(args[0].ptr())) bad_args(e);
    if (e.name == "bytes" && size_of(args) != 0) bad_args(e);
    return call(func, args);
}

// set(list) and frozenset(list), as protocols 0-3 write them.
nb::object guard_set(const Entry &e, nb::handle func, nb::tuple args) {
    want_len(e, args, 0, 1);
    if (size_of(args) == 1 && !PyList_CheckExact(args[0].ptr())) bad_args(e);
    check_args(args);
    return call(func, args);
}

nb::object guard_complex(const Entry &e, nb::handle func, nb::tuple args) {
    want_len(e, args, 0, 2);
    for (nb::handle a : args)
        if (!is_int(a) && !PyFloat_CheckExact(a.ptr())) bad_args(e);
    return call(func, args);
}

nb::object guard_slice(const Entry &e, nb::handle func, nb::tuple args) {
    want_len(e, args, 1, 3);
    for (nb::handle a : args)
        if (!is_int(a) && !a.is_none()) bad_args(e);
    return call(func, args);
}

// How protocols 0-2 write bytes: _codecs.encode(text, "latin1").
nb::object guard_encode(const Entry &e, nb::handle func, nb::tuple args) {
    want_len(e, args, 2, 2);
    if (!is_str(args[0]) || !is_text(args[1], "latin1")) bad_args(e);
    return call(func, args);
}

// date, time and datetime from their pickled bytes, with an optional zone.
nb::object guard_datetime(const Entry &e, nb::handle func, nb::tuple args) {
    want_len(e, args, 1, e.name == "date" ? 1 : 2);
    if (!PyBytes_CheckExact(args[0].ptr())) bad_args(e);
    if (size_of(args) == 2) want_tz_or_none(e, args[1]);
    return call(func, args);
}

nb::object guard_ints(const Entry &e, nb::handle func, nb::tuple args) {
    want_len(e, args, 0, 3);
    for (nb::handle a : args)
        if (!is_int(a)) bad_args(e);
    return call(func, args);
}

nb::object guard_timezone(const Entry &e, nb::handle func, nb::tuple args) {
    want_len(e, args, 1, 2);
    if (!is_exact(args[0], known->timedelta)) bad_args(e);
    if (size_of(args) == 2 && !is_str(args[1])) bad_args(e);
    return call(func, args);
}

// numpy.dtype(code, False, True): a copy (never the shared built-in
// descriptor, which BUILD would then change for the whole process) of a
// plain type; the state that follows is checked after BUILD.
bool plain_dtype_code(std::string_view c) {
    static const char *const fixed[] = {"b1", "i1", "i2", "i4", "i8", "u1", "u2", "u4", "u8", "f2",
                                        "f4", "f8", "f16", "c8", "c16", "c32", "O8", "M8", "m8"};
    for (const char *f : fixed)
        if (c == f) return true;
    if (c.size() < 2 || c.size() > 11 || (c[0] != 'U' && c[0] != 'S')) return false;
    for (char ch : c.substr(1))
        if (ch < '0' || ch > '9') return false;
    return true;
}

nb::object guard_dtype(const Entry &e, nb::handle func, nb::tuple args) {
    want_len(e, args, 3, 3);
    if (!is_str(args[0]) || !plain_dtype_code(text(args[0])) || !args[1].is(Py_False) ||
        !args[2].is(Py_True))
        bad_args(e);
    nb::object d = call(func, args);
    load_state().add_pending(d);
    return d;
}

// _reconstruct(ndarray, (0,), b"b"): an empty array whose content comes by BUILD.
nb::object guard_reconstruct(const Entry &e, nb::handle func, nb::tuple args) {
    want_len(e, args, 3, 3);
    nb::handle shape = args[1];
    if (!args[0].is(known->ndarray) || !PyTuple_CheckExact(shape.ptr()) || size_of(shape) != 1 ||
        small_count(nb::borrow<nb::tuple>(shape)[0]) != 0 || !PyBytes_CheckExact(args[2].ptr()) ||
        std::string_view(PyBytes_AS_STRING(args[2].ptr()), PyBytes_GET_SIZE(args[2].ptr())) != "b")
        refuse("numpy arrays are only rebuilt empty and then given their data");
    nb::object a = call(func, args);
    load_state().add_pending(a);
    return a;
}

// The number of items of `shape` (a tuple of counts), or -1.
int64_t items_of(nb::handle shape) {
    if (!PyTuple_CheckExact(shape.ptr())) return -1;
    __int128 n = 1;
    for (nb::handle d : nb::borrow<nb::tuple>(shape)) {
        int64_t k = small_count(d);
        if (k < 0) return -1;
        n *= k;
        if (n >= ((__int128) 1 << 62)) return -1;
    }
    return (int64_t) n;
}

// The product of the lengths of `shape`, a length 0 counted as 1, or -1 when
// it reaches 2**62 (an array of no items may still declare vast axes).
int64_t extent_of(nb::handle shape) {
    if (!PyTuple_CheckExact(shape.ptr())) return -1;
    __int128 n = 1;
    for (nb::handle d : nb::borrow<nb::tuple>(shape)) {
        int64_t k = small_count(d);
        if (k < 0) return -1;
        n *= std::max<int64_t>(k, 1);
        if (n >= ((__int128) 1 << 62)) return -1;
    }
    return (int64_t) n;
}

bool plain_dtype(nb::handle d) {
    return is_instance(d, known->np_dtype) && !load_state().pending_set.count(d.ptr()) &&
           d.attr("names").is_none() && d.attr("subdtype").is_none();
}

int64_t buffer_size(nb::handle b) {
    if (PyBytes_CheckExact(b.ptr())) return PyBytes_GET_SIZE(b.ptr());
    if (PyByteArray_CheckExact(b.ptr())) return PyByteArray_GET_SIZE(b.ptr());
    return -1;
}

// Text arrays hold UCS-4 code units, which numpy hands to CPython as they
// are: one past U+10FFFF makes every later read of the text fail with a
// SystemError.
void check_text_data(nb::handle dtype, nb::handle buffer) {
    if (text(dtype.attr("kind")) != "U") return;
    const char *p = PyBytes_CheckExact(buffer.ptr()) ? PyBytes_AS_STRING(buffer.ptr()) : PyByteArray_AS_STRING(buffer.ptr());
    size_t n = (size_t) buffer_size(buffer) / 4;
    bool big = is_text(dtype.attr("byteorder"), ">");
    for (size_t i = 0; i < n; ++i) {
        const unsigned char *c = (const unsigned char *) p + 4 * i;
        uint32_t v = big ? (uint32_t) c[0] << 24 | (uint32_t) c[1] << 16 | (uint32_t) c[2] << 8 | c[3]
                         : (uint32_t) c[3] << 24 | (uint32_t) c[2] << 16 | (uint32_t) c[1] << 8 | c[0];
        if (v > 0x10FFFF) refuse("text data holds a code point past U+10FFFF");
    }
}

// _frombuffer(buffer, dtype, shape, order), protocol 5's form of an array.
nb::object guard_frombuffer(const Entry &e, nb::handle func, nb::tuple args) {
    want_len(e, args, 4, 4);
    nb::handle dtype = args[1];
    if (!plain_dtype(dtype) || truthy(dtype.attr("hasobject"))) bad_args(e);
    int64_t items = items_of(args[2]);
    int64_t size = buffer_size(args[0]);
    if (items < 0 || size < 0 || !(is_text(args[3], "C") || is_text(args[3], "F")) ||
        (items > 0 && to_i64(dtype.attr("itemsize")) == 0))
        bad_args(e);
    if (size_of(args[2]) > 32 || extent_of(args[2]) < 0) bad_args(e);
    if ((__int128) items * to_i64(dtype.attr("itemsize")) != size)
        refuse("array data does not match its shape");
    check_text_data(dtype, args[0]);
    return call(func, args);
}

// scalar(dtype, bytes): one numpy scalar of a plain type.
nb::object guard_scalar(const Entry &e, nb::handle func, nb::tuple args) {
    want_len(e, args, 2, 2);
    nb::handle dtype = args[0];
    if (!plain_dtype(dtype) || truthy(dtype.attr("hasobject"))) bad_args(e);
    if (buffer_size(args[1]) != to_i64(dtype.attr("itemsize")) ||
        !PyBytes_CheckExact(args[1].ptr()))
        refuse("scalar data does not match its type");
    check_text_data(dtype, args[1]);
    return call(func, args);
}

bool one_of(nb::handle o, std::initializer_list<nb::handle> options) {
    for (nb::handle h : options)
        if (o.is(h)) return true;
    return false;
}

// Cython's reconstructor of pandas' array classes: the class, a checksum and
// no state (the state follows by BUILD, where it is checked).
nb::object guard_backed(const Entry &e, nb::handle func, nb::tuple args) {
    want_len(e, args, 3, 3);
    bool interval = e.name == "__pyx_unpickle_IntervalMixin";
    bool cls_ok = interval ? args[0].is(known->IntervalArray)
                           : one_of(args[0], {known->Categorical, known->DatetimeArray,
                                              known->TimedeltaArray, known->PeriodArray,
                                              known->StringArray});
    if (!cls_ok || !is_int(args[1]) || !args[2].is_none()) bad_args(e);
    nb::object o = call(func, args);
    load_state().add_pending(o);
    return o;
}

// copyreg._reconstructor(cls, object, None): protocols 0 and 1's NEWOBJ.
nb::object guard_reconstructor(const Entry &e, nb::handle func, nb::tuple args) {
    want_len(e, args, 3, 3);
    const Entry *cls = entry_of(args[0]);
    if (!cls || !(cls->flags & kMade)) refuse(name_of(args[0]) + " cannot be rebuilt here");
    if (!args[1].is(known->object) || !args[2].is_none()) bad_args(e);
    nb::object o = call(func, args);
    if (cls->flags & kStateful) load_state().add_pending(o);
    return o;
}

bool is_ndarray(nb::handle o) { return is_exact(o, known->ndarray); }

std::string kind_of(nb::handle array) { return text(array.attr("dtype").attr("kind")); }

// The column values a block or a series may hold.
bool column_values(nb::handle v) {
    return is_ndarray(v) ||
           one_of(nb::handle((PyObject *) Py_TYPE(v.ptr())),
                  {known->Categorical, known->DatetimeArray, known->TimedeltaArray,
                   known->PeriodArray, known->StringArray, known->IntervalArray,
                   known->IntegerArray, known->FloatingArray, known->BooleanArray});
}

// _unpickle_block(values, placement, ndim).
nb::object guard_block(const Entry &e, nb::handle func, nb::tuple args) {
    want_len(e, args, 3, 3);
    check_args(args);
    nb::handle values = args[0], placement = args[1], ndim = args[2];
    if (!column_values(values)) bad_args(e);
    bool slice = PySlice_Check(placement.ptr());
    if (!slice && !(is_ndarray(placement) && kind_of(placement) == "i")) bad_args(e);
    if (!is_int(ndim) || !(small_count(ndim) == 1 || small_count(ndim) == 2)) bad_args(e);
    return call(func, args);
}

// Visits the positions an integer array holds, read as int64 natively (a
// Python int for each would take tens of bytes a position).
template <class F>
void each_position(nb::handle array, F &&f) {
    nb::object a = known->ascontiguousarray(array, "dtype"_a = "i8");
    Py_buffer view;
    if (PyObject_GetBuffer(a.ptr(), &view, PyBUF_C_CONTIGUOUS) < 0) native::rethrow_python();
    struct Release {
        Py_buffer *view;
        ~Release() { PyBuffer_Release(view); }
    } release{&view};
    const int64_t *p = (const int64_t *) view.buf;
    size_t n = (size_t) view.len / sizeof(int64_t);
    for (size_t i = 0; i < n; ++i) f(i, p[i]);
}

// What a count the pickle declares may reach: counts whose items need not be
// in the stream (columns of a frame without rows, say) make tables all the
// same, so they are held to a multiple of the stream's length and the bound.
int64_t count_bound() {
    Load &load = load_state();
    int64_t size = load.end >= 0 ? load.end : (64 << 20);
    return std::min<int64_t>(load.bound, 8 * size + (1 << 20));
}

// BlockManager(blocks, axes): pandas checks the shapes, but not that the
// blocks' column positions cover the columns exactly once, which its Cython
// code later indexes without bounds checks. The column count and each block's
// number of positions are checked before the table of positions is made.
nb::object guard_block_manager(const Entry &e, nb::handle func, nb::tuple args) {
    want_len(e, args, 2, 2);
    check_args(args);
    nb::handle blocks = args[0], axes = args[1];
    if (!(PyTuple_CheckExact(blocks.ptr()) || PyList_CheckExact(blocks.ptr())) ||
        !PyList_CheckExact(axes.ptr()) || size_of(axes) != 2)
        bad_args(e);
    for (nb::handle ax : nb::borrow<nb::list>(axes))
        if (!is_instance(ax, known->Index)) bad_args(e);
    size_t columns = size_of(nb::borrow<nb::list>(axes)[0]);
    if ((int64_t) columns > count_bound())
        refuse("the frame declares " + std::to_string(columns) + " columns, more than its pickle can hold");
    size_t declared = 0;
    for (nb::handle b : blocks) {
        if (!is_instance(b, known->Block)) bad_args(e);
        declared += size_of(b.attr("mgr_locs"));
        if (declared > columns) refuse("the blocks do not cover the columns");
    }
    if (declared != columns) refuse("the blocks do not cover the columns");
    std::vector<bool> taken(columns, false);
    Load &load = load_state();
    for (nb::handle b : blocks) {
        each_position(b.attr("mgr_locs").attr("as_array"), [&](size_t, int64_t i) {
            load.visit();
            if (i < 0 || (size_t) i >= columns || taken[i]) refuse("the blocks do not cover the columns");
            taken[i] = true;
        });
    }
    return call(func, args);
}

bool index_class(nb::handle cls) {
    return one_of(cls, {known->Index, known->RangeIndex, known->MultiIndex, known->CategoricalIndex,
                        known->PeriodIndex, known->TimedeltaIndex});
}

void check_index_keys(const Entry &e, nb::handle d) {
    if (!PyDict_CheckExact(d.ptr())) bad_args(e);
    check_values(d);
    for (auto [k, v] : nb::borrow<nb::dict>(d)) {
        if (!is_str(k)) bad_args(e);
        if (is_text(k, "dtype")) want_dtype_or_none(e, v);
        if (is_text(k, "tz")) want_tz_or_none(e, v);
    }
}

// _new_Index(cls, d): a pandas index class and its constructor's arguments.
nb::object guard_new_index(const Entry &e, nb::handle func, nb::tuple args) {
    want_len(e, args, 2, 2);
    if (!index_class(args[0])) refuse(name_of(args[0]) + " is not an index class");
    check_index_keys(e, args[1]);
    nb::object index = call(func, args);
    // Unpickling skips the check of the levels' codes, which pandas then
    // uses as unchecked positions.
    if (args[0].is(known->MultiIndex)) {
        try {
            index.attr("_verify_integrity")();
        } catch (nb::python_error &err) {
            if (!err.matches(PyExc_ValueError)) throw;
            refuse("inconsistent MultiIndex: " + text(err.value()));
        }
    }
    return index;
}

nb::object guard_new_datetime_index(const Entry &e, nb::handle func, nb::tuple args) {
    want_len(e, args, 2, 2);
    if (!args[0].is(known->DatetimeIndex)) refuse(name_of(args[0]) + " is not a date index class");
    check_index_keys(e, args[1]);
    nb::dict d = nb::borrow<nb::dict>(args[1]);
    // Other data would be taken as dates without any check.
    if (!d.contains("data") || !is_exact(d["data"], known->DatetimeArray)) bad_args(e);
    return call(func, args);
}

nb::object guard_new_interval_index(const Entry &e, nb::handle func, nb::tuple args) {
    want_len(e, args, 2, 2);
    if (!args[0].is(known->IntervalIndex)) refuse(name_of(args[0]) + " is not an interval index class");
    check_index_keys(e, args[1]);
    return call(func, args);
}

// numpy's unit codes of seconds, milli-, micro- and nanoseconds, the ones pandas uses.
bool time_unit(nb::handle reso) {
    int64_t r = small_count(reso);
    return is_int(reso) && r >= 7 && r <= 10;
}

// _timedelta_unpickle(value, reso).
nb::object guard_timedelta(const Entry &e, nb::handle func, nb::tuple args) {
    want_len(e, args, 2, 2);
    if (!is_int(args[0]) || !time_unit(args[1])) bad_args(e);
    return call(func, args);
}

// _unpickle_timestamp(value, freq, tz, reso): the zone is an object, never a
// name to look up (a "dateutil/<path>" name opens that path).
nb::object guard_timestamp(const Entry &e, nb::handle func, nb::tuple args) {
    want_len(e, args, 4, 4);
    check_args(args);
    if (!is_int(args[0]) || !time_unit(args[3])) bad_args(e);
    want_tz_or_none(e, args[2]);
    if (!args[1].is_none() && !is_instance(args[1], known->BaseOffset)) bad_args(e);
    return call(func, args);
}

// pytz._p(zone[, utcoffset, dst, tzname]): only zones of pytz's own list, and
// only offsets that zone already has. (pytz's own unpickler would add any
// offset it is given to the zone, for every later user in the process.)
nb::object guard_pytz(const Entry &e, nb::handle func, nb::tuple args) {
    (void) func;
    size_t n = size_of(args);
    if (n != 1 && n != 4) bad_args(e);
    nb::handle zone = args[0];
    if (!is_str(zone) || size_of(zone) > 64 || PySet_Contains(known->pytz_zones.ptr(), zone.ptr()) != 1) {
        PyErr_Clear();
        refuse("the time zone is not a known zone name");
    }
    nb::object tz = known->pytz_timezone(zone);
    if (n == 1) return tz;
    if (!is_int(args[1]) || !is_int(args[2]) || !is_str(args[3])) bad_args(e);
    nb::object utcoffset = known->timedelta("seconds"_a = args[1]);
    nb::object dst = known->timedelta("seconds"_a = args[2]);
    nb::list candidates;
    candidates.append(tz);
    nb::object infos = attr_or_none(tz, "_tzinfos");
    if (PyDict_CheckExact(infos.ptr()))
        for (nb::handle v : to_list(infos.attr("values")())) candidates.append(v);
    for (nb::handle c : candidates) {
        if (attr_or_none(c, "_utcoffset").equal(utcoffset) && attr_or_none(c, "_dst").equal(dst) && attr_or_none(c, "_tzname").equal(args[3]))
            return nb::borrow(c);
    }
    refuse("the time zone offset is not one of the zone's own");
}

// --- NEWOBJ and BUILD ----------------------------------------------------------------

nb::object make(nb::handle cls, nb::handle args, nb::handle kwargs) {
    const Entry *e = entry_of(cls);
    if (!e || !(e->flags & kMade)) refuse(name_of(cls) + " cannot be made here");
    if (!PyTuple_CheckExact(args.ptr()) || size_of(args) != 0 ||
        (kwargs.is_valid() && !(PyDict_CheckExact(kwargs.ptr()) && size_of(kwargs) == 0)))
        refuse(e->dotted() + " is made without arguments");
    nb::object o = cls.attr("__new__")(cls);
    if (e->flags & kStateful) load_state().add_pending(o);
    return o;
}

// What pickle's BUILD does with a checked state.
void set_state(nb::handle inst, nb::handle state) {
    nb::object setstate = attr_or_none(inst, "__setstate__");
    if (!setstate.is_none()) {
        setstate(state);
        return;
    }
    if (!PyDict_CheckExact(state.ptr())) refuse(class_name(inst) + " takes a dict as its state");
    nb::object d = inst.attr("__dict__");
    for (auto [k, v] : nb::borrow<nb::dict>(state)) d[k] = v;
}

// A dict state with only the given keys (all of `required`, any of `optional`).
nb::dict want_keys(nb::handle inst, nb::handle state, std::initializer_list<const char *> required,
                   std::initializer_list<const char *> optional = {}) {
    if (!PyDict_CheckExact(state.ptr())) refuse("unexpected state for " + class_name(inst));
    nb::dict d = nb::borrow<nb::dict>(state);
    size_t found = 0;
    for (const char *k : required) {
        if (!d.contains(k)) refuse("unexpected state for " + class_name(inst));
        ++found;
    }
    for (const char *k : optional) found += d.contains(k);
    if (found != size_of(d)) refuse("unexpected state for " + class_name(inst));
    return d;
}

[[noreturn]] void bad_state(nb::handle inst) { refuse("inconsistent state for " + class_name(inst)); }

// ndarray state: (1, shape, dtype, fortran, data), the data matching the
// shape exactly (numpy itself crashes on a short list of objects).
void build_ndarray(nb::handle inst, nb::handle state) {
    if (!PyTuple_CheckExact(state.ptr()) || size_of(state) != 5) bad_state(inst);
    nb::tuple s = nb::borrow<nb::tuple>(state);
    int64_t items = items_of(s[1]);
    if (!is_int(s[0]) || small_count(s[0]) != 1 || items < 0 || !plain_dtype(s[2]) ||
        !PyBool_Check(s[3].ptr()))
        bad_state(inst);
    // numpy works out strides over every axis, those of length 0 included.
    if (size_of(s[1]) > 32 || extent_of(s[1]) < 0) bad_state(inst);
    // Items of no size would make an array of any length out of nothing.
    if (items > 0 && to_i64(s[2].attr("itemsize")) == 0) bad_state(inst);
    if (truthy(s[2].attr("hasobject"))) {
        if (!PyList_CheckExact(s[4].ptr()) || (int64_t) size_of(s[4]) != items)
            refuse("array data does not match its shape");
    } else if ((__int128) items * to_i64(s[2].attr("itemsize")) != buffer_size(s[4])) {
        refuse("array data does not match its shape");
    } else {
        check_text_data(s[2], s[4]);
    }
    set_state(inst, state);
}

// numpy's datetime units, and the count of them a date type may step by.
bool date_unit(std::string_view u) {
    static const char *const units[] = {"Y", "M", "W", "D", "h", "m", "s", "ms", "us", "ns", "ps", "fs", "as", "generic"};
    for (const char *x : units)
        if (u == x) return true;
    return false;
}

// A dtype's state sets its flags, sizes and fields directly, and numpy trusts
// its shape (an object dtype without its "holds references" flag reads raw
// bytes as object pointers; a state of six items crashes numpy itself). So the
// state is only compared here, item by item and type by type, with the state
// of the plain dtype it claims to be, made here from its code, byte order and
// date unit; numpy is handed that dtype's own state.
void build_dtype(nb::handle inst, nb::handle state) {
    if (!PyTuple_CheckExact(state.ptr())) bad_state(inst);
    nb::tuple s = nb::borrow<nb::tuple>(state);
    size_t n = size_of(s);
    if (n != 8 && n != 9) bad_state(inst);
    if (!is_int(s[0]) || !is_str(s[1]) || !s[2].is_none() || !s[3].is_none() || !s[4].is_none() ||
        !is_int(s[5]) || !is_int(s[6]) || !is_int(s[7]))
        bad_state(inst);
    std::string order = text(s[1]);
    if (order != "<" && order != ">" && order != "|") bad_state(inst);
    // The copy guard_dtype made: a plain type in native order, so its code
    // after the order character names it.
    std::string code = text(inst.attr("str"));
    if (code.size() < 2) bad_state(inst);
    code = (order == "|" ? "" : order) + code.substr(1);
    std::string kind = text(inst.attr("kind"));
    bool dates = kind == "M" || kind == "m";
    if (dates != (n == 9)) bad_state(inst);
    if (dates) {
        nb::handle meta = s[8];
        if (!PyTuple_CheckExact(meta.ptr()) || size_of(meta) != 2) bad_state(inst);
        nb::tuple m = nb::borrow<nb::tuple>(meta);
        if (!PyDict_CheckExact(m[0].ptr()) || size_of(m[0]) != 0 || !PyTuple_CheckExact(m[1].ptr()) ||
            size_of(m[1]) != 4)
            bad_state(inst);
        nb::tuple unit = nb::borrow<nb::tuple>(m[1]);
        if (!PyBytes_CheckExact(unit[0].ptr()) || !is_int(unit[1]) || !is_int(unit[2]) || !is_int(unit[3]))
            bad_state(inst);
        std::string_view u(PyBytes_AS_STRING(unit[0].ptr()), PyBytes_GET_SIZE(unit[0].ptr()));
        int64_t count = small_count(unit[1]);
        if (!date_unit(u) || count < 1 || count >= (1LL << 31)) bad_state(inst);
        if (u != "generic") {
            code += '[';
            if (count > 1) code += std::to_string(count);
            code.append(u).push_back(']');
        }
    }
    nb::object ref;
    try {
        ref = known->np_dtype(nb::str(code.c_str()));
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_TypeError) && !e.matches(PyExc_ValueError)) throw;
        bad_state(inst);
    }
    nb::object expected = ref.attr("__reduce__")()[2];
    if (!state.equal(expected)) bad_state(inst);
    set_state(inst, expected);
    for (const char *a : {"itemsize", "alignment", "flags", "hasobject", "kind", "byteorder"})
        if (!inst.attr(a).equal(ref.attr(a))) bad_state(inst);
    if (!Py_IS_TYPE(inst.ptr(), Py_TYPE(ref.ptr())) || !inst.equal(ref) ||
        !inst.attr("names").is_none() || !inst.attr("subdtype").is_none() ||
        !(inst.attr("metadata").is_none() || size_of(inst.attr("metadata")) == 0))
        bad_state(inst);
    if (kind.size() != 1 || std::string_view("biufcmMOUS").find(kind[0]) == std::string_view::npos)
        bad_state(inst);
}

bool ndim_1_or_2(nb::handle array) {
    int64_t n = small_count(array.attr("ndim"));
    return n == 1 || n == 2;
}

// Cython-pickled arrays: (dtype, ndarray, extras). The extras are sanitised:
// "_cache" (pandas' cached properties) is dropped, as it would let a pickle
// choose what the array claims to be.
void build_backed(nb::handle inst, nb::handle state) {
    if (!PyTuple_CheckExact(state.ptr()) || size_of(state) != 3) bad_state(inst);
    nb::tuple s = nb::borrow<nb::tuple>(state);
    nb::handle dtype = s[0], data = s[1], extras = s[2];
    if (!is_ndarray(data) || !PyDict_CheckExact(extras.ptr())) bad_state(inst);
    nb::handle cls((PyObject *) Py_TYPE(inst.ptr()));
    bool dates = cls.is(known->DatetimeArray), deltas = cls.is(known->TimedeltaArray);
    nb::dict kept;
    for (auto [k, v] : nb::borrow<nb::dict>(extras)) {
        if (is_text(k, "_cache")) continue;
        if (!((dates || deltas) && is_text(k, "_freq"))) bad_state(inst);
        if (!v.is_none() && !is_instance(v, known->BaseOffset)) bad_state(inst);
        kept[k] = v;
    }
    std::string kind = kind_of(data);
    if (!ndim_1_or_2(data)) bad_state(inst);
    nb::object unit;   // of dates and durations
    if (dates || deltas) {
        // pandas holds dates and durations in seconds down to nanoseconds
        // only; others load and then fail wherever they are shown.
        if (kind != (dates ? "M" : "m")) bad_state(inst);
        nb::object meta = known->datetime_data(data.attr("dtype"));
        unit = meta[0];
        std::string u = text(unit);
        if (!(u == "s" || u == "ms" || u == "us" || u == "ns") || small_count(meta[1]) != 1)
            refuse(std::string(dates ? "dates" : "durations") + " in units of " +
                   (small_count(meta[1]) == 1 ? "" : text(meta[1])) + u +
                   " are not accepted (only s, ms, us and ns)");
        if (!truthy(data.attr("dtype").attr("isnative"))) bad_state(inst);
    }
    if (dates) {
        if (is_exact(dtype, known->DatetimeTZDtype)) {
            if (!dtype.attr("unit").equal(unit)) bad_state(inst);
            // pandas converts zoned dates of coarser units by the zone's
            // transitions, the first of which is the earliest nanosecond
            // date, and reads outside its table (a crash) for a date before.
            int64_t per = is_text(unit, "s") ? 1'000'000'000 : is_text(unit, "ms") ? 1'000'000 : is_text(unit, "us") ? 1'000 : 1;
            if (per > 1) {
                int64_t limit = INT64_MAX / per;
                each_position(data, [&](size_t, int64_t v) {
                    if (v != INT64_MIN && v < -limit) refuse("zoned dates before the year 1677 are not accepted");
                });
            }
        } else if (!(is_instance(dtype, known->np_dtype) && dtype.equal(data.attr("dtype")))) {
            bad_state(inst);
        }
    } else if (deltas) {
        if (!is_instance(dtype, known->np_dtype) || !dtype.equal(data.attr("dtype")))
            bad_state(inst);
    } else if (cls.is(known->PeriodArray)) {
        if (!is_exact(dtype, known->PeriodDtype) || !data.attr("dtype").equal(known->np_dtype("i8")))
            bad_state(inst);
    } else if (cls.is(known->StringArray)) {
        if (!is_exact(dtype, known->StringDtype) || !is_text(dtype.attr("storage"), "python") ||
            kind != "O" || small_count(data.attr("ndim")) != 1)
            bad_state(inst);
    } else if (cls.is(known->Categorical)) {
        if (!is_exact(dtype, known->CategoricalDtype) || dtype.attr("categories").is_none() || kind != "i" ||
            small_count(data.attr("ndim")) != 1)
            bad_state(inst);
        // Codes are positions into the categories, used without bounds checks.
        if (size_of(data) > 0) {
            int64_t categories = (int64_t) size_of(dtype.attr("categories"));
            nb::object lo = data.attr("min")(), hi = data.attr("max")();
            if (to_i64(lo) < -1 || to_i64(hi) >= categories)
                refuse("category codes out of range");
        }
    } else {
        bad_state(inst);
    }
    set_state(inst, nb::make_tuple(dtype, data, kept));
    if (cls.is(known->StringArray)) inst.attr("_validate")();
}

bool interval_side(nb::handle side) {
    return (is_ndarray(side) && std::string_view("iufMm").find(kind_of(side)) != std::string_view::npos) ||
           is_exact(side, known->DatetimeArray) || is_exact(side, known->TimedeltaArray);
}

void build_interval_array(nb::handle inst, nb::handle state) {
    if (!PyTuple_CheckExact(state.ptr()) || size_of(state) != 1) bad_state(inst);
    nb::dict d = want_keys(inst, nb::borrow<nb::tuple>(state)[0], {"_left", "_right", "_dtype"});
    nb::handle left = d["_left"], right = d["_right"], dtype = d["_dtype"];
    if (!interval_side(left) || !interval_side(right) || small_count(left.attr("ndim")) != 1 ||
        small_count(right.attr("ndim")) != 1 || size_of(left) != size_of(right) ||
        !left.attr("dtype").equal(right.attr("dtype")) || !is_exact(dtype, known->IntervalDtype) ||
        !dtype.attr("subtype").equal(left.attr("dtype")))
        bad_state(inst);
    // Ends out of order, or missing on one side only, load and then fail
    // wherever the intervals are shown.
    try {
        known->IntervalArray.attr("_validate")(left, right, dtype);
    } catch (nb::python_error &err) {
        if (!err.matches(PyExc_ValueError)) throw;
        refuse("inconsistent intervals: " + text(err.value()));
    }
    set_state(inst, state);
}

// Nullable arrays: values and a mask of the same shape.
void build_masked(nb::handle inst, nb::handle state) {
    // "_cache" holds pandas' cached properties (the dtype among them): dropped.
    nb::dict d = want_keys(inst, state, {"_data", "_mask"}, {"_cache", "_dtype"});
    nb::handle data = d["_data"], mask = d["_mask"];
    nb::handle cls((PyObject *) Py_TYPE(inst.ptr()));
    const char *kinds = cls.is(known->IntegerArray) ? "iu" : cls.is(known->FloatingArray) ? "f" : "b";
    if (!is_ndarray(data) || !is_ndarray(mask) || kind_of(mask) != "b" || !ndim_1_or_2(data) ||
        !data.attr("shape").equal(mask.attr("shape")) ||
        std::string_view(kinds).find(kind_of(data)) == std::string_view::npos)
        bad_state(inst);
    nb::dict kept;
    kept["_data"] = data;
    kept["_mask"] = mask;
    if (d.contains("_dtype")) {
        if (!cls.is(known->BooleanArray) || !is_exact(d["_dtype"], known->BooleanDtype)) bad_state(inst);
        kept["_dtype"] = d["_dtype"];
    }
    set_state(inst, kept);
}

void build_categorical_dtype(nb::handle inst, nb::handle state) {
    nb::dict d = want_keys(inst, state, {}, {"categories", "ordered"});
    if (d.contains("categories")) {
        nb::handle c = d["categories"];
        if (!c.is_none() && !(is_instance(c, known->Index) && truthy(c.attr("is_unique")))) bad_state(inst);
    }
    if (d.contains("ordered") && !d["ordered"].is_none() && !PyBool_Check(d["ordered"].ptr()))
        bad_state(inst);
    set_state(inst, state);
}

void build_datetime_tz_dtype(nb::handle inst, nb::handle state) {
    nb::dict d = want_keys(inst, state, {"tz", "unit"});
    if (!allowed_tz(d["tz"])) refuse("the time zone is not a known zone name");
    nb::handle unit = d["unit"];
    if (!(is_text(unit, "s") || is_text(unit, "ms") || is_text(unit, "us") || is_text(unit, "ns")))
        bad_state(inst);
    set_state(inst, state);
}

void build_interval_dtype(nb::handle inst, nb::handle state) {
    nb::dict d = want_keys(inst, state, {"subtype", "closed"});
    nb::handle closed = d["closed"];
    if (!plain_dtype(d["subtype"]) ||
        !(is_text(closed, "left") || is_text(closed, "right") || is_text(closed, "both") ||
          is_text(closed, "neither")))
        bad_state(inst);
    set_state(inst, state);
}

void build_string_dtype(nb::handle inst, nb::handle state) {
    nb::dict d = want_keys(inst, state, {"storage"});
    if (!is_text(d["storage"], "python") && !is_text(d["storage"], "pyarrow")) bad_state(inst);
    set_state(inst, state);
}

// A series' manager: one index and one block that covers it.
void build_single_block_manager(nb::handle inst, nb::handle state) {
    if (!PyTuple_CheckExact(state.ptr()) || size_of(state) < 4) bad_state(inst);
    nb::handle extra = nb::borrow<nb::tuple>(state)[3];
    if (!PyDict_CheckExact(extra.ptr()) || size_of(extra) != 1) bad_state(inst);
    nb::dict s = want_keys(inst, nb::borrow<nb::dict>(extra)["0.14.1"], {"axes", "blocks"});
    nb::handle axes = s["axes"], blocks = s["blocks"];
    if (!PyList_CheckExact(axes.ptr()) || size_of(axes) != 1 || !PyList_CheckExact(blocks.ptr()) ||
        size_of(blocks) != 1)
        bad_state(inst);
    nb::handle axis = nb::borrow<nb::list>(axes)[0];
    nb::dict block = want_keys(inst, nb::borrow<nb::list>(blocks)[0], {"values", "mgr_locs"});
    nb::handle values = block["values"], locs = block["mgr_locs"];
    if (!is_instance(axis, known->Index) || !column_values(values) ||
        small_count(values.attr("ndim")) != 1 || size_of(values) != size_of(axis))
        bad_state(inst);
    // The block's positions must be 0..n-1, in order.
    nb::object n = nb::int_(size_of(axis));
    bool covers = false;
    if (PySlice_Check(locs.ptr())) {
        nb::object start = locs.attr("start"), stop = locs.attr("stop"), step = locs.attr("step");
        covers = (start.is_none() || small_count(start) == 0) && (step.is_none() || small_count(step) == 1) &&
                 is_int(stop) && stop.equal(n);
    } else if (is_ndarray(locs) && kind_of(locs) == "i" && size_of(locs) == size_of(axis)) {
        covers = true;
        each_position(locs, [&](size_t i, int64_t at) { covers = covers && at == (int64_t) i; });
    }
    if (!covers) bad_state(inst);
    set_state(inst, state);
}

// A frame's or series' state: its manager and pandas' own bookkeeping, nothing
// else (pandas sets every other key as an attribute).
void build_ndframe(nb::handle inst, nb::handle state) {
    bool frame = is_exact(inst, known->DataFrame);
    nb::dict d = frame ? want_keys(inst, state, {"_mgr", "_typ"}, {"_metadata", "attrs", "_attrs", "_flags"})
                       : want_keys(inst, state, {"_mgr", "_typ"},
                                   {"_metadata", "attrs", "_attrs", "_flags", "_name", "name"});
    if (!is_exact(d["_mgr"], frame ? known->BlockManager : known->SingleBlockManager) ||
        !is_text(d["_typ"], frame ? "dataframe" : "series"))
        bad_state(inst);
    // A series without its name fails wherever it is shown; one whose name
    // cannot be hashed, wherever it becomes a column.
    if (!frame) {
        if (d.contains("_name") == d.contains("name")) refuse("a series must have exactly one name");
        if (PyObject_Hash(d[d.contains("_name") ? "_name" : "name"].ptr()) == -1 && PyErr_Occurred()) {
            PyErr_Clear();
            refuse("a series name must be hashable");
        }
    }
    // The list becomes the object's own and decides what its next pickle
    // keeps: a series' must keep its name.
    if (d.contains("_metadata")) {
        nb::handle m = d["_metadata"];
        if (!PyList_CheckExact(m.ptr()) || size_of(m) != (frame ? 0u : 1u) ||
            (size_of(m) == 1 && !is_text(nb::borrow<nb::list>(m)[0], "_name")))
            bad_state(inst);
    }
    for (const char *a : {"attrs", "_attrs"})
        if (d.contains(a) && !PyDict_CheckExact(d[a].ptr()) && !d[a].is_none()) bad_state(inst);
    if (d.contains("_flags")) {
        nb::dict f = want_keys(inst, d["_flags"], {}, {"allows_duplicate_labels"});
        if (f.contains("allows_duplicate_labels") && !PyBool_Check(f["allows_duplicate_labels"].ptr()))
            bad_state(inst);
    }
    set_state(inst, state);
}

void build(nb::handle inst, nb::handle state) {
    nb::handle cls((PyObject *) Py_TYPE(inst.ptr()));
    if (cls.is(known->ndarray)) return build_ndarray(inst, state);
    if (is_instance(inst, known->np_dtype)) return build_dtype(inst, state);
    if (one_of(cls, {known->Categorical, known->DatetimeArray, known->TimedeltaArray, known->PeriodArray,
                     known->StringArray}))
        return build_backed(inst, state);
    if (cls.is(known->IntervalArray)) return build_interval_array(inst, state);
    if (one_of(cls, {known->IntegerArray, known->FloatingArray, known->BooleanArray}))
        return build_masked(inst, state);
    if (cls.is(known->CategoricalDtype)) return build_categorical_dtype(inst, state);
    if (cls.is(known->DatetimeTZDtype)) return build_datetime_tz_dtype(inst, state);
    if (cls.is(known->IntervalDtype)) return build_interval_dtype(inst, state);
    if (cls.is(known->StringDtype)) return build_string_dtype(inst, state);
    if (cls.is(known->SingleBlockManager)) return build_single_block_manager(inst, state);
    if (cls.is(known->DataFrame) || cls.is(known->Series)) return build_ndframe(inst, state);
    refuse(class_name(inst) + " takes no state");
}

// --- the pickle machine's instructions that are taken over --------------------------

nb::list stack_of(nb::handle self) { return nb::borrow<nb::list>(self.attr("stack")); }

// The stack as an instruction finds it, holding at least `n` items. What lies
// below the last MARK is kept elsewhere by the stdlib unpickler, so a count
// here never reaches past the mark.
nb::list operands(nb::handle self, size_t n, const char *op) {
    nb::list stack = stack_of(self);
    if (size_of(stack) < n) refuse(std::string(op) + " finds too few items on the stack");
    return stack;
}

nb::object top(nb::list stack) {
    PyObject *o = PyList_GetItem(stack.ptr(), PyList_GET_SIZE(stack.ptr()) - 1);
    if (!o) native::rethrow_python();
    return nb::borrow(o);
}

nb::object pop(nb::list stack) {
    nb::object kept = top(stack);
    Py_ssize_t n = PyList_GET_SIZE(stack.ptr());
    if (PyList_SetSlice(stack.ptr(), n - 1, n, nullptr) < 0) native::rethrow_python();
    return kept;
}

void set_top(nb::list stack, nb::handle value) {
    Py_INCREF(value.ptr());
    if (PyList_SetItem(stack.ptr(), PyList_GET_SIZE(stack.ptr()) - 1, value.ptr()) < 0)
        native::rethrow_python();
}

// The items since the last MARK, the stack below it restored.
nb::list pop_mark(nb::handle self, const char *op) {
    nb::object meta = self.attr("metastack");
    if (!PyList_CheckExact(meta.ptr()) || size_of(meta) == 0)
        refuse(std::string(op) + " finds no mark on the stack");
    nb::object items = self.attr("pop_mark")();
    if (!PyList_CheckExact(items.ptr())) refuse(std::string(op) + " finds no mark on the stack");
    return nb::borrow<nb::list>(items);
}

void op_reduce(nb::handle self) {
    nb::list stack = operands(self, 2, "REDUCE");
    nb::object args = pop(stack);
    nb::object func = top(stack);
    const Entry *e = entry_of(func);
    if (!e || !(e->flags & kCall)) refuse(name_of(func) + " cannot be called");
    if (!PyTuple_CheckExact(args.ptr())) bad_args(*e);
    nb::object result = e->guard(*e, func, nb::borrow<nb::tuple>(args));
    // The guard may not change the stack, but the check costs nothing.
    if (size_of(stack) == 0) refuse("REDUCE finds too few items on the stack");
    set_top(stack, result);
}

void op_newobj(nb::handle self) {
    nb::list stack = operands(self, 2, "NEWOBJ");
    nb::object args = pop(stack);
    nb::object cls = pop(stack);
    stack.append(make(cls, args, nb::handle()));
}

void op_newobj_ex(nb::handle self) {
    nb::list stack = operands(self, 3, "NEWOBJ_EX");
    nb::object kwargs = pop(stack);
    nb::object args = pop(stack);
    nb::object cls = pop(stack);
    stack.append(make(cls, args, kwargs));
}

// A dtype made without state (the nullable ones) pickles its cached
// properties once they were computed (after a to_csv, say): only {"_cache":
// {...}}, which is dropped; pandas computes them again.
bool cache_only(nb::handle inst, nb::handle state) {
    const Entry *e = entry_of(nb::handle((PyObject *) Py_TYPE(inst.ptr())));
    if (!e || (e->flags & (kMade | kStateful)) != kMade || !PyDict_CheckExact(state.ptr())) return false;
    nb::dict d = nb::borrow<nb::dict>(state);
    return size_of(d) == 0 || (size_of(d) == 1 && d.contains("_cache") && PyDict_CheckExact(d["_cache"].ptr()));
}

void op_build(nb::handle self) {
    Load &load = load_state();
    nb::list stack = operands(self, 2, "BUILD");
    nb::object state = pop(stack);
    nb::object inst = top(stack);
    if (load.pending.empty() || !load.pending.back().is(inst)) {
        if (cache_only(inst, state)) return;
        refuse(name_of(inst) + " takes no state here");
    }
    // The object itself may not appear in its own state either.
    check_values(state);
    build(inst, state);
    load.pending_set.erase(inst.ptr());
    load.pending.pop_back();
}

void op_refused(nb::handle) { refuse("instances made by INST or OBJ are not accepted"); }

// Persistent ids and out-of-band buffers name objects outside the pickle.
void op_outside(nb::handle) { refuse("references to objects outside the pickle are not accepted"); }

// SETITEM(S), APPEND(S) and ADDITEMS otherwise call __setitem__, append,
// extend or add of whatever object is on the stack.
nb::handle target(nb::list stack, bool (*exact)(PyObject *), const char *what, const char *op) {
    if (size_of(stack) == 0) refuse(std::string(op) + " finds nothing to add items to");
    nb::handle t = PyList_GET_ITEM(stack.ptr(), PyList_GET_SIZE(stack.ptr()) - 1);
    if (!exact(t.ptr())) refuse(std::string("items may only be added to a plain ") + what);
    return t;
}
bool exact_dict(PyObject *o) { return PyDict_CheckExact(o); }
bool exact_list(PyObject *o) { return PyList_CheckExact(o); }
bool exact_set(PyObject *o) { return PySet_CheckExact(o); }

void op_setitem(nb::handle self) {
    nb::list stack = operands(self, 3, "SETITEM");
    nb::object value = pop(stack);
    nb::object key = pop(stack);
    nb::handle d = target(stack, exact_dict, "dict", "SETITEM");
    if (PyDict_SetItem(d.ptr(), key.ptr(), value.ptr()) < 0) native::rethrow_python();
}

void op_setitems(nb::handle self) {
    nb::list items = pop_mark(self, "SETITEMS");
    nb::list stack = stack_of(self);
    nb::object d = nb::borrow(target(stack, exact_dict, "dict", "SETITEMS"));
    if (size_of(items) % 2) refuse("SETITEMS finds a key without its value");
    for (size_t i = 0; i + 1 < size_of(items); i += 2)
        if (PyDict_SetItem(d.ptr(), PyList_GET_ITEM(items.ptr(), i), PyList_GET_ITEM(items.ptr(), i + 1)) < 0)
            native::rethrow_python();
}

void op_append(nb::handle self) {
    nb::list stack = operands(self, 2, "APPEND");
    nb::object value = pop(stack);
    nb::handle l = target(stack, exact_list, "list", "APPEND");
    if (PyList_Append(l.ptr(), value.ptr()) < 0) native::rethrow_python();
}

void op_appends(nb::handle self) {
    nb::list items = pop_mark(self, "APPENDS");
    nb::list stack = stack_of(self);
    nb::object l = nb::borrow(target(stack, exact_list, "list", "APPENDS"));
    if (PyList_SetSlice(l.ptr(), PY_SSIZE_T_MAX, PY_SSIZE_T_MAX, items.ptr()) < 0) native::rethrow_python();
}

void op_additems(nb::handle self) {
    nb::list items = pop_mark(self, "ADDITEMS");
    nb::list stack = stack_of(self);
    nb::object s = nb::borrow(target(stack, exact_set, "set", "ADDITEMS"));
    for (size_t i = 0; i < size_of(items); ++i)
        if (PySet_Add(s.ptr(), PyList_GET_ITEM(items.ptr(), i)) < 0) native::rethrow_python();
}

// --- instructions that declare a length ------------------------------------------

// What the stream can still give: the rest of the current frame and of the
// file. A declared length beyond it is refused before anything is allocated
// (the stdlib unpickler allocates BYTEARRAY8's declared length up front, and a
// file's read(n) may do the same).
int64_t bytes_left(nb::handle self) {
    Load &load = load_state();
    int64_t left = load.bound;
    if (load.end >= 0) left = std::min(left, load.end - to_i64(load.file.attr("tell")()));
    nb::object frame = self.attr("_unframer").attr("current_frame");
    if (!frame.is_none()) {
        nb::object here = frame.attr("tell")();
        nb::object end = frame.attr("seek")(0, 2);
        frame.attr("seek")(here);
        left = std::min(load.bound, left + to_i64(end) - to_i64(here));
    }
    return std::max<int64_t>(left, 0);
}

nb::bytes read_exactly(nb::handle self, size_t n, const char *op) {
    nb::object data = self.attr("read")(n);
    if (!PyBytes_CheckExact(data.ptr()) || (size_t) PyBytes_GET_SIZE(data.ptr()) != n)
        refuse(std::string(op) + " reaches past the end of the stream");
    return nb::borrow<nb::bytes>(data);
}

// The little-endian length of `width` bytes after the opcode; `sign` when the
// stdlib reads it as signed (a negative one is refused).
uint64_t declared_length(nb::handle self, size_t width, bool sign, const char *op) {
    nb::bytes b = read_exactly(self, width, op);
    const unsigned char *p = (const unsigned char *) PyBytes_AS_STRING(b.ptr());
    uint64_t n = 0;
    for (size_t i = 0; i < width; ++i) n |= (uint64_t) p[i] << (8 * i);
    if (sign && (p[width - 1] & 0x80)) refuse(std::string(op) + " declares a negative length");
    if (n > (uint64_t) bytes_left(self))
        refuse(std::string(op) + " declares " + std::to_string(n) + " bytes, more than the stream holds");
    return n;
}

void push(nb::handle self, nb::handle value) {
    if (PyList_Append(self.attr("stack").ptr(), value.ptr()) < 0) native::rethrow_python();
}

nb::object decoded(nb::bytes data) {
    PyObject *s = PyUnicode_DecodeUTF8(PyBytes_AS_STRING(data.ptr()), PyBytes_GET_SIZE(data.ptr()), "surrogatepass");
    if (!s) native::rethrow_python();
    return nb::steal(s);
}

// The payload of an instruction that declares its length in `width` bytes.
nb::bytes declared_bytes(nb::handle self, size_t width, bool sign, const char *op) {
    return read_exactly(self, declared_length(self, width, sign, op), op);
}

void op_binbytes(nb::handle self) { push(self, declared_bytes(self, 4, false, "BINBYTES")); }
void op_binbytes8(nb::handle self) { push(self, declared_bytes(self, 8, false, "BINBYTES8")); }

void op_bytearray8(nb::handle self) {
    nb::bytes data = declared_bytes(self, 8, false, "BYTEARRAY8");
    PyObject *b = PyByteArray_FromObject(data.ptr());
    if (!b) native::rethrow_python();
    push(self, nb::steal(b));
}

void op_binunicode(nb::handle self) { push(self, decoded(declared_bytes(self, 4, false, "BINUNICODE"))); }
void op_binunicode8(nb::handle self) { push(self, decoded(declared_bytes(self, 8, false, "BINUNICODE8"))); }

void op_binstring(nb::handle self) {
    push(self, self.attr("_decode_string")(declared_bytes(self, 4, true, "BINSTRING")));
}

void op_long4(nb::handle self) {
    nb::handle int_t((PyObject *) &PyLong_Type);
    push(self, int_t.attr("from_bytes")(declared_bytes(self, 4, true, "LONG4"), "little", "signed"_a = true));
}

void op_frame(nb::handle self) {
    uint64_t n = declared_length(self, 8, false, "FRAME");
    self.attr("_unframer").attr("load_frame")(n);
}

// --- the table of admitted names ------------------------------------------------------

struct Admitted {
    const char *module;
    const char *name;
    Guard guard;
    unsigned flags;
};

const Admitted kAdmitted[] = {
    {"builtins", "bytes", guard_bytes, kCall},
    {"builtins", "bytearray", guard_bytes, kCall},
    {"builtins", "complex", guard_complex, kCall},
    {"builtins", "frozenset", guard_set, kCall},
    {"builtins", "set", guard_set, kCall},
    {"builtins", "slice", guard_slice, kCall},
    {"builtins", "object", nullptr, kClassArg},
    {"datetime", "date", guard_datetime, kCall},
    {"datetime", "datetime", guard_datetime, kCall},
    {"datetime", "time", guard_datetime, kCall},
    {"datetime", "timedelta", guard_ints, kCall},
    {"datetime", "timezone", guard_timezone, kCall},
    {"_codecs", "encode", guard_encode, kCall},
    {"copyreg", "_reconstructor", guard_reconstructor, kCall},
    {"numpy", "dtype", guard_dtype, kCall},
    {"numpy", "ndarray", nullptr, kClassArg},
    {"numpy.core.multiarray", "_reconstruct", guard_reconstruct, kCall},
    {"numpy.core.multiarray", "scalar", guard_scalar, kCall},
    {"numpy.core.numeric", "_frombuffer", guard_frombuffer, kCall},
    {"pandas._libs.arrays", "__pyx_unpickle_NDArrayBacked", guard_backed, kCall},
    {"pandas._libs.internals", "_unpickle_block", guard_block, kCall},
    {"pandas._libs.interval", "Interval", guard_plain, kCall},
    {"pandas._libs.interval", "__pyx_unpickle_IntervalMixin", guard_backed, kCall},
    {"pandas._libs.missing", "NA", nullptr, kValue},
    {"pandas._libs.tslibs.nattype", "__nat_unpickle", guard_plain, kCall},
    {"pandas._libs.tslibs.period", "Period", guard_plain, kCall},
    {"pandas._libs.tslibs.timedeltas", "_timedelta_unpickle", guard_timedelta, kCall},
    {"pandas._libs.tslibs.timestamps", "_unpickle_timestamp", guard_timestamp, kCall},
    {"pandas.core.arrays.boolean", "BooleanArray", nullptr, kMade | kStateful},
    {"pandas.core.arrays.boolean", "BooleanDtype", nullptr, kMade},
    {"pandas.core.arrays.categorical", "Categorical", nullptr, kClassArg},
    {"pandas.core.arrays.datetimes", "DatetimeArray", nullptr, kClassArg},
    {"pandas.core.arrays.floating", "FloatingArray", nullptr, kMade | kStateful},
    {"pandas.core.arrays.floating", "Float32Dtype", nullptr, kMade},
    {"pandas.core.arrays.floating", "Float64Dtype", nullptr, kMade},
    {"pandas.core.arrays.integer", "IntegerArray", nullptr, kMade | kStateful},
    {"pandas.core.arrays.integer", "Int8Dtype", nullptr, kMade},
    {"pandas.core.arrays.integer", "Int16Dtype", nullptr, kMade},
    {"pandas.core.arrays.integer", "Int32Dtype", nullptr, kMade},
    {"pandas.core.arrays.integer", "Int64Dtype", nullptr, kMade},
    {"pandas.core.arrays.integer", "UInt8Dtype", nullptr, kMade},
    {"pandas.core.arrays.integer", "UInt16Dtype", nullptr, kMade},
    {"pandas.core.arrays.integer", "UInt32Dtype", nullptr, kMade},
    {"pandas.core.arrays.integer", "UInt64Dtype", nullptr, kMade},
    {"pandas.core.arrays.interval", "IntervalArray", nullptr, kClassArg},
    {"pandas.core.arrays.period", "PeriodArray", nullptr, kClassArg},
    {"pandas.core.arrays.string_", "StringArray", nullptr, kClassArg},
    {"pandas.core.arrays.string_", "StringDtype", nullptr, kMade | kStateful},
    {"pandas.core.arrays.timedeltas", "TimedeltaArray", nullptr, kClassArg},
    {"pandas.core.dtypes.dtypes", "CategoricalDtype", nullptr, kMade | kStateful},
    {"pandas.core.dtypes.dtypes", "DatetimeTZDtype", nullptr, kMade | kStateful},
    {"pandas.core.dtypes.dtypes", "IntervalDtype", nullptr, kMade | kStateful},
    {"pandas.core.dtypes.dtypes", "PeriodDtype", guard_plain, kCall},
    {"pandas.core.frame", "DataFrame", nullptr, kMade | kStateful},
    {"pandas.core.indexes.base", "Index", nullptr, kClassArg},
    {"pandas.core.indexes.base", "_new_Index", guard_new_index, kCall},
    {"pandas.core.indexes.category", "CategoricalIndex", nullptr, kClassArg},
    {"pandas.core.indexes.datetimes", "DatetimeIndex", nullptr, kClassArg},
    {"pandas.core.indexes.datetimes", "_new_DatetimeIndex", guard_new_datetime_index, kCall},
    {"pandas.core.indexes.interval", "IntervalIndex", nullptr, kClassArg},
    {"pandas.core.indexes.interval", "_new_IntervalIndex", guard_new_interval_index, kCall},
    {"pandas.core.indexes.multi", "MultiIndex", nullptr, kClassArg},
    {"pandas.core.indexes.period", "PeriodIndex", nullptr, kClassArg},
    {"pandas.core.indexes.range", "RangeIndex", nullptr, kClassArg},
    {"pandas.core.indexes.timedeltas", "TimedeltaIndex", nullptr, kClassArg},
    {"pandas.core.internals.managers", "BlockManager", guard_block_manager, kCall},
    {"pandas.core.internals.managers", "SingleBlockManager", nullptr, kMade | kStateful},
    {"pandas.core.series", "Series", nullptr, kMade | kStateful},
    // Named zones, as pandas pickles them by default.
    {"pytz", "_p", guard_pytz, kCall},
    {"pytz", "_UTC", guard_no_args, kCall},
};

void add_entry(Known &k, std::string module, std::string name, Guard guard, unsigned flags,
               nb::object object) {
    Entry &e = k.entries.emplace_back(Entry{std::move(module), std::move(name), guard, flags, object});
    k.by_name[e.module + '\n' + e.name] = &e;
    k.by_object[object.ptr()] = &e;
}

Known *resolve() {
    auto *k = new Known();
    for (const Admitted &a : kAdmitted)
        add_entry(*k, a.module, a.name, a.guard, a.flags, native::import_from(a.module, a.name));
    auto get = [k](const char *module, const char *name) {
        return k->by_name.at(std::string(module) + '\n' + name)->object;
    };
    // Date offsets pickle as a call of their own class with plain arguments.
    nb::object offsets = native::import("pandas._libs.tslibs.offsets");
    k->BaseOffset = offsets.attr("BaseOffset");
    nb::object names = nb::steal(PyObject_Dir(offsets.ptr()));
    if (!names.is_valid()) native::rethrow_python();
    for (nb::handle name : names) {
        nb::object cls = offsets.attr(name);
        if (PyType_Check(cls.ptr()) && PyObject_IsSubclass(cls.ptr(), k->BaseOffset.ptr()) == 1)
            add_entry(*k, "pandas._libs.tslibs.offsets", nb::str(name).c_str(), guard_plain, kCall, cls);
    }
    PyErr_Clear();

    k->py_unpickler = native::import_from("pickle", "_Unpickler");
    k->py_load = k->py_unpickler.attr("load");
    k->ndarray = get("numpy", "ndarray");
    k->np_dtype = get("numpy", "dtype");
    k->datetime_data = native::import_from("numpy", "datetime_data");
    k->ascontiguousarray = native::import_from("numpy", "ascontiguousarray");
    k->object = get("builtins", "object");
    k->tzinfo = native::import_from("datetime", "tzinfo");
    k->timedelta = get("datetime", "timedelta");
    k->timezone = get("datetime", "timezone");
    k->pytz_base = native::import_from("pytz.tzinfo", "BaseTzInfo");
    k->pytz_timezone = native::import_from("pytz", "timezone");
    // pytz fills its zone set lazily in Python, which a C lookup would miss.
    k->pytz_zones = nb::steal(PyFrozenSet_New(native::import_from("pytz", "all_timezones").ptr()));
    if (!k->pytz_zones.is_valid()) native::rethrow_python();
    k->Index = get("pandas.core.indexes.base", "Index");
    k->MultiIndex = get("pandas.core.indexes.multi", "MultiIndex");
    k->CategoricalIndex = get("pandas.core.indexes.category", "CategoricalIndex");
    k->DatetimeIndex = get("pandas.core.indexes.datetimes", "DatetimeIndex");
    k->IntervalIndex = get("pandas.core.indexes.interval", "IntervalIndex");
    k->RangeIndex = get("pandas.core.indexes.range", "RangeIndex");
    k->PeriodIndex = get("pandas.core.indexes.period", "PeriodIndex");
    k->TimedeltaIndex = get("pandas.core.indexes.timedeltas", "TimedeltaIndex");
    k->Block = native::import_from("pandas.core.internals.blocks", "Block");
    k->BlockManager = get("pandas.core.internals.managers", "BlockManager");
    k->SingleBlockManager = get("pandas.core.internals.managers", "SingleBlockManager");
    k->DataFrame = get("pandas.core.frame", "DataFrame");
    k->Series = get("pandas.core.series", "Series");
    k->ExtensionDtype = native::import_from("pandas.api.extensions", "ExtensionDtype");
    k->Categorical = get("pandas.core.arrays.categorical", "Categorical");
    k->DatetimeArray = get("pandas.core.arrays.datetimes", "DatetimeArray");
    k->TimedeltaArray = get("pandas.core.arrays.timedeltas", "TimedeltaArray");
    k->PeriodArray = get("pandas.core.arrays.period", "PeriodArray");
    k->StringArray = get("pandas.core.arrays.string_", "StringArray");
    k->IntervalArray = get("pandas.core.arrays.interval", "IntervalArray");
    k->IntegerArray = get("pandas.core.arrays.integer", "IntegerArray");
    k->FloatingArray = get("pandas.core.arrays.floating", "FloatingArray");
    k->BooleanArray = get("pandas.core.arrays.boolean", "BooleanArray");
    k->CategoricalDtype = get("pandas.core.dtypes.dtypes", "CategoricalDtype");
    k->DatetimeTZDtype = get("pandas.core.dtypes.dtypes", "DatetimeTZDtype");
    k->IntervalDtype = get("pandas.core.dtypes.dtypes", "IntervalDtype");
    k->StringDtype = get("pandas.core.arrays.string_", "StringDtype");
    k->PeriodDtype = get("pandas.core.dtypes.dtypes", "PeriodDtype");
    k->BooleanDtype = get("pandas.core.arrays.boolean", "BooleanDtype");
    k->NA = get("pandas._libs.missing", "NA");
    return k;
}

// The names protocols 0 to 2 use for modules that Python 3 renamed.
nb::object current_module(nb::handle module) {
    if (is_text(module, "__builtin__")) return nb::str("builtins");
    if (is_text(module, "copy_reg")) return nb::str("copyreg");
    return nb::borrow(module);
}

nb::object find_class(nb::handle module, nb::handle name) {
    nb::object m = current_module(module);
    if (is_str(m) && is_str(name)) {
        auto it = known->by_name.find(text(m) + '\n' + text(name));
        if (it != known->by_name.end()) return it->second->object;
    }
    native::raise(PyExc_ValueError,
                  nb::str("Pickle refused: {}.{} is not allowed in an uploaded data frame").format(m, name));
}

// Where the stream being read ends, when it can tell without being read.
void find_end(nb::handle self, Load &state) {
    try {
        state.file = self.attr("_file_read").attr("__self__");
        nb::object here = state.file.attr("tell")();
        nb::object end = state.file.attr("seek")(0, 2);
        state.file.attr("seek")(here);
        state.end = to_i64(end);
    } catch (nb::python_error &) {
        state.end = -1;
    }
}

nb::object load(nb::handle self) {
    Load state;
    state.bound = kMaxFrameBytes;
    find_end(self, state);
    int64_t size = state.end >= 0 ? state.end - to_i64(state.file.attr("tell")()) : 64 << 20;
    state.visits_left = 16 * size + 1000000;
    Load *outer = current;
    current = &state;
    struct Restore {
        Load *outer;
        ~Restore() { current = outer; }
    } restore{outer};
    nb::object result = known->py_load(self);
    if (!state.pending.empty()) refuse(name_of(state.pending.back()) + " was never given its state");
    if (!is_exact(result, known->DataFrame) && !is_exact(result, known->Series))
        native::raise(PyExc_ValueError, nb::str("File must hold a data frame or a series, not {}")
                                            .format(nb::str(nb::handle((PyObject *) Py_TYPE(result.ptr())))));
    return result;
}

nb::object *unpickler_class = nullptr;

}  // namespace

nb::object make_unpickler_class(const Scope &scope) {
    if (!known) known = resolve();
    Scope inner = scope.nested("_DataFrameUnpickler");
    nb::object cls = native::new_class(scope, "_DataFrameUnpickler", nb::make_tuple(known->py_unpickler),
                                       [&](nb::dict ns) {
        ns["find_class"] = inner.def("find_class", [](Args &a) { return find_class(a[1], a[2]); })
                               .arg("self").arg("module").arg("name").build();
        ns["load"] = inner.def("load", [](Args &a) { return load(a[0]); }).arg("self").build();
        // The instructions that call, make or fill objects.
        nb::dict dispatch = nb::borrow<nb::dict>(known->py_unpickler.attr("dispatch").attr("copy")());
        struct Op {
            char code;
            const char *name;
            void (*run)(nb::handle self);
        };
        const Op ops[] = {
            {'R', "load_reduce", op_reduce},        {'\x81', "load_newobj", op_newobj},
            {'\x92', "load_newobj_ex", op_newobj_ex}, {'b', "load_build", op_build},
            {'i', "load_inst", op_refused},         {'o', "load_obj", op_refused},
            {'s', "load_setitem", op_setitem},      {'u', "load_setitems", op_setitems},
            {'a', "load_append", op_append},        {'e', "load_appends", op_appends},
            {'\x90', "load_additems", op_additems},
            {'P', "load_persid", op_outside},       {'Q', "load_binpersid", op_outside},
            {'\x97', "load_next_buffer", op_outside}, {'\x98', "load_readonly_buffer", op_outside},
            // The instructions that declare a length.
            {'B', "load_binbytes", op_binbytes},    {'\x8e', "load_binbytes8", op_binbytes8},
            {'\x96', "load_bytearray8", op_bytearray8},
            {'X', "load_binunicode", op_binunicode}, {'\x8d', "load_binunicode8", op_binunicode8},
            {'T', "load_binstring", op_binstring},  {'\x8b', "load_long4", op_long4},
            {'\x95', "load_frame", op_frame},
        };
        for (const Op &op : ops) {
            auto run = op.run;
            dispatch[nb::int_((unsigned char) op.code)] =
                inner.def(op.name, [run](Args &a) { run(a[0]); }).arg("self").build();
        }
        ns["dispatch"] = dispatch;
    });
    unpickler_class = new nb::object(cls);
    return cls;
}

nb::str reason_of(nb::handle error) {
    nb::str message = nb::str(error);
    if (nb::len(message) > 0) return message;
    return nb::borrow<nb::str>(nb::handle((PyObject *) Py_TYPE(error.ptr())).attr("__name__"));
}

nb::object read_pickle(nb::handle stream) {
    nb::object unpickler = (*unpickler_class)(stream);
    try {
        return unpickler.attr("load")();
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception)) throw;
        // Refusals pass as they are; anything else (the pure-Python unpickler
        // raises ValueError for some damaged streams) is a damaged or foreign
        // stream, bad input like any other.
        if (e.matches(PyExc_ValueError)) {
            std::string message = text(e.value());
            if (message.rfind("Pickle refused: ", 0) == 0 || message.rfind("File must hold ", 0) == 0) throw;
        }
        native::raise(PyExc_ValueError,
                      nb::str("File could not be read as a pickle: {}").format(reason_of(e.value())));
    }
}

}  // namespace quorl::api::data::pickle_guard
