// Process-wide storage filled by the exec step and only read afterwards.
#pragma once

#include <Python.h>

namespace corvanta {

struct ModuleState {
    PyObject* module = nullptr;     // the one live module object
    PyObject* ns = nullptr;         // its namespace: every module global lives here
    PyObject* builtins = nullptr;   // fallback for globals the namespace lacks
    // Built-ins fetched once at load; the bodies never look them up again.
    PyObject* ValueError = nullptr;
    PyObject* print = nullptr;
    PyObject* range = nullptr;
    PyObject* enumerate = nullptr;
};

extern ModuleState state;

}  // namespace corvanta
