// quorl_shared.types: the result types, re-exported from their modules
// together with the identifier and name-slug functions.
#include "quorl_shared/modules.h"

#include <utility>

namespace quorl::types {

void init(nb::module_ m) {
    // Module by module; the modules import one another, so the first import
    // loads them in dependency order.
    const std::pair<const char *, const char *> exports[] = {
        {"quorl_shared.types._blob", "Blob"},
        {"quorl_shared.types._blob", "BlobDataType"},
        {"quorl_shared.types._blob", "BlobResponse"},
        {"quorl_shared.types._log", "Log"},
        {"quorl_shared.types._log_entry", "LogEntry"},
        {"quorl_shared.types._log_level", "LogLevel"},
        {"quorl_shared.types._perf_report", "PerfReport"},
        {"quorl_shared.types._quorl_type", "QuorlType"},
        {"quorl_shared.types._types_shared", "get_name_slug"},
        {"quorl_shared.types._types_shared", "get_new_id"},
    };
    nb::list all;
    for (auto [module, name] : exports) {
        m.attr(name) = native::import_from(module, name);
        all.append(name);
    }
    m.attr("__all__") = all;
}

}  // namespace quorl::types
