// What the four figures share: the pyplot names and keyword tuples they all use,
// the figure protocol (create, lay out, save) and the locals of the stage.
#pragma once

#include <Python.h>

#include <initializer_list>

#include "../capi/constants.h"
#include "../capi/ref.h"
#include "figures.h"

namespace corvanta::figures {

// The stage's own locals. They are held until the stage ends, so a figure or
// array made by one step is not dropped while later steps still run.
struct Locals {
    Ref os;
    Ref fig1, errorTrain, fig2, errorTest;
    Ref fig3, minVal, maxVal;
    Ref fig4, metrics, x;
};

// pyplot functions used by more than one figure.
extern const Name n_figure, n_subplot, n_plot, n_xlabel, n_ylabel, n_title, n_legend, n_grid;

// Keyword-name tuples and values used by more than one figure.
extern const Tuple kw_font;   // fontsize, fontweight
extern const Tuple kw_loc;    // loc
extern const Tuple kw_alpha;  // alpha
extern const Int i_12, i_14;
extern const Float f_grid_alpha;
extern const Text t_bold, t_best;
extern const Tuple figsize_wide;  // (12, 4), figures 1 to 3

// Adds Corvanta's traceback entry at `line`; false, so a step can end with it.
bool failed(int line);

// `plt.<func>`, the global looked up afresh.
Ref plt_attr(PyObject* func);

// `plt.<func>(args...)` with every argument already at hand; the result is dropped.
bool plt_step(int line, PyObject* func, std::initializer_list<PyObject*> args,
              PyObject* kwnames = nullptr);

// `plt.<func>(text, fontsize=size, fontweight="bold")`: axis labels and titles.
bool text_step(int line, PyObject* func, PyObject* text, PyObject* size);

// `plt.grid(True, alpha=0.3)`.
bool grid_step(int line);

// Protocol, creation: `fig = plt.figure(figsize=size)`.
bool create(int line, PyObject* figsize, Ref& fig);

// Protocol, layout and saving: `plt.tight_layout()`, then
// `fig.savefig(path, dpi=300, bbox_inches="tight")`. The figure stays open.
bool finish(int layout_line, int save_line, PyObject* fig, PyObject* path);

// Figures 1 and 2.
bool draw_fit_error(const Inputs& in, Locals& l);
// Figure 3.
bool draw_real_vs_pred(const Inputs& in, Locals& l);
// Figure 4.
bool draw_metric_bars(const Inputs& in, Locals& l);

}  // namespace corvanta::figures
