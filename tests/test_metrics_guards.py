"""What EvaRegEffect's fused path relies on, and what happens when it stops
holding mid-call: caller code that changes a vector's dtype or shape, patched
reductions, a NumPy module of another class, an interrupted self-check, and
integer vectors read without a float64 copy. Each case against plain Python
(benchmarks/baseline.py), bit for bit; the cases that crashed run in a child."""

import os
import pathlib
import subprocess
import sys
import textwrap
import types

import numpy
import pytest

from test_metrics_identity import ALL, EVA, PLAIN, assert_same, outcome, traced_peak

# Zero divisors among the integer vectors' measures.
pytestmark = pytest.mark.filterwarnings("ignore")

BENCHMARKS = pathlib.Path(__file__).resolve().parent.parent / "benchmarks"


def run_child(code):
    """Runs `code` in a fresh interpreter with EVA, PLAIN and `same(make)` defined;
    a crash shows as the child's exit status."""
    prelude = f"""
        import sys, io, contextlib
        import numpy as np
        sys.path.insert(0, {str(BENCHMARKS)!r})
        import Corvanta, baseline
        EVA, PLAIN = Corvanta.EvaRegEffect, baseline.EvaRegEffect

        def outcome(func, make, output=io.StringIO):
            out = output()
            with contextlib.redirect_stdout(out), np.errstate(all="ignore"):
                try:
                    result = func(*make()).tobytes()
                except Exception as exc:
                    result = (type(exc).__name__, str(exc))
            return out.getvalue(), result

        def same(make, output=io.StringIO):
            got, want = outcome(EVA, make, output), outcome(PLAIN, make, output)
            assert got == want, (got, want)
            return want
    """
    env = dict(os.environ, MPLBACKEND="Agg")
    proc = subprocess.run([sys.executable, "-c", textwrap.dedent(prelude) + textwrap.dedent(code)],
                          capture_output=True, text=True, env=env, timeout=300)
    assert proc.returncode == 0, f"exit {proc.returncode}\n{proc.stdout}\n{proc.stderr}"
    return proc.stdout


# How a name's __eq__ (or a console write) changes the caller's float64 vector.
CHANGES = {
    "dtype": "real.dtype = np.uint8",  # 8 times the elements, in the same memory
    "float32": "real.dtype = np.float32",
    "shape": "real.shape = (n // 2, 2)",
    "resize": "real.resize(n // 2, refcheck=False)",  # new memory
}


@pytest.mark.parametrize("n", [1000, 2**19])
@pytest.mark.parametrize("change", sorted(CHANGES))
@pytest.mark.parametrize("where", ["name", "stdout"])
def test_caller_code_changing_a_vector_mid_call(n, change, where):
    """The caller's own array comes back from ravel(); caller code run between
    two measures changes its dtype or shape. Plain code's later measures see
    the changed array (or raise its broadcast error); so must the module's."""
    run_child(f"""
        n = {n}

        class Own:
            def __init__(self, a):
                self.a = a

            def ravel(self):
                return self.a

        class Changing(str):
            def __eq__(self, other):
                change()
                return str.__eq__(self, other)

            __hash__ = str.__hash__

        class Output(io.StringIO):
            def write(self, text):
                change()
                return super().write(text)

        def change():
            global changed
            if not changed:
                changed = True
                {CHANGES[change]}

        def make():
            global real, changed
            changed = False
            real = np.random.default_rng(1).uniform(1.0, 3.0, n)
            fore = real * 1.25
            name = Changing("MSE") if {where == "name"} else "nope"
            return Own(real), fore, ["MAE", "R2", name, "MAE", "MSE", "RMSE", "MAPE", "R2"]

        same(make, Output)
    """)


@pytest.mark.skipif("libasan" not in os.environ.get("LD_PRELOAD", ""),
                    reason="what a view of freed memory reads is fixed only in AddressSanitizer's "
                           "quarantine (tools/sanitize.sh); elsewhere the allocator reuses it")
@pytest.mark.parametrize("n", [1000, 2**15])
@pytest.mark.parametrize("names", [["MSE", "name", "MAE", "R2"], ["name", "MAE", "MAPE"]])
def test_a_name_shrinking_the_callers_vector_under_its_view(n, names):
    """ravel() of the caller's vector is a view of its memory; a name's
    __eq__ that resizes the vector in place (NumPy's refcheck=False) frees
    that memory under the view. What the view reads then is plain code's
    business (NumPy reads it, unseen by the sanitizer); the module's pass
    must not read it itself, which the sanitizer reports."""
    run_child(f"""
        class Shrinking(str):
            def __eq__(self, other):
                global changed
                if not changed:
                    changed = True
                    real.resize((2,), refcheck=False)
                return str.__eq__(self, other)

            __hash__ = str.__hash__

        def make():
            global real, changed
            changed = False
            real = np.random.default_rng(1).uniform(1.0, 3.0, {n})
            names = [Shrinking("MSE") if name == "name" else name for name in {names!r}]
            return real, real * 1.25, names

        same(make)
    """)


def test_names_growing_past_the_result():
    """A name's __eq__ appends to the list: the store past indValue's end
    raises plain code's IndexError, never writes beyond the array."""
    run_child("""
        class Growing(str):
            def __eq__(self, other):
                if len(self.names) < 10:
                    self.names.extend(["MAE", "R2"] * 500)
                return str.__eq__(self, other)

            __hash__ = str.__hash__

        def make():
            real = np.random.default_rng(0).uniform(1.0, 2.0, 300)
            names = ["MAE"]
            g = Growing("x"); g.names = names
            names.append(g)
            return real, real * 1.5, names

        assert same(make)[1][0] == "IndexError"
    """)


def test_interrupted_self_check_reaches_the_caller():
    """A KeyboardInterrupt from a signal handler while the first call of a
    size range checks its sums ends that call; the next call checks again and
    takes the fused path (no temporaries)."""
    run_child("""
        import signal, tracemalloc

        # A shell's background job starts with Ctrl-C ignored, and Python keeps it so.
        signal.signal(signal.SIGINT, signal.default_int_handler)

        def interrupt_in_mean(frame, event, arg):
            if event == "call" and frame.f_code.co_name == "_mean":
                sys.setprofile(None)
                signal.raise_signal(signal.SIGINT)

        rng = np.random.default_rng(0)
        for n in (10, 10**6):
            real = rng.uniform(1.0, 2.0, n)
            fore = real * 1.5
            sys.setprofile(interrupt_in_mean)
            try:
                EVA(real, fore, ["MAE", "R2"])
            except KeyboardInterrupt:
                pass
            else:
                raise AssertionError("the interrupt was swallowed")
            sys.setprofile(None)
            first = EVA(real, fore, ["MAE", "R2"])
            assert first.tobytes() == PLAIN(real, fore, ["MAE", "R2"]).tobytes()
            tracemalloc.start()
            EVA(real, fore, ["MAE", "MSE", "RMSE", "MAPE", "R2"])
            peak = tracemalloc.get_traced_memory()[1]
            tracemalloc.stop()
            assert peak < 2**12, (n, peak)
    """)


@pytest.mark.parametrize("dtype", ["float64", "float32", "int64", "uint8"])
def test_first_calls_take_no_more_memory_than_plain_code(dtype):
    """The first call of each size range checks the sums of vectors no larger
    than its own: at 10 samples it allocates no large self-check vectors, and
    at 10^5 and 10^6 its peak is at most 64 KiB above plain code's (it was
    2 MiB against plain code's 1.5 MiB at 10^5 float64)."""
    out = run_child(f"""
        import tracemalloc

        def peak(func, real, fore):
            tracemalloc.start()
            func(real, fore, ["MAE", "MSE", "RMSE", "MAPE", "R2"])
            used = tracemalloc.get_traced_memory()[1]
            tracemalloc.stop()
            return used

        rng = np.random.default_rng(0)
        real = rng.uniform(10.0, 100.0, 10**6)
        real, fore = real.astype("{dtype}"), (real * 1.3).astype("{dtype}")
        for n in (10, 100, 10**5, 10**6):  # each the first call of its size range
            print(n, peak(EVA, real[:n], fore[:n]), peak(PLAIN, real[:n], fore[:n]))
    """)
    rows = {int(n): (int(module), int(plain)) for n, module, plain in map(str.split, out.splitlines())}
    assert rows[10][0] < 2**14 and rows[100][0] < 2**12, rows
    for n in (10**5, 10**6):
        assert rows[n][0] <= rows[n][1] + 2**16, (n, rows[n])


NUMPY_2_4 = tuple(int(p) for p in numpy.__version__.split(".")[:2]) >= (2, 4)


# The patched reductions record each call here.
REDUCED = []


def fsum_reduce(reduce):
    """A reduction with other last bits than NumPy's pairwise sum."""
    import math

    def patched(a, *args, **kwargs):
        REDUCED.append(a)
        a = numpy.asarray(a)
        plain = all(x is None or x is False for x in args) and kwargs.get("where", True) is True
        if a.ndim == 1 and a.dtype.kind == "f" and plain:
            return a.dtype.type(math.fsum(a.tolist()))
        return reduce(a, *args, **kwargs)
    return patched


def patch_add_reduce(monkeypatch):
    if not NUMPY_2_4:
        pytest.skip(f"NumPy {numpy.__version__} has no instance attributes on ufuncs (2.4 has)")
    monkeypatch.setattr(numpy.add, "reduce", fsum_reduce(numpy.add.reduce), raising=False)


def patch_umr_sum(monkeypatch):
    import numpy._core._methods as methods
    monkeypatch.setattr(methods, "umr_sum", fsum_reduce(methods.umr_sum))


def patch_wrapreduction(monkeypatch):
    import numpy._core.fromnumeric as fromnumeric
    wrap = fromnumeric._wrapreduction

    def patched(obj, ufunc, method, *args, **kwargs):
        if ufunc is numpy.add:
            return fsum_reduce(ufunc.reduce)(obj)
        return wrap(obj, ufunc, method, *args, **kwargs)
    monkeypatch.setattr(fromnumeric, "_wrapreduction", patched)


PATCHES = {"add.reduce": patch_add_reduce, "umr_sum": patch_umr_sum,
           "_wrapreduction": patch_wrapreduction}


def require_plain_reach(patch):
    """Skips unless plain np.sum or np.mean of an exact ndarray calls the
    patched reduction on the NumPy in use. NumPy 2.6's np.sum reduces such an
    array in C from its dispatcher, past _wrapreduction and np.add's attribute,
    and np.mean reads umr_sum, bound at NumPy's import: those two patches reach
    no plain code there, so the module has nothing to follow."""
    vector = numpy.linspace(1.0, 2.0, 7)
    with pytest.MonkeyPatch.context() as monkeypatch:
        PATCHES[patch](monkeypatch)
        REDUCED.clear()
        numpy.sum(vector), numpy.mean(vector)
        reached = any(a is vector for a in REDUCED)
        REDUCED.clear()
    if not reached:
        pytest.skip(f"plain np.sum and np.mean of an ndarray do not call {patch} on NumPy {numpy.__version__}")


def data(n, dtype="float64", seed=5):
    """Values of one binade: the pairwise sums and exact ones differ in the last bits."""
    rng = numpy.random.default_rng(seed)
    real = rng.uniform(1.0, 2.0, n)
    return real.astype(dtype), (real + rng.normal(0.0, 0.3, n)).astype(dtype)


@pytest.mark.parametrize("patch", sorted(PATCHES))
@pytest.mark.parametrize("dtype", ["float64", "float32"])
def test_patched_reductions(monkeypatch, patch, dtype):
    """np.sum and np.mean follow a patched reduction on their way to
    add.reduce: so does the module."""
    require_plain_reach(patch)
    cases = [data(n, dtype, seed) for n in (50, 3000) for seed in range(4)]
    names = ALL + ["R2"]
    unpatched = [PLAIN(real, fore, names).tobytes() for real, fore in cases]
    for real, fore in cases:
        EVA(real, fore, ALL)  # each size range's self-check, before any patch
    PATCHES[patch](monkeypatch)
    changed = 0
    for (real, fore), before in zip(cases, unpatched):
        got, want = outcome(EVA, real, fore, names), outcome(PLAIN, real, fore, names)
        assert_same(got, want)
        changed += want[1].tobytes() != before
    monkeypatch.undo()
    assert changed  # the patch shows in plain code's results
    for (real, fore), before in zip(cases, unpatched):
        assert EVA(real, fore, names).tobytes() == before  # undone: back to the fused sums


@pytest.mark.parametrize("patch", sorted(PATCHES))
def test_reduction_patched_mid_call(monkeypatch, patch):
    """A name's __eq__ patches a reduction: the measures after it follow it."""
    require_plain_reach(patch)
    class Patching(str):
        def __eq__(self, other):
            if not self.done:
                self.done = True
                PATCHES[patch](monkeypatch)
            return str.__eq__(self, other)

        __hash__ = str.__hash__

    results = []
    for func in (EVA, PLAIN):
        # Seeds where the patch changes plain code's last bits.
        real, fore = data(3000, seed=2 if patch == "umr_sum" else 1)
        name = Patching("MSE")
        name.done = False
        results.append(outcome(func, real, fore, ["R2", "MAE", "MSE", name, "R2", "MAE", "MSE"]))
        monkeypatch.undo()
    assert_same(*results)
    want = results[1][1]
    assert want[:3].tobytes() != want[4:].tobytes()  # the patch shows in plain code


class Counting(types.ModuleType):
    """A module class whose every attribute read changes the caller's vector."""

    def __getattribute__(self, name):
        target = Counting.target
        if target is not None:
            target[::3] *= 1.0009765625
        return super().__getattribute__(name)


@pytest.mark.parametrize("dtype", ["float64", "float32"])
def test_numpy_of_another_class(monkeypatch, dtype):
    """NumPy's module class replaced: reading np.mean (and NumPy's own reads
    of its globals inside np.mean) runs caller code, as in plain Python."""
    results = []
    for func in (EVA, PLAIN):
        real, fore = data(2000, dtype, seed=3)
        func(real[:3], fore[:3], ["MAE"])
        Counting.target = real
        monkeypatch.setattr(numpy, "__class__", Counting)
        try:
            results.append(outcome(func, real, fore, ["MAE", "MSE", "R2", "MAE", "RMSE", "MAPE"]))
        finally:
            Counting.target = None
            monkeypatch.undo()
    assert type(numpy) is types.ModuleType
    assert_same(*results)
    assert results[1][1][0] != results[1][1][3]


INTEGER_DTYPES = ["int8", "int16", "int32", "int64", "uint8", "uint16", "uint32", "uint64"]


def integers(n, dtype, seed=0):
    info = numpy.iinfo(dtype)
    rng = numpy.random.default_rng(seed)
    real = rng.integers(info.min, info.max, n, dtype=dtype, endpoint=True)
    fore = rng.integers(info.min, info.max, n, dtype=dtype, endpoint=True)
    real[real == 0] = 1
    return real, fore


@pytest.mark.parametrize("dtype", INTEGER_DTYPES)
@pytest.mark.parametrize("n", [1, 9, 128, 129, 1000, 70001])
@pytest.mark.parametrize("partner", ["same", "float64", "int8", "uint64", "strided", "int8 strided"])
@pytest.mark.parametrize("names", [["MAE", "MSE", "RMSE", "MAPE", "R2", "MAE", "R2"],
                                   ["R2", "MSE", "MAE"], ["RMSE", "nope", "R2", "MAPE"]])
def test_integer_vectors_as_their_float64_copies(dtype, n, partner, names):
    """Integers of the full range (int64 and uint64 beyond 2**53): the same
    bits as plain code's float64 copies give."""
    real, fore = integers(n, dtype, seed=n)
    if partner == "float64":
        fore = fore.astype("float64") * 0.75
    elif partner in ("int8", "uint64"):
        fore = integers(n, partner, seed=1)[1]
    elif partner == "strided":
        real, fore = numpy.repeat(real, 2)[::2], numpy.repeat(fore, 3)[::3]
    elif partner == "int8 strided":
        real, fore = numpy.repeat(real, 2)[::2], integers(n, "int8", seed=1)[1]
    assert_same(outcome(EVA, real, fore, names), outcome(PLAIN, real, fore, names))
    want = EVA(real.astype("float64"), fore.astype("float64"), names)
    assert EVA(real, fore, names).tobytes() == want.tobytes()


# Values at the edges of a wide integer's conversions: the last that fits
# int32 and the first that does not, the bounds of the short form of 64-bit
# ones (below 2**52, in [-2**51, 2**51)) and a step past them, and values
# whose float64 is a tie rounded to even (2**53 + 1, 2**62 + 2**9, 2**63 +
# 2**10, 2**63 + 3 * 2**10) or rounds up to a power of two (2**63 - 1, 2**64 - 1).
EDGES = ([("uint32", v) for v in (2**31 - 1, 2**31, 2**32 - 1)]
         + [("int64", v) for v in (2**31 - 1, 2**31, -2**31, -2**31 - 1, 2**51 - 1, 2**51 + 1,
                                   -2**51, -2**51 - 1, 2**53 + 1, 2**53 + 3, -2**53 - 1,
                                   2**62 + 2**9, 2**63 - 1, -2**63)]
         + [("uint64", v) for v in (2**31 - 1, 2**31, 2**52 - 1, 2**52, 2**53 + 1, 2**53 + 3,
                                    2**63, 2**63 + 2**10, 2**63 + 3 * 2**10, 2**64 - 1)])


@pytest.mark.parametrize("dtype, value", EDGES)
@pytest.mark.parametrize("n", [9, 1000])
@pytest.mark.parametrize("partner", ["same", "int8", "float64", "float64 true"])
def test_wide_integers_at_the_conversion_edges(dtype, value, n, partner):
    """An edge value in a block of both vectors and in a block of each alone,
    among small values whose blocks are read in another form: the bits of the
    float64 copies, read in place."""
    rng = numpy.random.default_rng(n)
    real = rng.integers(10, 100, n).astype(dtype)
    fore = rng.integers(10, 100, n).astype(dtype)
    real[[0, n // 2]] = value
    fore[[0, n // 4, n - 1]] = value
    if partner == "int8":
        fore = rng.integers(-100, 100, n, dtype="int8")
    elif partner == "float64":
        fore = rng.normal(50.0, 10.0, n)
    elif partner == "float64 true":
        real = rng.normal(50.0, 10.0, n)
    names = ["MAE", "MSE", "RMSE", "MAPE", "R2"]
    want = EVA(real.astype("float64"), fore.astype("float64"), names)
    assert EVA(real, fore, names).tobytes() == want.tobytes()
    assert_same(outcome(EVA, real, fore, names), outcome(PLAIN, real, fore, names))
    if n == 1000:  # no float64 copy: the fused path took them
        assert traced_peak(EVA, real, fore, names) < 2**12


@pytest.mark.parametrize("dtype", ["int64", "uint8", "int32"])
def test_integer_vectors_without_a_copy(dtype):
    real, fore = integers(10**6, dtype)
    EVA(real, fore, ["MAE"])  # the self-check of this size
    assert traced_peak(EVA, real, fore, ALL + ALL) < 2**12


class Meddling(str):
    """A name whose comparison changes the caller's integer vector in place."""

    def __eq__(self, other):
        self.target[::2] += 3
        return str.__eq__(self, other)

    __hash__ = str.__hash__


@pytest.mark.parametrize("n", [500, 2**17])
@pytest.mark.parametrize("names", [
    ["MAE", "R2", "meddling", "MAE", "R2", "MSE"],
    ["R2", "nope", "MAPE", "MAE"],   # the unknown name's print
    ["MAPE", "MAE", "R2"],           # a zero true value: MAPE plain, then the rest
])
def test_integer_vectors_with_caller_code(monkeypatch, n, names):
    """Plain code measures the float64 copies it made at the start: a change
    of the caller's integer vector after that does not show."""
    import io

    class Output(io.StringIO):
        def write(self, text):
            Output.target[1::2] -= 2
            return super().write(text)

    def make():
        real, fore = integers(n, "int32", seed=4)
        real[7] = 0
        meddling = Meddling("MSE")
        meddling.target = real
        Output.target = real
        return real, fore, [meddling if x == "meddling" else x for x in names]

    results = []
    for func in (EVA, PLAIN):
        monkeypatch.setattr(sys, "stdout", Output())
        real, fore, nm = make()
        with numpy.errstate(all="ignore"):
            results.append(func(real, fore, nm).tobytes())
        monkeypatch.undo()
    assert results[0] == results[1]
