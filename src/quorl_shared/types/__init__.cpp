#include "quorl_shared/modules.h"

namespace quorl::types {

void init(nb::module_ m) {
    nb::object shared = native::import("quorl_shared.types._types_shared");
    m.attr("get_new_id") = shared.attr("get_new_id");
    m.attr("get_name_slug") = shared.attr("get_name_slug");
    nb::list all;
    all.append("get_new_id");
    all.append("get_name_slug");
    m.attr("__all__") = all;
}

}  // namespace quorl::types
