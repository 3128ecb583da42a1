/*
 * Lists the package's modules as rows of a static array and hands that array out through
 * module_table(). Each row pairs a dotted Python name and a package flag with the init function,
 * declared in modules.h, that fills the module object passed to it. The array stores only
 * addresses, so building it runs no init function and imports nothing. A new module needs both a
 * declaration in modules.h and a row here.
 */
#include "quorl_shared/modules.h"

namespace quorl {

// Every module of the package: dotted name, package or not, init function.
// The root comes first.
static const native::ModuleEntry kModules[] = {
    {"quorl_shared", true, root::init},
    {"quorl_shared.const", false, const_::init},
    {"quorl_shared._config", false, config::init},
    {"quorl_shared._utilities", false, utilities::init},
    {"quorl_shared._db", false, db::init},
    {"quorl_shared.orm", false, orm::init},
    {"quorl_shared.resources", true, resources::init},
    {"quorl_shared.resources.xlsx", true, resources::xlsx::init},
    {"quorl_shared.resources.__update", false, resources::update::init},
    {"quorl_shared._ui", true, ui::init},
    {"quorl_shared._ui._ui", false, ui::ui::init},
    {"quorl_shared._ui._html", false, ui::html::init},
    {"quorl_shared._ui._ipython", false, ui::ipython::init},
    {"quorl_shared._ui._logo", false, ui::logo::init},
    {"quorl_shared._content", true, content::init},
    {"quorl_shared._content.default", true, content::default_::init},
    {"quorl_shared._content._content", false, content::content::init},
    {"quorl_shared._app", true, app::init},
    {"quorl_shared._app._app", false, app::app::init},
    {"quorl_shared._app._auth_static_files", false, app::auth_static_files::init},
    {"quorl_shared.types", true, types::init},
    {"quorl_shared.types._types_shared", false, types::types_shared::init},
    {"quorl_shared.types._quorl_type", false, types::quorl_type::init},
    {"quorl_shared.types._blob", false, types::blob::init},
    {"quorl_shared.types._log", false, types::log::init},
    {"quorl_shared.types._log_entry", false, types::log_entry::init},
    {"quorl_shared.types._log_level", false, types::log_level::init},
    {"quorl_shared.types._perf_report", false, types::perf_report::init},
    {"quorl_shared._api", true, api::init},
    {"quorl_shared._api._api", false, api::api::init},
    {"quorl_shared._api._api_shared", false, api::api_shared::init},
    {"quorl_shared._api._data", false, api::data::init},
    {"quorl_shared._api._data_store", false, api::data_store::init},
    {"quorl_shared._api._log", false, api::log::init},
    {"quorl_shared.asgi", false, asgi::init},
};

// Built on the first call and kept for the life of the process, so later callers get the same
// object and may hold on to the reference.
const native::ModuleTable &module_table() {
    // The row count comes from the array's size, so a new row needs no second edit. The division
    // works only while kModules is a true array in this scope, not a pointer.
    static const native::ModuleTable table{kModules, sizeof(kModules) / sizeof(kModules[0])};
    return table;
}

}  // namespace quorl
