/*
 * Wraps CPython calls so that a failure value (null or -1) becomes a C++ exception through
 * rethrow_python, while a new reference goes straight into an owning nanobind object. Attribute
 * lookups that may fail treat AttributeError as an answer and pass other errors on. The two
 * import_name overloads form a fast and a slow path: the handle one reads sys.modules and falls
 * back to the text one, which imports and raises ImportError.
 */
#include "native/pyops.h"

#include "native/errors.h"

#include <nanobind/stl/string.h>
#include <string>

namespace native {

// The result stays an object because rich comparison may return something other than a bool; a
// caller that wants a yes or no passes it to truthy.
static nb::object compare(nb::handle a, nb::handle b, int op) {
    PyObject *r = PyObject_RichCompare(a.ptr(), b.ptr(), op);
    if (!r) rethrow_python();
    return nb::steal(r);
}

nb::object equals(nb::handle a, nb::handle b) { return compare(a, b, Py_EQ); }

nb::object less(nb::handle a, nb::handle b) { return compare(a, b, Py_LT); }

bool truthy(nb::handle value) {
    int r = PyObject_IsTrue(value.ptr());
    // A raising __bool__ or __len__ gives -1; without this test it would read as false and leave
    // the error pending.
    if (r < 0)
        rethrow_python();
    return r == 1;
}

bool is_instance(nb::handle value, nb::handle cls) {
    int r = PyObject_IsInstance(value.ptr(), cls.ptr());
    if (r < 0)
        rethrow_python();
    return r == 1;
}

nb::str str_of(nb::handle value) {
    PyObject *s = PyObject_Str(value.ptr());
    if (!s)
        rethrow_python();
    return nb::steal<nb::str>(s);
}

bool is_text(nb::handle value, const char *text) {
    // The type check must come first, since the comparison accepts only str objects.
    return PyUnicode_Check(value.ptr()) && PyUnicode_CompareWithASCIIString(value.ptr(), text) == 0;
}

nb::list to_list(nb::handle iterable) {
    PyObject *l = PySequence_List(iterable.ptr());
    if (!l)
        rethrow_python();
    return nb::steal<nb::list>(l);
}

nb::str format_empty(nb::handle value) {
    PyObject *s = PyObject_Format(value.ptr(), nb::str("").ptr());
    if (!s)
        rethrow_python();
    return nb::steal<nb::str>(s);
}

// Takes over the reference `v`. Call it straight after the lookup, as a null `v` is explained only
// by the pending error. An AttributeError raised inside a property getter also ends as None.
static nb::object missing_as_none(PyObject *v) {
    if (v)
        return nb::steal(v);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError))
        rethrow_python();
    PyErr_Clear();
    return nb::none();
}

nb::object attr_or_none(nb::handle obj, const char *name) {
    return missing_as_none(PyObject_GetAttrString(obj.ptr(), name));
}

nb::object attr_or_none(nb::handle obj, nb::handle name) {
    return missing_as_none(PyObject_GetAttr(obj.ptr(), name.ptr()));
}

void write_file(nb::handle path, const char *mode, nb::handle data) {
    // Released into a raw pointer, so no destructor touches Python at process exit.
    static PyObject *open = import_name("builtins", "open").release().ptr();
    nb::object file = nb::handle(open)(path, mode);
    try {
        file.attr("write")(data);
    } catch (...) {
        nb::error_scope keep;
        PyObject *r = PyObject_CallMethod(file.ptr(), "close", nullptr);
        if (r)
            Py_DECREF(r);
        else
            PyErr_Clear();
        throw;
    }
    // Outside the try, so an error from close, such as a failed flush, reaches the caller.
    file.attr("close")();
}

nb::object import_name(const char *module, const char *name) {
    nb::object mod = nb::module_::import_(module);
    PyObject *v = PyObject_GetAttrString(mod.ptr(), name);
    if (v)
        return nb::steal(v);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError))
        rethrow_python();
    PyErr_Clear();
    nb::str text = nb::str("cannot import name '{}' from '{}'").format(name, module);
    // ImportError's `name` attribute holds the module, not the missing name.
    nb::object error = nb::handle(PyExc_ImportError)(text, nb::arg("name") = module);
    raise_object(error);
}

nb::object import_name(nb::handle module, nb::handle name) {
    // Borrowed reference; null without a pending error means not imported yet.
    PyObject *mod = PyDict_GetItemWithError(PyImport_GetModuleDict(), module.ptr());
    if (!mod) {
        if (PyErr_Occurred())
            rethrow_python();
        return import_name(nb::cast<std::string>(module).c_str(),
                           nb::cast<std::string>(name).c_str());
    }
    PyObject *v = PyObject_GetAttr(mod, name.ptr());
    if (v)
        return nb::steal(v);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError))
        rethrow_python();
    PyErr_Clear();
    return import_name(nb::cast<std::string>(module).c_str(), nb::cast<std::string>(name).c_str());
}

// The reference is never dropped, so call sites keep the handle in a static.
nb::handle interned(const char *text) {
    PyObject *s = PyUnicode_InternFromString(text);
    if (!s)
        rethrow_python();
    return s;
}

}  // namespace native
