// quorl_shared.asgi: the REST application with every route registered, for
// process managers and ASGI servers (`quorl_shared.asgi:app`). Each worker
// imports it once; importing the routes opens the database.
#include "quorl_shared/modules.h"

namespace quorl::asgi {

void init(nb::module_ m) {
    native::import("quorl_shared._api");
    m.attr("app") = native::import_from("quorl_shared", "app_api");
    nb::list all;
    all.append("app");
    m.attr("__all__") = all;
}

}  // namespace quorl::asgi
