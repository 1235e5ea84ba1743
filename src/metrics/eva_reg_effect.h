// EvaRegEffect: named error measures of predicted against true values.
#pragma once

#include <Python.h>

namespace corvanta::metrics {

// The body after binding; `indNames` is exactly a list. New reference or null.
PyObject* eva_reg_effect(PyObject* realData, PyObject* foreData, PyObject* indNames);

}  // namespace corvanta::metrics
