#include "quorl_shared/modules.h"

namespace quorl::api {
// Placeholder until the module is written.
void init(nb::module_) {}
}  // namespace quorl::api
