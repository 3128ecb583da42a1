// quorl_shared._app._auth_static_files: the HTTP Basic check and a static-file
// application that runs it before serving.
#include <atomic>

#include "quorl_shared/modules.h"

namespace quorl::app::auth_static_files {

namespace {

constexpr const char *kModule = "quorl_shared._app._auth_static_files";

nb::object module_attr(const char *name) { return native::import_from(kModule, name); }

// What the check uses on every call, bound when the module loads.
// compare_digest is read off `secrets` at each call, as `secrets.compare_digest`
// in Python would be.
struct Bound {
    nb::handle security, secrets, HTTPException, unauthorized;
} g;

// str.encode("utf8"), with the same errors.
nb::object utf8(nb::handle text) {
    if (!PyUnicode_Check(text.ptr()))
        return text.attr("encode")("utf8");
    PyObject *b = PyUnicode_AsUTF8String(text.ptr());
    if (!b)
        native::rethrow_python();
    return nb::steal(b);
}

// The expected credential as bytes, or nothing when the setting has no usable
// value: an unset (or empty, or non-text) setting must never match anything.
bool expected_bytes(nb::handle value, nb::object &out) {
    if (!PyUnicode_Check(value.ptr()) || PyUnicode_GetLength(value.ptr()) == 0)
        return false;
    out = value.attr("encode")("utf8");
    return true;
}

// A value the settings library typed as something other than text (an
// unquoted 123456 in the environment arrives as an int) never matches. The
// refusals alone do not say why, so the first check that meets one says it,
// once per setting and process; the value itself is never shown.
std::atomic<bool> user_reported{false};
std::atomic<bool> password_reported{false};

void report_if_not_text(const char *key, nb::handle value, std::atomic<bool> &reported) {
    if (value.is_none() || PyUnicode_Check(value.ptr()) || reported.exchange(true))
        return;
    nb::object type_name = nb::handle((PyObject *) Py_TYPE(value.ptr())).attr("__name__");
    native::import("logging").attr("getLogger")(kModule).attr("warning")(
        nb::str("{0} is set, but the settings read it as {1}, not text, so every login is "
                "refused. Quote the value to keep it text: QUORL_{0}='\"...\"' (or "
                "QUORL_{0}='@str ...') in the environment, {0} = \"...\" in settings.toml "
                "or .secrets.toml.")
            .format(key, type_name));
}

// compare_digest against the setting; with no setting the comparison still
// runs (against the received bytes) so both always take their time.
bool matches(nb::handle compare_digest, nb::handle received, nb::handle setting) {
    nb::object expected;
    bool usable = expected_bytes(setting, expected);
    bool same = nb::cast<bool>(compare_digest(received, usable ? expected : nb::borrow(received)));
    return usable && same;
}

}  // namespace

void init(nb::module_ m) {
    Scope scope(kModule);

    constexpr native::Import kImports[] = {
        {"secrets", "secrets", nullptr},
        {"HTTPException", "fastapi", "HTTPException"},
        {"Request", "fastapi", "Request"},
        {"status", "fastapi", "status"},
        {"HTTPBasic", "fastapi.security", "HTTPBasic"},
        {"StaticFiles", "fastapi.staticfiles", "StaticFiles"},
    };
    auto [secrets, HTTPException, Request, status, HTTPBasic, StaticFiles] =
        native::bind_imports(m, kImports);

    nb::object security = HTTPBasic();
    m.attr("security") = security;
    g.security = native::keep(security);
    g.secrets = native::keep(secrets);
    g.HTTPException = native::keep(HTTPException);
    g.unauthorized = native::keep(status.attr("HTTP_401_UNAUTHORIZED"));

    nb::object verify_username =
        scope.def("verify_username", [](Args a) -> native::Task {
                 static nb::handle root = native::interned("quorl_shared");
                 static nb::handle config_name = native::interned("CONFIG");
                 static nb::handle user_name = native::interned("APP_AUTH_USER");
                 static nb::handle password_name = native::interned("APP_AUTH_PASSWORD");
                 static nb::handle username_name = native::interned("username");
                 static nb::handle password_attr = native::interned("password");
                 static nb::handle compare_digest_name = native::interned("compare_digest");
                 nb::object credentials = co_await g.security(a[0]);
                 if (!nb::cast<bool>(nb::bool_(credentials)))
                     native::raise(PyExc_AssertionError, "no HTTP Basic credentials");
                 nb::object username = credentials.attr(username_name);
                 nb::object user_bytes = utf8(username);
                 nb::object password_bytes = utf8(credentials.attr(password_attr));

                 // CONFIG is made by the package root after this module loads.
                 nb::object config = native::import_name(root, config_name);
                 nb::object compare_digest = g.secrets.attr(compare_digest_name);
                 // Both comparisons run whatever the first gives.
                 nb::object expected_user = config.attr(user_name);
                 nb::object expected_password = config.attr(password_name);
                 bool user_ok = matches(compare_digest, user_bytes, expected_user);
                 bool password_ok = matches(compare_digest, password_bytes, expected_password);
                 report_if_not_text("APP_AUTH_USER", expected_user, user_reported);
                 report_if_not_text("APP_AUTH_PASSWORD", expected_password, password_reported);
                 if (!(user_ok && password_ok)) {
                     nb::dict headers;
                     headers["WWW-Authenticate"] = "Basic";
                     native::raise_object(g.HTTPException(
                         "status_code"_a = g.unauthorized,
                         "detail"_a = "Incorrect email or password", "headers"_a = headers));
                 }
                 co_return username;
             })
            .arg("request").annotate(Request)
            .returns(nb::borrow((PyObject *) &PyUnicode_Type))
            .build();
    m.attr("verify_username") = verify_username;

    Scope cls = scope.nested("AuthStaticFiles");
    m.attr("AuthStaticFiles") =
        native::new_class(scope, "AuthStaticFiles", nb::make_tuple(StaticFiles), [&](nb::dict ns) {
            ns["__init__"] =
                cls.def("__init__", [](Args &a) {
                       nb::object base = nb::handle((PyObject *) &PySuper_Type)(
                           module_attr("AuthStaticFiles"), a[0]);
                       base.attr("__init__")(*a.varargs(), **a.varkw());
                   })
                    .arg("self").varargs("args").varkw("kwargs")
                    .returns(nb::none())
                    .build();

            ns["__call__"] =
                cls.def("__call__", [](Args a) -> native::Task {
                       nb::handle scope_ = a[1];
                       nb::object type = scope_["type"];
                       if (!nb::cast<bool>(nb::bool_(type.equal(nb::str("http")))))
                           native::raise(PyExc_AssertionError, "AuthStaticFiles serves HTTP only");
                       nb::object request = module_attr("Request")(scope_, a[2]);
                       // A refusal leaves here and nothing is served.
                       co_await module_attr("verify_username")(request);
                       nb::object base = nb::handle((PyObject *) &PySuper_Type)(
                           module_attr("AuthStaticFiles"), a[0]);
                       co_await base.attr("__call__")(scope_, a[2], a[3]);
                       co_return nb::none();
                   })
                    .arg("self").arg("scope").arg("receive").arg("send")
                    .returns(nb::none())
                    .build();
        });
}

}  // namespace quorl::app::auth_static_files
