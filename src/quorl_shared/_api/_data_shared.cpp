/*
 * Tells a busy SQLite from other database errors, answers it with a 503, and gives freed memory
 * back to the system. bind() fills the handles that the other functions use, so it must run before
 * an error is examined or a MemoryReturned(true) ends.
 */
#include "quorl_shared/_api/_data_shared.h"

#include <malloc.h>

#include "quorl_shared/modules.h"

namespace quorl::api::data_shared {

namespace {
nb::handle g_OperationalError, g_HTTPException, g_default_memory_pool;
}

void bind() {
    // Set last below, so once it is there the other two are as well; an import that throws leaves
    // it null and the next call starts over.
    if (g_HTTPException.ptr()) return;
    g_OperationalError = native::keep(native::import_from("sqlalchemy.exc", "OperationalError"));
    g_default_memory_pool = native::keep(native::import_from("pyarrow", "default_memory_pool"));
    g_HTTPException = native::keep(native::import_from("fastapi", "HTTPException"));
}

nb::list tags() {
    nb::list l;
    l.append("data");
    return l;
}

bool database_busy(nb::python_error &e) {
    if (!e.matches(g_OperationalError)) return false;
    nb::object code = attr_or_none(e.value().attr("orig"), "sqlite_errorcode");
    if (code.is_none()) return false;
    // The low byte is the primary code: extended 517 (0x205) gives 5, busy.
    long long c = nb::cast<long long>(code) & 0xff;
    return c == 5 || c == 6;  // SQLITE_BUSY, SQLITE_LOCKED
}

[[noreturn]] void answer_busy() {
    nb::dict headers;
    headers["Retry-After"] = kRetryAfterSeconds;
    native::raise_object(nb::borrow(g_HTTPException)(
        "status_code"_a = 503, "headers"_a = headers,
        "detail"_a = "The database is busy; nothing was stored. Try again later."));
}

MemoryReturned::~MemoryReturned() {
    if (arrow_) {
        // May run while an error is on its way out; it must neither lose
        // nor raise one.
        PyObject *type, *value, *trace;
        PyErr_Fetch(&type, &value, &trace);
        PyObject *pool = PyObject_CallNoArgs(g_default_memory_pool.ptr());
        PyObject *r = pool ? PyObject_CallMethod(pool, "release_unused", nullptr) : nullptr;
        Py_XDECREF(r);
        Py_XDECREF(pool);
        // Drops a failure of the two calls above; the caller's error is then put back.
        PyErr_Clear();
        PyErr_Restore(type, value, trace);
    }
    // No Python call follows, so other threads may run during the trim.
    nb::gil_scoped_release unlocked;
    malloc_trim(0);
}

}  // namespace quorl::api::data_shared
