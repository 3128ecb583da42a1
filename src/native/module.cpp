/*
 * Serves the imports of all modules of one table from a single shared object. init_package stores
 * the table in globals, creates the root module, enters it in sys.modules, installs the finder and
 * runs the root's init last. Later imports reach the finder, whose lookup reads those globals:
 * find_spec answers for a listed name, and exec_module runs that entry's init on the new module.
 * The globals must therefore be filled before the finder is made.
 */
#include "native/module.h"

#include <dlfcn.h>

#include <string>
#include <unordered_map>

#include "native/classes.h"
#include "native/coro.h"
#include "native/errors.h"
#include "native/function.h"

namespace native {

namespace {

const ModuleTable *g_table = nullptr;
// The pointers lead into the caller's table, which is not copied, so the table has to outlive the
// finder.
std::unordered_map<std::string, const ModuleEntry *> g_index;
std::string g_so_path, g_package_dir;
PyObject *g_finder = nullptr;

// The -1 means the module keeps its state in globals and does not support sub-interpreters.
// init_package fills in the null name before PyModule_Create reads it.
PyModuleDef root_def = {PyModuleDef_HEAD_INIT, nullptr, nullptr, -1,
                        nullptr, nullptr, nullptr, nullptr, nullptr};

std::string locate_shared_object() {
    Dl_info info;
    // Asks for the address of this very function, so the answer is the library that holds this
    // code. On failure the empty path makes dir_name give "." as the package folder.
    if (!dladdr((void *) &locate_shared_object, &info) || !info.dli_fname)
        return std::string();
    return info.dli_fname;
}

std::string dir_name(const std::string &path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

// Null means "not in the table". A name that is not a str counts as that too, instead of failing
// in the cast, and the callers turn null into None or an ImportError.
const ModuleEntry *lookup(nb::handle name) {
    if (!PyUnicode_Check(name.ptr()))
        return nullptr;
    auto it = g_index.find(nb::cast<std::string>(name));
    return it == g_index.end() ? nullptr : it->second;
}

// Folder of a package of the table: the root folder plus the dotted tail.
std::string folder_of(const ModuleEntry &e) {
    std::string name = e.name;
    std::string root = g_table->entries[0].name;
    // The + 1 skips the dot after the root: with root "a", "a.b.c" gives the tail "b.c" and the
    // folder ends in /b/c, while the root itself has an empty tail and gets the bare folder.
    std::string tail = name.size() > root.size() ? name.substr(root.size() + 1) : "";
    std::string dir = g_package_dir;
    for (char &c : tail)
        if (c == '.')
            c = '/';
    if (!tail.empty())
        dir += "/" + tail;
    return dir;
}

// Code for runpy: calls `target` with no arguments. The bytecode is
// assembled from the interpreter's own opcode table.
nb::object call_trampoline(nb::handle target) {
    nb::object opmap = import_from("dis", "opmap");
    nb::object caches = import_from("opcode", "_inline_cache_entries");
    std::string code;
    auto ins = [&](const char *name, int arg) {
        int op = nb::cast<int>(opmap[name]);
        code.push_back((char) op);
        // The argument has one byte, so it must stay below 256. Each inline cache entry is a
        // two-byte unit right after its instruction: an opcode with 4 entries takes 2 + 8 = 10
        // bytes.
        code.push_back((char) arg);
        int n = nb::cast<int>(caches[nb::int_(op)]);
        for (int i = 0; i < n; ++i) {
            code.push_back(0);
            code.push_back(0);
        }
    };
    // Pushes a null and constant 0 (the target), calls it with no arguments, drops the result and
    // returns constant 1 (None). The two indexes must match the order of co_consts below.
    ins("RESUME", 0);
    ins("PUSH_NULL", 0);
    ins("LOAD_CONST", 0);
    ins("PRECALL", 0);
    ins("CALL", 0);
    ins("POP_TOP", 0);
    ins("LOAD_CONST", 1);
    ins("RETURN_VALUE", 0);

    PyCodeObject *empty = PyCode_NewEmpty(g_so_path.c_str(), "<module>", 1);
    if (!empty)
        rethrow_python();
    nb::object base = nb::steal((PyObject *) empty);
    return base.attr("replace")(
        nb::arg("co_code") = nb::bytes(code.data(), code.size()),
        nb::arg("co_consts") = nb::make_tuple(target, nb::none()),
        nb::arg("co_stacksize") = 3, nb::arg("co_flags") = 0, nb::arg("co_names") = nb::tuple(),
        nb::arg("co_varnames") = nb::tuple(), nb::arg("co_nlocals") = 0,
        nb::arg("co_linetable") = nb::bytes("", 0), nb::arg("co_exceptiontable") = nb::bytes("", 0));
}

nb::object make_finder() {
    Scope scope(g_table->entries[0].name);

    nb::object reader_cls = new_class(scope, "_ResourceReader", nb::make_tuple(), [&](nb::dict ns) {
        Scope s = scope.nested("_ResourceReader");
        ns["__init__"] = s.def("__init__", [](Args &a) {
                              a[0].attr("_folder") = a[1];
                          }).arg("self").arg("folder").build();
        ns["files"] = s.def("files", [](Args &a) {
                           return import_from("pathlib", "Path")(a[0].attr("_folder"));
                       }).arg("self").doc("The package's folder as a traversable path.").build();
    });

    nb::object finder_cls = new_class(scope, "_ModuleFinder", nb::make_tuple(), [&](nb::dict ns) {
        Scope s = scope.nested("_ModuleFinder");
        ns["find_spec"] =
            s.def("find_spec", [](Args &a) -> nb::object {
                 const ModuleEntry *e = lookup(a[1]);
                 if (!e)
                     return nb::none();
                 nb::object spec = import_from("importlib.machinery", "ModuleSpec")(
                     a[1], a[0], nb::arg("origin") = g_so_path.c_str(),
                     nb::arg("is_package") = e->package);
                 // Lets the import system set the module's __file__ from the origin, here the
                 // shared object.
                 spec.attr("has_location") = true;
                 if (e->package) {
                     nb::list locations;
                     locations.append(nb::str(folder_of(*e).c_str()));
                     spec.attr("submodule_search_locations") = locations;
                 }
                 return spec;
             })
                .arg("self").arg("fullname").arg("path", nb::none()).arg("target", nb::none())
                .build();
        ns["create_module"] = s.def("create_module", [](Args &) { return nb::none(); })
                                  .arg("self").arg("spec").build();
        ns["exec_module"] = s.def("exec_module", [](Args &a) {
                                 nb::handle module = a[1];
                                 // Under runpy the name is __main__, which the table does not
                                 // list; get_code covers that case.
                                 const ModuleEntry *e = lookup(module.attr("__name__"));
                                 if (!e)
                                     raise(PyExc_ImportError, "module is not part of this package");
                                 e->init(nb::borrow<nb::module_>(module));
                             }).arg("self").arg("module").build();
        ns["is_package"] = s.def("is_package", [](Args &a) {
                                const ModuleEntry *e = lookup(a[1]);
                                if (!e)
                                    raise(PyExc_ImportError, a[1]);
                                return e->package;
                            }).arg("self").arg("fullname").build();
        ns["get_source"] = s.def("get_source", [](Args &) { return nb::none(); })
                               .arg("self").arg("fullname").build();
        // runpy executes a module through its code object: hand it one that
        // runs the module's init function in the namespace of __main__.
        ns["get_code"] =
            s.def("get_code", [](Args &a) -> nb::object {
                 const ModuleEntry *e = lookup(a[1]);
                 if (!e || e->package)
                     return nb::none();
                 Scope ms(e->name);
                 nb::object run = ms.def("<module>", [e](Args &) {
                                        // __main__ is fetched when the code runs, not when it is
                                        // built, so the init fills the module that stands there at
                                        // that moment.
                                        nb::object main = import_from("sys", "modules")["__main__"];
                                        e->init(nb::borrow<nb::module_>(main));
                                    }).build();
                 return call_trampoline(run);
             }).arg("self").arg("fullname").build();
        ns["get_resource_reader"] =
            s.def("get_resource_reader", [reader_cls](Args &a) -> nb::object {
                 const ModuleEntry *e = lookup(a[1]);
                 if (!e || !e->package)
                     return nb::none();
                 return reader_cls(nb::str(folder_of(*e).c_str()));
             }).arg("self").arg("fullname").build();
    });
    return finder_cls();
}

}  // namespace

nb::str package_dir() { return nb::str(g_package_dir.c_str()); }

PyObject *init_package(const ModuleTable &table) noexcept {
    const char *root_name = table.entries[0].name;
    bool registered = false;
    try {
        static PyObject *nb_anchor = nullptr;
        // The static keeps a repeated call from creating the types twice. nanobind has to be
        // registered before the first type is made.
        if (!nb_anchor) {
            // nanobind keeps its state on a module of its own, out of sight.
            nb_anchor = PyModule_New("quorl_shared._nanobind");
            if (!nb_anchor || !nb::register_module(nb_anchor))
                return nullptr;
            init_function_type();
            init_coro_types();
        }
        g_table = &table;
        for (size_t i = 0; i < table.size; ++i)
            g_index[table.entries[i].name] = &table.entries[i];
        g_so_path = locate_shared_object();
        g_package_dir = dir_name(g_so_path);

        root_def.m_name = root_name;
        nb::module_ root = nb::steal<nb::module_>(PyModule_Create(&root_def));
        if (!root.is_valid())
            return nullptr;
        nb::list path;
        path.append(package_dir());
        root.attr("__path__") = path;
        root.attr("__file__") = nb::str(g_so_path.c_str());
        root.attr("__package__") = nb::str(root_name);

        // The root is entered before its init runs, because importing a submodule from there needs
        // the parent in sys.modules and the finder on sys.meta_path.
        nb::object sys_modules = import_from("sys", "modules");
        sys_modules[root_name] = root;
        registered = true;
        if (!g_finder) {
            // The released reference keeps the finder alive in g_finder, so a repeated call does
            // not insert a second one.
            g_finder = make_finder().release().ptr();
            import_from("sys", "meta_path").attr("insert")(0, nb::handle(g_finder));
        }
        table.entries[0].init(root);
        return root.release().ptr();
    } catch (...) {
        set_error_from_current();
    }
    // The pending error is set aside while the entry is removed and put back afterwards. A failed
    // removal is cleared, so the caller sees the original error.
    if (registered) {
        nb::object err = fetch_error();
        PyObject *modules = PyImport_GetModuleDict();
        if (PyDict_DelItemString(modules, root_name) < 0)
            PyErr_Clear();
        restore_error(err);
    }
    return nullptr;
}

}  // namespace native
