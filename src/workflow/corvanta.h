// Corvanta: the regression workflow from input checks to the returned triple.
#pragma once

#include <Python.h>

namespace corvanta::workflow {

// The body after binding; `options` is None or exactly a dict. New reference or null.
PyObject* corvanta(PyObject* X, PyObject* Y, PyObject* options);

}  // namespace corvanta::workflow
