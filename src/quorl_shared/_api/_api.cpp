// quorl_shared._api._api: the small service routes and the handler that turns
// a ValueError anywhere in the application into a 400 answer.
#include "quorl_shared/modules.h"

namespace quorl::api::api {

namespace {

constexpr const char *kModule = "quorl_shared._api._api";

nb::list tags(const char *tag) {
    nb::list l;
    l.append(tag);
    return l;
}

}  // namespace

void init(nb::module_ m) {
    Scope scope(kModule);
    nb::handle str_t((PyObject *) &PyUnicode_Type);

    nb::object Depends = native::import_from("fastapi", "Depends");
    nb::object Request = native::import_from("fastapi", "Request");
    nb::object JSONResponse = native::import_from("fastapi.responses", "JSONResponse");
    nb::object RedirectResponse = native::import_from("fastapi.responses", "RedirectResponse");
    nb::object app_api = native::import_from("quorl_shared", "app_api");
    nb::object verify_username =
        native::import_from("quorl_shared._app._auth_static_files", "verify_username");
    nb::object get_name_slug = native::import_from("quorl_shared.types", "get_name_slug");
    nb::object get_new_id = native::import_from("quorl_shared.types", "get_new_id");
    m.attr("Depends") = Depends;
    m.attr("Request") = Request;
    m.attr("JSONResponse") = JSONResponse;
    m.attr("RedirectResponse") = RedirectResponse;
    m.attr("app_api") = app_api;
    m.attr("verify_username") = verify_username;
    m.attr("get_name_slug") = get_name_slug;
    m.attr("get_new_id") = get_new_id;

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
                 co_return native::import_from(kModule, "JSONResponse")("status_code"_a = 400,
                                                                         "content"_a = content);
             })
            .arg("request").annotate(Request)
            .arg("exc").annotate(value_error)
            .build();
    m.attr("value_error_exception_handler") = app_api.attr("exception_handler")(value_error)(handler);
    // The framework fixes its handlers when it first serves; a host that
    // served before importing this module gets the stack rebuilt with them.
    if (!app_api.attr("middleware_stack").is_none())
        app_api.attr("middleware_stack") = nb::none();

    nb::object app_redirect =
        scope.def("app_redirect", [](Args) -> native::Task {
                 co_return native::import_from(kModule, "RedirectResponse")("/app");
             })
            .build();
    m.attr("app_redirect") = app_api.attr("get")("/", "tags"_a = tags("navigation"))(app_redirect);

    nb::object say_hello =
        scope.def("say_hello", [](Args a) -> native::Task {
                 nb::dict answer;
                 answer["Hello"] = a[0];
                 co_return answer;
             })
            .arg("name", nb::str("World")).annotate(str_t)
            .doc("Say hello to confirm API communication.")
            .build();
    m.attr("say_hello") = app_api.attr("get")("/hello/{name}", "tags"_a = tags("utilities"))(say_hello);

    nb::object get_current_user =
        scope.def("get_current_user", [](Args &a) {
                 nb::dict answer;
                 answer["username"] = a[0];
                 return answer;
             })
            .arg("username", Depends(verify_username)).annotate(str_t)
            .build();
    m.attr("get_current_user") =
        app_api.attr("get")("/me", "tags"_a = tags("users"))(get_current_user);
}

}  // namespace quorl::api::api
