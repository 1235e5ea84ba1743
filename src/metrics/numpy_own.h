// What the evaluator knows of NumPy without running Python code: NumPy's own
// functions, taken once at load, and the arrays whose arithmetic it may do
// itself or in place.
#pragma once

#include <Python.h>

#include "../capi/ref.h"

namespace corvanta::metrics {

// NumPy's own functions as their defining modules held them at load: a module
// global `np` whose attribute is one of these is NumPy's, unpatched. Null
// members when NumPy or its C API could not be had; then every call is plain.
struct NumpyOwn {
    Ref numpy, dict;  // the package and its namespace
    Ref zeros, mean, abs, sum, sqrt;
    Ref add, add_reduce;            // what np.mean and np.sum reduce with
    Ref subtract, square, divide;   // the other ufuncs of the expressions
    Ref path;  // (namespace, name, value) triples that np.mean and np.sum read on their way
};

// Taken by the exec step after `import numpy`. Without NumPy's C API or one
// of the pieces, the table stays empty and never ends the load.
void take_numpy_own();

// The table, or null.
const NumpyOwn* numpy_own();

// `np` is NumPy itself, of the plain module type, with its own namespace:
// reading an attribute that the namespace holds runs no caller code.
bool plain_numpy(PyObject* np);

// The value of `name` in NumPy's namespace (borrowed), or null, with no
// exception, when it is not there.
PyObject* numpy_global(PyObject* name);

// The reductions that np.mean and np.sum reach are still NumPy's own: NumPy
// a plain module, no global on their way rebound, no `reduce` set on np.add.
// Runs no caller code.
bool reductions_own();

// An exact ndarray (not a subclass).
bool exact_array(PyObject* obj);

// An ndarray or subclass of an integer dtype, signed or unsigned.
bool integer_array(PyObject* obj);

// A float or complex array that nothing but the caller's one reference can
// reach: NumPy reuses such a temporary itself when an expression runs from
// bytecode, and so may the evaluator.
bool own_temporary(PyObject* obj);

// An exact ndarray of a real floating dtype.
bool float_array(PyObject* obj);

// `b` is an exact ndarray of the same shape and an equivalent dtype as `a`.
bool same_shape_and_dtype(PyObject* a, PyObject* b);

// A 1-D exact float64 or float32 array, native, aligned, of its element count,
// for the fused path: the NumPy type number (NPY_DOUBLE, NPY_FLOAT) or -1.
int fused_type(PyObject* obj);

// The same for an exact integer array of 1, 2, 4 or 8 bytes, signed or not,
// which the fused path reads as float64: its type number, or -1.
int fused_integer_type(PyObject* obj);

// Data, stride and size of a vector that fused_type accepted.
const char* vector_data(PyObject* obj);
Py_ssize_t vector_stride(PyObject* obj);
Py_ssize_t vector_size(PyObject* obj);

// A NumPy scalar of the type number holding `value` (exact in that type).
Ref numpy_scalar(int type, double value);

// indValue[i] = value for the float64 array that NumPy's own zeros made.
void store_double(PyObject* array, Py_ssize_t i, double value);

}  // namespace corvanta::metrics
