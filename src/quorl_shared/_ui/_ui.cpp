// quorl_shared._ui._ui: the output facade. Prints through a rich console when
// the configuration allows it, shows objects in a console or a notebook, turns
// data frames into rich tables and silences standard output for a block.
#include "quorl_shared/_ui/_ui.h"
#include "quorl_shared/modules.h"

#include <utility>

namespace quorl::ui::ui {

// Both Python classes are looked up here, so a call only has to instantiate them.
ConsoleText::ConsoleText()
    : console_(native::import_from("rich.console", "Console")),
      string_io_(native::import_from("io", "StringIO")) {}

// Turns a rich renderable into plain text by printing it into an in-memory stream. The fixed width
// and the disabled terminal features make the result independent of where the process runs. With
// no colour system rich writes no escape codes, and with Jupyter mode off it writes to the stream
// instead of displaying in the notebook.
nb::str ConsoleText::operator()(nb::handle renderable) const {
    nb::object file = string_io_();
    // A console of its own for each text: a shared one would mix threads' output.
    nb::object console = console_("file"_a = file, "width"_a = kTextWidth, "color_system"_a = nb::none(),
                                  "force_terminal"_a = false, "force_jupyter"_a = false,
                                  "force_interactive"_a = false);
    console.attr("print")(renderable);
    // Padding that rich adds to fill the width means nothing in a text.
    nb::list lines;
    // splitlines also drops the newline that print adds at the end, so "ab  \n cd \n" becomes
    // "ab\n cd". Leading spaces stay, since they carry the layout.
    for (nb::handle line : file.attr("getvalue")().attr("splitlines")()) lines.append(line.attr("rstrip")());
    return nb::str(nb::str("\n").attr("join")(lines));
}

// Builds one MIME bundle that holds the text and each richer form that `shown` can give, and the
// front-end picks the one it can render. An IPython HTML object, for example, yields text/plain
// and text/html.
void display_with_text(nb::handle display_module, nb::handle shown, nb::handle text) {
    nb::dict bundle;
    bundle["text/plain"] = text;
    // The forms IPython's formatter would take from the object; each gives None when off.
    for (auto [mime, method] : {std::pair{"text/html", "_repr_html_"},
                                std::pair{"text/markdown", "_repr_markdown_"},
                                std::pair{"text/latex", "_repr_latex_"}}) {
        nb::object form = attr_or_none(shown, method);
        if (form.is_none()) continue;
        nb::object data = form();
        if (!data.is_none()) bundle[mime] = data;
    }
    // raw=True marks the dict as a finished MIME bundle. Without it IPython would format the dict
    // itself as the object to show.
    display_module.attr("display")(bundle, "raw"_a = true);
}

// Escapes the cells and then the labels of both axes (0 for rows, 1 for columns), so markup inside
// data appears as text. The pandas calls change the styler passed in and replace display formats
// set on it earlier. `kind` goes into the attribute unescaped, so it must be a plain class name:
// "wide" gives class="quorl-table wide".
nb::object own_table(nb::handle styler, const char *kind) {
    nb::object table = styler.attr("format")("escape"_a = "html");
    for (int axis : {0, 1}) table = table.attr("format_index")("escape"_a = "html", "axis"_a = axis);
    nb::str classes = nb::str("class=\"quorl-table {}\"").format(kind);
    return table.attr("set_table_attributes")(classes);
}

nb::str escape_html(nb::handle value) {
    // Held for the life of the process: released, never decref'd after finalisation.
    static nb::handle escape = native::import_from("html", "escape").release();
    // str() comes first because html.escape needs a string, so numbers and None are accepted too.
    // Quotes are escaped as well, which lets the result stand inside an attribute: <a "b"> becomes
    // &lt;a &quot;b&quot;&gt;.
    return nb::str(escape(nb::str(value)));
}

namespace {

// Gives a borrowed handle, which is enough for the built-in types passed here because they live as
// long as the interpreter.
nb::handle type_of(PyTypeObject &t) { return nb::handle((PyObject *) &t); }

// Calls fn(*items): the list [x, y] becomes fn(x, y). Both C API calls return a new reference, or
// null with a Python error set, so each result is checked before use and then owned by a nanobind
// object.
nb::object call_with(nb::handle fn, nb::handle items) {
    nb::tuple args = nb::steal<nb::tuple>(PySequence_Tuple(items.ptr()));
    if (!args.is_valid()) native::rethrow_python();
    PyObject *r = PyObject_Call(fn.ptr(), args.ptr(), nullptr);
    if (!r) native::rethrow_python();
    return nb::steal(r);
}

// Cleanup runs in destructors, possibly while an exception unwinds the
// generator frame; a failure there cannot replace that exception.
void report_unraisable(const char *what) noexcept {
    // Hands the pending error to Python's unraisable hook and clears it, with `what` as the
    // context shown beside it. Without a pending error nothing happens.
    if (PyErr_Occurred()) PyErr_WriteUnraisable(nb::str(what).ptr());
}

// The null device, closed when the frame ends.
class DevNull {
public:
    explicit DevNull(nb::object file) : file_(std::move(file)) {}
    // A copy would close the stream in its own destructor while the other object still used it.
    DevNull(const DevNull &) = delete;
    DevNull &operator=(const DevNull &) = delete;
    ~DevNull() {
        // Sets aside an exception that is already in flight, because Python code must not be
        // called with an error pending, and puts it back when the scope ends. It is declared first
        // so that it is destroyed last, after any failure of close has been reported.
        nb::error_scope keep;
        // The C API reports failure through a null result. A C++ exception leaving a destructor
        // would end the process.
        PyObject *r = PyObject_CallMethod(file_.ptr(), "close", nullptr);
        if (r) Py_DECREF(r);
        else report_unraisable("closing the null device");
    }
    const nb::object &file() const { return file_; }

private:
    nb::object file_;
};

// sys.stdout pointed at `target`; the stream current at entry is put back
// when the frame ends, so nested blocks unwind in order.
class StdoutRedirect {
public:
    // The old stream is read in the initialiser list, before the body replaces it. If that
    // assignment throws, the destructor does not run, and there is nothing to put back.
    StdoutRedirect(nb::handle sys, nb::handle target)
        : sys_(nb::borrow(sys)), saved_(sys.attr("stdout")) {
        sys_.attr("stdout") = target;
    }
    // Not copyable, since a copy would restore the stream a second time, possibly after later code
    // had set another one.
    StdoutRedirect(const StdoutRedirect &) = delete;
    StdoutRedirect &operator=(const StdoutRedirect &) = delete;
    // With stream A current, an outer block saves A and installs N1, and an inner one saves N1 and
    // installs N2. Leaving the inner block brings back N1, and leaving the outer one brings back
    // A.
    ~StdoutRedirect() {
        nb::error_scope keep;
        if (PyObject_SetAttrString(sys_.ptr(), "stdout", saved_.ptr()) < 0)
            report_unraisable("restoring sys.stdout");
    }

private:
    // Owning references: while the redirect is active, this may be the last thing that keeps the
    // previous stream alive.
    nb::object sys_, saved_;
};

// Body of a context manager: the part before the yield runs on entry, and the frame's destructors
// do the work of the exit.
native::Generator suppress_stdout_body(Args) {
    nb::object os = native::import("os");
    nb::object sys = native::import("sys");
    nb::object open = native::import_from("builtins", "open");
    DevNull devnull(open(os.attr("devnull"), "w"));
    // Must be declared after devnull. Locals are destroyed in reverse order, so sys.stdout is
    // restored before the null device closes and never refers to a closed file.
    StdoutRedirect redirect(sys, devnull.file());
    // The with block runs while the frame is suspended here. The yielded None is what `as` would
    // bind.
    co_yield nb::none();
}

}  // namespace

void init(nb::module_ m) {
    Scope scope("quorl_shared._ui._ui");
    Scope cls = scope.nested("Ui");

    nb::object contextlib = native::import("contextlib");
    nb::object re = native::import("re");
    nb::object Optional = native::import_from("typing", "Optional");
    nb::object pd = native::import("pandas");
    nb::object importlib_resources = native::import("importlib_resources");
    nb::object display = native::import("IPython.display");
    nb::object Console = native::import_from("rich.console", "Console");
    nb::object Markdown = native::import_from("rich.markdown", "Markdown");
    nb::object Table = native::import_from("rich.table", "Table");
    nb::object resources = native::import("quorl_shared.resources");
    nb::object Html = native::import_from("quorl_shared._ui._html", "Html");
    nb::object IPython = native::import_from("quorl_shared._ui._ipython", "IPython");
    nb::object Logo = native::import_from("quorl_shared._ui._logo", "Logo");
    // The handlers below use their own captured references, so rebinding one of these module
    // attributes later does not change what they call.
    m.attr("contextlib") = contextlib;
    m.attr("re") = re;
    m.attr("Optional") = Optional;
    m.attr("pd") = pd;
    m.attr("importlib_resources") = importlib_resources;
    m.attr("display") = display;
    m.attr("Console") = Console;
    m.attr("Markdown") = Markdown;
    m.attr("Table") = Table;
    m.attr("resources") = resources;
    m.attr("Html") = Html;
    m.attr("IPython") = IPython;
    m.attr("Logo") = Logo;

    nb::handle str_t = type_of(PyUnicode_Type);
    nb::handle bool_t = type_of(PyBool_Type);
    nb::object DataFrame = pd.attr("DataFrame");
    nb::object literal = native::import_from("rich.text", "Text");
    ConsoleText console_text;

    // Handlers capture what they need by value, because they are called long after the locals of
    // init are gone.
    m.attr("Ui") = native::new_class(scope, "Ui", nb::make_tuple(), [&](nb::dict ns) {
        ns["__doc__"] = "UI base class for QuorlAI.";
        ns["NA_REP"] = "";

        ns["__init__"] =
            cls.def("__init__", [Html, Logo, IPython, Console](Args &a) {
                   nb::handle self = a[0];
                   self.attr("html") = Html();
                   self.attr("logo") = Logo();
                   self.attr("ipython") = IPython();
                   self.attr("console") = Console();
                   // Decided once per instance; show and init_notebook read the stored answer.
                   self.attr("is_in_ipynb") = self.attr("_is_in_ipynb")();
               })
                .arg("self")
                .build();

        ns["_is_in_ipynb"] = native::staticmethod(
            cls.def("_is_in_ipynb", [](Args &) {
                   nb::object config;
                   try {
                       // Imported here: in this module `IPython` names the logo class.
                       nb::object get_ipython = native::import_from("IPython", "get_ipython");
                       config = get_ipython().attr("config");
                   } catch (nb::python_error &e) {
                       // No IPython, or no shell running (get_ipython() gives None).
                       if (e.matches(PyExc_ImportError) || e.matches(PyExc_AttributeError))
                           return false;
                       throw;
                   }
                   // The result is 1 for present, 0 for absent and -1 when the lookup itself
                   // raised. A shell without the kernel's entry, such as a terminal one, therefore
                   // gives False.
                   int found = PySequence_Contains(config.ptr(), nb::str("IPKernelApp").ptr());
                   if (found < 0) native::rethrow_python();
                   return found == 1;
               })
                .returns(bool_t)
                .doc("Determine whether we're in a Jupyter Notebook by checking for the existence of a kernel.")
                .build());

        // Shared by print and print_debug, so both obey the same setting, which is read again on
        // each call. The text reaches rich unchanged, so console markup in it takes effect:
        // "[bold]x[/bold]" prints a bold x.
        auto gated_print = [](Args &a) {
            nb::handle self = a[0];
            if (!truthy(self.attr("_show_console_output")())) return;
            self.attr("console").attr("print")(a[1]);
        };
        ns["print"] =
            cls.def("print", gated_print)
                .arg("self").arg("text")
                .doc("Print text to console or notebook via Rich, when SHOW_CONSOLE_OUTPUT is True.")
                .build();
        ns["print_debug"] =
            cls.def("print_debug", gated_print)
                .arg("self").arg("text")
                .doc("Print debug text to console or notebook via Rich, when SHOW_CONSOLE_OUTPUT is True.")
                .build();

        ns["print_markdown"] =
            cls.def("print_markdown", [Markdown](Args &a) {
                   nb::handle self = a[0];
                   // Checked before the Markdown object is built, so nothing is parsed when output
                   // is off.
                   if (!truthy(self.attr("_show_console_output")())) return;
                   self.attr("console").attr("print")(Markdown(a[1]));
               })
                .arg("self").arg("markdown").annotate(str_t)
                .doc("Print markdown to the console or notebook via Rich when SHOW_CONSOLE_OUTPUT is True.")
                .build();

        ns["clean_string"] =
            cls.def("clean_string", [re](Args &a) {
                   // Newlines become spaces first, so that the substitution can merge them with
                   // their neighbours: " a\n\n  b " turns into "a    b" after strip and then into
                   // "a b". Tabs inside the text are kept.
                   nb::object text = a[1].attr("replace")("\n", " ").attr("strip")();
                   return re.attr("sub")(" +", " ", text);
               })
                .arg("self").arg("val").annotate(str_t)
                .returns(str_t)
                .doc("Clean a string for display in the UI.")
                .build();

        ns["_show_console_output"] =
            cls.def("_show_console_output", [](Args &) {
                   // Taken at each call: the package root makes CONFIG after this module loads.
                   nb::object root = native::import("quorl_shared");
                   // Fetched through the C API to tell a missing name from other failures. A
                   // missing CONFIG is reported as the ImportError that a from-import would give,
                   // while other errors pass through unchanged.
                   PyObject *config = PyObject_GetAttrString(root.ptr(), "CONFIG");
                   if (!config) {
                       if (!PyErr_ExceptionMatches(PyExc_AttributeError)) native::rethrow_python();
                       PyErr_Clear();
                       native::raise(PyExc_ImportError,
                                     "cannot import name 'CONFIG' from 'quorl_shared'");
                   }
                   return truthy(nb::steal(config).attr("SHOW_CONSOLE_OUTPUT"));
               })
                .arg("self")
                .returns(bool_t)
                .doc("Return True if console output should be shown based on configuration.")
                .build();

        // The first match wins: an object's own callable show, then an HTML table for a data frame
        // in a notebook, then the console. SHOW_CONSOLE_OUTPUT is not consulted here.
        ns["show"] =
            cls.def("show", [DataFrame, display, console_text](Args &a) {
                   nb::handle self = a[0], obj = a[1];
                   nb::object own_show = attr_or_none(obj, "show");
                   if (truthy(own_show) && PyCallable_Check(own_show.ptr())) {
                       own_show();
                       return;
                   }
                   // Subclasses of DataFrame count too. A negative result means the check raised.
                   int is_frame = PyObject_IsInstance(obj.ptr(), DataFrame.ptr());
                   if (is_frame < 0) native::rethrow_python();
                   if (is_frame && truthy(self.attr("is_in_ipynb"))) {
                       display_with_text(display, display.attr("HTML")(obj.attr("to_html")()),
                                         console_text(obj));
                       return;
                   }
                   self.attr("console").attr("print")(obj);
               })
                .arg("self").arg("obj")
                .doc("Display an object smartly depending on environment and object type.")
                .build();

        // contextmanager wraps the generator function first and staticmethod goes outside it, so
        // `with Ui.suppress_stdout():` works without an instance, and each call starts a fresh
        // generator.
        ns["suppress_stdout"] = native::staticmethod(contextlib.attr("contextmanager")(
            cls.def("suppress_stdout", suppress_stdout_body)
                .doc("Suppress output to stdout from any source.")
                .build()));

        ns["init_notebook"] =
            cls.def("init_notebook", [importlib_resources, resources, display](Args &a) {
                   // Outside a notebook this does nothing, and the style sheet is not even read.
                   if (!truthy(a[0].attr("is_in_ipynb"))) return;
                   // Read at each call, so an edited style sheet shows without a restart.
                   nb::object css = importlib_resources.attr("files")(resources)
                                        .attr("joinpath")("ipynb.css")
                                        .attr("read_text")();
                   nb::object style = nb::str("<style>") + css + nb::str("</style>");
                   // A style sheet has nothing to say in text, so its text is empty
                   // rather than the display object's repr.
                   display_with_text(display, display.attr("HTML")(style), nb::str(""));
               })
                .arg("self")
                .doc("Initialize notebook for QuorlAI look-and-feel.")
                .build();

        // Fills the table it is given and returns that same object, so a caller can set title and
        // styles beforehand. The table should have no columns yet, since rich assigns cells from
        // the first column on. Columns x and y with rows (5, 6) and (7, 8) give the headings "",
        // x, y and the rows 0, 5, 6 and 1, 7, 8.
        ns["df_to_table"] =
            cls.def("df_to_table", [literal](Args &a) {
                   nb::handle df = a[1], table = a[2], index_name = a[4];
                   bool show_index = truthy(a[3]);
                   if (show_index) {
                       // None and an empty name both give a blank heading. This column is added
                       // before the frame's own, matching the position cell that leads each row.
                       nb::object header = truthy(index_name) ? nb::str(index_name) : nb::str("");
                       table.attr("add_column")(literal(header));
                   }
                   // Labels and cells come from data: rich texts, shown as written
                   // instead of read as console markup, which would hide brackets,
                   // fail on a stray closing tag, or make links in a notebook.
                   for (nb::handle label : df.attr("columns"))
                       table.attr("add_column")(literal(nb::str(label)));
                   nb::object add_row = table.attr("add_row");
                   size_t position = 0;
                   // Rows are numbered by position, not by the frame's index labels.
                   for (nb::handle row : df.attr("values").attr("tolist")()) {
                       nb::list cells;
                       // The position is digits only, so it needs no wrapping as literal text.
                       if (show_index) cells.append(nb::str(nb::int_(position)));
                       // Each value is shown as str() gives it, so None appears as "None" and a
                       // float NaN as "nan".
                       for (nb::handle value : row) cells.append(literal(nb::str(value)));
                       // add_row takes one positional argument per cell, so the list has to be
                       // unpacked.
                       call_with(add_row, cells);
                       ++position;
                   }
                   // The argument is only a handle, so a new reference is taken for the return
                   // value.
                   return nb::borrow(table);
               })
                .arg("self")
                .arg("df").annotate(DataFrame)
                .arg("rich_table").annotate(Table)
                .arg("show_index", nb::bool_(true)).annotate(bool_t)
                .arg("index_name", nb::none()).annotate(Optional[str_t])
                .returns(Table)
                .doc("Convert a pandas.DataFrame obj into a rich.Table obj.")
                .build();
    });
}

}  // namespace quorl::ui::ui
