// The close of a call: both evaluations, the printed report, the figure stage
// and the returned triple with its run information.
#include "../figures/figures.h"
#include "../capi/call.h"
#include "../capi/globals.h"
#include "stages.h"

namespace corvanta::workflow {
namespace {

const Text t_MAE{"MAE"}, t_MSE{"MSE"}, t_RMSE{"RMSE"}, t_MAPE{"MAPE"}, t_R2{"R2"};
const Name n_EvaRegEffect{"EvaRegEffect"};
const Text t_train_heading{"\n=== 训练集性能评估 ==="}, t_test_heading{"\n=== 测试集性能评估 ==="};
const Text t_MAE_label{"MAE:   "}, t_MSE_label{"MSE:   "}, t_RMSE_label{"RMSE:  "},
    t_MAPE_label{"MAPE:  "}, t_R2_label{"R2:    "}, t_percent{"%"};
const Int i_3{3}, i_4{4};
const Name n_model{"model"}, n_scalerX{"scalerX"}, n_scalerY{"scalerY"}, n_YTest{"YTest"},
    n_YTrain{"YTrain"}, n_indTrain{"indTrain"}, n_indTest{"indTest"};

// The positions of a metric array in the order of the name list.
struct Row {
    const Text& label;
    const Int& index;
    // Adds only the percent sign; the value is printed as the evaluator gave it, without scaling.
    bool percent;
};

// The indexes must follow the name list built in report, because that list is handed to the
// evaluator and the metric arrays are read by position.
const Row rows[] = {
    {t_MAE_label, k::zero, false}, {t_MSE_label, k::one, false}, {t_RMSE_label, k::two, false},
    {t_MAPE_label, i_3, true},     {t_R2_label, i_4, false},
};

// The evaluator is looked up at each call, so a replacement bound in the module is used.
bool evaluate(int line, PyObject* real, PyObject* fore, PyObject* names, Ref& out) {
    Ref evaluator = lookup_global(n_EvaRegEffect);
    if (evaluator) out = call(evaluator.get(), {real, fore, names});
    return out || failed(line);
}

bool print_block(int heading_line, PyObject* heading, PyObject* values) {
    if (!print_line(heading)) return failed(heading_line);
    int line = heading_line;
    for (const Row& row : rows) {
        // Traceback lines follow the heading one by one: with a heading at 170, MAE is reported at
        // 171 and R2 at 175.
        ++line;
        Ref value = Ref::steal(PyObject_GetItem(values, row.index));
        Ref shown = value ? format(value.get(), k::format_4f) : nullptr;
        Ref text = !shown         ? nullptr
                   : row.percent ? join({row.label, shown.get(), t_percent})
                                 : join({row.label, shown.get()});
        if (!text || !print_line(text.get())) return failed(line);
    }
    return true;
}

bool draw_figures(const Locals& L) {
    // Any Python truth value is accepted, and -1 means that the test itself raised. The original
    // object, not this result, is passed on to the figure stage.
    const int draw = PyObject_IsTrue(L.figflag.get());
    if (draw < 0) return failed(185);
    // The stage adds its own traceback entry when it fails.
    return !draw || figures::draw_all({L.figflag.get(), L.YTrainReal.get(), L.foreDataTrain.get(),
                                       L.YTestReal.get(), L.foreData.get(), L.indTrain.get(),
                                       L.indTest.get()});
}

}  // namespace

bool report(Locals& L) {
    if (!(L.indNames = new_list({t_MAE, t_MSE, t_RMSE, t_MAPE, t_R2}))) return failed(166);
    // Both parts are evaluated before the first line is printed, so a failing evaluator leaves no
    // half-printed report. The order of the arguments is real values, then predictions.
    if (!evaluate(167, L.YTrainReal.get(), L.foreDataTrain.get(), L.indNames.get(), L.indTrain) ||
        !evaluate(168, L.YTestReal.get(), L.foreData.get(), L.indNames.get(), L.indTest))
        return false;
    return print_block(170, t_train_heading, L.indTrain.get()) &&
           print_block(177, t_test_heading, L.indTest.get()) && draw_figures(L);
}

// Runs last, since it packs values that the earlier stages left in L. The dictionary and the tuple
// take their own references, so the results outlive L.
Ref results(Locals& L) {
    L.info = Ref::steal(PyDict_New());
    if (!L.info) return failed(317), nullptr;
    const std::pair<const Name&, const Ref&> entries[] = {
        {n_model, L.model},       {n_scalerX, L.scalerX},   {n_scalerY, L.scalerY},
        {n_YTest, L.YTestReal},   {n_YTrain, L.YTrainReal}, {n_indTrain, L.indTrain},
        {n_indTest, L.indTest},
    };
    for (const auto& [name, value] : entries)
        if (PyDict_SetItem(L.info.get(), name, value.get()) < 0) return failed(317), nullptr;
    // CorvantaSearch reads the information from position 2 of this tuple, so the order must stay
    // as it is.
    Ref triple = Ref::steal(PyTuple_Pack(3, L.foreData.get(), L.foreDataTrain.get(), L.info.get()));
    if (!triple) failed(326);
    return triple;
}

}  // namespace corvanta::workflow
