#include "quorl_shared/modules.h"

namespace quorl::types::quorl_type {
// Placeholder until the module is written.
void init(nb::module_) {}
}  // namespace quorl::types::quorl_type
