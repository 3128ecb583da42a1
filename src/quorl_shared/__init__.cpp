// The package root: the module initialiser and the start-up body that makes
// the shared singletons in their fixed order.
#include "quorl_shared/modules.h"

namespace quorl::root {

namespace {

constexpr const char *kVersion = "3.2.2";
constexpr const char *kSourceUrl = "https://github.com/quorlai/quorl-shared";

}  // namespace

void init(nb::module_ m) {
    Scope scope("quorl_shared");

    // 1. The web framework's pieces; 2. the package's own modules, in their load order.
    constexpr native::Import kImports[] = {
        {"FastAPI", "fastapi", "FastAPI"},
        {"CORSMiddleware", "fastapi.middleware.cors", "CORSMiddleware"},
        {"APIRoute", "fastapi.routing", "APIRoute"},
        {"const", "quorl_shared.const", nullptr},
        {"App", "quorl_shared._app", "App"},
        {"Config", "quorl_shared._config", "Config"},
        {"Content", "quorl_shared._content", "Content"},
        {"Database", "quorl_shared._db", "Database"},
        {"Ui", "quorl_shared._ui._ui", "Ui"},
        {"Utilities", "quorl_shared._utilities", "Utilities"},
    };
    auto [FastAPI, CORSMiddleware, APIRoute, const_, App, Config, Content, Database, Ui,
          Utilities] = native::bind_imports(m, kImports);

    // 3-5.
    nb::str version(kVersion);
    m.attr("__version__") = version;
    nb::object config = Config();
    m.attr("CONFIG") = config;
    m.attr("ui") = Ui();

    // 6. Operation ids: first tag, "-", route name.
    nb::object unique_id =
        scope.def("_custom_generate_unique_id", [](Args &a) {
                 nb::handle route = a[0];
                 nb::object tag = route.attr("tags")[0];
                 nb::str id = format_empty(tag);
                 return nb::str("{}-{}").format(id, format_empty(route.attr("name")));
             })
            .arg("route").annotate(APIRoute)
            .returns(nb::handle((PyObject *) &PyUnicode_Type))
            .build();
    m.attr("_custom_generate_unique_id") = unique_id;

    // 7. The REST application.
    nb::dict contact;
    contact["email"] = const_.attr("SUPPORT_EMAIL");
    contact["url"] = kSourceUrl;
    nb::object title = nb::str("{} REST API").format(const_.attr("PRODUCT_NAME"));
    nb::object app_api = FastAPI(
        "title"_a = title, "description"_a = const_.attr("PRODUCT_DESCRIPTION"),
        "version"_a = version, "contact"_a = contact,
        "generate_unique_id_function"_a = unique_id);
    m.attr("app_api") = app_api;

    // 8. CORS: everything admitted.
    nb::list star;
    star.append("*");
    app_api.attr("add_middleware")(m.attr("CORSMiddleware"), "allow_origins"_a = star,
                                   "allow_credentials"_a = true,
                                   "allow_methods"_a = nb::list(star),
                                   "allow_headers"_a = nb::list(star));

    // 9. JSON answers leave labelled text/javascript; added last, so it wraps CORS.
    nb::object relabel =
        scope.def("add_content_type_header", [](Args a) -> native::Task {
                 static nb::handle headers_name = native::interned("headers");
                 static nb::handle get_name = native::interned("get");
                 static nb::handle content_type = native::interned("content-type");
                 static nb::handle empty = native::interned("");
                 static nb::handle javascript = native::interned("text/javascript");
                 nb::object response = co_await a[1](a[0]);
                 nb::object headers = response.attr(headers_name);
                 if (is_text(headers.attr(get_name)(content_type, empty), "application/json"))
                     headers[content_type] = javascript;
                 co_return response;
             })
            .arg("request").arg("call_next")
            .build();
    m.attr("add_content_type_header") = app_api.attr("middleware")("http")(relabel);

    // 10-13.
    m.attr("app") = App("api"_a = app_api, "config"_a = config);
    m.attr("db") = Database("config"_a = config, "version"_a = version);
    m.attr("utilities") = Utilities("app_api"_a = app_api);
    m.attr("content") = Content();

    // 14.
    nb::list all;
    for (const char *name : {"app", "app_api", "CONFIG", "content", "db", "ui", "utilities",
                             "__version__"})
        all.append(name);
    m.attr("__all__") = all;
}

}  // namespace quorl::root

extern "C" __attribute__((visibility("default"))) PyObject *PyInit_quorl_shared() {
    return native::init_package(quorl::module_table());
}
