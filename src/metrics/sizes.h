// The evaluator's test that both flattened vectors hold as many values.
#pragma once

#include <Python.h>

namespace corvanta::metrics {

// True when both hold as many values: a vector's `size` where it has an int
// one (a flattened np.matrix keeps one row), else its len(). False with an
// exception set (the evaluator's ValueError naming both counts, or the
// exception of reading one).
bool same_size(PyObject* real, PyObject* fore);

}  // namespace corvanta::metrics
