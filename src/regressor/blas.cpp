/*
 * Caps the threads of the loaded BLAS libraries through Python's threadpoolctl while a BlasLimit
 * lives. The constructor reads the current count and sets a limit only when that count is above
 * the wanted one; the destructor undoes that limit. An error in the constructor stays pending,
 * with ok_ false.
 */
#include "blas.h"

#include <algorithm>

#include "../module/call.h"
#include "../module/constants.h"
#include "../module/imports.h"

namespace corvanta::regressor {
namespace {

const Name n_threadpoolctl{"threadpoolctl"}, n_threadpool_limits{"threadpool_limits"},
    n_threadpool_info{"threadpool_info"}, n_num_threads{"num_threads"}, n_limits{"limits"},
    n_user_api{"user_api"}, n_restore{"restore_original_limits"};
const Text t_blas{"blas"};
const Tuple kw_limits{&n_limits, &n_user_api};

Ref threadpoolctl_attr(PyObject* name) {
    Ref module = import_module(n_threadpoolctl);
    return module ? getattr(module.get(), name) : nullptr;
}

// The most threads any loaded BLAS library may use now; -1 on failure.
Py_ssize_t blas_threads(PyObject* libraries) {
    // Starting at 1 makes a process without BLAS entries report one thread. BLAS entries of 8 and
    // 4 beside an OpenMP entry of 16 give 8.
    Py_ssize_t most = 1;
    Ref iterator = Ref::steal(PyObject_GetIter(libraries));
    if (!iterator) return -1;
    while (Ref library = Ref::steal(PyIter_Next(iterator.get()))) {
        PyObject* api = PyDict_GetItemWithError(library.get(), n_user_api);
        if (!api && PyErr_Occurred()) return -1;
        const int blas = api ? PyObject_RichCompareBool(api, t_blas, Py_EQ) : 0;
        if (blas < 0) return -1;
        PyObject* threads = blas ? PyDict_GetItemWithError(library.get(), n_num_threads) : nullptr;
        if (!threads) {
            if (PyErr_Occurred()) return -1;
            continue;
        }
        const Py_ssize_t n = PyLong_AsSsize_t(threads);
        if (n == -1 && PyErr_Occurred()) return -1;
        most = std::max(most, n);
    }
    // PyIter_Next returns null both at the end and on an error; only the pending exception tells
    // them apart.
    return PyErr_Occurred() ? -1 : most;
}

}  // namespace

BlasLimit::BlasLimit(Py_ssize_t wanted) {
    Ref info = threadpoolctl_attr(n_threadpool_info);
    Ref libraries = info ? call(info.get(), {}) : nullptr;
    const Py_ssize_t now = libraries ? blas_threads(libraries.get()) : -1;
    if (now < 0) return;
    // Needing no limit is success too: limits_ stays null, so the destructor restores nothing.
    ok_ = true;
    if (wanted >= now) return;
    Ref threads = Ref::steal(PyLong_FromSsize_t(std::max<Py_ssize_t>(wanted, 1)));
    Ref limits = threads ? threadpoolctl_attr(n_threadpool_limits) : nullptr;
    limits_ = limits ? call(limits.get(), {threads.get(), t_blas}, kw_limits) : nullptr;
    ok_ = static_cast<bool>(limits_);
}

BlasLimit::~BlasLimit() {
    if (!limits_) return;
    PyObject *type, *value, *trace;
    // An exception may be pending here; setting it aside keeps the restore call from running under
    // it or replacing it.
    PyErr_Fetch(&type, &value, &trace);
    if (!call_method(limits_.get(), n_restore)) PyErr_WriteUnraisable(limits_.get());
    PyErr_Restore(type, value, trace);
}

}  // namespace corvanta::regressor
