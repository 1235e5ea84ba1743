/*
 * Looks up each NumPy function by name when it is needed and calls it through call(). Every lookup
 * runs only if the one before it succeeded, so a failure reaches the caller as a null Ref with the
 * Python exception still pending. Only dot and solve go through blas::in_turn, which may make them
 * wait for other threads.
 */
#include "numpy.h"

#include "../capi/call.h"
#include "../capi/constants.h"
#include "../capi/imports.h"
#include "../blas/blas.h"

namespace corvanta::approx::np {
namespace {

const Name n_numpy{"numpy"}, n_linalg{"numpy.linalg"}, n_empty{"empty"}, n_dot{"dot"},
    n_solve{"solve"}, n_ascontiguousarray{"ascontiguousarray"}, n_concatenate{"concatenate"},
    n_dtype{"dtype"}, n_float64{"float64"}, n_bool{"bool"}, n_T{"T"};
const Tuple kw_dtype{&n_dtype};

Ref numpy_attr(PyObject* name) {
    Ref numpy = import_module(n_numpy);
    return numpy ? getattr(numpy.get(), name) : nullptr;
}

Ref shape(Py_ssize_t rows, Py_ssize_t cols) {
    // With cols 0 the shape is a one-element tuple: (5, 0) gives (5,) and (5, 3) gives (5, 3), so
    // a matrix without columns cannot be requested.
    return Ref::steal(cols ? Py_BuildValue("(nn)", rows, cols) : Py_BuildValue("(n)", rows));
}

Ref typed_empty(Ref shape, PyObject* type_name) {
    Ref fn = shape ? numpy_attr(n_empty) : nullptr;
    Ref type = fn ? numpy_attr(type_name) : nullptr;
    // The dtype must come last, since kw_dtype names the final value.
    return type ? call(fn.get(), {shape.get(), type.get()}, kw_dtype) : nullptr;
}

}  // namespace

Ref empty(Py_ssize_t rows, Py_ssize_t cols) { return typed_empty(shape(rows, cols), n_float64); }

Ref empty_mask(Py_ssize_t rows) { return typed_empty(shape(rows, 0), n_bool); }

Ref dot(PyObject* a, PyObject* b) {
    Ref fn = numpy_attr(n_dot);
    // The lookup is finished before the turn is taken, so only the product itself holds it.
    return fn ? blas::in_turn([&] { return call(fn.get(), {a, b}); }) : nullptr;
}

Ref transposed(PyObject* a) { return getattr(a, n_T); }

Ref solve(PyObject* a, PyObject* b) {
    Ref linalg = import_module(n_linalg);
    Ref fn = linalg ? getattr(linalg.get(), n_solve) : nullptr;
    return fn ? blas::in_turn([&] { return call(fn.get(), {a, b}); }) : nullptr;
}

Ref float_array(PyObject* obj) {
    Ref fn = numpy_attr(n_ascontiguousarray);
    Ref type = fn ? numpy_attr(n_float64) : nullptr;
    return type ? call(fn.get(), {obj, type.get()}, kw_dtype) : nullptr;
}

Ref concatenate(PyObject* list) {
    Ref fn = numpy_attr(n_concatenate);
    return fn ? call(fn.get(), {list}) : nullptr;
}

Ref rows(PyObject* obj, Py_ssize_t start, Py_ssize_t stop) {
    return Ref::steal(PySequence_GetSlice(obj, start, stop));
}

}  // namespace corvanta::approx::np
