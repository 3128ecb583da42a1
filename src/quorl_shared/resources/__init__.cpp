#include "quorl_shared/modules.h"

// A data package: it exists so that its folder can be found through it.
namespace quorl::resources {
void init(nb::module_) {}
}  // namespace quorl::resources
