// CorvantaSearch: a parameter search on the training part, then Corvanta with the best.
#pragma once

#include <Python.h>

#include "../capi/function_def.h"

namespace corvanta::search {

// The first line of CorvantaSearch and of the fold worker, for their code
// objects and traceback entries.
inline constexpr int kLine = 377;
inline constexpr int kWorkerLine = 560;

// The body after binding; `options` is None or exactly a dict. New reference or null.
PyObject* corvanta_search(PyObject* X, PyObject* Y, PyObject* grid, PyObject* options);

// The module-level worker that scores one candidate on one fold. Process
// backends pickle it by reference (module and qualified name), so a worker
// process finds it by importing the module.
extern const FunctionDef score_fold_def;

}  // namespace corvanta::search
