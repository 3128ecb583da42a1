/*
 * Carries exceptions across the boundary between C++ and Python in both directions. Raising sets
 * the interpreter's error indicator and throws nb::python_error, which takes that error along; at
 * the outer edge, a catch block turns the exception in flight back into the indicator. A pending
 * error can also be fetched as one object and restored later, so that other Python calls can run
 * in between.
 */
#include "native/errors.h"

#include <new>
#include <stdexcept>

namespace native {

void raise(PyObject *type, const char *message) {
    PyErr_SetString(type, message);
    throw nb::python_error();
}

void raise(PyObject *type, nb::handle message) {
    PyErr_SetObject(type, message.ptr());
    throw nb::python_error();
}

void raise_object(nb::handle exception) {
    // An instance is raised under its own type. Anything else is taken for an exception class and
    // set without a value.
    if (PyExceptionInstance_Check(exception.ptr()))
        PyErr_SetObject((PyObject *) Py_TYPE(exception.ptr()), exception.ptr());
    else
        PyErr_SetNone(exception.ptr());
    throw nb::python_error();
}

void rethrow_python() { throw nb::python_error(); }

static PyObject *builtin_type(nb::exception_type t) {
    using E = nb::exception_type;
    switch (t) {
        case E::stop_iteration: return PyExc_StopIteration;
        case E::index_error: return PyExc_IndexError;
        case E::key_error: return PyExc_KeyError;
        case E::value_error: return PyExc_ValueError;
        case E::type_error: return PyExc_TypeError;
        case E::buffer_error: return PyExc_BufferError;
        case E::import_error: return PyExc_ImportError;
        case E::attribute_error: return PyExc_AttributeError;
        default: return PyExc_RuntimeError;
    }
}

PyObject *set_error_from_current() noexcept {
    // Rethrowing sorts the current exception by type. The specific clauses must stay ahead of
    // std::exception, their common base, which would otherwise catch them all.
    try {
        throw;
    } catch (nb::python_error &e) {
        e.restore();
    } catch (const nb::builtin_exception &e) {
        PyErr_SetString(builtin_type(e.type()), e.what());
    } catch (const nb::cast_error &) {
        PyErr_SetString(PyExc_TypeError, "value of an unexpected type");
    } catch (const std::bad_alloc &) {
        PyErr_NoMemory();
    } catch (const std::exception &e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_SystemError, "unknown C++ exception");
    }
    return nullptr;
}

nb::object fetch_error() noexcept {
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    if (!type)
        return nb::object();
    // The fetched value may be missing or not yet an instance; normalising makes it one, which the
    // traceback needs.
    PyErr_NormalizeException(&type, &value, &tb);
    if (tb) {
        PyException_SetTraceback(value, tb);
        Py_DECREF(tb);
    }
    Py_DECREF(type);
    return nb::steal(value);
}

void restore_error(nb::handle exception) noexcept {
    PyObject *exc = exception.ptr();
    PyObject *tb = PyException_GetTraceback(exc);
    Py_INCREF(exc);
    // PyErr_Restore takes over all three references, so type and exception each need a new one;
    // the traceback already is one, or null.
    PyErr_Restore(Py_NewRef((PyObject *) Py_TYPE(exc)), exc, tb);
}

}  // namespace native
