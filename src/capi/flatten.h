// Target vectors: flattening, for NumPy arrays and whatever NumPy can convert,
// counting their values, and the test that two counts agree.
#pragma once

#include <Python.h>

#include "ref.h"

namespace corvanta {

// `obj.ravel()`; for an object without `ravel` (a list, a pandas Series),
// `np.asarray(obj).ravel()` with the module global `np`.
Ref flatten(PyObject* obj);

// The number of values of a flattened vector: its `size` where that is an int,
// else `len()`. A flattened np.matrix keeps its one row, so its len() is 1.
// -1 with an exception set when neither can be had.
Py_ssize_t value_count(PyObject* flat);

// 1 when the counts `n_a` and `n_b` agree. 0 when they differ, with the
// built-in ValueError of the text `head`, n_a, `middle`, n_b, `tail` set.
int same_count(Py_ssize_t n_a, Py_ssize_t n_b, PyObject* head, PyObject* middle, PyObject* tail);

}  // namespace corvanta
