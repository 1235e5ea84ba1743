// scikit-learn-intelex's SVR, put in place of scikit-learn's by its
// patch_sklearn() before the module is imported, computes on oneDAL's threads.
#pragma once

#include <Python.h>

#include "../capi/ref.h"

namespace corvanta::regressor {

// 1 when `type` is one of scikit-learn-intelex's classes (its __module__
// starts with "sklearnex." or "daal4py."), 0 when not, -1 on error.
int onedal_class(PyObject* type);

// One oneDAL thread (daal4py.daalinit(1)) for the life of the object.
// Holders nest within the process, on any of its threads: the first sets
// one thread, the last puts back the count it found. False (as a bool) with
// the exception pending when daal4py failed.
class OneThread {
public:
    OneThread();
    ~OneThread();
    OneThread(const OneThread&) = delete;
    OneThread& operator=(const OneThread&) = delete;
    explicit operator bool() const { return ok_; }

private:
    bool ok_ = false;
};

// `model.predict(X)`, on one oneDAL thread when the model is one of
// scikit-learn-intelex's. Its SVM prediction (2026.2) now and then gives
// whole blocks of 128 rows wrong when it runs on three threads or more
// (benchmarks/intelex_side.py); on one thread it gives the same bits as a
// right multi-threaded one. The fit keeps its threads.
Ref predict_exact(PyObject* model, PyObject* X);

}  // namespace corvanta::regressor
