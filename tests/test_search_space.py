"""CorvantaSearch's default space, grids as lists of Mappings, successive
halving, and the report's naive forecasts and checks."""

import contextlib
import io

import matplotlib.pyplot as plt
import numpy as np
import pytest
from sklearn.model_selection import TimeSeriesSplit

from Corvanta import CorvantaSearch, EvaRegEffect
from test_search import (GRID, SCORINGS, X, Y, dask_client, make_data, product,  # noqa: F401
                         reference_scores, search)

EPSILONS = (0.01, 0.03, 0.1)
DEFAULT_SPACE = (
    [{"kernel": "linear", "C": 2.0 ** c, "epsilon": e} for c in range(-3, 6, 2) for e in EPSILONS]
    + [{"kernel": "rbf", "C": 2.0 ** c, "gamma": 2.0 ** g, "epsilon": e}
       for c in range(-3, 12, 2) for g in range(-9, 2, 2) for e in EPSILONS])


def expand(grids):
    return [c for grid in grids for c in product(grid)]


# ------------------------------------------------------------------ the space


def test_the_default_space_is_linear_and_rbf_with_gamma_only_for_rbf():
    options = {"strategy": "exhaustive", "folds": 2, "rTrain": 30}
    (_, _, info), _ = search(None, options)
    s = info["search"]
    assert s["candidates"] == DEFAULT_SPACE
    assert len({tuple(sorted(c.items())) for c in DEFAULT_SPACE}) == len(DEFAULT_SPACE)
    np.testing.assert_array_equal(s["foldScores"],
                                  reference_scores(X, Y, DEFAULT_SPACE, options, folds=2))
    # Without the option the default space is halved: too few samples here
    # for a round on fewer of them, so over the folds.
    (_, _, info), _ = search(None, {"folds": 2, "rTrain": 30})
    assert info["search"]["strategy"] == "halving"
    assert info["search"]["rounds"][0]["candidates"] == DEFAULT_SPACE


@pytest.mark.parametrize("grid", [
    [{"C": [1.0, 4.0]}, {"C": [2.0], "gamma": [0.5, 2.0]}],
    ({"kernel": ["linear"], "C": [0.5, 3.0]}, {"kernel": ["rbf"], "gamma": [0.2, 1.0], "epsilon": [0.05]}),
    [{}, {"epsilon": [0.3]}],
    [GRID],
], ids=["C-then-gamma", "kernel-parts", "empty-part", "one-part"])
def test_a_list_of_mappings_searches_each_in_turn_as_a_plain_loop(grid):
    (_, _, info), text = search(grid)
    s = info["search"]
    assert s["candidates"] == expand(grid)
    np.testing.assert_array_equal(s["foldScores"], reference_scores(X, Y, expand(grid), {}))
    assert (s["strategy"], s["rounds"]) == ("exhaustive", [])
    assert text.splitlines()[1].startswith(f"候选参数: {len(expand(grid))} 组")


@pytest.mark.parametrize("grid, error, words", [
    ([], ValueError, ["'grid'", "list"]),
    ([GRID, 3], TypeError, ["第 1 项", "int"]),
    ([GRID, {"C": []}], ValueError, ["'C'", "[]"]),
    ([{"shrinking": [True]}], ValueError, ["'shrinking'"]),
])
def test_bad_lists_of_mappings_are_refused_before_any_fit(grid, error, words):
    with pytest.raises(error) as raised:
        search(grid)
    assert all(w in str(raised.value) for w in words), str(raised.value)


@pytest.mark.parametrize("value", ["grid", "Halving", 1, None])
def test_a_bad_strategy_is_refused(value):
    with pytest.raises(ValueError, match="'strategy'"):
        search(GRID, {"strategy": value})


# ------------------------------------------------------------------ halving

HALVING_GRID = {"C": [0.5, 2.0, 8.0], "gamma": [0.1, 0.5], "epsilon": [0.05, 0.2]}
XL, YL = make_data(450, seed=5)
NL = int(450 * 0.7)


@pytest.fixture(scope="module")
def halved():
    (_, _, info), text = search(HALVING_GRID, {"strategy": "halving"}, XL, YL)
    return info["search"], text


def test_halving_scores_the_most_recent_samples_and_keeps_the_best_third(halved):
    s, text = halved
    (first,) = s["rounds"]
    n = NL // 3
    candidates = product(HALVING_GRID)
    assert (first["samples"], first["candidates"]) == (n, candidates)
    # Forward chaining over the last n training samples: no fold sees a later sample.
    expected = reference_scores(XL[NL - n:NL], YL[NL - n:NL], candidates, {"rTrain": n}).mean(axis=1)
    np.testing.assert_allclose(first["meanScore"], expected, rtol=1e-12)
    kept = sorted(sorted(range(len(candidates)), key=lambda i: (expected[i], i))[:4])
    assert first["kept"] == kept
    # The kept candidates, in grid order, on every fold of the training part.
    assert s["candidates"] == [candidates[i] for i in kept]
    np.testing.assert_array_equal(s["foldScores"], reference_scores(XL, YL, s["candidates"], {}))
    lines = text.splitlines()
    assert lines[1] == f"逐半筛选 1/2 (最近 {n} 个训练样本): 候选参数: 12 组, 折数: 5, 拟合次数: 60"
    assert f"逐半筛选 2/2 (全部 {NL} 个训练样本): 候选参数: 4 组, 折数: 5, 拟合次数: 20" in lines


def test_halving_is_the_same_for_every_engine_and_never_reads_test_targets(halved, dask_client):
    import joblib

    s, _ = halved
    YT = YL.copy()
    YT[NL:] = -1e9
    for options, Ys, backend in [({"n_jobs": 2}, YL, None), ({"n_jobs": 1}, YT, None), ({}, YL, "dask")]:
        with joblib.parallel_backend(backend) if backend else contextlib.nullcontext():
            (_, _, info), _ = search(HALVING_GRID, {"strategy": "halving", **options}, XL, Ys)
        t = info["search"]
        assert t["rounds"][0]["kept"] == s["rounds"][0]["kept"]
        assert t["rounds"][0]["meanScore"].tobytes() == s["rounds"][0]["meanScore"].tobytes()
        assert t["foldScores"].tobytes() == s["foldScores"].tobytes()
        assert t["best"] == s["best"]


@pytest.mark.parametrize("folds, recent", [(2, 1), (3, 2), (5, 3)])
def test_halving_over_folds_where_samples_are_too_few(folds, recent):
    """The space on the most recent folds, the kept third on the others: every
    kept candidate's scores are those of a plain loop over every fold."""
    options = {"strategy": "halving", "folds": folds}
    (_, _, info), text = search(HALVING_GRID, options)
    s = info["search"]
    candidates = product(HALVING_GRID)
    plain = reference_scores(X, Y, candidates, options, folds=folds)
    (first,) = s["rounds"]
    n = int(len(Y) * 0.7)
    assert (first["samples"], first["folds"], first["candidates"]) == (n, recent, candidates)
    recent_means = plain[:, folds - recent:].mean(axis=1)
    np.testing.assert_allclose(first["meanScore"], recent_means, rtol=1e-12)
    kept = sorted(sorted(range(len(candidates)), key=lambda i: (recent_means[i], i))[:4])
    assert first["kept"] == kept
    assert s["candidates"] == [candidates[i] for i in kept]
    np.testing.assert_array_equal(s["foldScores"], plain[kept])
    assert s["best"] == int(np.argmin(plain[kept].mean(axis=1)))
    lines = text.splitlines()
    assert lines[1] == f"逐半筛选 1/2 (最近 {recent} 折): 候选参数: 12 组, 折数: {recent}, 拟合次数: {12 * recent}"
    other = folds - recent
    assert f"逐半筛选 2/2 (其余 {other} 折): 候选参数: 4 组, 折数: {other}, 拟合次数: {4 * other}" in lines


def test_halving_over_folds_keeps_the_failure_of_a_kept_candidate_on_the_other_folds(monkeypatch):
    import sklearn.svm

    import Corvanta as module

    options = {"strategy": "halving"}
    candidates = product(HALVING_GRID)
    (_, _, clean), _ = search(HALVING_GRID, options)
    target = candidates[clean["search"]["rounds"][0]["kept"][0]]

    class FailsEarly(sklearn.svm.SVR):
        # One kept candidate fails where it fits on few samples: on the two
        # early folds (7 and 14 fitting samples), which the first round skips.
        def fit(self, X, y, sample_weight=None):
            if self.get_params() | target == self.get_params() and len(X) < 20:
                raise ValueError("too few samples")
            return super().fit(X, y, sample_weight)

    monkeypatch.setattr(module, "SVR", FailsEarly)
    (_, _, info), _ = search(HALVING_GRID, options)
    s = info["search"]
    assert s["rounds"][0]["kept"] == clean["search"]["rounds"][0]["kept"]
    at = s["candidates"].index(target)
    row = s["foldScores"][at]
    assert np.isnan(row[:2]).all()
    np.testing.assert_array_equal(row[2:], reference_scores(X, Y, [target], {})[0, 2:])
    assert (s["failures"], s["firstFailure"]) == (1, "ValueError: too few samples")
    assert s["best"] != at


# ------------------------------------------------------------------ naive forecasts


def naive_scores(X, Y, scoring, folds=5, n=42):
    Xt, Yt = X[:n], Y[:n]
    mean, last = [], []
    for train, test in TimeSeriesSplit(n_splits=folds).split(Xt):
        mean.append(EvaRegEffect(Yt[test], np.full(len(test), Yt[train].mean()), [scoring])[0])
        last.append(EvaRegEffect(Yt[test], Yt[test - 1], [scoring])[0])
    return np.array(mean), np.array(last)


@pytest.mark.parametrize("scoring", SCORINGS)
def test_the_naive_forecasts_are_scored_on_the_same_folds(scoring):
    (_, _, info), text = search(GRID, {"scoring": scoring})
    s = info["search"]
    mean, last = naive_scores(X, Y, scoring)
    np.testing.assert_array_equal(s["baselines"]["mean"], mean)
    np.testing.assert_array_equal(s["baselines"]["persistence"], last)
    assert f"朴素预测的平均得分 ({scoring}): 训练折均值 {mean.mean():.4f}, 前一样本 {last.mean():.4f}" in text


def random_walk(n=60, seed=4):
    rng = np.random.default_rng(seed)
    return rng.standard_normal((n, 3)), 100 + np.cumsum(rng.standard_normal(n))


@pytest.mark.parametrize("data, beats", [((X, Y), True), (random_walk(), False)], ids=["signal", "random-walk"])
def test_a_model_that_does_not_beat_the_naive_forecasts_is_said_so(data, beats):
    (_, _, info), text = search(GRID, {}, *data)
    s = info["search"]
    best = s["meanScore"][s["best"]]
    naive = min(s["baselines"]["mean"].mean(), s["baselines"]["persistence"].mean())
    assert s["beatsBaselines"] is bool(best < naive) is beats
    line = "提示: 最优参数的平均得分不优于朴素预测; 模型没有比朴素预测学到更多"
    assert (line in text.splitlines()) is not beats


# ------------------------------------------------------------------ practitioner checks


@pytest.mark.parametrize("grid, options, failures", [
    (GRID, {}, 0),
    ({"kernel": ["rbf", "nope"], "C": [1.0, 2.0]}, {}, 2),
    # Failing in the first round, dropped from the last, still reported.
    ([HALVING_GRID, {"kernel": ["nope"]}], {"strategy": "halving"}, 1),
], ids=["none", "two", "dropped-in-a-round"])
def test_failed_candidates_get_a_line(grid, options, failures):
    data = (XL, YL) if options else (X, Y)
    (_, _, info), text = search(grid, options, *data)
    s = info["search"]
    assert s["failures"] == failures
    found = [line for line in text.splitlines() if "组候选参数失败" in line]
    if not failures:
        assert (s["firstFailure"], found) == (None, [])
        return
    assert s["firstFailure"].startswith("InvalidParameterError: ")
    assert found == [f"提示: {failures} 组候选参数失败, 第一个错误: {s['firstFailure']}"]
    if not options:
        assert s["firstFailure"] == s["errors"][0][1]
    else:
        assert s["errors"] == []


def shifted(share):
    X2 = X.copy()
    n = int(len(X) * 0.7)
    moved = n + np.arange(int(round((len(X) - n) * share)))
    X2[moved, 1] += 100.0
    X2[n:, 0] = np.clip(X2[n:, 0], X[:n, 0].min(), X[:n, 0].max())
    X2[n:, 2] = np.clip(X2[n:, 2], X[:n, 2].min(), X[:n, 2].max())
    X2[n:, 1] = np.where(np.isin(np.arange(n, len(X)), moved), X2[n:, 1],
                         np.clip(X2[n:, 1], X[:n, 1].min(), X[:n, 1].max()))
    return X2


@pytest.mark.parametrize("share, shown", [(0.0, False), (2 / 18, False), (5 / 18, True), (1.0, True)])
def test_a_test_part_outside_the_training_range_gets_a_line(share, shown):
    (_, _, info), text = search(GRID, {}, shifted(share), Y)
    s = info["search"]
    assert s["outsideRange"] == pytest.approx(share)
    line = (f"提示: 测试集中 {share * 100:.1f}% 的样本有特征超出训练集的范围; 在训练范围之外只有 linear 和 poly "
            "核沿趋势外推, rbf 和 sigmoid 核的预测趋于常数")
    assert (line in text.splitlines()) is shown
    # The choice never depends on the test part.
    (_, _, plain), _ = search(GRID, {}, shifted(0.0), Y)
    assert s["foldScores"].tobytes() == plain["search"]["foldScores"].tobytes()


# ------------------------------------------------------------------ figure 5

PARTS = [{"kernel": ["linear"], "C": [0.25, 1.0, 4.0]},
         {"kernel": ["rbf"], "C": [0.25, 1.0, 4.0], "gamma": [0.5, 2.0]}]


@pytest.mark.parametrize("target, kernel", [(lambda X: 3 * X[:, 0], "linear"),
                                            (lambda X: np.sin(3 * X[:, 0]) * X[:, 1], "rbf")],
                         ids=["linear", "rbf"])
def test_figure_5_of_a_list_of_mappings_shows_the_best_ones_part(target, kernel):
    rng = np.random.default_rng(1)
    Xf = rng.uniform(size=(80, 2))
    Yf = target(Xf) + 0.01 * rng.standard_normal(80)
    try:
        before = set(plt.get_fignums())
        with contextlib.redirect_stdout(io.StringIO()):
            _, _, info = CorvantaSearch(Xf, Yf, PARTS, {"folds": 3})
        fig = plt.figure([n for n in plt.get_fignums() if n not in before][0])
        s = info["search"]
        assert s["bestOptions"]["kernel"] == kernel
        ax = fig.axes[0]
        part = [i for i, c in enumerate(s["candidates"]) if c.keys() == s["bestOptions"].keys()]
        if kernel == "linear":
            (line, *_) = ax.get_lines()
            assert ax.get_xlabel() == "C"
            np.testing.assert_array_equal(line.get_xdata(), [s["candidates"][i]["C"] for i in part])
            np.testing.assert_array_equal(line.get_ydata(), s["meanScore"][part])
        else:
            heat, star = ax.collections
            assert (ax.get_xlabel(), ax.get_ylabel()) == ("C", "gamma")
            np.testing.assert_array_equal(heat.get_array(), s["meanScore"][part])
    finally:
        plt.close("all")
