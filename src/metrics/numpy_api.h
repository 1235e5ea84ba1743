// NumPy's C API for the evaluator's files; numpy_own.cpp fetches the table at load.
#pragma once

#define PY_ARRAY_UNIQUE_SYMBOL corvanta_metrics_numpy_api
#ifndef CORVANTA_IMPORTS_NUMPY_API
#define NO_IMPORT_ARRAY
#endif
#define NPY_NO_DEPRECATED_API NPY_2_0_API_VERSION
#include <numpy/arrayobject.h>
