// The banner and setting echoes, scaling to 0..1 (or plain copies), and the
// division into a leading training block and a trailing test block.
#include "../capi/call.h"
#include "../capi/globals.h"
#include "stages.h"

namespace corvanta::workflow {
namespace {

const Text t_banner{"=== SVM回归预测 ==="}, t_kernel{"核函数类型: "}, t_C{"惩罚系数C: "},
    t_gamma{"Gamma: "};
const Text t_train_count{"训练样本数: "}, t_test_count{", 测试样本数: "};
const Name n_MinMaxScaler{"MinMaxScaler"}, n_feature_range{"feature_range"},
    n_fit_transform{"fit_transform"}, n_copy{"copy"};
const Tuple unit_range{&k::zero, &k::one};
const Tuple kw_feature_range{&n_feature_range};

// One console line: `label` followed by `value` as a placeholder without spec shows it.
bool echo(int line, PyObject* label, PyObject* value) {
    Ref shown = format(value, k::empty);
    Ref text = shown ? join({label, shown.get()}) : nullptr;
    return (text && print_line(text.get())) || failed(line);
}

bool print_settings(const Locals& L) {
    if (!print_line(t_banner)) return failed(103);
    return echo(104, t_kernel, L.kernel.get()) && echo(105, t_C, L.C.get()) &&
           echo(106, t_gamma, L.gamma.get());
}

Ref new_scaler() {
    Ref scaler_type = lookup_global(n_MinMaxScaler);
    if (!scaler_type) return nullptr;
    return call(scaler_type.get(), {unit_range}, kw_feature_range);
}

// Both scalers see every sample, so the test part shares the training part's range.
bool scale(Locals& L) {
    L.scalerX = Ref::borrow(Py_None);
    L.scalerY = Ref::borrow(Py_None);
    const int on = PyObject_IsTrue(L.mapflag.get());
    if (on < 0) return failed(113);
    if (!on) {
        L.X_scaled = call_method(L.X.get(), n_copy);
        if (!L.X_scaled) return failed(119);
        L.Y_scaled = call_method(L.Y.get(), n_copy);
        return L.Y_scaled || failed(120);
    }
    L.scalerX = new_scaler();
    if (!L.scalerX) return failed(114);
    L.scalerY = new_scaler();
    if (!L.scalerY) return failed(115);
    L.X_scaled = call_method(L.scalerX.get(), n_fit_transform, {L.X.get()});
    if (!L.X_scaled) return failed(116);
    // `scalerY.fit_transform(Y.reshape(-1, 1)).ravel()`: the method is read first.
    Ref fit_transform = getattr(L.scalerY.get(), n_fit_transform);
    Ref column = fit_transform ? call_method(L.Y.get(), k::reshape, {k::minus_one, k::one}) : nullptr;
    Ref scaled = column ? call(fit_transform.get(), {column.get()}) : nullptr;
    L.Y_scaled = scaled ? call_method(scaled.get(), k::ravel) : nullptr;
    return L.Y_scaled || failed(117);
}

}  // namespace

// Below 1 a share of the samples, from 1 up a count; negative values stay
// negative and cut from the end.
bool count_training(Locals& L) {
    Ref below = Ref::steal(PyObject_RichCompare(L.rTrain.get(), k::one, Py_LT));
    const int share = below ? PyObject_IsTrue(below.get()) : -1;
    if (share < 0) return failed(123);
    if (!share) {
        L.numTrain = Ref::steal(PyNumber_Long(L.rTrain.get()));
        return L.numTrain || failed(126);
    }
    Ref samples = length(L.Y.get());
    if (!samples) return failed(125);
    Ref product = Ref::steal(PyNumber_Multiply(samples.get(), L.rTrain.get()));
    L.numTrain = product ? Ref::steal(PyNumber_Long(product.get())) : nullptr;
    return L.numTrain || failed(124);
}

namespace {

// `obj[start:stop]`, refusing as the slice statement does an object without
// item access.
Ref part(PyObject* obj, PyObject* start, PyObject* stop) {
    PyMappingMethods* mapping = Py_TYPE(obj)->tp_as_mapping;
    if (!mapping || !mapping->mp_subscript) {
        PyErr_Format(PyExc_TypeError, "'%.200s' object is unsliceable", Py_TYPE(obj)->tp_name);
        return nullptr;
    }
    return slice(obj, start, stop);
}

bool divide(Locals& L) {
    PyObject* n = L.numTrain.get();
    if (!(L.XTrain = part(L.X_scaled.get(), nullptr, n))) return failed(128);
    if (!(L.YTrain = part(L.Y_scaled.get(), nullptr, n))) return failed(129);
    if (!(L.XTest = part(L.X_scaled.get(), n, nullptr))) return failed(130);
    if (!(L.YTest = part(L.Y_scaled.get(), n, nullptr))) return failed(131);
    return true;
}

bool print_counts(const Locals& L) {
    Ref train = format(L.numTrain.get(), k::empty);
    Ref tests = train ? length(L.XTest.get()) : nullptr;
    Ref test = tests ? format(tests.get(), k::empty) : nullptr;
    Ref text = test ? join({t_train_count, train.get(), t_test_count, test.get()}) : nullptr;
    return (text && print_line(text.get())) || failed(133);
}

}  // namespace

bool split_and_scale(Locals& L) {
    return print_settings(L) && scale(L) && count_training(L) && divide(L) && print_counts(L);
}

}  // namespace corvanta::workflow
