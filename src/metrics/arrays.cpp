/*
 * Answers questions about NumPy arrays and scalars through the C API, and finds the ufuncs and
 * reductions among modules that are already loaded. The array checks go through exact_array, which
 * loads the API table on first use; without that table they answer false, so callers fall back to
 * their general path. The two lookups return a complete table or null and leave no exception set.
 * Successes and failures alike are kept in function statics, so nothing is tried twice.
 */
#include "arrays.h"

#include <cmath>
#include <cstring>

// Must precede the NumPy headers. It makes PyArrayObject opaque, so fields are reached through
// accessors, or through the explicit cast own_temporary needs for the weak reference list.
#define NPY_NO_DEPRECATED_API NPY_2_0_API_VERSION
#include <numpy/arrayobject.h>
#include <numpy/arrayscalars.h>

#include "../module/ref.h"

namespace corvanta::metrics {
namespace {

// NumPy's C API table, fetched at the first call (NumPy is loaded by then);
// without it every call takes the general path.
bool have_numpy_api() {
    static int state = 0;  // 0 not tried, 1 ready, -1 unavailable
    if (state == 0) {
        state = _import_array() == 0 ? 1 : -1;
        // A failed import leaves an exception set; it is dropped because the caller carries on
        // without the table.
        if (state < 0) PyErr_Clear();
    }
    return state > 0;
}

PyArrayObject* as_array(PyObject* obj) { return reinterpret_cast<PyArrayObject*>(obj); }

// The ufunc `name` of NumPy's extension module; null, with no exception, when absent.
PyObject* find_ufunc(PyObject* module, const char* name) {
    PyObject* f = PyObject_GetAttrString(module, name);
    if (!f) {
        PyErr_Clear();
        return nullptr;
    }
    // Anything but a genuine ufunc, such as a Python function put in its place, is released and
    // reported as absent.
    if (std::strcmp(Py_TYPE(f)->tp_name, "numpy.ufunc") != 0) Py_CLEAR(f);
    return f;
}

// The first of `names` in sys.modules, where NumPy put it: no import
// machinery runs. Null, with no exception, when none is there.
Ref loaded_module(std::initializer_list<const char*> names) {
    for (const char* name : names) {
        Ref key = Ref::steal(PyUnicode_FromString(name));
        Ref module = key ? Ref::steal(PyImport_GetModule(key.get())) : nullptr;
        if (module) return module;
        // Clears whatever this attempt raised, so the next name starts without a pending
        // exception.
        PyErr_Clear();
    }
    return nullptr;
}

// NumPy's extension module (NumPy 2, then 1).
Ref numpy_extension() {
    return loaded_module({"numpy._core._multiarray_umath", "numpy.core._multiarray_umath"});
}

// All four, or none (owned for the life of the process, like the API table).
Ufuncs find_ufuncs() {
    Ref module = numpy_extension();
    if (!module) return {};
    Ufuncs found{find_ufunc(module.get(), "subtract"), find_ufunc(module.get(), "square"),
                 find_ufunc(module.get(), "true_divide"), find_ufunc(module.get(), "absolute")};
    if (found.subtract && found.square && found.divide && found.absolute) return found;
    // A partial set is useless to callers, so the references already taken are given back; the
    // missing ones are null, hence Py_XDECREF.
    for (PyObject* f : {found.subtract, found.square, found.divide, found.absolute}) Py_XDECREF(f);
    return {};
}

// All three, or none (owned for the life of the process).
Reductions find_reductions() {
    Ref module = loaded_module({"numpy._core.fromnumeric", "numpy.core.fromnumeric"});
    Ref extension = numpy_extension();
    // Needed only to reach its `reduce`; that bound method keeps the ufunc alive after this Ref is
    // gone.
    Ref add = extension ? Ref::steal(find_ufunc(extension.get(), "add")) : nullptr;
    if (!module || !add) return {};
    Reductions found{PyObject_GetAttrString(module.get(), "mean"),
                     PyObject_GetAttrString(module.get(), "sum"),
                     PyObject_GetAttrString(add.get(), "reduce")};
    PyErr_Clear();
    if (found.mean && found.sum && found.add_reduce) return found;
    for (PyObject* f : {found.mean, found.sum, found.add_reduce}) Py_XDECREF(f);
    return {};
}

}  // namespace

// Subclasses such as masked arrays answer false, since they may redefine arithmetic.
bool exact_array(PyObject* obj) { return have_numpy_api() && PyArray_CheckExact(obj); }

bool float_array(PyObject* obj) {
    // True for half, single, double and long double; integer and complex arrays are refused.
    return exact_array(obj) && PyTypeNum_ISFLOAT(PyArray_TYPE(as_array(obj)));
}

bool same_float_type(PyObject* a, PyObject* b) {
    if (!float_array(a) || !float_array(b)) return false;
    PyArrayObject *x = as_array(a), *y = as_array(b);
    // The type number ignores byte order: big-endian and little-endian float64 share one number,
    // so each array is also checked for native order.
    return PyArray_TYPE(x) == PyArray_TYPE(y) && PyArray_ISNOTSWAPPED(x) &&
           PyArray_ISNOTSWAPPED(y);
}

// True when the array's memory can be overwritten unnoticed. The caller must hold the single
// counted reference. A view made from the array would add another through its base, and the
// owned-data flag rules out the array being a view itself. Weak references are not counted, so
// they are checked separately.
bool own_temporary(PyObject* obj) {
    if (!exact_array(obj) || Py_REFCNT(obj) != 1) return false;
    PyArrayObject* arr = as_array(obj);
    const int flags = PyArray_FLAGS(arr);
    if (!(flags & NPY_ARRAY_OWNDATA) || !(flags & NPY_ARRAY_WRITEABLE) ||
        (flags & NPY_ARRAY_WRITEBACKIFCOPY))
        return false;
    if (reinterpret_cast<PyArrayObject_fields*>(arr)->weakreflist) return false;
    const int type = PyArray_TYPE(arr);
    return PyTypeNum_ISFLOAT(type) || PyTypeNum_ISCOMPLEX(type);
}

bool same_shape_and_dtype(PyObject* a, PyObject* b) {
    if (!exact_array(b)) return false;
    // Only `b` has been checked; `a` must already be known to be an exact array, or this cast is
    // invalid.
    PyArrayObject *x = as_array(a), *y = as_array(b);
    const int nd = PyArray_NDIM(x);
    // No broadcasting is considered: shapes (3,) and (3, 1) differ here.
    if (nd != PyArray_NDIM(y)) return false;
    for (int i = 0; i < nd; ++i)
        if (PyArray_DIM(x, i) != PyArray_DIM(y, i)) return false;
    return PyArray_EquivTypes(PyArray_DESCR(x), PyArray_DESCR(y));
}

bool reusable_as(PyObject* buffer, PyObject* like) {
    if (!own_temporary(buffer) || !exact_array(like)) return false;
    PyArrayObject *b = as_array(buffer), *l = as_array(like);
    // The buffer is flat and matched by element count, so for a `like` of shape (4, 3) it must
    // hold 12 elements. Only the buffer's layout and byte order are tested, not those of `like`.
    return PyArray_NDIM(b) == 1 && PyArray_DIM(b, 0) == PyArray_SIZE(l) &&
           PyArray_TYPE(b) == PyArray_TYPE(l) && PyArray_ISNOTSWAPPED(b) &&
           PyArray_IS_C_CONTIGUOUS(b) && PyArray_ISALIGNED(b);
}

bool scalar_of_type(PyObject* scalar, PyObject* array) {
    if (!exact_array(array)) return false;
    PyTypeObject* type = nullptr;
    switch (PyArray_TYPE(as_array(array))) {
        case NPY_HALF: type = &PyHalfArrType_Type; break;
        case NPY_FLOAT: type = &PyFloatArrType_Type; break;
        case NPY_DOUBLE: type = &PyDoubleArrType_Type; break;
        case NPY_LONGDOUBLE: type = &PyLongDoubleArrType_Type; break;
        default: return false;
    }
    // Exact type again: a Python float does not match a float64 array, although np.float64 derives
    // from float.
    return Py_TYPE(scalar) == type;
}

int classify(PyObject* scalar, PyObject* array) {
    if (!scalar_of_type(scalar, array)) return -1;
    switch (PyArray_TYPE(as_array(array))) {
        case NPY_HALF: {
            // Halves are classified from their bits. A full exponent means infinity or NaN, told
            // apart by the fraction: 0x7c00 is infinite, 0x7e00 is NaN. Zero and subnormals come
            // back as FP_NORMAL, so for halves only finite, infinite and NaN can be distinguished.
            const npy_half h = PyArrayScalar_VAL(scalar, Half);
            if ((h & 0x7c00u) != 0x7c00u) return FP_NORMAL;  // or another finite class
            return (h & 0x03ffu) ? FP_NAN : FP_INFINITE;
        }
        case NPY_FLOAT: return std::fpclassify(PyArrayScalar_VAL(scalar, Float));
        case NPY_DOUBLE: return std::fpclassify(PyArrayScalar_VAL(scalar, Double));
        // Only long double is left, since scalar_of_type has refused every other type.
        default: return std::fpclassify(PyArrayScalar_VAL(scalar, LongDouble));
    }
}

Py_ssize_t data_bytes(PyObject* obj) {
    // Elements times item size, so 1000 doubles give 8000. An empty array gives 0 too, just like
    // an object that is not an exact array.
    return exact_array(obj) ? PyArray_NBYTES(as_array(obj)) : 0;
}

const Reductions* reductions() {
    static Reductions table{};
    static int state = 0;  // 0 not tried, 1 found, -1 not found
    // The search gives all three or none, so testing `mean` covers the whole table.
    if (state == 0) state = (table = find_reductions()).mean ? 1 : -1;
    return state > 0 ? &table : nullptr;
}

bool mean_adds_in_own_type(PyObject* array) {
    // np.mean accumulates half-precision input in float32, so halves are left out.
    return float_array(array) && PyArray_TYPE(as_array(array)) != NPY_HALF;
}

const Ufuncs* ufuncs() {
    static Ufuncs table{};
    static int state = 0;  // 0 not tried, 1 found, -1 not found
    if (state == 0) {
        // Failure is assumed first and overturned only when both the API and all four ufuncs are
        // there.
        state = -1;
        if (have_numpy_api() && (table = find_ufuncs()).absolute) state = 1;
    }
    return state > 0 ? &table : nullptr;
}

}  // namespace corvanta::metrics
