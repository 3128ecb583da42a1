#include "quorl_shared/modules.h"

namespace quorl::types::types_shared {

void init(nb::module_ m) {
    Scope scope("quorl_shared.types._types_shared");
    // Temporary probes of the native layer.
    m.attr("get_new_id") = scope.def("get_new_id", [](Args &) { return nb::str("X"); }).build();
    m.attr("get_name_slug") = scope.def("get_name_slug", [](Args &) { return nb::str("x"); }).build();
    m.attr("agen") = scope.def("agen", [](Args a) -> native::Generator {
        struct Guard { nb::object log; ~Guard() { log.attr("append")("released"); } } g{nb::borrow(a[0])};
        nb::object sent = co_yield nb::str("first");
        g.log.attr("append")(sent);
        co_yield nb::int_(2);
    }).arg("log").build();
    m.attr("acoro") = scope.def("acoro", [](Args a) -> native::Task {
        nb::object sleep = native::import_from("asyncio", "sleep");
        nb::object r = co_await sleep(0.01, a[0]);
        nb::object r2 = co_await a[1](r);
        co_return nb::make_tuple(r, r2);
    }).arg("x").arg("fn").build();
}

}  // namespace quorl::types::types_shared
