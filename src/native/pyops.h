// Small Python operations with C++ exceptions for errors, named after the
// Python they stand for.
#pragma once

#include <nanobind/nanobind.h>

namespace native {
namespace nb = nanobind;

bool truthy(nb::handle value);                         // bool(value)
// a == b as Python evaluates it: for columns, a SQL expression, not a bool.
nb::object equals(nb::handle a, nb::handle b);
nb::object less(nb::handle a, nb::handle b);           // a < b, likewise
bool is_instance(nb::handle value, nb::handle cls);    // isinstance(value, cls)
nb::str str_of(nb::handle value);                      // str(value)
nb::list to_list(nb::handle iterable);                 // list(iterable)
bool is_text(nb::handle value, const char *text);      // value is a str equal to text
nb::str format_empty(nb::handle value);                // format(value, "")
// getattr(obj, name, None): only a missing attribute reads as None.
nb::object attr_or_none(nb::handle obj, const char *name);
nb::object attr_or_none(nb::handle obj, nb::handle name);
// with open(path, mode) as f: f.write(data) -- closed also when the write
// fails, whose error is the one that passes on.
void write_file(nb::handle path, const char *mode, nb::handle data);
// from module import name: a missing name is the interpreter's ImportError.
nb::object import_name(const char *module, const char *name);
// The same for a hot path: a module already in sys.modules is read there,
// without a trip through the import system; `module` and `name` are
// interned strings (see interned).
nb::object import_name(nb::handle module, nb::handle name);
// An interned str kept for the life of the process, for attribute names and
// keys used on every call: `static nb::handle key = interned("headers");`
nb::handle interned(const char *text);

}  // namespace native
