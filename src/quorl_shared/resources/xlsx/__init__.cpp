/*
 * Builds an empty module whose init adds nothing.
 */
#include "quorl_shared/modules.h"

namespace quorl::resources::xlsx {
void init(nb::module_) {}
}  // namespace quorl::resources::xlsx
