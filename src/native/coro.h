// C++20 coroutines that Python sees as coroutine and generator objects.
//
//   native::Task handler(native::Args a) {
//       nb::object response = co_await a[1](a[0]);   // any Python awaitable
//       co_return response;
//   }
//
//   native::Generator body(native::Args a) {
//       Resource r;            // released by its destructor however the frame ends
//       co_yield nb::none();   // evaluates to the value sent in; throw() raises here
//   }
//
// The Python objects implement send/throw/close (and __await__ for Task) and
// are registered as collections.abc.Coroutine / Generator.
#pragma once

#include <nanobind/nanobind.h>

#include <coroutine>
#include <exception>

namespace native {
namespace nb = nanobind;

struct CoroState {
    nb::object delegate;        // iterator of the awaitable being awaited
    nb::object resume_value;    // what co_await / co_yield evaluates to
    nb::object resume_error;    // exception to raise there instead
    nb::object result;          // co_return value (Task)
    nb::object yielded;         // co_yield value (Generator)
    std::exception_ptr error;   // exception that left the body
};

struct ResumeAwaiter {
    CoroState *state;
    bool ready = false;
    bool await_ready() const noexcept { return ready; }
    void await_suspend(std::coroutine_handle<>) const noexcept {}
    nb::object await_resume();
};

class Task {
public:
    struct promise_type : CoroState {
        Task get_return_object() {
            return Task(std::coroutine_handle<promise_type>::from_promise(*this));
        }
        std::suspend_always initial_suspend() noexcept { return {}; }
        std::suspend_always final_suspend() noexcept { return {}; }
        void return_value(nb::object value) { result = std::move(value); }
        void unhandled_exception() { error = std::current_exception(); }
        ResumeAwaiter await_transform(nb::handle awaitable);
    };

    explicit Task(std::coroutine_handle<promise_type> h) : handle(h) {}
    Task(Task &&o) noexcept : handle(o.handle) { o.handle = nullptr; }
    Task(const Task &) = delete;
    ~Task() {
        if (handle)
            handle.destroy();
    }

    std::coroutine_handle<promise_type> handle;
};

class Generator {
public:
    struct promise_type : CoroState {
        Generator get_return_object() {
            return Generator(std::coroutine_handle<promise_type>::from_promise(*this));
        }
        std::suspend_always initial_suspend() noexcept { return {}; }
        std::suspend_always final_suspend() noexcept { return {}; }
        ResumeAwaiter yield_value(nb::object value) {
            yielded = std::move(value);
            return ResumeAwaiter{this};
        }
        void return_void() {}
        void unhandled_exception() { error = std::current_exception(); }
    };

    explicit Generator(std::coroutine_handle<promise_type> h) : handle(h) {}
    Generator(Generator &&o) noexcept : handle(o.handle) { o.handle = nullptr; }
    Generator(const Generator &) = delete;
    ~Generator() {
        if (handle)
            handle.destroy();
    }

    std::coroutine_handle<promise_type> handle;
};

nb::object to_python(Task &&task);
nb::object to_python(Generator &&gen);

// Type creation and ABC registration; called once by the module initialiser.
void init_coro_types();

}  // namespace native
