#include "quorl_shared/modules.h"

namespace quorl::utilities {

// Temporary stand-in so that the schema has its id default; replaced by the
// real service.
void init(nb::module_ m) {
    Scope scope("quorl_shared._utilities");
    Scope cls = scope.nested("Utilities");
    nb::object Hashids = native::import_from("hashids", "Hashids");
    nb::object randbelow = native::import_from("secrets", "randbelow");
    nb::object hashids = Hashids("salt"_a = "temporary salt of the stand-in utilities service!!",
                                 "min_length"_a = 8,
                                 "alphabet"_a = "23456789ABCDEFGHIJKLMNPQRSTVWXYZ");
    m.attr("Utilities") = native::new_class(scope, "Utilities", nb::make_tuple(), [&](nb::dict ns) {
        ns["__init__"] = cls.def("__init__", [](Args &) {}).arg("self").varkw("kwargs").build();
        ns["get_new_id"] = native::staticmethod(
            cls.def("get_new_id", [hashids, randbelow](Args &) {
                   return hashids.attr("encode")(randbelow(nb::int_(9223372036854775807LL)));
               }).build());
    });
}

}  // namespace quorl::utilities
