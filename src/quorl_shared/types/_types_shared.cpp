// quorl_shared.types._types_shared: the identifier and name-slug functions
// of the result types (twins of the Utilities methods).
#include "quorl_shared/_utilities.h"
#include "quorl_shared/modules.h"

namespace quorl::types::types_shared {

void init(nb::module_ m) {
    Scope scope("quorl_shared.types._types_shared");
    nb::handle str_type((PyObject *) &PyUnicode_Type);
    m.attr("__doc__") = "This module contains commonly shared functions among Quorl types.";

    // One generator is made at import and shared. The get_name_slug lambda holds its own
    // reference, so rebinding the module's `fake` later does not change the slugs' source.
    nb::object fake = native::import_from("faker", "Faker")();
    m.attr("fake") = fake;
    // Takes no arguments, which lets QuorlType use it both as field factory and as default of the
    // id column.
    m.attr("get_new_id") = scope.def("get_new_id", [](Args &) { return utilities::new_id(); })
                               .returns(str_type).doc(utilities::kNewIdFunctionDoc).build();
    m.attr("get_name_slug") = scope.def("get_name_slug", [fake](Args &) {
                                          return utilities::name_slug(fake);
                                      })
                                  .returns(str_type).doc(utilities::kNameSlugFunctionDoc).build();
}

}  // namespace quorl::types::types_shared
