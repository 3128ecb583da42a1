/*
 * Builds Python classes by handing types.new_class a native callback that fills the namespace, and
 * resolves imports for module bodies. The module and qualified name go into the namespace before
 * the class body runs, and are set once more on the finished class. Import tables are walked in
 * order into storage the caller supplies.
 */
#include "native/classes.h"

#include "native/errors.h"

namespace native {

nb::object new_class(const Scope &scope, const char *name, nb::tuple bases, nb::dict kwds,
                     const ClassBody &body) {
    std::string qualname = scope.qualname(name);
    nb::str module(scope.module().c_str());
    nb::str qual(qualname.c_str());
    Scope inner = scope.nested(name);
    // types.new_class runs this callback before it returns, so the reference captures still point
    // at live locals; the callback must not be kept and called later.
    nb::object exec_body =
        inner.def("__exec_body__", [&](Args &a) {
                 nb::dict ns = nb::borrow<nb::dict>(a[0]);
                 ns["__module__"] = module;
                 ns["__qualname__"] = qual;
                 body(ns);
             })
            .arg("ns")
            .build();
    nb::object cls = import_from("types", "new_class")(name, bases, kwds, exec_body);
    // Some metaclasses rebuild the namespace; insist on the real names.
    cls.attr("__module__") = module;
    cls.attr("__qualname__") = qual;
    return cls;
}

nb::object staticmethod(nb::handle f) {
    return nb::steal(PyStaticMethod_New(f.ptr()));
}

nb::object classmethod(nb::handle f) {
    return nb::steal(PyClassMethod_New(f.ptr()));
}

nb::object property(nb::handle getter, nb::handle setter) {
    nb::handle prop((PyObject *) &PyProperty_Type);
    // A null handle means no setter, so property receives the getter alone and the attribute stays
    // read-only.
    if (setter.is_valid())
        return prop(getter, setter);
    return prop(getter);
}

nb::object import(const char *module) { return nb::module_::import_(module); }

nb::object import_from(const char *module, const char *name) {
    return nb::module_::import_(module).attr(name);
}

nb::object bind_import(nb::handle m, const Import &e) {
    nb::object o = e.name ? import_from(e.module, e.name) : import(e.module);
    if (e.attr)
        m.attr(e.attr) = o;
    return o;
}

void bind_imports(nb::handle m, const Import *table, size_t n, nb::object *out) {
    for (size_t i = 0; i < n; ++i)
        out[i] = bind_import(m, table[i]);
}

}  // namespace native
