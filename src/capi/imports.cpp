#include "imports.h"

#include "call.h"
#include "constants.h"
#include "state.h"

namespace corvanta {
namespace {

const Name n_spec{"__spec__"}, n_initializing{"_initializing"}, n_name{"__name__"};
const Text dot{"."};

// The registry entry under `name`, borrowed; null without error when absent.
PyObject* registered(PyObject* name) {
    return PyDict_GetItemWithError(PyImport_GetModuleDict(), name);
}

// True when `module` may be used as registered: it is not still being imported.
bool fully_initialised(PyObject* module) {
    Ref spec = getattr(module, n_spec);
    if (!spec) {
        PyErr_Clear();
        return true;
    }
    Ref initializing = getattr(spec.get(), n_initializing);
    if (!initializing) {
        PyErr_Clear();
        return true;
    }
    const int busy = PyObject_IsTrue(initializing.get());
    if (busy < 0) PyErr_Clear();
    return busy <= 0;
}

Ref call_import(PyObject* name, PyObject* fromlist) {
    Ref locals = Ref::steal(PyDict_New());
    if (!locals) return nullptr;
    return Ref::steal(PyImport_ImportModuleLevelObject(name, state.ns, locals.get(), fromlist, 0));
}

}  // namespace

Ref import_module(PyObject* dotted_name) {
    PyObject* known = registered(dotted_name);
    // None marks a module whose import must fail: the machinery raises for it.
    if (known && known != Py_None && fully_initialised(known)) return Ref::borrow(known);
    if (PyErr_Occurred()) return nullptr;

    Ref top = call_import(dotted_name, nullptr);
    if (!top) return nullptr;
    const Py_ssize_t len = PyUnicode_GET_LENGTH(dotted_name);
    const Py_ssize_t last_dot = PyUnicode_FindChar(dotted_name, '.', 0, len, -1);
    if (last_dot == -2) return nullptr;
    if (last_dot == -1) return top;

    // The machinery hands back the top-level package for a dotted name.
    if (PyObject* sub = registered(dotted_name)) return Ref::borrow(sub);
    if (PyErr_Occurred()) return nullptr;
    Ref last = Ref::steal(PyUnicode_Substring(dotted_name, last_dot + 1, len));
    if (!last) return nullptr;
    Ref sub = getattr(top.get(), last.get());
    if (sub) return sub;
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return nullptr;
    PyErr_Clear();
    PyErr_Format(PyExc_ModuleNotFoundError, "No module named '%U'", dotted_name);
    return nullptr;
}

bool import_from(PyObject* module_name, std::initializer_list<PyObject*> names, Ref* out) {
    Ref fromlist = new_list(names);
    if (!fromlist) return false;
    Ref module = call_import(module_name, fromlist.get());
    if (!module) return false;

    for (PyObject* name : names) {
        Ref value = getattr(module.get(), name);
        if (!value && PyErr_ExceptionMatches(PyExc_AttributeError)) {
            // A submodule that is registered but not yet an attribute of its package.
            PyErr_Clear();
            Ref own = getattr(module.get(), n_name);
            Ref full = own && PyUnicode_Check(own.get()) ? join({own.get(), dot, name}) : nullptr;
            if (full) {
                value = Ref::borrow(registered(full.get()));
            }
        }
        if (!value) {
            PyErr_Clear();
            PyErr_Format(PyExc_ImportError, "cannot import name %S", name);
            return false;
        }
        *out++ = value;
    }
    return true;
}

}  // namespace corvanta
