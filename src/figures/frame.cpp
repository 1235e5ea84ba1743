// The figure stage: the output directory, the four figures in order, the
// closing line and the optional display; and the protocol every figure follows.
#include "../capi/call.h"
#include "../capi/globals.h"
#include "../capi/state.h"
#include "../capi/traceback.h"
#include "draw.h"

namespace corvanta::figures {

const Name n_figure{"figure"}, n_subplot{"subplot"}, n_plot{"plot"}, n_xlabel{"xlabel"},
    n_ylabel{"ylabel"}, n_title{"title"}, n_legend{"legend"}, n_grid{"grid"};

namespace {

const Name n_os{"os"}, n_path{"path"}, n_exists{"exists"}, n_makedirs{"makedirs"};
const Name n_tight_layout{"tight_layout"}, n_savefig{"savefig"}, n_show{"show"};
const Name n_figsize{"figsize"}, n_fontsize{"fontsize"}, n_fontweight{"fontweight"},
    n_loc{"loc"}, n_alpha{"alpha"}, n_dpi{"dpi"}, n_bbox_inches{"bbox_inches"};
const Text t_dir{"figure"}, t_tight{"tight"}, t_on{"on"};
const Text t_saved{"\n图片已保存到 figure 文件夹"};
const Int i_300{300}, i_4{4};
const Tuple kw_figsize{&n_figsize};
const Tuple kw_save{&n_dpi, &n_bbox_inches};

// 1 when `figflag == "on"`, 0 when not, -1 when the comparison or its truth raised.
int wants_display(PyObject* figflag) {
    Ref eq = Ref::steal(PyObject_RichCompare(figflag, t_on, Py_EQ));
    return eq ? PyObject_IsTrue(eq.get()) : -1;
}

// `import os` inside a function body: absolute, no fromlist, no locals.
Ref import_os() {
    return Ref::steal(PyImport_ImportModuleLevelObject(n_os, state.ns, Py_None, Py_None, 0));
}

// Makes the directory unless something of that name, directory or not, exists.
bool ensure_directory(PyObject* os) {
    Ref path = getattr(os, n_path);
    Ref exists = path ? getattr(path.get(), n_exists) : nullptr;
    Ref found = exists ? call(exists.get(), {t_dir}) : nullptr;
    const int there = found ? PyObject_IsTrue(found.get()) : -1;
    if (there < 0) return failed(187);
    if (there) return true;
    Ref makedirs = getattr(os, n_makedirs);
    if (!makedirs || !call(makedirs.get(), {t_dir})) return failed(188);
    return true;
}

}  // namespace

const Tuple kw_font{&n_fontsize, &n_fontweight};
const Tuple kw_loc{&n_loc};
const Tuple kw_alpha{&n_alpha};
const Int i_12{12}, i_14{14};
const Float f_grid_alpha{0.3};
const Text t_bold{"bold"}, t_best{"best"};
const Tuple figsize_wide{&i_12, &i_4};

bool failed(int line) {
    add_traceback("Corvanta.Corvanta", line);
    return false;
}

Ref plt_attr(PyObject* func) { return global_attr(k::plt, func); }

bool plt_step(int line, PyObject* func, std::initializer_list<PyObject*> args, PyObject* kwnames) {
    Ref f = plt_attr(func);
    if (!f || !call(f.get(), args, kwnames)) return failed(line);
    return true;
}

bool text_step(int line, PyObject* func, PyObject* text, PyObject* size) {
    return plt_step(line, func, {text, size, t_bold}, kw_font);
}

bool grid_step(int line) { return plt_step(line, n_grid, {Py_True, f_grid_alpha}, kw_alpha); }

bool create(int line, PyObject* figsize, Ref& fig) {
    Ref f = plt_attr(n_figure);
    fig = f ? call(f.get(), {figsize}, kw_figsize) : nullptr;
    return fig || failed(line);
}

bool finish(int layout_line, int save_line, PyObject* fig, PyObject* path) {
    if (!plt_step(layout_line, n_tight_layout, {})) return false;
    // The figure writes itself: plt.savefig would save whatever figure is current.
    Ref save = getattr(fig, n_savefig);
    if (!save || !call(save.get(), {path, i_300, t_tight}, kw_save)) return failed(save_line);
    return true;
}

bool draw_all(const Inputs& in) {
    Locals l;
    l.os = import_os();
    if (!l.os) return failed(186);
    if (!ensure_directory(l.os.get())) return false;

    if (!draw_fit_error(in, l) || !draw_real_vs_pred(in, l) || !draw_metric_bars(in, l))
        return false;

    if (!print_line(t_saved)) return failed(310);
    const int show = wants_display(in.figflag);
    if (show < 0) return failed(312);
    if (show && !plt_step(313, n_show, {})) return false;
    return true;
}

}  // namespace corvanta::figures
