#include "onedal.h"

#include "../capi/call.h"
#include "../capi/constants.h"
#include "../capi/imports.h"
#include "../capi/turn.h"

namespace corvanta::regressor {
namespace {

const Name n_module{"__module__"}, n_predict{"predict"}, n_daal4py{"daal4py"}, n_daalinit{"daalinit"},
    n_num_threads{"num_threads"};
const Text t_sklearnex{"sklearnex."}, t_daal4py{"daal4py."};

// The holders in this process and the count to put back; guarded by the GIL.
// `busy` while the count is being changed: the calls may let other threads in.
Py_ssize_t holders = 0;
bool busy = false;
PyObject* found = nullptr;

}  // namespace

int onedal_class(PyObject* type) {
    Ref module = Ref::steal(PyObject_GetAttr(type, n_module));
    if (!module) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
        PyErr_Clear();
        return 0;
    }
    if (!PyUnicode_Check(module.get())) return 0;
    for (PyObject* prefix : {t_sklearnex.get(), t_daal4py.get()}) {
        const Py_ssize_t starts = PyUnicode_Tailmatch(module.get(), prefix, 0, PY_SSIZE_T_MAX, -1);
        if (starts != 0) return starts < 0 ? -1 : 1;
    }
    return 0;
}

OneThread::OneThread() {
    wait_while(busy);
    if (holders++ > 0) {
        ok_ = true;
        return;
    }
    busy = true;
    Ref daal = import_module(n_daal4py);
    Ref count = daal ? call_method(daal.get(), n_num_threads) : nullptr;
    ok_ = count && call_method(daal.get(), n_daalinit, {k::one});
    if (ok_) found = count.release();
    busy = false;
}

OneThread::~OneThread() {
    // A fit's thread that the interpreter ends at exit leaves daal4py alone.
    if (!objects_usable()) return;
    if (--holders > 0 || !found) return;
    busy = true;
    PyObject *type, *value, *trace;
    PyErr_Fetch(&type, &value, &trace);
    Ref count = Ref::steal(found);
    found = nullptr;
    Ref daal = import_module(n_daal4py);
    if (!daal || !call_method(daal.get(), n_daalinit, {count.get()})) PyErr_WriteUnraisable(count.get());
    PyErr_Restore(type, value, trace);
    busy = false;
}

Ref predict_exact(PyObject* model, PyObject* X) {
    // Without daal4py loaded no model is one of its own: the class is not asked.
    Ref daal = Ref::steal(PyImport_GetModule(n_daal4py));
    if (!daal && PyErr_Occurred()) return nullptr;
    const int onedal = daal ? onedal_class(reinterpret_cast<PyObject*>(Py_TYPE(model))) : 0;
    if (onedal < 0) return nullptr;
    if (!onedal) return call_method(model, n_predict, {X});
    OneThread one;
    return one ? call_method(model, n_predict, {X}) : nullptr;
}

}  // namespace corvanta::regressor
