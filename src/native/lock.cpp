#include "native/lock.h"

namespace native {

LockGuard::LockGuard(nb::handle lock) : lock_(nb::borrow(lock)) { lock_.attr("acquire")(); }

LockGuard::~LockGuard() {
    // Runs while an exception may be on its way out: keep any pending error.
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyObject *done = PyObject_CallMethod(lock_.ptr(), "release", nullptr);
    if (done)
        Py_DECREF(done);
    else
        PyErr_WriteUnraisable(lock_.ptr());
    PyErr_Restore(type, value, tb);
}

}  // namespace native
