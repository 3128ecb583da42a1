// Raising Python exceptions from C++ and turning C++ exceptions back into
// Python errors at the boundary.
#pragma once

#include <nanobind/nanobind.h>

namespace native {
namespace nb = nanobind;

// Raise `type(message)` as a Python exception (throws nb::python_error).
[[noreturn]] void raise(PyObject *type, const char *message);
[[noreturn]] void raise(PyObject *type, nb::handle message);
// Raise an exception instance or class as it is.
[[noreturn]] void raise_object(nb::handle exception);
// Throw the pending Python error as nb::python_error.
[[noreturn]] void rethrow_python();

// Inside a catch block: set the Python error indicator from the exception in
// flight. Returns nullptr so call sites can `return set_error();`.
PyObject *set_error_from_current() noexcept;

// The pending Python exception, normalised, with its traceback attached;
// clears the indicator. Null when none is pending.
nb::object fetch_error() noexcept;
// Put an exception object back as the pending error.
void restore_error(nb::handle exception) noexcept;

}  // namespace native
