// The NumPy calls of the large-data regressor, made on NumPy itself (the
// module global `np` is the workflow's, and a caller may replace it).
#pragma once

#include <Python.h>

#include "../capi/ref.h"

namespace corvanta::approx::np {

// np.empty((rows, cols)) of float64; cols 0: a vector of `rows`.
Ref empty(Py_ssize_t rows, Py_ssize_t cols = 0);
// np.empty(rows, dtype=bool)
Ref empty_mask(Py_ssize_t rows);
// np.dot(a, b)
Ref dot(PyObject* a, PyObject* b);
// a.T
Ref transposed(PyObject* a);
// np.linalg.solve(a, b)
Ref solve(PyObject* a, PyObject* b);
// np.ascontiguousarray(obj, dtype=np.float64)
Ref float_array(PyObject* obj);
// np.concatenate(list)
Ref concatenate(PyObject* list);
// obj[start:stop]
Ref rows(PyObject* obj, Py_ssize_t start, Py_ssize_t stop);

}  // namespace corvanta::approx::np
