// Target vectors: flattening, for NumPy arrays and whatever NumPy can convert,
// and the test that two of them hold one value per sample alike.
#pragma once

#include <Python.h>

#include "ref.h"

namespace corvanta {

// `obj.ravel()`; for an object without `ravel` (a list, a pandas Series),
// `np.asarray(obj).ravel()` with the module global `np`.
Ref flatten(PyObject* obj);

// 1 when `len(a) == len(b)`. 0 when they differ, with the built-in ValueError
// of the text `head`, len(a), `middle`, len(b), `tail` set; -1 when a length
// cannot be had (len's exception set).
int same_length(PyObject* a, PyObject* b, PyObject* head, PyObject* middle, PyObject* tail);

}  // namespace corvanta
