// quorl_shared._api: importing it registers the REST routes on app_api and
// opens the database for the request sessions.
#include "quorl_shared/modules.h"

namespace quorl::api {

void init(nb::module_ m) {
    const char *const from_types[] = {"get_name_slug", "get_new_id"};
    for (const char *name : from_types) m.attr(name) = native::import_from("quorl_shared.types", name);

    struct From {
        const char *module;
        const char *name;
    };
    // In load order: the service routes, the session factory, then the routes that use it.
    const From from_modules[] = {
        {"quorl_shared._api._api", "app_redirect"},
        {"quorl_shared._api._api", "get_current_user"},
        {"quorl_shared._api._api", "say_hello"},
        {"quorl_shared._api._api_shared", "get_db"},
        {"quorl_shared._api._data", "data_upload"},
        {"quorl_shared._api._data", "data_upload_supported_types"},
        {"quorl_shared._api._log", "get_log"},
    };
    for (const From &f : from_modules) m.attr(f.name) = native::import_from(f.module, f.name);
    // The routes that show, give back and delete what is stored.
    native::import("quorl_shared._api._data_store");

    nb::list all;
    for (const char *name : {"app_redirect", "get_current_user", "get_db", "get_log", "get_name_slug",
                             "get_new_id", "say_hello", "data_upload", "data_upload_supported_types"})
        all.append(name);
    m.attr("__all__") = all;
}

}  // namespace quorl::api
