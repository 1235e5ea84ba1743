// What the evaluator may know about NumPy arrays without running Python code:
// which arrays are exact float arrays, which are temporaries that only the
// evaluator holds, and NumPy's own ufuncs for writing a result into one.
#pragma once

#include <Python.h>

namespace corvanta::metrics {

// An exact ndarray (not a subclass); false when NumPy's C API is unavailable.
bool exact_array(PyObject* obj);

// An exact ndarray of a real floating dtype.
bool float_array(PyObject* obj);

// Both of one floating dtype in native byte order, so that every elementwise
// result of the measures has that dtype too.
bool same_float_type(PyObject* a, PyObject* b);

// A float or complex array that nothing but the caller's one reference can
// reach: NumPy reuses such a temporary itself when an expression runs from
// bytecode, and so may the evaluator.
bool own_temporary(PyObject* obj);

// `b` is an exact ndarray of the same shape and an equivalent dtype as `a`.
bool same_shape_and_dtype(PyObject* a, PyObject* b);

// An own temporary that can take any elementwise result computed from the
// 1-D vector `like`: its dtype, its length, contiguous and aligned.
bool reusable_as(PyObject* buffer, PyObject* like);

// A NumPy scalar of exactly the array's dtype.
bool scalar_of_type(PyObject* scalar, PyObject* array);

// std::fpclassify of a NumPy scalar of exactly the float array's dtype; -1
// for anything else.
int classify(PyObject* scalar, PyObject* array);

// The size of an exact ndarray's data in bytes; 0 for anything else.
Py_ssize_t data_bytes(PyObject* obj);

// NumPy's own `mean` and `sum`, as their defining module holds them, and
// `add.reduce`, which NumPy's sum calls for an exact array (with axis None).
// For an exact float array the mean is NaN exactly when an element is, and
// all three add the elements in one way: in the array's dtype (but float16,
// whose mean adds in float32). `add.reduce` runs no Python code at all.
// Found at the first call; null when any is not found.
struct Reductions {
    PyObject* mean;
    PyObject* sum;
    PyObject* add_reduce;
};
const Reductions* reductions();

// NumPy's mean adds the elements of the exact array in its own dtype.
bool mean_adds_in_own_type(PyObject* array);

// The ufuncs that the array operators call (`-`, `** 2`, `/`) and `absolute`.
// Calling one with an output array of ours is what NumPy does itself when it
// reuses a temporary, so the values are those of the expression written out.
struct Ufuncs {
    PyObject* subtract;
    PyObject* square;
    PyObject* divide;
    PyObject* absolute;
};

// Found in NumPy's extension module at the first call; null when not found.
const Ufuncs* ufuncs();

}  // namespace corvanta::metrics
