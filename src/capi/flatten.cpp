#include "flatten.h"

#include "call.h"
#include "constants.h"
#include "globals.h"

namespace corvanta {
namespace {

const Name n_asarray{"asarray"}, n_size{"size"};

}  // namespace

Ref flatten(PyObject* obj) {
    PyObject* found = nullptr;
#if PY_VERSION_HEX >= 0x030D0000
    // 3.13 no longer exports the unbound-method lookup; a missing attribute
    // is told apart from a failing lookup without an exception.
    const int present = PyObject_GetOptionalAttr(obj, k::ravel, &found);
    Ref ravel = Ref::steal(found);
    if (present < 0) return nullptr;
    if (ravel) return call(ravel.get(), {});
#else
    // As a method call does it: an array's ravel is found unbound and called
    // with the array, without making a bound method first.
    const int unbound = _PyObject_GetMethod(obj, k::ravel, &found);
    Ref ravel = Ref::steal(found);
    if (ravel) return unbound ? call(ravel.get(), {obj}) : call(ravel.get(), {});
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return nullptr;
    PyErr_Clear();
#endif
    Ref asarray = global_attr(k::np, n_asarray);
    Ref array = asarray ? call(asarray.get(), {obj}) : nullptr;
    return array ? call_method(array.get(), k::ravel) : nullptr;
}

Py_ssize_t value_count(PyObject* flat) {
    Ref size = Ref::steal(PyObject_GetAttr(flat, n_size));
    if (!size) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
        PyErr_Clear();
    }
    if (!size || !PyLong_Check(size.get())) return PyObject_Length(flat);
    const Py_ssize_t n = PyLong_AsSsize_t(size.get());
    // As len() refuses a negative length.
    if (n < 0 && !PyErr_Occurred()) PyErr_SetString(PyExc_ValueError, "size should be >= 0");
    return n < 0 ? -1 : n;
}

int same_count(Py_ssize_t n_a, Py_ssize_t n_b, PyObject* head, PyObject* middle, PyObject* tail) {
    if (n_a == n_b) return 1;
    Ref shown_a = decimal(n_a);
    Ref shown_b = shown_a ? decimal(n_b) : nullptr;
    Ref message = shown_b ? join({head, shown_a.get(), middle, shown_b.get(), tail}) : nullptr;
    if (message) raise_value_error(message.get());
    return 0;
}

}  // namespace corvanta
