"""Long runs of both functions and of the function type's attributes: nothing
that a call or an attribute write allocates or references may outlive it."""

import collections
import gc
import sys
import tracemalloc
import warnings
from contextlib import contextmanager, redirect_stdout

import numpy as np
import pytest

import Corvanta as module
from Corvanta import Corvanta, EvaRegEffect

pytestmark = pytest.mark.slow

# Traced memory may move a little between two quiet points even without any
# leak: free lists, dict resizes and the allocator's bookkeeping settle in
# steps of a few hundred bytes. A leak of one object per call adds at least
# 16 bytes per call, so thousands of calls exceed this bound many times over.
MEMORY_SLACK = 16 * 1024
# Each fit goes through NumPy, whose caches of freed small buffers and shape
# arrays keep filling for the first hundred or so fits (a few KiB in all).
# One leaked working array of a call (the scaled 200 x 10 features alone are
# 16 KiB) would pass this bound within a few calls.
CORVANTA_MEMORY_SLACK = 64 * 1024
# Nothing in the process may keep a reference to an argument after a call:
# counts must come back exactly.
REFCOUNT_SLACK = 0

EVA_CALLS = 20_000
FAILING_CALLS = 5_000
ATTRIBUTE_ROUNDS = 5_000
CORVANTA_CALLS = 30
WARMUP = 50

METRICS = ["MAE", "MSE", "RMSE", "MAPE", "R2"]


@contextmanager
def tracing():
    started = not tracemalloc.is_tracing()
    if started:
        tracemalloc.start()
    try:
        yield
    finally:
        if started:
            tracemalloc.stop()


def quiet_point(objects):
    """Reference counts of `objects` and traced memory, once cycles are gone."""
    gc.collect()
    return [sys.getrefcount(o) for o in objects], tracemalloc.get_traced_memory()[0]


def assert_steady(run, watched, repeat, warmup=WARMUP, slack=MEMORY_SLACK):
    """Runs `run` `repeat` times after a warm-up; memory and the reference
    counts of `watched` must come back to where they were after the warm-up."""
    with tracing():
        for _ in range(warmup):
            run()
        refs_before, memory_before = quiet_point(watched)
        for _ in range(repeat):
            run()
        refs_after, memory_after = quiet_point(watched)
    grown = [
        (i, type(o).__name__, b, a)
        for i, (o, b, a) in enumerate(zip(watched, refs_before, refs_after))
        if abs(a - b) > REFCOUNT_SLACK
    ]
    assert grown == [], "reference counts changed (index, type, before, after)"
    assert memory_after - memory_before <= slack, (
        f"traced memory grew by {memory_after - memory_before} bytes over {repeat} runs"
    )


class Sink:
    """A stdout that keeps nothing but a count of what was written."""

    def __init__(self):
        self.chars = 0

    def write(self, text):
        self.chars += len(text)
        return len(text)

    def flush(self):
        pass


# ------------------------------------------------------------ EvaRegEffect


def test_eva_reg_effect_calls_leave_nothing_behind():
    real = np.linspace(1.0, 3.0, 40).reshape(-1, 1)
    fore = np.linspace(1.1, 2.9, 40)
    names = list(METRICS) + ["unknown"]
    sink = Sink()
    expected = EvaRegEffect(real, fore, names[:5])

    def run():
        out = EvaRegEffect(realData=real, foreData=fore, indNames=names)
        assert out.shape == (6,)

    with redirect_stdout(sink):
        assert_steady(run, [real, fore, names, *names], EVA_CALLS)
    # The unknown name printed its warning on every call.
    assert sink.chars == (EVA_CALLS + WARMUP) * len("警告: 未知的评价指标 unknown\n")
    np.testing.assert_array_equal(EvaRegEffect(real, fore, names)[:5], expected)


# ------------------------------------------------------------ failing calls

A = np.arange(6.0)
B = np.arange(6.0) + 1.0
LIST = [1, 2]
ORDERED = collections.OrderedDict()
NAMES = ["MAE"]
TUPLE_NAMES = ("MAE",)
RAGGED = [[1.0], [2.0, 3.0]]


class Unequal(str):
    """A keyword name whose comparisons raise."""

    __hash__ = str.__hash__

    def __eq__(self, other):
        raise LookupError("compared")


BAD_KEY = Unequal("Y")
WATCHED = [A, B, LIST, ORDERED, NAMES, TUPLE_NAMES, RAGGED, BAD_KEY, Corvanta, EvaRegEffect]

call_slot = type(Corvanta).__call__

FAILURES = [
    ("C-too-many", lambda: Corvanta(A, B, None, A), TypeError,
     "Corvanta() takes at most 3 positional arguments (4 given)"),
    ("C-too-few", lambda: Corvanta(A), TypeError,
     "Corvanta() takes at least 2 positional arguments (1 given)"),
    ("C-none", lambda: Corvanta(), TypeError,
     "Corvanta() takes at least 2 positional arguments (0 given)"),
    ("C-missing-X", lambda: Corvanta(Y=B, options=None), TypeError,
     "Corvanta() takes at least 2 positional arguments (0 given)"),
    ("C-missing-Y", lambda: Corvanta(A, X=A), TypeError,
     "Corvanta() takes at least 2 positional arguments (1 given)"),
    ("C-unexpected", lambda: Corvanta(A, B, bogus=LIST), TypeError,
     "Corvanta() got an unexpected keyword argument 'bogus'"),
    ("C-duplicate", lambda: Corvanta(A, B, X=A), TypeError,
     "Corvanta() got multiple values for keyword argument 'X'"),
    ("C-options-list", lambda: Corvanta(A, B, LIST), TypeError,
     "Argument 'options' has incorrect type (expected dict, got list)"),
    ("C-options-subclass", lambda: Corvanta(A, B, options=ORDERED), TypeError,
     "Argument 'options' has incorrect type (expected dict, got collections.OrderedDict)"),
    ("C-compare-raises", lambda: Corvanta(A, **{BAD_KEY: B}), LookupError, "compared"),
    ("C-call-slot", lambda: call_slot(Corvanta, A, B, None, A), TypeError,
     "Corvanta() takes at most 3 positional arguments (4 given)"),
    ("C-call-slot-keywords", lambda: call_slot(Corvanta, A, **{"Y": B, "X": A, "z": LIST}),
     TypeError, "Corvanta() got multiple values for keyword argument 'X'"),
    ("C-no-X", lambda: Corvanta(None, B), ValueError, "输入数据X不能为空"),
    ("C-no-Y", lambda: Corvanta(A, B[:0]), ValueError, "输出数据Y不能为空"),
    ("C-Y-ragged", lambda: Corvanta(A, RAGGED), ValueError, None),
    ("C-count-mismatch", lambda: Corvanta(A, LIST), ValueError,
     "输入数据X与输出数据Y的样本数不一致: X有6行, Y有2个值"),
    ("E-too-few", lambda: EvaRegEffect(A, B), TypeError,
     "EvaRegEffect() takes exactly 3 positional arguments (2 given)"),
    ("E-too-many", lambda: EvaRegEffect(A, B, NAMES, A, B), TypeError,
     "EvaRegEffect() takes exactly 3 positional arguments (5 given)"),
    ("E-missing", lambda: EvaRegEffect(realData=A, foreData=B), TypeError,
     "EvaRegEffect() takes exactly 3 positional arguments (2 given)"),
    ("E-unexpected", lambda: EvaRegEffect(A, B, NAMES, names=NAMES), TypeError,
     "EvaRegEffect() got an unexpected keyword argument 'names'"),
    ("E-duplicate", lambda: EvaRegEffect(A, B, NAMES, realData=A), TypeError,
     "EvaRegEffect() got multiple values for keyword argument 'realData'"),
    ("E-names-tuple", lambda: EvaRegEffect(A, B, TUPLE_NAMES), TypeError,
     "Argument 'indNames' has incorrect type (expected list, got tuple)"),
    ("E-names-none", lambda: EvaRegEffect(A, B, indNames=None), TypeError,
     "Argument 'indNames' has incorrect type (expected list, got NoneType)"),
    ("E-keywords-not-str", lambda: call_slot(EvaRegEffect, A, B, **{1: NAMES}), TypeError,
     "keywords must be strings"),
    ("E-ragged", lambda: EvaRegEffect(RAGGED, B, NAMES), ValueError, None),
    ("E-shapes", lambda: EvaRegEffect(A, B[:4], NAMES), ValueError,
     "真实值与预测值的元素个数不一致: realData有6个值, foreData有4个值"),
    ("E-list-sizes", lambda: EvaRegEffect(LIST, B, NAMES), ValueError,
     "真实值与预测值的元素个数不一致: realData有2个值, foreData有6个值"),
]


@pytest.mark.parametrize(
    "call, error, message", [row[1:] for row in FAILURES], ids=[row[0] for row in FAILURES]
)
def test_failing_calls_leave_nothing_behind(call, error, message):
    def run():
        with pytest.raises(error) as info:
            call()
        if message is not None:
            assert str(info.value) == message

    assert_steady(run, WATCHED, FAILING_CALLS)


# ------------------------------------------------------ function attributes

DOC = "replacement docstring"
NAME = type("Label", (str,), {})("renamed")
QUALNAME = "Somewhere.renamed"
VALUE = object()
NEW_DICT = type("Attrs", (dict,), {})(extra=VALUE)
DEFAULTS = ({"kernel": "linear"},)
KWDEFAULTS = {"options": VALUE}
ANNOTATIONS = {"return": "nothing"}
NOT_STR = 5.5
NOT_DICT = [VALUE]


def rejected(f, attr, value, message):
    with pytest.raises(TypeError) as info:
        if value is delattr:
            delattr(f, attr)
        else:
            setattr(f, attr, value)
    assert str(info.value) == message


def write_round(f, saved):
    """Every kind of write once, each undone so the function ends as it began."""
    f.__doc__ = DOC
    assert f.__doc__ is DOC
    del f.__doc__
    assert f.__doc__ is None
    f.__doc__ = saved["__doc__"]

    f.__name__ = NAME
    assert f.__name__ is NAME
    f.__name__ = saved["__name__"]
    f.__qualname__ = QUALNAME
    f.__qualname__ = saved["__qualname__"]
    f.__module__ = VALUE
    f.__module__ = saved["__module__"]

    f.__dict__["extra"] = VALUE
    assert f.extra is VALUE
    del f.__dict__["extra"]
    f.extra = VALUE
    del f.extra
    f.__dict__ = NEW_DICT
    assert f.extra is VALUE
    f.__dict__ = saved["__dict__"]

    f.__defaults__ = DEFAULTS
    assert f.__defaults__ is DEFAULTS
    del f.__defaults__
    assert f.__defaults__ is None
    f.__defaults__ = saved["__defaults__"]
    f.__kwdefaults__ = KWDEFAULTS
    f.__kwdefaults__ = saved["__kwdefaults__"]
    f.__annotations__ = ANNOTATIONS
    f.__annotations__ = saved["__annotations__"]

    rejected(f, "__name__", NOT_STR, "__name__ must be set to a string object")
    rejected(f, "__name__", delattr, "__name__ must be set to a string object")
    rejected(f, "__qualname__", None, "__qualname__ must be set to a string object")
    rejected(f, "__dict__", NOT_DICT, "setting function's dictionary to a non-dict")
    rejected(f, "__dict__", delattr, "function's dictionary may not be deleted")
    rejected(f, "__defaults__", NOT_DICT, "__defaults__ must be set to a tuple object")
    rejected(f, "__kwdefaults__", NOT_DICT, "__kwdefaults__ must be set to a dict object")
    rejected(f, "__annotations__", NOT_DICT, "__annotations__ must be set to a dict object")
    with pytest.raises(AttributeError):
        f.__code__ = VALUE


SAVED_ATTRS = ["__doc__", "__name__", "__qualname__", "__module__", "__dict__",
               "__defaults__", "__kwdefaults__", "__annotations__"]


@pytest.mark.parametrize("f", [Corvanta, EvaRegEffect], ids=["Corvanta", "EvaRegEffect"])
def test_attribute_writes_leave_nothing_behind(f):
    saved = {attr: getattr(f, attr) for attr in SAVED_ATTRS}
    watched = [DOC, NAME, QUALNAME, VALUE, NEW_DICT, DEFAULTS, KWDEFAULTS, ANNOTATIONS,
               NOT_STR, NOT_DICT, *saved.values()]
    try:
        with warnings.catch_warnings():
            # Each accepted write of the defaults warns that calls ignore it.
            warnings.simplefilter("ignore", RuntimeWarning)
            assert_steady(lambda: write_round(f, saved), watched, ATTRIBUTE_ROUNDS)
    finally:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", RuntimeWarning)
            for attr, value in saved.items():
                setattr(f, attr, value)
    assert all(getattr(f, attr) is value for attr, value in saved.items())


# ---------------------------------------------------------------- Corvanta


def test_corvanta_calls_without_figures_leave_nothing_behind():
    from sklearn.datasets import load_diabetes

    X, Y = load_diabetes(return_X_y=True)
    X, Y = X[:200], Y[:200].reshape(-1, 1)
    C = 2.5
    options = {"figflag": False, "C": C, "kernel": "rbf"}
    sink = Sink()
    figures = module.plt.get_fignums()

    def run():
        fore, fore_train, info = Corvanta(X, Y, options)
        assert fore.shape == (60,) and fore_train.shape == (140,)
        assert info["model"].C is C

    with redirect_stdout(sink):
        assert_steady(run, [X, Y, options, C, *options.values()], CORVANTA_CALLS,
                      warmup=20, slack=CORVANTA_MEMORY_SLACK)
    assert sink.chars > 0
    assert options == {"figflag": False, "C": C, "kernel": "rbf"}
    assert module.plt.get_fignums() == figures
