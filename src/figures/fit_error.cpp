// Figures 1 and 2: true and model values against the sample position (left),
// the histogram of the errors true minus model (right). One routine draws both;
// the table of each figure holds what differs.
#include "../capi/call.h"
#include "../capi/state.h"
#include "draw.h"

namespace corvanta::figures {
namespace {

const Name n_hist{"hist"};
const Name n_linewidth{"linewidth"}, n_markersize{"markersize"}, n_label{"label"},
    n_bins{"bins"}, n_color{"color"}, n_edgecolor{"edgecolor"};
// The names pair, in this order, with the last three values that plot_series passes; reordering
// either side alone would hand a value to the wrong keyword.
const Tuple kw_series{&n_linewidth, &n_markersize, &n_label};
const Tuple kw_hist{&n_bins, &n_color, &n_edgecolor};

const Text t_true_style{"b-o"}, t_model_style{"r--s"}, t_black{"k"};
const Text t_true{"真实值"}, t_model{"预测值"};
const Text t_position{"样本序号"}, t_target{"目标值"};
const Text t_error{"预测误差"}, t_count{"频数"};
const Float f_linewidth{1.5};
const Int i_markersize{4}, i_bins{30};

const Text t_train_fit{"训练集拟合效果"}, t_test_fit{"测试集预测效果"};
const Text t_train_errors{"训练集误差分布"}, t_test_errors{"测试集误差分布"};
const Text t_path1{"figure/图1.png"}, t_path2{"figure/图2.png"};
const Float f_train_r{0.2}, f_train_g{0.6}, f_train_b{0.8};
const Float f_test_r{0.8}, f_test_g{0.4}, f_test_b{0.4};

struct Table {
    // The numbers in draw are figure 1's; 30 for figure 2 turns 191 into 221 for its creation and
    // 218 into 248 for its saving. The shift only changes the line shown in a traceback entry.
    int shift;  // added to every line of figure 1's steps
    const Text& left_title;
    const Float* colour[3];
    const Text& right_title;
    const Text& path;
};

const Table figure1{0, t_train_fit, {&f_train_r, &f_train_g, &f_train_b}, t_train_errors,
                    t_path1};
const Table figure2{30, t_test_fit, {&f_test_r, &f_test_g, &f_test_b}, t_test_errors, t_path2};

// `plt.plot(range(len(series)), series, style, linewidth=1.5, markersize=4, label=label)`
bool plot_series(int line, PyObject* series, PyObject* style, PyObject* label) {
    // Each step runs only if the one before gave a value, so the first exception is the one still
    // pending when failed adds its entry. A series of three values is drawn at positions 0, 1 and
    // 2.
    Ref plot = plt_attr(n_plot);
    Ref count = plot ? length(series) : nullptr;
    Ref positions = count ? call(state.range, {count.get()}) : nullptr;
    if (!positions ||
        !call(plot.get(), {positions.get(), series, style, f_linewidth, i_markersize, label},
              kw_series))
        return failed(line);
    return true;
}

// `plt.hist(errors, bins=30, color=[r, g, b], edgecolor="k")`, the colour list new per call.
bool histogram(int line, PyObject* errors, const Float* const (&colour)[3]) {
    Ref hist = plt_attr(n_hist);
    Ref rgb = hist ? new_list({*colour[0], *colour[1], *colour[2]}) : nullptr;
    if (!rgb) return failed(line);
    if (!call(hist.get(), {errors, i_bins, rgb.get(), t_black}, kw_hist)) return failed(line);
    return true;
}

// Draws one figure from top to bottom; pyplot's calls act on the current figure and axes, so
// create must come first and each subplot call before the steps of its panel. Both results go
// straight into the caller's Locals, which keeps them alive until the stage ends, even when a
// later step fails.
bool draw(const Table& t, PyObject* real, PyObject* model, Ref& fig, Ref& error) {
    const int s = t.shift;
    if (!create(191 + s, figsize_wide, fig)) return false;

    if (!plt_step(193 + s, n_subplot, {k::one, k::two, k::one})) return false;
    if (!plot_series(194 + s, real, t_true_style, t_true)) return false;
    if (!plot_series(196 + s, model, t_model_style, t_model)) return false;
    if (!text_step(198 + s, n_xlabel, t_position, i_12)) return false;
    if (!text_step(199 + s, n_ylabel, t_target, i_12)) return false;
    if (!text_step(200 + s, n_title, t.left_title, i_14)) return false;
    // The legend collects the labels of curves already drawn, so it follows both plot_series
    // calls.
    if (!plt_step(201 + s, n_legend, {t_best}, kw_loc)) return false;
    if (!grid_step(202 + s)) return false;

    if (!plt_step(204 + s, n_subplot, {k::one, k::two, k::two})) return false;
    // Positive errors mean the model fell short: 5 true against 3 predicted gives 2.
    error = Ref::steal(PyNumber_Subtract(real, model));
    if (!error) return failed(205 + s);
    if (!histogram(206 + s, error.get(), t.colour)) return false;
    if (!text_step(207 + s, n_xlabel, t_error, i_12)) return false;
    if (!text_step(208 + s, n_ylabel, t_count, i_12)) return false;
    if (!text_step(209 + s, n_title, t.right_title, i_14)) return false;
    if (!grid_step(210 + s)) return false;

    return finish(217 + s, 218 + s, fig.get(), t.path);
}

}  // namespace

bool draw_fit_error(const Inputs& in, Locals& l) {
    // A failure in figure 1 skips figure 2 and leaves its exception pending.
    return draw(figure1, in.YTrainReal, in.foreDataTrain, l.fig1, l.errorTrain) &&
           draw(figure2, in.YTestReal, in.foreData, l.fig2, l.errorTest);
}

}  // namespace corvanta::figures
