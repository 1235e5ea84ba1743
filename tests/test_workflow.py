"""Corvanta(X, Y, options): input checks, options, split and scaling, training,
prediction, the printed report and the returned triple.

Expected values come from scikit-learn and NumPy called here directly with the
same data and settings."""

import gc
import math
import os
import subprocess
import sys
import traceback
from pathlib import Path

import matplotlib

matplotlib.use("Agg")

import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
import pytest  # noqa: E402
from sklearn.preprocessing import MinMaxScaler  # noqa: E402
from sklearn.svm import SVR  # noqa: E402

from Corvanta import Corvanta  # noqa: E402

module = sys.modules["Corvanta"]

DEFAULTS = {
    "rTrain": 0.7,
    "kernel": "rbf",
    "C": 1.0,
    "gamma": "scale",
    "degree": 3,
    "epsilon": 0.1,
    "mapflag": True,
    "figflag": True,
}
INFO_KEYS = ["model", "scalerX", "scalerY", "YTest", "YTrain", "indTrain", "indTest"]
LABELS = ["MAE:   ", "MSE:   ", "RMSE:  ", "MAPE:  ", "R2:    "]
NO_FIGURES = {"figflag": False}


def data(n, features=3):
    """Smooth, strictly positive targets (finite percentage errors), fixed for each n."""
    t = np.linspace(0.0, 1.0, n)
    X = np.column_stack([t, t**2, np.cos(3.0 * t)])[:, :features]
    Y = 2.0 + np.sin(4.0 * t) + t
    return X, Y


# ------------------------------------------------------------- expected output


def opening(kernel="rbf", C="1.0", gamma="scale"):
    return f"=== SVM回归预测 ===\n核函数类型: {kernel}\n惩罚系数C: {C}\nGamma: {gamma}\n"


def counts(train, test):
    return f"训练样本数: {train}, 测试样本数: {test}\n"


TRAINING = "\n正在训练SVM回归模型...\n"
TRAINED = "SVM模型训练完成！\n"


def block(heading, values):
    lines = [f"\n=== {heading} ==="]
    for i, label in enumerate(LABELS):
        lines.append(f"{label}{values[i]:.4f}" + ("%" if i == 3 else ""))
    return "\n".join(lines) + "\n"


def measures(real, fore):
    with np.errstate(all="ignore"):
        e = real - fore
        return np.array(
            [
                np.mean(np.abs(e)),
                np.mean(e**2),
                np.sqrt(np.mean(e**2)),
                np.mean(np.abs(e / real)) * 100,
                1 - np.sum(e**2) / np.sum((real - np.mean(real)) ** 2),
            ]
        )


def reference(X, Y, options):
    """The whole run done here with scikit-learn and NumPy."""
    o = {**DEFAULTS, **options}
    flat = Y.ravel()
    if o["mapflag"]:
        sx = MinMaxScaler(feature_range=(0, 1))
        sy = MinMaxScaler(feature_range=(0, 1))
        Xs = sx.fit_transform(X)
        Ys = sy.fit_transform(flat.reshape(-1, 1)).ravel()
    else:
        sy = None
        Xs, Ys = X.copy(), flat.copy()
    r = o["rTrain"]
    n = int(len(flat) * r) if r < 1 else int(r)
    XTrain, YTrain, XTest, YTest = Xs[:n], Ys[:n], Xs[n:], Ys[n:]
    model = SVR(
        kernel=o["kernel"], C=o["C"], gamma=o["gamma"], degree=o["degree"], epsilon=o["epsilon"]
    ).fit(XTrain, YTrain)
    pred_test, pred_train = model.predict(XTest), model.predict(XTrain)
    vectors = [pred_test, pred_train, YTest, YTrain]
    if o["mapflag"]:
        vectors = [sy.inverse_transform(v.reshape(-1, 1)).ravel() for v in vectors]
    fore, fore_train, y_test, y_train = vectors
    ind_train = measures(y_train, fore_train)
    ind_test = measures(y_test, fore)
    printed = (
        opening(o["kernel"], format(o["C"], ""), o["gamma"])
        + counts(n, len(XTest))
        + TRAINING
        + TRAINED
        + block("训练集性能评估", ind_train)
        + block("测试集性能评估", ind_test)
    )
    return dict(
        numTrain=n,
        numTest=len(XTest),
        model=model,
        foreData=fore,
        foreDataTrain=fore_train,
        YTest=y_test,
        YTrain=y_train,
        indTrain=ind_train,
        indTest=ind_test,
        printed=printed,
    )


def entries(exc):
    """Every traceback entry below the caller's own frame."""
    return [(f.filename, f.name, f.lineno) for f in traceback.extract_tb(exc.__traceback__)[1:]]


def own_entries(exc):
    return [(name, line) for file, name, line in entries(exc) if file == "Corvanta"]


# ------------------------------------------------------------- successful runs

RUNS = [
    # id, samples, options, training count, test count
    ("defaults", 100, {}, 70, 30),
    ("options-None", 100, None, 70, 30),
    ("mapflag-false", 100, {"mapflag": False}, 70, 30),
    ("mapflag-zero", 100, {"mapflag": 0}, 70, 30),
    ("kernel-linear", 100, {"kernel": "linear"}, 70, 30),
    ("rTrain-1", 100, {"rTrain": 1}, 1, 99),
    ("rTrain-1.0", 100, {"rTrain": 1.0}, 1, 99),
    ("rTrain-50", 100, {"rTrain": 50}, 50, 50),
    ("rTrain-2.9", 100, {"rTrain": 2.9}, 2, 98),
    ("rTrain-negative", 10, {"rTrain": -0.2}, -2, 2),
    ("samples-101", 101, {}, 70, 31),
    ("samples-10", 10, {}, 7, 3),
    ("samples-7", 7, {}, 4, 3),
    ("samples-3", 3, {}, 2, 1),
    ("other-case-key-ignored", 100, {"rtrain": 50, "Kernel": "linear", "extra": 1}, 70, 30),
    (
        "all-model-options",
        60,
        {"kernel": "poly", "C": 10, "gamma": 0.5, "degree": 2, "epsilon": 0.01, "rTrain": 0.5},
        30,
        30,
    ),
]


@pytest.mark.parametrize(
    "n, options, train, test", [r[1:] for r in RUNS], ids=[r[0] for r in RUNS]
)
def test_run_matches_direct_library_calls(capsys, n, options, train, test):
    X, Y = data(n)
    options = {**(options or {}), **NO_FIGURES}
    expected = reference(X, Y, options)
    assert (expected["numTrain"], expected["numTest"]) == (train, test)

    result = Corvanta(X, Y, options)

    assert capsys.readouterr().out == expected["printed"]
    assert type(result) is tuple and len(result) == 3
    fore, fore_train, info = result
    assert list(info) == INFO_KEYS
    np.testing.assert_allclose(fore, expected["foreData"], rtol=1e-12, atol=1e-12)
    np.testing.assert_allclose(fore_train, expected["foreDataTrain"], rtol=1e-12, atol=1e-12)
    np.testing.assert_allclose(info["YTest"], expected["YTest"], rtol=1e-12)
    np.testing.assert_allclose(info["YTrain"], expected["YTrain"], rtol=1e-12)
    # The true targets come back in the caller's units.
    np.testing.assert_allclose(info["YTrain"], Y[:train], rtol=1e-12)
    np.testing.assert_allclose(info["YTest"], Y[train:], rtol=1e-12)
    for key in ("indTrain", "indTest"):
        assert info[key].dtype == np.float64 and info[key].shape == (5,)
        np.testing.assert_allclose(info[key], expected[key], rtol=1e-12)
    model = info["model"]
    assert isinstance(model, SVR)
    np.testing.assert_array_equal(model.support_vectors_, expected["model"].support_vectors_)
    o = {**DEFAULTS, **options}
    assert {k: model.get_params()[k] for k in ("kernel", "C", "gamma", "degree", "epsilon")} == {
        k: o[k] for k in ("kernel", "C", "gamma", "degree", "epsilon")
    }
    if o["mapflag"]:
        for key, source in (("scalerX", X), ("scalerY", Y.reshape(-1, 1))):
            scaler = info[key]
            assert isinstance(scaler, MinMaxScaler) and scaler.feature_range == (0, 1)
            # Fitted on every sample, not only the training block.
            np.testing.assert_array_equal(scaler.data_min_, source.min(axis=0))
            np.testing.assert_array_equal(scaler.data_max_, source.max(axis=0))
    else:
        assert info["scalerX"] is None and info["scalerY"] is None


def test_column_targets_are_flattened(capsys):
    X, Y = data(40)
    column = Y.reshape(-1, 1)
    expected = reference(X, Y, NO_FIGURES)
    fore, fore_train, info = Corvanta(X, column, NO_FIGURES)
    assert capsys.readouterr().out == expected["printed"]
    assert fore.shape == (12,) and fore_train.shape == (28,)
    assert info["YTest"].shape == (12,) and info["YTrain"].shape == (28,)
    np.testing.assert_allclose(fore, expected["foreData"], rtol=1e-12)
    assert column.shape == (40, 1)


def test_extreme_measures_are_printed_as_python_formats_them(capsys):
    # A zero true value in the test block makes the percentage error infinite;
    # a single test sample has no spread, so R2 is minus infinity.
    X, Y = data(10)
    Y = Y.copy()
    Y[9] = 0.0
    Corvanta(X, Y, {"mapflag": False, "rTrain": 9, "figflag": False})
    test_block = capsys.readouterr().out.split("=== 测试集性能评估 ===\n")[1].splitlines()
    assert test_block[3] == "MAPE:  inf%"
    assert test_block[4] == "R2:    -inf"


def test_echoes_use_the_empty_format_spec(capsys, monkeypatch):
    class Shown:
        def __format__(self, spec):
            return f"<{spec!r}>"

    monkeypatch.setattr(module, "SVR", FakeSVR)
    X, Y = data(20)
    Corvanta(X, Y, {"kernel": Shown(), "C": Shown(), "gamma": 0.25, "figflag": False})
    out = capsys.readouterr().out
    assert out.startswith(opening("<''>", "<''>", "0.25") + counts(14, 6))


# ------------------------------------------------------------- spies


class FakeSVR:
    """Takes any settings; predicts a fixed ramp, so no setting is ever refused."""

    made = []

    def __init__(self, *args, **kwargs):
        self.args = args
        self.kwargs = list(kwargs.items())
        self.fitted = None
        self.predicted = []
        FakeSVR.made.append(self)

    def fit(self, X, y):
        self.fitted = (X, y)
        return self

    def predict(self, X):
        out = np.linspace(1.0, 2.0, len(X))
        self.predicted.append((X, out))
        return out


@pytest.fixture
def fake_svr(monkeypatch):
    FakeSVR.made = []
    monkeypatch.setattr(module, "SVR", FakeSVR)
    return FakeSVR.made


@pytest.fixture
def evaluations(monkeypatch):
    """Records each EvaRegEffect call; the real evaluator computes the result."""
    real = module.EvaRegEffect
    calls = []

    def spy(*args, **kwargs):
        calls.append((args, kwargs))
        return real(*args, **kwargs)

    monkeypatch.setattr(module, "EvaRegEffect", spy)
    return calls


@pytest.mark.parametrize("options", [None, {}, "omitted"])
def test_missing_options_give_the_defaults(fake_svr, capsys, monkeypatch, tmp_path, options):
    monkeypatch.chdir(tmp_path)
    X, Y = data(100)
    args = (X, Y) if options == "omitted" else (X, Y, options)
    _, _, info = Corvanta(*args)
    plt.close("all")
    (model,) = fake_svr
    assert model.args == ()
    assert [k for k, _ in model.kwargs] == ["kernel", "C", "gamma", "degree", "epsilon"]
    values = dict(model.kwargs)
    assert [(type(v), v) for v in values.values()] == [
        (str, "rbf"),
        (float, 1.0),
        (str, "scale"),
        (int, 3),
        (float, 0.1),
    ]
    out = capsys.readouterr().out
    assert out.startswith(opening() + counts(70, 30))
    assert isinstance(info["scalerX"], MinMaxScaler)  # mapflag defaults to true
    assert (tmp_path / "figure").is_dir()  # figflag defaults to true
    if isinstance(options, dict):
        assert options == {}


def test_option_values_reach_the_regressor_unchanged(fake_svr):
    sentinels = {k: object() for k in ("kernel", "C", "gamma", "degree", "epsilon")}
    options = {**sentinels, "C": None, "figflag": False}
    X, Y = data(20)
    Corvanta(X, Y, options)
    (model,) = fake_svr
    assert [k for k, _ in model.kwargs] == ["kernel", "C", "gamma", "degree", "epsilon"]
    for key, value in model.kwargs:
        assert value is options[key]
    assert dict(model.kwargs)["C"] is None


def test_unscaled_run_hands_on_the_very_objects(fake_svr, evaluations, capsys):
    X, Y = data(30)
    fore, fore_train, info = Corvanta(X, Y, {"mapflag": False, "figflag": False})
    (model,) = fake_svr
    assert info["model"] is model
    XTrain, YTrain = model.fitted
    (x_test, pred_test), (x_train, pred_train) = model.predicted
    # Test block first, then the training block; the leading rows train.
    assert x_train is XTrain
    assert len(x_test) == 9 and len(XTrain) == 21
    np.testing.assert_array_equal(XTrain, X[:21])
    np.testing.assert_array_equal(x_test, X[21:])
    np.testing.assert_array_equal(YTrain, Y[:21])
    # Copies, not the caller's arrays.
    assert not np.shares_memory(XTrain, X) and not np.shares_memory(YTrain, Y)
    assert fore is pred_test and fore_train is pred_train
    assert info["YTrain"] is YTrain
    assert info["YTest"].base is YTrain.base
    train_call, test_call = evaluations
    assert train_call[0][0] is info["YTrain"] and train_call[0][1] is fore_train
    assert test_call[0][0] is info["YTest"] and test_call[0][1] is fore
    assert train_call[1] == {} and test_call[1] == {}


def test_scaled_run_back_transforms_four_new_vectors(fake_svr, evaluations):
    X, Y = data(30)
    fore, fore_train, info = Corvanta(X, Y, NO_FIGURES)
    (model,) = fake_svr
    XTrain, YTrain = model.fitted
    (x_test, pred_test), (_, pred_train) = model.predicted
    sx = MinMaxScaler().fit(X)
    sy = MinMaxScaler().fit(Y.reshape(-1, 1))
    np.testing.assert_allclose(XTrain, sx.transform(X)[:21], rtol=1e-12)
    np.testing.assert_allclose(x_test, sx.transform(X)[21:], rtol=1e-12)
    np.testing.assert_allclose(YTrain, sy.transform(Y.reshape(-1, 1)).ravel()[:21], rtol=1e-12)
    np.testing.assert_allclose(fore, sy.inverse_transform(pred_test.reshape(-1, 1)).ravel())
    np.testing.assert_allclose(fore_train, sy.inverse_transform(pred_train.reshape(-1, 1)).ravel())
    assert fore is not pred_test and fore.shape == (9,)
    assert info["YTrain"] is not YTrain
    np.testing.assert_allclose(info["YTrain"], Y[:21], rtol=1e-12)
    np.testing.assert_allclose(info["YTest"], Y[21:], rtol=1e-12)
    (train_args, _), (test_args, _) = evaluations
    assert train_args[0] is info["YTrain"] and test_args[0] is info["YTest"]


def test_metric_names_are_one_fresh_list_per_call(evaluations):
    X, Y = data(20)
    Corvanta(X, Y, NO_FIGURES)
    Corvanta(X, Y, NO_FIGURES)
    names = [args[2] for args, _ in evaluations]
    assert names[0] == ["MAE", "MSE", "RMSE", "MAPE", "R2"] and type(names[0]) is list
    assert names[0] is names[1] and names[2] is names[3]
    assert names[0] is not names[2]


def test_evaluator_is_looked_up_at_each_use(monkeypatch, capsys):
    train_values = np.array([1.0, 2.0, 3.0, 4.0, 5.0])
    test_values = [0.5, 0.25, float("nan"), float("inf"), -1]
    seen = []

    def first(real, fore, names):
        seen.append("train")
        monkeypatch.setattr(module, "EvaRegEffect", second)
        return train_values

    def second(real, fore, names):
        seen.append("test")
        return test_values

    monkeypatch.setattr(module, "EvaRegEffect", first)
    X, Y = data(20)
    _, _, info = Corvanta(X, Y, NO_FIGURES)
    assert seen == ["train", "test"]
    assert info["indTrain"] is train_values and info["indTest"] is test_values
    report = capsys.readouterr().out.split(TRAINED)[1]
    assert report == (
        "\n=== 训练集性能评估 ===\nMAE:   1.0000\nMSE:   2.0000\nRMSE:  3.0000\n"
        "MAPE:  4.0000%\nR2:    5.0000\n"
        "\n=== 测试集性能评估 ===\nMAE:   0.5000\nMSE:   0.2500\nRMSE:  nan\n"
        "MAPE:  inf%\nR2:    -1.0000\n"
    )


class Loud(np.ndarray):
    """A target vector that logs its reshapes."""

    log = None

    def reshape(self, *shape):
        Loud.log.append(("reshape", shape))
        return np.asarray(self).reshape(*shape)


def test_scaler_construction_and_fit_order(monkeypatch):
    log = []
    Loud.log = log

    class SpyScaler:
        def __init__(self, *args, **kwargs):
            log.append(("new", args, kwargs))
            self.inner = MinMaxScaler(*args, **kwargs)

        @property
        def fit_transform(self):
            log.append(("get fit_transform",))

            def fit_transform(data):
                log.append(("fit_transform", data))
                return self.inner.fit_transform(data)

            return fit_transform

        def inverse_transform(self, data):
            return self.inner.inverse_transform(data)

    monkeypatch.setattr(module, "MinMaxScaler", SpyScaler)
    X, Y = data(20)
    Corvanta(X, Y.view(Loud), NO_FIGURES)
    first = log[:6]
    assert first[0] == ("new", (), {"feature_range": (0, 1)})
    assert first[1] == ("new", (), {"feature_range": (0, 1)})
    assert [type(v) for v in first[0][2]["feature_range"]] == [int, int]
    assert first[2] == ("get fit_transform",)
    assert first[3][0] == "fit_transform" and first[3][1] is X
    # The method is read before the target is reshaped.
    assert first[4] == ("get fit_transform",)
    assert first[5] == ("reshape", (-1, 1))
    assert log[6][0] == "fit_transform" and log[6][1].shape == (20, 1)


class CountedTruth:
    """Answers its truth from a list (the last answer repeats); an exception in
    the list is raised instead."""

    def __init__(self, *answers):
        self.answers = list(answers)
        self.asked = 0

    def __bool__(self):
        answer = self.answers[min(self.asked, len(self.answers) - 1)]
        self.asked += 1
        if isinstance(answer, Exception):
            raise answer
        return answer


def test_mapflag_truth_is_asked_twice():
    X, Y = data(20)
    flag = CountedTruth(False)
    _, _, info = Corvanta(X, Y, {"mapflag": flag, "figflag": False})
    assert flag.asked == 2
    assert info["scalerX"] is None


# ------------------------------------------------------------- the figure gate


@pytest.mark.parametrize("figflag", [False, 0, None, ""])
def test_false_figflag_draws_nothing(capsys, monkeypatch, tmp_path, figflag):
    monkeypatch.chdir(tmp_path)
    X, Y = data(30)
    before = plt.get_fignums()
    expected = reference(X, Y, {"figflag": False})
    Corvanta(X, Y, {"figflag": figflag})
    assert capsys.readouterr().out == expected["printed"]
    assert plt.get_fignums() == before
    assert list(tmp_path.iterdir()) == []


@pytest.mark.filterwarnings("ignore::UserWarning")
def test_truthy_figflag_runs_the_figure_stage_after_the_report(capsys, monkeypatch, tmp_path):
    monkeypatch.chdir(tmp_path)
    plt.close("all")
    X, Y = data(30)
    expected = reference(X, Y, {"figflag": False})
    try:
        _, _, info = Corvanta(X, Y, {"figflag": "off"})
        assert len(plt.get_fignums()) == 4
    finally:
        plt.close("all")
    out = capsys.readouterr().out
    assert out.startswith(expected["printed"]) and out != expected["printed"]
    assert (tmp_path / "figure").is_dir()
    assert list(info) == INFO_KEYS


# ------------------------------------------------------------- failures


class NoFormat:
    def __format__(self, spec):
        raise RuntimeError("no text for this value")


class CopiesToNumber:
    def __len__(self):
        return 10

    def copy(self):
        return 5


class FlatToTuple:
    def __len__(self):
        return 10

    def ravel(self):
        return (1.0,) * 10


X10, Y10 = data(10)
X12, _ = data(12)
X5, _ = data(5)
X1, Y1 = data(1)

FAILURES = [
    # id, X, Y, options, exception, message fragment, own entries, printed
    ("X-None", None, Y10, None, ValueError, "输入数据X不能为空", [76], ""),
    ("X-no-rows", np.empty((0, 3)), Y10, None, ValueError, "输入数据X不能为空", [76], ""),
    ("X-and-Y-None", None, None, None, ValueError, "输入数据X不能为空", [76], ""),
    ("Y-None", X10, None, None, ValueError, "输出数据Y不能为空", [78], ""),
    ("Y-empty", X10, np.array([]), None, ValueError, "输出数据Y不能为空", [78], ""),
    ("X-no-length", 5, Y10, None, TypeError, "has no len", [75], ""),
    ("Y-zero-dim", X10, np.array(1.0), None, TypeError, "unsized", [77], ""),
    ("Y-ragged", X10, [[1.0]] * 9 + [[1.0, 2.0]], None, ValueError, "inhomogeneous", [88], ""),
    ("rTrain-str", X10, Y10, {"rTrain": "a"}, TypeError, "'<' not supported", [123], opening()),
    ("rTrain-None", X10, Y10, {"rTrain": None}, TypeError, "'<' not supported", [123], opening()),
    ("rTrain-nan", X10, Y10, {"rTrain": math.nan}, ValueError, "NaN", [126], opening()),
    ("rTrain-minus-inf", X10, Y10, {"rTrain": -math.inf}, OverflowError, "infinity", [124], opening()),
    (
        "mapflag-array",
        X10, Y10, {"mapflag": np.array([1, 2])}, ValueError, "truth value", [113], opening(),
    ),
    ("kernel-format", X10, Y10, {"kernel": NoFormat()}, RuntimeError, "no text", [104],
     "=== SVM回归预测 ===\n"),
    ("X-one-dimensional", Y10, Y10, None, ValueError, "2D array", [116], opening()),
    ("Y-text", X10, np.array(list("abcdefghij")), None, ValueError, "could not convert", [117],
     opening()),
    ("X-without-copy", tuple(X10), Y10, {"mapflag": False}, AttributeError, "copy", [119],
     opening()),
    ("Y-flat-without-copy", X10, FlatToTuple(), {"mapflag": False}, AttributeError, "copy", [120],
     opening()),
    ("X-copy-unsliceable", CopiesToNumber(), Y10, {"mapflag": False}, TypeError,
     "'int' object is unsliceable", [128], opening()),
    ("kernel-unknown", X10, Y10, {"kernel": "nope"}, ValueError, "kernel", [146],
     opening(kernel="nope") + counts(7, 3) + TRAINING),
    ("C-negative", X10, Y10, {"C": -1}, ValueError, "'C'", [146],
     opening(C="-1") + counts(7, 3) + TRAINING),
    ("C-None", X10, Y10, {"C": None}, ValueError, "'C'", [146],
     opening(C="None") + counts(7, 3) + TRAINING),
    ("no-training-samples", X10, Y10, {"rTrain": 0.05}, ValueError, "0 sample", [146],
     opening() + counts(0, 10) + TRAINING),
    ("single-sample", X1, Y1, None, ValueError, "0 sample", [146],
     opening() + counts(0, 1) + TRAINING),
    ("no-test-samples", X10, Y10, {"rTrain": 10}, ValueError, "0 sample", [150],
     opening() + counts(10, 0) + TRAINING + TRAINED),
    ("X-shorter-than-Y", X5, Y10, None, ValueError, "X有5行, Y有10个值", [90], ""),
]


@pytest.mark.parametrize(
    "X, Y, options, error, fragment, lines, printed",
    [f[1:] for f in FAILURES],
    ids=[f[0] for f in FAILURES],
)
def test_failure(capsys, X, Y, options, error, fragment, lines, printed):
    if options is not None:
        options = {**options, **NO_FIGURES}
    with pytest.raises(error) as excinfo:
        Corvanta(X, Y, options)
    assert fragment in str(excinfo.value)
    # One entry of Corvanta's own, directly below the caller.
    assert own_entries(excinfo.value) == [("Corvanta.Corvanta", line) for line in lines]
    assert entries(excinfo.value)[0] == ("Corvanta", "Corvanta.Corvanta", lines[0])
    assert capsys.readouterr().out == printed


@pytest.mark.parametrize("X, Y", [(None, Y10), (X10, None), (X10, np.array([]))])
def test_emptiness_error_is_the_builtin_value_error(X, Y):
    with pytest.raises(ValueError) as excinfo:
        Corvanta(X, Y)
    assert type(excinfo.value) is ValueError
    assert len(excinfo.value.args) == 1
    # Raised by the module itself, so nothing lies below its entry.
    (last,) = entries(excinfo.value)
    assert last[0] == "Corvanta"


def test_samples_of_different_lengths_are_refused_before_any_output(capsys):
    # Without the check both blocks would train and predict, and only the
    # test evaluation would fail, in NumPy.
    with pytest.raises(ValueError) as excinfo:
        Corvanta(X12, Y10, NO_FIGURES)
    assert str(excinfo.value) == "输入数据X与输出数据Y的样本数不一致: X有12行, Y有10个值"
    assert entries(excinfo.value) == [("Corvanta", "Corvanta.Corvanta", 90)]
    assert capsys.readouterr().out == ""


# ------------------------------------------------------------- injected failures
#
# Every step that can fail without the interpreter running out of memory, made
# to fail by a stand-in that raises at its n-th call, comparison or item read.


class Refused(Exception):
    """What the stand-ins raise: no library raises it, so it cannot come from elsewhere."""


class FailsOnCall:
    """Calls `target`, except that its n-th call raises Refused."""

    def __init__(self, target, nth):
        self.target, self.nth, self.calls = target, nth, 0

    def __call__(self, *args, **kwargs):
        self.calls += 1
        if self.calls == self.nth:
            raise Refused(f"call {self.nth} refused")
        return self.target(*args, **kwargs)


def with_failing_method(obj, name, nth):
    """`obj` whose method `name` raises at its n-th call (an instance attribute
    shadows the class's method)."""
    setattr(obj, name, FailsOnCall(getattr(obj, name), nth))
    return obj


class Collides:
    """A key that hashes like `name` and refuses every comparison: looking
    `name` up in a dict that holds it raises."""

    def __init__(self, name):
        self.hash = hash(name)

    def __hash__(self):
        return self.hash

    def __eq__(self, other):
        raise Refused("key comparison refused")


class Slices:
    """Sliceable like a list of ten rows; its n-th slice raises."""

    def __init__(self, nth):
        self.nth, self.reads = nth, 0

    def __len__(self):
        return 10

    def __getitem__(self, key):
        self.reads += 1
        if self.reads == self.nth:
            raise Refused(f"slice {self.nth} refused")
        return Slices(0)


class CopiesTo:
    """X (or the flat Y) of X20's length whose copy is `made`; mapflag false copies it."""

    def __init__(self, made):
        self.made = made

    def __len__(self):
        return 20

    def copy(self):
        return self.made

    def ravel(self):
        return self


X20, Y20 = data(20)
# What a call on X20, Y20 prints up to each step, with the default settings.
BEFORE_SCALING = opening()
BEFORE_TRAINING = opening() + counts(14, 6) + TRAINING
AFTER_TRAINING = BEFORE_TRAINING + TRAINED


def collides(name):
    def setup(monkeypatch):
        options = {Collides(name): 0}
        if name != "figflag":  # the call fails before the figure stage anyway
            options["figflag"] = False
        return X20, Y20, options
    return setup


def stand_in(attr, make):
    """Binds the module global `attr` to `make()` for the call."""
    def setup(monkeypatch):
        monkeypatch.setattr(module, attr, make())
        return X20, Y20, {"figflag": False}
    return setup


def failing_scaler(method, nth):
    return stand_in("MinMaxScaler", lambda: lambda **kw: with_failing_method(
        MinMaxScaler(**kw), method, nth))


def failing_model(method, nth):
    return stand_in("SVR", lambda: lambda **kw: with_failing_method(SVR(**kw), method, nth))


def failing_evaluator(nth):
    return stand_in("EvaRegEffect", lambda: FailsOnCall(module.EvaRegEffect, nth))


def evaluator_results(train, test):
    return stand_in("EvaRegEffect", lambda: (lambda results: lambda *a: next(results))(
        iter([train, test])))


def without_evaluator(monkeypatch):
    monkeypatch.delattr(module, "EvaRegEffect")
    return X20, Y20, {"figflag": False}


def options(make):
    """`make()` gives the options (and X, Y when not X20, Y20), made anew for each
    run since the stand-ins count."""
    def setup(monkeypatch):
        values = make()
        return values.pop("X", X20), values.pop("Y", Y20), {"figflag": False, **values}
    return setup


def unscaled(make):
    return options(lambda: {"mapflag": False, **make()})


TRAIN_HEADING = "\n=== 训练集性能评估 ===\n"
TEST_HEADING = "\n=== 测试集性能评估 ===\n"
ONES = "MAE:   1.0000\nMSE:   1.0000\nRMSE:  1.0000\nMAPE:  1.0000%\nR2:    1.0000\n"
ONES_LINES = ONES.splitlines(True)

# "..." in the entries: the exception came from Python code below the module's
# entry (a stand-in or a library); without it the module raised it itself.
INJECTED = [
    # id, setup, exception, message fragment, entries, printed
    *[(f"option-{name}", collides(name), Refused, "comparison", [line, ...], "")
      for line, name in zip(range(94, 102), DEFAULTS)],
    ("first-scaler", stand_in("MinMaxScaler", lambda: FailsOnCall(MinMaxScaler, 1)),
     Refused, "call 1", [114, ...], BEFORE_SCALING),
    ("second-scaler", stand_in("MinMaxScaler", lambda: FailsOnCall(MinMaxScaler, 2)),
     Refused, "call 2", [115, ...], BEFORE_SCALING),
    ("X-fit-transform", failing_scaler("fit_transform", 1),
     Refused, "call 1", [116, ...], BEFORE_SCALING),
    ("X-slice-train", unscaled(lambda: dict(X=CopiesTo(Slices(1)))),
     Refused, "slice 1", [128, ...], BEFORE_SCALING),
    ("Y-slice-train", unscaled(lambda: dict(Y=CopiesTo(Slices(1)))),
     Refused, "slice 1", [129, ...], BEFORE_SCALING),
    ("X-slice-test", unscaled(lambda: dict(X=CopiesTo(Slices(2)))),
     Refused, "slice 2", [130, ...], BEFORE_SCALING),
    ("Y-slice-test", unscaled(lambda: dict(Y=CopiesTo(Slices(2)))),
     Refused, "slice 2", [131, ...], BEFORE_SCALING),
    ("Y-copy-unsliceable", unscaled(lambda: dict(Y=CopiesTo(5))), TypeError,
     "'int' object is unsliceable", [129], BEFORE_SCALING),
    ("regressor-construction", stand_in("SVR", lambda: FailsOnCall(SVR, 1)),
     Refused, "call 1", [138, ...], BEFORE_TRAINING),
    ("fit", failing_model("fit", 1), Refused, "call 1", [146, ...], BEFORE_TRAINING),
    ("predict-test", failing_model("predict", 1), Refused, "call 1", [150, ...],
     AFTER_TRAINING),
    ("predict-train", failing_model("predict", 2), Refused, "call 2", [151, ...],
     AFTER_TRAINING),
    ("mapflag-undecidable-again",
     options(lambda: dict(mapflag=CountedTruth(True, Refused("no truth")))),
     Refused, "no truth", [154, ...], AFTER_TRAINING),
    # Scaling was skipped, so there is no scaler to go back with.
    ("mapflag-changing-its-mind", options(lambda: dict(mapflag=CountedTruth(False, True))),
     AttributeError, "inverse_transform", [155], AFTER_TRAINING),
    *[(f"back-transform-{nth}", failing_scaler("inverse_transform", nth), Refused,
       f"call {nth}", [line, ...], AFTER_TRAINING)
      for nth, line in zip(range(1, 5), range(155, 159))],
    ("evaluator-missing", without_evaluator, NameError, "name 'EvaRegEffect' is not defined",
     [167], AFTER_TRAINING),
    ("evaluation-train", failing_evaluator(1), Refused, "call 1", [167, ...], AFTER_TRAINING),
    ("evaluation-test", failing_evaluator(2), Refused, "call 2", [168, ...], AFTER_TRAINING),
    ("report-train-MAE", evaluator_results(["x", 1, 1, 1, 1], [1] * 5), ValueError,
     "Unknown format code", [171], AFTER_TRAINING + TRAIN_HEADING),
    ("report-train-MAPE", evaluator_results([1, 1, 1, "x", 1], [1] * 5), ValueError,
     "Unknown format code", [174], AFTER_TRAINING + TRAIN_HEADING + "".join(ONES_LINES[:3])),
    ("report-test-R2", evaluator_results([1] * 5, [1, 1, 1, 1]), IndexError,
     "index out of range", [182],
     AFTER_TRAINING + TRAIN_HEADING + ONES + TEST_HEADING + "".join(ONES_LINES[:4])),
    ("figflag-undecidable", options(lambda: dict(figflag=np.array([1, 2]))),
     ValueError, "truth value", [185], None),
]


def check_entries(exc, expected):
    """The module's entries are `expected` (a bare line is one of Corvanta's);
    the first entry below the caller is the module's own."""
    own = [("Corvanta.Corvanta", e) if isinstance(e, int) else e
           for e in expected if e is not ...]
    assert own_entries(exc) == own
    assert entries(exc)[0] == ("Corvanta",) + own[0]
    if ... not in expected:
        assert [name for file, name, line in entries(exc)] == [name for name, _ in own]


@pytest.mark.parametrize(
    "setup, error, fragment, expected, printed",
    [f[1:] for f in INJECTED],
    ids=[f[0] for f in INJECTED],
)
def test_injected_failure(capsys, monkeypatch, tmp_path, setup, error, fragment, expected,
                          printed):
    monkeypatch.chdir(tmp_path)
    X, Y, options = setup(monkeypatch)
    if printed is None:  # the whole report
        printed = reference(X, Y, {"figflag": False})["printed"]
    with pytest.raises(error) as excinfo:
        Corvanta(X, Y, options)
    assert type(excinfo.value) is error
    assert fragment in str(excinfo.value)
    check_entries(excinfo.value, expected)
    assert capsys.readouterr().out == printed
    assert list(tmp_path.iterdir()) == []


class Console:
    """Standard output whose n-th write raises; keeps what was written before."""

    def __init__(self, nth):
        self.nth, self.writes, self.text = nth, 0, []

    def write(self, text):
        self.writes += 1
        if self.writes == self.nth:
            raise Refused(f"write {self.nth} refused")
        self.text.append(text)
        return len(text)

    def flush(self):
        pass


def printed_lines(expected):
    """The text of each print of a call with figures, in order."""
    report = []
    for heading, key in (("训练集性能评估", "indTrain"), ("测试集性能评估", "indTest")):
        report += block(heading, expected[key]).splitlines(True)
    lines = (opening().splitlines(True) + [counts(14, 6), TRAINING, TRAINED] + report
             + ["\n图片已保存到 figure 文件夹\n"])
    # A leading line break belongs to the print of the text it starts.
    merged = []
    for line in lines:
        if merged and merged[-1] == "\n":
            merged[-1] += line
        else:
            merged.append(line)
    return merged


PRINT_LINES = [103, 104, 105, 106, 133, 136, 147, *range(170, 176), *range(177, 183), 310]


@pytest.mark.parametrize("part", ["text", "line-break"])
@pytest.mark.parametrize("index", range(len(PRINT_LINES)), ids=[str(n) for n in PRINT_LINES])
@pytest.mark.filterwarnings("ignore::UserWarning")
def test_failing_console_write(monkeypatch, tmp_path, index, part):
    # print writes the text, then the line break: either write can fail.
    monkeypatch.chdir(tmp_path)
    expected = printed_lines(reference(X20, Y20, {"figflag": False}))
    assert len(expected) == len(PRINT_LINES)
    console = Console(2 * index + (1 if part == "text" else 2))
    monkeypatch.setattr(sys, "stdout", console)
    try:
        with pytest.raises(Refused) as excinfo:
            Corvanta(X20, Y20)
    finally:
        plt.close("all")
    check_entries(excinfo.value, [PRINT_LINES[index], ...])
    written = "".join(expected[:index])
    if part == "line-break":
        written += expected[index][:-1]
    assert "".join(console.text) == written
    # The closing line is the last print: all four files were written before it.
    if PRINT_LINES[index] == 310:
        assert sorted(p.name for p in (tmp_path / "figure").iterdir()) == [
            f"图{i}.png" for i in range(1, 5)]
    else:
        assert list(tmp_path.iterdir()) == []


# ------------------------------------------------------------- the caller's objects


def test_callers_options_and_data_are_left_alone():
    X, Y = data(30)
    column = Y.reshape(-1, 1)
    values = ("linear", False)
    options = {"kernel": values[0], "figflag": values[1]}
    X_before, column_before = X.copy(), column.copy()
    Corvanta(X, column, options)
    assert list(options) == ["kernel", "figflag"]
    assert options["kernel"] is values[0] and options["figflag"] is values[1]
    np.testing.assert_array_equal(X, X_before)
    np.testing.assert_array_equal(column, column_before)
    assert column.shape == (30, 1)


def test_failures_leave_options_alone():
    options = {"rTrain": "a"}
    with pytest.raises(TypeError):
        Corvanta(X10, Y10, options)
    assert options == {"rTrain": "a"}


REPEATS = 300


@pytest.mark.parametrize(
    "options",
    [
        {"figflag": False},
        {"figflag": False, "mapflag": False},
        {"figflag": False, "kernel": "nope"},
        {"figflag": False, "rTrain": "a"},
        {"figflag": False, "rTrain": 20},
    ],
    ids=["scaled", "unscaled", "refused-kernel", "bad-rTrain", "empty-test"],
)
def test_reference_counts_are_unchanged_by_repeated_calls(capsys, options):
    X, Y = data(20)
    gc.collect()
    before = [sys.getrefcount(o) for o in (X, Y, options)]
    for _ in range(REPEATS):
        try:
            Corvanta(X, Y, options)
        except (ValueError, TypeError):
            pass
    gc.collect()
    capsys.readouterr()
    assert [sys.getrefcount(o) for o in (X, Y, options)] == before


def test_reference_counts_after_the_mismatch_failure(capsys):
    Y = Y10.copy()
    X = X12.copy()
    gc.collect()
    before = [sys.getrefcount(X), sys.getrefcount(Y)]
    for _ in range(REPEATS):
        try:
            Corvanta(X, Y, NO_FIGURES)
        except ValueError:
            pass
    gc.collect()
    capsys.readouterr()
    assert [sys.getrefcount(X), sys.getrefcount(Y)] == before


# ------------------------------------------------------------- the demo


def test_demo_prints_the_report_and_writes_the_figures(tmp_path):
    from sklearn.datasets import load_diabetes

    demo = Path(__file__).resolve().parent.parent / "examples" / "demo.py"
    env = {k: v for k, v in os.environ.items() if k not in ("MPLBACKEND", "DISPLAY")}
    proc = subprocess.run(
        [sys.executable, str(demo)], capture_output=True, text=True, cwd=tmp_path, env=env,
        timeout=300,
    )
    assert proc.returncode == 0, proc.stderr
    diabetes = load_diabetes()
    expected = reference(diabetes.data, diabetes.target, {})
    assert proc.stdout.startswith(expected["printed"])
    assert "Samples: 442 (10 features), trained on 309, tested on 133" in proc.stdout
    assert sorted(p.name for p in (tmp_path / "figure").iterdir()) == [
        f"图{i}.png" for i in range(1, 5)
    ]
