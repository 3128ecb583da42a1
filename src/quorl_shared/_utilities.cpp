// quorl_shared._utilities: identifiers, name slugs, the UTC date route and
// object sizes.
#include "quorl_shared/_utilities.h"

#include "quorl_shared/modules.h"

namespace quorl::utilities {

namespace {

constexpr const char *kAlphabet = "23456789ABCDEFGHIJKLMNPQRSTVWXYZ";
// Fixed, so identifiers from either twin share one format.
constexpr const char *kSalt = "Q7KM2XR9PL4TB8WN V3HD6JF5ZC5YG4SA E8NH4QT7MB2KX9RL";
constexpr long long kIdStop = 9223372036854775807LL;

}  // namespace

const char *const kNewIdDoc =
    "Returns alphanumeric non-sequential unique ID avoiding commonly\n"
    "        transposed characters.";
const char *const kNameSlugDoc =
    "Returns and easy to understand and discuss name slug. Generally unique\n"
    "        within a collection of a few thousand, but not guaranteed.";
const char *const kNewIdFunctionDoc =
    "Returns alphanumeric non-sequential unique ID avoiding commonly\n"
    "    transposed characters.";
const char *const kNameSlugFunctionDoc =
    "Returns and easy to understand and discuss name slug. Generally unique\n"
    "    within a collection of a few thousand, but not guaranteed.";

nb::object new_id() {
    static PyObject *Hashids = native::import_from("hashids", "Hashids").release().ptr();
    static PyObject *SystemRandom = native::import_from("random", "SystemRandom").release().ptr();
    nb::object encoder =
        nb::handle(Hashids)("min_length"_a = 8, "alphabet"_a = kAlphabet, "salt"_a = kSalt);
    nb::object n = nb::handle(SystemRandom)().attr("randrange")(0, kIdStop);
    return encoder.attr("encode")(n);
}

nb::object name_slug(nb::handle fake) {
    static PyObject *slugify = native::import_from("slugify", "slugify").release().ptr();
    return nb::handle(slugify)(fake.attr("name")());
}

void init(nb::module_ m) {
    Scope scope("quorl_shared._utilities");
    Scope cls = scope.nested("Utilities");
    nb::object sys = native::import("sys");
    nb::object datetime = native::import_from("datetime", "datetime");
    nb::object FastAPI = native::import_from("fastapi", "FastAPI");
    nb::object Faker = native::import_from("faker", "Faker");
    native::import_from("slugify", "slugify");
    native::import_from("hashids", "Hashids");
    nb::handle str_type((PyObject *) &PyUnicode_Type);
    nb::handle int_type((PyObject *) &PyLong_Type);

    m.attr("Utilities") = native::new_class(scope, "Utilities", nb::make_tuple(), [&](nb::dict ns) {
        ns["__init__"] = cls.def("__init__", [Faker](Args &a) {
                                nb::handle self = a[0];
                                nb::list tags;
                                tags.append("utilities");
                                a[1].attr("get")("/time/utc", "tags"_a = tags)(
                                    self.attr("get_system_date"));
                                self.attr("_fake") = Faker();
                            })
                             .arg("self").arg("app_api").annotate(FastAPI)
                             .build();
        // No return annotation: the framework would take it for a response model.
        ns["get_system_date"] = cls.def("get_system_date", [datetime](Args &) {
                                       return datetime.attr("utcnow")();
                                   })
                                    .arg("self")
                                    .doc("Returns the system date in UTC")
                                    .build();
        ns["size_of"] = cls.def("size_of", [sys](Args &a) {
                               return sys.attr("getsizeof")(a[1]);
                           })
                            .arg("self").arg("obj").returns(int_type)
                            .doc("Returns the memory usage of an object")
                            .build();
        ns["get_new_id"] = native::staticmethod(
            cls.def("get_new_id", [](Args &) { return new_id(); })
                .returns(str_type).doc(kNewIdDoc).build());
        ns["get_name_slug"] = cls.def("get_name_slug", [](Args &a) {
                                     return name_slug(a[0].attr("_fake"));
                                 })
                                  .arg("self").returns(str_type).doc(kNameSlugDoc)
                                  .build();
    });
}

}  // namespace quorl::utilities
