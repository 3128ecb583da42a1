/*
 * Makes native callables that look and behave like Python functions. Def gathers names, parameters
 * and an implementation, and build() copies them into data owned by a new function object. A call
 * arrives through vectorcall, has its arguments bound to slots in declaration order, and runs the
 * implementation; C++ exceptions become Python errors on the way out. Signature, code object,
 * annotations and defaults are derived from the same parameter list at first read and then cached.
 * init_function_type must run before the first build().
 */
#include "native/function.h"

#include <structmember.h>

#include "native/errors.h"

namespace native {

namespace {

// Kept outside the Python object so that new and delete run the constructors and destructors of
// its C++ members. The counts and flags are derived from `params` by build(), so the parameter
// list must not change afterwards.
struct FunctionData {
    nb::object name, qualname, module, doc;
    std::vector<Param> params;
    nb::object returns;
    Flavor flavor = Flavor::plain;
    Impl impl;
    size_t n_positional = 0;   // positional-only + positional-or-keyword
    size_t n_named = 0;        // every parameter but *args and **kwargs
    bool has_varargs = false, has_varkw = false;
    // Built on first use and then kept, as a Python function keeps them:
    // the frameworks read them on every request (inspect's function checks).
    nb::object signature, code, annotations, defaults, kwdefaults;
};

// The interpreter finds `vectorcall`, `dict` and `weakreflist` by the offsets listed in
// function_members, so fields can move only as long as those entries follow.
struct FunctionObject {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    FunctionData *data;
    PyObject *dict;
    PyObject *weakreflist;
};

PyTypeObject *function_type = nullptr;

FunctionData &data_of(PyObject *self) {
    return *((FunctionObject *) self)->data;
}

std::string call_name(const FunctionData &d) {
    return nb::cast<std::string>(d.qualname) + "()";
}

[[noreturn]] void type_error(const std::string &text) {
    raise(PyExc_TypeError, text.c_str());
}

// As the interpreter words it: "f() missing 2 required positional arguments: 'a' and 'b'".
[[noreturn]] void missing_error(const FunctionData &d, const std::vector<std::string> &names,
                                const char *kind) {
    std::string list;
    for (size_t i = 0; i < names.size(); ++i) {
        // Two names are joined as 'a' and 'b'. Three become 'a', 'b', and 'c': only the last
        // separator has "and", and it takes a comma when there are more than two names.
        if (i > 0)
            list += i + 1 == names.size() ? (names.size() > 2 ? ", and " : " and ") : ", ";
        list += names[i];
    }
    type_error(call_name(d) + " missing " + std::to_string(names.size()) + " required " + kind +
               " argument" + (names.size() == 1 ? "" : "s") + ": " + list);
}

// Bind a vectorcall's arguments to the declared parameters.
void bind(const FunctionData &d, PyObject *const *argv, size_t nargs,
          PyObject *kwnames, Args &out) {
    // One slot for each named parameter, in declaration order, with *args and **kwargs left out;
    // an empty slot means "not supplied yet". For (a, *rest, k), k is params[2] but uses slot 1.
    // Copying positional arguments straight into the first slots relies on positional parameters
    // being declared before keyword-only ones.
    out.values_.resize(d.n_named);
    size_t npos = nargs < d.n_positional ? nargs : d.n_positional;
    for (size_t i = 0; i < npos; ++i)
        out.values_[i] = nb::borrow(argv[i]);
    if (nargs > d.n_positional) {
        if (!d.has_varargs) {
            type_error(call_name(d) + " takes " + std::to_string(d.n_positional) +
                       " positional argument" + (d.n_positional == 1 ? "" : "s") +
                       " but " + std::to_string(nargs) + (nargs == 1 ? " was" : " were") +
                       " given");
        }
        // Holds the surplus only: with two positional parameters and five arguments, the tuple
        // gets the last three. PyTuple_SET_ITEM takes over a reference while argv is only
        // borrowed, hence the Py_NewRef for each item.
        out.varargs_ = nb::steal(PyTuple_New((Py_ssize_t) (nargs - d.n_positional)));
        if (!out.varargs_.is_valid())
            rethrow_python();
        for (size_t i = d.n_positional; i < nargs; ++i)
            PyTuple_SET_ITEM(out.varargs_.ptr(), (Py_ssize_t) (i - d.n_positional),
                             Py_NewRef(argv[i]));
    } else if (d.has_varargs) {
        out.varargs_ = nb::tuple();
    }
    if (d.has_varkw)
        out.varkw_ = nb::dict();

    if (kwnames) {
        Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t k = 0; k < nkw; ++k) {
            PyObject *key = PyTuple_GET_ITEM(kwnames, k);
            // Vectorcall places the keyword values right after the positional ones, in the order
            // of kwnames.
            PyObject *value = argv[nargs + (size_t) k];
            // One past the last slot, standing for "no parameter matched".
            size_t slot = d.n_named;
            for (size_t i = 0, j = 0; i < d.params.size(); ++i) {
                const Param &p = d.params[i];
                if (p.kind == Kind::var_positional || p.kind == Kind::var_keyword)
                    continue;
                // A positional-only name never matches, so a keyword spelled like it goes to
                // **kwargs or is rejected as unexpected. The pointer test settles interned names
                // quickly; the comparison handles equal strings that are separate objects.
                if (p.kind != Kind::positional_only &&
                    (p.name.ptr() == key ||
                     PyUnicode_Compare(p.name.ptr(), key) == 0)) {
                    slot = j;
                    break;
                }
                ++j;
            }
            if (slot == d.n_named) {
                if (!d.has_varkw)
                    type_error(call_name(d) + " got an unexpected keyword argument '" +
                               nb::cast<std::string>(nb::handle(key)) + "'");
                PyDict_SetItem(out.varkw_.ptr(), key, value);
                continue;
            }
            // The slot may have been filled by position already, as in f(1, a=2) when `a` is the
            // first parameter.
            if (out.values_[slot].is_valid())
                type_error(call_name(d) + " got multiple values for argument '" +
                           nb::cast<std::string>(nb::handle(key)) + "'");
            out.values_[slot] = nb::borrow(value);
        }
    }

    // Missing names are collected rather than reported one by one, so a single error lists them
    // all. Positional ones are reported first, and keyword-only ones only if no positional one is
    // missing.
    std::vector<std::string> missing_pos, missing_kw;
    for (size_t i = 0, j = 0; i < d.params.size(); ++i) {
        const Param &p = d.params[i];
        if (p.kind == Kind::var_positional || p.kind == Kind::var_keyword)
            continue;
        // Defaults fill only the slots still empty after binding. The default object itself is
        // shared between calls, not copied, so a mutable default keeps its changes, as in Python.
        if (!out.values_[j].is_valid()) {
            if (p.default_.is_valid())
                out.values_[j] = p.default_;
            else
                (p.kind == Kind::keyword_only ? missing_kw : missing_pos)
                    .push_back("'" + nb::cast<std::string>(p.name) + "'");
        }
        ++j;
    }
    if (!missing_pos.empty())
        missing_error(d, missing_pos, "positional");
    if (!missing_kw.empty())
        missing_error(d, missing_kw, "keyword-only");
}

PyObject *function_vectorcall(PyObject *self, PyObject *const *argv, size_t nargsf,
                              PyObject *kwnames) noexcept {
    // The interpreter calls this as a C function, so no C++ exception may leave it.
    // PyVectorcall_NARGS strips the flag bit that can be set in nargsf and leaves the plain count
    // of positional arguments.
    FunctionData &d = data_of(self);
    try {
        Args args;
        bind(d, argv, (size_t) PyVectorcall_NARGS(nargsf), kwnames, args);
        return d.impl(args).release().ptr();
    } catch (...) {
        return set_error_from_current();
    }
}

// Weak references are cleared first, while the object is still whole, because their callbacks can
// run Python code. Deleting the data then releases the names, defaults, cached objects and the
// implementation.
void function_dealloc(PyObject *self) {
    FunctionObject *f = (FunctionObject *) self;
    if (f->weakreflist)
        PyObject_ClearWeakRefs(self);
    Py_CLEAR(f->dict);
    delete f->data;
    Py_TYPE(self)->tp_free(self);
}

PyObject *function_descr_get(PyObject *self, PyObject *obj, PyObject *) {
    // Looked up on a class, the function is returned as it is; looked up on an instance, it
    // becomes a bound method that passes the instance as the first argument.
    if (!obj || obj == Py_None)
        return Py_NewRef(self);
    return PyMethod_New(self, obj);
}

PyObject *function_repr(PyObject *self) {
    return PyUnicode_FromFormat("<function %U at %p>", data_of(self).qualname.ptr(), self);
}

nb::handle inspect_module() {
    // Kept for the life of the process (never released at exit).
    static PyObject *m = nb::module_::import_("inspect").release().ptr();
    return m;
}

nb::object empty_marker() { return inspect_module().attr("Parameter").attr("empty"); }

nb::object build_signature(FunctionData &d) {
    nb::object Parameter = inspect_module().attr("Parameter");
    // Indexed by the numeric value of Kind, so this order and the enumerators must stay in step.
    nb::object kinds[5] = {
        Parameter.attr("POSITIONAL_ONLY"), Parameter.attr("POSITIONAL_OR_KEYWORD"),
        Parameter.attr("VAR_POSITIONAL"), Parameter.attr("KEYWORD_ONLY"),
        Parameter.attr("VAR_KEYWORD")};
    nb::object empty = empty_marker();
    nb::list params;
    for (const Param &p : d.params) {
        params.append(Parameter(p.name, kinds[(int) p.kind],
                                nb::arg("default") = p.default_.is_valid() ? p.default_ : empty,
                                nb::arg("annotation") =
                                    p.annotation.is_valid() ? p.annotation : empty));
    }
    return inspect_module().attr("Signature")(
        params, nb::arg("return_annotation") = d.returns.is_valid() ? d.returns : empty);
}

// A code object that is never run: it exists so that inspect and the
// frameworks read the argument layout and the coroutine/generator flags.
nb::object build_code(FunctionData &d) {
    std::string file = nb::cast<std::string>(d.module);
    std::string name = nb::cast<std::string>(d.name);
    PyCodeObject *empty = PyCode_NewEmpty(file.c_str(), name.c_str(), 1);
    if (!empty)
        rethrow_python();
    nb::object code = nb::steal((PyObject *) empty);

    // The coroutine and generator flags are what inspect's iscoroutinefunction and
    // isgeneratorfunction look at, so the declared flavor decides how callers treat the function.
    int flags = CO_OPTIMIZED | CO_NEWLOCALS;
    if (d.flavor == Flavor::coroutine) flags |= CO_COROUTINE;
    if (d.flavor == Flavor::generator) flags |= CO_GENERATOR;
    size_t argc = 0, posonly = 0, kwonly = 0;
    nb::list names;
    // A code object lists its variables as positional, keyword-only, *args, then **kwargs,
    // whatever the order of declaration, so each group gets its own pass. For (a, *rest, k, **kw)
    // the names become a, k, rest, kw, with an argument count of 1 and a keyword-only count of 1.
    for (const Param &p : d.params) {
        if (p.kind == Kind::positional_only) { ++posonly; ++argc; names.append(p.name); }
        if (p.kind == Kind::positional_or_keyword) { ++argc; names.append(p.name); }
    }
    for (const Param &p : d.params)
        if (p.kind == Kind::keyword_only) { ++kwonly; names.append(p.name); }
    for (const Param &p : d.params) {
        if (p.kind == Kind::var_positional) { flags |= CO_VARARGS; names.append(p.name); }
    }
    for (const Param &p : d.params) {
        if (p.kind == Kind::var_keyword) { flags |= CO_VARKEYWORDS; names.append(p.name); }
    }
    nb::tuple varnames = nb::tuple(names);
    // The code object's own checks require co_nlocals to agree with the number of names in
    // co_varnames, so both come from the same tuple.
    return code.attr("replace")(
        nb::arg("co_flags") = flags, nb::arg("co_argcount") = argc,
        nb::arg("co_posonlyargcount") = posonly, nb::arg("co_kwonlyargcount") = kwonly,
        nb::arg("co_varnames") = varnames, nb::arg("co_nlocals") = nb::len(varnames),
        nb::arg("co_qualname") = d.qualname);
}

// Runs a getter body that may throw and returns a new reference, or null with the Python error
// set. The getters need it because the interpreter calls them through C function pointers.
template <class F> PyObject *guarded(F &&f) noexcept {
    try {
        return f().release().ptr();
    } catch (...) {
        return set_error_from_current();
    }
}

PyObject *get_name(PyObject *self, void *) { return Py_NewRef(data_of(self).name.ptr()); }
PyObject *get_qualname(PyObject *self, void *) { return Py_NewRef(data_of(self).qualname.ptr()); }
PyObject *get_module(PyObject *self, void *) { return Py_NewRef(data_of(self).module.ptr()); }
PyObject *get_doc(PyObject *self, void *) { return Py_NewRef(data_of(self).doc.ptr()); }

int set_text(nb::object &slot, PyObject *value, const char *what) {
    // A null value means the attribute is being deleted, which is refused just like a value that
    // is not a string.
    if (!value || !PyUnicode_Check(value)) {
        PyErr_Format(PyExc_TypeError, "%s must be set to a string object", what);
        return -1;
    }
    slot = nb::borrow(value);
    return 0;
}
int set_name(PyObject *self, PyObject *v, void *) { return set_text(data_of(self).name, v, "__name__"); }
int set_qualname(PyObject *self, PyObject *v, void *) {
    return set_text(data_of(self).qualname, v, "__qualname__");
}
int set_module(PyObject *self, PyObject *v, void *) {
    // Deleting the attribute stores None, so the getter still has a valid object to return.
    data_of(self).module = v ? nb::borrow(v) : nb::none();
    return 0;
}
int set_doc(PyObject *self, PyObject *v, void *) {
    data_of(self).doc = v ? nb::borrow(v) : nb::none();
    return 0;
}

PyObject *get_signature(PyObject *self, void *) {
    return guarded([&] {
        FunctionData &d = data_of(self);
        if (!d.signature.is_valid())
            d.signature = build_signature(d);
        return d.signature;
    });
}
int set_signature(PyObject *self, PyObject *v, void *) {
    // An assigned signature replaces the cached one. Deleting it empties the cache, and the next
    // read builds it again from the parameters.
    data_of(self).signature = v ? nb::borrow(v) : nb::object();
    return 0;
}

PyObject *get_code(PyObject *self, void *) {
    return guarded([&] {
        FunctionData &d = data_of(self);
        if (!d.code.is_valid())
            d.code = build_code(d);
        return d.code;
    });
}

PyObject *get_annotations(PyObject *self, void *) {
    return guarded([&] {
        FunctionData &d = data_of(self);
        // The cached dictionary itself is returned, so changes made by a caller show up in later
        // reads. Parameters without an annotation are left out instead of being given a
        // placeholder.
        if (!d.annotations.is_valid()) {
            nb::dict ann;
            for (const Param &p : d.params)
                if (p.annotation.is_valid())
                    ann[p.name] = p.annotation;
            if (d.returns.is_valid())
                ann["return"] = d.returns;
            d.annotations = ann;
        }
        return d.annotations;
    });
}

PyObject *get_defaults(PyObject *self, void *) {
    return guarded([&] {
        FunctionData &d = data_of(self);
        // None is stored as a real object, so an invalid handle means only "not built yet" and a
        // function without defaults is not scanned again. Keyword-only defaults are left to
        // __kwdefaults__: (a, b=1, *, c=2) gives (1,) here.
        if (!d.defaults.is_valid()) {
            nb::list values;
            for (const Param &p : d.params)
                if ((p.kind == Kind::positional_only || p.kind == Kind::positional_or_keyword) &&
                    p.default_.is_valid())
                    values.append(p.default_);
            d.defaults =
                nb::len(values) == 0 ? nb::object(nb::none()) : nb::object(nb::tuple(values));
        }
        return d.defaults;
    });
}

PyObject *get_kwdefaults(PyObject *self, void *) {
    return guarded([&] {
        FunctionData &d = data_of(self);
        if (!d.kwdefaults.is_valid()) {
            nb::dict values;
            for (const Param &p : d.params)
                if (p.kind == Kind::keyword_only && p.default_.is_valid())
                    values[p.name] = p.default_;
            d.kwdefaults = nb::len(values) == 0 ? nb::object(nb::none()) : nb::object(values);
        }
        return d.kwdefaults;
    });
}

// Pickled by reference, as Python functions are.
PyObject *function_reduce(PyObject *self, PyObject *) {
    // A string returned from __reduce__ tells pickle to store a global name. Pickling therefore
    // works only while that qualified name, looked up in the function's module, leads back to this
    // same object.
    return Py_NewRef(data_of(self).qualname.ptr());
}

PyGetSetDef function_getset[] = {
    {"__name__", get_name, set_name, nullptr, nullptr},
    {"__qualname__", get_qualname, set_qualname, nullptr, nullptr},
    {"__module__", get_module, set_module, nullptr, nullptr},
    {"__doc__", get_doc, set_doc, nullptr, nullptr},
    {"__signature__", get_signature, set_signature, nullptr, nullptr},
    {"__code__", get_code, nullptr, nullptr, nullptr},
    {"__annotations__", get_annotations, nullptr, nullptr, nullptr},
    {"__defaults__", get_defaults, nullptr, nullptr, nullptr},
    {"__kwdefaults__", get_kwdefaults, nullptr, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef function_methods[] = {
    {"__reduce__", function_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// PyType_FromSpec recognises these special names and fills in the type's offsets from them.
// Without the first one the interpreter could not find the vectorcall pointer, and the other two
// enable instance attributes and weak references.
PyMemberDef function_members[] = {
    {"__vectorcalloffset__", T_PYSSIZET, offsetof(FunctionObject, vectorcall), READONLY, nullptr},
    {"__dictoffset__", T_PYSSIZET, offsetof(FunctionObject, dict), READONLY, nullptr},
    {"__weaklistoffset__", T_PYSSIZET, offsetof(FunctionObject, weakreflist), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

}  // namespace

void init_function_type() {
    PyType_Slot slots[] = {
        {Py_tp_dealloc, (void *) function_dealloc},
        {Py_tp_call, (void *) PyVectorcall_Call},
        {Py_tp_descr_get, (void *) function_descr_get},
        {Py_tp_repr, (void *) function_repr},
        {Py_tp_getset, function_getset},
        {Py_tp_methods, function_methods},
        {Py_tp_members, function_members},
        {0, nullptr},
    };
    // The method descriptor flag lets the interpreter call obj.f(x) by passing obj as the first
    // argument, without creating a bound method. That is valid only while function_descr_get binds
    // in the same way. Python code cannot instantiate the type, so objects come from build() with
    // their data set.
    PyType_Spec spec = {
        "quorl_shared.function", sizeof(FunctionObject), 0,
        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR |
            Py_TPFLAGS_DISALLOW_INSTANTIATION,
        slots};
    PyObject *t = PyType_FromSpec(&spec);
    if (!t)
        rethrow_python();
    function_type = (PyTypeObject *) t;
}

// An exact type test, which is also false for everything before init_function_type has run.
bool is_function(nb::handle o) { return function_type && Py_TYPE(o.ptr()) == function_type; }

Def::Def(std::string module, std::string qualname, std::string name)
    : module_(std::move(module)), qualname_(std::move(qualname)), name_(std::move(name)) {}

Def &Def::doc(const char *text) {
    doc_ = text;
    return *this;
}

Def &Def::add(const char *name, Kind kind, nb::handle default_) {
    // Interned, as the interpreter interns keyword names: binding a keyword
    // argument then finds its parameter by identity.
    Param p{nb::steal<nb::str>(PyUnicode_InternFromString(name)), kind,
            default_.is_valid() ? nb::borrow(default_) : nb::object(), nb::object()};
    if (!p.name.is_valid())
        rethrow_python();
    params_.push_back(std::move(p));
    return *this;
}

Def &Def::arg(const char *name) { return add(name, Kind::positional_or_keyword, nb::handle()); }
Def &Def::arg(const char *name, nb::handle d) { return add(name, Kind::positional_or_keyword, d); }
Def &Def::posonly(const char *name) { return add(name, Kind::positional_only, nb::handle()); }
Def &Def::kwonly(const char *name) { return add(name, Kind::keyword_only, nb::handle()); }
Def &Def::kwonly(const char *name, nb::handle d) { return add(name, Kind::keyword_only, d); }
Def &Def::varargs(const char *name) { return add(name, Kind::var_positional, nb::handle()); }
Def &Def::varkw(const char *name) { return add(name, Kind::var_keyword, nb::handle()); }

Def &Def::annotate(nb::handle annotation) {
    // Applies to the parameter added last, so it must follow a call that adds one; on an empty
    // list back() is undefined.
    params_.back().annotation = nb::borrow(annotation);
    return *this;
}

Def &Def::returns(nb::handle annotation) {
    returns_ = nb::borrow(annotation);
    return *this;
}

nb::object Def::build() {
    auto *d = new FunctionData();
    d->name = nb::str(name_.c_str());
    d->qualname = nb::str(qualname_.c_str());
    d->module = nb::str(module_.c_str());
    d->doc = doc_ ? nb::object(nb::str(doc_)) : nb::object(nb::none());
    // Parameters and implementation are copied, not moved, so the Def keeps its contents after
    // build().
    d->params = params_;
    d->returns = returns_;
    d->flavor = flavor_;
    d->impl = impl_;
    // Derives the counts that bind() depends on. For (a, *rest, k=1) this gives n_positional 1,
    // n_named 2 and has_varargs true.
    for (const Param &p : d->params) {
        if (p.kind == Kind::positional_only || p.kind == Kind::positional_or_keyword)
            ++d->n_positional;
        if (p.kind == Kind::var_positional) d->has_varargs = true;
        else if (p.kind == Kind::var_keyword) d->has_varkw = true;
        else ++d->n_named;
    }
    FunctionObject *f = PyObject_New(FunctionObject, function_type);
    if (!f) {
        delete d;
        rethrow_python();
    }
    // PyObject_New initialises only the object header, so each remaining field must be set before
    // the object is handed out; the deallocator reads them all.
    f->vectorcall = function_vectorcall;
    f->data = d;
    f->dict = nullptr;
    f->weakreflist = nullptr;
    return nb::steal((PyObject *) f);
}

}  // namespace native
