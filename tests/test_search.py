"""CorvantaSearch: the fold scores against a plain loop, the choice, the final
Corvanta call, the errors, the engines and the report."""

import contextlib
import io
import itertools
import os
import pickle
import subprocess
import sys
import traceback

import numpy as np
import pandas as pd
import pytest
from sklearn.model_selection import TimeSeriesSplit
from sklearn.preprocessing import MinMaxScaler
from sklearn.svm import SVR

import Corvanta as module
from Corvanta import Corvanta, CorvantaSearch, EvaRegEffect

SCORINGS = ["MAE", "MSE", "RMSE", "MAPE", "R2"]


def make_data(n=60, seed=3):
    rng = np.random.default_rng(seed)
    X = rng.uniform(-2.0, 2.0, size=(n, 3))
    Y = 5.0 + np.sin(X[:, 0]) * 3.0 + X[:, 1] ** 2 + 0.3 * rng.standard_normal(n)
    return X, Y


X, Y = make_data()
GRID = {"C": [0.5, 4.0], "gamma": [0.2, 1.5]}


def search(grid=GRID, options=None, X=X, Y=Y):
    """A quiet search without figures: (result, printed text)."""
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        result = CorvantaSearch(X, Y, grid, {"figflag": False, **(options or {})})
    return result, out.getvalue()


def reference_scores(X, Y, candidates, options, folds=5, scoring="MSE"):
    """The fold scores written out as a user would, one fit at a time."""
    r = options.get("rTrain", 0.7)
    n = int(len(Y) * r) if r < 1 else int(r)
    Xt, Yt = np.asarray(X)[:n], np.ravel(Y)[:n]
    defaults = {"kernel": "rbf", "C": 1.0, "gamma": "scale", "degree": 3, "epsilon": 0.1}
    rows = []
    for candidate in candidates:
        params = {k: options.get(k, v) for k, v in defaults.items()} | candidate
        row = []
        for train, test in TimeSeriesSplit(n_splits=folds).split(Xt):
            if options.get("mapflag", True):
                sx = MinMaxScaler().fit(Xt[train])
                sy = MinMaxScaler().fit(Yt[train].reshape(-1, 1))
                model = SVR(**params).fit(sx.transform(Xt[train]),
                                          sy.transform(Yt[train].reshape(-1, 1)).ravel())
                pred = sy.inverse_transform(model.predict(sx.transform(Xt[test])).reshape(-1, 1))
                pred = pred.ravel()
            else:
                pred = SVR(**params).fit(Xt[train], Yt[train]).predict(Xt[test])
            row.append(EvaRegEffect(Yt[test], pred, [scoring])[0])
        rows.append(row)
    return np.array(rows)


def product(grid):
    return [dict(zip(grid, values)) for values in itertools.product(*grid.values())]


# ------------------------------------------------------------------ fold scores


@pytest.mark.parametrize(
    "grid, options",
    [
        (GRID, {}),
        (GRID, {"mapflag": False, "scoring": "MAE"}),
        ({"epsilon": [0.05, 0.3], "C": [2.0]}, {"folds": 3, "scoring": "R2", "gamma": 0.7}),
        ({"kernel": ["poly", "linear"], "degree": [2, 3]}, {"rTrain": 40, "scoring": "RMSE"}),
        ({"gamma": ["scale", "auto", 0.5]}, {"rTrain": 0.8, "folds": 4, "scoring": "MAPE"}),
        ({}, {"C": 3.0, "folds": 2}),
    ],
    ids=["C-gamma", "raw-units", "epsilon-R2", "kernel-degree", "gamma-words", "empty-grid"],
)
def test_fold_scores_match_a_plain_loop(grid, options):
    (_, _, info), _ = search(grid, options)
    s = info["search"]
    folds, scoring = options.get("folds", 5), options.get("scoring", "MSE")
    assert s["candidates"] == product(grid)
    expected = reference_scores(X, Y, product(grid), options, folds, scoring)
    assert s["foldScores"].dtype == np.float64
    assert s["foldScores"].shape == (len(product(grid)), folds)
    np.testing.assert_array_equal(s["foldScores"], expected)
    np.testing.assert_array_equal(s["meanScore"], expected.mean(axis=1))
    np.testing.assert_array_equal(s["stdScore"], expected.std(axis=1))
    assert (s["scoring"], s["folds"], s["errors"]) == (scoring, folds, [])
    means = expected.mean(axis=1)
    best = int(np.argmax(means) if scoring == "R2" else np.argmin(means))
    assert s["best"] == best
    assert s["bestOptions"] == product(grid)[best]


def test_candidates_follow_the_grid_order_last_key_fastest():
    grid = {"gamma": [0.3, 0.9, 2.0], "C": [1.0, 8.0]}
    (_, _, info), _ = search(grid)
    assert info["search"]["candidates"] == [
        {"gamma": g, "C": c} for g in (0.3, 0.9, 2.0) for c in (1.0, 8.0)]


def test_the_test_part_is_never_read():
    (_, _, info), _ = search(GRID, {"scoring": "R2"})
    n = int(len(Y) * 0.7)
    X2, Y2 = X.copy(), Y.copy()
    X2[n:] = np.random.default_rng(9).uniform(-1e6, 1e6, X2[n:].shape)
    Y2[n:] = -1e9
    (_, _, info2), _ = search(GRID, {"scoring": "R2"}, X2, Y2)
    a, b = info["search"], info2["search"]
    assert a.keys() == b.keys()
    # Only the range check reads the test part's X; nothing reads its targets.
    assert a["outsideRange"] < 0.25 and b["outsideRange"] == 1.0
    for key in a.keys() - {"outsideRange"}:
        values = a[key].items() if isinstance(a[key], dict) else [(None, a[key])]
        for name, value in values:
            other = b[key] if name is None else b[key][name]
            if isinstance(value, np.ndarray):
                np.testing.assert_array_equal(value, other)
            else:
                assert value == other, key


# ------------------------------------------------------------------ the choice


def test_ties_go_to_the_first_and_share_the_lower_rank():
    # Two identical candidates score identically.
    (_, _, info), _ = search({"C": [20.0, 0.05, 0.05, 20.0]})
    s = info["search"]
    means = s["meanScore"]
    assert means[0] == means[3] and means[1] == means[2] and means[0] != means[1]
    first = 0 if means[0] < means[1] else 1
    assert s["best"] == first
    assert sorted(s["rank"].tolist()) == [1, 1, 3, 3]
    assert s["rank"][first] == 1


def test_r2_is_maximised_and_the_errors_minimised():
    # A tiny C underfits: the worse candidate by both measures.
    grid = {"C": [0.01, 10.0]}
    (_, _, r2), _ = search(grid, {"scoring": "R2"})
    (_, _, mse), _ = search(grid, {"scoring": "MSE"})
    assert r2["search"]["meanScore"][1] > r2["search"]["meanScore"][0]
    assert mse["search"]["meanScore"][1] < mse["search"]["meanScore"][0]
    assert r2["search"]["best"] == mse["search"]["best"] == 1
    assert r2["search"]["rank"].tolist() == mse["search"]["rank"].tolist() == [2, 1]


@pytest.mark.parametrize("n_jobs", [1, 2])
def test_a_failing_candidate_scores_nan_and_is_never_best(n_jobs):
    (_, _, info), _ = search({"kernel": ["nope", "rbf", "linear"]}, {"n_jobs": n_jobs})
    s = info["search"]
    assert np.isnan(s["foldScores"][0]).all() and not np.isnan(s["foldScores"][1:]).any()
    assert np.isnan(s["meanScore"][0])
    assert s["best"] in (1, 2) and s["rank"][0] == 3
    [(index, message)] = s["errors"]
    # The message names the allowed kernels in a set, whose order differs
    # between processes.
    assert index == 0
    assert message.startswith("InvalidParameterError: The 'kernel' parameter of SVR must be")
    assert message.endswith("Got 'nope' instead.")


# ------------------------------------------------------------------ the final run


def test_the_final_run_is_a_direct_corvanta_call(tmp_path, monkeypatch):
    options = {"rTrain": 0.75, "epsilon": 0.05, "folds": 3, "scoring": "MAE"}
    grid = {"C": [0.5, 4.0], "gamma": [0.2, 1.5]}
    original = dict(options)
    a, b = tmp_path / "a", tmp_path / "b"
    a.mkdir()
    b.mkdir()
    monkeypatch.chdir(a)
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        fore, fore_train, info = CorvantaSearch(X, Y, grid, options)
    assert options == original
    merged = options | info["search"]["bestOptions"]
    monkeypatch.chdir(b)
    direct = io.StringIO()
    with contextlib.redirect_stdout(direct):
        d_fore, d_train, d_info = Corvanta(X, Y, merged)
    np.testing.assert_array_equal(fore, d_fore)
    np.testing.assert_array_equal(fore_train, d_train)
    assert list(info) == list(d_info) + ["search"]
    for key in ("YTest", "YTrain", "indTrain", "indTest"):
        np.testing.assert_array_equal(info[key], d_info[key])
    assert info["model"].get_params() == d_info["model"].get_params()
    np.testing.assert_array_equal(info["model"].dual_coef_, d_info["model"].dual_coef_)
    # The search's block, then exactly the direct call's report.
    assert out.getvalue().endswith("\n\n" + direct.getvalue())
    for name in ("图1.png", "图2.png", "图3.png", "图4.png"):
        assert (a / "figure" / name).read_bytes() == (b / "figure" / name).read_bytes()


def test_the_final_call_goes_through_the_module_global(monkeypatch):
    seen = []

    def fake(X_, Y_, options):
        seen.append((X_, Y_, options))
        return "fore", "train", {}

    monkeypatch.setattr(module, "Corvanta", fake)
    (fore, train, info), _ = search(GRID, {"kernel": "rbf"})
    [(X_, Y_, merged)] = seen
    assert X_ is X and Y_ is Y
    assert merged == {"figflag": False, "kernel": "rbf"} | info["search"]["bestOptions"]
    assert (fore, train, list(info)) == ("fore", "train", ["search"])


# ------------------------------------------------------------------ errors


def own_entries(exc):
    return [(f.lineno, f.name) for f in traceback.extract_tb(exc.__traceback__)
            if f.filename == "Corvanta"]


@pytest.mark.parametrize(
    "grid, options, error, words",
    [
        ([("C", [1.0])], {}, TypeError, ["grid", "list"]),
        ({"C": 1.0}, {}, TypeError, ["'C'", "float", "1.0"]),
        # Strings and bytes are one value each; sets and dicts have no order of values.
        ({"kernel": "rbf"}, {}, TypeError, ["'kernel'", "str", "'rbf'"]),
        ({"kernel": b"rbf"}, {}, TypeError, ["'kernel'", "bytes", "b'rbf'"]),
        ({"C": {1.0, 2.0}}, {}, TypeError, ["'C'", "set", "{1.0, 2.0}"]),
        ({"C": {1.0: 2.0}}, {}, TypeError, ["'C'", "dict", "{1.0: 2.0}"]),
        ({"C": np.array(2.0)}, {}, TypeError, ["'C'", "ndarray", "array(2.)"]),
        ({"C": np.ones((2, 2))}, {}, ValueError, ["'C'", "2 维", "array([[1., 1.]"]),
        ({"C": pd.DataFrame({"a": [1.0]})}, {}, ValueError, ["'C'", "2 维", "DataFrame"]),
        ({"gamma": []}, {}, ValueError, ["'gamma'", "[]"]),
        ({"gamma": range(0)}, {}, ValueError, ["'gamma'", "range(0, 0)"]),
        ({"gamma": np.array([])}, {}, ValueError, ["'gamma'", "array([]"]),
        # A long value is cut in the message.
        ({"kernel": "x" * 500}, {}, TypeError, ["'kernel'", "'" + "x" * 70]),
        ({"shrinking": [True]}, {}, ValueError, ["'shrinking'", "'kernel'", "'epsilon'"]),
        ({1: [True]}, {}, ValueError, ["1", "'kernel'"]),
        (GRID, {"folds": 1}, ValueError, ["'folds'", "1"]),
        (GRID, {"folds": 2.0}, ValueError, ["'folds'", "2.0"]),
        (GRID, {"folds": True}, ValueError, ["'folds'", "True"]),
        (GRID, {"folds": 42}, ValueError, ["'folds'", "42"]),
        (GRID, {"n_jobs": 0}, ValueError, ["'n_jobs'", "0"]),
        (GRID, {"n_jobs": "2"}, ValueError, ["'n_jobs'", "'2'"]),
        (GRID, {"scoring": "mse"}, ValueError, ["'scoring'", "'mse'"]),
        (GRID, {"scoring": ["MSE"]}, ValueError, ["'scoring'", "['MSE']"]),
    ],
)
def test_bad_grids_and_options_name_the_key(grid, options, error, words):
    with pytest.raises(error) as raised:
        search(grid, options)
    assert all(w in str(raised.value) for w in words), str(raised.value)
    assert own_entries(raised.value)[-1][1] == "Corvanta.CorvantaSearch"


def test_more_folds_than_the_training_part_can_split():
    # 42 training samples split into at most 41 folds.
    (_, _, info), _ = search({"C": [1.0]}, {"folds": 41, "scoring": "MAE"})
    assert info["search"]["foldScores"].shape == (1, 41)
    with pytest.raises(ValueError, match="'folds' 的值 42 .*42 个样本"):
        search({"C": [1.0]}, {"folds": 42})


def test_numpy_integers_count_as_ints():
    (_, _, info), _ = search({"C": [1.0]}, {"folds": np.int64(3), "n_jobs": np.int32(1)})
    assert info["search"]["foldScores"].shape == (1, 3)


def test_corvantas_own_input_checks_come_first():
    with pytest.raises(ValueError, match="输入数据X不能为空"):
        search(GRID, {}, X=np.empty((0, 3)))
    with pytest.raises(TypeError, match="options"):
        CorvantaSearch(X, Y, GRID, [("figflag", False)])


def test_the_grid_is_read_once():
    values = [0.5, 4.0]
    grid = {"C": values}
    (_, _, info), _ = search(grid)
    values.append(9.0)
    assert [c["C"] for c in info["search"]["candidates"]] == [0.5, 4.0]
    assert info["search"]["bestOptions"] is not info["search"]["candidates"][info["search"]["best"]]


# ------------------------------------------------------------------ the function object


def test_function_object_signature_and_pickling():
    import inspect
    assert type(CorvantaSearch) is type(Corvanta)
    assert str(inspect.signature(CorvantaSearch)) == (
        "(X: 'np.ndarray', Y: 'np.ndarray', grid: 'Optional[Dict]' = None, "
        "options: 'Optional[Dict]' = None) -> 'Tuple[np.ndarray, np.ndarray, Dict]'")
    assert CorvantaSearch.__doc__.strip().startswith("SVM回归参数搜索函数")
    assert CorvantaSearch.__code__.co_varnames[:4] == ("X", "Y", "grid", "options")
    assert CorvantaSearch.__code__.co_argcount == 4
    for f in (CorvantaSearch, module._score_fold):
        assert pickle.loads(pickle.dumps(f)) is f
        assert f.__module__ == "Corvanta"


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        ((X,), {}, "CorvantaSearch() takes at least 2 positional arguments (1 given)"),
        ((X, Y, None, None, None), {}, "CorvantaSearch() takes at most 4 positional arguments (5 given)"),
        ((X, Y), {"grids": None}, "CorvantaSearch() got an unexpected keyword argument 'grids'"),
        ((X, Y, None), {"grid": None}, "CorvantaSearch() got multiple values for keyword argument 'grid'"),
    ],
)
def test_binding_errors(args, kwargs, message):
    with pytest.raises(TypeError) as raised:
        CorvantaSearch(*args, **kwargs)
    assert str(raised.value) == message
    assert own_entries(raised.value) == [(377, "Corvanta.CorvantaSearch")]


def test_keywords_bind_by_name():
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        _, _, info = CorvantaSearch(options={"figflag": False, "folds": 2}, Y=Y, X=X,
                                    grid={"C": [2.0]})
    assert info["search"]["folds"] == 2


def test_the_worker_refuses_other_arguments():
    with pytest.raises(TypeError, match="exactly 5 positional"):
        module._score_fold({}, (), [], 1, 0)
    with pytest.raises(TypeError, match="exactly 5 positional"):
        module._score_fold([], (), ["MSE"], 1)


# ------------------------------------------------------------------ engines


# Closed when this file's tests are done, before the worker runs another file's:
# the cluster's threads allocate all the while, which the soak tests' traced
# memory would count.
@pytest.fixture(scope="module")
def dask_client():
    distributed = pytest.importorskip("dask.distributed")
    cluster = distributed.LocalCluster(n_workers=2, threads_per_worker=2, processes=True,
                                       dashboard_address=None)
    client = distributed.Client(cluster)
    yield client
    client.close()
    cluster.close()


ENGINE_GRID = {"C": [0.5, 4.0, 30.0], "gamma": [0.2, 1.5], "epsilon": [0.05, 0.2]}


@pytest.mark.parametrize("options", [{}, {"approx": 20}], ids=["exact", "approx"])
def test_fold_scores_are_identical_for_every_engine(dask_client, options):
    import joblib

    reference, _ = search(ENGINE_GRID, {"n_jobs": 1, **options})
    expected = reference[2]["search"]["foldScores"]
    runs = {"n_jobs=4": lambda: search(ENGINE_GRID, {"n_jobs": 4, **options}),
            "left out": lambda: search(ENGINE_GRID, options)}

    def in_backend(name, **kw):
        def run():
            with joblib.parallel_backend(name, **kw):
                return search(ENGINE_GRID, {"n_jobs": -1, **options} if name != "dask" else options)
        return run

    runs["threading"] = in_backend("threading", n_jobs=3)
    runs["dask"] = in_backend("dask")
    seen_workers = set(dask_client.run(os.getpid).values())
    assert len(seen_workers) >= 2
    for name, run in runs.items():
        (_, _, info), _ = run()
        got = info["search"]["foldScores"]
        assert got.tobytes() == expected.tobytes(), name
        assert info["search"]["best"] == reference[2]["search"]["best"], name
    # The cluster did the fits: its workers imported the module.
    imported = dask_client.run(lambda: "Corvanta" in sys.modules)
    assert all(imported.values())


ENGINES_BLAS = r"""
import contextlib, io, os, sys
import distributed, joblib
import numpy as np
from sklearn.datasets import make_friedman1
from threadpoolctl import threadpool_limits
from Corvanta import CorvantaSearch

def search(options):
    with contextlib.redirect_stdout(io.StringIO()):
        _, _, info = CorvantaSearch(X, Y, {"C": [4.0, 30.0], "epsilon": [0.05, 0.2]},
                                    {"figflag": False, "approx": 20, **options})
    return info["search"]["foldScores"].tobytes()

if __name__ == "__main__":
    # The largest fold fits 210,000 samples: a count of more than one thread.
    X, Y = make_friedman1(n_samples=360_000, noise=1.0, random_state=0)
    client = distributed.Client(distributed.LocalCluster(
        n_workers=2, threads_per_worker=2, processes=True, dashboard_address=None))
    with threadpool_limits(limits=len(os.sched_getaffinity(0)), user_api="blas"):
        reference = search({"n_jobs": 1})
        def threads():
            with joblib.parallel_config(backend="threading", n_jobs=4):
                return search({})

        # Fits side by side on threads went wrong in one run of three or more
        # without their turns at OpenBLAS: five of them.
        runs = {f"threads {i}": threads for i in range(5)}
        runs["default"] = lambda: search({})  # processes, at 2 BLAS threads a fit
        runs["loky"] = lambda: search({"n_jobs": 3})

        def dask():
            with joblib.parallel_backend("dask"):
                return search({})
        runs["dask"] = dask
        differ = [name for name, run in runs.items() if run() != reference]
    print("DIFFER", differ, flush=True)
"""


def test_large_data_fold_scores_do_not_depend_on_the_engines_blas_threads(tmp_path):
    """A product's last bits depend on its BLAS threads: the caller here allows
    one per core and Dask's workers one each, yet every engine's fits, side by
    side on threads of one process or not, compute with the same count. Fits
    side by side on threads must also take turns at OpenBLAS, whose threaded
    calls from several threads at once can go wrong (NumPy 2.4's). In a fresh
    interpreter, where no earlier test has set any limits, started with one
    BLAS thread as the tests are (the case where the wrong results showed)."""
    pytest.importorskip("dask.distributed")
    script = tmp_path / "engines_blas.py"
    script.write_text(ENGINES_BLAS)
    env = dict(os.environ, MPLBACKEND="Agg", OPENBLAS_NUM_THREADS="1")
    done = subprocess.run([sys.executable, str(script)], capture_output=True, text=True,
                          env=env, cwd=tmp_path, timeout=600)
    assert done.returncode == 0, done.stderr[-3000:]
    assert done.stdout.splitlines()[-1] == "DIFFER []", done.stdout


@pytest.mark.parametrize("samples, backend", [
    (3_000, "threading"),   # one BLAS thread a fit
    (360_000, "loky"),      # two: side by side on threads they would wait for each other
])
def test_the_default_engine_for_large_data_fits(monkeypatch, samples, backend):
    import joblib
    from sklearn.datasets import make_friedman1

    seen = []

    class Chosen(Exception):
        pass

    # The engine is known once the pool is asked for; starting it would cost
    # 15 processes (up to 500 MB each under the sanitizer) and tell no more.
    class Spy(joblib.Parallel):
        def __init__(self, *args, **kwargs):
            seen.append(kwargs.get("backend"))
            raise Chosen

    monkeypatch.setattr(joblib, "Parallel", Spy)
    X, Y = make_friedman1(n_samples=samples, noise=1.0, random_state=0)
    with contextlib.redirect_stdout(io.StringIO()), pytest.raises(Chosen):
        CorvantaSearch(X, Y, {"C": [4.0, 30.0]}, {"figflag": False, "approx": 20})
    assert seen == [backend]


@pytest.mark.skipif(len(os.sched_getaffinity(0)) < 2, reason="one core: no threads to move to")
def test_slow_fits_on_few_samples_move_to_threads_with_the_same_scores(monkeypatch):
    """Below the sample count that starts on threads, fits run in the calling
    thread until they prove slow (each of these sleeps 4 ms, releasing the
    GIL as libsvm does), then the rest go to threads; the scores are a plain
    loop's."""
    import threading
    import time

    import sklearn.svm

    grid = {"C": [0.5, 2.0, 8.0, 30.0], "gamma": [0.2, 1.5], "epsilon": [0.05, 0.2]}
    plain = reference_scores(X, Y, product(grid), {})
    fitted_in = []

    class Slow(sklearn.svm.SVR):
        def fit(self, *args, **kwargs):
            fitted_in.append(threading.get_ident())
            time.sleep(0.004)
            return super().fit(*args, **kwargs)

    monkeypatch.setattr(module, "SVR", Slow)
    (_, _, info), _ = search(grid)
    assert info["search"]["foldScores"].tobytes() == plain.tobytes()
    caller = threading.get_ident()
    # The 32 fits of the probe here, the rest (but the final fit) elsewhere.
    assert fitted_in[:32] == [caller] * 32
    assert caller not in fitted_in[32:-1] and len(set(fitted_in[32:-1])) > 1
    assert fitted_in[-1] == caller


def test_a_failing_candidate_in_a_dask_worker(dask_client):
    import joblib

    with joblib.parallel_backend("dask"):
        (_, _, info), _ = search({"kernel": ["rbf", "nope"]})
    assert [i for i, _ in info["search"]["errors"]] == [1]


# ------------------------------------------------------------------ report


def test_the_report_block_comes_before_corvantas():
    (_, _, info), text = search({"C": [0.5, 4.0, 9.0], "gamma": [0.2, 1.5]}, {"folds": 4})
    lines = text.splitlines()
    assert lines[0] == "=== SVM参数搜索 ==="
    assert lines[1] == "候选参数: 6 组, 折数: 4, 拟合次数: 24"
    progress = [line for line in lines if line.startswith("已完成拟合: ")]
    # At most a line per tenth, and the last when all are done.
    assert 1 <= len(progress) <= 10 and progress[-1] == "已完成拟合: 24/24"
    done = [int(p.split(": ")[1].split("/")[0]) for p in progress]
    assert done == sorted(done)
    s = info["search"]
    at = lines.index(f"最优参数: {s['bestOptions']!r}")
    mean, std = s["meanScore"][s["best"]], s["stdScore"][s["best"]]
    assert lines[at + 1] == f"最优平均得分 (MSE): {mean:.4f} ± {std:.4f}"
    assert lines[at + 2].startswith("搜索用时: ") and lines[at + 2].endswith(" 秒")
    naive = s["baselines"]
    assert lines[at + 3] == (f"朴素预测的平均得分 (MSE): 训练折均值 {naive['mean'].mean():.4f}, "
                             f"前一样本 {naive['persistence'].mean():.4f}")
    assert lines[at + 4] == "" and lines[at + 5] == "=== SVM回归预测 ==="


def test_repeated_searches_keep_no_references_to_their_arguments():
    import gc

    grid = {"C": [0.5, 2.0], "kernel": ["rbf", "nope"]}
    options = {"figflag": False, "folds": 2}
    bad = {"C": [1.0], "degree": []}
    objects = [X, Y, grid, options, bad, *grid.values(), *grid["C"], *grid["kernel"]]

    def run():
        search(grid, options)
        with pytest.raises(ValueError):
            search(bad, options)
        with pytest.raises(ValueError):
            search({"kernel": ["nope"]}, options)

    for _ in range(5):
        run()
    gc.collect()
    before = [sys.getrefcount(o) for o in objects]
    for _ in range(20):
        run()
    gc.collect()
    assert [sys.getrefcount(o) for o in objects] == before


def test_a_candidate_failing_on_some_folds_reports_its_first_failing_fold(monkeypatch):
    class Picky(SVR):
        def fit(self, X_, y, sample_weight=None):
            if self.C == 2.0 and len(X_) >= 21:
                raise ValueError(f"fold of {len(X_)}")
            return super().fit(X_, y)

    monkeypatch.setattr(module, "SVR", Picky)
    (_, _, info), _ = search({"C": [1.0, 2.0, 3.0], "epsilon": [0.1, 0.2]})
    s = info["search"]
    # Training parts of 7, 14, 21, 28 and 35 samples: the last three fail.
    assert s["errors"] == [(2, "ValueError: fold of 21"), (3, "ValueError: fold of 21")]
    assert np.isnan(s["foldScores"][2:4, 2:]).all() and not np.isnan(s["foldScores"][2:4, :2]).any()
    assert not np.isnan(s["foldScores"][[0, 1, 4, 5]]).any()
