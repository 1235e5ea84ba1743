// Figure 3: predicted against true values, training part left and test part
// right, each with its ideal-fit diagonal and its R² in the title.
#include "../capi/call.h"
#include "../capi/globals.h"
#include "draw.h"

namespace corvanta::figures {
namespace {

const Name n_scatter{"scatter"}, n_axis{"axis"}, n_min{"min"}, n_max{"max"};
const Name n_s{"s"}, n_c{"c"}, n_alpha{"alpha"}, n_label{"label"}, n_linewidth{"linewidth"};
const Tuple kw_scatter{&n_s, &n_c, &n_alpha, &n_label};
const Tuple kw_line{&n_linewidth, &n_label};

const Int i_size{50}, i_linewidth{2}, i_r2{4};
const Float f_alpha{0.6};
const Text t_points{"数据点"}, t_ideal{"理想拟合线"}, t_equal{"equal"};
const Text t_true{"真实值"}, t_model{"预测值"}, t_close{")"};

const Text t_train_title{"训练集拟合对比 (R²="}, t_test_title{"测试集预测对比 (R²="};
const Text t_blue{"b"}, t_red{"r"}, t_train_line{"r--"}, t_test_line{"b--"};
const Text t_path{"figure/图3.png"};

struct Panel {
    int shift;  // added to every line of the training panel's steps
    const Int& position;
    const Text& point_colour;
    const Text& line_style;
    const Text& title;
};

const Panel train_panel{0, k::one, t_blue, t_train_line, t_train_title};
const Panel test_panel{12, k::two, t_red, t_test_line, t_test_title};

// `np.<func>(arr)`, np looked up for this call alone.
Ref reduce(PyObject* func, PyObject* arr) {
    Ref f = global_attr(k::np, func);
    return f ? call(f.get(), {arr}) : nullptr;
}

// The predicted extreme when it beats the true one by `op`, else the true one
// (ties and NaN included); the predicted array is reduced first.
bool extreme(int line, PyObject* func, int op, PyObject* pred, PyObject* real, Ref& out) {
    Ref p = reduce(func, pred);
    Ref t = p ? reduce(func, real) : nullptr;
    Ref beats = t ? Ref::steal(PyObject_RichCompare(p.get(), t.get(), op)) : nullptr;
    const int truth = beats ? PyObject_IsTrue(beats.get()) : -1;
    if (truth < 0) return failed(line);
    out = truth ? p : t;
    return true;
}

// `plt.plot([lo, hi], [lo, hi], style, linewidth=2, label="理想拟合线")`
bool ideal_line(int line, PyObject* lo, PyObject* hi, PyObject* style) {
    Ref plot = plt_attr(n_plot);
    Ref xs = plot ? new_list({lo, hi}) : nullptr;
    Ref ys = xs ? new_list({lo, hi}) : nullptr;
    if (!ys || !call(plot.get(), {xs.get(), ys.get(), style, i_linewidth, t_ideal}, kw_line))
        return failed(line);
    return true;
}

// `plt.title(f"{head}{ind[4]:.4f})", fontsize=14, fontweight="bold")`
bool r2_title(int line, PyObject* head, PyObject* ind) {
    Ref title = plt_attr(n_title);
    Ref r2 = title ? Ref::steal(PyObject_GetItem(ind, i_r2)) : nullptr;
    Ref shown = r2 ? format(r2.get(), k::format_4f) : nullptr;
    Ref text = shown ? join({head, shown.get(), t_close}) : nullptr;
    if (!text || !call(title.get(), {text.get(), i_14, t_bold}, kw_font)) return failed(line);
    return true;
}

bool panel(const Panel& p, PyObject* real, PyObject* pred, PyObject* ind, Locals& l) {
    const int s = p.shift;
    if (!plt_step(253 + s, n_subplot, {k::one, k::two, p.position})) return false;
    if (!plt_step(254 + s, n_scatter, {real, pred, i_size, p.point_colour, f_alpha, t_points},
                  kw_scatter))
        return false;
    if (!extreme(255 + s, n_min, Py_LT, pred, real, l.minVal)) return false;
    if (!extreme(256 + s, n_max, Py_GT, pred, real, l.maxVal)) return false;
    if (!ideal_line(257 + s, l.minVal.get(), l.maxVal.get(), p.line_style)) return false;
    if (!text_step(258 + s, n_xlabel, t_true, i_12)) return false;
    if (!text_step(259 + s, n_ylabel, t_model, i_12)) return false;
    if (!r2_title(260 + s, p.title, ind)) return false;
    if (!plt_step(261 + s, n_legend, {t_best}, kw_loc)) return false;
    if (!grid_step(262 + s)) return false;
    return plt_step(263 + s, n_axis, {t_equal});
}

}  // namespace

bool draw_real_vs_pred(const Inputs& in, Locals& l) {
    if (!create(251, figsize_wide, l.fig3)) return false;
    if (!panel(train_panel, in.YTrainReal, in.foreDataTrain, in.indTrain, l)) return false;
    if (!panel(test_panel, in.YTestReal, in.foreData, in.indTest, l)) return false;
    return finish(282, 283, l.fig3.get(), t_path);
}

}  // namespace corvanta::figures
