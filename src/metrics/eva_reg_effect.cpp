#include "eva_reg_effect.h"

namespace corvanta::metrics {

PyObject* eva_reg_effect(PyObject*, PyObject*, PyObject*) {
    PyErr_SetString(PyExc_NotImplementedError, "EvaRegEffect");
    return nullptr;
}

}  // namespace corvanta::metrics
