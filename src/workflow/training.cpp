// The support-vector regressor: built from the options, fitted on the training
// block, asked for both blocks, and its outputs brought back to the units of Y.
#include "../module/call.h"
#include "../module/globals.h"
#include "../regressor/cache.h"
#include "stages.h"

namespace corvanta::workflow {
namespace {

const Text t_training{"\n正在训练SVM回归模型..."}, t_trained{"SVM模型训练完成！"};
const Name n_SVR{"SVR"}, n_predict{"predict"},
    n_inverse_transform{"inverse_transform"};
const Tuple kw_svr{&key::kernel, &key::C, &key::gamma, &key::degree, &key::epsilon};

// The options go to the regressor as they came, unchecked.
bool build_model(Locals& L, Ref& svr) {
    svr = lookup_global(n_SVR);
    if (svr)
        L.model = call(svr.get(),
                       {L.kernel.get(), L.C.get(), L.gamma.get(), L.degree.get(), L.epsilon.get()},
                       kw_svr);
    return L.model || failed(138);
}

// `scalerY.inverse_transform(vector.reshape(-1, 1)).ravel()`
Ref to_units(PyObject* scalerY, PyObject* vector) {
    Ref inverse = getattr(scalerY, n_inverse_transform);
    Ref column = inverse ? call_method(vector, k::reshape, {k::minus_one, k::one}) : nullptr;
    Ref back = column ? call(inverse.get(), {column.get()}) : nullptr;
    return back ? call_method(back.get(), k::ravel) : nullptr;
}

// mapflag is asked again here rather than remembered from the scaling step.
bool back_to_units(Locals& L) {
    const int on = PyObject_IsTrue(L.mapflag.get());
    if (on < 0) return failed(154);
    if (!on) {
        L.foreData = L.YPredTest;
        L.foreDataTrain = L.YPredTrain;
        L.YTestReal = L.YTest;
        L.YTrainReal = L.YTrain;
        return true;
    }
    PyObject* scaler = L.scalerY.get();
    if (!(L.foreData = to_units(scaler, L.YPredTest.get()))) return failed(155);
    if (!(L.foreDataTrain = to_units(scaler, L.YPredTrain.get()))) return failed(156);
    if (!(L.YTestReal = to_units(scaler, L.YTest.get()))) return failed(157);
    if (!(L.YTrainReal = to_units(scaler, L.YTrain.get()))) return failed(158);
    return true;
}

}  // namespace

bool train_and_predict(Locals& L) {
    if (!print_line(t_training)) return failed(136);
    Ref svr;
    if (!build_model(L, svr)) return false;
    // One fit at a time: its cache may take the whole budget.
    if (!regressor::fit_svr(svr.get(), L.model.get(), L.XTrain.get(), L.YTrain.get(), 1))
        return failed(146);
    if (!print_line(t_trained)) return failed(147);
    L.YPredTest = call_method(L.model.get(), n_predict, {L.XTest.get()});
    if (!L.YPredTest) return failed(150);
    L.YPredTrain = call_method(L.model.get(), n_predict, {L.XTrain.get()});
    if (!L.YPredTrain) return failed(151);
    return back_to_units(L);
}

}  // namespace corvanta::workflow
