#include "blas.h"

#include <algorithm>

#include "../capi/call.h"
#include "../capi/constants.h"
#include "../capi/imports.h"
#include "../capi/turn.h"

namespace corvanta::blas {
namespace {

const Name n_threadpoolctl{"threadpoolctl"}, n_threadpool_limits{"threadpool_limits"},
    n_threadpool_info{"threadpool_info"}, n_num_threads{"num_threads"}, n_limits{"limits"},
    n_user_api{"user_api"}, n_restore{"restore_original_limits"},
    n_OpenBLASController{"OpenBLASController"}, n_clear_controlling_thread{"clear_controlling_thread"},
    n_force{"force"};
const Text t_blas{"blas"};
const Tuple kw_limits{&n_limits, &n_user_api}, kw_force{&n_force};

Ref threadpoolctl_attr(PyObject* name) {
    Ref module = import_module(n_threadpoolctl);
    return module ? getattr(module.get(), name) : nullptr;
}

// threadpoolctl lets only the first thread that sets OpenBLAS's threads set
// them again, and ignores the others silently, until that thread leaves a
// `with` block. The threads are set and restored by whichever thread holds
// the outermost limit here, so control is released before and after each
// change. False with the exception pending on failure; older threadpoolctl
// has no such control.
bool release_control() {
    Ref controller = threadpoolctl_attr(n_OpenBLASController);
    Ref clear = controller ? Ref::steal(PyObject_GetAttr(controller.get(), n_clear_controlling_thread)) : nullptr;
    if (!clear) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
        PyErr_Clear();
        return true;
    }
    return static_cast<bool>(call(clear.get(), {Py_True}, kw_force));
}

// The most threads any loaded BLAS library may use now; -1 on failure.
Py_ssize_t blas_threads(PyObject* libraries) {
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
    return PyErr_Occurred() ? -1 : most;
}

// The holders in this process, and the limits to restore when the last one
// ends; guarded by the GIL. `busy` while the threads are being set or
// restored: threadpoolctl runs Python code, which lets other threads in
// before it has finished, and they wait for it.
Py_ssize_t holders = 0;
bool busy = false;
PyObject* restore = nullptr;
Py_ssize_t in_effect = 0;  // the outermost holder's count; 0 without one

// Sets the threads for the outermost holder; false with the exception pending.
bool set_threads(Py_ssize_t wanted, bool exact) {
    wanted = std::max<Py_ssize_t>(wanted, 1);
    if (!exact) {
        Ref info = threadpoolctl_attr(n_threadpool_info);
        Ref libraries = info ? call(info.get(), {}) : nullptr;
        const Py_ssize_t now = libraries ? blas_threads(libraries.get()) : -1;
        if (now < 0) return false;
        if (wanted >= now) {
            in_effect = now;
            return true;
        }
    }
    Ref threads = Ref::steal(PyLong_FromSsize_t(wanted));
    Ref limits = threads ? threadpoolctl_attr(n_threadpool_limits) : nullptr;
    Ref held = limits && release_control() ? call(limits.get(), {threads.get(), t_blas}, kw_limits) : nullptr;
    if (!held) return false;
    restore = held.release();
    in_effect = wanted;
    return release_control();
}

}  // namespace

bool multithreaded() { return in_effect > 1; }

BlasLimit::BlasLimit(Py_ssize_t wanted, bool exact) {
    wait_while(busy);
    if (holders++ > 0) {
        ok_ = true;
        return;
    }
    busy = true;
    ok_ = set_threads(wanted, exact);
    busy = false;
}

BlasLimit::~BlasLimit() {
    if (!objects_usable()) return;
    if (--holders > 0) return;
    in_effect = 0;
    if (!restore) return;
    busy = true;
    PyObject *type, *value, *trace;
    PyErr_Fetch(&type, &value, &trace);
    Ref limits = Ref::steal(restore);
    restore = nullptr;
    if (!release_control() || !call_method(limits.get(), n_restore) || !release_control())
        PyErr_WriteUnraisable(limits.get());
    PyErr_Restore(type, value, trace);
    busy = false;
}

}  // namespace corvanta::blas
