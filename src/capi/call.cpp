/*
 * Passes C++ argument lists to Python by vectorcall and wraps the new references it gets back in
 * Ref. Arguments are borrowed and must stay alive until the call returns. Failure shows as a null
 * Ref or false with an exception pending, which lets callers chain steps and test only the last
 * result.
 */
#include "call.h"

#include <array>

#include "constants.h"
#include "state.h"

namespace corvanta {

Ref call(PyObject* callable, std::initializer_list<PyObject*> args, PyObject* kwnames) {
    // One spare slot in front lets the callee prepend `self` without copying.
    std::array<PyObject*, 16> stack;
    const size_t n = args.size();
    // One of the 16 slots is the spare, so at most 15 arguments fit, keyword values included.
    if (n + 1 > stack.size()) {
        PyErr_SetString(PyExc_SystemError, "too many call arguments");
        return nullptr;
    }
    size_t i = 1;
    for (PyObject* a : args) stack[i++] = a;
    const size_t nkw = kwnames ? static_cast<size_t>(PyTuple_GET_SIZE(kwnames)) : 0;
    // Vectorcall wants the positional count alone: three args with one keyword name give n = 3,
    // nkw = 1 and a count of 2. kwnames must not hold more names than there are args, or the
    // unsigned subtraction wraps.
    const size_t npos = (n - nkw) | PY_VECTORCALL_ARGUMENTS_OFFSET;
    return Ref::steal(PyObject_Vectorcall(callable, stack.data() + 1, npos, kwnames));
}

Ref getattr(PyObject* obj, PyObject* name) { return Ref::steal(PyObject_GetAttr(obj, name)); }

Ref call_method(PyObject* obj, PyObject* name, std::initializer_list<PyObject*> args,
                PyObject* kwnames) {
    // Reads the attribute, then calls it, without making a bound method.
    std::array<PyObject*, 16> stack;
    const size_t n = args.size() + 1;
    if (n > stack.size()) {
        PyErr_SetString(PyExc_SystemError, "too many call arguments");
        return nullptr;
    }
    stack[0] = obj;
    size_t i = 1;
    for (PyObject* a : args) stack[i++] = a;
    const size_t nkw = kwnames ? static_cast<size_t>(PyTuple_GET_SIZE(kwnames)) : 0;
    // The object counts as positional, so one argument without keywords gives 2. No offset flag is
    // set, because no spare slot lies before stack[0].
    return Ref::steal(PyObject_VectorcallMethod(name, stack.data(), (n - nkw), kwnames));
}

bool print_line(PyObject* text) { return static_cast<bool>(call(state.print, {text})); }

void raise_value_error(PyObject* message) {
    Ref error = call(state.ValueError, {message});
    // If building the ValueError itself failed, that failure's exception stays pending instead.
    if (error) PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.get())), error.get());
}

Ref format(PyObject* value, PyObject* spec) { return Ref::steal(PyObject_Format(value, spec)); }

Ref decimal(Py_ssize_t n) {
    Ref value = Ref::steal(PyLong_FromSsize_t(n));
    return value ? format(value.get(), k::empty) : nullptr;
}

Ref new_list(std::initializer_list<PyObject*> items) {
    Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(items.size())));
    if (!list) return nullptr;
    Py_ssize_t i = 0;
    // PyList_SET_ITEM takes over a reference, so each borrowed item needs a new one first.
    for (PyObject* item : items) PyList_SET_ITEM(list.get(), i++, Py_NewRef(item));
    return list;
}

Ref join(std::initializer_list<PyObject*> pieces) {
    Ref parts = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(pieces.size())));
    if (!parts) return nullptr;
    Py_ssize_t i = 0;
    for (PyObject* p : pieces) {
        Py_INCREF(p);
        PyTuple_SET_ITEM(parts.get(), i++, p);
    }
    return Ref::steal(PyUnicode_Join(k::empty, parts.get()));
}

Ref length(PyObject* obj) {
    const Py_ssize_t n = PyObject_Length(obj);
    if (n < 0) return nullptr;
    return Ref::steal(PyLong_FromSsize_t(n));
}

Ref slice(PyObject* obj, PyObject* start, PyObject* stop) {
    // PySlice_New reads a null as None, which leaves that end open.
    Ref range = Ref::steal(PySlice_New(start, stop, nullptr));
    return range ? Ref::steal(PyObject_GetItem(obj, range.get())) : nullptr;
}

}  // namespace corvanta
