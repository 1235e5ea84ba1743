// The support-vector regressor: built from the options, fitted on the training
// block, asked for both blocks, and its outputs brought back to the units of Y.
#include "../capi/call.h"
#include "../regressor/factory.h"
#include "stages.h"

namespace corvanta::workflow {
namespace {

const Text t_training{"\n正在训练SVM回归模型..."}, t_trained{"SVM模型训练完成！"};
const Name n_inverse_transform{"inverse_transform"};

regressor::Settings settings(const Locals& L) {
    return {L.kernel.get(), L.C.get(), L.gamma.get(), L.degree.get(), L.epsilon.get(),
            L.approx.get()};
}

// The approximate mode says so in one line before the model is made.
bool build_model(Locals& L) {
    const regressor::Settings s = settings(L);
    Ref mode = regressor::mode_line(s);
    if (PyErr_Occurred() || (mode && !print_line(mode.get()))) return failed(137);
    L.model = regressor::build(s, L.maker);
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
    if (!build_model(L)) return false;
    // One fit at a time: it may take the whole memory budget.
    if (!regressor::fit(settings(L), L.maker.get(), L.model.get(), L.XTrain.get(), L.YTrain.get(), 1))
        return failed(146);
    if (!print_line(t_trained)) return failed(147);
    L.YPredTest = regressor::predict(settings(L), L.model.get(), L.XTest.get());
    if (!L.YPredTest) return failed(150);
    L.YPredTrain = regressor::predict(settings(L), L.model.get(), L.XTrain.get());
    if (!L.YPredTrain) return failed(151);
    return back_to_units(L);
}

}  // namespace corvanta::workflow
