/*
 * Fills the package namespace from its two submodules, importing default first, and lists both
 * names for star imports.
 */
#include "quorl_shared/modules.h"

namespace quorl::content {

void init(nb::module_ m) {
    m.attr("default") = native::import("quorl_shared._content.default");
    m.attr("Content") = native::import_from("quorl_shared._content._content", "Content");
    nb::list all;
    all.append("Content");
    all.append("default");
    m.attr("__all__") = all;
}

}  // namespace quorl::content
