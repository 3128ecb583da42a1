// Building Python classes from C++ through types.new_class, so that
// metaclasses and class keywords do their usual work.
#pragma once

#include <nanobind/nanobind.h>

#include <functional>
#include <string>

#include "native/function.h"

namespace native {
namespace nb = nanobind;

using ClassBody = std::function<void(nb::dict ns)>;

// Make class `name` of `scope` (module and enclosing qualname) with the given
// bases and class keywords; `body` fills the class namespace (it already holds
// __module__ and __qualname__). The result has the real module and qualname.
nb::object new_class(const Scope &scope, const char *name, nb::tuple bases,
                     nb::dict kwds, const ClassBody &body);
inline nb::object new_class(const Scope &scope, const char *name, nb::tuple bases,
                            const ClassBody &body) {
    return new_class(scope, name, std::move(bases), nb::dict(), body);
}

// Wrappers for use in class bodies.
nb::object staticmethod(nb::handle f);
nb::object classmethod(nb::handle f);
nb::object property(nb::handle getter, nb::handle setter = nb::handle());

// Small conveniences for module bodies.
nb::object import(const char *module);
nb::object import_from(const char *module, const char *name);

}  // namespace native
