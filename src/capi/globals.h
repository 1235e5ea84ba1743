// Lookup of module globals: the namespace first, then the builtins held since load.
#pragma once

#include <Python.h>

#include "ref.h"

namespace corvanta {

// The value of the global `name`, or NameError "name '...' is not defined".
Ref lookup_global(PyObject* name);

// `global.attr`, the global looked up afresh.
Ref global_attr(PyObject* global, PyObject* attr);

// Releases every value the lookups remember; called when a failed load
// releases the module.
void forget_lookups();

}  // namespace corvanta
