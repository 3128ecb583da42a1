// quorl_shared.types._log_level: the levels of log entries.
#include "quorl_shared/modules.h"

namespace quorl::types::log_level {

namespace {

// Through the namespace's own __setitem__: the enum's class dictionary
// records members there (a plain dict store would skip it).
void define(nb::handle ns, const char *name, nb::handle value) {
    if (PyObject_SetItem(ns.ptr(), nb::str(name).ptr(), value.ptr()) < 0) native::rethrow_python();
}

}  // namespace

void init(nb::module_ m) {
    Scope scope("quorl_shared.types._log_level");
    nb::object logging = native::import("logging");
    nb::object IntEnum = native::import_from("enum", "IntEnum");
    m.attr("logging") = logging;
    m.attr("IntEnum") = IntEnum;

    m.attr("LogLevel") = native::new_class(scope, "LogLevel", nb::make_tuple(IntEnum), [&](nb::dict ns) {
        define(ns, "__doc__", nb::str("Enum class denoting log level."));
        // Below the standard levels, for chatter that even DEBUG leaves out.
        define(ns, "VERBOSE", nb::int_(5));
        for (const char *name : {"DEBUG", "INFO", "WARNING", "ERROR", "CRITICAL"})
            define(ns, name, logging.attr(name));
        define(ns, "__str__", scope.nested("LogLevel")
                            .def("__str__", [](Args &a) { return nb::str(nb::handle(a[0].attr("value"))); })
                            .arg("self")
                            .returns(nb::handle((PyObject *) &PyUnicode_Type))
                            .build());
    });
}

}  // namespace quorl::types::log_level
