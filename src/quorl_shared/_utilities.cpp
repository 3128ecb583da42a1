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

// What the identifier and slug makers use on every call, bound when the
// module loads. The encoder and the random source hold no state between
// draws (encode is a pure function of its settings, SystemRandom reads the
// OS source on each draw), so one of each serves every call and thread.
struct Bound {
    nb::handle encode, randrange, start, stop, slugify, name;
} g;

// The twins in types._types_shared call these; loading this module binds them.
void ensure_bound() {
    if (!g.encode.is_valid())
        native::import("quorl_shared._utilities");
}

nb::object new_id() {
    ensure_bound();
    return g.encode(g.randrange(g.start, g.stop));
}

nb::object name_slug(nb::handle fake) {
    ensure_bound();
    return g.slugify(fake.attr(g.name)());
}

void init(nb::module_ m) {
    Scope scope("quorl_shared._utilities");
    Scope cls = scope.nested("Utilities");
    constexpr native::Import kImports[] = {
        {nullptr, "sys", nullptr},
        {nullptr, "datetime", "datetime"},
        {nullptr, "fastapi", "FastAPI"},
        {nullptr, "faker", "Faker"},
        {nullptr, "slugify", "slugify"},
        {nullptr, "hashids", "Hashids"},
        {nullptr, "random", "SystemRandom"},
    };
    auto [sys, datetime, FastAPI, Faker, slugify, Hashids, SystemRandom] =
        native::bind_imports(m, kImports);
    nb::object utcnow = datetime.attr("utcnow");
    nb::object getsizeof = sys.attr("getsizeof");
    g.encode = native::keep(
        Hashids("min_length"_a = 8, "alphabet"_a = kAlphabet, "salt"_a = kSalt).attr("encode"));
    g.randrange = native::keep(SystemRandom().attr("randrange"));
    g.start = native::keep(nb::int_(0));
    g.stop = native::keep(nb::int_(kIdStop));
    g.slugify = native::keep(slugify);
    g.name = native::interned("name");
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
        ns["get_system_date"] = cls.def("get_system_date", [utcnow](Args &) {
                                       return utcnow();
                                   })
                                    .arg("self")
                                    .doc("Returns the system date in UTC")
                                    .build();
        ns["size_of"] = cls.def("size_of", [getsizeof](Args &a) {
                               return getsizeof(a[1]);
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
