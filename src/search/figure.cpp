// Figure 5: the mean validation score over C x gamma (log axes) at the best
// values of the other grid keys, or a line over one key, the best point marked.
// Saved before Corvanta draws figures 1 to 4, and left open as those are.
#include <algorithm>
#include <cmath>
#include <vector>

#include "../module/call.h"
#include "../module/globals.h"
#include "../module/imports.h"
#include "locals.h"

namespace corvanta::search {
namespace {

const Name n_figure{"figure"}, n_add_subplot{"add_subplot"}, n_scatter{"scatter"},
    n_plot{"plot"}, n_colorbar{"colorbar"}, n_set_xscale{"set_xscale"},
    n_set_yscale{"set_yscale"}, n_set_xlabel{"set_xlabel"}, n_set_ylabel{"set_ylabel"},
    n_set_title{"set_title"}, n_set_xticks{"set_xticks"}, n_legend{"legend"}, n_grid{"grid"},
    n_tight_layout{"tight_layout"}, n_savefig{"savefig"}, n_close{"close"};
const Name n_figsize{"figsize"}, n_c{"c"}, n_cmap{"cmap"}, n_marker{"marker"}, n_s{"s"},
    n_color{"color"}, n_label{"label"}, n_ax{"ax"}, n_labels{"labels"}, n_fontsize{"fontsize"},
    n_fontweight{"fontweight"}, n_alpha{"alpha"}, n_zorder{"zorder"}, n_dpi{"dpi"},
    n_bbox_inches{"bbox_inches"}, n_markersize{"markersize"}, n_linestyle{"linestyle"},
    n_os{"os"}, n_makedirs{"makedirs"}, n_exist_ok{"exist_ok"};
const Int i_8{8}, i_6{6}, i_12{12}, i_14{14}, i_110{110}, i_320{320}, i_18{18}, i_3{3},
    i_300{300};
const Float f_grid_alpha{0.3};
const Text t_viridis{"viridis"}, t_square{"s"}, t_star{"*"}, t_circle{"o"}, t_red{"red"},
    t_steelblue{"steelblue"}, t_solid{"-"}, t_log{"log"}, t_bold{"bold"}, t_tight{"tight"};
const Text t_dir{"figure"}, t_path{"figure/图5.png"};
const Text t_title{"参数搜索: 平均验证得分"}, t_score_head{"平均验证得分 ("}, t_close_paren{")"},
    t_best{"最优参数"}, t_no_keys{"options"};
const Tuple figsize{&i_8, &i_6};
const Tuple kw_figsize{&n_figsize};
const Tuple kw_heat{&n_c, &n_cmap, &n_marker, &n_s};
const Tuple kw_star{&n_marker, &n_s, &n_color, &n_label, &n_zorder};
const Tuple kw_line{&n_marker, &n_color, &n_linestyle};
const Tuple kw_mark{&n_marker, &n_markersize, &n_color, &n_label, &n_linestyle, &n_zorder};
const Tuple kw_colorbar{&n_ax, &n_label};
const Tuple kw_font{&n_fontsize, &n_fontweight};
const Tuple kw_labels{&n_labels};
const Tuple kw_alpha{&n_alpha};
const Tuple kw_save{&n_dpi, &n_bbox_inches};
const Tuple kw_exist_ok{&n_exist_ok};
const Text t_none{""};

// The figure of the call until it is saved: a failure part way closes it, so
// that no half-drawn figure stays open in pyplot.
struct OpenFigure {
    Ref fig;
    bool saved = false;
    ~OpenFigure() {
        if (!fig || saved) return;
        PyObject *t, *v, *tb;
        PyErr_Fetch(&t, &v, &tb);
        Ref close = global_attr(k::plt, n_close);
        if (!close || !call(close.get(), {fig.get()})) PyErr_Clear();
        PyErr_Restore(t, v, tb);
    }
};

// The value as a positive finite number, for a log axis; false for anything else.
bool positive_number(PyObject* value, double& out) {
    if (PyUnicode_Check(value) || PyBool_Check(value) || PyBytes_Check(value)) return false;
    out = PyFloat_AsDouble(value);
    if (out == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        return false;
    }
    return std::isfinite(out) && out > 0;
}

// 1 when the candidates do not all share one value of `key`; -1 when a comparison raised.
int varies(PyObject* candidates, PyObject* key) {
    const Py_ssize_t n = PyList_GET_SIZE(candidates);
    PyObject* first = PyDict_GetItem(PyList_GET_ITEM(candidates, 0), key);
    for (Py_ssize_t i = 1; i < n; ++i) {
        const int same = PyObject_RichCompareBool(
            PyDict_GetItem(PyList_GET_ITEM(candidates, i), key), first, Py_EQ);
        if (same <= 0) return same < 0 ? -1 : 1;
    }
    return 0;
}

// True when every candidate's value of `key` is a positive number.
bool all_positive(PyObject* candidates, PyObject* key) {
    double value;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(candidates); ++i)
        if (!positive_number(PyDict_GetItem(PyList_GET_ITEM(candidates, i), key), value))
            return false;
    return true;
}

// What the figure shows: no, one or two axis keys (C and gamma), and the
// candidates that share the best values of every other grid key and have a
// mean score.
struct Layout {
    std::vector<PyObject*> axes;  // borrowed grid keys
    std::vector<Py_ssize_t> rows;
};

bool plan(const Locals& S, Layout& layout) {
    PyObject* candidates = S.all.candidates.get();
    PyObject* keys = S.keys.get();
    PyObject* const C = workflow::key::C.get();
    PyObject* const gamma = workflow::key::gamma.get();
    std::vector<PyObject*> varying;
    for (Py_ssize_t k = 0; k < PyTuple_GET_SIZE(keys); ++k) {
        const int v = varies(candidates, PyTuple_GET_ITEM(keys, k));
        if (v < 0) return false;
        if (v) varying.push_back(PyTuple_GET_ITEM(keys, k));
    }
    const auto varies_key = [&](PyObject* key) {
        for (PyObject* v : varying)
            if (v == key) return true;
        return false;
    };
    if (varies_key(C) && varies_key(gamma) && all_positive(candidates, C) &&
        all_positive(candidates, gamma))
        layout.axes = {C, gamma};
    else if (!varying.empty())
        layout.axes = {varying.front()};
    else if (PyTuple_GET_SIZE(keys))
        layout.axes = {PyTuple_GET_ITEM(keys, 0)};
    PyObject* best = PyList_GET_ITEM(candidates, S.best);
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(candidates); ++i) {
        if (std::isnan(S.means[static_cast<size_t>(i)])) continue;
        bool shares = true;
        for (Py_ssize_t k = 0; k < PyTuple_GET_SIZE(keys) && shares; ++k) {
            PyObject* key = PyTuple_GET_ITEM(keys, k);
            if (std::find(layout.axes.begin(), layout.axes.end(), key) != layout.axes.end())
                continue;
            const int same = PyObject_RichCompareBool(
                PyDict_GetItem(PyList_GET_ITEM(candidates, i), key), PyDict_GetItem(best, key), Py_EQ);
            if (same < 0) return false;
            shares = same;
        }
        if (shares) layout.rows.push_back(i);
    }
    return true;
}

// `obj.name(args..., **kw)`; false when it raised.
bool step(PyObject* obj, PyObject* name, std::initializer_list<PyObject*> args,
          PyObject* kwnames = nullptr) {
    return static_cast<bool>(call_method(obj, name, args, kwnames));
}

Ref one(double value) { return float_list({value}); }

struct Plot {
    const Locals& S;
    const Layout& layout;
    PyObject* fig;
    PyObject* ax;
    PyObject* label;  // the score's axis text

    PyObject* value(Py_ssize_t row, PyObject* key) const {
        return PyDict_GetItem(PyList_GET_ITEM(S.all.candidates.get(), row), key);
    }
    double mean(Py_ssize_t row) const { return S.means[static_cast<size_t>(row)]; }

    // The plane of C and gamma, coloured by the mean score.
    bool plane() const {
        std::vector<double> xs, ys, cs;
        for (Py_ssize_t row : layout.rows) {
            xs.push_back(PyFloat_AsDouble(value(row, layout.axes[0])));
            ys.push_back(PyFloat_AsDouble(value(row, layout.axes[1])));
            cs.push_back(mean(row));
        }
        Ref x = float_list(xs), y = float_list(ys), c = float_list(cs);
        if (!x || !y || !c) return false;
        Ref points = call_method(ax, n_scatter, {x.get(), y.get(), c.get(), t_viridis, t_square, i_110},
                                 kw_heat);
        if (!points || !step(fig, n_colorbar, {points.get(), ax, label}, kw_colorbar)) return false;
        const double bx = PyFloat_AsDouble(value(S.best, layout.axes[0]));
        const double by = PyFloat_AsDouble(value(S.best, layout.axes[1]));
        Ref px = one(bx), py = one(by);
        return px && py &&
               step(ax, n_scatter, {px.get(), py.get(), t_star, i_320, t_red, t_best, i_3}, kw_star) &&
               step(ax, n_set_xscale, {t_log}) && step(ax, n_set_yscale, {t_log}) &&
               step(ax, n_set_xlabel, {layout.axes[0], i_12, t_bold}, kw_font) &&
               step(ax, n_set_ylabel, {layout.axes[1], i_12, t_bold}, kw_font);
    }

    // The mean score over one key: numbers in order on their own axis (log
    // for C and gamma), anything else at evenly spaced ticks.
    bool line() const {
        PyObject* key = layout.axes.empty() ? nullptr : layout.axes[0];
        std::vector<Py_ssize_t> rows = layout.rows;
        bool numeric = key != nullptr;
        double v;
        for (Py_ssize_t row : rows) numeric = numeric && positive_number(value(row, key), v);
        if (numeric)
            std::stable_sort(rows.begin(), rows.end(), [&](Py_ssize_t a, Py_ssize_t b) {
                return PyFloat_AsDouble(value(a, key)) < PyFloat_AsDouble(value(b, key));
            });
        std::vector<double> xs, ys;
        double bx = 0, by = mean(S.best);
        Ref ticks = Ref::steal(PyList_New(0));
        if (!ticks) return false;
        for (size_t i = 0; i < rows.size(); ++i) {
            const double x = numeric ? PyFloat_AsDouble(value(rows[i], key)) : static_cast<double>(i);
            xs.push_back(x);
            ys.push_back(mean(rows[i]));
            if (rows[i] == S.best) bx = x;
            if (numeric) continue;
            Ref tick = key ? Ref::steal(PyObject_Str(value(rows[i], key))) : Ref::borrow(t_no_keys);
            if (!tick || PyList_Append(ticks.get(), tick.get()) < 0) return false;
        }
        Ref x = float_list(xs), y = float_list(ys), px = one(bx), py = one(by);
        if (!x || !y || !px || !py) return false;
        if (!step(ax, n_plot, {x.get(), y.get(), t_circle, t_steelblue, t_solid}, kw_line) ||
            !step(ax, n_plot, {px.get(), py.get(), t_star, i_18, t_red, t_best, t_none, i_3},
                  kw_mark))
            return false;
        const bool log = numeric && (key == workflow::key::C.get() || key == workflow::key::gamma.get());
        if (log && !step(ax, n_set_xscale, {t_log})) return false;
        if (!numeric && !step(ax, n_set_xticks, {x.get(), ticks.get()}, kw_labels)) return false;
        return (!key || step(ax, n_set_xlabel, {key, i_12, t_bold}, kw_font)) &&
               step(ax, n_set_ylabel, {label, i_12, t_bold}, kw_font);
    }
};

// `os.makedirs("figure", exist_ok=True)`: figure 5 comes before Corvanta makes it.
bool ensure_directory() {
    Ref os = import_module(n_os);
    Ref makedirs = os ? getattr(os.get(), n_makedirs) : nullptr;
    return makedirs && call(makedirs.get(), {t_dir, Py_True}, kw_exist_ok);
}

}  // namespace

bool draw_search_figure(Locals& S) {
    const int draw = PyObject_IsTrue(S.run.figflag.get());
    if (draw < 0) return failed(470);
    if (!draw) return true;
    Layout layout;
    if (!plan(S, layout)) return failed(471);
    if (!ensure_directory()) return failed(472);
    OpenFigure open;
    Ref figure = global_attr(k::plt, n_figure);
    open.fig = figure ? call(figure.get(), {figsize}, kw_figsize) : nullptr;
    Ref ax = open.fig ? call_method(open.fig.get(), n_add_subplot) : nullptr;
    if (!ax) return failed(473);
    Ref label = join({t_score_head, S.scoring.get(), t_close_paren});
    if (!label) return failed(474);
    const Plot plot{S, layout, open.fig.get(), ax.get(), label.get()};
    if (!(layout.axes.size() == 2 ? plot.plane() : plot.line())) return failed(475);
    if (!step(ax.get(), n_set_title, {t_title, i_14, t_bold}, kw_font) ||
        !step(ax.get(), n_legend, {}) || !step(ax.get(), n_grid, {Py_True, f_grid_alpha}, kw_alpha))
        return failed(476);
    if (!step(open.fig.get(), n_tight_layout, {})) return failed(477);
    if (!step(open.fig.get(), n_savefig, {t_path, i_300, t_tight}, kw_save)) return failed(478);
    open.saved = true;
    return true;
}

}  // namespace corvanta::search
