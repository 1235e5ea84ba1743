// What a practitioner checks beside the search: naive forecasts on the same
// folds, and how much of the test part's X lies outside the training range.
#include <cmath>
#include <functional>

#include "../capi/call.h"
#include "../capi/globals.h"
#include "locals.h"

namespace corvanta::search {
namespace {

const Name n_full{"full"}, n_asarray{"asarray"}, n_min{"min"}, n_max{"max"}, n_any{"any"},
    n_axis{"axis"}, n_mean{"mean"}, n_shape{"shape"};
const Name n_errstate{"errstate"}, n_all{"all"}, n_enter{"__enter__"}, n_exit{"__exit__"};
const Text t_ignore{"ignore"};
const Tuple kw_axis{&n_axis}, kw_all{&n_all};

// `with np.errstate(all="ignore"):` for the naive forecasts, which are extra
// lines of the report: a target that the caller's error state (or a zero
// under MAPE) makes them fail on must not change what the search raises or warns.
bool quietly(const std::function<bool()>& body) {
    Ref errstate = global_attr(k::np, n_errstate);
    Ref manager = errstate ? call(errstate.get(), {t_ignore}, kw_all) : nullptr;
    if (!manager || !call_method(manager.get(), n_enter)) return false;
    const bool done = body();
    PyObject *t, *v, *tb;
    PyErr_Fetch(&t, &v, &tb);
    Ref closed = call_method(manager.get(), n_exit, {Py_None, Py_None, Py_None});
    if (!closed) {
        Py_XDECREF(t), Py_XDECREF(v), Py_XDECREF(tb);
        return false;
    }
    PyErr_Restore(t, v, tb);
    return done;
}

// `X.reshape(len(X), -1)` as an array: one row per sample.
Ref rows(PyObject* X) {
    Ref asarray = global_attr(k::np, n_asarray);
    Ref array = asarray ? call(asarray.get(), {X}) : nullptr;
    const Py_ssize_t n = array ? PyObject_Length(array.get()) : -1;
    Ref count = n >= 0 ? Ref::steal(PyLong_FromSsize_t(n)) : nullptr;
    return count ? call_method(array.get(), k::reshape, {count.get(), k::minus_one}) : nullptr;
}


// The naive forecasts' scores on one fold of the training part.
bool score_naive(Locals& S, PyObject* train, PyObject* test) {
    Ref YFit = Ref::steal(PyObject_GetItem(S.YTrain.get(), train));
    Ref YVal = YFit ? Ref::steal(PyObject_GetItem(S.YTrain.get(), test)) : nullptr;
    // The training fold's mean for every validation sample.
    Ref mean = YVal ? call_method(YFit.get(), n_mean) : nullptr;
    Ref full = mean ? global_attr(k::np, n_full) : nullptr;
    Ref count = full ? length(YVal.get()) : nullptr;
    Ref flat = count ? call(full.get(), {count.get(), mean.get()}) : nullptr;
    // Persistence: each sample forecast by the one before it, which for the
    // block's first is the fold's last fitting sample.
    Ref before = flat ? Ref::steal(PyNumber_Subtract(test, k::one)) : nullptr;
    Ref last = before ? Ref::steal(PyObject_GetItem(S.YTrain.get(), before.get())) : nullptr;
    double a = 0, b = 0;
    if (!last || !first_measure(YVal.get(), flat.get(), S.names.get(), a) ||
        !first_measure(YVal.get(), last.get(), S.names.get(), b)) return false;
    S.base_mean.push_back(a);
    S.base_last.push_back(b);
    return true;
}

bool test_range(Locals& S) {
    // The test part's X only: its targets are never read.
    Ref all = rows(S.run.X.get());
    Ref train = all ? rows(S.XTrain.get()) : nullptr;
    Ref test = train ? slice(all.get(), S.run.numTrain.get(), nullptr) : nullptr;
    Ref low = test ? call_method(train.get(), n_min, {k::zero}, kw_axis) : nullptr;
    Ref high = low ? call_method(train.get(), n_max, {k::zero}, kw_axis) : nullptr;
    Ref below = high ? Ref::steal(PyObject_RichCompare(test.get(), low.get(), Py_LT)) : nullptr;
    Ref above = below ? Ref::steal(PyObject_RichCompare(test.get(), high.get(), Py_GT)) : nullptr;
    Ref either = above ? Ref::steal(PyNumber_Or(below.get(), above.get())) : nullptr;
    Ref row = either ? call_method(either.get(), n_any, {k::one}, kw_axis) : nullptr;
    Ref share = row ? call_method(row.get(), n_mean) : nullptr;
    S.outside = share ? PyFloat_AsDouble(share.get()) : -1.0;
    return share && !(S.outside == -1.0 && PyErr_Occurred());
}

}  // namespace

bool score_baselines(Locals& S, PyObject* train, PyObject* test) {
    return quietly([&] { return score_naive(S, train, test); });
}

bool check_test_range(Locals& S) {
    return quietly([&] { return test_range(S); }) || failed(407);
}

}  // namespace corvanta::search
