#include "globals.h"

#include <vector>

#include "call.h"
#include "state.h"

namespace corvanta {
namespace {

// A value found in the namespace stays valid while the namespace's version tag
// is unchanged; any write to the namespace gives it a new tag.
struct CachedGlobal {
    PyObject* name;  // interned constant, compared by identity
    uint64_t version;
    PyObject* value;  // borrowed from the namespace, valid while the tag holds
};

std::vector<CachedGlobal> cache;

uint64_t version_of(PyObject* dict) {
    _Py_COMP_DIAG_PUSH
    _Py_COMP_DIAG_IGNORE_DEPR_DECLS
    return reinterpret_cast<PyDictObject*>(dict)->ma_version_tag;
    _Py_COMP_DIAG_POP
}

}  // namespace

Ref lookup_global(PyObject* name) {
    PyObject* ns = state.ns;
    const uint64_t version = version_of(ns);
    CachedGlobal* slot = nullptr;
    for (CachedGlobal& c : cache) {
        if (c.name != name) continue;
        if (c.version == version) return Ref::borrow(c.value);
        slot = &c;
        break;
    }
    PyObject* value = PyDict_GetItemWithError(ns, name);
    if (value) {
        if (slot) {
            slot->version = version;
            slot->value = value;
        } else {
            cache.push_back({name, version, value});
        }
        return Ref::borrow(value);
    }
    if (PyErr_Occurred()) return nullptr;
    Ref builtin = Ref::steal(PyObject_GetAttr(state.builtins, name));
    if (builtin) return builtin;
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return nullptr;
    PyErr_Clear();
    PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
    return nullptr;
}

Ref global_attr(PyObject* global, PyObject* attr) {
    Ref value = lookup_global(global);
    if (!value) return nullptr;
    return getattr(value.get(), attr);
}

}  // namespace corvanta
