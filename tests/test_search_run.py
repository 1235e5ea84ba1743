"""How CorvantaSearch runs its fits: a failure's own exception, errors that end
the search, where the fits run, the progress bar and searches from threads."""

import contextlib
import io
import json
import os
import subprocess
import sys
import textwrap
import threading
import time
import traceback
import types

import joblib
import numpy as np
import pytest
from sklearn.svm import SVR

import Corvanta as module
from Corvanta import CorvantaSearch


def make_data(n, seed=3):
    rng = np.random.default_rng(seed)
    X = rng.uniform(-2.0, 2.0, size=(n, 3))
    Y = 5.0 + np.sin(X[:, 0]) * 3.0 + X[:, 1] ** 2 + 0.3 * rng.standard_normal(n)
    return X, Y


# 42 training samples: an automatic run goes one after another; 434: threads.
SMALL = make_data(60)
LARGE = make_data(620)
GRID = {"C": [1.0, 2.0, 3.0], "epsilon": [0.1, 0.2]}


def search(grid=GRID, options=None, data=SMALL, out=None):
    out = io.StringIO() if out is None else out
    with contextlib.redirect_stdout(out):
        result = CorvantaSearch(*data, grid, {"figflag": False, **(options or {})})
    return result, out.getvalue()


class Spy(SVR):
    """The module's SVR, noting the thread of every fit; `fail(model, n)` says
    what a fit of the model on n samples raises, if anything."""

    threads = []
    fail = staticmethod(lambda model, n: None)
    pause = 0.0

    def fit(self, X, y, sample_weight=None):
        Spy.threads.append(threading.get_ident())
        error = Spy.fail(self, len(X))
        if error is not None:
            raise error
        if Spy.pause:
            time.sleep(Spy.pause)
        return super().fit(X, y)


@pytest.fixture
def spy(monkeypatch):
    monkeypatch.setattr(module, "SVR", Spy)
    monkeypatch.setattr(Spy, "threads", [])
    monkeypatch.setattr(Spy, "fail", staticmethod(lambda model, n: None))
    monkeypatch.setattr(Spy, "pause", 0.0)
    return Spy


def in_threads(n_jobs=3):
    return joblib.parallel_config(backend="threading", n_jobs=n_jobs)


ENGINES = {
    "automatic": ({}, contextlib.nullcontext),
    "n_jobs=1": ({"n_jobs": 1}, contextlib.nullcontext),
    "threading": ({}, in_threads),
}


# ------------------------------------------------------------------ failures


@pytest.mark.parametrize("engine", ENGINES)
@pytest.mark.parametrize("data", [SMALL, LARGE], ids=["small", "large"])
def test_every_candidate_failing_raises_the_first_failure_itself(spy, engine, data):
    # Candidate 0 (C=1, rbf) fails from its third fold on, with a LookupError;
    # the others fail on every fold, so that their failures come in first.
    third = len(data[0]) * 7 // 10 // 6 * 3

    def fail(model, n):
        if model.kernel == "nope":
            return None  # the regressor's own error
        if model.C == 1.0:
            return LookupError(f"first, {n} samples") if n >= third else None
        return ValueError("third")

    spy.fail = staticmethod(fail)
    options, context = ENGINES[engine]
    with context(), pytest.raises(LookupError) as raised:
        search({"C": [1.0, 2.0], "kernel": ["rbf", "nope"]}, options, data)
    error = raised.value
    assert type(error) is LookupError and str(error).startswith("first, ")
    assert error.__notes__ == ["所有 4 组候选参数都失败了; 这是第一组候选参数的错误"]
    # The search's own entry, the worker's, then the frame that raised.
    names = [(f.filename, f.name) for f in traceback.extract_tb(error.__traceback__)]
    at = names.index(("Corvanta", "Corvanta.CorvantaSearch"))
    assert names[at + 1:] == [("Corvanta", "Corvanta._score_fold"), (__file__, "fit")]


def test_the_first_failure_in_worker_processes_keeps_type_and_message():
    with pytest.raises(Exception) as first:
        SVR(kernel="nope").fit(SMALL[0][:10], SMALL[1][:10])
    with pytest.raises(type(first.value)) as raised:
        search({"kernel": ["nope", "bad"]}, {"n_jobs": 2})
    # The message names the allowed kernels in a set, whose order differs
    # between processes.
    assert str(raised.value).startswith("The 'kernel' parameter of SVR must be")
    assert str(raised.value).endswith("Got 'nope' instead.")
    assert raised.value.__notes__ == ["所有 2 组候选参数都失败了; 这是第一组候选参数的错误"]


class Stop(BaseException):
    pass


@pytest.mark.parametrize("engine", ENGINES)
@pytest.mark.parametrize("error", [MemoryError("no room"), Stop("stop")], ids=["MemoryError", "BaseException"])
def test_resource_errors_end_the_search(spy, engine, error):
    spy.fail = staticmethod(lambda model, n: error if model.C == 2.0 and n > 20 else None)
    options, context = ENGINES[engine]
    terminal = Terminal()
    with context(), pytest.raises(type(error)) as raised:
        search(GRID, options, out=terminal)
    assert raised.value is error
    # The bar was closed: its line ended before the error went up.
    assert terminal.getvalue().endswith("\n")


def test_failures_stay_outcomes_beside_resource_errors(spy):
    spy.fail = staticmethod(lambda model, n: RecursionError("deep") if model.C == 2.0 else None)
    (_, _, info), _ = search()
    assert info["search"]["errors"] == [(2, "RecursionError: deep"), (3, "RecursionError: deep")]


# ------------------------------------------------------------------ engines


MAIN = threading.main_thread().ident


@pytest.mark.parametrize(
    "data, options, context, where",
    [
        (SMALL, {}, contextlib.nullcontext, "main"),
        (LARGE, {}, contextlib.nullcontext, "all cores"),
        (LARGE, {"n_jobs": 1}, contextlib.nullcontext, "main"),
        (LARGE, {}, lambda: in_threads(2), "two threads"),
        (LARGE, {}, lambda: joblib.parallel_config(n_jobs=1), "main"),
        (LARGE, {}, lambda: joblib.parallel_backend("threading", n_jobs=3), "three threads"),
    ],
    ids=["small", "large", "n_jobs=1", "threading-2", "config-n_jobs=1", "backend-3"],
)
def test_where_the_fits_run(spy, data, options, context, where):
    # A fit that waits, as libsvm does with the GIL released, so that threads
    # overlap and each takes a share.
    spy.pause = 0.01
    with context():
        search({"C": [1.0, 2.0, 3.0, 4.0, 5.0, 6.0]}, {"folds": 5, **options}, data)
    threads = set(spy.threads)
    assert len(spy.threads) == 30 + 1  # the fits, then the final Corvanta call
    if where == "main":
        assert threads == {MAIN}
    else:
        workers = set(spy.threads[:-1])
        assert MAIN not in workers and spy.threads[-1] == MAIN
        if where == "all cores":
            assert len(workers) > min(3, joblib.cpu_count() - 1)
        else:
            assert len(workers) == {"two threads": 2, "three threads": 3}[where]


def test_the_active_backend_decides_over_threads(spy):
    # Under a process backend the fold fits leave this process: the replaced
    # SVR here sees only the final Corvanta call.
    with joblib.parallel_backend("loky", n_jobs=2):
        (_, _, info), _ = search(data=LARGE)
    assert spy.threads == [MAIN]
    assert info["search"]["errors"] == []


def test_fold_scores_are_the_same_bits_for_every_choice():
    expected = search(data=LARGE, options={"n_jobs": 1})[0][2]["search"]
    runs = {
        "automatic": lambda: search(data=LARGE),
        "threading": lambda: _within(in_threads(4), lambda: search(data=LARGE)),
        "loky": lambda: search(data=LARGE, options={"n_jobs": 2}),
    }
    for name, run in runs.items():
        got = run()[0][2]["search"]
        assert got["foldScores"].tobytes() == expected["foldScores"].tobytes(), name
        assert got["best"] == expected["best"], name


def _within(context, run):
    with context:
        return run()


@pytest.mark.parametrize("engine", ENGINES)
def test_fits_see_the_callers_numpy_error_state(engine):
    # Zeros in the targets of one validation block: MAPE divides by zero there,
    # which np.errstate turns into a FloatingPointError in the thread that set
    # it, and into an inf score in a thread that starts without it.
    X, Y = LARGE
    Y = Y.copy()
    Y[300:305] = 0.0
    options, context = ENGINES[engine]
    with context(), np.errstate(divide="raise"), pytest.raises(FloatingPointError) as raised:
        search({"C": [1.0, 2.0]}, {"scoring": "MAPE", "mapflag": False, **options}, (X, Y))
    assert raised.value.__notes__ == ["所有 2 组候选参数都失败了; 这是第一组候选参数的错误"]
    # Ignored, the division gives inf on that fold for every candidate, so no
    # mean is finite and the search says why instead of picking one.
    with context(), np.errstate(divide="ignore", invalid="ignore"), \
            pytest.raises(ValueError, match=r"\(MAPE\)"):
        search({"C": [1.0, 2.0]}, {"scoring": "MAPE", "mapflag": False, **options}, (X, Y))


# ------------------------------------------------------------------ progress


class Terminal(io.StringIO):
    def isatty(self):
        return True


def bar_updates(text):
    """The bar's states as drawn, in order, and what follows its line."""
    head, _, rest = text.partition("\r")
    bar, newline, after = ("\r" + rest).partition("\n")
    return head, bar.split("\r")[1:], after if newline else None


def test_a_terminal_gets_one_bar_updated_in_place(spy):
    spy.pause = 0.002
    out = Terminal()
    search({"C": [0.5, 4.0, 9.0] * 20}, {"folds": 3}, out=out)
    head, states, after = bar_updates(out.getvalue())
    assert head.splitlines() == ["=== SVM参数搜索 ===", "候选参数: 60 组, 折数: 3, 拟合次数: 180"]
    # Drawn several times, never on a new line, ending full.
    assert len(states) >= 3
    assert states[0].startswith("已完成拟合:   0%|") and "| 0/180 [已用 " in states[0]
    assert states[-1].startswith("已完成拟合: 100%|") and "| 180/180 [已用 " in states[-1]
    assert ", 剩余 " in states[-1]
    assert after.startswith("最优参数: ")
    assert "已完成拟合: 18/180" not in out.getvalue()


def test_a_terminal_without_tqdm_gets_lines(monkeypatch):
    monkeypatch.setitem(sys.modules, "tqdm", None)  # import tqdm raises ImportError
    out = Terminal()
    (_, _, info), text = search(out=out)
    assert "\r" not in text and "已完成拟合: 30/30" in text.splitlines()
    assert info["search"]["best"] >= 0


@pytest.fixture
def kernel_stream(monkeypatch):
    """A stand-in for ipykernel's stream, and IPython's display recorded: the
    calls of `display` and the updates of the handle it returns."""
    iostream = types.ModuleType("ipykernel.iostream")

    class OutStream(io.StringIO):
        pass

    iostream.OutStream = OutStream
    monkeypatch.setitem(sys.modules, "ipykernel.iostream", iostream)
    shown = []

    class Handle:
        def update(self, obj, **kwargs):
            shown.append(("update", obj, kwargs))

    def display(obj, **kwargs):
        shown.append(("display", obj, kwargs))
        return Handle()

    import IPython.display
    monkeypatch.setattr(IPython.display, "display", display)
    return OutStream(), shown


class WidgetBar:
    """Records what tqdm's widget bar would be given."""

    made = []

    def __init__(self, total, **kwargs):
        self.total, self.kwargs, self.n, self.closed = total, kwargs, 0, False
        WidgetBar.made.append(self)

    def update(self, n):
        self.n += n

    def close(self):
        self.closed = True


def test_a_jupyter_stream_with_ipywidgets_gets_the_widget_bar(kernel_stream, monkeypatch):
    out, shown = kernel_stream
    notebook = types.ModuleType("tqdm.notebook")
    notebook.tqdm = WidgetBar
    monkeypatch.setitem(sys.modules, "tqdm.notebook", notebook)
    monkeypatch.setitem(sys.modules, "ipywidgets", types.ModuleType("ipywidgets"))
    WidgetBar.made = []
    search(out=out)
    (bar,) = WidgetBar.made
    assert (bar.total, bar.n, bar.closed) == (30, 30, True)
    assert bar.kwargs["desc"] == "已完成拟合" and bar.kwargs["file"] is out
    assert "已完成拟合" not in out.getvalue() and shown == []


class NoWidgets:
    """An import finder that makes ipywidgets look uninstalled."""

    def find_spec(self, name, path=None, target=None):
        if name.split(".")[0] == "ipywidgets":
            raise ModuleNotFoundError(f"No module named {name!r}", name=name)
        return None


def test_a_jupyter_stream_without_ipywidgets_gets_one_display(kernel_stream, monkeypatch):
    out, shown = kernel_stream
    for name in [m for m in sys.modules if m.split(".")[0] == "ipywidgets"]:
        monkeypatch.delitem(sys.modules, name)
    monkeypatch.setattr(sys, "meta_path", [NoWidgets(), *sys.meta_path])
    search(out=out)
    # One display, made with an id, then updates of it, the last one full.
    assert [kind for kind, _, _ in shown] == ["display"] + ["update"] * (len(shown) - 1)
    assert shown[0][2] == {"raw": True, "display_id": True}
    texts = [obj["text/plain"] for _, obj, _ in shown]
    assert texts[0].startswith("已完成拟合:   0%|") and "| 0/30 [已用 00:00, 剩余 " in texts[0]
    assert texts[-1].startswith("已完成拟合: 100%|") and "| 30/30 [已用 " in texts[-1]
    assert all(set(obj) == {"text/plain"} and kwargs.get("raw") for _, obj, kwargs in shown)
    assert "已完成拟合" not in out.getvalue()
    # Any other stream while the kernel is loaded keeps the lines.
    _, text = search()
    assert "\r" not in text and "已完成拟合: 30/30" in text.splitlines()


@pytest.mark.parametrize("stream", ["file", "pipe"])
def test_a_file_or_a_pipe_gets_lines(tmp_path, stream):
    script = textwrap.dedent("""
        import numpy as np
        from Corvanta import CorvantaSearch
        rng = np.random.default_rng(3)
        X = rng.uniform(-2, 2, size=(60, 3)); Y = X[:, 0] + rng.standard_normal(60)
        CorvantaSearch(X, Y, {"C": [1.0, 2.0]}, {"figflag": False})
    """)
    env = dict(os.environ, MPLBACKEND="Agg")
    if stream == "file":
        with open(tmp_path / "out.txt", "w") as f:
            subprocess.run([sys.executable, "-c", script], stdout=f, env=env, check=True, cwd=tmp_path)
        text = (tmp_path / "out.txt").read_text()
    else:
        text = subprocess.run([sys.executable, "-c", script], stdout=subprocess.PIPE, text=True,
                              env=env, check=True, cwd=tmp_path).stdout
    assert "\r" not in text
    assert [line for line in text.splitlines() if line.startswith("已完成拟合")] == [
        f"已完成拟合: {k}/10" for k in range(1, 11)]


def test_a_real_kernel_shows_one_progress_output(tmp_path, monkeypatch):
    nbclient = pytest.importorskip("nbclient")
    nbformat = pytest.importorskip("nbformat")
    spec = tmp_path / "jupyter" / "kernels" / "corvanta-run"
    spec.mkdir(parents=True)
    (spec / "kernel.json").write_text(json.dumps({
        "argv": [sys.executable, "-m", "ipykernel_launcher", "-f", "{connection_file}"],
        "display_name": "Corvanta tests", "language": "python"}))
    for name, sub in [("JUPYTER_PATH", "jupyter"), ("JUPYTER_RUNTIME_DIR", "runtime"),
                      ("IPYTHONDIR", "ipython")]:
        monkeypatch.setenv(name, str(tmp_path / sub))
    monkeypatch.setenv("JUPYTER_PLATFORM_DIRS", "1")
    nb = nbformat.v4.new_notebook()
    nb.cells = [nbformat.v4.new_code_cell(textwrap.dedent("""
        import numpy as np
        from Corvanta import CorvantaSearch
        rng = np.random.default_rng(3)
        X = rng.uniform(-2, 2, size=(60, 3)); Y = X[:, 0] + rng.standard_normal(60)
        _ = CorvantaSearch(X, Y, {"C": [1.0, 2.0]}, {"figflag": False})
    """))]
    nbclient.NotebookClient(nb, kernel_name="corvanta-run", timeout=120,
                            resources={"metadata": {"path": str(tmp_path)}}).execute()
    # One output for the progress, none of it in the stream (the notebook's
    # test looks at that output with and without ipywidgets).
    outputs = nb.cells[0].outputs
    text = "".join(o.get("text", "") for o in outputs if o.output_type == "stream")
    assert "已完成拟合" not in text
    assert [o.output_type for o in outputs if o.output_type != "stream"] == ["display_data"]


# ------------------------------------------------------------------ threads


CONCURRENT = r"""
import contextlib, io, os, sys, threading, time
import joblib, numpy as np
from Corvanta import CorvantaSearch

rng = np.random.default_rng(3)
X = rng.uniform(-2, 2, size=(400, 3)); Y = X[:, 0] + rng.standard_normal(400)
grid = {"C": [0.5, 4.0], "gamma": [0.2, 1.5]}

def run(options, context=contextlib.nullcontext):
    with context():
        return CorvantaSearch(X, Y, grid, {"figflag": False, **options})[2]["search"]["foldScores"]

with contextlib.redirect_stdout(io.StringIO()):
    expected = run({"n_jobs": 1}).tobytes()
    jobs = [({"n_jobs": 2}, contextlib.nullcontext), ({"n_jobs": 3}, contextlib.nullcontext),
            ({"n_jobs": 2}, contextlib.nullcontext), ({"n_jobs": 3}, contextlib.nullcontext),
            ({}, contextlib.nullcontext), ({"n_jobs": 1}, contextlib.nullcontext),
            ({}, lambda: joblib.parallel_config(backend="threading", n_jobs=2))]
    same = []
    def worker(options, context):
        for _ in range(2):
            same.append(run(options, context).tobytes() == expected)
    threads = [threading.Thread(target=worker, args=job, daemon=True) for job in jobs]
    for t in threads:
        t.start()
    # One deadline for all: a hang, not a slow machine. The searches take
    # about 13 s at a load average of 25 and up to 150 s with six copies at 60.
    deadline = time.monotonic() + 800
    for t in threads:
        t.join(max(0.0, deadline - time.monotonic()))
alive = sum(t.is_alive() for t in threads)
print("ALIVE", alive, "SAME", sum(same), flush=True)
if alive:
    os._exit(1)  # past a hung pool, which would hold up the exit
"""


def test_concurrent_searches_from_threads(tmp_path):
    # Plain joblib deadlocks here: threads that size its one process pool
    # differently at the same time. A child process, so that a hang fails the
    # test instead of the run.
    # The output goes to a file: worker processes left behind by a hang would
    # hold a pipe open.
    with open(tmp_path / "out.txt", "w") as out:
        subprocess.run([sys.executable, "-c", CONCURRENT], stdout=out, stdin=subprocess.DEVNULL,
                       env=dict(os.environ, MPLBACKEND="Agg"), cwd=tmp_path, timeout=900)
    text = (tmp_path / "out.txt").read_text()
    assert text.split()[-4:] == ["ALIVE", "0", "SAME", "14"], text


