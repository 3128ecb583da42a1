// quorl_shared._api._api: the small service routes and the handler that turns
// a ValueError anywhere in the application into a 400 answer.
#include "quorl_shared/modules.h"

namespace quorl::api::api {

namespace {

// Naming this module here also sets the scope in which init defines its Python functions.
constexpr const char *kModule = "quorl_shared._api._api";

// The responses the routes make, bound when the module loads.
struct Bound {
    // A handle owns no reference, and the handlers run long after init and its locals are gone, so
    // whatever is put here must be kept alive separately.
    nb::handle JSONResponse, RedirectResponse;
} g;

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

    // The rows are matched by position with the names unpacked below: adding, removing or moving a
    // row means changing both lists alike, or a name gets bound to the wrong object.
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

    // The imported functions serve as endpoints directly, and what the decorator returns is
    // dropped.
    app_api.attr("get")("/name/new", "tags"_a = tags("utilities"))(get_name_slug);
    app_api.attr("get")("/id/new", "tags"_a = tags("utilities"))(get_new_id);

    nb::handle value_error(PyExc_ValueError);
    // Arguments arrive in the order declared below, so a[0] is the request and a[1] the exception.
    // Args is taken by value because a coroutine copies such parameters into its frame, where they
    // outlive the call that created it.
    nb::object handler =
        scope.def("value_error_exception_handler", [](Args a) -> native::Task {
                 // Only the first argument is answered, with its type unchanged: ValueError("bad
                 // id", 7) gives {"message": "bad id"}. It therefore has to be something JSON can
                 // encode.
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
    // Handlers are looked up along the exception's class hierarchy, so subclasses such as
    // UnicodeDecodeError end here too unless a more specific handler is registered.
    m.attr("value_error_exception_handler") = app_api.attr("exception_handler")(value_error)(handler);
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
                 // Made on the first call and reused by later ones. A request for /hello/Ann
                 // answers {"Hello": "Ann"}.
                 static nb::handle key = native::interned("Hello");
                 nb::dict answer;
                 answer[key] = a[0];
                 co_return answer;
             })
            .arg("name", nb::str("World")).annotate(str_t)
            .doc("Say hello to confirm API communication.")
            .build();
    m.attr("say_hello") = app_api.attr("get")("/hello/{name}", "tags"_a = tags("utilities"))(say_hello);

    // The username comes from the verify_username dependency, which runs first; if it raises, this
    // body is not reached. Args can be a reference here because the body is no coroutine and
    // finishes within the call.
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
