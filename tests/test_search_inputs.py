"""CorvantaSearch's inputs and up-front checks: grid values as users write
them, what is refused before the first fit (and before the grid is expanded),
a choice only among finite mean scores, and the search's result kept on a
failure of the final call."""

import collections
import collections.abc
import contextlib
import io
import itertools
import tracemalloc
import types

import numpy as np
import pandas as pd
import pytest
from sklearn.svm import SVR

import Corvanta as module
from Corvanta import Corvanta, CorvantaSearch
from test_search import make_data


X, Y = make_data()


def search(grid, options=None, X=X, Y=Y):
    """A quiet serial search without figures: (result, printed text)."""
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        result = CorvantaSearch(X, Y, grid, {"figflag": False, "n_jobs": 1, **(options or {})})
    return result, out.getvalue()


@pytest.fixture
def fits(monkeypatch):
    """The fits the search makes in this process, counted through the module's SVR."""
    made = []

    class Counted(SVR):
        def fit(self, X_, y, sample_weight=None):
            made.append(self.get_params())
            return super().fit(X_, y)

    monkeypatch.setattr(module, "SVR", Counted)
    return made


# ------------------------------------------------------------------ grid values


PLAIN = {"C": [0.5, 4.0]}


@pytest.mark.parametrize(
    "grid, plain",
    [
        ({"C": np.array([0.5, 4.0])}, PLAIN),
        ({"C": list(np.array([0.5, 4.0]))}, PLAIN),
        ({"C": (0.5, 4.0)}, PLAIN),
        # Values in their order, whatever the Series' labels.
        ({"C": pd.Series([0.5, 4.0], index=[7, 3])}, PLAIN),
        ({"C": range(1, 3)}, {"C": [1, 2]}),
        ({"kernel": np.array(["rbf", "linear"])}, {"kernel": ["rbf", "linear"]}),
        ({"kernel": ["poly"], "degree": np.arange(2, 4)}, {"kernel": ["poly"], "degree": [2, 3]}),
        ({"C": [np.float32(0.5), np.int64(4)]}, {"C": [0.5, 4]}),
        (collections.OrderedDict(C=np.array([0.5, 4.0])), PLAIN),
        (types.MappingProxyType({"C": (0.5, 4.0)}), PLAIN),
    ],
    ids=["ndarray", "list-of-numpy-floats", "tuple", "series", "range", "str-array",
         "int-array", "numpy-scalars", "ordered-dict", "mapping-proxy"],
)
def test_grid_values_as_users_write_them(grid, plain):
    (_, _, info), text = search(grid, {"folds": 2})
    s = info["search"]
    expected = [dict(zip(plain, values)) for values in itertools.product(*plain.values())]
    assert s["candidates"] == expected
    # Plain Python values, so that results and report show 10.0, not np.float64(10.0).
    held = [v for c in s["candidates"] + [s["bestOptions"]] for v in c.values()]
    assert all(type(v) in (float, int, str) for v in held), [type(v) for v in held]
    assert f"最优参数: {s['bestOptions']!r}" in text.splitlines()
    # The same scores as the grid of plain lists.
    (_, _, direct), _ = search(plain, {"folds": 2})
    np.testing.assert_array_equal(s["foldScores"], direct["search"]["foldScores"])


def test_grid_values_are_read_once():
    values = np.array([0.5, 4.0])
    (_, _, info), _ = search({"C": values}, {"folds": 2})
    values[:] = 99.0
    assert [c["C"] for c in info["search"]["candidates"]] == [0.5, 4.0]


class Lying(collections.abc.Sequence):
    """len() promises values; reading them raises."""

    def __init__(self, n):
        self.n = n

    def __len__(self):
        return self.n

    def __getitem__(self, i):
        raise LookupError("read")


@pytest.mark.parametrize(
    "grid, refused",
    [
        ({"C": Lying(1000), "gamma": Lying(1001)}, True),
        ({"C": Lying(1000), "gamma": Lying(1000)}, False),
        ({"C": range(10 ** 12)}, True),
        ({"C": [1.0], "gamma": Lying(10 ** 6), "epsilon": [0.1, 0.2]}, True),
    ],
    ids=["just-over", "at-the-limit", "huge-range", "three-keys"],
)
def test_more_than_a_million_candidates_are_refused_from_the_counts(grid, refused, fits):
    # The counts alone decide: a value is read only once the size is accepted.
    with pytest.raises(ValueError if refused else LookupError) as raised:
        search(grid)
    if refused:
        total = int(np.prod([len(v) for v in grid.values()]))
        assert str(raised.value).startswith(f"参数网格的候选组合太多: {total} 组 ('C' ")
        assert "上限为 1000000 组" in str(raised.value)
    assert fits == []


# ------------------------------------------------------------------ refused up front


def test_a_figure_file_is_refused_before_any_fit_as_corvanta_refuses_it(fits, capsys):
    with open("figure", "w") as f:
        f.write("not a folder")
    with pytest.raises(NotADirectoryError) as raised:
        CorvantaSearch(X, Y, {"C": [1.0, 2.0]}, {"n_jobs": 1})
    assert fits == [] and capsys.readouterr().out == ""
    assert raised.value.filename == "figure"
    # Corvanta's own error for the same folder, after its fit.
    with pytest.raises(NotADirectoryError):
        Corvanta(X, Y)
    assert len(fits) == 1
    # Without figures the file does not matter.
    (_, _, info), _ = search({"C": [1.0]})
    assert info["search"]["best"] == 0


@pytest.mark.parametrize(
    "options, words",
    [
        # All 60 samples train: no test part for the final call.
        ({"rTrain": 60}, ["'rTrain'", "60", "测试集"]),
        ({"rTrain": 100}, ["'rTrain'", "100", "60 个样本"]),
        # 42 training samples: 29 folds leave validation blocks of 1, and R2
        # needs 2; 41 folds leave blocks of 1 for any measure, 42 none.
        ({"scoring": "R2", "folds": 29}, ["'folds'", "29", "'R2'", "1 个样本", "2 个"]),
        ({"scoring": "R2", "folds": 41}, ["'folds'", "41", "'R2'"]),
        ({"folds": 42}, ["'folds'", "42", "42 个样本"]),
    ],
    ids=["count-all", "count-over", "r2-blocks-of-one", "r2-more-folds", "too-many-folds"],
)
def test_what_would_fail_after_the_last_fit_is_refused_before_the_first(options, words, fits):
    with pytest.raises(ValueError) as raised:
        search({"C": [1.0, 2.0]}, options)
    assert all(w in str(raised.value) for w in words), str(raised.value)
    assert fits == []


@pytest.mark.parametrize("options", [{"scoring": "R2", "folds": 20}, {"rTrain": 59}])
@pytest.mark.filterwarnings("ignore::RuntimeWarning")  # the final call's R2 on one test sample
def test_the_limits_themselves_are_accepted(options):
    # 42 training samples in 20 folds: blocks of 2; 59 of 60 samples: a test part of 1.
    (_, _, info), _ = search({"C": [1.0]}, options)
    assert np.isfinite(info["search"]["foldScores"]).all()


BIG = {"C": range(3000), "gamma": range(3000)}


@pytest.mark.parametrize(
    "grid, options, words",
    [
        (BIG, {"folds": 1}, ["'folds'"]),
        (BIG, {"folds": 100}, ["'folds'", "100"]),
        (BIG, {"n_jobs": 0}, ["'n_jobs'"]),
        (BIG, {"rTrain": 60}, ["'rTrain'"]),
        (BIG, {"scoring": "R2", "folds": 29}, ["'R2'"]),
        # A million candidates is allowed; the bad folds still come first.
        ({"C": range(1000), "gamma": range(1000)}, {"folds": 100}, ["'folds'"]),
    ],
)
def test_options_and_folds_are_checked_before_the_grid_is_expanded(grid, options, words):
    tracemalloc.start()
    try:
        with pytest.raises(ValueError) as raised:
            search(grid, options)
        _, peak = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    assert all(w in str(raised.value) for w in words), str(raised.value)
    # A million candidate dicts alone take over 100 MB.
    assert peak < 8 * 2 ** 20, peak


class RepeatedKey(collections.abc.Mapping):
    """A Mapping whose items() gives 'C' twice, as a hand-written one may."""

    def __getitem__(self, key):
        return {"C": [3.0, 4.0]}[key]

    def __iter__(self):
        return iter(["C"])

    def __len__(self):
        return 1

    def items(self):
        return [("C", [1.0, 2.0]), ("C", [3.0, 4.0])]


class OwnIndexError(Exception):
    pass


class FailingIndex:
    def __index__(self):
        raise OwnIndexError("index")


APPROX_LIMIT = str((2**63 - 1) // 64)


@pytest.mark.parametrize(
    "grid, options, error, words",
    [
        ({"C": [1.0]}, {"n_jobs": 10**6}, ValueError, ["'n_jobs'", "1000000", "500000"]),
        ({"C": [1.0]}, {"approx": 2**62}, ValueError, ["'approx'", str(2**62), APPROX_LIMIT]),
        ({"approx": [10, 2**62]}, {}, ValueError, ["'approx'", str(2**62), APPROX_LIMIT]),
        ({"C": [1.0]}, {"approx": FailingIndex()}, OwnIndexError, ["index"]),
        ({"approx": [FailingIndex()]}, {}, OwnIndexError, ["index"]),
        (RepeatedKey(), {}, ValueError, ["items()", "'C'"]),
        ({"C": [[1, 2], [3]]}, {}, ValueError, ["'C'", "嵌套", "list", "[[1, 2], [3]]"]),
        ({"C": [1.0, (2.0,)]}, {}, ValueError, ["'C'", "嵌套", "tuple"]),
        ({"gamma": [np.array([0.1, 1.0])]}, {}, ValueError, ["'gamma'", "嵌套", "ndarray"]),
    ],
    ids=["n_jobs", "approx-size", "grid-approx-size", "approx-index", "grid-approx-index",
         "repeated-key", "nested-list", "nested-tuple", "nested-array"],
)
def test_refused_before_anything_is_printed(grid, options, error, words, fits):
    out = io.StringIO()
    with contextlib.redirect_stdout(out), pytest.raises(error) as raised:
        CorvantaSearch(X, Y, grid, {"figflag": False, "n_jobs": 1, **options})
    assert all(w in str(raised.value) for w in words), str(raised.value)
    assert out.getvalue() == "" and fits == []


def test_plain_values_beside_arrays_are_no_nesting():
    # A 0-d array and strs are single values.
    (_, _, info), _ = search({"C": [np.array(2.0), 4.0], "kernel": ["rbf"]})
    assert [c["C"] for c in info["search"]["candidates"]] == [np.array(2.0), 4.0]


def test_n_jobs_up_to_what_joblib_takes_is_passed_on(monkeypatch):
    import joblib
    seen = []

    class Parallel(joblib.Parallel):
        def __init__(self, n_jobs=None, *args, **kwargs):
            seen.append(n_jobs)
            super().__init__(1, *args, **kwargs)

    monkeypatch.setattr(joblib, "Parallel", Parallel)
    search({"C": [1.0]}, {"n_jobs": 500_000})
    assert seen == [500_000]


# ------------------------------------------------------------------ the choice


class Infinite(SVR):
    def predict(self, X_):
        return np.full(len(X_), np.inf)


@pytest.mark.parametrize(
    "options, make_Y, svr, words",
    [
        # Targets with zeros: every MAPE is inf.
        ({"scoring": "MAPE"}, lambda: np.where(np.arange(60) % 3 == 0, 0.0, Y), SVR, ["0"]),
        # Constant targets: every R2 is undefined.
        ({"scoring": "R2"}, lambda: np.full(60, 2.5), SVR, ["R2 无定义"]),
        # Predictions out of range: every MSE is inf.
        ({"scoring": "MSE", "mapflag": False}, lambda: Y, Infinite, ["inf"]),
    ],
    ids=["mape-zeros", "r2-constant", "infinite-predictions"],
)
@pytest.mark.filterwarnings("ignore::RuntimeWarning")
def test_no_candidate_with_a_finite_mean_is_no_best(options, make_Y, svr, words, monkeypatch):
    monkeypatch.setattr(module, "SVR", svr)
    with pytest.raises(ValueError) as raised:
        search({"C": [1.0, 4.0]}, options, Y=make_Y())
    message = str(raised.value)
    assert message.startswith(f"没有一组候选参数的平均得分 ({options['scoring']}) 是有限数"), message
    assert all(w in message for w in words), message


@pytest.mark.filterwarnings("ignore::RuntimeWarning")
def test_a_finite_mean_wins_over_the_infinite_ones(monkeypatch):
    # The first candidate's predictions are inf: its mean is inf, never best.
    class Wild(SVR):
        def predict(self, X_):
            pred = super().predict(X_)
            return pred * np.inf if self.C == 1.0 else pred

    monkeypatch.setattr(module, "SVR", Wild)
    (_, _, info), _ = search({"C": [1.0, 4.0]}, {"mapflag": False})
    s = info["search"]
    assert np.isinf(s["meanScore"][0]) and np.isfinite(s["meanScore"][1])
    assert s["best"] == 1 and s["rank"].tolist() == [2, 1]


# ------------------------------------------------------------------ the final call


class Broken:
    """A stand-in whose every attribute raises `error`."""

    def __init__(self, error):
        self.error = error

    def __getattr__(self, name):
        raise self.error


@pytest.mark.parametrize(
    "where, error",
    [("Corvanta", RuntimeError("boom")), ("Corvanta", KeyboardInterrupt()),
     ("plt", RuntimeError("no pyplot"))],
    ids=["final-call", "final-call-interrupted", "figure-5"],
)
def test_a_failure_after_the_choice_keeps_the_searchs_result_in_a_note(where, error, monkeypatch):
    grid = {"C": [0.5, 4.0], "gamma": [0.2, 1.5]}
    (_, _, good), _ = search(grid)
    best, mean = good["search"]["bestOptions"], good["search"]["meanScore"][good["search"]["best"]]

    if where == "Corvanta":
        def failing(X_, Y_, options):
            raise error
        monkeypatch.setattr(module, "Corvanta", failing)
    else:
        monkeypatch.setattr(module, "plt", Broken(error))
    with pytest.raises(type(error)) as raised:
        search(grid, {"figflag": where == "plt"})
    assert raised.value is error
    assert raised.value.__notes__ == [
        f"参数搜索的结果: 最优参数 {best!r}, 平均得分 (MSE) {mean:.4f}; "
        "可把这些参数加入options直接调用Corvanta"]
    # The note's values run Corvanta directly.
    monkeypatch.undo()
    with contextlib.redirect_stdout(io.StringIO()):
        _, _, direct = Corvanta(X, Y, {"figflag": False} | best)
    np.testing.assert_array_equal(direct["indTest"], good["indTest"])
