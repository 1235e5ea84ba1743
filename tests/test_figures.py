"""The figure stage of Corvanta: the figure directory, the four PNG files, the
closing line, the optional display, and what is drawn on each figure."""

import os
import posixpath
import sys
import traceback
import types
from collections import Counter

import matplotlib

matplotlib.use("Agg")

import matplotlib.colors as mcolors  # noqa: E402
import matplotlib.figure  # noqa: E402
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
import pytest  # noqa: E402

from Corvanta import Corvanta  # noqa: E402

module = sys.modules["Corvanta"]

# No CJK font is needed to test what is drawn.
pytestmark = pytest.mark.filterwarnings("ignore:Glyph .* missing from font")

CLOSING = "\n图片已保存到 figure 文件夹\n"
FILES = ["图1.png", "图2.png", "图3.png", "图4.png"]
PNG = b"\x89PNG\r\n\x1a\n"


# ---------------------------------------------------------------- fixtures


@pytest.fixture
def workdir(tmp_path, monkeypatch):
    """A fresh working directory and no open figures, before and after."""
    monkeypatch.chdir(tmp_path)
    plt.close("all")
    yield tmp_path
    plt.close("all")


@pytest.fixture
def shows(monkeypatch):
    """Counts plt.show calls; each prints a marker so its place in the output shows."""
    calls = []

    def show(*args, **kwargs):
        calls.append((args, kwargs, list(plt.get_fignums())))
        print("<show>")

    monkeypatch.setattr(plt, "show", show)
    return calls


def data(n=40):
    t = np.linspace(0.0, 3.0, n)
    X = np.column_stack([t, np.cos(t)])
    Y = 2.0 + np.sin(2.0 * t) + 0.3 * t
    return X, Y


def run(figflag=True, **options):
    X, Y = data()
    options["figflag"] = figflag
    return Corvanta(X, Y, options)


def written(root):
    d = root / "figure"
    return sorted(p.name for p in d.iterdir()) if d.is_dir() else None


def is_png(path):
    return path.read_bytes()[:8] == PNG


def corvanta_entries(exc):
    """(name, line) of the traceback entries that the module added."""
    return [(f.name, f.lineno) for f in traceback.extract_tb(exc.__traceback__)
            if f.filename == "Corvanta"]


def rgba(c):
    return tuple(float(v) for v in mcolors.to_rgba(c))


# ---------------------------------------------------------------- recorder


class Call:
    def __init__(self, name, args, kwargs, result):
        self.name, self.args, self.kwargs, self.result = name, args, kwargs, result

    def __repr__(self):
        return f"{self.name}{self.args!r:.120}{self.kwargs!r:.120}"


class Recorder:
    """Wraps the callables the stage uses and logs the calls the module itself
    makes (not those the libraries make inside them), from the directory test on.
    `fail = (name, n)` makes the n-th such call of `name` raise instead, or, with
    `answer` set, return `answer()` without calling the original (not logged)."""

    PYPLOT = ["figure", "subplot", "plot", "scatter", "hist", "bar", "xlabel", "ylabel",
              "title", "legend", "grid", "axis", "xticks", "tight_layout", "show"]

    def __init__(self, monkeypatch):
        self.log = []
        self.depth = 0
        self.active = False
        self.fail = None
        self.answer = None
        self.counts = Counter()
        for name in self.PYPLOT:
            self.wrap(monkeypatch, plt, name)
        self.wrap(monkeypatch, matplotlib.figure.Figure, "savefig")
        for name in ["min", "max", "arange"]:
            self.wrap(monkeypatch, np, name)
        self.wrap(monkeypatch, posixpath, "exists")
        self.wrap(monkeypatch, os, "makedirs")

    def wrap(self, monkeypatch, owner, name):
        original = getattr(owner, name)
        if name == "show":
            original = lambda: None  # noqa: E731  (no display under test)

        def wrapper(*args, **kwargs):
            if name == "exists" and args == ("figure",) and self.depth == 0:
                self.active = True
            top = self.active and self.depth == 0
            if top:
                self.counts[name] += 1
                if self.fail == (name, self.counts[name]):
                    if self.answer is not None:
                        return self.answer()
                    raise RuntimeError(f"injected failure of {name}")
            call = Call(name, args, kwargs, None)
            if top:
                self.log.append(call)
            self.depth += 1
            try:
                call.result = original(*args, **kwargs)
            finally:
                self.depth -= 1
            return call.result

        monkeypatch.setattr(owner, name, wrapper)

    def names(self):
        return [c.name for c in self.log]


@pytest.fixture
def recorder(workdir, monkeypatch):
    return Recorder(monkeypatch)


# Matchers for the expected call table: a plain value must have the same type
# (recursively, so 12 is not 12.0 and a tuple is not a list) and be equal.
class Is:
    def __init__(self, obj):
        self.obj = obj

    def __call__(self, v):
        return v is self.obj


class Array:
    def __init__(self, values):
        self.values = np.asarray(values)

    def __call__(self, v):
        return isinstance(v, np.ndarray) and np.array_equal(v, self.values, equal_nan=True)


def same(value, want):
    if isinstance(want, (Is, Array)):
        return want(value)
    if type(value) is not type(want):
        return False
    if isinstance(want, (list, tuple)):
        return len(value) == len(want) and all(same(a, b) for a, b in zip(value, want))
    return value == want


def check_call(call, name, args, kwargs):
    assert call.name == name, call
    assert len(call.args) == len(args), call
    for i, (a, w) in enumerate(zip(call.args, args)):
        assert same(a, w), (call, i, a, w)
    assert list(call.kwargs) == [k for k, _ in kwargs], call
    for k, w in kwargs:
        assert same(call.kwargs[k], w), (call, k, call.kwargs[k], w)


FONT12 = [("fontsize", 12), ("fontweight", "bold")]
FONT14 = [("fontsize", 14), ("fontweight", "bold")]
GRID = ("grid", (True,), [("alpha", 0.3)])
LEGEND = ("legend", (), [("loc", "best")])


def fit_error_table(real, model, left, right, colour, path):
    n = len(real)
    return [
        ("figure", (), [("figsize", (12, 4))]),
        ("subplot", (1, 2, 1), []),
        ("plot", (range(n), Is(real), "b-o"),
         [("linewidth", 1.5), ("markersize", 4), ("label", "真实值")]),
        ("plot", (range(n), Is(model), "r--s"),
         [("linewidth", 1.5), ("markersize", 4), ("label", "预测值")]),
        ("xlabel", ("样本序号",), FONT12),
        ("ylabel", ("目标值",), FONT12),
        ("title", (left,), FONT14),
        LEGEND,
        GRID,
        ("subplot", (1, 2, 2), []),
        ("hist", (Array(real - model),),
         [("bins", 30), ("color", colour), ("edgecolor", "k")]),
        ("xlabel", ("预测误差",), FONT12),
        ("ylabel", ("频数",), FONT12),
        ("title", (right,), FONT14),
        GRID,
        ("tight_layout", (), []),
        ("savefig", (None, path), [("dpi", 300), ("bbox_inches", "tight")]),
    ]


def real_vs_pred_panel(real, pred, position, colour, style, title):
    return [
        ("subplot", (1, 2, position), []),
        ("scatter", (Is(real), Is(pred)),
         [("s", 50), ("c", colour), ("alpha", 0.6), ("label", "数据点")]),
        ("min", (Is(pred),), []),
        ("min", (Is(real),), []),
        ("max", (Is(pred),), []),
        ("max", (Is(real),), []),
        ("plot", (None, None, style), [("linewidth", 2), ("label", "理想拟合线")]),
        ("xlabel", ("真实值",), FONT12),
        ("ylabel", ("预测值",), FONT12),
        ("title", (title,), FONT14),
        LEGEND,
        GRID,
        ("axis", ("equal",), []),
    ]


def expected_table(result):
    foreData, foreDataTrain, info = result
    train, test = info["YTrain"], info["YTest"]
    r2_train = format(info["indTrain"][4], ".4f")
    r2_test = format(info["indTest"][4], ".4f")
    return (
        [("exists", ("figure",), []), ("makedirs", ("figure",), [])]
        + fit_error_table(train, foreDataTrain, "训练集拟合效果", "训练集误差分布",
                          [0.2, 0.6, 0.8], "figure/图1.png")
        + fit_error_table(test, foreData, "测试集预测效果", "测试集误差分布",
                          [0.8, 0.4, 0.4], "figure/图2.png")
        + [("figure", (), [("figsize", (12, 4))])]
        + real_vs_pred_panel(train, foreDataTrain, 1, "b", "r--",
                             f"训练集拟合对比 (R²={r2_train})")
        + real_vs_pred_panel(test, foreData, 2, "r", "b--",
                             f"测试集预测对比 (R²={r2_test})")
        + [("tight_layout", (), []),
           ("savefig", (None, "figure/图3.png"), [("dpi", 300), ("bbox_inches", "tight")]),
           ("figure", (), [("figsize", (8, 5))]),
           ("arange", (5,), []),
           ("bar", (None, Is(info["indTrain"]), 0.35),
            [("label", "训练集"), ("color", "skyblue")]),
           ("bar", (None, Is(info["indTest"]), 0.35),
            [("label", "测试集"), ("color", "salmon")]),
           ("xlabel", ("评价指标",), FONT12),
           ("ylabel", ("指标值",), FONT12),
           ("title", ("SVM回归性能指标对比",), FONT14),
           ("xticks", (None, ["MAE", "MSE", "RMSE", "MAPE(%)", "R²"]),
            [("fontsize", 11), ("fontweight", "bold")]),
           LEGEND,
           ("grid", (True,), [("alpha", 0.3), ("axis", "y")]),
           ("tight_layout", (), []),
           ("savefig", (None, "figure/图4.png"), [("dpi", 300), ("bbox_inches", "tight")])]
    )


def check_table(log, table):
    assert [c.name for c in log] == [t[0] for t in table]
    for call, (name, args, kwargs) in zip(log, table):
        args = tuple(Is(call.args[i]) if a is None else a for i, a in enumerate(args))
        check_call(call, name, args, kwargs)


# ---------------------------------------------------------------- the frame


FLAGS = [
    # figflag, drawn, plt.show calls
    (True, True, 0),
    ("on", True, 1),
    ("off", True, 0),
    (1, True, 0),
    (False, False, 0),
    (0, False, 0),
    (None, False, 0),
    ("", False, 0),
]


@pytest.mark.parametrize("figflag,drawn,show_count", FLAGS)
def test_figflag_decides_files_message_and_display(workdir, shows, capsys, figflag, drawn,
                                                   show_count):
    result = run(figflag)
    out = capsys.readouterr().out
    assert isinstance(result, tuple) and len(result) == 3
    assert len(shows) == show_count
    if drawn:
        assert written(workdir) == FILES
        assert all(is_png(workdir / "figure" / f) for f in FILES)
        assert plt.get_fignums() == [1, 2, 3, 4]
        assert out.count(CLOSING) == 1
        # The closing line is the stage's last output; the display comes after it.
        assert out.endswith("\n" + CLOSING + ("<show>\n" if show_count else ""))
    else:
        assert not (workdir / "figure").exists()
        assert plt.get_fignums() == []
        assert "图片已保存到" not in out


def test_display_sees_all_four_figures_and_gets_no_arguments(workdir, shows):
    run("on")
    assert shows == [((), {}, [1, 2, 3, 4])]


class EqualsOn:
    """Truthy, and equal to "on" only through its own __eq__."""

    def __init__(self, answer):
        self.answer = answer

    def __bool__(self):
        return True

    def __eq__(self, other):
        if isinstance(self.answer, Exception):
            raise self.answer
        return self.answer

    __hash__ = object.__hash__


class Undecidable:
    def __bool__(self):
        raise ZeroDivisionError("no truth")


@pytest.mark.parametrize("answer,show_count", [
    (True, 1), (False, 0), (1, 1), ([], 0), (NotImplemented, 0)])
def test_display_follows_python_equality_with_on(workdir, shows, answer, show_count):
    run(EqualsOn(answer))
    assert len(shows) == show_count


class OnStr(str):
    pass


def test_str_subclass_equal_to_on_shows(workdir, shows):
    run(OnStr("on"))
    assert len(shows) == 1


@pytest.mark.parametrize("answer", [KeyError("eq"), Undecidable()])
def test_failing_equality_with_on_reports_line_312(workdir, shows, capsys, answer):
    with pytest.raises((KeyError, ZeroDivisionError)) as e:
        run(EqualsOn(answer))
    assert corvanta_entries(e.value) == [("Corvanta.Corvanta", 312)]
    # Everything before the comparison happened.
    assert written(workdir) == FILES
    assert capsys.readouterr().out.endswith(CLOSING)
    assert shows == []


def test_missing_directory_is_made_with_one_positional_argument(recorder):
    run()
    mk = [c for c in recorder.log if c.name == "makedirs"]
    assert [(c.args, c.kwargs) for c in mk] == [(("figure",), {})]
    assert recorder.log[0].name == "exists" and recorder.log[1].name == "makedirs"
    assert (recorder.log[0].args, recorder.log[0].kwargs) == (("figure",), {})


def test_existing_directory_is_reused_and_files_replaced(recorder, workdir, capsys):
    d = workdir / "figure"
    d.mkdir()
    for f in FILES:
        (d / f).write_bytes(b"stale")
    (d / "other.txt").write_text("kept")
    run()
    assert "makedirs" not in recorder.names()
    assert written(workdir) == sorted(FILES + ["other.txt"])
    assert all(is_png(d / f) for f in FILES)
    assert (d / "other.txt").read_text() == "kept"
    assert capsys.readouterr().out.endswith(CLOSING)


def test_regular_file_named_figure_fails_at_first_save(recorder, workdir, capsys):
    (workdir / "figure").write_text("not a directory")
    with pytest.raises(OSError) as e:
        run()
    assert corvanta_entries(e.value) == [("Corvanta.Corvanta", 218)]
    assert "makedirs" not in recorder.names()
    assert (workdir / "figure").read_text() == "not a directory"
    assert "图片已保存到" not in capsys.readouterr().out
    # Figure 1 was drawn up to its save; nothing after it was started.
    assert recorder.names()[-1] == "savefig"
    assert plt.get_fignums() == [1]


def test_figures_stay_open_across_calls(workdir):
    run()
    assert plt.get_fignums() == [1, 2, 3, 4]
    run()
    assert plt.get_fignums() == [1, 2, 3, 4, 5, 6, 7, 8]
    assert written(workdir) == FILES


def test_figures_follow_the_working_directory(workdir, monkeypatch, tmp_path_factory):
    other = tmp_path_factory.mktemp("elsewhere")
    monkeypatch.chdir(other)
    run()
    assert written(other) == FILES
    assert not (workdir / "figure").exists()


@pytest.mark.parametrize("where", ["builtins", "nowhere"])
def test_plt_is_looked_up_at_each_use(workdir, monkeypatch, where):
    monkeypatch.delattr(module, "plt")
    if where == "builtins":
        monkeypatch.setattr("builtins.plt", plt, raising=False)
        run()
        assert written(workdir) == FILES
    else:
        with pytest.raises(NameError, match=r"^name 'plt' is not defined$") as e:
            run()
        assert corvanta_entries(e.value) == [("Corvanta.Corvanta", 191)]
        assert written(workdir) == []


def test_os_is_imported_inside_the_call(workdir, monkeypatch):
    """The stage imports os at each call: the module registered now is the one used."""
    seen = []
    fake_path = types.ModuleType("posixpath")
    fake_path.__dict__.update(posixpath.__dict__)
    fake_path.exists = lambda p: seen.append(p) or True
    fake_os = types.ModuleType("os")
    fake_os.__dict__.update(os.__dict__)
    fake_os.path = fake_path

    (workdir / "figure").mkdir()
    with monkeypatch.context() as m:
        m.setitem(sys.modules, "os", fake_os)
        run()
    assert seen == ["figure"]
    assert written(workdir) == FILES


# ---------------------------------------------------------------- call tables


def test_every_call_of_the_stage_in_order(recorder, capsys):
    result = run()
    table = expected_table(result)
    check_table(recorder.log, table)
    # The failure table follows the same calls.
    assert recorder.names() == [name for name, _ in STAGE_LINES]

    log = recorder.log
    figs = [c.result for c in log if c.name == "figure"]
    saves = [c for c in log if c.name == "savefig"]
    # Each figure saves itself, and the figures are the four pyplot holds.
    assert [c.args[0] for c in saves] == figs
    assert figs == [plt.figure(n) for n in (1, 2, 3, 4)]

    # The histogram colours are lists of their own.
    hists = [c for c in log if c.name == "hist"]
    assert hists[0].kwargs["color"] is not hists[1].kwargs["color"]

    # The ideal-fit line: two separate new lists holding the chosen extremes.
    lines = [c for c in log if c.name == "plot" and c.args[2] in ("r--", "b--")]
    for line in lines:
        xs, ys = line.args[0], line.args[1]
        assert type(xs) is list and type(ys) is list and xs is not ys
        assert xs == ys and len(xs) == 2

    # Figure 4: x is np.arange(5); the bars stand 0.175 either side of it.
    x = next(c.result for c in log if c.name == "arange")
    bars = [c for c in log if c.name == "bar"]
    assert np.array_equal(bars[0].args[0], x - 0.175)
    assert np.array_equal(bars[1].args[0], x + 0.175)
    assert bars[0].args[0] is not x and bars[1].args[0] is not x
    xticks = next(c for c in log if c.name == "xticks")
    assert xticks.args[0] is x


def test_second_call_builds_fresh_lists(recorder):
    run()
    run()
    hists = [c.kwargs["color"] for c in recorder.log if c.name == "hist"]
    assert len(hists) == 4 and len({id(h) for h in hists}) == 4
    labels = [c.args[1] for c in recorder.log if c.name == "xticks"]
    assert len(labels) == 2 and labels[0] is not labels[1]


# ---------------------------------------------------------------- extremes rule


class FakeSVR:
    """Stands in for the regressor: predicts `rule(X)` so the extremes are known."""

    rule = None

    def __init__(self, **kwargs):
        pass

    def fit(self, X, Y):
        return self

    def predict(self, X):
        return FakeSVR.rule(np.asarray(X))


YS = np.linspace(10.0, 20.0, 40)


def run_with_predictions(monkeypatch, rule):
    monkeypatch.setattr(module, "SVR", FakeSVR)
    monkeypatch.setattr(FakeSVR, "rule", staticmethod(rule))
    X = np.arange(40, dtype=float).reshape(-1, 1)
    return Corvanta(X, YS.copy(), {"mapflag": False, "figflag": True})


def ideal_line(n):
    """Endpoints of the ideal-fit line of panel n (0 training, 1 test)."""
    line = plt.figure(3).axes[n].lines[0]
    return list(line.get_xdata()), list(line.get_ydata())


def extremes_of(recorder, panel):
    mins = [c for c in recorder.log if c.name == "min"][2 * panel:2 * panel + 2]
    maxs = [c for c in recorder.log if c.name == "max"][2 * panel:2 * panel + 2]
    line = [c for c in recorder.log if c.name == "plot" and c.args[2] in ("r--", "b--")][panel]
    return mins, maxs, line


@pytest.mark.parametrize("shift,expect", [
    # predictions below the truth at both ends: the line starts at the
    # predicted minimum and ends at the true maximum
    (-1.5, ("pred", "real")),
    # above: true minimum, predicted maximum
    (+1.5, ("real", "pred")),
    # equal extremes: the objects np.min / np.max gave for the true values
    (0.0, ("real", "real")),
])
def test_ideal_line_takes_the_extremes_of_its_own_panel(recorder, monkeypatch, shift, expect):
    def rule(X):
        # The true values, moved by `shift` at the panel's two ends and by a
        # small wiggle inside, which never reaches past the ends.
        x = X[:, 0]
        ends = (x == x.min()) | (x == x.max())
        return YS[x.astype(int)] + np.where(ends, shift, 0.05 * np.sin(x))

    foreData, foreDataTrain, info = run_with_predictions(monkeypatch, rule)
    which = {"pred": 0, "real": 1}
    for panel, (pred, real) in enumerate([(foreDataTrain, info["YTrain"]),
                                          (foreData, info["YTest"])]):
        mins, maxs, line = extremes_of(recorder, panel)
        # The predicted array is reduced first, then the true one.
        assert mins[0].args[0] is pred and mins[1].args[0] is real
        assert maxs[0].args[0] is pred and maxs[1].args[0] is real
        lo = mins[which[expect[0]]].result
        hi = maxs[which[expect[1]]].result
        for points in line.args[:2]:
            assert points[0] is lo and points[1] is hi
        assert ideal_line(panel) == ([lo, hi], [lo, hi])
        # Only this panel's arrays decide its line.
        assert (lo, hi) == (min(real.min(), pred.min()), max(real.max(), pred.max()))


def test_nan_prediction_falls_back_to_true_extremes(recorder, monkeypatch):
    def rule(X):
        p = 12.0 + 0.5 * np.sin(X[:, 0])
        p[-1] = np.nan
        return p

    foreData, _, info = run_with_predictions(monkeypatch, rule)
    real = info["YTest"]
    assert np.isnan(foreData[-1])
    assert ideal_line(1) == ([real.min(), real.max()], [real.min(), real.max()])
    assert plt.figure(3).axes[1].get_title() == "测试集预测对比 (R²=nan)"


def test_negative_r2_keeps_its_sign(workdir, monkeypatch):
    def rule(X):
        return 30.0 - 0.3 * X[:, 0] + 0.1 * np.cos(X[:, 0])

    _, _, info = run_with_predictions(monkeypatch, rule)
    assert info["indTest"][4] < 0
    title = plt.figure(3).axes[1].get_title()
    assert title == f"测试集预测对比 (R²={info['indTest'][4]:.4f})" and "R²=-" in title
    bars = plt.figure(4).axes[0].patches
    assert bars[9].get_height() == info["indTest"][4] and bars[9].get_y() == 0
    assert bars[9].get_y() + bars[9].get_height() < 0


# ---------------------------------------------------------------- drawn content


@pytest.fixture
def drawn(workdir):
    return run()


def check_text(text, content, size):
    assert text.get_text() == content
    assert text.get_fontsize() == size
    assert text.get_fontweight() == "bold"


def grid_visible(axis):
    return all(line.get_visible() for line in axis.get_gridlines())


@pytest.mark.parametrize("number,part,left,right,colour", [
    (1, "Train", "训练集拟合效果", "训练集误差分布", (0.2, 0.6, 0.8)),
    (2, "Test", "测试集预测效果", "测试集误差分布", (0.8, 0.4, 0.4)),
])
def test_fit_and_error_figures(drawn, number, part, left, right, colour):
    foreData, foreDataTrain, info = drawn
    real = info["YTrain"] if part == "Train" else info["YTest"]
    model = foreDataTrain if part == "Train" else foreData
    fig = plt.figure(number)
    assert tuple(fig.get_size_inches()) == (12.0, 4.0)
    assert len(fig.axes) == 2
    fit, errors = fig.axes
    assert fit.get_subplotspec().get_geometry()[:3] == (1, 2, 0)
    assert errors.get_subplotspec().get_geometry()[:3] == (1, 2, 1)

    # Left panel: the two series at the positions 0..n-1 of their own length.
    assert len(fit.lines) == 2
    true_line, model_line = fit.lines
    n = len(real)
    for line, values in [(true_line, real), (model_line, model)]:
        assert np.array_equal(line.get_xdata(), np.arange(n))
        assert np.array_equal(line.get_ydata(), values)
        assert line.get_linewidth() == 1.5 and line.get_markersize() == 4
    assert (true_line.get_linestyle(), true_line.get_marker()) == ("-", "o")
    assert rgba(true_line.get_color()) == rgba("b")
    assert (model_line.get_linestyle(), model_line.get_marker()) == ("--", "s")
    assert rgba(model_line.get_color()) == rgba("r")
    check_text(fit.xaxis.label, "样本序号", 12)
    check_text(fit.yaxis.label, "目标值", 12)
    check_text(fit.title, left, 14)
    legend = fit.get_legend()
    assert [t.get_text() for t in legend.get_texts()] == ["真实值", "预测值"]
    assert grid_visible(fit.xaxis) and grid_visible(fit.yaxis)
    assert fit.xaxis.get_gridlines()[0].get_alpha() == 0.3

    # Right panel: 30 black-edged bins of true minus model, and no legend.
    assert errors.get_legend() is None
    bins = errors.patches
    assert len(bins) == 30
    error = real - model
    assert sum(b.get_height() for b in bins) == n
    assert bins[0].get_x() == pytest.approx(error.min())
    assert bins[-1].get_x() + bins[-1].get_width() == pytest.approx(error.max())
    assert all(rgba(b.get_edgecolor()) == (0.0, 0.0, 0.0, 1.0) for b in bins)
    assert all(rgba(b.get_facecolor()) == colour + (1.0,) for b in bins)
    check_text(errors.xaxis.label, "预测误差", 12)
    check_text(errors.yaxis.label, "频数", 12)
    check_text(errors.title, right, 14)
    assert grid_visible(errors.xaxis) and grid_visible(errors.yaxis)


def test_real_vs_predicted_figure(drawn):
    foreData, foreDataTrain, info = drawn
    fig = plt.figure(3)
    assert tuple(fig.get_size_inches()) == (12.0, 4.0)
    assert len(fig.axes) == 2
    panels = [
        (info["YTrain"], foreDataTrain, "b", "r", f"训练集拟合对比 (R²={info['indTrain'][4]:.4f})"),
        (info["YTest"], foreData, "r", "b", f"测试集预测对比 (R²={info['indTest'][4]:.4f})"),
    ]
    for ax, (real, pred, points, line_colour, title) in zip(fig.axes, panels):
        assert len(ax.collections) == 1
        scatter = ax.collections[0]
        assert np.array_equal(scatter.get_offsets(), np.column_stack([real, pred]))
        assert rgba(scatter.get_facecolor()[0])[:3] == rgba(points)[:3]
        assert scatter.get_alpha() == 0.6
        assert list(scatter.get_sizes()) == [50]

        assert len(ax.lines) == 1
        line = ax.lines[0]
        lo, hi = min(real.min(), pred.min()), max(real.max(), pred.max())
        assert list(line.get_xdata()) == [lo, hi] == list(line.get_ydata())
        assert line.get_linestyle() == "--" and line.get_linewidth() == 2
        assert rgba(line.get_color()) == rgba(line_colour)

        assert [t.get_text() for t in ax.get_legend().get_texts()] == ["数据点", "理想拟合线"]
        check_text(ax.xaxis.label, "真实值", 12)
        check_text(ax.yaxis.label, "预测值", 12)
        check_text(ax.title, title, 14)
        assert ax.get_aspect() == 1.0
        assert grid_visible(ax.xaxis) and grid_visible(ax.yaxis)


def test_metric_comparison_figure(drawn):
    _, _, info = drawn
    fig = plt.figure(4)
    assert tuple(fig.get_size_inches()) == (8.0, 5.0)
    assert len(fig.axes) == 1
    ax = fig.axes[0]
    bars = ax.patches
    assert len(bars) == 10
    train, test = bars[:5], bars[5:]
    for i in range(5):
        for bar, centre, height, colour in [(train[i], i - 0.175, info["indTrain"][i], "skyblue"),
                                            (test[i], i + 0.175, info["indTest"][i], "salmon")]:
            assert bar.get_width() == pytest.approx(0.35)
            assert bar.get_x() + bar.get_width() / 2 == pytest.approx(centre)
            assert bar.get_height() == height
            assert rgba(bar.get_facecolor()) == rgba(colour)
        # The two bars of a measure touch at its tick.
        assert train[i].get_x() + train[i].get_width() == pytest.approx(test[i].get_x())
        assert train[i].get_x() + train[i].get_width() == pytest.approx(i)
    assert list(ax.get_xticks()) == [0, 1, 2, 3, 4]
    labels = ax.get_xticklabels()
    assert [t.get_text() for t in labels] == ["MAE", "MSE", "RMSE", "MAPE(%)", "R²"]
    assert all(t.get_fontsize() == 11 and t.get_fontweight() == "bold" for t in labels)
    assert [t.get_text() for t in ax.get_legend().get_texts()] == ["训练集", "测试集"]
    check_text(ax.xaxis.label, "评价指标", 12)
    check_text(ax.yaxis.label, "指标值", 12)
    check_text(ax.title, "SVM回归性能指标对比", 14)
    # Horizontal grid lines only.
    assert grid_visible(ax.yaxis)
    assert not any(line.get_visible() for line in ax.xaxis.get_gridlines())
    assert ax.yaxis.get_gridlines()[0].get_alpha() == 0.3


# ---------------------------------------------------------------- failures


class BadTruth:
    def __bool__(self):
        raise ValueError("undecidable")


def fit_error_lines(shift):
    return [(name, line + shift) for name, line in [
        ("figure", 191), ("subplot", 193), ("plot", 194), ("plot", 196), ("xlabel", 198),
        ("ylabel", 199), ("title", 200), ("legend", 201), ("grid", 202), ("subplot", 204),
        ("hist", 206), ("xlabel", 207), ("ylabel", 208), ("title", 209), ("grid", 210),
        ("tight_layout", 217), ("savefig", 218)]]


def panel_lines(shift):
    return [(name, line + shift) for name, line in [
        ("subplot", 253), ("scatter", 254), ("min", 255), ("min", 255), ("max", 256),
        ("max", 256), ("plot", 257), ("xlabel", 258), ("ylabel", 259), ("title", 260),
        ("legend", 261), ("grid", 262), ("axis", 263)]]


# Every call the stage makes through the recorder, in order, with the line a
# failure of it reports (the error subtractions, 205 and 235, are no calls).
STAGE_LINES = (
    [("exists", 187), ("makedirs", 188)]
    + fit_error_lines(0) + fit_error_lines(30)
    + [("figure", 251)] + panel_lines(0) + panel_lines(12)
    + [("tight_layout", 282), ("savefig", 283)]
    + [("figure", 286), ("arange", 289), ("bar", 292), ("bar", 293), ("xlabel", 295),
       ("ylabel", 296), ("title", 297), ("xticks", 298), ("legend", 299), ("grid", 300),
       ("tight_layout", 307), ("savefig", 308)]
)


def failure_rows():
    """A row for each call of the stage: its name, which call of that name it
    is, its line and the files written before it (None: no directory yet)."""
    seen = Counter()
    saved = 0
    rows = []
    for name, line in STAGE_LINES:
        seen[name] += 1
        files = None if name in ("exists", "makedirs") else FILES[:saved]
        rows.append(pytest.param(name, seen[name], line, files, "call",
                                 id=f"{line}-{name}-{seen[name]}"))
        saved += name == "savefig"
    return rows


FAILURES = failure_rows() + [
    # An answer of exists whose truth cannot be decided.
    pytest.param("exists", 1, 187, None, "truth", id="187-exists-undecidable"),
    # os itself cannot be imported: nothing of the stage runs.
    pytest.param("import", 0, 186, None, "import", id="186-import-os"),
]


@pytest.mark.parametrize("name,nth,line,files,how", FAILURES)
def test_failure_reports_its_line_and_keeps_earlier_files(recorder, workdir, capsys, monkeypatch,
                                                          name, nth, line, files, how):
    recorder.fail = (name, nth)
    if how == "truth":
        recorder.answer = BadTruth
    error, message = {
        "call": (RuntimeError, f"^injected failure of {name}$"),
        "truth": (ValueError, "^undecidable$"),
        "import": (ImportError, "os"),
    }[how]
    with monkeypatch.context() as m:
        if how == "import":
            m.setitem(sys.modules, "os", None)
        with pytest.raises(error, match=message) as e:
            run()
    assert type(e.value) is error or how == "import"
    assert corvanta_entries(e.value) == [("Corvanta.Corvanta", line)]
    assert written(workdir) == files
    assert "图片已保存到" not in capsys.readouterr().out
    # The stage stopped at the failing call: nothing was called after it.
    assert sum(recorder.counts.values()) == len(recorder.log) + (how != "import")
    assert recorder.counts[name] == nth
    # The figures made before it stay open, and no other.
    made = recorder.counts["figure"] - (name == "figure")
    assert plt.get_fignums() == list(range(1, made + 1))


def test_failure_of_the_display_comes_after_everything_else(recorder, workdir, capsys):
    recorder.fail = ("show", 1)
    with pytest.raises(RuntimeError) as e:
        run("on")
    assert corvanta_entries(e.value) == [("Corvanta.Corvanta", 313)]
    assert written(workdir) == FILES
    assert capsys.readouterr().out.endswith(CLOSING)


@pytest.mark.parametrize("misfit,line,files", [
    # The test block is predicted first, then the training block.
    ("train", 205, []), ("test", 235, FILES[:1])])
def test_arrays_that_cannot_be_subtracted(workdir, monkeypatch, misfit, line, files):
    class Misfit(FakeSVR):
        calls = 0

        def predict(self, X):
            Misfit.calls += 1
            extra = Misfit.calls == (2 if misfit == "train" else 1)
            return np.zeros(len(X) + extra)

    monkeypatch.setattr(module, "SVR", Misfit)
    # EvaRegEffect would refuse mismatched lengths first; let it pass.
    monkeypatch.setattr(module, "EvaRegEffect", lambda r, f, n: np.zeros(5))
    X, Y = data()
    with pytest.raises(ValueError) as e:
        Corvanta(X, Y, {"mapflag": False})
    assert corvanta_entries(e.value) == [("Corvanta.Corvanta", line)]
    assert written(workdir) == files
