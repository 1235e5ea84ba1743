// The function type of the two published functions: a C entry point that looks
// and introspects like a Python function.
#pragma once

#include <Python.h>

#include "../capi/function_def.h"

namespace corvanta {

// Readies the type; -1 with an exception set on failure.
int function_type_ready();

// A new function object; `defaults` and `annotations` may be null.
PyObject* function_new(const FunctionDef* def, PyObject* qualname, PyObject* module_name,
                       PyObject* globals, PyObject* code, PyObject* defaults,
                       PyObject* annotations);

}  // namespace corvanta
