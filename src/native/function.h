// native::Function: a Python callable implemented in C++ that introspects
// like a Python function (name, qualname, module, doc, signature, defaults,
// annotations and a code object whose flags tell coroutine or generator).
//
//   native::Scope s("quorl_shared._utilities");
//   nb::object f = s.def("size_of", [](native::Args &a) {
//                       return nb::int_(sys_getsizeof(a[0]));
//                   }).arg("obj").returns(int_type).doc("...");
//
// Coroutine and generator functions return native::Task / native::Generator
// (see coro.h); take Args by value there, since the frame outlives the call,
// and capture nothing in such a lambda.
#pragma once

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <functional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace native {
namespace nb = nanobind;

class Task;
class Generator;
nb::object to_python(Task &&task);
nb::object to_python(Generator &&gen);

// Same numbering as inspect.Parameter kinds.
enum class Kind : int {
    positional_only = 0,
    positional_or_keyword = 1,
    var_positional = 2,
    keyword_only = 3,
    var_keyword = 4,
};

enum class Flavor { plain, coroutine, generator };

// The arguments of one call, bound to the declared parameters: one slot per
// named parameter in declaration order (defaults filled in), plus the extra
// positional and keyword arguments when the function takes them.
class Args {
public:
    nb::handle operator[](size_t i) const { return values_[i]; }
    size_t size() const { return values_.size(); }
    // Empty unless the function takes *args / **kwargs; made only for a
    // function that does, since nb::tuple() and nb::dict() allocate.
    nb::tuple varargs() const {
        return varargs_.is_valid() ? nb::borrow<nb::tuple>(varargs_) : nb::tuple();
    }
    nb::dict varkw() const { return varkw_.is_valid() ? nb::borrow<nb::dict>(varkw_) : nb::dict(); }

    std::vector<nb::object> values_;
    nb::object varargs_, varkw_;
};

using Impl = std::function<nb::object(Args &)>;

struct Param {
    nb::str name;
    Kind kind;
    nb::object default_;     // null: no default
    nb::object annotation;   // null: none
};

class Def {
public:
    Def(std::string module, std::string qualname, std::string name);

    template <class F> Def &impl(F &&f) {
        using A = Args &;
        if constexpr (std::is_invocable_v<F &, A>)
            wrap<std::invoke_result_t<F &, A>>(std::forward<F>(f));
        else
            wrap<std::invoke_result_t<F &, Args &&>>(std::forward<F>(f));
        return *this;
    }

    Def &doc(const char *text);
    // Parameters, in declaration order.
    Def &arg(const char *name);
    Def &arg(const char *name, nb::handle default_);
    Def &posonly(const char *name);
    Def &kwonly(const char *name);
    Def &kwonly(const char *name, nb::handle default_);
    Def &varargs(const char *name);
    Def &varkw(const char *name);
    // Annotation of the parameter declared last.
    Def &annotate(nb::handle annotation);
    Def &returns(nb::handle annotation);

    nb::object build();
    operator nb::object() { return build(); }

private:
    template <class R, class F> void wrap(F &&f) {
        if constexpr (std::is_same_v<R, Task>) {
            flavor_ = Flavor::coroutine;
            impl_ = [f = std::forward<F>(f)](Args &a) mutable {
                return to_python(f(std::move(a)));
            };
        } else if constexpr (std::is_same_v<R, Generator>) {
            flavor_ = Flavor::generator;
            impl_ = [f = std::forward<F>(f)](Args &a) mutable {
                return to_python(f(std::move(a)));
            };
        } else if constexpr (std::is_void_v<R>) {
            impl_ = [f = std::forward<F>(f)](Args &a) mutable -> nb::object {
                if constexpr (std::is_invocable_v<F &, Args &>) f(a);
                else f(std::move(a));
                return nb::none();
            };
        } else {
            impl_ = [f = std::forward<F>(f)](Args &a) mutable -> nb::object {
                if constexpr (std::is_invocable_v<F &, Args &>)
                    return nb::cast(f(a));
                else
                    return nb::cast(f(std::move(a)));
            };
        }
    }
    Def &add(const char *name, Kind kind, nb::handle default_);

    std::string module_, qualname_, name_;
    const char *doc_ = nullptr;
    std::vector<Param> params_;
    nb::object returns_;
    Flavor flavor_ = Flavor::plain;
    Impl impl_;
};

// Names functions after the module (and class) they are defined in.
class Scope {
public:
    explicit Scope(std::string module, std::string prefix = {})
        : module_(std::move(module)), prefix_(std::move(prefix)) {}

    Scope nested(const std::string &name) const {
        return Scope(module_, prefix_.empty() ? name : prefix_ + "." + name);
    }
    template <class F> Def def(const char *name, F &&f) const {
        Def d(module_, qualname(name), name);
        d.impl(std::forward<F>(f));
        return d;
    }
    const std::string &module() const { return module_; }
    const std::string &prefix() const { return prefix_; }
    std::string qualname(const char *name) const {
        return prefix_.empty() ? std::string(name) : prefix_ + "." + name;
    }

private:
    std::string module_, prefix_;
};

// True when `o` is a native::Function.
bool is_function(nb::handle o);

// Type creation; called once by the module initialiser.
void init_function_type();

}  // namespace native
