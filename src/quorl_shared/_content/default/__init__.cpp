#include "quorl_shared/modules.h"

namespace quorl::content::default_ {
void init(nb::module_) {}
}  // namespace quorl::content::default_
