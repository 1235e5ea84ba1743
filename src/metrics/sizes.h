// The evaluator's test that both flattened vectors hold as many values.
#pragma once

#include <Python.h>

namespace corvanta::metrics {

// True when both hold as many values; false with an exception set (the
// evaluator's ValueError naming both sizes, or len's exception).
bool same_size(PyObject* real, PyObject* fore);

}  // namespace corvanta::metrics
