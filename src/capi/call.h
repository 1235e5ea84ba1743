// The calls every function body makes on Python objects.
#pragma once

#include <Python.h>

#include <initializer_list>

#include "ref.h"

namespace corvanta {

// Calls `callable` with `args`: the positional arguments first, then the values
// of the keywords that the tuple `kwnames` names, in its order (null: none).
Ref call(PyObject* callable, std::initializer_list<PyObject*> args, PyObject* kwnames = nullptr);

Ref getattr(PyObject* obj, PyObject* name);

// `obj.name(*args)`: the attribute is read before the call is made.
Ref call_method(PyObject* obj, PyObject* name, std::initializer_list<PyObject*> args = {},
                PyObject* kwnames = nullptr);

// One console line through the built-in print cached at load.
bool print_line(PyObject* text);

// `raise ValueError(message)` with the built-in cached at load.
void raise_value_error(PyObject* message);

// `format(value, spec)`; with the empty spec, what an f-string placeholder shows.
Ref format(PyObject* value, PyObject* spec);

// `n` written in decimal digits, as str(n) shows it.
Ref decimal(Py_ssize_t n);

// A new list holding `items` in order.
Ref new_list(std::initializer_list<PyObject*> items);

// The pieces, all strs, joined without separator.
Ref join(std::initializer_list<PyObject*> pieces);

// `len(obj)` as a Python int.
Ref length(PyObject* obj);

// `obj[start:stop]`, a null end standing for an open one.
Ref slice(PyObject* obj, PyObject* start, PyObject* stop);

}  // namespace corvanta
