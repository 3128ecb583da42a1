// quorl_shared._app._app: the uvicorn server that runs the REST application
// in a background thread, and the two static sites it mounts.
#include <string_view>

#include "quorl_shared/modules.h"

#include <cerrno>

namespace quorl::app::app {

namespace {

// Serves both the `Scope` opened in init() and the lookups in module_attr(), so the two must name
// the same module.
constexpr const char *kModule = "quorl_shared._app._app";

constexpr const char *kRunInThreadDoc =
    "Run the server in a background thread for the length of a `with` block.\n"
    "\n"
    "        The block is entered once the server listens; when it ends, normally\n"
    "        or by an exception, the server is told to exit and its thread is\n"
    "        joined before the block's exception (if any) passes on.\n"
    "\n"
    "        Example:\n"
    "            with app.run_in_thread():\n"
    "                requests.get(app.root_url() + \"/time/utc\")\n"
    "\n"
    "        Raises RuntimeError when the server cannot start (for instance\n"
    "        when its address is already in use).";

constexpr const char *kStartDoc =
    "Start the server in a background thread and return once it listens.\n"
    "\n"
    "        The server keeps serving until `stop()` is called. Does nothing\n"
    "        when the server has already started.\n"
    "\n"
    "        Example:\n"
    "            app.start()\n"
    "            ...\n"
    "            app.stop()\n"
    "\n"
    "        Raises RuntimeError when the server cannot start (for instance\n"
    "        when its address is already in use).";

// Looks the name up when called, not when the module loads. The functions below fetch `threading`,
// `time`, `Path`, `uvicorn`, `_StaticFiles` and `App` this way, so init() has to keep setting each
// of them on the module.
nb::object module_attr(const char *name) { return native::import_from(kModule, name); }

// Builds the URL from uvicorn's `config`, which the base `__init__` sets, so it works only once
// `App.__init__` has finished.
nb::object root_url(nb::handle self) {
    nb::object config = self.attr("config");
    const char *scheme = truthy(config.attr("is_ssl")) ? "https" : "http";
    // `text` below is a view into this string, so `host` has to stay alive until the format is
    // chosen.
    nb::str host = nb::str(config.attr("host"));
    // An IPv6 literal ("::1") is only a valid URL host inside brackets.
    std::string_view text = host.c_str();
    const char *form = text.find(':') != std::string_view::npos && !text.starts_with('[')
                           ? "{}://[{}]:{}"
                           : "{}://{}:{}";
    return nb::str(form).format(scheme, host, nb::str(config.attr("port")));
}

// Returns the thread unstarted, so that the caller can store it or set up its cleanup around the
// start.
nb::object new_server_thread(nb::handle self) {
    return module_attr("threading").attr("Thread")("target"_a = self.attr("run"));
}

// Polls `started`; when the thread ends without ever setting it (the address
// is taken, the application refused to start) the wait would never end, so it
// raises instead, after joining the ended thread.
void wait_until_started(nb::handle self, nb::handle thread) {
    nb::object sleep = module_attr("time").attr("sleep");
    // One millisecond between polls. Python's sleep releases the GIL, which lets the server thread
    // get on with its startup.
    nb::object pause = nb::float_(0.001);
    while (!truthy(self.attr("started"))) {
        // `started` is read before and after this test because the thread can set it and end
        // between the two reads. Without the second read, a server that ran and stopped very
        // quickly would be reported as one that failed to start.
        if (!truthy(thread.attr("is_alive")())) {
            // It may have started and already ended (should_exit was set).
            if (truthy(self.attr("started")))
                return;
            thread.attr("join")();
            native::raise(PyExc_RuntimeError,
                          nb::str("QuorlAI web server could not start on {}").format(root_url(self)));
        }
        // A signal such as Ctrl-C surfaces here as a Python exception while the server thread is
        // still alive. Callers therefore can't assume that a failed wait means an ended thread.
        sleep(pause);
    }
}

// The flag goes first: uvicorn's loop watches `should_exit`, and a join without it would block for
// as long as the server runs. It may also be called on a thread that has ended and been joined,
// since a repeated join returns at once.
void stop_and_join(nb::handle self, nb::handle thread) {
    self.attr("should_exit") = true;
    thread.attr("join")();
}

// A path segment longer than the file system allows names no file, so it is
// answered as a missing file (404) rather than as a server error.
nb::object lookup_path(Args &a) {
    // The equivalent of super(_StaticFiles, self). The class is named outright rather than taken
    // from the instance's type, which in a subclass would find this same method again and recurse.
    nb::object base = nb::handle((PyObject *) &PySuper_Type)(module_attr("_StaticFiles"), a[0]);
    try {
        return base.attr("lookup_path")(a[1]);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_OSError)) throw;
        nb::object code = e.value().attr("errno");
        // `errno` is None on an OSError raised without a code, so the type is checked before the
        // conversion. Other errors, permission denied for example, go on unchanged.
        if (!(PyLong_Check(code.ptr()) && PyLong_AsLong(code.ptr()) == ENAMETOOLONG)) throw;
        // The same pair Starlette's own lookup returns when nothing matches, so its usual
        // not-found handling takes over.
        return nb::make_tuple("", nb::none());
    }
}

}  // namespace

void init(nb::module_ m) {
    Scope scope(kModule);
    Scope cls = scope.nested("App");

    nb::object contextlib = native::import("contextlib");
    nb::object threading = native::import("threading");
    nb::object time = native::import("time");
    nb::object Path = native::import_from("pathlib", "Path");
    nb::object Optional = native::import_from("typing", "Optional");
    nb::object uvicorn = native::import("uvicorn");
    nb::object FastAPI = native::import_from("fastapi", "FastAPI");
    nb::object StaticFiles = native::import_from("fastapi.staticfiles", "StaticFiles");
    nb::object Config = native::import_from("quorl_shared._config", "Config");
    nb::object AuthStaticFiles =
        native::import_from("quorl_shared._app._auth_static_files", "AuthStaticFiles");
    // These names are set on the module before any method can run, because the methods below
    // capture none of init()'s locals: they are called after it has returned and reach what they
    // need through module_attr().
    m.attr("contextlib") = contextlib;
    m.attr("threading") = threading;
    m.attr("time") = time;
    m.attr("Path") = Path;
    m.attr("Optional") = Optional;
    m.attr("uvicorn") = uvicorn;
    m.attr("FastAPI") = FastAPI;
    m.attr("StaticFiles") = StaticFiles;
    m.attr("Config") = Config;
    m.attr("AuthStaticFiles") = AuthStaticFiles;

    nb::object none_type = nb::borrow((PyObject *) Py_TYPE(Py_None));
    nb::object str_type = nb::borrow((PyObject *) &PyUnicode_Type);

    m.attr("_StaticFiles") = native::new_class(
        scope, "_StaticFiles", nb::make_tuple(StaticFiles), [&](nb::dict ns) {
            ns["__doc__"] = "The static sites' file server: an over-long name is a missing file.";
            ns["lookup_path"] = scope.nested("_StaticFiles")
                                    .def("lookup_path", lookup_path)
                                    .arg("self").arg("path").annotate(str_type)
                                    .build();
        });

    // The outer lambda only fills the class namespace and may use init()'s locals by reference.
    // The lambdas handed to `cls.def` outlive this call, so they must keep their capture lists
    // empty.
    nb::object App = native::new_class(scope, "App", nb::make_tuple(uvicorn.attr("Server")), [&](nb::dict ns) {
        nb::dict annotations;
        annotations["_global_thread"] = Optional[threading.attr("Thread")];
        ns["__annotations__"] = annotations;
        // A class-level default, so stop() can read the attribute on an instance whose start() was
        // never called. start() then shadows it on the instance.
        ns["_global_thread"] = nb::none();

        ns["__init__"] =
            cls.def("__init__", [](Args &a) {
                   nb::handle self = a[0];
                   // Both attributes must be set before the two calls below: `_setup_defaults`
                   // reads `api` and `quorl_config`, and so does `_synced_config`.
                   self.attr("quorl_config") = a[2];
                   self.attr("api") = a[1];
                   self.attr("_setup_defaults")();
                   // Same as super().__init__(config) in the class body.
                   nb::object base = nb::handle((PyObject *) &PySuper_Type)(module_attr("App"), self);
                   // Creates the server state (`config`, `started`, `should_exit`) that
                   // root_url(), start() and stop() rely on.
                   base.attr("__init__")(self.attr("_synced_config")());
               })
                .arg("self").arg("api").annotate(FastAPI).arg("config").annotate(Config)
                .returns(nb::none())
                .doc("Initialize the App and API listener.")
                .build();

        // The server runs in a worker thread; signals belong to the importer.
        ns["install_signal_handlers"] =
            cls.def("install_signal_handlers", [](Args &) {}).arg("self").returns(nb::none()).build();

        ns["root_url"] = cls.def("root_url", [](Args &a) { return root_url(a[0]); })
                             .arg("self")
                             .returns(str_type)
                             .doc("Return the root url for the app as running.")
                             .build();

        ns["_setup_defaults"] =
            cls.def("_setup_defaults", [](Args &a) {
                   nb::handle self = a[0];
                   nb::object api = self.attr("api");
                   nb::object static_files = module_attr("_StaticFiles");
                   // This changes the application the caller passed in. Starlette tries routes in
                   // the order they were added, so routes registered earlier win over the mounts.
                   // The directory is checked when the file server is built, so a missing APP_PATH
                   // makes constructing `App` fail.
                   api.attr("mount")("/app",
                                     static_files("directory"_a = self.attr("quorl_config").attr("APP_PATH"),
                                                  "html"_a = true),
                                     "name"_a = "app");
                   // The module's __file__ is the shared object, so the package
                   // folder comes from the native layer.
                   nb::object docs = module_attr("Path")(native::package_dir())
                                         .attr("joinpath")("resources")
                                         .attr("joinpath")("_apidocs");
                   api.attr("mount")("/apidocs", static_files("directory"_a = docs, "html"_a = true),
                                     "name"_a = "apidocs");
               })
                .arg("self")
                .returns(nb::none())
                .doc("Setup default configuration values.")
                .build();

        // The values are read once, during `__init__`; later changes to `quorl_config` don't reach
        // the uvicorn config. Settings other than these three keep uvicorn's defaults.
        ns["_synced_config"] =
            cls.def("_synced_config", [](Args &a) {
                   nb::handle self = a[0];
                   nb::object quorl_config = self.attr("quorl_config");
                   return module_attr("uvicorn").attr("Config")(
                       "app"_a = self.attr("api"), "host"_a = quorl_config.attr("APP_HOST"),
                       "port"_a = quorl_config.attr("APP_PORT"));
               })
                .arg("self")
                .returns(uvicorn.attr("Config"))
                .doc("Return a uvicorn config object synced with Quorl\n        configuration.")
                .build();

        // Doesn't touch `_global_thread`, so a stop() inside the block only sets the exit flag,
        // and the join is left to the end of the block.
        nb::object run_in_thread =
            cls.def("run_in_thread", [](Args a) -> native::Generator {
                   // An owned reference, unlike the plain handles in the other methods: the
                   // generator is suspended while the `with` block runs and its frame outlives the
                   // call. `Args` is taken by value for the same reason.
                   nb::object self = nb::borrow(a[0]);
                   nb::object thread = new_server_thread(self);
                   // Stays outside the try: if the thread can't be started there is nothing to
                   // stop, and joining an unstarted thread raises an error of its own.
                   thread.attr("start")();
                   // Like try/finally: stop and join however the wait or the block ends.
                   try {
                       wait_until_started(self, thread);
                       // The `with` block runs while the generator is suspended here. An exception
                       // from the block is thrown back in at this point and lands in the catch
                       // below.
                       co_yield nb::none();
                   } catch (...) {
                       stop_and_join(self, thread);
                       throw;
                   }
                   // Reached only when the block ended normally, as the catch above always
                   // rethrows. Being outside the try, a failing join here isn't followed by a
                   // second stop.
                   stop_and_join(self, thread);
               })
                .arg("self")
                .doc(kRunInThreadDoc)
                .build();
        // Turns the generator function into one whose result can be used in a `with` statement.
        ns["run_in_thread"] = contextlib.attr("contextmanager")(run_in_thread);

        ns["start"] = cls.def("start", [](Args &a) {
                             nb::handle self = a[0];
                             if (truthy(self.attr("started")))
                                 return;
                             nb::object thread = new_server_thread(self);
                             // Stored before the thread starts, so that stop() can still find and
                             // join it if the wait below is interrupted.
                             self.attr("_global_thread") = thread;
                             thread.attr("start")();
                             try {
                                 wait_until_started(self, thread);
                             } catch (nb::python_error &) {
                                 // Only a thread that has ended is forgotten; an
                                 // interrupted wait leaves it for stop().
                                 if (!truthy(thread.attr("is_alive")()))
                                     self.attr("_global_thread") = nb::none();
                                 throw;
                             }
                         })
                          .arg("self")
                          .returns(nb::none())
                          .doc(kStartDoc)
                          .build();

        ns["stop"] = cls.def("stop", [](Args &a) {
                            nb::handle self = a[0];
                            // Set even when no thread is stored, which lets stop() also end a
                            // server run by run_in_thread() or by a direct call to `run`.
                            self.attr("should_exit") = true;
                            // None when start() was never called, failed, or was already followed
                            // by a stop(), so repeated calls skip the join.
                            nb::object thread = self.attr("_global_thread");
                            if (!thread.is_none())
                                thread.attr("join")();
                            self.attr("_global_thread") = nb::none();
                        })
                         .arg("self")
                         .returns(nb::none())
                         .doc("Will stop the server if running in the global thread.")
                         .build();
    });
    // `__init__` looks this name up for its super() call, so it must stay bound to this very class
    // for instances to be built.
    m.attr("App") = App;
}

}  // namespace quorl::app::app
