#include "function.h"

#include <cstddef>
#include <memory>

#include "../capi/ref.h"
#include "../capi/state.h"

namespace corvanta {
namespace {

// `qualname` and `code` are set from creation to deallocation, and `name` from
// its first read: they hold a str or a code object, which take part in no
// cycle, so the clear slot leaves them for the readers. The others may be null
// after the garbage collector has cleared the object.
struct Function {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    const FunctionDef* def;
    PyObject* name;         // made on first read
    PyObject* doc;          // made on first read
    PyObject* qualname;
    PyObject* module;
    PyObject* dict;
    PyObject* globals;      // null once cleared
    PyObject* code;
    PyObject* defaults;
    PyObject* kwdefaults;
    PyObject* annotations;
    PyObject* weakreflist;
};

Function* as_function(PyObject* self) { return reinterpret_cast<Function*>(self); }

// Replaces a field, keeping a reference of its own to the new value.
int replace(PyObject** field, PyObject* value) {
    Py_XINCREF(value);
    Py_XSETREF(*field, value);
    return 0;
}

// Getters and setters, one pair per attribute.

PyObject* get_name(PyObject* self, void*) {
    Function* f = as_function(self);
    if (!f->name && !(f->name = PyUnicode_InternFromString(f->def->name))) return nullptr;
    return Py_NewRef(f->name);
}

int set_name(PyObject* self, PyObject* value, void*) {
    if (!value || !PyUnicode_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__name__ must be set to a string object");
        return -1;
    }
    return replace(&as_function(self)->name, value);
}

PyObject* get_qualname(PyObject* self, void*) { return Py_NewRef(as_function(self)->qualname); }

int set_qualname(PyObject* self, PyObject* value, void*) {
    if (!value || !PyUnicode_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__qualname__ must be set to a string object");
        return -1;
    }
    return replace(&as_function(self)->qualname, value);
}

PyObject* get_doc(PyObject* self, void*) {
    Function* f = as_function(self);
    if (!f->doc) {
        f->doc = f->def->doc ? PyUnicode_FromString(f->def->doc) : Py_NewRef(Py_None);
        if (!f->doc) return nullptr;
    }
    return Py_NewRef(f->doc);
}

int set_doc(PyObject* self, PyObject* value, void*) {
    return replace(&as_function(self)->doc, value ? value : Py_None);
}

PyObject* or_none(PyObject* value) { return Py_NewRef(value ? value : Py_None); }

PyObject* get_module(PyObject* self, void*) { return or_none(as_function(self)->module); }

int set_module(PyObject* self, PyObject* value, void*) {
    return replace(&as_function(self)->module, value ? value : Py_None);
}

PyObject* get_dict(PyObject* self, void*) {
    Function* f = as_function(self);
    if (!f->dict && !(f->dict = PyDict_New())) return nullptr;
    return Py_NewRef(f->dict);
}

int set_dict(PyObject* self, PyObject* value, void*) {
    if (!value) {
        PyErr_SetString(PyExc_TypeError, "function's dictionary may not be deleted");
        return -1;
    }
    if (!PyDict_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "setting function's dictionary to a non-dict");
        return -1;
    }
    return replace(&as_function(self)->dict, value);
}

PyObject* get_globals(PyObject* self, void*) { return or_none(as_function(self)->globals); }

PyObject* get_closure(PyObject*, void*) { Py_RETURN_NONE; }

PyObject* get_code(PyObject* self, void*) { return Py_NewRef(as_function(self)->code); }

// The binding layer fixes the defaults that calls use, so a change here only
// alters what introspection reports; say so.
int warn_defaults_unused() {
    return PyErr_WarnEx(PyExc_RuntimeWarning,
                        "changing __defaults__ or __kwdefaults__ does not affect the values "
                        "used in calls of this function", 1);
}

PyObject* get_defaults(PyObject* self, void*) { return or_none(as_function(self)->defaults); }

int set_defaults(PyObject* self, PyObject* value, void*) {
    if (!value) value = Py_None;
    if (value != Py_None && !PyTuple_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__defaults__ must be set to a tuple object");
        return -1;
    }
    if (warn_defaults_unused() < 0) return -1;
    return replace(&as_function(self)->defaults, value == Py_None ? nullptr : value);
}

PyObject* get_kwdefaults(PyObject* self, void*) { return or_none(as_function(self)->kwdefaults); }

int set_kwdefaults(PyObject* self, PyObject* value, void*) {
    if (!value) value = Py_None;
    if (value != Py_None && !PyDict_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__kwdefaults__ must be set to a dict object");
        return -1;
    }
    if (warn_defaults_unused() < 0) return -1;
    return replace(&as_function(self)->kwdefaults, value == Py_None ? nullptr : value);
}

PyObject* get_annotations(PyObject* self, void*) {
    Function* f = as_function(self);
    if (!f->annotations && !(f->annotations = PyDict_New())) return nullptr;
    return Py_NewRef(f->annotations);
}

int set_annotations(PyObject* self, PyObject* value, void*) {
    if (!value || value == Py_None) return replace(&as_function(self)->annotations, nullptr);
    if (!PyDict_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__annotations__ must be set to a dict object");
        return -1;
    }
    return replace(&as_function(self)->annotations, value);
}

PyObject* get_is_coroutine(PyObject*, void*) { Py_RETURN_FALSE; }

PyGetSetDef function_getset[] = {
    {"__name__", get_name, set_name, nullptr, nullptr},
    {"func_name", get_name, set_name, nullptr, nullptr},
    {"__qualname__", get_qualname, set_qualname, nullptr, nullptr},
    {"__doc__", get_doc, set_doc, nullptr, nullptr},
    {"func_doc", get_doc, set_doc, nullptr, nullptr},
    {"__module__", get_module, set_module, nullptr, nullptr},
    {"__dict__", get_dict, set_dict, nullptr, nullptr},
    {"func_dict", get_dict, set_dict, nullptr, nullptr},
    {"__globals__", get_globals, nullptr, nullptr, nullptr},
    {"func_globals", get_globals, nullptr, nullptr, nullptr},
    {"__closure__", get_closure, nullptr, nullptr, nullptr},
    {"func_closure", get_closure, nullptr, nullptr, nullptr},
    {"__code__", get_code, nullptr, nullptr, nullptr},
    {"func_code", get_code, nullptr, nullptr, nullptr},
    {"__defaults__", get_defaults, set_defaults, nullptr, nullptr},
    {"func_defaults", get_defaults, set_defaults, nullptr, nullptr},
    {"__kwdefaults__", get_kwdefaults, set_kwdefaults, nullptr, nullptr},
    {"__annotations__", get_annotations, set_annotations, nullptr, nullptr},
    {"_is_coroutine", get_is_coroutine, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Pickle stores a reference: module name plus this.
PyObject* function_reduce(PyObject* self, PyObject*) {
    return Py_NewRef(as_function(self)->qualname);
}

PyMethodDef function_methods[] = {
    {"__reduce__", function_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyObject* function_repr(PyObject* self) {
    return PyUnicode_FromFormat("<function %U at %p>", as_function(self)->qualname, self);
}

// Every call enters here. The bodies work on the namespace of the loaded
// module; a function object that does not belong to it (left behind by a load
// that failed after creating it, or cleared by the garbage collector) must not
// run them.
PyObject* function_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf,
                              PyObject* kwnames) {
    const Function* f = as_function(self);
    if (!f->globals) {
        PyErr_Format(PyExc_RuntimeError,
                     "%s() cannot be called: the garbage collector has cleared this function "
                     "object", f->def->name);
        return nullptr;
    }
    if (f->globals != state.ns) {
        PyErr_Format(PyExc_RuntimeError,
                     "%s() cannot be called: it was left behind by a failed load of module "
                     "'Corvanta'", f->def->name);
        return nullptr;
    }
    return f->def->call(self, args, nargsf, kwnames);
}

struct MemFree {
    void operator()(void* p) const noexcept { PyMem_Free(p); }
};

// A call through `__call__` with a tuple and a dict: turned into the vector form.
PyObject* function_call(PyObject* self, PyObject* args, PyObject* kwargs) {
    vectorcallfunc entry = function_vectorcall;
    const Py_ssize_t nargs = PyTuple_GET_SIZE(args);
    if (!kwargs || PyDict_GET_SIZE(kwargs) == 0)
        return entry(self, &PyTuple_GET_ITEM(args, 0), nargs, nullptr);
    const Py_ssize_t nkw = PyDict_GET_SIZE(kwargs);
    std::unique_ptr<PyObject*[], MemFree> stack(
        static_cast<PyObject**>(PyMem_Malloc(sizeof(PyObject*) * static_cast<size_t>(nargs + nkw))));
    if (!stack) return PyErr_NoMemory();
    for (Py_ssize_t i = 0; i < nargs; ++i) stack[i] = PyTuple_GET_ITEM(args, i);
    // The call may run code that changes the caller's dict: hold the values.
    Ref kwnames = Ref::steal(PyTuple_New(nkw));
    Ref kwvalues = Ref::steal(PyTuple_New(nkw));
    if (!kwnames || !kwvalues) return nullptr;
    Py_ssize_t pos = 0, i = 0;
    PyObject *key, *value;
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
        if (!PyUnicode_Check(key)) {
            PyErr_SetString(PyExc_TypeError, "keywords must be strings");
            return nullptr;
        }
        PyTuple_SET_ITEM(kwnames.get(), i, Py_NewRef(key));
        PyTuple_SET_ITEM(kwvalues.get(), i, Py_NewRef(value));
        stack[nargs + i] = value;
        ++i;
    }
    return entry(self, stack.get(), nargs, kwnames.get());
}

PyObject* function_descr_get(PyObject* self, PyObject* obj, PyObject*) {
    if (!obj || obj == Py_None) return Py_NewRef(self);
    return PyMethod_New(self, obj);
}

int function_traverse(PyObject* self, visitproc visit, void* arg) {
    Function* f = as_function(self);
    Py_VISIT(f->name);
    Py_VISIT(f->doc);
    Py_VISIT(f->qualname);
    Py_VISIT(f->module);
    Py_VISIT(f->dict);
    Py_VISIT(f->globals);
    Py_VISIT(f->code);
    Py_VISIT(f->defaults);
    Py_VISIT(f->kwdefaults);
    Py_VISIT(f->annotations);
    return 0;
}

// Drops what may form cycles. A cleared object can still be reached (a weak
// reference made during finalisation outlives the clearing), so the str and
// code fields stay until deallocation.
int function_clear(PyObject* self) {
    Function* f = as_function(self);
    // First, so that code run by the clearing below already finds the object
    // unusable for calls.
    Py_CLEAR(f->globals);
    Py_CLEAR(f->doc);
    Py_CLEAR(f->module);
    Py_CLEAR(f->dict);
    Py_CLEAR(f->defaults);
    Py_CLEAR(f->kwdefaults);
    Py_CLEAR(f->annotations);
    return 0;
}

void function_dealloc(PyObject* self) {
    PyObject_GC_UnTrack(self);
    Function* f = as_function(self);
    if (f->weakreflist) PyObject_ClearWeakRefs(self);
    function_clear(self);
    Py_CLEAR(f->name);
    Py_CLEAR(f->qualname);
    Py_CLEAR(f->code);
    PyObject_GC_Del(self);
}

// The designators name only the slots in use; GCC 12 still reports every
// other one of the forty-odd slots as a missing initializer.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
PyTypeObject FunctionType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "Corvanta.function",
    .tp_basicsize = sizeof(Function),
    .tp_dealloc = function_dealloc,
    .tp_vectorcall_offset = offsetof(Function, vectorcall),
    .tp_repr = function_repr,
    .tp_call = function_call,
    .tp_getattro = PyObject_GenericGetAttr,
    .tp_setattro = PyObject_GenericSetAttr,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
                Py_TPFLAGS_METHOD_DESCRIPTOR,
    .tp_traverse = function_traverse,
    .tp_clear = function_clear,
    .tp_weaklistoffset = offsetof(Function, weakreflist),
    .tp_methods = function_methods,
    .tp_getset = function_getset,
    .tp_descr_get = function_descr_get,
    .tp_dictoffset = offsetof(Function, dict),
};
#pragma GCC diagnostic pop

}  // namespace

int function_type_ready() {
    if (FunctionType.tp_flags & Py_TPFLAGS_READY) return 0;
    return PyType_Ready(&FunctionType);
}

PyObject* function_new(const FunctionDef* def, PyObject* qualname, PyObject* module_name,
                       PyObject* globals, PyObject* code, PyObject* defaults,
                       PyObject* annotations) {
    Function* f = PyObject_GC_New(Function, &FunctionType);
    if (!f) return nullptr;
    f->vectorcall = function_vectorcall;
    f->def = def;
    f->name = nullptr;
    f->doc = nullptr;
    f->qualname = Py_NewRef(qualname);
    f->module = Py_NewRef(module_name);
    f->dict = nullptr;
    f->globals = Py_NewRef(globals);
    f->code = Py_NewRef(code);
    f->defaults = Py_XNewRef(defaults);
    f->kwdefaults = nullptr;
    f->annotations = Py_XNewRef(annotations);
    f->weakreflist = nullptr;
    PyObject_GC_Track(f);
    return reinterpret_cast<PyObject*>(f);
}

}  // namespace corvanta
