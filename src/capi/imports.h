// The two import forms of the module-level statements.
#pragma once

#include <Python.h>

#include <initializer_list>

#include "ref.h"

namespace corvanta {

// `import a.b.c`, giving the submodule a.b.c itself; a registered module that
// is not half-initialised is taken from sys.modules without the import machinery.
Ref import_module(PyObject* dotted_name);

// `from module import name` for every name, in order; `out` receives the values.
bool import_from(PyObject* module_name, std::initializer_list<PyObject*> names, Ref* out);

}  // namespace corvanta
