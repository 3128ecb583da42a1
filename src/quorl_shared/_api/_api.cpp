// quorl_shared._api._api: the small service routes, the handler that turns
// a ValueError anywhere in the application into a 400 answer, and the one
// that turns an unreachable database into a 503.
#include "quorl_shared/modules.h"

namespace quorl::api::api {

namespace {

// Naming this module here also sets the scope in which init defines its Python functions.
constexpr const char *kModule = "quorl_shared._api._api";

// The responses the routes make, bound when the module loads.
struct Bound {
    nb::handle JSONResponse, RedirectResponse;
    nb::handle DBAPIError, OperationalError, PoolTimeout, log;
} g;

// The database could not be reached or had no connection to give: the server
// is down or restarting, the connection dropped, the pool is exhausted. Such a
// request can be tried again as it stands. SQLite raises OperationalError for
// faults of the statement too, so there only its busy answers count.
bool database_unreachable(nb::handle exc) {
    if (is_instance(exc, g.PoolTimeout)) return true;
    if (!is_instance(exc, g.DBAPIError)) return false;
    if (truthy(exc.attr("connection_invalidated"))) return true;
    if (!is_instance(exc, g.OperationalError)) return false;
    nb::object code = attr_or_none(exc.attr("orig"), "sqlite_errorcode");
    if (code.is_none()) return true;
    long long c = nb::cast<long long>(code) & 0xff;
    return c == 5 || c == 6;  // SQLITE_BUSY, SQLITE_LOCKED
}

// The driver's first line: its messages run over several lines, and a log
// line per failed request is what stays readable through an outage.
nb::str first_line(nb::handle exc) {
    nb::object orig = attr_or_none(exc, "orig");
    nb::object text = str_of(orig.is_none() ? exc : nb::handle(orig)).attr("strip")();
    nb::list lines = nb::borrow<nb::list>(text.attr("splitlines")());
    nb::object line = nb::len(lines) ? nb::object(lines[0]) : nb::object(nb::str(""));
    return nb::str("{}: {}").format(nb::str(nb::handle(exc.type().attr("__name__"))), line);
}

// Builds a fresh list on each call, so no two routes share a mutable tags list.
nb::list tags(const char *tag) {
    nb::list l;
    l.append(tag);
    return l;
}

}  // namespace

void init(nb::module_ m) {
    Scope scope(kModule);
    nb::handle str_t((PyObject *) &PyUnicode_Type);

    constexpr native::Import kImports[] = {
        {"Depends", "fastapi", "Depends"},
        {"Request", "fastapi", "Request"},
        {"JSONResponse", "fastapi.responses", "JSONResponse"},
        {"RedirectResponse", "fastapi.responses", "RedirectResponse"},
        {"app_api", "quorl_shared", "app_api"},
        {"verify_username", "quorl_shared._app._auth_static_files", "verify_username"},
        {"get_name_slug", "quorl_shared.types", "get_name_slug"},
        {"get_new_id", "quorl_shared.types", "get_new_id"},
    };
    auto [Depends, Request, JSONResponse, RedirectResponse, app_api, verify_username,
          get_name_slug, get_new_id] = native::bind_imports(m, kImports);
    g.JSONResponse = native::keep(JSONResponse);
    g.RedirectResponse = native::keep(RedirectResponse);

    app_api.attr("get")("/name/new", "tags"_a = tags("utilities"))(get_name_slug);
    app_api.attr("get")("/id/new", "tags"_a = tags("utilities"))(get_new_id);

    nb::handle value_error(PyExc_ValueError);
    nb::object handler =
        scope.def("value_error_exception_handler", [](Args a) -> native::Task {
                 nb::tuple args = nb::borrow<nb::tuple>(a[1].attr("args"));
                 // A bare ValueError has no first argument; its text (empty) stands in.
                 nb::object message = nb::len(args) > 0 ? nb::object(args[0]) : nb::object(nb::str(a[1]));
                 nb::dict content;
                 content["message"] = message;
                 co_return g.JSONResponse("status_code"_a = 400, "content"_a = content);
             })
            .arg("request").annotate(Request)
            .arg("exc").annotate(value_error)
            .build();
    m.attr("value_error_exception_handler") = app_api.attr("exception_handler")(value_error)(handler);

    // A database outage answers 503 with Retry-After and one log line, and no
    // traceback per request; other database errors go on to the framework.
    g.DBAPIError = native::keep(native::import_from("sqlalchemy.exc", "DBAPIError"));
    g.OperationalError = native::keep(native::import_from("sqlalchemy.exc", "OperationalError"));
    g.PoolTimeout = native::keep(native::import_from("sqlalchemy.exc", "TimeoutError"));
    g.log = native::keep(native::import_from("logging", "getLogger")("uvicorn.error"));
    nb::object unreachable =
        scope.def("_database_unreachable_handler", [](Args a) -> native::Task {
                 nb::handle request = a[0], exc = a[1];
                 if (!database_unreachable(exc)) native::raise_object(exc);
                 g.log.attr("warning")("Database unreachable: %s %r answered 503 (%s)",
                                       request.attr("method"), request.attr("url").attr("path"),
                                       first_line(exc));
                 nb::dict content, headers;
                 content["detail"] = "The database cannot be reached; nothing was stored. "
                                     "Try again later.";
                 headers["Retry-After"] = kRetryAfterSeconds;
                 co_return g.JSONResponse("status_code"_a = 503, "content"_a = content,
                                          "headers"_a = headers);
             })
            .arg("request").annotate(Request)
            .arg("exc")
            .build();
    app_api.attr("exception_handler")(g.DBAPIError)(unreachable);
    app_api.attr("exception_handler")(g.PoolTimeout)(unreachable);
    // The framework fixes its handlers when it first serves; a host that
    // served before importing this module gets the stack rebuilt with them.
    if (!app_api.attr("middleware_stack").is_none())
        app_api.attr("middleware_stack") = nb::none();

    nb::object app_redirect =
        scope.def("app_redirect", [](Args) -> native::Task {
                 co_return g.RedirectResponse("/app");
             })
            .build();
    m.attr("app_redirect") = app_api.attr("get")("/", "tags"_a = tags("navigation"))(app_redirect);

    nb::object say_hello =
        scope.def("say_hello", [](Args a) -> native::Task {
                 static nb::handle key = native::interned("Hello");
                 nb::dict answer;
                 answer[key] = a[0];
                 co_return answer;
             })
            .arg("name", nb::str("World")).annotate(str_t)
            .doc("Say hello to confirm API communication.")
            .build();
    m.attr("say_hello") = app_api.attr("get")("/hello/{name}", "tags"_a = tags("utilities"))(say_hello);

    nb::object get_current_user =
        scope.def("get_current_user", [](Args &a) {
                 static nb::handle key = native::interned("username");
                 nb::dict answer;
                 answer[key] = a[0];
                 return answer;
             })
            .arg("username", Depends(verify_username)).annotate(str_t)
            .build();
    m.attr("get_current_user") =
        app_api.attr("get")("/me", "tags"_a = tags("users"))(get_current_user);
}

}  // namespace quorl::api::api
