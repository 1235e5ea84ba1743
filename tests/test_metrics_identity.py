"""EvaRegEffect against the same code run as plain Python (benchmarks/baseline.py),
bit for bit: the result's type, dtype, shape and bytes, the printed lines and
the exception. The module computes exact float vectors from fused sums and
works its own temporaries in place; none of that may show."""

import contextlib
import functools
import importlib.util
import io
import pathlib
import sys
import tracemalloc
import types
import warnings
import weakref

import numpy
import pytest
from hypothesis import example, given, settings
from hypothesis import strategies as st
from hypothesis.extra import numpy as hnp

import Corvanta

# Complex values stored into the float result, means of empty arrays, zero divisors.
pytestmark = pytest.mark.filterwarnings("ignore")

EVA = Corvanta.EvaRegEffect
ALL = ["MAE", "MSE", "RMSE", "MAPE", "R2"]


def load_baseline():
    path = pathlib.Path(__file__).resolve().parent.parent / "benchmarks" / "baseline.py"
    spec = importlib.util.spec_from_file_location("corvanta_plain", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


plain = load_baseline()
PLAIN = plain.EvaRegEffect


def outcome(func, real, fore, names):
    out = io.StringIO()
    with contextlib.redirect_stdout(out), numpy.errstate(all="ignore"):
        try:
            result = func(real, fore, names)
        except Exception as exc:  # both sides must fail alike
            result = exc
    return out.getvalue(), result


def assert_same(got, want):
    (text_g, res_g), (text_w, res_w) = got, want
    assert text_g == text_w
    if isinstance(res_w, Exception):
        assert type(res_g) is type(res_w) and str(res_g) == str(res_w), (res_g, res_w)
    elif isinstance(res_w, numpy.ndarray):
        assert type(res_g) is numpy.ndarray, res_g
        assert (res_g.dtype, res_g.shape) == (res_w.dtype, res_w.shape)
        # Bytes, not values: NaN payloads and the sign of zero count too.
        assert res_g.tobytes() == res_w.tobytes(), (res_g, res_w)
    else:
        assert type(res_g) is type(res_w) and repr(res_g) == repr(res_w)


def both(make):
    """Each side gets inputs of its own from `make()`: some calls change them."""
    return outcome(EVA, *make()), outcome(PLAIN, *make())


class Sub(numpy.ndarray):
    pass


class Wrapped(numpy.lib.mixins.NDArrayOperatorsMixin):
    """Not an array: arithmetic goes through __array_ufunc__ and comes back wrapped."""

    def __init__(self, a):
        self.a = a

    def ravel(self):
        return Wrapped(self.a.ravel())

    def __array__(self, dtype=None, copy=None):
        return self.a

    def __array_ufunc__(self, ufunc, method, *inputs, **kwargs):
        unwrap = lambda x: x.a if isinstance(x, Wrapped) else x  # noqa: E731
        if "out" in kwargs:
            kwargs["out"] = tuple(map(unwrap, kwargs["out"]))
        return Wrapped(getattr(ufunc, method)(*map(unwrap, inputs), **kwargs))

    def __repr__(self):
        return f"Wrapped({self.a!r})"


def readonly(a):
    a.setflags(write=False)
    return a


LAYOUTS = {
    "flat": lambda a: a,
    "column": lambda a: a.reshape(-1, 1),
    "strided": lambda a: numpy.repeat(a, 2)[::2],
    "reversed": lambda a: a[::-1].copy()[::-1],
    "readonly": readonly,
    "subclass": lambda a: a.view(Sub),
    "array_ufunc": Wrapped,
}
DTYPES = ["float64", "float32", "complex128", "int64", "float16"]


class StrSub(str):
    pass


NAME = st.one_of(
    st.sampled_from(ALL),
    st.sampled_from(ALL).map(StrSub),
    st.sampled_from(["mae", "R²", "", 5, 2.5]),
)


@st.composite
def vectors(draw, n):
    dtype = numpy.dtype(draw(st.sampled_from(DTYPES)))
    kind = draw(st.sampled_from(["random", "zeros", "constant"]))
    if kind == "random":
        elements = hnp.from_dtype(dtype, allow_nan=True, allow_infinity=True) \
            if dtype.kind != "i" else st.integers(-10**6, 10**6)
        values = draw(hnp.arrays(dtype, n, elements=elements))
    else:
        fill = 0 if kind == "zeros" else draw(st.sampled_from([1.5, -3.0, numpy.nan, numpy.inf]))
        values = numpy.full(n, fill).astype(dtype)
    return values, draw(st.sampled_from(sorted(LAYOUTS)))


def build(spec):
    values, layout = spec
    return LAYOUTS[layout](values.copy())


@settings(max_examples=600, derandomize=True, database=None, deadline=None)
@given(st.integers(0, 40).flatmap(lambda n: st.tuples(vectors(n), vectors(n))),
       st.lists(NAME, max_size=8))
@example(((numpy.arange(5.0), "flat"), (numpy.arange(5.0)[::-1].copy(), "flat")), ALL)
@example(((numpy.zeros(0), "flat"), (numpy.zeros(0), "column")), ALL)
@example(((numpy.full(4, numpy.nan), "flat"), (numpy.ones(4), "readonly")), ALL + ALL)
def test_matches_plain_python(pair, names):
    real, fore = pair
    assert_same(*both(lambda: (build(real), build(fore), list(names))))


def random_pair(n, dtype="float64", seed=3):
    rng = numpy.random.default_rng(seed)
    real = rng.uniform(-2.0, 2.0, n).astype(dtype)
    fore = (real + rng.normal(0.0, 0.5, n)).astype(dtype)
    real[::97] = 0.0  # infinite and NaN quotients among finite ones
    fore[::194] = 0.0
    return real, fore


# Orders in which the difference, its square and the spare array trade places.
ORDERS = [
    ALL,
    ["R2", "MAPE", "RMSE", "MAE", "MSE", "MAPE"],
    ["MSE", "MAPE", "MAE", "R2", "MSE"],
    ["MAPE", "MAE", "MAE", "R2", "MAPE", "RMSE"],
]


@pytest.mark.parametrize("n", [10**5, 10**6])
@pytest.mark.parametrize("dtype", ["float64", "float32", "complex128"])
@pytest.mark.parametrize("names", ORDERS[:2])
def test_large_vectors(n, dtype, names):
    real, fore = random_pair(n, dtype)
    assert_same(*both(lambda: (real.copy(), fore.reshape(-1, 1).copy(), list(names))))


# Large enough for passes without the interpreter lock; 2**19 float16 is 1 MiB.
LARGE = 2**19


@pytest.mark.parametrize("n", [3001, LARGE])
@pytest.mark.parametrize("names", ORDERS)
@pytest.mark.parametrize("dtypes", [("float64", "float64"), ("float16", "float16"),
                                    ("longdouble", "longdouble"), ("float32", "float64"),
                                    (">f8", ">f8")])
def test_orders_and_dtypes(n, names, dtypes):
    real, fore = random_pair(n)
    assert_same(*both(lambda: (real.astype(dtypes[0]), fore.astype(dtypes[1]), list(names))))


MODULE = {EVA: Corvanta, PLAIN: plain}


def substitute(monkeypatch, func, **funcs):
    """The `np` of func's module, with some functions replaced."""
    fake = types.ModuleType("np")
    vars(fake).update({k: getattr(numpy, k) for k in ("zeros", "mean", "abs", "sqrt", "sum", "nan")})
    vars(fake).update(funcs)
    monkeypatch.setattr(MODULE[func], "np", fake)


def both_replaced(monkeypatch, replacement, make):
    """`both`, with the `np` functions in `replacement` replaced on each side."""
    results = []
    for func in (EVA, PLAIN):
        substitute(monkeypatch, func, **replacement)
        results.append(outcome(func, *make()))
        monkeypatch.undo()
    return results


@pytest.mark.parametrize("keeper", ["mean", "abs", "sum", "sqrt"])
def test_arrays_handed_to_caller_code_are_left_alone(monkeypatch, keeper):
    """What a replaced np function keeps must stay as the expressions made it."""
    def run(func):
        kept = []

        def keeping(x):
            kept.append(x)
            return getattr(numpy, keeper)(x)

        substitute(monkeypatch, func, **{keeper: keeping})
        real, fore = random_pair(1000)
        result = func(real, fore, ORDERS[3] + ALL)
        monkeypatch.undo()
        return result, [numpy.array(k, copy=True) if isinstance(k, numpy.ndarray) else k
                        for k in kept], kept

    got, got_copies, got_kept = run(EVA)
    want, _, want_kept = run(PLAIN)
    assert got.tobytes() == want.tobytes()
    assert len(got_kept) == len(want_kept)
    for now, then, expected in zip(got_kept, got_copies, want_kept):
        # Neither overwritten after the call that kept it nor different from plain Python's.
        assert numpy.asarray(now).tobytes() == numpy.asarray(then).tobytes()
        assert numpy.asarray(now).tobytes() == numpy.asarray(expected).tobytes()


@pytest.mark.parametrize("dtype", ["float32", "float64"])
@pytest.mark.parametrize("replacement", [
    {"abs": numpy.negative},  # a ufunc, but not NumPy's absolute
    {"abs": numpy.square},
    {"abs": lambda x: numpy.abs(x)},
    # The mean of a float32 vector in a wider type: the deviations widen too.
    {"mean": lambda x: numpy.float64(numpy.mean(x))},
    {"mean": lambda x: numpy.mean(x).astype(numpy.float16)},
    {"mean": lambda x: float(numpy.mean(x))},
])
def test_replaced_functions(monkeypatch, dtype, replacement):
    assert_same(*both_replaced(monkeypatch, replacement,
                               lambda: (*random_pair(2000, dtype), ORDERS[2] + ALL)))


def signbits(x):
    """A mean that tells -NaN from NaN: the count of elements with the sign bit set."""
    return numpy.float64(numpy.signbit(x).sum())


def opposite_infinities(n, dtype):
    real, fore = random_pair(n, dtype)
    real[5], fore[5] = numpy.inf, numpy.inf  # a difference of -NaN on x86
    return real, fore


# Large vectors with NaN of either sign, replaced functions that see what NaN
# there is, and replaced functions whose results are not the plain ones.
@pytest.mark.parametrize("dtype", ["float64", "float16"])
@pytest.mark.parametrize("data, replacement", [
    (opposite_infinities, {}),  # |NaN|² loses the sign of the NaN
    (random_pair, {"mean": signbits}),  # only NumPy's mean says "no NaN"
    (opposite_infinities, {"mean": signbits}),
    (random_pair, {"abs": lambda x: numpy.abs(x) + 1.0}),  # not the absolute difference
    (random_pair, {"sum": lambda x: numpy.sum(x) * 2}),  # R2's sum is the caller's
])
def test_one_array_shortcuts_need_numpy_and_no_nan(monkeypatch, dtype, data, replacement):
    assert_same(*both_replaced(monkeypatch, replacement,
                               lambda: (*data(LARGE, dtype), ALL + ["MSE", "MAE", "R2"])))


LARGE_DATA = {
    "random": lambda dtype: random_pair(LARGE, dtype),
    "NaN": lambda dtype: opposite_infinities(LARGE, dtype),
    "overflow": lambda dtype: overflowing_sum(dtype),
}


@functools.cache
def large_data(data, dtype):
    return LARGE_DATA[data](dtype)


@settings(max_examples=100, derandomize=True, database=None, deadline=None)
@given(st.sampled_from(sorted(LARGE_DATA)), st.sampled_from(["float64", "float32", "float16"]),
       st.lists(NAME, max_size=8))
def test_one_array_in_any_order(data, dtype, names):
    """Every order of the names, with repeats and strangers."""
    real, fore = large_data(data, dtype)
    assert_same(*both(lambda: (real.copy(), fore.copy(), list(names))))


def overflowing_sum(dtype):
    """Squares whose sum overflows where their mean does not, or both do, and 0/0 quotients."""
    n = 2**18 if dtype == "float64" else LARGE
    real = numpy.full(n, 3e151 if dtype == "float64" else 2.0, dtype)
    fore = numpy.zeros(n, dtype) if dtype == "float64" else numpy.ones(n, dtype)
    real[::97] = fore[::97] = 0.0
    return real, fore


@pytest.mark.parametrize("dtype", ["float64", "float16"])
@pytest.mark.parametrize("replacement", [{}, {"mean": signbits}])  # a finite mean of its own
def test_early_sum_raises_no_warning_out_of_turn(monkeypatch, dtype, replacement):
    """Each measure's floating-point warnings come in plain Python's order."""
    seen = []
    for func in (EVA, PLAIN):
        substitute(monkeypatch, func, **replacement)
        real, fore = overflowing_sum(dtype)
        with warnings.catch_warnings(record=True) as caught, numpy.errstate(all="warn"):
            warnings.simplefilter("always")
            result = func(real, fore, ALL)
        monkeypatch.undo()
        seen.append((result.tobytes(), [str(w.message) for w in caught]))
    assert "overflow encountered in reduce" in seen[1][1]
    assert seen[0] == seen[1]


class Meddling(str):
    """A name whose comparisons scale the caller's vector in place."""

    def __new__(cls, text, target):
        self = super().__new__(cls, text)
        self.target = target
        return self

    def __eq__(self, other):
        self.target *= 1.5
        return str.__eq__(self, other)

    __hash__ = str.__hash__


@pytest.mark.parametrize("n", [7, 10**5, LARGE])
@pytest.mark.parametrize("side", [0, 1])
@pytest.mark.parametrize("at, text", [(1, "RMSE"), (2, "unknown"), (0, "MAE"), (4, "MAPE"), (5, "R2")])
def test_name_changing_the_data_mid_call(n, side, at, text):
    def make():
        real, fore = random_pair(n)
        names = ALL + ["MAE", "MSE"]
        names.insert(at, Meddling(text, (real, fore)[side]))
        return real, fore, names

    got, want = both(make)
    assert_same(got, want)
    # The change shows in the measures after the name.
    unchanged = PLAIN(*random_pair(n), ALL + ["MAE", "MSE"])
    assert want[1][at + 1:].tobytes() != unchanged[at:].tobytes()


class MeddlingOutput(io.StringIO):
    def __init__(self, target):
        super().__init__()
        self.target = target

    def write(self, text):
        self.target += 1.0
        return super().write(text)


@pytest.mark.parametrize("side", [0, 1])
def test_printing_changes_the_data_mid_call(monkeypatch, side):
    results = []
    for func in (EVA, PLAIN):
        real, fore = random_pair(1000)
        monkeypatch.setattr(sys, "stdout", MeddlingOutput((real, fore)[side]))
        results.append(func(real, fore, ["MAE", "MSE", "nope", "MAE", "RMSE", "MAPE", "R2"]))
        monkeypatch.undo()
    assert results[0].tobytes() == results[1].tobytes()


class MeddlingList(list):
    """An indValue that changes the data at each store."""

    def __init__(self, n, target):
        super().__init__([0.0] * n)
        self.target = target

    def __setitem__(self, i, value):
        self.target *= 2.0
        super().__setitem__(i, value)


def test_result_holder_changing_the_data(monkeypatch):
    results = []
    for func in (EVA, PLAIN):
        real, fore = random_pair(100)
        substitute(monkeypatch, func, zeros=lambda n: MeddlingList(n, real))
        results.append(func(real, fore, ALL + ALL))
        monkeypatch.undo()
    assert repr(results[0]) == repr(results[1])


class Handing:
    """The predicted vector; `real - self` hands back an array the module must not reuse."""

    def __init__(self, values, how):
        self.values, self.how, self.kept, self.inplace = values, how, [], []

    def ravel(self):
        return self

    def __len__(self):  # the evaluator compares the sizes first
        return len(self.values)

    def __array_ufunc__(self, ufunc, method, *inputs, **kwargs):
        inputs = [self.values if x is self else x for x in inputs]
        result = getattr(ufunc, method)(*inputs, **kwargs)
        if ufunc is not numpy.subtract:
            return result
        if self.how == "shared":  # a second reference, held here
            self.kept.append(result)
        elif self.how == "view":  # not owning its data
            base = numpy.concatenate([result, result])
            self.kept.append(base)
            result = base[: len(result)]
        elif self.how == "readonly":
            result.setflags(write=False)
        elif self.how == "subclass":  # owns its data, but not an exact ndarray
            sub = Recording(result.shape, result.dtype)
            sub[...] = result
            sub.log = self.inplace
            result = sub
        return result


class Recording(numpy.ndarray):
    def __ipow__(self, other):
        self.log.append("**=")
        return super().__ipow__(other)

    def __itruediv__(self, other):
        self.log.append("/=")
        return super().__itruediv__(other)


@pytest.mark.parametrize("how", ["shared", "view", "readonly", "subclass"])
def test_only_unreachable_temporaries_are_reused(how):
    real, values = random_pair(50)
    fore = Handing(values, how)
    assert_same(outcome(EVA, real, fore, ALL), outcome(PLAIN, real, values, ALL))
    for kept in fore.kept:  # left as the subtraction made them
        numpy.testing.assert_array_equal(kept[: len(real)], real - values)
    assert fore.inplace == []


def test_weakly_referenced_temporary_is_not_reused(monkeypatch):
    refs, seen = [], []

    class Referenced(Handing):
        def __array_ufunc__(self, ufunc, method, *inputs, **kwargs):
            result = super().__array_ufunc__(ufunc, method, *inputs, **kwargs)
            if ufunc is numpy.subtract:
                refs.append(weakref.ref(result))
            return result

    def checking(name):
        def call(x):
            seen.append((name, any(r() is x for r in refs)))
            return getattr(numpy, name)(x)
        return call

    substitute(monkeypatch, EVA, mean=checking("mean"), abs=checking("abs"))
    real, values = random_pair(50)
    got = EVA(real, Referenced(values, "plain"), ["MSE", "MAPE"])
    # The square and the quotient are new arrays, not the referenced difference.
    assert len(refs) == 2
    assert seen == [("mean", False), ("abs", False), ("mean", False)]
    monkeypatch.undo()
    assert got.tobytes() == PLAIN(real, values, ["MSE", "MAPE"]).tobytes()


def traced_peak(func, *args):
    tracemalloc.start()
    try:
        func(*args)
        return tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()


N = 10**6


@pytest.mark.parametrize(
    "dtype, names, temporaries",
    [
        # The plain path: the square replaces the difference in place.
        ("complex128", ["MSE"], 1),
        ("complex128", ["R2"], 1),
        # Zeros in realData raise a flag in the fused pass: plain, one array at a time.
        ("float64", ALL, 1),
        ("float64", ["MAPE", "MSE", "MAE", "R2", "RMSE", "MAPE"], 1),
        ("float32", ALL + ALL, 1),
        ("float64", ORDERS[2], 1),
        ("float64", ORDERS[3], 1),
        ("float16", ORDERS[3] + ALL, 1),
    ],
)
def test_peak_memory(dtype, names, temporaries):
    real, fore = random_pair(N, dtype)
    size = real.nbytes
    peak = traced_peak(EVA, real, fore, names)
    assert peak < (temporaries + 0.5) * size
    assert peak <= traced_peak(PLAIN, real, fore, names) + size // 16


def test_each_measure_makes_its_own_arrays(monkeypatch):
    """Nothing is kept between measures: which arguments are one object is as in plain Python."""
    def sharing(func):
        calls = []

        def recording(name):
            def call(x):
                calls.append(x)
                return getattr(numpy, name)(x)
            return call

        substitute(monkeypatch, func, **{k: recording(k) for k in ("mean", "abs", "sqrt", "sum")})
        real, fore = random_pair(100)
        result = func(real, fore, ["MAE", "MSE", "RMSE", "MAE", "R2"])
        monkeypatch.undo()
        return result.tobytes(), [[a is b for b in calls] for a in calls]

    assert sharing(EVA) == sharing(PLAIN)


class Ticking(float):
    """Each subtraction gives a little more: elements whose arithmetic runs Python code."""

    ticks = 0

    def __sub__(self, other):
        Ticking.ticks += 1
        return float(self) - float(other) + Ticking.ticks

    def __rsub__(self, other):
        return -self.__sub__(other)


def test_object_arrays_are_computed_afresh_per_measure():
    def make():
        Ticking.ticks = 0
        real = numpy.array([Ticking(v) for v in (1.0, 2.0, 4.0)], dtype=object)
        return real, numpy.array([1.5, 2.0, 3.0]), ALL + ALL

    got, want = both(make)
    assert_same(got, want)
    assert want[1][0] != want[1][5]  # the two MAE saw different differences


@pytest.mark.parametrize(
    "real, fore, names, line",
    [
        # The difference overflows: reported by the first measure that makes it.
        (1e308, -1e308, ["MAE", "MSE"], 358),
        (1e308, -1e308, ["nope", "RMSE", "MAE"], 364),
        (1e308, -1e308, ["R2", "MAE"], 370),
        # The difference is fine, its square overflows.
        (1e200, -1e200, ["MAE", "MSE", "RMSE"], 361),
        (1e200, -1e200, ["MAPE", "MAE", "R2", "MSE"], 370),
    ],
)
def test_overflow_is_raised_by_the_first_measure(capsys, corvanta_entries, real,
                                                           fore, names, line):
    real, fore = numpy.full(3, real), numpy.full(3, fore)
    with numpy.errstate(over="raise"):
        with pytest.raises(FloatingPointError) as info:
            EVA(real, fore, names)
        with pytest.raises(FloatingPointError):
            PLAIN(real, fore, names)
    assert corvanta_entries(info.value) == [("Corvanta", line, "Corvanta.EvaRegEffect")]
    capsys.readouterr()
