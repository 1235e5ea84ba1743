"""EvaRegEffect on exact float64 and float32 vectors, where the module adds the
sums of the measures itself: bit for bit what plain Python (benchmarks/baseline.py)
gives, with the same warnings and np.seterr callbacks, on the sizes, layouts and
values where a different order of additions or a missed floating-point flag
would show."""

import warnings

import numpy
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import Corvanta
from test_metrics_identity import (ALL, EVA, MODULE, PLAIN, Meddling, assert_same, both,
                                   both_replaced, outcome, traced_peak)

# Sizes around the block of 128, the eight accumulators and the halving.
SIZES = [1, 2, 7, 8, 9, 15, 16, 17, 127, 128, 129, 135, 136, 255, 256, 257, 263, 264, 1000,
         1023, 1024, 1025, 2**17 + 3]
DTYPES = ["float64", "float32"]


def values(n, dtype, seed=0, spread=3.0):
    rng = numpy.random.default_rng(seed)
    real = (rng.standard_normal(n) * 10.0 ** rng.uniform(-spread, spread, n)).astype(dtype)
    real[real == 0] = 1
    fore = (real * rng.uniform(0.5, 1.5, n) + rng.standard_normal(n)).astype(dtype)
    return real, fore


VIEWS = {
    "flat": lambda a: a,
    "strided": lambda a: numpy.repeat(a, 3)[::3],
    "reversed": lambda a: a[::-1].copy()[::-1],
    # Not through ravel's copy: the module's own vector is a strided view.
    "strided_ravel": lambda a: Raveled(numpy.repeat(a, 2)[::2]),
    "reversed_ravel": lambda a: Raveled(a[::-1].copy()[::-1]),
    "offset": lambda a: numpy.concatenate([[a[0]], a])[1:],
}


class Raveled:
    """A vector whose ravel hands back the view itself, strides and all."""

    def __init__(self, view):
        self.view = view

    def ravel(self):
        return self.view


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("n", SIZES)
def test_block_boundaries(dtype, n):
    real, fore = values(n, dtype, seed=n)
    names = ALL + ["R2", "MAE"]
    assert_same(*both(lambda: (real.copy(), fore.copy(), list(names))))


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("view", sorted(VIEWS))
@pytest.mark.parametrize("n", [9, 129, 1000, 5003])
def test_views(dtype, view, n):
    real, fore = values(n, dtype, seed=7)
    make = VIEWS[view]
    assert_same(*both(lambda: (make(real.copy()), make(fore.copy()), list(ALL))))


@pytest.mark.parametrize("dtype", DTYPES)
def test_aliasing(dtype):
    real, _ = values(1001, dtype)
    got, want = both(lambda: (real, real, ALL + ALL))
    assert_same(got, want)
    got, want = both(lambda: (real, real[::-1], ALL))
    assert_same(got, want)


def special(dtype):
    info = numpy.finfo(dtype)
    return st.sampled_from([0.0, -0.0, 1.0, -2.5, numpy.nan, -numpy.nan, numpy.inf, -numpy.inf,
                            float(info.tiny), float(info.tiny) / 8, -float(info.smallest_subnormal),
                            float(info.max), -float(info.max) / 3, float(numpy.sqrt(info.max)) * 2])


@st.composite
def special_pair(draw):
    dtype = draw(st.sampled_from(DTYPES))
    n = draw(st.sampled_from([1, 3, 8, 9, 130, 300]))
    real, fore = values(n, dtype, seed=draw(st.integers(0, 5)))
    for vector in (real, fore):
        for i in draw(st.lists(st.integers(0, n - 1), max_size=3)):
            vector[i] = draw(special(dtype))
    return real, fore


NAMES = st.lists(st.sampled_from(ALL + ["nope", 7]), max_size=7)


@settings(max_examples=300, derandomize=True, database=None, deadline=None)
@given(special_pair(), NAMES)
def test_special_values(pair, names):
    """NaN, infinities, subnormals, overflowing squares and sums, zeros in realData."""
    real, fore = pair
    assert_same(*both(lambda: (real.copy(), fore.copy(), list(names))))


def events(func, real, fore, names, mode):
    """Result, warnings in order and np.seterr callbacks of one call under `mode`."""
    calls = []
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter(mode if mode != "call" else "always")
        kind = {"always": "warn", "error": "warn", "call": "call"}[mode]
        with numpy.errstate(all=kind, call=lambda err, flag: calls.append((err, flag))):
            try:
                result = func(real.copy(), fore.copy(), list(names)).tobytes()
            except Exception as exc:
                result = (type(exc), str(exc))
    return result, [(w.category, str(w.message)) for w in caught], calls


FLAGGED = {
    "zero": lambda real, fore: real.__setitem__(3, 0.0),
    "zero_zero": lambda real, fore: (real.__setitem__(3, 0.0), fore.__setitem__(3, 0.0)),
    "overflow": lambda real, fore: real.__setitem__(5, numpy.finfo(real.dtype).max),
    "inf_inf": lambda real, fore: (real.__setitem__(2, numpy.inf), fore.__setitem__(2, numpy.inf)),
    "underflow": lambda real, fore: (real.__setitem__(4, numpy.finfo(real.dtype).tiny),
                                     fore.__setitem__(4, numpy.finfo(real.dtype).tiny * 0.75)),
    "constant": lambda real, fore: real.__setitem__(slice(None), 2.0),
    "exact": lambda real, fore: (real.__setitem__(slice(None), 2.0),
                                 fore.__setitem__(slice(None), 2.0)),
}


@pytest.mark.parametrize("mode", ["always", "error", "call"])
@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("case", sorted(FLAGGED))
@pytest.mark.parametrize("names", [ALL, ["R2", "MAPE", "MAE", "R2", "nope", "MAPE", "RMSE"]])
def test_warnings_and_callbacks(mode, dtype, case, names):
    real, fore = values(300, dtype, seed=2)
    FLAGGED[case](real, fore)
    got = events(EVA, real, fore, names, mode)
    want = events(PLAIN, real, fore, names, mode)
    assert got == want
    # The row raises a flag in plain Python.
    assert want[1] or want[2] or isinstance(want[0], tuple) or case == "exact"


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("at", [0, 2, 5])
@pytest.mark.parametrize("side", [0, 1])
def test_names_changing_the_data(dtype, at, side):
    def make():
        real, fore = values(2000, dtype)
        names = ["MAE", "R2", "MSE", "MAPE", "R2", "RMSE"]
        names.insert(at, Meddling("MSE", (real, fore)[side]))
        return real, fore, names

    assert_same(*both(make))


class Meddler:
    """Replacements for np functions that change their argument or the caller's vectors."""

    def __init__(self, vectors):
        self.vectors = vectors

    def scratch(self, name):
        def call(x):
            result = getattr(numpy, name)(x)
            if isinstance(x, numpy.ndarray) and x.flags.writeable:
                x[...] = 7.0  # used as scratch after its value was taken
            return result
        return call

    def changing(self, name):
        def call(x):
            for v in self.vectors:
                v[1::3] += 0.25
            return getattr(numpy, name)(x)
        return call


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("name", ["zeros", "mean", "abs", "sum", "sqrt"])
@pytest.mark.parametrize("how", ["scratch", "changing"])
def test_replaced_functions_with_side_effects(monkeypatch, dtype, name, how):
    def make():
        real, fore = values(3000, dtype)
        make.vectors[:] = [real, fore]
        return real, fore, ["MAE", "MSE", "RMSE", "MAPE", "R2", "MSE", "MAE", "R2"]

    make.vectors = []
    meddler = Meddler(make.vectors)
    replacement = {name: getattr(meddler, how)(name)}
    assert_same(*both_replaced(monkeypatch, replacement, make))


@pytest.mark.parametrize("dtype", DTYPES)
def test_console_write_changing_the_data(monkeypatch, dtype):
    import io
    import sys

    class Output(io.StringIO):
        def write(self, text):
            target[::2] -= 1.0
            return super().write(text)

    results = []
    for func in (EVA, PLAIN):
        real, fore = values(1000, dtype)
        target = real
        monkeypatch.setattr(sys, "stdout", Output())
        results.append(func(real, fore, ["MAE", "R2", "nope", "MAE", "R2", "MSE"]).tobytes())
        monkeypatch.undo()
    assert results[0] == results[1]


def test_float32_beyond_two_to_the_24():
    """np.mean divides a float32 sum by a count that float32 cannot hold."""
    n = 2**24 + 3
    real = numpy.full(n, 1.5, numpy.float32)
    fore = numpy.full(n, 1.25, numpy.float32)
    real[::1000] = 3.0
    names = ["MAE", "MSE", "R2", "MAPE"]
    assert_same(outcome(EVA, real, fore, names), outcome(PLAIN, real, fore, names))


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("n", [10**6, 2**17 + 3])
def test_no_temporary(dtype, n):
    real, fore = values(n, dtype)
    EVA(real, fore, ["MAE"])  # the self-check runs at the first call of its size
    assert traced_peak(EVA, real, fore, ALL + ALL) < 2**16


def doubling_numpy(size):
    """A NumPy whose np.mean adds float64 vectors of `size` elements
    differently from the module's sums, and a `peak(real, fore)` of one call."""
    return f"""
        import tracemalloc
        import numpy
        import numpy._core._methods as methods
        import matplotlib.pyplot, sklearn.svm, sklearn.preprocessing

        umr_sum = methods.umr_sum

        def doubling(a, *args, **kwargs):
            total = umr_sum(a, *args, **kwargs)
            return total * 2 if a.dtype == numpy.float64 and len(a) == {size} else total

        methods.umr_sum = doubling
        import Corvanta

        def peak(real, fore):
            tracemalloc.start()
            result = Corvanta.EvaRegEffect(real, fore, ["MAE", "MSE", "RMSE", "MAPE", "R2"])
            peak = tracemalloc.get_traced_memory()[1]
            tracemalloc.stop()
            return result, peak

        rng = numpy.random.default_rng(0)
        real = rng.uniform(1.0, 2.0, 10**6)
        fore = real * 1.5
    """


def test_disagreeing_canary_keeps_the_fused_path_off(run_python):
    # Vectors of 1000 elements added differently: found at the first call
    # large enough to need that size, and float64 vectors are then computed by
    # NumPy's functions (which make temporaries), float32 ones still not.
    run_python(doubling_numpy(1000) + """
        # The small sizes agree: fused, no temporary.
        Corvanta.EvaRegEffect(real[:3], fore[:3], ["MAE"])
        assert peak(real[:100], fore[:100])[1] < 100 * 8
        for dtype in (numpy.float64, numpy.float32):  # the large sizes' checks
            Corvanta.EvaRegEffect(numpy.ones(10**6, dtype), numpy.ones(10**6, dtype), ["MAE"])
        result, used = peak(real, fore)
        assert used > real.nbytes, used
        d = real - fore
        assert result[1] == numpy.mean(d ** 2)
        assert result[3] == numpy.mean(numpy.abs(d / real)) * 100
        assert peak(real[:100], fore[:100])[1] > 100 * 8  # off for every size now
        result, used = peak(real.astype(numpy.float32), fore.astype(numpy.float32))
        assert used < 2**16, used
    """)


@pytest.mark.parametrize("size", [8192 + 3, 2**17 + 3])
def test_large_size_ranges_check_their_own_sums(run_python, size):
    # Vectors of `size` elements added differently: a call one element shorter
    # never meets that size and stays fused; a call of 10^6 elements checks
    # it, and its measures are NumPy's.
    run_python(doubling_numpy(size) + f"""
        shorter = real[:{size} - 1], fore[:{size} - 1]
        Corvanta.EvaRegEffect(*shorter, ["MAE"])
        assert peak(*shorter)[1] < 2**12
        result, used = peak(real, fore)
        assert used > real.nbytes, used
        assert result[1] == numpy.mean((real - fore) ** 2)
    """)


def test_integer_vectors_are_measured_in_float64():
    real = numpy.array([250000, 180000, 320000], numpy.int32)
    fore = numpy.array([200000, 230000, 300000], numpy.int32)
    got = EVA(real, fore, ALL)
    assert got.tobytes() == EVA(real.astype(float), fore.astype(float), ALL).tobytes()
    assert got[1] > 0 and got[4] < 1
    small = EVA(numpy.array([1, 2, 3], numpy.uint8), numpy.array([2, 2, 2], numpy.uint8), ALL)
    numpy.testing.assert_allclose(small[[0, 3]], [2 / 3, 100 * (1 + 0 + 1 / 3) / 3])
    assert_same(outcome(EVA, real, fore, ALL), outcome(PLAIN, real, fore, ALL))


@pytest.mark.parametrize("real, fore, error", [
    (numpy.matrix([[1.0, 2, 3, 4, 5]]), numpy.array([1.5, 2, 2, 4, 6]), None),
    (numpy.matrix([[1.0, 2, 3, 4, 5]]), numpy.matrix([[1.0]]),
     "realData有5个值, foreData有1个值"),
    ([[1.0, 2.0], [3.0, 4.0]], [1.0, 2.0, 3.0, 5.0], None),
])
def test_sizes_count_values(real, fore, error):
    got, want = outcome(EVA, real, fore, ["MAE"]), outcome(PLAIN, real, fore, ["MAE"])
    assert_same(got, want)
    if error:
        assert error in str(got[1])
    else:
        assert isinstance(got[1], numpy.ndarray)


class Lookup:
    """An np whose attribute reads change the caller's vectors, then give NumPy's own function."""

    def __init__(self, vectors):
        self.vectors = vectors

    def __getattr__(self, name):
        for v in self.vectors:
            v[::4] *= 1.25
        return getattr(numpy, name)


@pytest.mark.parametrize("dtype", DTYPES)
def test_lookups_changing_the_data(monkeypatch, dtype):
    results = []
    for func in (EVA, PLAIN):
        real, fore = values(500, dtype)
        monkeypatch.setattr(MODULE[func], "np", Lookup([real, fore]))
        names = ["MAE", "MAE", "R2", "MSE", "RMSE", "R2", "MAPE"]
        results.append(func(real, fore, names).tobytes())
        monkeypatch.undo()
    assert results[0] == results[1]


def test_large_passes_let_other_threads_run():
    import sys
    import threading

    real, fore = values(2 * 10**6, "float64")
    EVA(real, fore, ["MAE"])  # the self-check, before the timing matters
    # Another thread gets the interpreter lock only when this one lets it go:
    # the switch interval is far longer than the calls. On a loaded machine
    # the thread may wake too late for one pass, so the calls go on, each
    # releasing the lock again, until it has run or a bound is reached.
    old = sys.getswitchinterval()
    sys.setswitchinterval(5.0)
    try:
        state, seen, go = ["before"], [], threading.Lock()
        go.acquire()
        worker = threading.Thread(target=lambda: (go.acquire(), seen.append(state[0])))
        worker.start()
        state[0] = "call"
        go.release()
        for _ in range(200):
            EVA(real, fore, ["MAE", "R2"])
            if seen:
                break
        state[0] = "after"
        worker.join()
    finally:
        sys.setswitchinterval(old)
    assert seen == ["call"]
