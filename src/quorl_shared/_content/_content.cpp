// quorl_shared._content._content: named report snippets whose item lookup
// expands {{name}} placeholders from the same store, to any depth. Entries
// are stored raw; only lookup through the type expands them.
#include "quorl_shared/modules.h"

namespace quorl::content::content {

namespace {

constexpr const char *kPlaceholder = "{{([a-zA-Z-]+)}}";

struct Default {
    const char *key;
    const char *text;
};

const Default kDefaults[] = {
    {"test", "This is test content *with markup*."},
    {"name", "World"},
    {"hello-world", "Hello, {{name}}!"},
};

// Counts a level against the interpreter's recursion limit, as a Python frame
// would: a placeholder cycle then ends in RecursionError well before the C
// stack runs out, whatever limit the host has set.
class RecursionLevel {
public:
    explicit RecursionLevel(const char *where) {
        if (Py_EnterRecursiveCall(where)) native::rethrow_python();
    }
    RecursionLevel(const RecursionLevel &) = delete;
    RecursionLevel &operator=(const RecursionLevel &) = delete;
    ~RecursionLevel() { Py_LeaveRecursiveCall(); }
};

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

    nb::object re = native::import("re");
    nb::object Path = native::import_from("pathlib", "Path");
    nb::object Dict = native::import_from("typing", "Dict");
    nb::object Union = native::import_from("typing", "Union");
    nb::object pio = native::import("plotly.io");
    nb::object go = native::import("plotly.graph_objects");
    nb::object Ui = native::import_from("quorl_shared._ui", "Ui");
    nb::object Figure = go.attr("Figure");
    // Used only by the plot methods; kept local rather than bound on the module.
    nb::object tempfile = native::import("tempfile");
    nb::object os = native::import("os");
    nb::object base64 = native::import("base64");
    m.attr("re") = re;
    m.attr("Path") = Path;
    m.attr("Dict") = Dict;
    m.attr("Union") = Union;
    m.attr("pio") = pio;
    m.attr("go") = go;
    m.attr("Ui") = Ui;

    nb::handle str_t((PyObject *) &PyUnicode_Type);
    nb::handle dict_t((PyObject *) &PyDict_Type);
    nb::object path_like = Union[nb::make_tuple(str_t, Path)];
    nb::object base = Dict[nb::make_tuple(str_t, str_t)];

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

        ns["__getitem__"] =
            cls.def("__getitem__", [re, dict_t, str_t, scope = cls](Args &a) -> nb::object {
                   RecursionLevel level(" while expanding content placeholders");
                   nb::handle self = a[0];
                   nb::object value = dict_t.attr("__getitem__")(self, a[1]);
                   if (!is_instance(value, str_t)) return value;
                   // Each name goes through the type's own lookup, so inserted text expands too.
                   nb::object expand =
                       scope.def("<lambda>", [self = nb::borrow(self)](Args &b) {
                               RecursionLevel level(" while expanding content placeholders");
                               nb::object name = b[0].attr("group")(1);
                               PyObject *r = PyObject_GetItem(self.ptr(), name.ptr());
                               if (!r) native::rethrow_python();
                               return nb::steal(r);
                           })
                           .arg("match")
                           .build();
                   return re.attr("sub")(kPlaceholder, expand, value);
               })
                .arg("self").arg("key").annotate(str_t)
                .returns(str_t)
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
