"""Figure 5 of CorvantaSearch: what it shows, that a person can read it (the
fine pass's own panel, the legend and tick labels clear of the data and of
each other), when it is saved, that a failure leaves nothing half drawn, that
a grid key lost mid-search raises instead of crashing, and that its texts
render as glyphs the same way in every process."""

import contextlib
import io
import json
import os
import re
import subprocess
import sys
import textwrap
import traceback
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import matplotlib

matplotlib.use("Agg")

import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
import pytest  # noqa: E402
from fontTools.ttLib import TTFont  # noqa: E402

import Corvanta  # noqa: E402
from Corvanta import CorvantaSearch  # noqa: E402

ROOT = Path(__file__).resolve().parent.parent
FONT_DIR = Path(Corvanta.__file__).parent / "Corvanta-fonts"

# Figure 5's own glyphs are checked in a fresh interpreter below.
pytestmark = pytest.mark.filterwarnings("ignore:Glyph .* missing from font")

t = np.linspace(0.0, 3.0, 50)
X = np.column_stack([t, np.cos(t)])
Y = 5.0 + 2.0 * t + np.sin(3.0 * t)


@pytest.fixture(autouse=True)
def closed():
    plt.close("all")
    yield
    plt.close("all")


def run(grid, options=None, data=(X, Y)):
    """A search with figures; (info, figure 5, the figures opened by the call)."""
    before = set(plt.get_fignums())
    with contextlib.redirect_stdout(io.StringIO()):
        _, _, info = CorvantaSearch(*data, grid, {"folds": 3, **(options or {})})
    new = [plt.figure(n) for n in plt.get_fignums() if n not in before]
    return info, new[0], new


def test_c_by_gamma_at_the_best_epsilon():
    grid = {"epsilon": [0.05, 0.2], "C": [0.5, 5.0, 50.0], "gamma": [0.1, 1.0]}
    info, fig, opened = run(grid)
    assert len(opened) == 5
    s = info["search"]
    ax = fig.axes[0]
    assert (ax.get_xscale(), ax.get_yscale()) == ("log", "log")
    assert (ax.get_xlabel(), ax.get_ylabel()) == ("C", "gamma")
    assert ax.get_title() == "参数搜索: 平均验证得分"
    assert fig.axes[1].get_ylabel() == "平均验证得分 (MSE)"  # the colour bar
    heat, star = ax.collections
    eps = s["bestOptions"]["epsilon"]
    rows = [i for i, c in enumerate(s["candidates"]) if c["epsilon"] == eps]
    assert len(rows) == 6
    np.testing.assert_array_equal(heat.get_offsets(),
                                  [[s["candidates"][i]["C"], s["candidates"][i]["gamma"]] for i in rows])
    np.testing.assert_array_equal(heat.get_array(), s["meanScore"][rows])
    best = s["bestOptions"]
    np.testing.assert_array_equal(star.get_offsets(), [[best["C"], best["gamma"]]])
    (legend,) = fig.legends
    assert [t.get_text() for t in legend.get_texts()] == ["最优参数"]


@pytest.mark.parametrize(
    "grid, options, key, xs, log",
    [
        ({"kernel": ["rbf", "linear", "poly"]}, {}, "kernel", None, False),
        ({"C": [20.0, 0.5, 5.0], "gamma": [0.5]}, {"scoring": "R2"}, "C", [0.5, 5.0, 20.0], True),
        ({"epsilon": [0.3, 0.05]}, {}, "epsilon", [0.05, 0.3], False),
        ({"gamma": ["scale", 0.5], "C": [1.0, 4.0]}, {}, "gamma", None, False),
    ],
    ids=["words", "one-number-varies", "epsilon", "gamma-not-all-numbers"],
)
def test_a_line_over_one_key(grid, options, key, xs, log):
    info, fig, _ = run(grid, options)
    s = info["search"]
    ax = fig.axes[0]
    line, star = ax.get_lines()
    assert ax.get_xlabel() == key
    assert ax.get_ylabel() == f"平均验证得分 ({options.get('scoring', 'MSE')})"
    assert ax.get_xscale() == ("log" if log else "linear")
    best = s["bestOptions"]
    rows = [i for i, c in enumerate(s["candidates"])
            if all(c[k] == best[k] for k in grid if k != key)]
    if xs is None:
        assert [t.get_text() for t in ax.get_xticklabels()] == [
            str(s["candidates"][i][key]) for i in rows]
        np.testing.assert_array_equal(line.get_ydata(), s["meanScore"][rows])
        # Words have no order to join: markers, each with its score written by it.
        assert line.get_linestyle() == "None"
        assert [t.get_text() for t in ax.texts] == [f"{s['meanScore'][i]:.6g}" for i in rows]
    else:
        np.testing.assert_array_equal(line.get_xdata(), xs)
        by_value = {s["candidates"][i][key]: s["meanScore"][i] for i in rows}
        np.testing.assert_array_equal(line.get_ydata(), [by_value[x] for x in xs])
    assert star.get_ydata().tolist() == [s["meanScore"][s["best"]]]


def test_a_failed_candidate_is_left_out():
    info, fig, _ = run({"kernel": ["rbf", "nope", "linear"]})
    line, _ = fig.axes[0].get_lines()
    assert [t.get_text() for t in fig.axes[0].get_xticklabels()] == ["rbf", "linear"]
    assert not np.isnan(line.get_ydata()).any()


# ------------------------------------------------------------ after halving

# Enough training samples (315) for one early round on the latest 105.
th = np.linspace(0.0, 12.0, 450)
HALVING_DATA = (np.column_stack([th, np.cos(th)]), 5.0 + 0.5 * th + np.sin(3.0 * th))


def shown_space(s, axes):
    """The space searched as figure 5 shows it: the candidates with the best
    one's keys and its values of the keys off the axes, each with its last
    round's mean score, or None when an early round dropped it; failures
    (non-finite in the round that ended them) left out."""
    fates = []
    for r in s["rounds"]:
        fates += [(c, None) for i, c in enumerate(r["candidates"])
                  if i not in r["kept"] and np.isfinite(r["meanScore"][i])]
    fates += [(c, m) for c, m in zip(s["candidates"], s["meanScore"]) if np.isfinite(m)]
    best = s["bestOptions"]
    same = [(c, m) for c, m in fates if c.keys() == best.keys()
            and all(c[k] == best[k] for k in best if k not in axes)]
    order = {id(c): i for i, c in enumerate(s["rounds"][0]["candidates"])}
    return sorted(same, key=lambda cm: order[id(cm[0])])


def kinds(ax):
    """A plane panel's collections: (coloured squares, hollow ones, the star)."""
    coloured = [c for c in ax.collections if c.get_array() is not None]
    hollow = [c for c in ax.collections if c.get_array() is None
              and np.all(c.get_facecolor()[:, 3] == 0)]
    star = [c for c in ax.collections if c not in coloured and c not in hollow]
    return coloured, hollow, star


def points(collections):
    return sorted(tuple(p.tolist()) for c in collections for p in c.get_offsets())


def scored(collections):
    """(x, y, colour value) of each coloured square, sorted."""
    return sorted((*p.tolist(), v) for c in collections for p, v in zip(c.get_offsets(), c.get_array().tolist()))


def coarse_and_fine():
    """A coarse grid and a fine pass around its best on HALVING_DATA."""
    coarse = {"C": list(2.0 ** np.arange(-5, 12, 2)), "gamma": list(2.0 ** np.arange(-15, 4, 2))}
    with contextlib.redirect_stdout(io.StringIO()):
        centre = CorvantaSearch(*HALVING_DATA, coarse, {"folds": 3, "figflag": False})[2]["search"]["bestOptions"]
    return [coarse, {k: [centre[k] * 2.0 ** (h / 2) for h in range(-3, 4)] for k in ("C", "gamma")}]


@pytest.mark.parametrize("grid", [
    {"C": list(2.0 ** np.arange(-1, 8, 2)), "gamma": list(2.0 ** np.arange(-5, 2, 2)), "epsilon": [0.05, 0.2]},
    None,
    "coarse-and-fine",
], ids=["one-mapping", "default-space", "zoomed"])
def test_after_halving_the_plane_shows_the_dropped_apart_from_the_last_round(grid):
    zoomed = grid == "coarse-and-fine"
    info, fig, _ = run(coarse_and_fine() if zoomed else grid, {"strategy": "halving"}, HALVING_DATA)
    s = info["search"]
    assert s["rounds"]
    space = shown_space(s, ("C", "gamma"))
    # (C, gamma, score) of the last round's; a fine pass may repeat a coarse point.
    last = sorted((c["C"], c["gamma"], m) for c, m in space if m is not None)
    dropped = sorted((c["C"], c["gamma"]) for c, m in space if m is None)
    assert dropped and last
    panels = data_axes(fig)
    assert len(panels) == (2 if zoomed else 1)
    coloured, hollow, star = kinds(panels[0])
    # The overview holds the whole space: the last round's candidates in
    # colour, by their own score, and the dropped ones hollow, off the scale.
    assert scored(coloured) == last
    assert points(hollow) == dropped
    assert points(star) == [(s["bestOptions"]["C"], s["bestOptions"]["gamma"])]
    norm = coloured[0].norm
    means = [m for *_, m in last]
    assert norm.vmin == min(means) and norm.vmax <= max(means)
    if zoomed:
        near_coloured, near_hollow, _ = kinds(panels[1])
        assert near_hollow and set(scored(near_coloured)) <= set(last)
        assert set(points(near_hollow)) <= set(dropped)
        means = [m for *_, m in scored(near_coloured)]
        assert (near_coloured[0].norm.vmin, near_coloured[0].norm.vmax) == (min(means), max(means))
    assert [t.get_text() for t in fig.legends[0].get_texts()] == (
        ["右图范围"] if zoomed else []) + ["前几轮淘汰", "最优参数"]
    # The legend's square is of its own size, not a cell's, which would not fit there.
    entry, best = fig.legends[0].legend_handles[-2:]
    assert entry.get_sizes().max() <= best.get_sizes().max() < hollow[0].get_sizes().max()


@pytest.mark.parametrize("grid, key", [
    ({"C": list(2.0 ** np.arange(-3, 9))}, "C"),
    ({"kernel": ["rbf", "nope", "linear", "poly", "sigmoid"], "epsilon": [0.05, 0.2, 0.5]}, "kernel"),
], ids=["numbers", "words-and-a-failure"])
def test_after_halving_a_line_marks_the_dropped_values_across_the_panel(grid, key):
    info, fig, _ = run(grid, {"strategy": "halving"}, HALVING_DATA)
    s = info["search"]
    assert s["rounds"]
    space = shown_space(s, (key,))
    assert any(m is None for _, m in space) and any(m is not None for _, m in space)
    (ax,) = data_axes(fig)
    rule, line, star = ax.get_lines()
    assert rule.get_label() == "前几轮淘汰"
    numeric = key == "C"
    if numeric:
        space.sort(key=lambda cm: cm[0][key])
        where = [c[key] for c, _ in space]
    else:
        # Every kernel that did not fail, in the space's order.
        assert [t.get_text() for t in ax.get_xticklabels()] == [c[key] for c, _ in space]
        where = list(range(len(space)))
    scored = [(x, m) for x, (_, m) in zip(where, space) if m is not None]
    np.testing.assert_array_equal(line.get_xdata(), [x for x, _ in scored])
    np.testing.assert_array_equal(line.get_ydata(), [m for _, m in scored])
    if not numeric:
        assert [t.get_text() for t in ax.texts] == [f"{m:.6g}" for _, m in scored]
    xs = np.asarray(rule.get_xdata(), dtype=float)
    assert sorted(set(xs[~np.isnan(xs)])) == [x for x, (_, m) in zip(where, space) if m is None]
    # Each rule runs from the panel's foot to its top, whatever the scores' axis.
    ends = rule.get_transform().transform(np.column_stack([xs, rule.get_ydata()]))[:2, 1]
    np.testing.assert_allclose(ends, ax.transAxes.transform([[0, 0], [0, 1]])[:, 1])
    assert [t.get_text() for t in fig.legends[0].get_texts()] == ["前几轮淘汰", "最优参数"]


# ------------------------------------------------------------ read by a person


def data_axes(fig):
    return [ax for ax in fig.axes if ax.get_label() != "<colorbar>"]


def powers(values):
    """Tick labels of 2**e for each value: "$2^{-3}$", "$2^{-2.5}$"."""
    return [f"$2^{{{np.log2(v):g}}}$" for v in values]


def test_a_fine_grid_around_the_best_gets_a_panel_of_its_own():
    # A coarse grid, then a fine one at half steps around its best, as a list of Mappings.
    coarse = {"C": list(2.0 ** np.arange(-5, 12, 2)), "gamma": list(2.0 ** np.arange(-15, 4, 2))}
    with contextlib.redirect_stdout(io.StringIO()):
        centre = CorvantaSearch(X, Y, coarse, {"folds": 3, "figflag": False})[2]["search"]["bestOptions"]
    fine = {k: [centre[k] * 2.0 ** (h / 2) for h in range(-3, 4)] for k in ("C", "gamma")}
    info, fig, _ = run([coarse, fine])
    s = info["search"]
    cand, means = s["candidates"], s["meanScore"]
    whole, near = data_axes(fig)
    e = {k: np.log2([c[k] for c in cand]) for k in ("C", "gamma")}
    fine = np.arange(90, len(cand))
    # The zoomed region: the fine pass and the coarse candidates on its border.
    inside = [i for i in range(len(cand))
              if all(e[k][fine].min() - 0.5 <= e[k][i] <= e[k][fine].max() + 0.5 for k in e)]
    assert set(fine) <= set(inside) and len(inside) < 70
    squares, star = near.collections
    assert sorted(map(tuple, squares.get_offsets())) == sorted(
        (cand[i]["C"], cand[i]["gamma"]) for i in inside)
    # Its colour scale spans its own scores, the best at the bright end.
    assert (squares.norm.vmin, squares.norm.vmax) == (means[inside].min(), means[inside].max())
    assert squares.get_cmap().name == "viridis_r"
    assert near.get_xticks().tolist() == sorted({cand[i]["C"] for i in inside})
    assert [t.get_text() for t in near.get_yticklabels()] == powers(sorted({cand[i]["gamma"] for i in inside}))
    assert any(".5}" in t.get_text() for t in near.get_xticklabels())

    # The overview: the coarse grid in squares that do not touch, the zoomed
    # region in smaller ones inside its outline, ticks at the coarse values.
    outer, small, star = whole.collections
    assert len(outer.get_offsets()) + len(small.get_offsets()) == len(cand)
    assert small.get_sizes()[0] <= outer.get_sizes()[0] / 9
    (outline,) = whole.get_lines()
    assert outline.get_label() == "右图范围"
    assert whole.get_xticks().tolist() == [2.0 ** k for k in range(-5, 12, 2)]
    assert [t.get_text() for t in whole.get_xticklabels()] == powers(2.0 ** np.arange(-5, 12, 2))
    assert [t.get_text() for t in whole.get_yticklabels()] == powers(2.0 ** np.arange(-15, 4, 2))
    assert whole.xaxis.get_minorticklocs().size == whole.yaxis.get_minorticklocs().size == 0
    # A few poor candidates do not flatten the scale: it runs from the best
    # to below the worst, most of the squares inside it.
    norm = outer.norm
    assert norm.vmin == means.min() and norm.vmax < means.max()
    assert np.mean(means > norm.vmax) < 0.3
    assert [t.get_text() for t in fig.legends[0].get_texts()] == ["右图范围", "最优参数"]
    assert fig.get_suptitle() == "参数搜索: 平均验证得分"


@pytest.mark.parametrize(
    "grid, x_labels, y_labels",
    [
        ({"C": [0.5, 2.0, 8.0], "gamma": [0.05, 0.2, 0.8]},
         ["$2^{-1}$", "$2^{1}$", "$2^{3}$"], ["0.05", "0.2", "0.8"]),
        ({"C": [0.5, 5.0, 50.0], "gamma": [2.0 ** -2.5, 1.0]},
         ["0.5", "5", "50"], ["$2^{-2.5}$", "$2^{0}$"]),
        ({"C": [2.0 ** k for k in range(-2, 3)]},
         ["$2^{-2}$", "$2^{-1}$", "$2^{0}$", "$2^{1}$", "$2^{2}$"], None),
        ({"epsilon": [0.3, 0.05, 0.1]}, ["0.05", "0.1", "0.3"], None),
    ],
    ids=["log2-and-plain", "plain-and-half-powers", "one-key-log2", "linear"],
)
def test_ticks_at_the_candidates_as_powers_of_two_where_all_are(grid, x_labels, y_labels):
    _, fig, _ = run(grid)
    (ax,) = data_axes(fig)
    assert [t.get_text() for t in ax.get_xticklabels()] == x_labels
    assert ax.get_xticks().tolist() == sorted(grid[next(iter(grid))])
    if y_labels:
        assert [t.get_text() for t in ax.get_yticklabels()] == y_labels
    assert ax.xaxis.get_minorticklocs().size == ax.yaxis.get_minorticklocs().size == 0


def overlaps(a, b):
    return a.x0 < b.x1 and b.x0 < a.x1 and a.y0 < b.y1 and b.y0 < a.y1


@pytest.mark.parametrize(
    "grid",
    [
        {"C": [0.5, 2.0, 8.0], "gamma": [0.05, 0.2, 0.8]},
        None,
        {"kernel": ["rbf", "linear", "poly", "sigmoid"]},
        {"C": [2.0 ** k for k in range(-2, 5)]},
        {"C": np.logspace(-3, 4, 15).tolist(), "gamma": [0.1, 1.0]},
        {"epsilon": np.round(np.linspace(0.01, 0.6, 25), 3).tolist()},
        "halved",
    ],
    ids=["readme-3x3", "default", "kernel", "one-key", "wide-log10", "many-numbers", "default-halved"],
)
def test_legend_outside_the_panels_and_no_tick_labels_touch(grid):
    _, fig, _ = run(None, {}, HALVING_DATA) if grid == "halved" else run(grid)
    fig.canvas.draw()
    renderer = fig.canvas.get_renderer()
    (legend,) = fig.legends
    box = legend.get_window_extent(renderer)
    assert not [ax for ax in fig.axes if overlaps(box, ax.get_window_extent(renderer))]
    labels = [(t.get_text(), t.get_window_extent(renderer)) for ax in fig.axes
              for axis in (ax.xaxis, ax.yaxis) for t in axis.get_ticklabels(which="both")
              if t.get_visible() and t.get_text()]
    assert len(labels) >= 6
    touching = [(a, b) for i, (a, ba) in enumerate(labels) for b, bb in labels[i + 1:]
                if overlaps(ba, bb)]
    assert touching == []


# A grid key whose hash changes after the fits, at the report's best-parameters
# line: the figure's lookups then miss (or raise), in a fresh interpreter so
# that a crash shows as one. A dict finds a key by identity when the new hash
# probes its old slot, so the new hash is one that misses in a dict made as
# the candidates are.
LOST_KEY = """
    import contextlib, io, json, traceback
    import numpy as np
    import matplotlib.pyplot as plt
    import Corvanta

    class Key(str):
        switched, lost = False, 0
        def __hash__(self):
            if Key.switched and {raises}:
                raise TypeError("the key's hash is gone")
            return Key.lost if Key.switched else str.__hash__(self)

    class Hook(io.StringIO):
        def write(self, text):
            Key.switched = Key.switched or text.startswith("最优参数")
            return super().write(text)

    grid = {grid}
    candidate = {{k: v[0] for k, v in grid.items()}}

    def misses(h):
        Key.lost = h
        return not any(k in candidate for k in grid if type(k) is Key)

    if not {raises}:
        Key.switched = True
        Key.lost = next(h for h in range(1, 1000) if misses(h))
        Key.switched = False
    t = np.linspace(0.0, 3.0, 50)
    X = np.column_stack([t, np.cos(t)])
    Y = 5.0 + 2.0 * t + np.sin(3.0 * t)
    try:
        with contextlib.redirect_stdout(Hook()):
            Corvanta.CorvantaSearch(X, Y, grid, {{"folds": 3}})
        outcome = None
    except Exception as e:
        own = [(f.lineno, f.name) for f in traceback.extract_tb(e.__traceback__)
               if f.filename == "Corvanta"]
        outcome = [type(e).__name__, str(e), own]
    print(json.dumps({{"outcome": outcome, "open": plt.get_fignums()}}))
"""


@pytest.mark.parametrize(
    "grid, raises, key",
    [
        ('{Key("C"): [0.5, 5.0]}', False, "C"),
        ('{Key("kernel"): ["rbf", "linear"]}', True, "kernel"),
        ('{Key("C"): [0.5, 5.0], "gamma": [0.1, 1.0]}', False, "C"),
        ('{Key("C"): [0.5, 5.0], Key("gamma"): [0.1, 1.0]}', True, "C"),
    ],
    ids=["one-number", "words-hash-raises", "one-of-two", "plane-hash-raises"],
)
def test_a_key_lost_after_the_fits_raises_and_never_crashes(run_python, tmp_path, grid, raises, key):
    proc = run_python(LOST_KEY.format(grid=grid, raises=raises))
    result = json.loads(proc.stdout.splitlines()[-1])
    assert result["open"] == []
    kind, message, own = result["outcome"]
    if raises:
        assert (kind, message) == ("TypeError", "the key's hash is gone")
    else:
        assert kind == "RuntimeError"
        assert message == (f"绘制图5时, 候选参数中找不到参数网格的键 '{key}' "
                           "(它的hash或相等比较在搜索期间改变了)")
    assert own == [[471, "Corvanta.CorvantaSearch"]]
    assert not (tmp_path / "figure" / "图5.png").exists()


def test_saved_first_at_300_dpi(monkeypatch, tmp_path):
    from matplotlib.figure import Figure

    saved = []
    save = Figure.savefig

    def record(self, fname, *args, **kwargs):
        saved.append((fname, kwargs.get("dpi")))
        return save(self, fname, *args, **kwargs)

    monkeypatch.setattr(Figure, "savefig", record)
    run({"C": [0.5, 5.0]})
    assert saved == [(f"figure/图{n}.png", 300) for n in (5, 1, 2, 3, 4)]
    assert (tmp_path / "figure" / "图5.png").is_file()


@pytest.mark.parametrize("figflag, shown", [(False, None), (True, None), ("on", 5)])
def test_figflag_decides_and_on_shows_figure_5_with_the_others(monkeypatch, tmp_path,
                                                               figflag, shown):
    seen = []
    monkeypatch.setattr(plt, "show", lambda: seen.append(len(plt.get_fignums())))
    with contextlib.redirect_stdout(io.StringIO()):
        CorvantaSearch(X, Y, {"C": [0.5, 5.0]}, {"folds": 3, "figflag": figflag})
    assert (tmp_path / "figure" / "图5.png").exists() == bool(figflag)
    assert len(plt.get_fignums()) == (5 if figflag else 0)
    assert seen == ([shown] if shown else [])


@pytest.mark.parametrize(
    "where, name, line",
    [("Axes", "set_title", 476), ("Figure", "colorbar", 475), ("Figure", "savefig", 478)],
)
def test_a_failure_part_way_leaves_no_figure_open(monkeypatch, tmp_path, where, name, line):
    import matplotlib.axes
    import matplotlib.figure

    owner = matplotlib.axes.Axes if where == "Axes" else matplotlib.figure.Figure

    def refuse(*args, **kwargs):
        raise RuntimeError(f"{name} refused")

    monkeypatch.setattr(owner, name, refuse)
    with pytest.raises(RuntimeError, match=f"{name} refused") as raised:
        with contextlib.redirect_stdout(io.StringIO()):
            CorvantaSearch(X, Y, {"C": [0.5, 5.0], "gamma": [0.1, 1.0]}, {"folds": 3})
    own = [(f.lineno, f.name) for f in traceback.extract_tb(raised.value.__traceback__)
           if f.filename == "Corvanta"]
    assert own == [(line, "Corvanta.CorvantaSearch")]
    assert plt.get_fignums() == []
    assert not (tmp_path / "figure" / "图5.png").exists()


# ---------------------------------------------------------------- across processes

# One search with figures in a fresh interpreter, warnings shown, at the
# module's own resolution: figure 5's texts, which font draws each character,
# and the file's digest.
DRAW = """
    import hashlib, json, warnings
    import numpy as np
    import matplotlib.pyplot as plt
    from matplotlib import _text_helpers, font_manager, text as mtext
    import Corvanta
    warnings.resetwarnings()
    # LayoutItem's glyph_idx became glyph_index in matplotlib 3.11 (layout by libraqm).
    def glyph_index(item):
        return item.glyph_index if hasattr(item, "glyph_index") else item.glyph_idx
    # Figures 1 to 4 are Corvanta's own, drawn by the final call: left out here.
    Corvanta.Corvanta = lambda X, Y, options: (None, None, {})
    t = np.linspace(0.0, 3.0, 50)
    X = np.column_stack([t, np.cos(t)])
    Y = 5.0 + 2.0 * t + np.sin(3.0 * t)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        Corvanta.CorvantaSearch(X, Y, {"C": [0.5, 5.0], "gamma": [0.1, 1.0]},
                                {"folds": 3})
    with open("figure/图5.png", "rb") as png:
        digest = hashlib.sha256(png.read()).hexdigest()
    drawn = []
    fig = plt.figure(plt.get_fignums()[0])
    for artist in fig.findobj(mtext.Text):
        if artist.get_text() and artist.get_visible():
            prop = artist.get_fontproperties()
            fonts = font_manager.get_font(font_manager.fontManager._find_fonts_by_props(prop))
            glyphs = {item.char: glyph_index(item) != 0
                      for item in _text_helpers.layout(artist.get_text(), fonts)
                      if not item.char.isspace()}
            drawn.append({"text": artist.get_text(), "glyphs": glyphs})
    print(json.dumps({"digest": digest, "drawn": drawn,
                      "warnings": [str(w.message) for w in caught]}))
"""


def draw_twice(directory):
    """Two DRAW runs at the same time, each in a fresh interpreter and directory."""

    def draw(n):
        cwd = directory / f"draw-{n}"
        cwd.mkdir()
        proc = subprocess.run([sys.executable, "-c", textwrap.dedent(DRAW)], cwd=cwd,
                              env=dict(os.environ, MPLBACKEND="Agg"), capture_output=True,
                              text=True, timeout=300)
        assert proc.returncode == 0, proc.stderr
        return json.loads(proc.stdout.splitlines()[-1])

    with ThreadPoolExecutor(2) as pool:
        return list(pool.map(draw, range(2)))


@pytest.fixture(scope="module")
def drawing(run_once):
    return run_once("search-figure-drawing", draw_twice)


def figure_texts():
    """The Chinese characters of figure 5's texts, read from its source."""
    source = (ROOT / "src" / "search" / "figure.cpp").read_text(encoding="utf-8")
    return {ch for literal in re.findall(r'\{"([^"]*)"\}', source) for ch in literal
            if ord(ch) > 0x2E7F}


def shipped_chars():
    return {chr(c) for c in TTFont(FONT_DIR / "CorvantaSansSC-Regular.ttf")["cmap"].getBestCmap()}


def test_texts_stay_within_gb2312():
    chars = figure_texts()
    assert len(chars) > 8
    for ch in chars:
        ch.encode("gb2312")


@pytest.mark.shared_run("search-figure-drawing")
def test_same_pixels_in_every_process(drawing):
    assert drawing[0]["digest"] == drawing[1]["digest"]
    assert drawing[0]["drawn"] == drawing[1]["drawn"]


# The shipped subset covers figure 5 once it is regenerated from every
# Chinese text under src/; until then this fails, and is expected to.
@pytest.mark.xfail(not figure_texts() <= shipped_chars(), strict=True,
                   reason="the shipped font subset does not cover figure 5's texts yet")
@pytest.mark.shared_run("search-figure-drawing")
def test_every_character_is_a_glyph_without_warnings(drawing):
    texts = {item["text"] for item in drawing[0]["drawn"]}
    assert {"参数搜索: 平均验证得分", "平均验证得分 (MSE)", "最优参数"} <= texts
    missing = [(item["text"], ch) for item in drawing[0]["drawn"]
               for ch, found in item["glyphs"].items() if not found]
    assert missing == []
    assert not [w for w in drawing[0]["warnings"] if "missing from" in w]
