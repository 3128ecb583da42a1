// Init functions of the package's modules (one per module file).
#pragma once

#include "quorl_shared/common.h"

#include <functional>

namespace quorl {
namespace root { void init(nb::module_ m); }
namespace const_ { void init(nb::module_ m); }
namespace config { void init(nb::module_ m); }
namespace utilities { void init(nb::module_ m); }
namespace db {
void init(nb::module_ m);
// `work` on the cached session of `handle` (a Database), under its
// session_lock. A failure rolls the session back, so that the next use works,
// before the error goes on; a transaction that `work` opened is ended.
nb::object on_session(nb::handle handle, const std::function<nb::object(nb::handle)> &work);
// Loads what a flush left expired on `obj` (values the database chose), so no
// later attribute read goes to the session from another thread.
void load_expired(nb::handle session, nb::handle obj);
}
namespace orm { void init(nb::module_ m); }
namespace resources { void init(nb::module_ m); }
namespace resources::xlsx { void init(nb::module_ m); }
namespace resources::update { void init(nb::module_ m); }
namespace ui { void init(nb::module_ m); }
namespace ui::ui { void init(nb::module_ m); }
namespace ui::html { void init(nb::module_ m); }
namespace ui::ipython { void init(nb::module_ m); }
namespace ui::logo { void init(nb::module_ m); }
namespace content { void init(nb::module_ m); }
namespace content::default_ { void init(nb::module_ m); }
namespace content::content { void init(nb::module_ m); }
namespace app { void init(nb::module_ m); }
namespace app::app { void init(nb::module_ m); }
namespace app::auth_static_files { void init(nb::module_ m); }
namespace types { void init(nb::module_ m); }
namespace types::types_shared { void init(nb::module_ m); }
namespace types::quorl_type { void init(nb::module_ m); }
namespace types::blob { void init(nb::module_ m); }
namespace types::log {
void init(nb::module_ m);
// The log query of Log.get and GET /log: entries filtered on quorl_id (when
// truthy) and for_display (when a bool), oldest first, at most `cap` (when truthy).
nb::object query(nb::handle session, nb::handle entry, nb::handle quorl_id, nb::handle cap,
                 nb::handle for_display);
}
namespace types::log_entry { void init(nb::module_ m); }
namespace types::log_level { void init(nb::module_ m); }
namespace types::perf_report { void init(nb::module_ m); }
namespace api {
void init(nb::module_ m);
// Seconds a client is asked to wait after a 503 for a database it could not use.
constexpr const char *kRetryAfterSeconds = "5";
}  // namespace api
namespace api::api { void init(nb::module_ m); }
namespace api::api_shared { void init(nb::module_ m); }
namespace api::data { void init(nb::module_ m); }
namespace api::data_store { void init(nb::module_ m); }
namespace api::log { void init(nb::module_ m); }
namespace asgi { void init(nb::module_ m); }

// Hands out a reference to one static object defined in modules.cpp. The caller does not own it
// and cannot change it, and repeated calls give the same table.
const native::ModuleTable &module_table();
}  // namespace quorl
