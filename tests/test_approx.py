"""The large-data regressor of the option `approx`: its checks, the model it
hands back, the problem its solver solves, and its quality against the exact SVR."""
import contextlib
import io
import pickle
import warnings

import numpy as np
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st
from sklearn.base import clone
from sklearn.datasets import load_diabetes, make_friedman1
from sklearn.exceptions import ConvergenceWarning
from sklearn.kernel_approximation import Nystroem
from sklearn.pipeline import Pipeline
from sklearn.svm import SVR, LinearSVR

import Corvanta as module
from Corvanta import Corvanta


def run(X, Y, **options):
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        result = Corvanta(X, Y, {"figflag": False, **options})
    return result, out.getvalue()


@pytest.fixture(scope="module")
def friedman():
    return make_friedman1(600, noise=1.0, random_state=0)


def features_and_linear(model, XTrain):
    if isinstance(model, Pipeline):
        return model[0].transform(XTrain), model[-1]
    return np.asarray(XTrain, dtype=float), model


def objective(m, Z, y):
    """0.5 |w|^2 + C sum(max(0, |y - w.z - b| - epsilon)^2), b counted in |w|,
    as liblinear's primal solver states it."""
    excess = np.maximum(0, np.abs(y - Z @ m.coef_ - m.intercept_[0]) - m.epsilon)
    return 0.5 * (m.coef_ @ m.coef_ + m.intercept_[0] ** 2) + m.C * (excess @ excess)


def tight(linear, Z, y):
    return clone(linear).set_params(tol=1e-12, max_iter=10**6).fit(Z, y)


def assert_solves_its_problem(model, XTrain, YTrain):
    """The weights minimise the problem that the linear model's parameters
    describe on the fitted map's features, as liblinear's primal solver finds it."""
    Z, linear = features_and_linear(model, XTrain)
    ref = tight(linear, Z, YTrain)
    best = objective(ref, Z, YTrain)
    assert best * (1 - 1e-9) <= objective(linear, Z, YTrain) <= best * (1 + 1e-4)
    pred, pred_ref = Z @ linear.coef_ + linear.intercept_, Z @ ref.coef_ + ref.intercept_
    np.testing.assert_allclose(pred, pred_ref, rtol=0, atol=1e-2 * np.ptp(pred_ref))


# ------------------------------------------------------------------ the checks


@pytest.mark.parametrize("value, error", [
    (0, ValueError), (-3, ValueError), (np.int64(0), ValueError), (10**30, ValueError),
    (1.5, TypeError), (500.0, TypeError), (True, TypeError), (np.bool_(True), TypeError),
    ("500", TypeError), ([500], TypeError), (np.float64(3.0), TypeError),
])
def test_bad_values_are_refused_before_anything_runs(friedman, value, error, monkeypatch):
    X, Y = friedman
    calls = []
    monkeypatch.setattr(module, "SVR", lambda **kw: calls.append(kw))
    out = io.StringIO()
    with contextlib.redirect_stdout(out), pytest.raises(error) as caught:
        Corvanta(X, Y, {"approx": value, "figflag": False})
    message = str(caught.value)
    assert "'approx'" in message and repr(value) in message
    assert out.getvalue() == "" and calls == []


BAD_SVR_OPTIONS = [
    {"epsilon": -0.1}, {"degree": 2.5}, {"kernel": "laplacian"}, {"gamma": "sclae"},
    {"gamma": -1.0}, {"C": -1.0}, {"C": "1"}, {"kernel": "linear", "epsilon": -0.1},
]


@pytest.mark.parametrize("options", BAD_SVR_OPTIONS, ids=str)
def test_approx_refuses_what_the_exact_fit_refuses(friedman, options, monkeypatch):
    X, Y = friedman
    with contextlib.redirect_stdout(io.StringIO()), pytest.raises(Exception) as exact:
        Corvanta(X, Y, {"figflag": False, **options})
    calls = []
    monkeypatch.setattr(module, "SVR", lambda **kw: calls.append(kw))
    out = io.StringIO()
    with contextlib.redirect_stdout(out), pytest.raises(type(exact.value)) as refused:
        Corvanta(X, Y, {"figflag": False, "approx": 30, **options})
    assert str(refused.value) == str(exact.value)
    assert out.getvalue() == "" and calls == []


@pytest.mark.parametrize("key, bad, good", [
    ("epsilon", -0.1, 0.1), ("degree", 2.5, 3), ("kernel", "laplacian", "rbf"),
])
def test_approx_candidates_fail_as_exact_ones(friedman, key, bad, good):
    X, Y = friedman
    grid = {"approx": [None, 30], key: [good, bad]}
    s = search(X, Y, grid, folds=2)
    assert [index for index, _ in s["errors"]] == [1, 3]
    [(_, exact), (_, approximate)] = s["errors"]
    assert exact == approximate and "of SVR" in exact


@pytest.mark.parametrize("kernel", ["rbf", "linear"])
@pytest.mark.parametrize("C, fits", [(1e200, True), (1e300, True), (1.7e308, False)])
def test_a_huge_C_fits_or_raises_never_a_zero_model(friedman, kernel, C, fits):
    X, Y = friedman
    options = {"approx": 40, "kernel": kernel, "C": C}
    if not fits:
        # The objective itself overflows.
        with contextlib.redirect_stdout(io.StringIO()), pytest.raises(ValueError) as refused:
            Corvanta(X, Y, {"figflag": False, **options})
        assert str(refused.value) == f"近似求解的 C={C!r} 太大: 目标函数或其梯度溢出为inf或NaN; 请减小 'C'"
        return
    (_, _, info), _ = run(X, Y, **options)
    # What it fits is the solution at that C: the one at a large but
    # ordinary C fits the training part as closely.
    linear = info["model"] if kernel == "linear" else info["model"][-1]
    assert linear.n_iter_ > 0 and np.abs(linear.coef_).max() > 0
    (_, _, near), _ = run(X, Y, **{**options, "C": 1e6})
    assert info["indTrain"][-1] == pytest.approx(near["indTrain"][-1], abs=1e-3)


@pytest.mark.parametrize("value", [np.int64(20), np.int32(20)])
def test_numpy_integers_are_counts(friedman, value):
    (_, _, info), _ = run(*friedman, approx=value)
    assert info["model"][0].n_components == value


def test_none_is_the_exact_svr_unchanged(friedman, monkeypatch):
    plain, plain_out = run(*friedman)
    none, none_out = run(*friedman, approx=None)
    assert none_out == plain_out and "近似" not in none_out
    assert type(none[2]["model"]) is SVR
    assert none[2]["model"].get_params() == plain[2]["model"].get_params()
    np.testing.assert_array_equal(none[0], plain[0])
    np.testing.assert_array_equal(none[1], plain[1])
    seen = []

    class Recorder(SVR):
        def __init__(self, **kw):
            seen.append(list(kw.items()))
            super().__init__(**kw)

    monkeypatch.setattr(module, "SVR", Recorder)
    run(*friedman, approx=None)
    assert seen == [[("kernel", "rbf"), ("C", 1.0), ("gamma", "scale"), ("degree", 3), ("epsilon", 0.1)]]


def test_the_approximate_path_does_not_touch_svr(friedman, monkeypatch):
    monkeypatch.setattr(module, "SVR", None)
    (_, _, info), out = run(*friedman, approx=30)
    assert isinstance(info["model"], Pipeline)
    lines = out.splitlines()
    at = lines.index("正在训练SVM回归模型...")
    assert lines[at + 1] == "近似求解: Nystroem特征映射 30 个分量, 线性epsilon不敏感回归"
    assert lines[at + 2] == "SVM模型训练完成！"


# ------------------------------------------------------------- the fitted model


@pytest.mark.parametrize("kernel, gamma, degree", [
    ("rbf", "scale", 3), ("rbf", "auto", 3), ("rbf", 0.7, 3),
    ("poly", "scale", 2), ("poly", 1.5, 3), ("sigmoid", "scale", 3), ("sigmoid", 0.05, 3),
    ("linear", "scale", 3),
])
@pytest.mark.parametrize("mapflag", [True, False])
def test_every_kernel_solves_the_problem_its_parameters_describe(friedman, kernel, gamma, degree,
                                                                 mapflag):
    X, Y = friedman
    options = dict(kernel=kernel, gamma=gamma, degree=degree, C=3.0, epsilon=0.05, mapflag=mapflag)
    (foreData, foreDataTrain, info), out = run(X, Y, approx=40, **options)
    model = info["model"]
    scalerX = info["scalerX"]
    XTrain, XTest = X[:420], X[420:]
    if mapflag:
        XTrain, XTest = scalerX.transform(XTrain), scalerX.transform(XTest)
        YTrain = info["scalerY"].transform(Y[:420].reshape(-1, 1)).ravel()
    else:
        YTrain = Y[:420]
    if kernel == "linear":
        assert type(model) is LinearSVR
        assert "线性核无需特征映射" in out
        linear = model
    else:
        assert [name for name, _ in model.steps] == ["nystroem", "linearsvr"]
        nystroem, linear = model[0], model[-1]
        # SVR's own meaning of gamma, as the exact fit resolves it.
        expected = SVR(gamma=gamma).fit(XTrain, YTrain)._gamma
        assert nystroem.get_params() == {
            "coef0": 0.0, "degree": degree, "gamma": pytest.approx(expected, rel=1e-12),
            "kernel": kernel, "kernel_params": None, "n_components": 40, "n_jobs": None,
            "random_state": 0}
        # The map is Nystroem's own fit with those parameters.
        own = clone(nystroem).fit(XTrain)
        np.testing.assert_array_equal(own.normalization_, nystroem.normalization_)
    assert linear.get_params() == {
        "C": 3.0, "dual": False, "epsilon": 0.05, "fit_intercept": True, "intercept_scaling": 1.0,
        "loss": "squared_epsilon_insensitive", "max_iter": 1000, "random_state": None,
        "tol": 0.0001, "verbose": 0}
    assert_solves_its_problem(model, XTrain, YTrain)
    assert linear.intercept_.shape == (1,) and linear.n_features_in_ == linear.coef_.size
    # The recipe for new data gives the call's own predictions.
    pred = model.predict(XTest)
    if mapflag:
        pred = info["scalerY"].inverse_transform(pred.reshape(-1, 1)).ravel()
    np.testing.assert_array_equal(pred, foreData)


@settings(max_examples=30, deadline=None, derandomize=True)
@given(log_C=st.floats(-2, 4), epsilon=st.sampled_from([0.0, 0.01, 0.1, 0.2, 0.4]),
       kernel=st.sampled_from(["rbf", "poly", "sigmoid", "linear"]),
       approx=st.sampled_from([20, 100, 300, 1000]))
def test_the_fit_stops_near_the_optimum(friedman, log_C, epsilon, kernel, approx):
    """At any C the objective is within 1e-3 of a tightly converged fit's. More
    components than samples at a large C are where a gradient of tol times the
    first one was reached far from the optimum (2.6 against 0.43)."""
    X, Y = friedman
    C = 10.0**log_C
    (_, _, info), _ = run(X, Y, approx=approx, C=C, epsilon=epsilon, kernel=kernel)
    XTrain = info["scalerX"].transform(X[:420])
    YTrain = info["scalerY"].transform(Y[:420].reshape(-1, 1)).ravel()
    Z, linear = features_and_linear(info["model"], XTrain)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", ConvergenceWarning)
        best = objective(tight(linear, Z, YTrain), Z, YTrain)
    assert objective(linear, Z, YTrain) <= best * (1 + 1e-3), (objective(linear, Z, YTrain), best)


def test_more_components_than_training_samples_map_every_sample():
    X, Y = load_diabetes(return_X_y=True)
    (_, _, info), _ = run(X, Y, approx=1000)
    assert info["model"][0].n_components == 1000
    assert info["model"][0].components_.shape == (309, 10)


def test_same_bits_on_every_call_and_through_pickle(friedman):
    first, out1 = run(*friedman, approx=60, C=10.0, epsilon=0.01)
    second, out2 = run(*friedman, approx=60, C=10.0, epsilon=0.01)
    assert out1 == out2
    for a, b in zip(first[:2], second[:2]):
        np.testing.assert_array_equal(a, b)
    info = pickle.loads(pickle.dumps(first[2]))
    XTest = first[2]["scalerX"].transform(friedman[0][420:])
    np.testing.assert_array_equal(info["model"].predict(XTest), first[2]["model"].predict(XTest))
    np.testing.assert_array_equal(info["indTest"], first[2]["indTest"])


@pytest.fixture(scope="module")
def chunked():
    # 100 components: about 84,000 rows to a chunk, so that both the 125,000
    # training samples and the 125,000 test samples span two chunks.
    X, Y = make_friedman1(250_000, n_features=5, noise=1.0, random_state=1)
    (foreData, _, info), _ = run(X, Y, approx=100, rTrain=0.5, C=10.0, epsilon=0.01)
    return X, Y, foreData, info


def test_chunked_fit_solves_the_whole_problem(chunked):
    X, Y, _, info = chunked
    model = info["model"]
    XTrain = info["scalerX"].transform(X[:125_000])
    YTrain = info["scalerY"].transform(Y[:125_000].reshape(-1, 1)).ravel()
    assert_solves_its_problem(model, XTrain, YTrain)
    # Newton's own rate: a Hessian that drifted from Z_S^T Z_S would take more.
    assert model[-1].n_iter_ <= 5


def test_chunked_predictions_are_those_of_the_whole_model(chunked):
    X, Y, foreData, info = chunked
    whole = info["model"].predict(info["scalerX"].transform(X[125_000:]))
    whole = info["scalerY"].inverse_transform(whole.reshape(-1, 1)).ravel()
    np.testing.assert_allclose(foreData, whole, rtol=1e-13, atol=1e-13)


# ------------------------------------------------------------------- quality


def sine_series():
    rng = np.random.default_rng(0)
    t = np.arange(2000)
    s = np.sin(2 * np.pi * t / 50) + 0.5 * np.sin(2 * np.pi * t / 170) + rng.normal(0, 0.1, t.size)
    lags = 10
    X = np.column_stack([s[i:i + len(s) - lags] for i in range(lags)])
    return X, s[lags:]


@pytest.mark.parametrize("data, options", [
    (lambda: load_diabetes(return_X_y=True), {}),
    (lambda: make_friedman1(5000, noise=1.0, random_state=0), {"C": 10.0, "epsilon": 0.01}),
    # With the default epsilon of 0.1 (a tenth of the scaled range) the squared
    # loss fits this series more loosely than SVR's: 0.953 against 0.971.
    (sine_series, {"C": 10.0, "epsilon": 0.01}),
])
def test_test_r2_is_at_least_the_exact_fits_minus_a_hundredth(data, options):
    X, Y = data()
    (_, _, exact), _ = run(X, Y, **options)
    (_, _, approx), _ = run(X, Y, approx=1000, **options)
    assert approx["indTest"][4] >= exact["indTest"][4] - 0.01, (approx["indTest"], exact["indTest"])


# -------------------------------------------------------------------- search


def fold_scores_by_corvanta(X, Y, candidates, options, folds=5):
    """Each fold as a Corvanta call in raw units: the fold's fitting samples
    are a leading block, so rTrain = their count trains on them alone."""
    from sklearn.model_selection import TimeSeriesSplit
    n = int(len(Y) * 0.7)
    rows = []
    for candidate in candidates:
        row = []
        for train, test in TimeSeriesSplit(n_splits=folds).split(X[:n]):
            end = test[-1] + 1
            (fore, _, info), _ = run(X[:end], Y[:end], rTrain=len(train), **options, **candidate)
            row.append(np.mean((info["YTest"] - fore) ** 2))
        rows.append(row)
    return np.array(rows)


@pytest.mark.parametrize("grid, options", [
    ({"C": [1.0, 8.0], "approx": [10, 30]}, {"epsilon": 0.05}),
    ({"C": [1.0, 8.0], "kernel": ["rbf", "linear"]}, {"approx": 20, "epsilon": 0.05}),
])
def test_search_scores_each_fold_as_corvanta_fits_it(friedman, grid, options):
    from Corvanta import CorvantaSearch
    X, Y = friedman
    options = {"mapflag": False, **options}
    with contextlib.redirect_stdout(io.StringIO()):
        _, _, info = CorvantaSearch(X, Y, grid, {"figflag": False, **options})
    s = info["search"]
    expected = fold_scores_by_corvanta(X, Y, s["candidates"], options)
    np.testing.assert_allclose(s["foldScores"], expected, rtol=1e-12)
    best = s["bestOptions"]
    components = best.get("approx", options.get("approx"))
    model = info["model"]
    if best.get("kernel") == "linear":
        assert type(model) is LinearSVR
    else:
        assert model[0].n_components == components


def search(X, Y, grid, **options):
    from Corvanta import CorvantaSearch
    with contextlib.redirect_stdout(io.StringIO()):
        return CorvantaSearch(X, Y, grid, {"figflag": False, "n_jobs": 1, **options})[2]["search"]


@pytest.mark.parametrize("options", [
    {"approx": 40, "gamma": "scale"},
    {"approx": 40, "kernel": "poly", "degree": 2, "mapflag": False},
    {"approx": 40, "kernel": "linear"},
])
def test_candidates_of_one_map_score_as_each_alone(friedman, options, monkeypatch):
    """A C by epsilon grid maps each fold's samples once, and every score and
    failure is what a search of that candidate alone gives."""
    from Corvanta import CorvantaSearch
    X, Y = friedman
    transforms = []
    original = Nystroem.transform
    monkeypatch.setattr(Nystroem, "transform", lambda self, Z: transforms.append(len(Z)) or original(self, Z))
    together = search(X, Y, {"C": [1.0, -1.0, 8.0], "epsilon": [0.01, 0.2]}, folds=3, **options)
    if options.get("kernel") != "linear":
        # One mapping of the fitting and one of the validation samples per
        # fold, then the final call's training part and its two predictions.
        assert len(transforms) == 3 * 2 + 3
    errors = dict(together["errors"])
    assert sorted(errors) == [2, 3]
    for c, (row, candidate) in enumerate(zip(together["foldScores"], together["candidates"])):
        alone = {key: [value] for key, value in candidate.items()}
        if c in errors:
            with pytest.raises(Exception) as raised:
                search(X, Y, alone, folds=3, **options)
            assert errors[c] == f"{type(raised.value).__name__}: {raised.value}"
        else:
            assert search(X, Y, alone, folds=3, **options)["foldScores"][0].tobytes() == row.tobytes()


def test_every_fit_of_a_shared_map_warns_as_alone(friedman):
    """Nystroem warns at each fit with more components than samples; a shared
    map still fits once per candidate, so the warnings come as often (and
    once more for the final call)."""
    import warnings
    X, Y = friedman
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        search(X[:90], Y[:90], {"C": [1.0, 2.0, 4.0]}, folds=2, approx=200)
    mapped = [w for w in caught if "n_components > n_samples" in str(w.message)]
    assert len(mapped) == 3 * 2 + 1


@pytest.mark.parametrize("value, error", [(0, ValueError), (2.5, TypeError), (None, None)])
def test_search_checks_grid_values_of_approx_before_any_fit(friedman, value, error):
    from Corvanta import CorvantaSearch
    X, Y = friedman
    out = io.StringIO()
    grid = {"approx": [10, value]}
    with contextlib.redirect_stdout(out):
        if error is None:
            _, _, info = CorvantaSearch(X, Y, grid, {"figflag": False})
            _, _, exact = CorvantaSearch(X, Y, {"C": [1.0]}, {"figflag": False})
            # None in the grid is the exact SVR, beside the approximate candidate.
            scores = info["search"]["foldScores"]
            np.testing.assert_array_equal(scores[1], exact["search"]["foldScores"][0])
            assert np.isfinite(scores[0]).all() and (scores[0] != scores[1]).all()
            return
        with pytest.raises(error) as caught:
            CorvantaSearch(X, Y, grid, {"figflag": False})
    assert "'approx'" in str(caught.value) and repr(value) in str(caught.value)
    assert "拟合" not in out.getvalue()


# ------------------------------------------------------------ BLAS threads


def blas_threads():
    from threadpoolctl import threadpool_info
    return [lib["num_threads"] for lib in threadpool_info() if lib["user_api"] == "blas"]


def test_the_callers_thread_limits_bound_the_fit_and_come_back(monkeypatch):
    import threadpoolctl
    from threadpoolctl import threadpool_limits
    asked = []

    def recording(limits=None, user_api=None):
        asked.append(limits)
        return threadpool_limits(limits, user_api)

    monkeypatch.setattr(threadpoolctl, "threadpool_limits", recording)
    # 210,000 training samples: the fit may use two threads where the caller allows them.
    X, Y = make_friedman1(300_000, n_features=5, noise=1.0, random_state=2)
    results = []
    for caller_limit in (1, 4, 1):
        asked.clear()
        with threadpool_limits(caller_limit, user_api="blas"):
            before = blas_threads()
            (fore, fore_train, info), _ = run(X, Y, approx=20, C=10.0, epsilon=0.01)
            assert blas_threads() == before
        assert all(n <= caller_limit for n in asked) and (caller_limit == 1 or 2 in asked)
        results.append((fore, fore_train, info["model"][-1].coef_))
    # The same threads give the same bits; other threads round matrix
    # products differently, in the last bits only.
    for first, again in zip(results[0], results[2]):
        np.testing.assert_array_equal(first, again)
    for one, two in zip(results[0], results[1]):
        np.testing.assert_allclose(one, two, rtol=1e-11, atol=1e-12)
