// Figure 4: the five measures of the training and the test part as grouped bars,
// the two bars of a measure touching at its tick.
#include "../capi/call.h"
#include "../capi/globals.h"
#include "draw.h"

namespace corvanta::figures {
namespace {

const Name n_arange{"arange"}, n_bar{"bar"}, n_xticks{"xticks"};
const Name n_label{"label"}, n_color{"color"}, n_alpha{"alpha"}, n_axis{"axis"};
const Tuple kw_bar{&n_label, &n_color};
const Tuple kw_grid{&n_alpha, &n_axis};

const Text t_MAE{"MAE"}, t_MSE{"MSE"}, t_RMSE{"RMSE"}, t_MAPE{"MAPE(%)"}, t_R2{"R²"};
const Text t_train{"训练集"}, t_test{"测试集"}, t_skyblue{"skyblue"}, t_salmon{"salmon"};
const Text t_xlabel{"评价指标"}, t_ylabel{"指标值"}, t_title{"SVM回归性能指标对比"};
const Text t_y{"y"}, t_path{"figure/图4.png"};
const Int i_tick_size{11};
// Bars are centred on their position, so half a width either side makes a pair meet: at tick 0 one
// spans -0.35 to 0 and the other 0 to 0.35, which leaves 0.3 free before the pair at tick 1.
const Float f_width{0.35}, f_half_width{0.35 / 2};
const Int i_8{8}, i_5{5};
const Tuple figsize_bars{&i_8, &i_5};

// `plt.bar(shift(x, 0.175), ind, 0.35, label=label, color=colour)`
bool bars(int line, binaryfunc shift, PyObject* x, PyObject* ind, PyObject* label,
          PyObject* colour) {
    Ref bar = plt_attr(n_bar);
    // The shift is the C API's subtract or add and gives a new array, so x itself stays at the
    // tick positions for the second call and for xticks.
    Ref positions = bar ? Ref::steal(shift(x, f_half_width)) : nullptr;
    if (!positions ||
        !call(bar.get(), {positions.get(), ind, f_width, label, colour}, kw_bar))
        return failed(line);
    return true;
}

}  // namespace

bool draw_metric_bars(const Inputs& in, Locals& l) {
    if (!create(286, figsize_bars, l.fig4)) return false;

    l.metrics = new_list({t_MAE, t_MSE, t_RMSE, t_MAPE, t_R2});
    if (!l.metrics) return failed(288);
    // The count comes from the label list, so five labels give positions 0 to 4. Labels and values
    // are matched by position only, so the inputs must follow the list's order.
    Ref arange = global_attr(k::np, n_arange);
    Ref count = arange ? length(l.metrics.get()) : nullptr;
    l.x = count ? call(arange.get(), {count.get()}) : nullptr;
    if (!l.x) return failed(289);

    // Borrowed: l.x keeps the array alive past the last use here.
    PyObject* x = l.x.get();
    if (!bars(292, PyNumber_Subtract, x, in.indTrain, t_train, t_skyblue)) return false;
    if (!bars(293, PyNumber_Add, x, in.indTest, t_test, t_salmon)) return false;
    if (!text_step(295, n_xlabel, t_xlabel, i_12)) return false;
    if (!text_step(296, n_ylabel, t_ylabel, i_12)) return false;
    if (!text_step(297, n_title, t_title, i_14)) return false;
    if (!plt_step(298, n_xticks, {x, l.metrics.get(), i_tick_size, t_bold}, kw_font))
        return false;
    if (!plt_step(299, n_legend, {t_best}, kw_loc)) return false;
    // grid_step passes no axis; this call adds axis="y" to draw horizontal lines only.
    if (!plt_step(300, n_grid, {Py_True, f_grid_alpha, t_y}, kw_grid)) return false;

    return finish(307, 308, l.fig4.get(), t_path);
}

}  // namespace corvanta::figures
