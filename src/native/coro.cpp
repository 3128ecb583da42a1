/*
 * Drives C++20 coroutine frames through Python's send, throw, close and iteration protocols. An
 * entry point resumes the frame, and the CoroState inside it then tells what happened: an awaited
 * iterator is pending, a value was yielded, or the body ended with a result or an error. Tasks
 * keep feeding awaited iterators and pass their yields to the caller, while generators hand out
 * one value per resume. A null handle marks a finished or closed object, and it has to be ruled
 * out before the state is touched. init_coro_types must run before a coroutine is wrapped.
 */
#include "native/coro.h"

#include "native/errors.h"

namespace native {

namespace {

// Python object that owns one coroutine frame. `state` points at the promise inside that frame, so
// it is valid exactly as long as `handle` is, and both are cleared together.
struct CoroObject {
    PyObject_HEAD
    std::coroutine_handle<> handle;
    CoroState *state;
    bool started, running, is_task;
    PyObject *weakreflist;
};

PyTypeObject *task_type = nullptr;
PyTypeObject *generator_type = nullptr;

const char *kind_name(CoroObject *c) { return c->is_task ? "coroutine" : "generator"; }

bool finished(CoroObject *c) { return !c->handle; }

// The fields are cleared before the frame is destroyed, because destructors of the body's locals
// can run Python code that reaches this object again. Such code then finds a finished coroutine
// instead of a half-destroyed frame.
void destroy_frame(CoroObject *c) {
    if (c->handle) {
        std::coroutine_handle<> h = c->handle;
        c->handle = nullptr;
        c->state = nullptr;
        h.destroy();
    }
}

// The flag lets check_running refuse a nested send, throw or close while the body executes. It is
// reset even when the body throws, since unhandled_exception stores the exception in the state and
// resume() returns normally.
void resume(CoroObject *c) {
    c->running = true;
    c->handle.resume();
    c->running = false;
}

// The body has run to its end: report its result or its exception.
PySendResult finish(CoroObject *c, PyObject **result) {
    // Error and result are taken out first, because destroy_frame frees the promise that holds
    // them.
    std::exception_ptr error = c->state->error;
    nb::object value = std::move(c->state->result);
    destroy_frame(c);
    if (error) {
        try {
            std::rethrow_exception(error);
        } catch (...) {
            set_error_from_current();
        }
        // A StopIteration that escaped the body would look like a normal end to the caller, so it
        // is replaced by a RuntimeError with the original as its cause, as PEP 479 does for Python
        // generators. PyException_SetCause takes over the reference, hence the release().
        if (PyErr_ExceptionMatches(PyExc_StopIteration)) {
            nb::object cause = fetch_error();
            PyErr_Format(PyExc_RuntimeError, "%s raised StopIteration", kind_name(c));
            nb::object err = fetch_error();
            PyException_SetCause(err.ptr(), cause.release().ptr());
            restore_error(err);
        }
        *result = nullptr;
        return PYGEN_ERROR;
    }
    *result = value.is_valid() ? value.release().ptr() : Py_NewRef(Py_None);
    return PYGEN_RETURN;
}

// Call `exception` into an awaited iterator through its throw(), as
// `yield from` does.
PySendResult throw_into(nb::handle it, nb::handle exception, PyObject **result) {
    PyObject *method = PyObject_GetAttrString(it.ptr(), "throw");
    // An iterator without throw() cannot handle the exception itself. Reporting it as an error
    // makes task_step store it as resume_error, so it is raised at the co_await in the body.
    if (!method) {
        PyErr_Clear();
        restore_error(exception);
        return PYGEN_ERROR;
    }
    PyObject *r = PyObject_CallOneArg(method, exception.ptr());
    Py_DECREF(method);
    if (r) {
        *result = r;
        return PYGEN_NEXT;
    }
    // The iterator may answer the exception by ending; the value in its StopIteration then becomes
    // the result of the co_await.
    if (PyErr_ExceptionMatches(PyExc_StopIteration)) {
        nb::object stop = fetch_error();
        *result = PyObject_GetAttrString(stop.ptr(), "value");
        return PYGEN_RETURN;
    }
    return PYGEN_ERROR;
}

// Task: feed the pending awaited iterator until it yields to the event loop
// or the body ends.
PySendResult task_step(CoroObject *c, PyObject *value, nb::object exception, PyObject **result) {
    // Each turn serves one delegate. If it yields, the value goes out to the caller and the
    // delegate stays for the next step; if it returns or fails, the outcome is parked in the state
    // and the body resumes. A body that awaits two iterators which both return at once takes two
    // turns, yields nothing, and is seen as done on the third.
    while (true) {
        if (c->handle.done())
            return finish(c, result);
        CoroState &s = *c->state;
        PyObject *r = nullptr;
        PySendResult st;
        if (exception.is_valid()) {
            st = throw_into(s.delegate, exception, &r);
            // The exception is meant for the iterator that was pending when it arrived; iterators
            // awaited later in this loop are sent None.
            exception = nb::object();
        } else {
            st = PyIter_Send(s.delegate.ptr(), value, &r);
        }
        if (st == PYGEN_NEXT) {
            *result = r;
            return PYGEN_NEXT;
        }
        // Must be dropped before resume(), because the body may reach another co_await there, and
        // await_transform then installs the new delegate.
        s.delegate = nb::object();
        if (st == PYGEN_RETURN)
            s.resume_value = nb::steal(r);
        else
            s.resume_error = fetch_error();
        resume(c);
        value = Py_None;
    }
}

PySendResult gen_step(CoroObject *c, PyObject **result) {
    resume(c);
    // The body stops at its final suspend point instead of freeing itself, so the state can still
    // be read here and in finish().
    if (c->handle.done())
        return finish(c, result);
    *result = c->state->yielded.release().ptr();
    if (!*result)
        *result = Py_NewRef(Py_None);
    return PYGEN_NEXT;
}

bool check_running(CoroObject *c) {
    if (c->running) {
        PyErr_Format(PyExc_ValueError, "%s already executing", kind_name(c));
        return false;
    }
    return true;
}

// Shared path behind send() and next(). A finished generator returns None, which callers see as
// StopIteration, while awaiting a finished task again is an error.
PySendResult coro_am_send(PyObject *self, PyObject *arg, PyObject **result) {
    CoroObject *c = (CoroObject *) self;
    *result = nullptr;
    if (!check_running(c))
        return PYGEN_ERROR;
    if (finished(c)) {
        if (c->is_task) {
            PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
            return PYGEN_ERROR;
        }
        *result = Py_NewRef(Py_None);
        return PYGEN_RETURN;
    }
    if (!c->started) {
        // At the first send no co_await or co_yield is waiting to receive a value, so anything but
        // None is refused.
        if (arg && arg != Py_None) {
            PyErr_Format(PyExc_TypeError, "can't send non-None value to a just-started %s",
                         kind_name(c));
            return PYGEN_ERROR;
        }
        c->started = true;
        if (c->is_task) {
            // Runs the body to its first co_await or its end. task_step then finds either a
            // delegate to feed or a finished frame.
            resume(c);
            return task_step(c, Py_None, nb::object(), result);
        }
        return gen_step(c, result);
    }
    if (c->is_task)
        return task_step(c, arg ? arg : Py_None, nb::object(), result);
    c->state->resume_value = nb::borrow(arg ? arg : Py_None);
    return gen_step(c, result);
}

PyObject *result_or_stop(PySendResult st, PyObject *r) {
    if (st == PYGEN_NEXT)
        return r;
    if (st == PYGEN_RETURN) {
        if (r == Py_None)
            PyErr_SetNone(PyExc_StopIteration);
        else {
            // The exception instance is built by hand so that a tuple stays one value: a result of
            // (1, 2) gives StopIteration((1, 2)), where passing the bare tuple to PyErr_SetObject
            // would spread it into two arguments.
            PyObject *stop = PyObject_CallOneArg(PyExc_StopIteration, r);
            if (stop) {
                PyErr_SetObject(PyExc_StopIteration, stop);
                Py_DECREF(stop);
            }
        }
        Py_DECREF(r);
    }
    return nullptr;
}

PyObject *coro_send(PyObject *self, PyObject *arg) {
    PyObject *r;
    PySendResult st = coro_am_send(self, arg, &r);
    return result_or_stop(st, r);
}

PyObject *coro_iternext(PyObject *self) {
    PyObject *r;
    PySendResult st = coro_am_send(self, Py_None, &r);
    if (st == PYGEN_RETURN && r == Py_None) {
        Py_DECREF(r);
        return nullptr;  // exhausted: no StopIteration needed
    }
    return result_or_stop(st, r);
}

// throw(exc) or throw(type[, value[, traceback]])
nb::object make_exception(PyObject *const *args, Py_ssize_t n) {
    PyObject *typ = args[0];
    PyObject *val = n > 1 ? args[1] : Py_None;
    PyObject *tb = n > 2 ? args[2] : Py_None;
    nb::object exc;
    if (PyExceptionInstance_Check(typ)) {
        if (val != Py_None) {
            PyErr_SetString(PyExc_TypeError, "instance exception may not have a separate value");
            return nb::object();
        }
        exc = nb::borrow(typ);
    } else if (PyExceptionClass_Check(typ)) {
        // A value that is already an instance of the class is used as it is. Otherwise the class
        // is called: ValueError with None gives ValueError(), with the tuple (1, 2) ValueError(1,
        // 2), and with "x" ValueError("x").
        if (val != Py_None && PyObject_IsInstance(val, typ) == 1)
            exc = nb::borrow(val);
        else if (val == Py_None)
            exc = nb::steal(PyObject_CallNoArgs(typ));
        else if (PyTuple_Check(val))
            exc = nb::steal(PyObject_Call(typ, val, nullptr));
        else
            exc = nb::steal(PyObject_CallOneArg(typ, val));
        if (!exc.is_valid())
            return nb::object();
    } else {
        PyErr_SetString(PyExc_TypeError,
                        "exceptions must be classes or instances deriving from BaseException");
        return nb::object();
    }
    if (tb != Py_None)
        PyException_SetTraceback(exc.ptr(), tb);
    return exc;
}

PyObject *coro_throw(PyObject *self, PyObject *const *args, Py_ssize_t n) {
    CoroObject *c = (CoroObject *) self;
    if (n < 1 || n > 3) {
        PyErr_SetString(PyExc_TypeError, "throw expected 1 to 3 arguments");
        return nullptr;
    }
    if (!check_running(c))
        return nullptr;
    nb::object exc = make_exception(args, n);
    if (!exc.is_valid())
        return nullptr;
    // Without a suspension point there is nowhere in the body to raise the exception, so it goes
    // straight back to the caller. A body that had not started is finished from then on.
    if (finished(c) || !c->started) {
        destroy_frame(c);
        restore_error(exc);
        return nullptr;
    }
    PyObject *r;
    PySendResult st;
    if (c->is_task) {
        st = task_step(c, Py_None, exc, &r);
    } else {
        c->state->resume_error = exc;
        st = gen_step(c, &r);
    }
    return result_or_stop(st, r);
}

// Raise GeneratorExit at the suspension point so the frame unwinds.
int close_frame(CoroObject *c) {
    if (finished(c))
        return 0;
    if (!c->started) {
        destroy_frame(c);
        return 0;
    }
    CoroState &s = *c->state;
    // The awaited iterator is closed before the body, so inner coroutines unwind ahead of the one
    // awaiting them.
    if (c->is_task && s.delegate.is_valid()) {
        PyObject *r = PyObject_CallMethod(s.delegate.ptr(), "close", nullptr);
        if (r)
            Py_DECREF(r);
        else
            PyErr_Clear();
        s.delegate = nb::object();
    }
    s.resume_error = nb::steal(PyObject_CallNoArgs(PyExc_GeneratorExit));
    resume(c);
    // Being suspended again means the body caught GeneratorExit and went on to another co_await or
    // co_yield. The frame is destroyed all the same, so the object is finished even though close()
    // reports an error.
    if (!c->handle.done()) {
        destroy_frame(c);
        PyErr_Format(PyExc_RuntimeError, "%s ignored GeneratorExit", kind_name(c));
        return -1;
    }
    PyObject *r;
    PySendResult st = finish(c, &r);
    if (st == PYGEN_ERROR) {
        // GeneratorExit leaving the body is the normal outcome of a close, as is a plain return;
        // another exception is passed on to the caller.
        if (PyErr_ExceptionMatches(PyExc_GeneratorExit)) {
            PyErr_Clear();
            return 0;
        }
        return -1;
    }
    Py_XDECREF(r);
    return 0;
}

PyObject *coro_close(PyObject *self, PyObject *) {
    CoroObject *c = (CoroObject *) self;
    if (!check_running(c))
        return nullptr;
    if (close_frame(c) < 0)
        return nullptr;
    Py_RETURN_NONE;
}

PyObject *coro_await(PyObject *self) { return Py_NewRef(self); }
PyObject *coro_iter(PyObject *self) { return Py_NewRef(self); }

void coro_dealloc(PyObject *self) {
    CoroObject *c = (CoroObject *) self;
    if (c->weakreflist)
        PyObject_ClearWeakRefs(self);
    if (!finished(c)) {
        PyObject *t, *v, *tb;
        // Deallocation can happen while an exception is pending, and unwinding the body may run
        // Python code. The pending error is therefore set aside and put back, and a failure to
        // close is only reported, as a deallocator cannot raise.
        PyErr_Fetch(&t, &v, &tb);
        if (close_frame(c) < 0)
            PyErr_WriteUnraisable(self);
        PyErr_Restore(t, v, tb);
    }
    Py_TYPE(self)->tp_free(self);
}

PyObject *get_running(PyObject *self, void *) {
    return PyBool_FromLong(((CoroObject *) self)->running);
}
PyObject *get_none(PyObject *, void *) { Py_RETURN_NONE; }

PyGetSetDef task_getset[] = {
    {"cr_running", get_running, nullptr, nullptr, nullptr},
    {"cr_frame", get_none, nullptr, nullptr, nullptr},
    {"cr_await", get_none, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};
PyGetSetDef gen_getset[] = {
    {"gi_running", get_running, nullptr, nullptr, nullptr},
    {"gi_frame", get_none, nullptr, nullptr, nullptr},
    {"gi_yieldfrom", get_none, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef coro_methods[] = {
    {"send", coro_send, METH_O, nullptr},
    {"throw", (PyCFunction) (void (*)()) coro_throw, METH_FASTCALL, nullptr},
    {"close", coro_close, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// Both kinds share their methods and differ in slots: a task can be awaited but has no tp_iter, so
// a for loop rejects it, while a generator can be iterated but not awaited.
PyTypeObject *make_type(const char *name, bool task) {
    PyType_Slot task_slots[] = {
        {Py_tp_dealloc, (void *) coro_dealloc},
        {Py_tp_iternext, (void *) coro_iternext},
        {Py_tp_methods, coro_methods},
        {Py_tp_getset, task_getset},
        {Py_am_await, (void *) coro_await},
        {Py_am_send, (void *) coro_am_send},
        {0, nullptr},
    };
    PyType_Slot gen_slots[] = {
        {Py_tp_dealloc, (void *) coro_dealloc},
        {Py_tp_iter, (void *) coro_iter},
        {Py_tp_iternext, (void *) coro_iternext},
        {Py_tp_methods, coro_methods},
        {Py_tp_getset, gen_getset},
        {Py_am_send, (void *) coro_am_send},
        {0, nullptr},
    };
    PyType_Spec spec = {name, sizeof(CoroObject), 0,
                        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
                        task ? task_slots : gen_slots};
    PyObject *t = PyType_FromSpec(&spec);
    if (!t)
        rethrow_python();
    ((PyTypeObject *) t)->tp_weaklistoffset = offsetof(CoroObject, weakreflist);
    return (PyTypeObject *) t;
}

nb::object wrap(PyTypeObject *type, std::coroutine_handle<> h, CoroState *state, bool task) {
    CoroObject *c = PyObject_New(CoroObject, type);
    if (!c) {
        // The caller has already given up the frame, so it must be destroyed here or it would
        // leak.
        h.destroy();
        rethrow_python();
    }
    c->handle = h;
    c->state = state;
    c->started = false;
    c->running = false;
    c->is_task = task;
    c->weakreflist = nullptr;
    return nb::steal((PyObject *) c);
}

// The iterator behind an awaitable, as an `await` expression finds it.
PyObject *awaitable_iter(PyObject *o) {
    if (PyCoro_CheckExact(o))
        return Py_NewRef(o);
    if (PyGen_CheckExact(o)) {
        PyObject *code = PyObject_GetAttrString(o, "gi_code");
        if (!code)
            return nullptr;
        int flags = ((PyCodeObject *) code)->co_flags;
        Py_DECREF(code);
        // Generators made by types.coroutine carry this flag on their code object and can be
        // awaited directly; plain generators cannot.
        if (flags & CO_ITERABLE_COROUTINE)
            return Py_NewRef(o);
    }
    PyAsyncMethods *am = Py_TYPE(o)->tp_as_async;
    if (am && am->am_await) {
        PyObject *res = am->am_await(o);
        if (!res)
            return nullptr;
        // The interpreter applies the same rule: __await__ must return an iterator, and a
        // coroutine is not accepted in its place.
        if (PyCoro_CheckExact(res) || !PyIter_Check(res)) {
            PyErr_Format(PyExc_TypeError, "__await__() returned non-iterator of type '%.100s'",
                         Py_TYPE(res)->tp_name);
            Py_DECREF(res);
            return nullptr;
        }
        return res;
    }
    PyErr_Format(PyExc_TypeError, "object %.100s can't be used in 'await' expression",
                 Py_TYPE(o)->tp_name);
    return nullptr;
}

}  // namespace

nb::object ResumeAwaiter::await_resume() {
    // An error takes priority over a value. Both are moved out, so nothing from this suspension
    // remains in the state for the next one.
    if (state->resume_error.is_valid()) {
        nb::object e = std::move(state->resume_error);
        restore_error(e);
        throw nb::python_error();
    }
    nb::object v = std::move(state->resume_value);
    return v.is_valid() ? v : nb::none();
}

ResumeAwaiter Task::promise_type::await_transform(nb::handle awaitable) {
    PyObject *it = awaitable_iter(awaitable.ptr());
    if (!it) {
        resume_error = fetch_error();
        // With `ready` set the body does not suspend: await_resume runs at once and raises the
        // stored error at the co_await itself, where the body can catch it.
        return ResumeAwaiter{this, true};
    }
    delegate = nb::steal(it);
    return ResumeAwaiter{this, false};
}

nb::object to_python(Task &&task) {
    auto h = task.handle;
    // Clearing the handle moves ownership of the frame to wrap(); otherwise the Task destructor
    // would destroy it a second time.
    task.handle = nullptr;
    return wrap(task_type, h, &h.promise(), true);
}

nb::object to_python(Generator &&gen) {
    auto h = gen.handle;
    gen.handle = nullptr;
    return wrap(generator_type, h, &h.promise(), false);
}

void init_coro_types() {
    task_type = make_type("quorl_shared.coroutine", true);
    generator_type = make_type("quorl_shared.generator", false);
    nb::module_ abc = nb::module_::import_("collections.abc");
    // Registration makes isinstance checks against the abstract classes succeed without real
    // inheritance.
    abc.attr("Coroutine").attr("register")(nb::handle((PyObject *) task_type));
    abc.attr("Generator").attr("register")(nb::handle((PyObject *) generator_type));
}

}  // namespace native
