#include "corvanta.h"

namespace corvanta::workflow {

PyObject* corvanta(PyObject*, PyObject*, PyObject*) {
    PyErr_SetString(PyExc_NotImplementedError, "Corvanta");
    return nullptr;
}

}  // namespace corvanta::workflow
