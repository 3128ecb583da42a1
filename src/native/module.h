// The package's modules all live in one shared object. A meta-path finder
// answers for exactly the names of the module table and runs their init
// functions on import, so every module is importable by its dotted name and
// nothing is built before it is imported.
#pragma once

#include <nanobind/nanobind.h>

#include <cstddef>

namespace native {
namespace nb = nanobind;

using ModuleInit = void (*)(nb::module_ m);

struct ModuleEntry {
    const char *name;   // full dotted name
    bool package;
    ModuleInit init;
};

struct ModuleTable {
    const ModuleEntry *entries;
    size_t size;
};

// Module initialiser body: makes the root package from `table` (its first
// entry), installs the finder in front of sys.meta_path and runs the root's
// init function. Returns a new reference, or null with an error set; on
// failure the root's entry is taken out of sys.modules again.
PyObject *init_package(const ModuleTable &table) noexcept;

// The folder of the installed package.
nb::str package_dir();

}  // namespace native
