// quorl_shared._content._content: named report snippets whose item lookup
// expands {{name}} placeholders from the same store, to any depth. Entries
// are stored raw; only lookup through the type expands them.
#include "quorl_shared/modules.h"

#include <pthread.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace quorl::content::content {

namespace {

// What the module imports, in the order it imports them (the last three only
// for the plot methods).
constexpr native::Import kImports[] = {
    {"re", "re", nullptr},
    {"Path", "pathlib", "Path"},
    {"Dict", "typing", "Dict"},
    {"Union", "typing", "Union"},
    {"pio", "plotly.io", nullptr},
    {"go", "plotly.graph_objects", nullptr},
    {"Ui", "quorl_shared._ui", "Ui"},
    {nullptr, "tempfile", nullptr},
    {nullptr, "os", nullptr},
    {nullptr, "base64", nullptr},
};

struct Default {
    const char *key;
    const char *text;
};

const Default kDefaults[] = {
    {"test", "This is test content *with markup*."},
    {"name", "World"},
    {"hello-world", "Hello, {{name}}!"},
};

constexpr const char *kRecursionWhere = " while expanding content placeholders";

// Counts a level against the interpreter's recursion limit, as a Python frame
// would, so a placeholder cycle ends in RecursionError at that limit.
class RecursionLevel {
public:
    RecursionLevel() {
        if (Py_EnterRecursiveCall(kRecursionWhere)) native::rethrow_python();
    }
    RecursionLevel(const RecursionLevel &) = delete;
    RecursionLevel &operator=(const RecursionLevel &) = delete;
    ~RecursionLevel() { Py_LeaveRecursiveCall(); }
};

// Expansion through a subclass's own lookup (or a __missing__ that looks up
// again) recurses through the interpreter and so through the C stack; under a
// raised recursion limit that could run out before the limit is reached. Stop
// with RecursionError while a margin is left for the interpreter to raise and
// unwind.
bool c_stack_nearly_full() {
    thread_local const uintptr_t floor = [] {
        pthread_attr_t attr;
        if (pthread_getattr_np(pthread_self(), &attr) != 0) return uintptr_t(0);
        void *low = nullptr;
        size_t size = 0;
        int failed = pthread_attr_getstack(&attr, &low, &size);
        pthread_attr_destroy(&attr);
        if (failed) return uintptr_t(0);
        return uintptr_t(low) + std::min<size_t>(size / 4, 256 * 1024);
    }();
    return uintptr_t(__builtin_frame_address(0)) < floor;
}

// --- placeholder scanning -------------------------------------------------
// "{{([a-zA-Z-]+)}}", leftmost first, as re would find it.

template <class C> [[gnu::always_inline]] inline bool is_name_char(C c) {
    return (uint32_t(c | 0x20) - 'a') < 26 || c == '-';
}

struct Match {
    Py_ssize_t start, end;   // the whole "{{name}}"
};

// A placeholder at `p`, where s[p] and s[p + 1] are "{".
template <class C> [[gnu::always_inline]] inline bool match_at(const C *s, Py_ssize_t n, Py_ssize_t p, Match &m) {
    Py_ssize_t q = p + 2;
    while (q < n && is_name_char(s[q])) ++q;
    if (q == p + 2 || q + 1 >= n || s[q] != '}' || s[q + 1] != '}') return false;
    m = {p, q + 2};
    return true;
}

template <class C> bool find_placeholder(const C *s, Py_ssize_t n, Py_ssize_t p, Match &m) {
    for (; p + 1 < n; ++p)
        if (s[p] == '{' && s[p + 1] == '{' && match_at(s, n, p, m)) return true;
    return false;
}

// One-byte text, the common case, jumps from brace to brace.
bool find_placeholder_ucs1(const Py_UCS1 *s, Py_ssize_t n, Py_ssize_t p, Match &m) {
    for (; p + 1 < n; ++p) {
        const void *brace = std::memchr(s + p, '{', size_t(n - p - 1));
        if (!brace) return false;
        p = static_cast<const Py_UCS1 *>(brace) - s;
        if (s[p + 1] == '{' && match_at(s, n, p, m)) return true;
    }
    return false;
}

// --- expansion ------------------------------------------------------------

// A str's characters, read in place.
struct Text {
    const void *data;
    int kind;
    Py_ssize_t len;

    explicit Text(PyObject *s) : data(PyUnicode_DATA(s)), kind(PyUnicode_KIND(s)), len(PyUnicode_GET_LENGTH(s)) {}

    bool find(Py_ssize_t from, Match &m) const {
        switch (kind) {
        case PyUnicode_1BYTE_KIND: return find_placeholder_ucs1(static_cast<const Py_UCS1 *>(data), len, from, m);
        case PyUnicode_2BYTE_KIND: return find_placeholder(static_cast<const Py_UCS2 *>(data), len, from, m);
        default: return find_placeholder(static_cast<const Py_UCS4 *>(data), len, from, m);
        }
    }

    // The characters of [start, end) as a new str; a placeholder's name is ASCII.
    nb::object ascii(Py_ssize_t start, Py_ssize_t end) const {
        PyObject *out = PyUnicode_New(end - start, 127);
        if (!out) native::rethrow_python();
        Py_UCS1 *to = PyUnicode_1BYTE_DATA(out);
        for (Py_ssize_t i = start; i < end; ++i) *to++ = Py_UCS1(PyUnicode_READ(kind, data, i));
        return nb::steal(out);
    }

};

// Where a text's placeholders are, with each name as a str whose hash is
// already known.
struct Parsed {
    struct Slot {
        Py_ssize_t start, end;
        nb::object name;
    };
    nb::object text;   // held, so that while cached its address names no other text
    std::vector<Slot> slots;
};
using ParsedRef = std::shared_ptr<const Parsed>;

ParsedRef parse(PyObject *str) {
    auto parsed = std::make_shared<Parsed>();
    parsed->text = nb::borrow(str);
    Text text(str);
    Match m;
    for (Py_ssize_t pos = 0; text.find(pos, m); pos = m.end) {
        nb::object name = text.ascii(m.start + 2, m.end - 2);
        if (PyObject_Hash(name.ptr()) == -1) native::rethrow_python();
        parsed->slots.push_back({m.start, m.end, std::move(name)});
    }
    return parsed;
}

// Texts are immutable and the same stored snippets are expanded at every
// lookup, so each str is scanned once while it stays in this cache. It holds
// the texts it knows; past its bounds it starts afresh, and long texts are
// scanned at each lookup instead. Only exact str objects: releasing them runs
// no Python code.
class ParseCache {
public:
    ParsedRef get(PyObject *str) {
        if (!PyUnicode_CheckExact(str)) return parse(str);
        auto found = map_.find(str);
        if (found != map_.end()) return found->second;
        ParsedRef parsed = parse(str);
        Py_ssize_t len = PyUnicode_GET_LENGTH(str);
        if (len <= kMaxChars / 64) {
            if (map_.size() >= kMaxTexts || chars_ + len > kMaxChars) {
                map_.clear();
                chars_ = 0;
            }
            map_.emplace(str, parsed);
            chars_ += len;
        }
        return parsed;
    }

private:
    static constexpr size_t kMaxTexts = 4096;
    static constexpr Py_ssize_t kMaxChars = Py_ssize_t(1) << 22;
    std::unordered_map<PyObject *, ParsedRef> map_;
    Py_ssize_t chars_ = 0;
};

// Never destroyed: it holds Python objects, which must not be released after
// the interpreter has finished.
ParseCache &parse_cache() {
    static ParseCache *cache = new ParseCache();
    return *cache;
}

// Expands one looked-up text: every placeholder is replaced, left to right,
// by the item lookup of its name, and the inserted text is expanded in turn.
// While the store's own lookup is the one in use, nested names are looked up
// and expanded here with a stack of its own, so depth costs no C stack; a
// subclass's lookup is called for every nested name instead. The result is
// the one re.sub with a replacement function gives: None inserts nothing, and
// any other value that is no text fails as re.sub's join fails, once the rest
// of that text has been expanded.
class Expansion {
public:
    Expansion(PyObject *self, PyObject *own_getitem, PyObject *getitem_name)
        : self_(self), own_getitem_(own_getitem), getitem_name_(getitem_name) {
        frames_.reserve(8);
        pieces_.reserve(32);
    }
    Expansion(const Expansion &) = delete;
    Expansion &operator=(const Expansion &) = delete;
    ~Expansion() {
        // Nested levels still open after an error.
        for (size_t i = 1; i < frames_.size(); ++i) Py_LeaveRecursiveCall();
    }

    nb::object run(ParsedRef text) {
        frames_.push_back(Frame{std::move(text)});
        while (!frames_.empty()) step();
        return join();
    }

private:
    struct Frame {
        ParsedRef parsed;
        size_t slot = 0;             // the next placeholder
        Py_ssize_t pos = 0;          // end of the last one
        Py_ssize_t items = 0;        // entries re.sub's list would hold so far
        PyObject *bad = nullptr;     // the first inserted value that is no text
        Py_ssize_t bad_index = 0;
    };
    struct Piece {
        PyObject *str;
        Py_ssize_t start, len;
    };

    // The type's item lookup is still this store's own (checked at each name:
    // a lookup may run code that changes the type or the class).
    bool own_lookup() const {
        return PyDict_Check(self_) && _PyType_Lookup(Py_TYPE(self_), getitem_name_) == own_getitem_;
    }

    void piece(Frame &f, Py_ssize_t end) {
        if (end > f.pos) {
            pieces_.push_back({f.parsed->text.ptr(), f.pos, end - f.pos});
            ++f.items;
        }
    }

    void insert_value(Frame &f, nb::object value) {
        if (value.is_none()) return;
        if (PyUnicode_Check(value.ptr())) {
            if (PyUnicode_GET_LENGTH(value.ptr()) > 0)
                pieces_.push_back({value.ptr(), 0, PyUnicode_GET_LENGTH(value.ptr())});
        } else if (!f.bad) {
            f.bad = value.ptr();
            f.bad_index = f.items;
        }
        ++f.items;
        keep_.push_back(std::move(value));
    }

    void step() {
        size_t top = frames_.size() - 1;
        Frame &f = frames_[top];
        if (f.slot == f.parsed->slots.size()) {
            piece(f, PyUnicode_GET_LENGTH(f.parsed->text.ptr()));
            if (f.bad) {
                PyErr_Format(PyExc_TypeError, "sequence item %zd: expected str instance, %.80s found",
                             f.bad_index, Py_TYPE(f.bad)->tp_name);
                native::rethrow_python();
            }
            done_.push_back(std::move(f.parsed));
            frames_.pop_back();
            if (top > 0) Py_LeaveRecursiveCall();
            return;
        }
        const Parsed::Slot &slot = f.parsed->slots[f.slot++];
        piece(f, slot.start);
        f.pos = slot.end;
        PyObject *name = slot.name.ptr();
        if (own_lookup()) {
            // What a nested call of the store's own lookup does, without the call.
            if (Py_EnterRecursiveCall(kRecursionWhere)) native::rethrow_python();
            PyObject *value = PyDict_Type.tp_as_mapping->mp_subscript(self_, name);
            if (value && PyUnicode_Check(value)) {
                nb::object held = nb::steal(value);
                ++f.items;
                try {
                    frames_.push_back(Frame{parse_cache().get(value)});
                } catch (...) {
                    Py_LeaveRecursiveCall();
                    throw;
                }
                return;
            }
            Py_LeaveRecursiveCall();
            if (!value) native::rethrow_python();
            insert_value(f, nb::steal(value));
        } else {
            PyObject *value = PyObject_GetItem(self_, name);
            if (!value) native::rethrow_python();
            insert_value(frames_[top], nb::steal(value));
        }
    }

    nb::object join() {
        if (pieces_.size() == 1) {
            const Piece &only = pieces_[0];
            if (PyUnicode_CheckExact(only.str) && only.start == 0 && only.len == PyUnicode_GET_LENGTH(only.str))
                return nb::borrow(only.str);
        }
        Py_ssize_t total = 0;
        Py_UCS4 top = 0;
        // Every character of an expanded text but its placeholders, which are
        // ASCII, ends up in the result, so the widest text gives the result's
        // kind, and the result is in its narrowest form as a str must be.
        for (const Piece &p : pieces_) {
            total += p.len;
            top = std::max(top, PyUnicode_MAX_CHAR_VALUE(p.str));
        }
        PyObject *out = PyUnicode_New(total, top);
        if (!out) native::rethrow_python();
        nb::object result = nb::steal(out);
        int kind = PyUnicode_KIND(out);
        char *to = static_cast<char *>(PyUnicode_DATA(out));
        Py_ssize_t at = 0;
        for (const Piece &p : pieces_) {
            if (PyUnicode_KIND(p.str) == kind) {
                std::memcpy(to + at * kind, static_cast<const char *>(PyUnicode_DATA(p.str)) + p.start * kind,
                            size_t(p.len) * size_t(kind));
            } else if (PyUnicode_CopyCharacters(out, at, p.str, p.start, p.len) < 0) {
                native::rethrow_python();
            }
            at += p.len;
        }
        return result;
    }

    PyObject *self_;
    PyObject *own_getitem_;
    PyObject *getitem_name_;
    std::vector<Frame> frames_;
    std::vector<Piece> pieces_;
    std::vector<ParsedRef> done_;     // texts the pieces point into
    std::vector<nb::object> keep_;    // inserted values the pieces point into
};

// Item lookup: the dict's own lookup, then expansion of a text.
nb::object lookup(PyObject *self, PyObject *key, PyObject *own_getitem, PyObject *getitem_name) {
    if (c_stack_nearly_full())
        native::raise(PyExc_RecursionError,
                      (std::string("maximum recursion depth exceeded") + kRecursionWhere).c_str());
    RecursionLevel level;
    PyObject *value = PyDict_Type.tp_as_mapping->mp_subscript(self, key);
    if (!value) native::rethrow_python();
    nb::object held = nb::steal(value);
    if (!PyUnicode_Check(value)) return held;
    ParsedRef parsed = parse_cache().get(value);
    if (parsed->slots.empty() && PyUnicode_CheckExact(value)) return held;
    return Expansion(self, own_getitem, getitem_name).run(std::move(parsed));
}

nb::object as_path(nb::handle path, nb::handle Path) {
    return is_instance(path, Path) ? nb::borrow(path) : Path(path);
}

// The two checks both loaders make, in this order.
void require(nb::handle path, const char *kind_check, const char *kind_text) {
    if (!truthy(path.attr("exists")()))
        native::raise(PyExc_FileNotFoundError,
                      nb::str("Path {} does not exist").format(nb::str(path)));
    if (!truthy(path.attr(kind_check)()))
        native::raise(PyExc_ValueError, nb::str("Path {} is not a {}").format(nb::str(path), kind_text));
}

void store_file(nb::handle self, nb::handle file) {
    nb::object text = file.attr("read_text")("encoding"_a = "utf-8");
    if (PyObject_SetItem(self.ptr(), file.attr("stem").ptr(), text.ptr()) < 0)
        native::rethrow_python();
}

// Media types of plotly's image formats, for the data URI.
struct MediaType {
    const char *format;
    const char *type;
};

const MediaType kMediaTypes[] = {
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"webp", "image/webp"},
    {"svg", "image/svg+xml"},
    {"pdf", "application/pdf"},
    {"eps", "application/postscript"},
};

nb::str media_type(nb::handle format) {
    nb::str name = nb::str(format);
    for (const MediaType &m : kMediaTypes)
        if (PyUnicode_CompareWithASCIIString(name.ptr(), m.format) == 0) return nb::str(m.type);
    return nb::str("image/{}").format(name);
}

nb::object render(nb::handle pio, nb::handle plot, nb::handle format) {
    return pio.attr("to_image")(plot, "format"_a = format);
}

void set_item(nb::handle self, nb::handle key, nb::handle value) {
    if (PyObject_SetItem(self.ptr(), key.ptr(), value.ptr()) < 0) native::rethrow_python();
}

}  // namespace

void init(nb::module_ m) {
    Scope scope("quorl_shared._content._content");
    Scope cls = scope.nested("Content");

    auto [re, Path, Dict, Union, pio, go, Ui, tempfile, os, base64] =
        native::bind_imports(m, kImports);
    nb::object Figure = go.attr("Figure");

    nb::handle str_t((PyObject *) &PyUnicode_Type);
    nb::handle dict_t((PyObject *) &PyDict_Type);
    nb::object path_like = Union[nb::make_tuple(str_t, Path)];
    nb::object base = Dict[nb::make_tuple(str_t, str_t)];
    nb::object dict_getitem = dict_t.attr("__getitem__");
    nb::object getitem_name = nb::steal(PyUnicode_InternFromString("__getitem__"));
    // The store's own lookup, known once the class is made: the fast path
    // holds only while the type still uses it.
    auto own_getitem = std::make_shared<PyObject *>(nullptr);

    m.attr("Content") = native::new_class(scope, "Content", nb::make_tuple(base), [&](nb::dict ns) {
        ns["__init__"] =
            cls.def("__init__", [dict_t, Ui](Args &a) {
                   nb::handle self = a[0];
                   nb::tuple args = nb::steal<nb::tuple>(
                       PySequence_Concat(nb::make_tuple(self).ptr(), a.varargs().ptr()));
                   if (!args.is_valid()) native::rethrow_python();
                   nb::object dict_init = dict_t.attr("__init__");
                   PyObject *r = PyObject_Call(dict_init.ptr(), args.ptr(), a.varkw().ptr());
                   if (!r) native::rethrow_python();
                   Py_DECREF(r);
                   self.attr("_ui") = Ui();
                   // Last, so the defaults win over entries of the same name.
                   self.attr("_set_default_content")();
               })
                .arg("self").varargs("args").varkw("kwargs")
                .build();

        ns["_set_default_content"] =
            cls.def("_set_default_content", [](Args &a) {
                   for (const Default &d : kDefaults)
                       if (PyObject_SetItem(a[0].ptr(), nb::str(d.key).ptr(), nb::str(d.text).ptr()) < 0)
                           native::rethrow_python();
               })
                .arg("self")
                .doc("This represents onboard, default content available to all users.")
                .build();

        nb::object getitem =
            cls.def("__getitem__", [dict_getitem, getitem_name, own_getitem](Args &a) -> nb::object {
                   // Anything but a dict gets the dict lookup's own refusal.
                   if (!PyDict_Check(a[0].ptr())) return dict_getitem(a[0], a[1]);
                   return lookup(a[0].ptr(), a[1].ptr(), *own_getitem, getitem_name.ptr());
               })
                .arg("self").arg("key").annotate(str_t)
                .returns(str_t)
                .build();
        *own_getitem = getitem.ptr();
        ns["__getitem__"] = getitem;

        // IPython's dict printer reads each item through the expanding lookup,
        // so one snippet that names a missing entry would fail the whole
        // display. The snippets are shown as stored, as `repr` shows them.
        ns["_repr_pretty_"] =
            cls.def("_repr_pretty_", [](Args &a) {
                   nb::handle self = a[0], printer = a[1];
                   if (truthy(a[2])) {
                       printer.attr("text")("{...}");
                       return;
                   }
                   // A plain dict of the stored items, read from the table itself (no
                   // item lookup, whatever a subclass overrides); the printer lays it
                   // out as it lays out any dict.
                   nb::dict stored;
                   PyObject *key, *value;
                   Py_ssize_t pos = 0;
                   while (PyDict_Next(self.ptr(), &pos, &key, &value))
                       if (PyDict_SetItem(stored.ptr(), key, value) < 0) native::rethrow_python();
                   printer.attr("pretty")(stored);
               })
                .arg("self").arg("p").arg("cycle")
                .returns(nb::none())
                .build();

        ns["load_dir"] =
            cls.def("load_dir", [Path](Args &a) {
                   nb::object path = as_path(a[1], Path);
                   require(path, "is_dir", "directory");
                   for (nb::handle file : path.attr("glob")("*.md"))
                       store_file(a[0], file);
               })
                .arg("self").arg("path").annotate(path_like)
                .doc("Load content from a directory")
                .build();

        ns["load_file"] =
            cls.def("load_file", [Path](Args &a) {
                   nb::object path = as_path(a[1], Path);
                   require(path, "is_file", "file");
                   store_file(a[0], path);
               })
                .arg("self").arg("path").annotate(path_like)
                .doc("Load content from a file")
                .build();

        ns["add_plot_as_embedded"] =
            cls.def("add_plot_as_embedded", [](Args &a) {
                   nb::object img = a[0].attr("plot_to_embedded_img")(a[2]);
                   set_item(a[0], a[1], nb::str("<div>{}</div>").format(img));
               })
                .arg("self").arg("key").annotate(str_t).arg("plot").annotate(Figure)
                .doc("Convert a plotly figure to an embeddable HTML IMG and add to\n        dict.")
                .build();

        ns["add_plot_as_local_path"] =
            cls.def("add_plot_as_local_path", [](Args &a) {
                   nb::object path = a[0].attr("plot_to_local_path")(a[2]);
                   set_item(a[0], a[1], nb::str("<div><img src='file://{}' /></div>").format(path));
               })
                .arg("self").arg("key").annotate(str_t).arg("plot").annotate(Figure)
                .doc("Convert a plotly figure to a local image file and add to dict.")
                .build();

        ns["plot_to_local_path"] =
            cls.def("plot_to_local_path", [pio, tempfile, os](Args &a) -> nb::object {
                   nb::object image = render(pio, a[1], a[2]);
                   nb::object made = tempfile.attr("mkstemp")("suffix"_a = nb::str(".{}").format(a[2]));
                   os.attr("close")(made[0]);
                   nb::object path = made[1];
                   native::write_file(path, "wb", image);
                   return path;
               })
                .arg("self").arg("plot").annotate(Figure).arg("format", nb::str("png")).annotate(str_t)
                .returns(str_t)
                .doc("Convert a plotly figure to a local temp image file on the\n        file system.")
                .build();

        ns["plot_to_embedded_img"] =
            cls.def("plot_to_embedded_img", [pio, base64](Args &a) -> nb::object {
                   nb::object image = render(pio, a[1], a[2]);
                   nb::object encoded = base64.attr("b64encode")(image).attr("decode")("ascii");
                   return nb::str("<img src=\"data:{};base64,{}\" />").format(media_type(a[2]), encoded);
               })
                .arg("self").arg("plot").annotate(Figure).arg("format", nb::str("png")).annotate(str_t)
                .returns(str_t)
                .doc("Convert a plotly figure to an embeddable HTML IMG.")
                .build();
    });
}

}  // namespace quorl::content::content
