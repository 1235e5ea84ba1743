/*
 * Routes building, fitting and predicting to either the exact SVR or the approximate regressor,
 * decided each time by the approx field of Settings. A build comes first: it yields the model and
 * the maker that fit takes, and the overload for keyword dicts also fills the Settings that the
 * later calls read.
 */
#include "factory.h"
#include "cache.h"
#include "onedal.h"

#include <algorithm>

#include "../approx/approx.h"
#include "../capi/call.h"
#include "../capi/constants.h"
#include "../capi/globals.h"

namespace corvanta::regressor {
namespace {

const Name n_SVR{"SVR"};
const Name n_kernel{"kernel"}, n_C{"C"}, n_gamma{"gamma"}, n_degree{"degree"}, n_epsilon{"epsilon"},
    n_approx{"approx"};
const Tuple kw_svr{&n_kernel, &n_C, &n_gamma, &n_degree, &n_epsilon};

bool approximate(const Settings& s) { return s.approx && s.approx != Py_None; }

}  // namespace

Ref mode_line(const Settings& s) {
    return approximate(s) ? approx::mode_line(s.approx, s.kernel) : nullptr;
}

Ref build(const Settings& s, Ref& maker) {
    if (approximate(s)) {
        maker = Ref::borrow(Py_None);
        return approx::build(s.approx, s.kernel, s.C, s.gamma, s.degree, s.epsilon);
    }
    // The options go to the regressor as they came, unchecked.
    maker = lookup_global(n_SVR);
    return maker ? call(maker.get(), {s.kernel, s.C, s.gamma, s.degree, s.epsilon}, kw_svr) : nullptr;
}

Ref build(PyObject* params, Settings& s, Ref& maker) {
    // On the exact path only approx is filled and the other fields stay null, which suffices
    // because fit and predict read nothing else. The pointers are borrowed from params, so it must
    // outlive s.
    s = Settings{};
    s.approx = PyDict_GetItemWithError(params, n_approx);
    if (!s.approx && PyErr_Occurred()) return nullptr;
    if (approximate(s)) {
        PyObject** fields[5] = {&s.kernel, &s.C, &s.gamma, &s.degree, &s.epsilon};
        const Name* names[5] = {&n_kernel, &n_C, &n_gamma, &n_degree, &n_epsilon};
        for (int i = 0; i < 5; ++i)
            if (!(*fields[i] = PyDict_GetItemWithError(params, *names[i]))) {
                // A missing key gives null without an exception, so KeyError is set here; a null
                // result must come with an error pending.
                if (!PyErr_Occurred()) PyErr_SetObject(PyExc_KeyError, *names[i]);
                return nullptr;
            }
        return build(s, maker);
    }
    // An `approx` of None is no keyword of SVR's.
    Ref keywords = Ref::borrow(params);
    // A non-null approx can only be None here. It is removed from a copy, so the caller's dict
    // keeps its key for later use.
    if (s.approx) {
        keywords = Ref::steal(PyDict_Copy(params));
        if (!keywords || PyDict_DelItem(keywords.get(), n_approx) < 0) return nullptr;
    }
    maker = lookup_global(n_SVR);
    Ref empty = maker ? Ref::steal(PyTuple_New(0)) : nullptr;
    return empty ? Ref::steal(PyObject_Call(maker.get(), empty.get(), keywords.get())) : nullptr;
}

bool fit(const Settings& s, PyObject* maker, PyObject* model, PyObject* X, PyObject* Y,
         long sharing, approx::SharedMap* shared) {
    if (!approximate(s)) return fit_svr(maker, model, X, Y, sharing);
    if (shared) return shared->fit(model, X, Y);
    // Without a shared map the fits split the kept bytes: with sharing 4 each gets a quarter, and
    // 0 or less counts as 1.
    return approx::fit(model, X, Y, approx::kKeepBytes / static_cast<std::size_t>(std::max(1L, sharing)));
}

Ref predict(const Settings& s, PyObject* model, PyObject* X, approx::SharedMap* shared) {
    if (!approximate(s)) return predict_exact(model, X);
    return shared ? shared->predict(model, X) : approx::predict(model, X);
}

// C and epsilon are not compared, so candidates that differ only in C, say 1 and 10, may share a
// map. Two exact candidates give false, since an approx of None ends the loop at once.
bool same_map_keys(PyObject* params, PyObject* other) {
    const Name* keys[4] = {&n_approx, &n_kernel, &n_gamma, &n_degree};
    for (int i = 0; i < 4; ++i) {
        // Both hold every key; a lookup that fails counts as a difference.
        PyObject* a = PyDict_GetItem(params, *keys[i]);
        PyObject* b = PyDict_GetItem(other, *keys[i]);
        if (!a || !b || (i == 0 && a == Py_None) || !approx::same_value(a, b)) return false;
    }
    return true;
}

}  // namespace corvanta::regressor
