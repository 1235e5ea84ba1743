// The SVR fit with a kernel cache sized to its training part.
#pragma once

#include <Python.h>

namespace corvanta::regressor {

// At load: keeps `svr`, the class the module binds as SVR, when it is
// scikit-learn's own class (not a subclass such as an accelerated one).
void remember_svr(PyObject* svr);

// `model.fit(X, Y)`. When `svr` (the class that made `model`) is the class kept
// at load, libsvm's kernel cache holds the whole kernel matrix of the training
// part, as far as a share of the memory available now (within the cgroup's
// and the process's own limits), divided among
// `sharing` fits running at once, allows, and never less than the model's own
// cache_size. The attribute is set for the fit only and restored afterwards,
// so the model keeps the parameters of a plain fit.
bool fit_svr(PyObject* svr, PyObject* model, PyObject* X, PyObject* Y, long sharing);

// Bytes that one of `sharing` fits running at once may spend beyond its
// data: its part of half the memory available now (0 when unknown).
double memory_share(long sharing);

// How many fits of one search may run at once on this machine: the cores the
// process may use, since the worker cannot see the search's job count.
long concurrent_fits();

}  // namespace corvanta::regressor
