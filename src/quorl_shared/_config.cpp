// quorl_shared._config: the settings model. Each field's default is looked up
// in the settings files and the QUORL_ environment once, when this module is
// imported; the fallback applies where no source gives the key.
#include "quorl_shared/modules.h"

namespace quorl::config {

namespace {

// Chooses only the annotation a field gets in the model; the value that the settings lookup
// returns is not converted by it.
enum class Type { Bool, Int, Str, OptStr, List, Dict };

// Starting points of the path fallbacks.
struct Roots {
    nb::object package_dir;  // folder of this module's file
    nb::object parent_dir;   // its parent
    nb::object home;         // the user's home directory
};

using Fallback = nb::object (*)(const Roots &);

// One row of the settings table. The key serves both as the model's attribute name and as the name
// looked up in the settings, so renaming it changes both.
struct Field {
    const char *key;
    Type type;
    Fallback fallback;  // null: ESTIMATOR_SIZE_LIMIT_BYTES, looked up per instance
};

// Each part becomes one joinpath call on the previous result, so {".output", ".store"} on /srv
// gives /srv/.output/.store. The result is still a path object; fallbacks that need text pass it
// through text_of.
nb::object join(nb::object base, std::initializer_list<const char *> parts) {
    for (const char *p : parts)
        base = base.attr("joinpath")(p);
    return base;
}

nb::object text_of(nb::object path) { return nb::str(path); }

nb::object palette(const Roots &) {
    nb::list colours;
    for (const char *c : {"#AF3D31", "#2C6FBF", "#2A9E35", "#7C308E", "#BCA958", "#3E2599",
                          "#32759B", "#719E10"})
        colours.append(c);
    return colours;
}

// Used when no source gives the key. The maximum below is an inclusive bound, so 40000000 itself
// is accepted and 40000001 is refused when passed to the model.
constexpr long kEstimatorSizeDefault = 30000000;
constexpr long kEstimatorSizeMax = 40000000;

const Field kFields[] = {
    {"DEBUG_MODE", Type::Bool, [](const Roots &) -> nb::object { return nb::bool_(false); }},
    {"DB_ENGINE_URL", Type::OptStr, [](const Roots &) -> nb::object { return nb::none(); }},
    {"DB_ALWAYS_REBUILD", Type::Bool, [](const Roots &) -> nb::object { return nb::bool_(false); }},
    {"DB_USE_TEST_CONFIG", Type::Bool, [](const Roots &) -> nb::object { return nb::bool_(false); }},
    {"DB_ECHO", Type::Bool, [](const Roots &) -> nb::object { return nb::bool_(false); }},
    // Connections per process to a database server: the pool keeps DB_POOL_SIZE
    // open and opens up to DB_MAX_OVERFLOW more under load.
    {"DB_POOL_SIZE", Type::Int, [](const Roots &) -> nb::object { return nb::int_(5); }},
    {"DB_MAX_OVERFLOW", Type::Int, [](const Roots &) -> nb::object { return nb::int_(10); }},
    {"ESTIMATOR_SIZE_LIMIT_BYTES", Type::Int, nullptr},
    {"APP_HOST", Type::Str, [](const Roots &) -> nb::object { return nb::str("localhost"); }},
    {"APP_PORT", Type::Int, [](const Roots &) -> nb::object { return nb::int_(8000); }},
    {"APP_PATH", Type::Str,
     [](const Roots &r) { return join(r.package_dir, {"resources", "_app"}); }},
    {"APP_AUTH_USER", Type::OptStr, [](const Roots &) -> nb::object { return nb::none(); }},
    {"APP_AUTH_PASSWORD", Type::OptStr, [](const Roots &) -> nb::object { return nb::none(); }},
    {"APP_ALLOWED_HOSTS", Type::List, [](const Roots &) -> nb::object { return nb::list(); }},
    {"APP_ALLOWED_ORIGINS", Type::List, [](const Roots &) -> nb::object { return nb::list(); }},
    {"OUTPUT_PATH", Type::Str, [](const Roots &r) { return text_of(join(r.parent_dir, {".output"})); }},
    {"PICKLE_STORE_PATH", Type::Str,
     [](const Roots &r) { return text_of(join(r.parent_dir, {".output", ".store"})); }},
    {"SHOW_CONSOLE_OUTPUT", Type::Bool, [](const Roots &) -> nb::object { return nb::bool_(true); }},
    {"SHOW_CONSOLE_DETAIL", Type::Bool, [](const Roots &) -> nb::object { return nb::bool_(false); }},
    {"SHOW_PROGRESS", Type::Bool, [](const Roots &) -> nb::object { return nb::bool_(true); }},
    {"CAPTURE_DEPENDENCY_LOGGING", Type::Bool,
     [](const Roots &) -> nb::object { return nb::bool_(false); }},
    {"LOG_LEVEL", Type::Str, [](const Roots &) -> nb::object { return nb::str("DEBUG"); }},
    {"LOG_FILE", Type::Str,
     [](const Roots &r) { return text_of(join(r.parent_dir, {".output", "logs", "quorl_{time}.log"})); }},
    {"LOG_FILE_RETENTION", Type::Str, [](const Roots &) -> nb::object { return nb::str("10 days"); }},
    {"AVAILABLE_COLOR_PALLETE", Type::List, palette},
    {"GROUP_COLOR_MAPPING", Type::Dict, [](const Roots &) -> nb::object { return nb::dict(); }},
    {"H2O_FILE_STORE_PATH", Type::Str,
     [](const Roots &) -> nb::object { return nb::str("./.output/.h2o-estimators"); }},
    {"SETTINGS_FILE_ID", Type::OptStr, [](const Roots &) -> nb::object { return nb::none(); }},
    {"DEMOGRAPHIC_ESTIMATION_DATA_DIR", Type::Str,
     [](const Roots &r) { return text_of(join(r.home, {".cache", "quorl_disparity"})); }},
};

nb::object annotation(Type t, nb::handle Optional) {
    switch (t) {
        case Type::Bool: return nb::borrow((PyObject *) &PyBool_Type);
        case Type::Int: return nb::borrow((PyObject *) &PyLong_Type);
        case Type::Str: return nb::borrow((PyObject *) &PyUnicode_Type);
        // Optional[str] lets the None fallback of these settings count as a valid value.
        case Type::OptStr: return Optional[nb::handle((PyObject *) &PyUnicode_Type)];
        case Type::List: return nb::borrow((PyObject *) &PyList_Type);
        case Type::Dict: return nb::borrow((PyObject *) &PyDict_Type);
    }
    return nb::none();
}

}  // namespace

// The order matters: the settings object and the roots must exist before the class body runs,
// since nearly every field's default is computed from them there.
void init(nb::module_ m) {
    Scope scope("quorl_shared._config");

    nb::object Path = native::import_from("pathlib", "Path");
    nb::object Optional = native::import_from("typing", "Optional");
    nb::object Dynaconf = native::import_from("dynaconf", "Dynaconf");
    nb::object BaseModel = native::import_from("pydantic", "BaseModel");
    nb::object FieldFn = native::import_from("pydantic", "Field");
    m.attr("Path") = Path;
    m.attr("Optional") = Optional;
    m.attr("Dynaconf") = Dynaconf;
    m.attr("BaseModel") = BaseModel;
    m.attr("Field") = FieldFn;

    nb::list files;
    files.append("settings.toml");
    files.append(".secrets.toml");
    // Later files override earlier ones, so .secrets.toml wins over settings.toml, and QUORL_
    // variables win over both: QUORL_APP_PORT=9000 replaces the 8000 fallback. With environments
    // on, the files are read by section, such as [default] and [development].
    nb::object settings = Dynaconf("environments"_a = true, "envvar_prefix"_a = "QUORL",
                                   "settings_files"_a = files);
    m.attr("_settings") = settings;

    Roots roots;
    // Needs __file__ to be set on the module already. For /srv/quorl_shared/_config.so the package
    // folder is /srv/quorl_shared and its parent /srv, which puts OUTPUT_PATH at /srv/.output.
    roots.package_dir = Path(m.attr("__file__")).attr("parent");
    roots.parent_dir = roots.package_dir.attr("parent");
    roots.home = Path.attr("home")();

    nb::object config = native::new_class(scope, "Config", nb::make_tuple(BaseModel), [&](nb::dict ns) {
        nb::dict annotations;
        for (const Field &f : kFields) {
            annotations[f.key] = annotation(f.type, Optional);
            if (f.fallback) {
                // The fallback is computed before the lookup, whatever the sources say.
                nb::object fallback = f.fallback(roots);
                // The result becomes a plain class attribute, which pydantic takes as the field's
                // default. Changing the environment after import therefore does not alter it.
                ns[f.key] = settings.attr("get")(f.key, fallback);
                continue;
            }
            // Pydantic calls this for each instance that is not given the value, so the limit
            // follows later changes to the settings object. The lambda holds its own reference to
            // settings, because it outlives this function.
            nb::object factory =
                scope.nested("Config")
                    .def("<lambda>", [settings](Args &) {
                        return settings.attr("get")("ESTIMATOR_SIZE_LIMIT_BYTES", kEstimatorSizeDefault);
                    })
                    .build();
            ns[f.key] = FieldFn("default_factory"_a = factory, "le"_a = kEstimatorSizeMax);
        }
        // Must be in the namespace before the class is created: pydantic's metaclass reads the
        // annotations then to decide which attributes are fields.
        ns["__annotations__"] = annotations;
    });
    m.attr("Config") = config;
}

}  // namespace quorl::config
