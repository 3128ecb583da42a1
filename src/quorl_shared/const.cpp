/*
 * Fills a module with plain values, set once as it loads.
 */
#include "quorl_shared/modules.h"

namespace quorl::const_ {

void init(nb::module_ m) {
    m.attr("PRODUCT_NAME") = "QuorlAI";
    m.attr("PRODUCT_DESCRIPTION") = "QuorlAI Data Science Library";
    m.attr("PRODUCT_URL") = "https://quorl.ai";
    m.attr("SUPPORT_EMAIL") = "support@quorl.ai";
    m.attr("DEFAULT_RANDOM_STATE") = 41421;
    // Python reads a module's annotations from this dict, here marking the random state as int.
    nb::dict annotations;
    annotations["DEFAULT_RANDOM_STATE"] = nb::handle((PyObject *) &PyLong_Type);
    m.attr("__annotations__") = annotations;
}

}  // namespace quorl::const_
