// Figure 5: the mean validation score over C x gamma (log axes) at the best
// values of the other grid keys, or over one key, the best point marked.
// After halving it shows the whole space searched: the last round's
// candidates by their score, those an early round dropped apart from them.
// Saved before Corvanta draws figures 1 to 4, and left open as those are.
#include <algorithm>
#include <cmath>
#include <vector>

#include "../capi/call.h"
#include "../capi/globals.h"
#include "../capi/imports.h"
#include "locals.h"

namespace corvanta::search {
namespace {

const Name n_figure{"figure"}, n_add_subplot{"add_subplot"}, n_scatter{"scatter"},
    n_plot{"plot"}, n_colorbar{"colorbar"}, n_set_xscale{"set_xscale"},
    n_set_yscale{"set_yscale"}, n_set_xlabel{"set_xlabel"}, n_set_ylabel{"set_ylabel"},
    n_set_title{"set_title"}, n_suptitle{"suptitle"}, n_set_xticks{"set_xticks"},
    n_set_yticks{"set_yticks"}, n_set_xlim{"set_xlim"}, n_set_ylim{"set_ylim"},
    n_minorticks_off{"minorticks_off"}, n_margins{"margins"}, n_annotate{"annotate"}, n_legend{"legend"},
    n_grid{"grid"}, n_savefig{"savefig"}, n_close{"close"};
const Name n_figsize{"figsize"}, n_layout{"layout"}, n_c{"c"}, n_cmap{"cmap"},
    n_marker{"marker"}, n_s{"s"}, n_vmin{"vmin"}, n_vmax{"vmax"}, n_color{"color"},
    n_label{"label"}, n_ax{"ax"}, n_extend{"extend"}, n_labels{"labels"},
    n_fontsize{"fontsize"}, n_fontweight{"fontweight"}, n_alpha{"alpha"}, n_zorder{"zorder"},
    n_dpi{"dpi"}, n_bbox_inches{"bbox_inches"}, n_markersize{"markersize"},
    n_linestyle{"linestyle"}, n_linewidth{"linewidth"}, n_loc{"loc"}, n_ncols{"ncols"},
    n_xytext{"xytext"}, n_textcoords{"textcoords"}, n_ha{"ha"}, n_os{"os"},
    n_makedirs{"makedirs"}, n_exist_ok{"exist_ok"}, n_y{"y"}, n_facecolors{"facecolors"},
    n_edgecolors{"edgecolors"}, n_linewidths{"linewidths"}, n_transform{"transform"},
    n_get_xaxis_transform{"get_xaxis_transform"};
const Int i_8{8}, i_6{6}, i_15{15}, i_10{10}, i_12{12}, i_14{14}, i_320{320},
    i_18{18}, i_3{3}, i_300{300}, i_2{2}, i_150{150};
const Float f_grid_alpha{0.3}, f_box_width{1.2}, f_margin{0.12};
const Text t_viridis{"viridis"}, t_viridis_r{"viridis_r"}, t_square{"s"}, t_star{"*"},
    t_circle{"o"}, t_red{"red"}, t_black{"black"}, t_steelblue{"steelblue"}, t_solid{"-"},
    t_dashed{"--"}, t_no_line{"none"}, t_log{"log"}, t_bold{"bold"}, t_tight{"tight"},
    t_constrained{"constrained"}, t_below{"outside lower center"}, t_max{"max"}, t_min{"min"},
    t_neither{"neither"}, t_points{"offset points"}, t_center{"center"}, t_grey{"0.55"};
const Text t_dir{"figure"}, t_path{"figure/图5.png"};
const Text t_title{"参数搜索: 平均验证得分"}, t_score_head{"平均验证得分 ("}, t_close_paren{")"},
    t_best{"最优参数"}, t_all{"全部候选参数"}, t_near{"最优参数附近"}, t_box{"右图范围"},
    t_dropped{"前几轮淘汰"}, t_no_keys{"options"};
const Text t_lost_head{"绘制图5时, 候选参数中找不到参数网格的键 "},
    t_lost_tail{" (它的hash或相等比较在搜索期间改变了)"};
const Text t_power_head{"$2^{"}, t_power_tail{"}$"}, t_general{"g"}, t_short{".4g"}, t_score{".6g"};
const Tuple figsize_one{&i_8, &i_6}, figsize_two{&i_15, &i_6}, above{&k::zero, &i_12};
const Tuple kw_figure{&n_figsize, &n_layout};
const Tuple kw_heat{&n_c, &n_cmap, &n_marker, &n_s, &n_vmin, &n_vmax};
const Tuple kw_star{&n_marker, &n_s, &n_color, &n_label, &n_zorder};
const Tuple kw_line{&n_marker, &n_color, &n_linestyle};
const Tuple kw_box{&n_color, &n_linestyle, &n_linewidth, &n_label};
const Tuple kw_mark{&n_marker, &n_markersize, &n_color, &n_label, &n_linestyle, &n_zorder};
const Tuple kw_hollow{&n_marker, &n_s, &n_facecolors, &n_edgecolors, &n_linewidths, &n_label};
const Tuple kw_rule{&n_color, &n_linestyle, &n_linewidth, &n_label, &n_transform};
const Tuple kw_colorbar{&n_ax, &n_label, &n_extend};
const Tuple kw_font{&n_fontsize, &n_fontweight};
const Tuple kw_labels{&n_labels};
const Tuple kw_alpha{&n_alpha};
const Tuple kw_legend{&n_loc, &n_ncols};
const Tuple kw_note{&n_xytext, &n_textcoords, &n_ha, &n_fontsize};
const Tuple kw_save{&n_dpi, &n_bbox_inches};
const Tuple kw_margin_y{&n_y};
const Tuple kw_exist_ok{&n_exist_ok};
const Text t_none{""};

// The drawing area of one panel, in points, roughly as the constrained layout
// leaves it beside a colour bar: what the squares of the plane are sized by.
constexpr double kPanelWidth = 400, kPanelHeight = 300, kFill = 0.9;
// At most this many tick labels along an axis, so that none touch.
constexpr double kMaxTicksX = 9, kMaxTicksY = 12;
// The share of the plane's scores the overview's colour scale spans from the
// best, so that a few poor candidates do not flatten the rest.
constexpr double kColourShare = 0.75;

// The figure of the call until it is saved: a failure part way closes it, so
// that no half-drawn figure stays open in pyplot.
struct OpenFigure {
    Ref fig;
    bool saved = false;
    ~OpenFigure() {
        if (!fig || saved) return;
        PyObject *t, *v, *tb;
        PyErr_Fetch(&t, &v, &tb);
        Ref type = Ref::steal(t), value = Ref::steal(v), trace = Ref::steal(tb);
        Ref close = global_attr(k::plt, n_close);
        if (!close || !call(close.get(), {fig.get()})) PyErr_Clear();
        PyErr_Restore(type.release(), value.release(), trace.release());
    }
};

// `candidate[key]` into `out`. The key's hash or equality is caller code and
// may have changed since the candidates were made: a missing entry raises.
bool lookup(PyObject* candidate, PyObject* key, Ref& out) {
    PyObject* found = PyDict_GetItemWithError(candidate, key);
    if (found) {
        out = Ref::borrow(found);
        return true;
    }
    if (PyErr_Occurred()) return false;
    Ref name = shown(key);
    Ref message = name ? join({t_lost_head, name.get(), t_lost_tail}) : nullptr;
    if (message) PyErr_SetObject(PyExc_RuntimeError, message.get());
    return false;
}

// 1 when the value is a finite real number (not a str, bytes or bool), 0 when
// it is something else; -1 when converting it raised what is not a plain
// Exception (a KeyboardInterrupt in its __float__, say).
int number(PyObject* value, double& out) {
    if (PyUnicode_Check(value) || PyBool_Check(value) || PyBytes_Check(value)) return 0;
    out = PyFloat_AsDouble(value);
    if (out == -1.0 && PyErr_Occurred()) {
        if (!PyErr_ExceptionMatches(PyExc_Exception)) return -1;
        PyErr_Clear();
        return 0;
    }
    return std::isfinite(out) ? 1 : 0;
}

// 1 when the candidates do not all share one value of `key`; -1 when a lookup or comparison raised.
int varies(PyObject* candidates, PyObject* key) {
    Ref first, other;
    if (!lookup(PyList_GET_ITEM(candidates, 0), key, first)) return -1;
    for (Py_ssize_t i = 1; i < PyList_GET_SIZE(candidates); ++i) {
        if (!lookup(PyList_GET_ITEM(candidates, i), key, other)) return -1;
        const int same = PyObject_RichCompareBool(other.get(), first.get(), Py_EQ);
        if (same <= 0) return same < 0 ? -1 : 1;
    }
    return 0;
}

// 1 when every candidate's value of `key` is a positive number; -1 when a lookup raised.
int all_positive(PyObject* candidates, PyObject* key) {
    Ref value;
    double x;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(candidates); ++i) {
        if (!lookup(PyList_GET_ITEM(candidates, i), key, value)) return -1;
        const int n = number(value.get(), x);
        if (n <= 0) return n;
        if (x <= 0) return 0;
    }
    return 1;
}

// One key the figure shows: its values at the shown candidates, read once, so
// that drawing looks nothing up.
struct Axis {
    Ref key;
    std::vector<Ref> values;
    std::vector<double> numbers;  // when every value is a number
    bool numeric = true, positive = true;
};

// What the figure shows: no, one or two axis keys (C and gamma), and the
// candidates of the space that share the best values of every other grid
// key and have a finite mean score, or were dropped by an early round
// without failing there.
struct Layout {
    std::vector<Axis> axes;
    std::vector<Py_ssize_t> rows;  // each one's place in S.all, or kDropped
    size_t best = 0;               // the best candidate's place in rows
};

// The candidates of the space with the best one's keys (`best` is its place
// in the space), and those keys in grid order: the parts of a list of
// Mappings (the default space's linear and rbf parts) differ in their keys,
// and the figure shows the best one's part. `origin` gives each one's place
// in the space.
bool best_part(const Locals& S, Py_ssize_t best_at, Ref& candidates, Ref& keys,
               std::vector<Py_ssize_t>& origin) {
    PyObject* all = S.space.get();
    PyObject* best = PyList_GET_ITEM(all, best_at);
    origin.clear();
    if (S.grid.get() != Py_None && !PyList_Check(S.grid.get()) && !PyTuple_Check(S.grid.get())) {
        // One Mapping: every candidate has every key.
        candidates = Ref::borrow(all);
        keys = Ref::borrow(S.keys.get());
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(all); ++i) origin.push_back(i);
        return true;
    }
    Ref list = Ref::steal(PyList_New(0));
    Ref shared = list ? Ref::steal(PyList_New(0)) : nullptr;
    if (!shared) return false;
    for (Py_ssize_t k = 0; k < PyTuple_GET_SIZE(S.keys.get()); ++k) {
        const int has = PyDict_Contains(best, PyTuple_GET_ITEM(S.keys.get(), k));
        if (has < 0 || (has && PyList_Append(shared.get(), PyTuple_GET_ITEM(S.keys.get(), k)) < 0)) return false;
    }
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(all); ++i) {
        PyObject* candidate = PyList_GET_ITEM(all, i);
        int same = PyDict_Size(candidate) == PyDict_Size(best);
        for (Py_ssize_t k = 0; same > 0 && k < PyList_GET_SIZE(shared.get()); ++k)
            same = PyDict_Contains(candidate, PyList_GET_ITEM(shared.get(), k));
        if (same < 0) return false;
        if (!same) continue;
        if (PyList_Append(list.get(), candidate) < 0) return false;
        origin.push_back(i);
    }
    candidates = std::move(list);
    keys = Ref::steal(PyList_AsTuple(shared.get()));
    return static_cast<bool>(keys);
}

bool plan(const Locals& S, Layout& layout) {
    Ref part, part_keys;
    std::vector<Py_ssize_t> origin;
    const auto best_in_space =
        static_cast<Py_ssize_t>(std::find(S.reached.begin(), S.reached.end(), S.best) - S.reached.begin());
    if (!best_part(S, best_in_space, part, part_keys, origin)) return false;
    PyObject* candidates = part.get();
    PyObject* keys = part_keys.get();
    const auto best_at = static_cast<Py_ssize_t>(
        std::find(origin.begin(), origin.end(), best_in_space) - origin.begin());
    // What became of the part's candidate i: its place in S.all, or kDropped or kFailedEarly.
    const auto reached = [&](Py_ssize_t i) {
        return S.reached[static_cast<size_t>(origin[static_cast<size_t>(i)])];
    };
    PyObject* const C = workflow::key::C.get();
    PyObject* const gamma = workflow::key::gamma.get();
    std::vector<PyObject*> varying;
    for (Py_ssize_t k = 0; k < PyTuple_GET_SIZE(keys); ++k) {
        const int v = varies(candidates, PyTuple_GET_ITEM(keys, k));
        if (v < 0) return false;
        if (v) varying.push_back(PyTuple_GET_ITEM(keys, k));
    }
    const auto varies_key = [&](PyObject* key) {
        return std::find(varying.begin(), varying.end(), key) != varying.end();
    };
    std::vector<PyObject*> axes;
    if (varies_key(C) && varies_key(gamma)) {
        const int pc = all_positive(candidates, C);
        const int pg = pc > 0 ? all_positive(candidates, gamma) : 0;
        if (pc < 0 || pg < 0) return false;
        if (pg > 0) axes = {C, gamma};
    }
    if (axes.empty() && !varying.empty())
        axes = {varying.front()};
    else if (axes.empty() && PyTuple_GET_SIZE(keys))
        axes = {PyTuple_GET_ITEM(keys, 0)};
    PyObject* best = PyList_GET_ITEM(candidates, best_at);
    Ref mine, theirs;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(candidates); ++i) {
        // No colour or height for a failed or infinite score.
        const Py_ssize_t place = reached(i);
        const bool unscored =
            place == kFailedEarly || (place >= 0 && !std::isfinite(S.means[static_cast<size_t>(place)]));
        if (unscored && i != best_at) continue;
        bool shares = true;
        for (Py_ssize_t k = 0; k < PyTuple_GET_SIZE(keys) && shares && i != best_at; ++k) {
            PyObject* key = PyTuple_GET_ITEM(keys, k);
            if (std::find(axes.begin(), axes.end(), key) != axes.end()) continue;
            if (!lookup(PyList_GET_ITEM(candidates, i), key, mine) || !lookup(best, key, theirs))
                return false;
            const int same = PyObject_RichCompareBool(mine.get(), theirs.get(), Py_EQ);
            if (same < 0) return false;
            shares = same;
        }
        if (i == best_at) layout.best = layout.rows.size();
        if (shares) layout.rows.push_back(i);
    }
    for (PyObject* key : axes) {
        Axis axis;
        axis.key = Ref::borrow(key);
        for (Py_ssize_t row : layout.rows) {
            Ref value;
            double x = 0;
            if (!lookup(PyList_GET_ITEM(candidates, row), key, value)) return false;
            const int n = number(value.get(), x);
            if (n < 0) return false;
            axis.numeric = axis.numeric && n;
            axis.positive = axis.positive && n && x > 0;
            axis.values.push_back(value);
            axis.numbers.push_back(x);
        }
        layout.axes.push_back(std::move(axis));
    }
    for (Py_ssize_t& row : layout.rows) row = reached(row);
    return true;
}

// `obj.name(args..., **kw)`; false when it raised.
bool step(PyObject* obj, PyObject* name, std::initializer_list<PyObject*> args = {},
          PyObject* kwnames = nullptr) {
    return static_cast<bool>(call_method(obj, name, args, kwnames));
}

Ref one(double value) { return float_list({value}); }

// The sorted distinct values of `xs`.
std::vector<double> distinct(std::vector<double> xs) {
    std::sort(xs.begin(), xs.end());
    xs.erase(std::unique(xs.begin(), xs.end()), xs.end());
    return xs;
}

// True when every value is 2 to a whole or half exponent: a log2 grid, labelled so.
bool powers_of_two(const std::vector<double>& xs) {
    for (double x : xs) {
        const double e = 2 * std::log2(x);
        if (!(std::fabs(e - std::round(e)) < 1e-9)) return false;
    }
    return !xs.empty();
}

// The smallest gap between neighbours of sorted distinct values; 1 for one value.
double finest_gap(const std::vector<double>& xs) {
    double gap = HUGE_VAL;
    for (size_t i = 1; i < xs.size(); ++i) gap = std::min(gap, xs[i] - xs[i - 1]);
    return std::isfinite(gap) && gap > 0 ? gap : 1;
}

// Where the candidates lie closer together around the best than elsewhere
// (the default grid's fine pass): along one axis, in log2 units, the longest
// run of values at the finest spacing that holds the best value.
struct Run {
    double low = 0, high = 0, gap = 0;
    size_t count = 0;
};

Run dense_run(const std::vector<double>& exps, double best) {
    Run run;
    if (exps.size() < 4) return run;
    const double gap = finest_gap(exps);
    double widest = 0;
    for (size_t i = 1; i < exps.size(); ++i) widest = std::max(widest, exps[i] - exps[i - 1]);
    if (widest < 2 * gap * (1 - 1e-9)) return run;  // evenly spaced: nothing to zoom in on
    size_t at = 0;
    for (size_t i = 1; i < exps.size(); ++i)
        if (std::fabs(exps[i] - best) < std::fabs(exps[at] - best)) at = i;
    const auto close = [&](size_t i) { return exps[i] - exps[i - 1] <= gap * (1 + 1e-6); };
    size_t low = at, high = at;
    while (low > 0 && close(low)) --low;
    while (high + 1 < exps.size() && close(high + 1)) ++high;
    run = {exps[low], exps[high], gap, high - low + 1};
    return run;
}

// The q-quantile of `xs`, interpolated between neighbours as NumPy's default does.
double quantile(std::vector<double> xs, double q) {
    std::sort(xs.begin(), xs.end());
    const double at = q * static_cast<double>(xs.size() - 1);
    const size_t low = static_cast<size_t>(std::floor(at));
    if (low + 1 >= xs.size()) return xs.back();
    return xs[low] + (xs[low + 1] - xs[low]) * (at - static_cast<double>(low));
}

// The values of `ticks` spaced at least a `limit`-th of the axis apart (in
// axis units: `where`), in order, so that no two labels meet.
std::vector<double> thinned(const std::vector<double>& ticks, const std::vector<double>& where,
                            double limit) {
    if (ticks.empty()) return ticks;
    const double room = (where.back() - where.front()) / limit;
    std::vector<double> kept{ticks.front()};
    double last = where.front();
    for (size_t i = 1; i < ticks.size(); ++i)
        if (where[i] - last >= room * (1 - 1e-9)) {
            kept.push_back(ticks[i]);
            last = where[i];
        }
    return kept;
}

// Tick marks at `values` (sorted, distinct) on the x or y axis, labelled as
// powers of two when `log2`, else in at most four digits; no minor ticks.
bool set_ticks(PyObject* ax, bool x, const std::vector<double>& values, bool log, bool log2) {
    std::vector<double> where;
    for (double v : values) where.push_back(log ? std::log2(v) : v);
    const std::vector<double> kept = thinned(values, where, x ? kMaxTicksX : kMaxTicksY);
    Ref locations = float_list(kept);
    Ref labels = Ref::steal(PyList_New(0));
    if (!locations || !labels) return false;
    for (double v : kept) {
        Ref label;
        if (log2) {
            Ref e = Ref::steal(PyFloat_FromDouble(std::round(2 * std::log2(v)) / 2));
            Ref digits = e ? format(e.get(), t_general) : nullptr;
            label = digits ? join({t_power_head, digits.get(), t_power_tail}) : nullptr;
        } else {
            Ref value = Ref::steal(PyFloat_FromDouble(v));
            label = value ? format(value.get(), t_short) : nullptr;
        }
        if (!label || PyList_Append(labels.get(), label.get()) < 0) return false;
    }
    return step(ax, x ? n_set_xticks : n_set_yticks, {locations.get(), labels.get()}, kw_labels) &&
           step(ax, n_minorticks_off);
}

// Log limits that leave half a cell of `gap` (log2 units) beyond the outer values.
bool set_log_limits(PyObject* ax, bool x, double low, double high, double gap) {
    Ref lo = Ref::steal(PyFloat_FromDouble(std::exp2(low - gap / 2)));
    Ref hi = Ref::steal(PyFloat_FromDouble(std::exp2(high + gap / 2)));
    return lo && hi && step(ax, x ? n_set_xlim : n_set_ylim, {lo.get(), hi.get()});
}

// The squares' side, in points, for cells of `span[a].gap` over each axis's span.
double cell_side(const Run (&span)[2]) {
    double cells[2];
    for (int a = 0; a < 2; ++a) cells[a] = (span[a].high - span[a].low) / span[a].gap + 1;
    return kFill * std::min(kPanelWidth / cells[0], kPanelHeight / cells[1]);
}

// Where the plane's candidates go: the overview's cells and ticks follow the
// candidates outside the zoomed region, if there is one.
struct Plane {
    bool zoom = false;
    Run dense[2], span[2];
    std::vector<size_t> outer, inner;  // places in Layout::rows
    std::vector<double> ticks[2], near_ticks[2];
};

Plane place(const Layout& layout) {
    Plane p;
    std::vector<double> exps[2];
    for (int a = 0; a < 2; ++a)
        for (double v : layout.axes[static_cast<size_t>(a)].numbers) exps[a].push_back(std::log2(v));
    for (int a = 0; a < 2; ++a) p.dense[a] = dense_run(distinct(exps[a]), exps[a][layout.best]);
    p.zoom = p.dense[0].count >= 3 && p.dense[1].count >= 3;
    const auto inside = [&](size_t i) {
        for (int a = 0; a < 2; ++a)
            if (exps[a][i] < p.dense[a].low - 1e-9 || exps[a][i] > p.dense[a].high + 1e-9) return false;
        return true;
    };
    for (size_t i = 0; i < layout.rows.size(); ++i) (p.zoom && inside(i) ? p.inner : p.outer).push_back(i);
    for (int a = 0; a < 2; ++a) {
        const std::vector<double>& numbers = layout.axes[static_cast<size_t>(a)].numbers;
        std::vector<double> outer, inner, e;
        for (size_t i : p.outer) outer.push_back(numbers[i]);
        for (size_t i : p.inner) inner.push_back(numbers[i]);
        p.ticks[a] = distinct(outer);
        p.near_ticks[a] = distinct(inner);
        for (double v : p.ticks[a]) e.push_back(std::log2(v));
        // The cells are the outer candidates' own; the span also covers a zoomed
        // region that reaches past them (a fine pass at the coarse grid's edge).
        const auto [lo, hi] = std::minmax_element(exps[a].begin(), exps[a].end());
        p.span[a] = {*lo, *hi, finest_gap(e), e.size()};
    }
    return p;
}

struct Plot {
    const Locals& S;
    const Layout& layout;
    PyObject* fig;
    PyObject* label;  // the score's axis text

    double mean(Py_ssize_t row) const { return S.means[static_cast<size_t>(row)]; }
    double best_mean() const { return mean(S.best); }
    bool dropped(size_t i) const { return layout.rows[i] == kDropped; }

    // The places of `at` (indices into layout.rows) that an early round
    // dropped when `faded`, else the others, in order.
    std::vector<size_t> pick(const std::vector<size_t>& at, bool faded) const {
        std::vector<size_t> out;
        for (size_t i : at)
            if (dropped(i) == faded) out.push_back(i);
        return out;
    }

    // `fig.add_subplot(1, panels, at)`.
    Ref panel(PyObject* panels, PyObject* at) const {
        return call_method(fig, n_add_subplot, {k::one, panels, at});
    }

    bool star(PyObject* ax, double x, double y, bool labelled) const {
        Ref px = one(x), py = one(y);
        return px && py &&
               step(ax, n_scatter,
                    {px.get(), py.get(), t_star, i_320, t_red, labelled ? t_best.get() : t_none.get(), i_3},
                    kw_star);
    }

    // Coloured squares at the places `at` (indices into layout.rows), the
    // colour scale from `low` to `high`; the new collection, or null.
    Ref squares(PyObject* ax, const std::vector<size_t>& at, double side, double low,
                double high) const {
        const Axis &cx = layout.axes[0], &cy = layout.axes[1];
        std::vector<double> xs, ys, cs;
        for (size_t i : at) {
            xs.push_back(cx.numbers[i]);
            ys.push_back(cy.numbers[i]);
            cs.push_back(mean(layout.rows[i]));
        }
        Ref x = float_list(xs), y = float_list(ys), c = float_list(cs);
        Ref size = Ref::steal(PyFloat_FromDouble(side * side));
        Ref vmin = Ref::steal(PyFloat_FromDouble(low)), vmax = Ref::steal(PyFloat_FromDouble(high));
        if (!x || !y || !c || !size || !vmin || !vmax) return nullptr;
        // Brighter is better, for either direction of the measure.
        PyObject* cmap = S.maximise ? t_viridis.get() : t_viridis_r.get();
        return call_method(ax, n_scatter,
                           {x.get(), y.get(), c.get(), cmap, t_square, size.get(), vmin.get(), vmax.get()},
                           kw_heat);
    }

    // Hollow grey squares at the places `at`, `sides[k]` points wide: the
    // candidates an early round dropped were scored on fewer samples, so they
    // get no colour on the last round's scale. The legend's entry, when
    // `labelled`, is a square of its own: one a cell wide would not fit there.
    bool hollow(PyObject* ax, const std::vector<size_t>& at, const std::vector<double>& sides,
                bool labelled) const {
        if (at.empty()) return true;
        std::vector<double> xs, ys, areas;
        for (size_t k = 0; k < at.size(); ++k) {
            xs.push_back(layout.axes[0].numbers[at[k]]);
            ys.push_back(layout.axes[1].numbers[at[k]]);
            areas.push_back(sides[k] * sides[k]);
        }
        Ref x = float_list(xs), y = float_list(ys), size = float_list(areas), none = float_list({});
        return x && y && size && none &&
               step(ax, n_scatter, {x.get(), y.get(), t_square, size.get(), t_no_line, t_grey, k::one, t_none},
                    kw_hollow) &&
               (!labelled || step(ax, n_scatter,
                                  {none.get(), none.get(), t_square, i_150, t_no_line, t_grey, k::one, t_dropped},
                                  kw_hollow));
    }

    // The colour scale from the best score to the worse end of `at`'s scores,
    // cut at their kColourShare quantile when `clip`; `extend` says which end was cut.
    void colour_range(const std::vector<size_t>& at, bool clip, double& low, double& high,
                      PyObject*& extend) const {
        std::vector<double> cs;
        for (size_t i : at) cs.push_back(mean(layout.rows[i]));
        const auto [lo, hi] = std::minmax_element(cs.begin(), cs.end());
        // The best may lie outside `at` (in a zoomed region): its end of the scale reaches it.
        low = std::min(*lo, best_mean());
        high = std::max(*hi, best_mean());
        extend = t_neither;
        if (!clip) return;
        if (S.maximise) {
            const double cut = quantile(cs, 1 - kColourShare);
            if (cut > low && cut < high) low = cut, extend = t_min;
        } else {
            const double cut = quantile(cs, kColourShare);
            if (cut < high && cut > low) high = cut, extend = t_max;
        }
    }

    bool axis_labels(PyObject* ax, PyObject* x, PyObject* y) const {
        return (!x || step(ax, n_set_xlabel, {x, i_12, t_bold}, kw_font)) &&
               step(ax, n_set_ylabel, {y, i_12, t_bold}, kw_font);
    }

    // One panel of the plane: the places `at`, in squares sized for cells of
    // `span[a].gap` log2 units over the span of each axis, ticked at `ticks`,
    // coloured on a scale over the scores of `scale`, whose ends are left in
    // `low` and `high`.
    bool plane_panel(PyObject* ax, const std::vector<size_t>& at, const std::vector<size_t>& scale,
                     const Run (&span)[2], const std::vector<double> (&ticks)[2], bool clip, double& low,
                     double& high) const {
        PyObject* extend;
        colour_range(scale, clip, low, high, extend);
        Ref points = squares(ax, at, cell_side(span), low, high);
        if (!points) return false;
        Ref drawn = call_method(fig, n_colorbar, {points.get(), ax, label, extend}, kw_colorbar);
        if (!drawn || !step(ax, n_set_xscale, {t_log}) || !step(ax, n_set_yscale, {t_log}))
            return false;
        for (int a = 0; a < 2; ++a)
            if (!set_log_limits(ax, a == 0, span[a].low, span[a].high, span[a].gap) ||
                !set_ticks(ax, a == 0, ticks[a], true, powers_of_two(ticks[a])))
                return false;
        return axis_labels(ax, layout.axes[0].key.get(), layout.axes[1].key.get());
    }

    // The plane of C and gamma, coloured by the mean score; with a zoomed
    // region, `near` shows it with a colour scale of its own, and the
    // overview outlines it and draws its candidates in smaller squares.
    // Candidates an early round dropped are hollow squares in their cells.
    bool plane(const Plane& p, PyObject* whole, PyObject* near) const {
        const std::vector<size_t> outer = pick(p.outer, false), inner = pick(p.inner, false),
                                  inner_faded = pick(p.inner, true);
        double low, high;
        // When every survivor lies in the zoomed region, the overview's scale is theirs.
        if (!plane_panel(whole, outer, outer.empty() ? inner : outer, p.span, p.ticks, true, low, high))
            return false;
        const double bx = layout.axes[0].numbers[layout.best], by = layout.axes[1].numbers[layout.best];
        std::vector<size_t> faded = pick(p.outer, true);
        std::vector<double> sides(faded.size(), cell_side(p.span));
        if (p.zoom) {
            const double side =
                cell_side(p.span) * std::min(p.dense[0].gap / p.span[0].gap, p.dense[1].gap / p.span[1].gap);
            if (!squares(whole, inner, side, low, high)) return false;
            for (size_t i : inner_faded) {
                faded.push_back(i);
                sides.push_back(side);
            }
            const double x0 = std::exp2(p.dense[0].low - p.dense[0].gap / 2),
                         x1 = std::exp2(p.dense[0].high + p.dense[0].gap / 2),
                         y0 = std::exp2(p.dense[1].low - p.dense[1].gap / 2),
                         y1 = std::exp2(p.dense[1].high + p.dense[1].gap / 2);
            Ref xs = float_list({x0, x1, x1, x0, x0}), ys = float_list({y0, y0, y1, y1, y0});
            if (!xs || !ys ||
                !step(whole, n_plot, {xs.get(), ys.get(), t_black, t_dashed, f_box_width, t_box}, kw_box))
                return false;
        }
        if (!hollow(whole, faded, sides, true) || !star(whole, bx, by, true)) return false;
        if (!p.zoom) return true;
        return plane_panel(near, inner, inner, p.dense, p.near_ticks, false, low, high) &&
               hollow(near, inner_faded, std::vector<double>(inner_faded.size(), cell_side(p.dense)), false) &&
               star(near, bx, by, false);
    }

    // Dashed grey rules across the panel at `xs`, one line broken by NaN:
    // the candidates an early round dropped were scored on fewer samples, so
    // they get no height on the last round's axis.
    bool rules(PyObject* ax, const std::vector<double>& xs) const {
        if (xs.empty()) return true;
        std::vector<double> px, py;
        for (double x : xs) {
            px.insert(px.end(), {x, x, NAN});
            py.insert(py.end(), {0, 1, NAN});
        }
        Ref x = float_list(px), y = float_list(py);
        Ref across = x && y ? call_method(ax, n_get_xaxis_transform) : nullptr;
        return across && step(ax, n_plot, {x.get(), y.get(), t_grey, t_dashed, k::one, t_dropped, across.get()},
                              kw_rule);
    }

    // The mean score over one key: numbers in order on their own axis (log
    // for C and gamma, and for positive values over two decades or more),
    // joined by a line; anything else as markers at evenly spaced ticks, each
    // with its score written above it. The values an early round dropped are
    // marked by rules across the panel.
    bool line(PyObject* ax) const {
        const Axis* axis = layout.axes.empty() ? nullptr : &layout.axes[0];
        PyObject* key = axis ? axis->key.get() : nullptr;
        std::vector<size_t> order;
        for (size_t i = 0; i < layout.rows.size(); ++i) order.push_back(i);
        const bool numeric = axis && axis->numeric;
        if (numeric)
            std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
                return axis->numbers[a] < axis->numbers[b];
            });
        std::vector<double> xs, scored, ys, faded;  // every place's x; the scored ones' x and y; the rest's x
        double bx = 0;
        Ref ticks = Ref::steal(PyList_New(0));
        if (!ticks) return false;
        for (size_t i = 0; i < order.size(); ++i) {
            const double x = numeric ? axis->numbers[order[i]] : static_cast<double>(i);
            xs.push_back(x);
            if (dropped(order[i])) {
                faded.push_back(x);
            } else {
                scored.push_back(x);
                ys.push_back(mean(layout.rows[order[i]]));
            }
            if (order[i] == layout.best) bx = x;
            if (numeric) continue;
            Ref tick = key ? Ref::steal(PyObject_Str(axis->values[order[i]].get())) : Ref::borrow(t_no_keys);
            if (!tick || PyList_Append(ticks.get(), tick.get()) < 0) return false;
        }
        Ref at = float_list(xs), x = float_list(scored), y = float_list(ys), px = one(bx), py = one(best_mean());
        if (!at || !x || !y || !px || !py || !rules(ax, faded)) return false;
        if (!step(ax, n_plot, {x.get(), y.get(), t_circle, t_steelblue, numeric ? t_solid : t_no_line},
                  kw_line) ||
            !step(ax, n_plot, {px.get(), py.get(), t_star, i_18, t_red, t_best, t_none, i_3}, kw_mark))
            return false;
        const auto [lo, hi] = std::minmax_element(xs.begin(), xs.end());
        const bool log = numeric && axis->positive &&
                         (key == workflow::key::C.get() || key == workflow::key::gamma.get() ||
                          *hi >= 100 * *lo);
        if (log && !step(ax, n_set_xscale, {t_log})) return false;
        // Scores over a decade or more: a log scale keeps the good ones apart.
        const auto [ylo, yhi] = std::minmax_element(ys.begin(), ys.end());
        if (*ylo > 0 && *yhi >= 10 * *ylo && !step(ax, n_set_yscale, {t_log})) return false;
        if (numeric) {
            const std::vector<double> at = distinct(xs);
            if (!set_ticks(ax, true, at, log, log && powers_of_two(at))) return false;
        } else {
            Ref left = Ref::steal(PyFloat_FromDouble(-0.5)),
                right = Ref::steal(PyFloat_FromDouble(static_cast<double>(xs.size()) - 0.5));
            if (!left || !right || !step(ax, n_set_xticks, {at.get(), ticks.get()}, kw_labels) ||
                !step(ax, n_set_xlim, {left.get(), right.get()}) || !step(ax, n_minorticks_off))
                return false;
            // Room above the highest for its score.
            if (!step(ax, n_margins, {f_margin}, kw_margin_y)) return false;
            for (size_t i = 0; i < ys.size(); ++i) {
                Ref score = Ref::steal(PyFloat_FromDouble(ys[i]));
                Ref text = score ? format(score.get(), t_score) : nullptr;
                Ref where = Ref::steal(PyTuple_Pack(2, PyList_GET_ITEM(x.get(), i), PyList_GET_ITEM(y.get(), i)));
                if (!text || !where ||
                    !step(ax, n_annotate, {text.get(), where.get(), above, t_points, t_center, i_10},
                          kw_note))
                    return false;
            }
        }
        return axis_labels(ax, key, label);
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
    const bool on_plane = layout.axes.size() == 2;
    const Plane places = on_plane ? place(layout) : Plane{};
    OpenFigure open;
    Ref figure = global_attr(k::plt, n_figure);
    open.fig = figure ? call(figure.get(), {places.zoom ? figsize_two : figsize_one, t_constrained},
                             kw_figure)
                      : nullptr;
    Ref label = open.fig ? join({t_score_head, S.scoring.get(), t_close_paren}) : nullptr;
    if (!label) return failed(473);
    const Plot plot{S, layout, open.fig.get(), label.get()};
    PyObject* panels = places.zoom ? k::two.get() : k::one.get();
    Ref ax = plot.panel(panels, k::one);
    Ref near = ax && places.zoom ? plot.panel(panels, k::two) : nullptr;
    if (!ax || (places.zoom && !near)) return failed(474);
    if (!(on_plane ? plot.plane(places, ax.get(), near.get()) : plot.line(ax.get())))
        return failed(475);
    // One panel takes the title itself; two share it above their own.
    const bool titled =
        places.zoom ? step(open.fig.get(), n_suptitle, {t_title, i_14, t_bold}, kw_font) &&
                          step(ax.get(), n_set_title, {t_all}) && step(near.get(), n_set_title, {t_near})
                    : step(ax.get(), n_set_title, {t_title, i_14, t_bold}, kw_font);
    // The plane's squares are its cells: grid lines would only cross them.
    if (!titled || !step(open.fig.get(), n_legend, {t_below, i_2}, kw_legend) ||
        (!on_plane && !step(ax.get(), n_grid, {Py_True, f_grid_alpha}, kw_alpha)))
        return failed(476);
    if (!step(open.fig.get(), n_savefig, {t_path, i_300, t_tight}, kw_save)) return failed(478);
    open.saved = true;
    return true;
}

}  // namespace corvanta::search
