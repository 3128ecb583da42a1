#include "quorl_shared/modules.h"

namespace quorl::types::perf_report {
// Placeholder until the module is written.
void init(nb::module_) {}
}  // namespace quorl::types::perf_report
