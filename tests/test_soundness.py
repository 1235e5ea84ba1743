"""Paths off the ordinary call: function objects that the garbage collector
cleared or that a failed load left behind, traceback entries built under a
hostile namespace, global lookups whose dict watcher other code cleared,
inputs whose sample counts disagree, and targets without a `ravel` method.
Whatever can crash the interpreter runs in a child."""

import gc
import io
import os
import subprocess
import sys
import traceback
import types
from contextlib import redirect_stdout

import matplotlib

matplotlib.use("Agg")

import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
import pytest  # noqa: E402

import Corvanta as module  # noqa: E402
from Corvanta import Corvanta, EvaRegEffect  # noqa: E402

# No CJK font is needed to compare what is drawn.
pytestmark = pytest.mark.filterwarnings("ignore:Glyph .* missing from font")

ALL = ["MAE", "MSE", "RMSE", "MAPE", "R2"]
NO_FIGURES = {"figflag": False}
INFO_KEYS = ["model", "scalerX", "scalerY", "YTest", "YTrain", "indTrain", "indTest"]


def entries(exc):
    return [(f.lineno, f.name) for f in traceback.extract_tb(exc.__traceback__)
            if f.filename == "Corvanta"]


def data(n, features=2):
    t = np.linspace(0.0, 1.0, n)
    X = np.column_stack([t, np.cos(3.0 * t)])[:, :features]
    Y = 2.0 + np.sin(4.0 * t) + t
    return X, Y


def count_message(rows, values):
    return f"输入数据X与输出数据Y的样本数不一致: X有{rows}行, Y有{values}个值"


def size_message(real, fore):
    return f"真实值与预测值的元素个数不一致: realData有{real}个值, foreData有{fore}个值"


# ------------------------------------------------ function objects cleared by gc

# The weak reference is made while the cycle is finalised, after the collector
# has dealt with the weak references it knew of, so it still reaches the
# function while the collector clears it (the function, being older, is
# cleared first; clearing its dict frees the holder, whose weak-reference
# callback then runs).
CLEARED = """
import gc, weakref
import numpy as np
import Corvanta as module

name = {name!r}
f = getattr(module, name)
delattr(module, name)
seen = {{}}
keep = []

def attempt(key, action):
    try:
        seen[key] = action()
    except Exception as exc:
        seen[key] = ("raised", type(exc).__name__, str(exc))

class Holder:
    def __del__(self):
        to_f = weakref.ref(self.f)

        def callback(_):
            g = to_f()
            seen["alive"] = g is not None
            if g is None:
                return
            for attr in ("__qualname__", "__name__", "__module__", "__doc__", "__globals__",
                         "__defaults__", "__kwdefaults__", "__annotations__", "__dict__"):
                attempt(attr, lambda: getattr(g, attr))
            attempt("__code__", lambda: g.__code__.co_name)
            attempt("repr", lambda: repr(g).split(" at ")[0])
            attempt("reduce", lambda: g.__reduce__())
            args = ((np.ones(4), np.ones(4), ["MAE"]) if name == "EvaRegEffect"
                    else (np.ones((4, 1)), np.ones(4), {{"figflag": False}}))
            attempt("call", lambda: g(*args))
            attempt("call-binding-fails", lambda: g())
            attempt("call-slot", lambda: type(g).__call__(g, *args))

        keep.append(weakref.ref(self, callback))

holder = Holder()
holder.f = f
f.holder = holder
del holder, f
gc.collect()
print(repr(seen))
"""


@pytest.mark.parametrize("name", ["Corvanta", "EvaRegEffect"])
def test_function_cleared_by_the_collector_stays_readable_and_refuses_calls(run_python, name):
    seen = eval(run_python(CLEARED.format(name=name)).stdout)
    assert seen.pop("alive") is True, "the callback never reached the cleared function"
    refused = ("raised", "RuntimeError",
               f"{name}() cannot be called: the garbage collector has cleared this function object")
    assert seen.pop("call") == seen.pop("call-binding-fails") == seen.pop("call-slot") == refused
    # Names and code stay until deallocation; the namespace is gone first.
    assert {k: seen.pop(k) for k in ["__qualname__", "__name__", "__code__", "reduce", "repr",
                                     "__globals__"]} == {
        "__qualname__": name, "__name__": name, "__code__": name, "reduce": name,
        "repr": f"<function {name}", "__globals__": None}
    # The rest, cleared or not yet, reads without an error.
    assert not [v for v in seen.values() if type(v) is tuple and v[:1] == ("raised",)], seen


# -------------------------------------------- function objects of a failed load

# A stand-in for sklearn.preprocessing plants, in the namespace being loaded, a
# key that collides with a name stored after line 26 and refuses comparison.
FAILED_LOAD = """
import sys, traceback, types
import numpy as np
import matplotlib.pyplot, sklearn.svm, sklearn.preprocessing

real = sys.modules["sklearn.preprocessing"]
planted = {{}}

class Collide:
    def __hash__(self):
        return hash({collide!r})
    def __eq__(self, other):
        raise LookupError("planted key")

def __getattr__(attr):
    if attr == "MinMaxScaler" and not planted:
        planted["ns"] = sys.modules["Corvanta"].__dict__
        planted["ns"][Collide()] = None
    return getattr(real, attr)

stand_in = types.ModuleType("sklearn.preprocessing")
stand_in.__getattr__ = __getattr__
sys.modules["sklearn.preprocessing"] = stand_in
try:
    import Corvanta
except LookupError as exc:
    load = [(f.lineno, f.name) for f in traceback.extract_tb(exc.__traceback__)
            if f.filename == "Corvanta"]
else:
    raise AssertionError("the load did not fail")
finally:
    sys.modules["sklearn.preprocessing"] = real
assert "Corvanta" not in sys.modules
ns = planted.pop("ns")

def outcomes(f):
    args = ((np.ones(4), np.ones(4), ["MAE"]) if f.__name__ == "EvaRegEffect"
            else (np.ones((4, 1)), np.ones(4), {{"figflag": False}}))
    result = []
    for call in (lambda: f(*args), lambda: f(), lambda: f(None, None, None, None),
                 lambda: type(f).__call__(f, *args)):
        try:
            call()
            result.append("returned")
        except Exception as exc:
            own = [f for f in traceback.extract_tb(exc.__traceback__) if f.filename == "Corvanta"]
            result.append((type(exc).__name__, str(exc), own))
    return result

left = {{k: v for k, v in ns.items() if type(k) is str and k in ("Corvanta", "EvaRegEffect")}}
before = {{name: outcomes(f) for name, f in left.items()}}
# A later load succeeds with functions of its own; the leftovers still refuse.
ns.pop(next(k for k in ns if type(k) is Collide))
import Corvanta
fresh = Corvanta.EvaRegEffect(np.ones(3), np.zeros(3), ["MAE"]).tolist()
after = {{name: outcomes(f) for name, f in left.items()}}
print(repr((load, sorted(left), before, after, fresh, left["Corvanta"].__qualname__)))
"""


@pytest.mark.parametrize(
    "collide, line, left",
    [("EvaRegEffect", 329, ["Corvanta"]), ("__test__", 1, ["Corvanta", "EvaRegEffect"])],
)
def test_functions_left_by_a_failed_load_refuse_calls(run_python, collide, line, left):
    load, names, before, after, fresh, qualname = eval(
        run_python(FAILED_LOAD.format(collide=collide)).stdout)
    assert load == [(line, "init Corvanta")]
    assert names == left
    for name in left:
        # Good arguments, a binding failure, too many arguments, the call slot:
        # all refused before anything runs, without an entry of the module's.
        refused = (
            "RuntimeError",
            f"{name}() cannot be called: it was left behind by a failed load of module 'Corvanta'",
            [],
        )
        assert before[name] == [refused] * 4
        assert after[name] == [refused] * 4
    assert fresh == [1.0]
    assert qualname == "Corvanta"


# ------------------------------------------------------------ traceback entries

HOSTILE_NAMESPACE = """
import traceback
import numpy as np
import Corvanta

ns = vars(Corvanta)

armed = False

class Collide:
    def __hash__(self):
        return hash("__builtins__")
    def __eq__(self, other):
        if armed:
            {eq}
        return NotImplemented

if {collide!r}:
    # In front of __builtins__ in the probe order: every lookup of it compares.
    builtins = ns.pop("__builtins__")
    ns[Collide()] = None
    ns["__builtins__"] = builtins
else:
    del ns["__builtins__"]
armed = True

def outcome(call):
    try:
        call()
    except Exception as exc:
        return (type(exc).__name__, str(exc), exc.__context__ is None,
                [(f.lineno, f.name) for f in traceback.extract_tb(exc.__traceback__)
                 if f.filename == "Corvanta"])
    raise AssertionError("no exception")

print(repr([
    outcome(lambda: Corvanta.EvaRegEffect(1, 2)),
    outcome(lambda: Corvanta.Corvanta(None, np.ones(3))),
    outcome(lambda: Corvanta.EvaRegEffect(np.ones(2), np.ones(3), ["MAE"])),
]))
"""

BINDING = ("TypeError", "EvaRegEffect() takes exactly 3 positional arguments (2 given)", True)
EMPTY_X = ("ValueError", "输入数据X不能为空", True)
SIZES = ("ValueError", size_message(2, 3), True)


@pytest.mark.parametrize(
    "collide, eq, with_entries",
    [
        (False, "return NotImplemented", True),  # no __builtins__ in the namespace
        (True, "return NotImplemented", True),  # Python code runs in the lookup
        (True, "raise LookupError('no comparison')", False),  # the entry cannot be built
    ],
    ids=["builtins-deleted", "colliding-key", "colliding-key-raises"],
)
def test_entries_under_a_hostile_namespace_keep_the_error(run_python, collide, eq,
                                                          with_entries):
    got = eval(run_python(HOSTILE_NAMESPACE.format(collide=collide, eq=eq)).stdout)
    lines = [[(329, "Corvanta.EvaRegEffect")], [(76, "Corvanta.Corvanta")],
             [(352, "Corvanta.EvaRegEffect")]]
    assert got == [
        (*expected, own if with_entries else [])
        for expected, own in zip([BINDING, EMPTY_X, SIZES], lines)
    ]


def test_entries_reuse_one_code_object_per_place():
    def frame_of(call):
        with pytest.raises(Exception) as info:
            call()
        tb = info.value.__traceback__
        while tb.tb_next is not None:
            tb = tb.tb_next
        return tb

    first = frame_of(lambda: EvaRegEffect(1, 2))
    again = frame_of(lambda: EvaRegEffect(1, 2, 3, 4))
    other_line = frame_of(lambda: EvaRegEffect(np.ones(2), np.ones(3), ["MAE"]))
    other_name = frame_of(lambda: Corvanta(1))
    for tb, line, name in [(first, 329, "Corvanta.EvaRegEffect"),
                           (again, 329, "Corvanta.EvaRegEffect"),
                           (other_line, 352, "Corvanta.EvaRegEffect"),
                           (other_name, 26, "Corvanta.Corvanta")]:
        code = tb.tb_frame.f_code
        assert (tb.tb_lineno, code.co_name, code.co_filename) == (line, name, "Corvanta")
        assert tb.tb_frame.f_globals is vars(module)
    assert first.tb_frame.f_code is again.tb_frame.f_code
    assert other_line.tb_frame.f_code is not first.tb_frame.f_code
    assert other_name.tb_frame.f_code is not first.tb_frame.f_code


# ------------------------------------------- lookups after their watcher is cleared

# From 3.12 on, a dict watcher tells the module when the dicts it reads globals
# from change. Other code can clear that watcher (here _testcapi, the way any
# extension could); the lookups may then be stale, but every value they hand
# back must still be alive. The watcher is the one the import added: the first
# id that was free before it.
WATCHER_CLEARED = """
import gc
import _testcapi
import numpy as np
first_free = _testcapi.add_dict_watcher(0)
_testcapi.clear_dict_watcher(first_free)
import Corvanta as module
next_free = _testcapi.add_dict_watcher(0)
_testcapi.clear_dict_watcher(next_free)
assert next_free == first_free + 1, (first_free, next_free)

class Counted:
    def __init__(self, func):
        self.func = func

    def __call__(self, *args, **kwargs):
        return self.func(*args, **kwargs)

NAMES = ["asarray", "zeros", "mean", "abs", "sqrt", "sum"]

def stand_in():
    standin = type(np)("numpy")
    vars(standin).update(vars(np))
    vars(standin).update({name: Counted(getattr(np, name)) for name in NAMES})
    return standin

def new_svr():
    def svr(**kwargs):
        return module.SVR_real(**kwargs)
    return svr

module.SVR_real = module.SVR
real, fore = [1.0, 2.0, 4.0, 3.0], [1.5, 2.0, 3.0, 3.5]
X = np.linspace(0.0, 1.0, 20).reshape(-1, 1)
Y = np.sin(4.0 * X).ravel().tolist()
names = ["MAE", "MSE", "RMSE", "MAPE", "R2"]

def run():
    return (EvaRegEffect(real, fore, names).tolist(),
            module.Corvanta(X, Y, {"figflag": False})[0].tolist())

EvaRegEffect = module.EvaRegEffect
expected = run()
module.np = stand_in()
module.SVR = new_svr()
assert run() == expected

_testcapi.clear_dict_watcher(first_free)
# Each rebinding frees what the module looked up before, unless it owns it.
for name in NAMES:
    setattr(module.np, name, Counted(getattr(np, name)))
module.SVR = new_svr()
junk = [(i, i + 1, i + 2, i + 3) for i in range(20000)]
assert run() == expected
module.np = stand_in()
module.SVR = new_svr()
gc.collect()
assert run() == expected
module.np = np
module.SVR = module.SVR_real
gc.collect()
assert run() == expected
print("ok")
"""


def test_lookups_stay_safe_when_their_watcher_is_cleared(run_python):
    testcapi = pytest.importorskip("_testcapi")
    if not hasattr(testcapi, "clear_dict_watcher"):
        pytest.skip("dict watchers came with 3.12")
    assert run_python(WATCHER_CLEARED).stdout.endswith("ok\n")


# ---------------------------------------------------- samples counted in X and Y

X10, Y10 = data(10)


class LenlessFlat:
    """A target whose flat form has no length."""

    def __len__(self):
        return 10

    def ravel(self):
        return 5.0


class OwnFlat:
    """A target whose ravel hands back the given flat form."""

    def __init__(self, flat):
        self.flat = flat

    def __len__(self):
        return 10

    def ravel(self):
        return self.flat


class SizeMethod(list):
    """A flat form whose `size` is no int: its len() counts."""

    def size(self):
        return 99


class Size:
    """A flat form with the given `size`, or a failing one."""

    def __init__(self, size):
        self._size = size

    @property
    def size(self):
        if isinstance(self._size, Exception):
            raise self._size
        return self._size

    def __len__(self):
        return 10


@pytest.mark.parametrize(
    "X, Y, rows, values",
    [
        (data(22)[0], data(30)[1], 22, 30),  # one test sample on the X side
        (data(30)[0], data(2)[1], 30, 2),  # one test sample on the Y side
        (data(12)[0], Y10, 12, 10),
        (data(5)[0], Y10, 5, 10),
        (X10, np.column_stack([Y10, Y10]), 10, 20),  # two targets per sample
        (X10.tolist(), list(Y10[:9]), 10, 9),
        # A flat np.matrix keeps its one row: its size counts, not its len().
        (X10, np.matrix(data(12)[1]), 10, 12),
        (X10, np.matrix(data(12)[1]).T, 10, 12),
        (X10, OwnFlat(Size(7)), 10, 7),
        (X10, OwnFlat(SizeMethod(Y10[:9])), 10, 9),
        # The rows of X are its len(), whatever its size.
        (np.matrix(data(12)[0]), Y10, 12, 10),
    ],
    ids=["22-30", "30-2", "12-10", "5-10", "Y-two-columns", "lists", "Y-matrix-row",
         "Y-matrix-column", "Y-int-size", "Y-size-method", "X-matrix"],
)
def test_sample_counts_must_agree(capsys, X, Y, rows, values):
    with pytest.raises(ValueError) as info:
        Corvanta(X, Y, None)
    assert type(info.value) is ValueError and info.value.args == (count_message(rows, values),)
    assert entries(info.value) == [(90, "Corvanta.Corvanta")]
    # Refused before the banner: no line of the report, no figure.
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize(
    "X, Y, error, fragment, line",
    [
        # The emptiness checks and the flattening come first.
        (np.empty((0, 2)), Y10[:3], ValueError, "输入数据X不能为空", 76),
        (X10, [[1.0]] * 9 + [[1.0, 2.0]], ValueError, "inhomogeneous", 88),
        (X10, LenlessFlat(), TypeError, "has no len", 89),
        (X10, OwnFlat(Size(RuntimeError("size refused"))), RuntimeError, "size refused", 89),
        (X10, OwnFlat(Size(-1)), ValueError, "size should be >= 0", 89),
        (X10, OwnFlat(Size(2 ** 70)), OverflowError, "too large", 89),
    ],
    ids=["X-empty", "Y-ragged", "Y-flat-without-len", "Y-size-fails", "Y-size-negative",
         "Y-size-huge"],
)
def test_what_comes_before_and_at_the_count_check(capsys, X, Y, error, fragment, line):
    with pytest.raises(error, match=fragment) as info:
        Corvanta(X, Y, NO_FIGURES)
    assert entries(info.value) == [(line, "Corvanta.Corvanta")]
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("Y", [Y10, Y10.reshape(-1, 1)], ids=["vector", "column"])
def test_agreeing_counts_pass(Y):
    fore, fore_train, info = Corvanta(X10, Y, NO_FIGURES)
    assert (len(fore), len(fore_train)) == (3, 7)


@pytest.mark.parametrize("Y", [np.matrix(Y10), np.matrix(Y10).T], ids=["row", "column"])
def test_a_matrix_target_of_one_value_per_sample_passes_the_count_check(capsys, Y):
    # What follows is scikit-learn's: it refuses np.matrix.
    with pytest.raises(TypeError, match="np.matrix is not supported") as info:
        Corvanta(X10, Y, NO_FIGURES)
    assert entries(info.value) == [(117, "Corvanta.Corvanta")]
    assert capsys.readouterr().out.startswith("=== SVM回归预测 ===\n")


# ------------------------------------------------------ evaluator vector sizes

class Log(types.ModuleType):
    """Stands in for np and records every attribute read."""

    def __init__(self):
        super().__init__("np")
        self.reads = []

    def __getattr__(self, name):
        self.reads.append(name)
        return getattr(np, name)


@pytest.mark.parametrize(
    "real, fore, sizes",
    [
        (np.ones(3), np.ones(2), (3, 2)),
        (np.array([2.0]), np.arange(5.0), (1, 5)),  # would broadcast
        (np.arange(5.0), np.array([[2.0]]), (5, 1)),
        (np.ones((2, 3)), np.ones(5), (6, 5)),
        ([1.0, 2.0], np.ones((3, 1)), (2, 3)),
    ],
)
@pytest.mark.parametrize("names", [ALL, ["unknown"], ["R2", 5]])
def test_vectors_of_different_sizes_are_refused(monkeypatch, capsys, real, fore, sizes, names):
    log = Log()
    monkeypatch.setattr(module, "np", log)
    with pytest.raises(ValueError) as info:
        EvaRegEffect(real, fore, names)
    assert type(info.value) is ValueError and info.value.args == (size_message(*sizes),)
    assert entries(info.value) == [(352, "Corvanta.EvaRegEffect")]
    # Before the result array and the first measure: only the conversion of
    # a list may have used np.
    assert set(log.reads) <= {"asarray"}
    assert capsys.readouterr().out == ""


def test_empty_name_list_does_not_compare_sizes(capsys):
    got = EvaRegEffect([1.0, 2.0], np.ones((3, 1)), [])
    assert got.dtype == np.float64 and got.shape == (0,)
    assert capsys.readouterr().out == ""


def test_flat_vector_without_length_fails_at_the_size_check():
    with pytest.raises(TypeError, match="has no len") as info:
        EvaRegEffect(LenlessFlat(), np.ones(10), ["MAE"])
    assert entries(info.value) == [(352, "Corvanta.EvaRegEffect")]


# ------------------------------------------------------ targets without ravel

@pytest.fixture
def pd():
    return pytest.importorskip("pandas")


class ArrayOnly:
    """Converts to an array through NumPy's protocol; no ravel of its own."""

    def __init__(self, values):
        self.values = np.asarray(values)

    def __len__(self):
        return len(self.values)

    def __array__(self, dtype=None, copy=None):
        return self.values


TARGET_FORMS = {
    "list": lambda y: y.tolist(),
    "tuple": lambda y: tuple(y.tolist()),
    "column-list": lambda y: y.reshape(-1, 1).tolist(),
    "array-protocol": ArrayOnly,
    "series": lambda y: pytest.importorskip("pandas").Series(y),
    "series-int-index": lambda y: pytest.importorskip("pandas").Series(
        y, index=np.arange(100, 100 + len(y))),
    "dataframe-column": lambda y: pytest.importorskip("pandas").DataFrame({"y": y}),
}


def run_quietly(*args):
    out = io.StringIO()
    with redirect_stdout(out):
        result = Corvanta(*args)
    return result, out.getvalue()


def assert_same_run(got, want):
    (fore, fore_train, info), printed = got
    (want_fore, want_train, want_info), want_printed = want
    assert printed == want_printed
    for a, b in [(fore, want_fore), (fore_train, want_train)] + [
            (info[k], want_info[k]) for k in ("YTest", "YTrain", "indTrain", "indTest")]:
        assert type(a) is np.ndarray and a.dtype == b.dtype and a.shape == b.shape
        np.testing.assert_array_equal(a, b)
    assert list(info) == INFO_KEYS


@pytest.mark.parametrize("form", sorted(TARGET_FORMS))
@pytest.mark.parametrize("mapflag", [True, False])
def test_targets_without_ravel_give_the_array_result(form, mapflag):
    X, Y = data(30)
    options = {"mapflag": mapflag, "figflag": False}
    assert_same_run(run_quietly(X, TARGET_FORMS[form](Y), options), run_quietly(X, Y, options))


def test_series_target_draws_the_same_figures(pd, tmp_path, monkeypatch):
    X, Y = data(40)
    files = {}
    for label, target in [("array", Y), ("series", pd.Series(Y))]:
        workdir = tmp_path / label
        workdir.mkdir()
        monkeypatch.chdir(workdir)
        plt.close("all")
        files[label] = run_quietly(X, target, {"rTrain": 0.75}), {
            p.name: p.read_bytes() for p in sorted((workdir / "figure").iterdir())}
        plt.close("all")
    (got, got_png), (want, want_png) = files["series"], files["array"]
    assert_same_run(got, want)
    assert sorted(want_png) == ["图1.png", "图2.png", "图3.png", "图4.png"]
    assert got_png == want_png


def tuples(x):
    return tuple(map(tuple, x.tolist()))


X_FORMS = {
    "list": lambda x: x.tolist(),
    "tuple": tuples,
    "dataframe": lambda x: pytest.importorskip("pandas").DataFrame(x),
}


@pytest.mark.parametrize("form, mapflag", [
    ("list", True), ("list", False), ("tuple", True), ("dataframe", True), ("dataframe", False)])
def test_feature_matrices_that_are_not_arrays_give_the_array_result(form, mapflag):
    X, Y = data(30)
    options = {"mapflag": mapflag, "figflag": False}
    assert_same_run(run_quietly(X_FORMS[form](X), Y, options), run_quietly(X, Y, options))


@pytest.mark.parametrize("make_X, options, error, fragment, line", [
    # Unscaled, X is copied by its own method.
    (tuples, {"mapflag": False, "figflag": False}, AttributeError,
     "'tuple' object has no attribute 'copy'", 119),
    # len() of a sparse matrix is ambiguous: the emptiness check asks for it.
    (lambda x: pytest.importorskip("scipy.sparse").csr_matrix(x), NO_FIGURES, TypeError,
     "length is ambiguous", 75),
], ids=["tuple-unscaled", "sparse"])
def test_feature_matrices_the_module_itself_refuses(make_X, options, error, fragment, line):
    with pytest.raises(error, match=fragment) as info:
        run_quietly(make_X(X10), Y10, options)
    assert entries(info.value) == [(line, "Corvanta.Corvanta")]


@pytest.mark.parametrize("form", sorted(TARGET_FORMS))
def test_evaluator_takes_targets_without_ravel(form):
    _, real = data(12)
    fore = real[::-1] + 0.5
    want = EvaRegEffect(real, fore, ALL)
    convert = TARGET_FORMS[form]
    for args in [(convert(real), fore), (real, convert(fore)), (convert(real), convert(fore))]:
        got = EvaRegEffect(*args, ALL)
        assert got.dtype == np.float64
        np.testing.assert_array_equal(got, want)


class OwnRavel:
    """Has ravel (which wins) and converts to a different array through NumPy."""

    def __init__(self):
        self.calls = 0

    def __len__(self):
        return 4

    def __array__(self, dtype=None, copy=None):
        return np.full(4, 100.0)

    def ravel(self):
        self.calls += 1
        return np.array([1.0, 2.0, 4.0, 8.0])


class FailingRavel:
    """Its ravel raises AttributeError from inside: that is not a missing ravel."""

    def __len__(self):
        return 3

    def __array__(self, dtype=None, copy=None):
        return np.ones(3)

    def ravel(self):
        raise AttributeError("raised inside ravel")


class Masked:
    """Claims no ravel through __getattr__: treated as missing."""

    def __len__(self):
        return 3

    def __getattr__(self, name):
        raise AttributeError(name)

    def __array__(self, dtype=None, copy=None):
        return np.array([1.0, 2.0, 4.0])


def test_an_own_ravel_is_used_unchanged():
    target = OwnRavel()
    got = EvaRegEffect(target, np.array([1.0, 2.0, 3.0, 4.0]), ["MAE"])
    assert target.calls == 1 and got.tolist() == [1.25]
    X, _ = data(4, features=1)
    target = OwnRavel()
    _, _, info = Corvanta(X, target, {"figflag": False, "rTrain": 2, "mapflag": False})
    assert target.calls == 1
    assert info["YTrain"].tolist() == [1.0, 2.0] and info["YTest"].tolist() == [4.0, 8.0]


@pytest.mark.parametrize("call, line", [
    (lambda t: EvaRegEffect(t, np.ones(3), ["MAE"]), (350, "Corvanta.EvaRegEffect")),
    (lambda t: EvaRegEffect(np.ones(3), t, ["MAE"]), (351, "Corvanta.EvaRegEffect")),
    (lambda t: Corvanta(data(3)[0], t, NO_FIGURES), (88, "Corvanta.Corvanta")),
], ids=["realData", "foreData", "Y"])
def test_attribute_error_from_inside_ravel_is_passed_on(call, line):
    with pytest.raises(AttributeError, match="raised inside ravel") as info:
        call(FailingRavel())
    assert entries(info.value) == [line]
    # An object that only reports ravel as missing is converted.
    assert EvaRegEffect(Masked(), np.array([1.0, 2.0, 3.0]), ["MAE"]).tolist() == [1.0 / 3.0]


def test_conversion_uses_the_global_np(monkeypatch):
    calls = []

    def asarray(obj):
        calls.append(obj)
        return np.asarray(obj)

    monkeypatch.setattr(module, "np", types.SimpleNamespace(**{**vars(np), "asarray": asarray}))
    real, fore = [1.0, 2.0, 4.0], np.array([1.5, 2.0, 3.0])
    assert EvaRegEffect(real, fore, ["MAE"]).tolist() == [0.5]
    # Only the object without ravel is converted, once.
    assert len(calls) == 1 and calls[0] is real

    monkeypatch.delattr(module, "np")
    with pytest.raises(NameError, match="name 'np' is not defined") as info:
        EvaRegEffect(real, fore, ["MAE"])
    assert entries(info.value) == [(350, "Corvanta.EvaRegEffect")]
    with pytest.raises(NameError, match="name 'np' is not defined") as info:
        Corvanta(data(3)[0], real, NO_FIGURES)
    assert entries(info.value) == [(88, "Corvanta.Corvanta")]


def test_converted_targets_leave_no_references_behind():
    real, fore = [1.0, 2.0, 4.0], (1.5, 2.0, 3.0)
    X, Y = data(10)
    Y = Y.tolist()
    watched = [real, fore, Y, *real, *fore]
    EvaRegEffect(real, fore, ALL)
    gc.collect()
    before = [sys.getrefcount(o) for o in watched]
    for _ in range(200):
        EvaRegEffect(real, fore, ALL)
    with redirect_stdout(io.StringIO()):
        for _ in range(3):
            Corvanta(X, Y, NO_FIGURES)
    gc.collect()
    assert [sys.getrefcount(o) for o in watched] == before


def test_stub_accepts_targets_without_ravel(tmp_path):
    pytest.importorskip("mypy")
    script = tmp_path / "targets.py"
    script.write_text(
        "import numpy as np\n"
        "from Corvanta import Corvanta, EvaRegEffect\n"
        "X = np.zeros((3, 2))\n"
        "Corvanta(X, [1.0, 2.0, 3.0], {'figflag': False})\n"
        "EvaRegEffect((1.0, 2.0), [[1.0], [2.0]], ['MAE'])\n",
        encoding="utf-8",
    )
    # Outside the checkout, so that the installed stub is the one checked.
    proc = subprocess.run(
        [sys.executable, "-m", "mypy", "--no-error-summary", "--cache-dir",
         str(tmp_path / "cache"), str(script)],
        cwd=tmp_path, capture_output=True, text=True, timeout=600,
        env=dict(os.environ, MPLBACKEND="Agg"),
    )
    assert proc.returncode == 0, proc.stdout + proc.stderr
