#include "factory.h"

#include "../approx/approx.h"
#include "../module/call.h"
#include "../module/constants.h"
#include "../module/globals.h"

namespace corvanta::regressor {
namespace {

const Name n_SVR{"SVR"}, n_fit{"fit"}, n_predict{"predict"};
const Name n_kernel{"kernel"}, n_C{"C"}, n_gamma{"gamma"}, n_degree{"degree"}, n_epsilon{"epsilon"};
const Tuple kw_svr{&n_kernel, &n_C, &n_gamma, &n_degree, &n_epsilon};

bool approximate(const Settings& s) { return s.approx && s.approx != Py_None; }

}  // namespace

Ref mode_line(const Settings& s) {
    return approximate(s) ? approx::mode_line(s.approx, s.kernel) : nullptr;
}

Ref build(const Settings& s) {
    if (approximate(s)) return approx::build(s.approx, s.kernel, s.C, s.gamma, s.degree, s.epsilon);
    // The options go to the regressor as they came, unchecked.
    Ref svr = lookup_global(n_SVR);
    return svr ? call(svr.get(), {s.kernel, s.C, s.gamma, s.degree, s.epsilon}, kw_svr) : nullptr;
}

bool fit(const Settings& s, PyObject* model, PyObject* X, PyObject* Y) {
    if (approximate(s)) return approx::fit(model, X, Y);
    return static_cast<bool>(call_method(model, n_fit, {X, Y}));
}

Ref predict(const Settings& s, PyObject* model, PyObject* X) {
    if (approximate(s)) return approx::predict(model, X);
    return call_method(model, n_predict, {X});
}

}  // namespace corvanta::regressor
