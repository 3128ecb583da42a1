// Building Python classes from C++ through types.new_class, so that
// metaclasses and class keywords do their usual work.
#pragma once

#include <nanobind/nanobind.h>

#include <array>
#include <cstddef>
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

// One line of a module's import table: `from module import name as attr`,
// or `import module as attr` when `name` is null. A null `attr` imports
// without binding anything on the module.
struct Import {
    const char *attr;
    const char *module;
    const char *name;
};

// Runs a module's import table in order, binds each entry on `m` and hands
// back the objects in table order, so the module keeps them for its hot
// paths instead of looking them up by name on each call:
//
//   constexpr native::Import kImports[] = {
//       {"Depends", "fastapi", "Depends"},
//       {"secrets", "secrets", nullptr},
//   };
//   auto [Depends, secrets] = native::bind_imports(m, kImports);
nb::object bind_import(nb::handle m, const Import &entry);
void bind_imports(nb::handle m, const Import *table, size_t n, nb::object *out);
template <size_t N>
std::array<nb::object, N> bind_imports(nb::handle m, const Import (&table)[N]) {
    std::array<nb::object, N> out;
    bind_imports(m, table, N, out.data());
    return out;
}

// A reference kept for the life of the process, for objects a hot path uses
// after init (module attributes may be rebound; this one stays).
inline nb::handle keep(nb::handle o) { return o.inc_ref(); }

}  // namespace native
