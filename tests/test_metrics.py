"""EvaRegEffect: the five measures against NumPy, unknown names, shapes, zero
divisors, the traceback lines of its failures and its lookups of the global np."""

import builtins
import sys
import textwrap
import types

import numpy
import pytest

import Corvanta

# Outside pytest the module's own ignore-everything filter silences these.
pytestmark = pytest.mark.filterwarnings("ignore:.* encountered in:RuntimeWarning")

EVA = Corvanta.EvaRegEffect
ALL = ["MAE", "MSE", "RMSE", "MAPE", "R2"]
WARNING = "警告: 未知的评价指标 "


def expected(real, fore, names):
    """The measures computed here with NumPy, nan for an unknown name."""
    r, f = numpy.asarray(real).ravel(), numpy.asarray(fore).ravel()
    with numpy.errstate(all="ignore"):
        formulas = {
            "MAE": lambda: numpy.mean(numpy.abs(r - f)),
            "MSE": lambda: numpy.mean((r - f) ** 2),
            "RMSE": lambda: numpy.sqrt(numpy.mean((r - f) ** 2)),
            "MAPE": lambda: numpy.mean(numpy.abs((r - f) / r)) * 100,
            "R2": lambda: 1 - numpy.sum((r - f) ** 2) / numpy.sum((r - numpy.mean(r)) ** 2),
        }
        return numpy.array([formulas[n]() if n in formulas else numpy.nan for n in names],
                           dtype=float)


def data(n, dtype, seed=0):
    rng = numpy.random.default_rng(seed)
    if dtype is int:
        return rng.integers(1, 100, n), rng.integers(1, 100, n)
    return rng.uniform(1.0, 10.0, n), rng.uniform(0.0, 12.0, n)


def check(got, want):
    assert type(got) is numpy.ndarray and got.dtype == numpy.float64
    assert got.shape == want.shape
    numpy.testing.assert_array_equal(got, want)


@pytest.mark.parametrize("n, dtype", [(1, float), (2, int), (7, float), (50, float), (50, int)])
@pytest.mark.parametrize(
    "names", [[n] for n in ALL] + [ALL, ["R2", "MAE", "R2", "MAE"], ALL[::-1]])
def test_measures_match_numpy(capsys, n, dtype, names):
    real, fore = data(n, dtype)
    check(EVA(real, fore, names), expected(real, fore, names))
    assert capsys.readouterr() == ("", "")


@pytest.mark.parametrize(
    "real_shape, fore_shape",
    [((6, 1), (6,)), ((6,), (6, 1)), ((6, 1), (1, 6)), ((2, 3), (6,)), ((2, 3), (3, 2))],
)
def test_inputs_are_flattened_not_broadcast(real_shape, fore_shape):
    real, fore = data(6, float, seed=1)
    r, f = real.reshape(real_shape), fore.reshape(fore_shape)
    check(EVA(r, f, ALL), expected(real, fore, ALL))
    # The caller's arrays are left as they were.
    assert r.shape == real_shape and f.shape == fore_shape
    numpy.testing.assert_array_equal(r.ravel(), real)


def test_result_is_a_new_array_per_call():
    real, fore = data(5, float)
    first, second = EVA(real, fore, ALL), EVA(real, fore, ALL)
    assert first is not second and not numpy.shares_memory(first, second)
    assert not numpy.shares_memory(first, real)


@pytest.mark.parametrize(
    "entry, shown",
    [("mae", "mae"), ("Mae", "Mae"), ("R²", "R²"), ("", ""), (5, "5"), (2.5, "2.5"),
     (None, "None"), (True, "True"), (("MAE",), "('MAE',)")],
)
def test_unknown_names_print_a_warning_and_store_nan(capsys, entry, shown):
    real, fore = data(4, float)
    names = ["MAE", entry, "R2"]
    got = EVA(real, fore, names)
    assert capsys.readouterr() == (WARNING + shown + "\n", "")
    check(got, expected(real, fore, ["MAE", "?", "R2"]))


class Formatted:
    def __format__(self, spec):
        assert spec == ""
        return f"<formatted {spec!r}>"


def test_unknown_entry_is_shown_through_its_format(capsys):
    real, fore = data(3, float)
    got = EVA(real, fore, [Formatted(), "nope"])
    assert capsys.readouterr().out == (
        WARNING + "<formatted ''>\n" + WARNING + "nope\n")
    assert numpy.isnan(got).all() and got.shape == (2,)


class StrSub(str):
    pass


def test_names_compare_by_equality(capsys):
    real, fore = data(3, float)
    names = [StrSub("MAE"), "".join(["R", "2"]), numpy.str_("MSE")]
    check(EVA(real, fore, names), expected(real, fore, ["MAE", "R2", "MSE"]))
    assert capsys.readouterr().out == ""


def test_empty_name_list(capsys):
    # Nothing is subtracted: vectors of different lengths are fine.
    got = EVA(numpy.arange(3.0), numpy.arange(5.0), [])
    check(got, numpy.zeros(0))
    assert capsys.readouterr() == ("", "")


@pytest.mark.parametrize(
    "real, fore, names",
    [
        # A zero true value: infinite MAPE, or nan when the prediction is zero too.
        ([0.0, 2.0, 4.0], [1.0, 2.0, 3.0], ["MAPE", "MAE"]),
        ([0.0, 2.0, 4.0], [0.0, 2.0, 3.0], ["MAPE", "R2"]),
        ([0, 2, 4], [1, 2, 3], ["MAPE"]),
        # Constant true values: R2 of minus infinity, or nan when exact.
        ([3.0, 3.0, 3.0], [1.0, 2.0, 3.0], ["R2", "RMSE"]),
        ([3.0, 3.0, 3.0], [3.0, 3.0, 3.0], ALL),
        ([5], [5], ALL),
        ([5], [4], ALL),
    ],
)
def test_zero_divisors(capsys, real, fore, names):
    real, fore = numpy.array(real), numpy.array(fore)
    want = expected(real, fore, names)
    assert not numpy.isfinite(want).all()  # the row exercises a zero divisor
    check(EVA(real, fore, names), want)
    assert capsys.readouterr() == ("", "")


def test_zero_divisors_are_silent_under_the_modules_filter(run_python):
    proc = run_python("""
        import numpy
        import Corvanta
        got = Corvanta.EvaRegEffect(numpy.zeros(3), numpy.zeros(3), ["MAPE", "R2"])
        assert numpy.isnan(got).all(), got
    """)
    assert (proc.stdout, proc.stderr) == ("", "")


class Picky:
    """An entry whose comparison with one name fails."""

    def __init__(self, failing):
        self.failing = failing

    def __eq__(self, other):
        if other == self.failing:
            raise ArithmeticError(f"compared with {other}")
        return False

    __hash__ = object.__hash__


class Unprintable:
    def __format__(self, spec):
        raise ArithmeticError("no format")


class BrokenStdout:
    def write(self, text):
        raise ArithmeticError("no output")

    def flush(self):
        pass


def fake_np(**attrs):
    """A module standing in for numpy with only the given attributes."""
    module = types.ModuleType("fake_np")
    vars(module).update(attrs)
    return module


def raising(*args):
    raise ArithmeticError("refused")


R, F = numpy.array([1.0, 2.0, 4.0]), numpy.array([1.5, 2.0, 3.0])
# No subtraction with these: the element types refuse it.
NONES = numpy.array([None, None, None])
# NumPy refuses to convert these.
RAGGED = [[1.0], [2.0, 3.0]]

# realData, foreData, names, np replacement (or None), exception, line
FAILURES = [
    (RAGGED, F, ALL, None, ValueError, 350),
    ((1.0, (2.0, 3.0)), F, [], None, ValueError, 350),
    (R, RAGGED, ALL, None, ValueError, 351),
    (R, F, ALL, fake_np(), AttributeError, 353),
    (R, F, ALL, fake_np(zeros=raising), ArithmeticError, 353),
    (R, F, [Picky("MAE")], None, ArithmeticError, 356),
    (R, F, ["MAE", Picky("MSE")], None, ArithmeticError, 359),
    (R, F, [Picky("RMSE")], None, ArithmeticError, 362),
    (R, F, [Picky("MAPE")], None, ArithmeticError, 365),
    (R, F, ["R2", Picky("R2")], None, ArithmeticError, 368),
    # An ndarray entry has no single truth value.
    (R, F, [numpy.array(["MAE", "MAE"])], None, ValueError, 356),
    (R, NONES, ["MAE"], None, TypeError, 358),
    (R, NONES, ["MSE", "MAE"], None, TypeError, 361),
    (R, NONES, ["RMSE"], None, TypeError, 364),
    (R, NONES, ["MAPE"], None, TypeError, 367),
    (R, NONES, ["R2"], None, TypeError, 370),
    (R, F, ["MAE"], fake_np(zeros=numpy.zeros, mean=numpy.mean), AttributeError, 358),
    (R, F, ["MAE"], fake_np(zeros=lambda n: [], mean=numpy.mean, abs=numpy.abs), IndexError,
     358),
    (R, F, ["MSE"], fake_np(zeros=numpy.zeros, mean=raising), ArithmeticError, 361),
    (R, F, ["RMSE"], fake_np(zeros=numpy.zeros, mean=numpy.mean), AttributeError, 364),
    (R, F, ["MAPE"], fake_np(zeros=numpy.zeros, mean=numpy.mean, abs=raising),
     ArithmeticError, 367),
    (R, F, ["R2"], fake_np(zeros=numpy.zeros, mean=numpy.mean), AttributeError, 370),
    # SSres needs only sum; SStot fetches sum, then mean.
    (R, F, ["R2"], fake_np(zeros=numpy.zeros, sum=numpy.sum), AttributeError, 371),
    (R, F, ["R2"], fake_np(zeros=numpy.zeros, sum=numpy.sum, mean=raising), ArithmeticError,
     371),
    (R, F, ["R2"], fake_np(zeros=numpy.zeros, sum=lambda a: 0, mean=numpy.mean),
     ZeroDivisionError, 372),
    (R, F, ["R2"], fake_np(zeros=lambda n: [], sum=numpy.sum, mean=numpy.mean), IndexError,
     372),
    (R, F, [Unprintable()], None, ArithmeticError, 374),
    (R, F, ["nope"], fake_np(zeros=numpy.zeros), AttributeError, 375),
    (R, F, ["nope"], fake_np(zeros=lambda n: [], nan=numpy.nan), IndexError, 375),
]


@pytest.mark.parametrize("real, fore, names, np, exc, line", FAILURES)
def test_failure_lines(monkeypatch, capsys, corvanta_entries, real, fore, names, np, exc,
                       line):
    if np is not None:
        monkeypatch.setattr(Corvanta, "np", np)
    with pytest.raises(exc) as info:
        EVA(real, fore, names)
    assert type(info.value) is exc
    assert corvanta_entries(info.value) == [("Corvanta", line, "Corvanta.EvaRegEffect")]
    capsys.readouterr()


def test_failing_print(monkeypatch, corvanta_entries):
    monkeypatch.setattr(sys, "stdout", BrokenStdout())
    with pytest.raises(ArithmeticError, match="no output") as info:
        EVA(R, F, ["MAE", "nope"])
    assert corvanta_entries(info.value) == [("Corvanta", 374, "Corvanta.EvaRegEffect")]


class Shrinking:
    """An entry that empties the list holding it while being compared."""

    def __init__(self, names):
        self.names = names

    def __eq__(self, other):
        self.names.clear()
        return False

    __hash__ = object.__hash__

    def __format__(self, spec):
        return "gone"


def test_list_length_is_read_before_each_entry(capsys):
    names = ["MAE", "MSE", "R2"]
    names[1] = Shrinking(names)  # the list holds the only reference
    got = EVA(R, F, names)
    assert capsys.readouterr().out == WARNING + "gone\n"
    want = expected(R, F, ["MAE", "?", "R2"])
    want[2] = 0.0  # never reached: the list is empty by then
    check(got, want)


class Recorder:
    """Stands in for np: logs every attribute read and call, delegating to numpy."""

    def __init__(self, log, tag=""):
        self._log, self._tag = log, tag

    def __getattr__(self, name):
        self._log.append(f"get {name}{self._tag}")
        target = getattr(numpy, name)
        if not callable(target):
            return target

        def call(*args):
            self._log.append(f"call {name}{self._tag}")
            return target(*args)

        return call


def test_np_is_fetched_at_each_use_before_its_argument(monkeypatch, capsys):
    log = []
    monkeypatch.setattr(Corvanta, "np", Recorder(log))
    got = EVA(R, F, ALL + ["nope"])
    check(got, expected(R, F, ALL + ["nope"]))
    assert log == [
        "get zeros", "call zeros",
        "get mean", "get abs", "call abs", "call mean",  # MAE
        "get mean", "call mean",  # MSE
        "get sqrt", "get mean", "call mean", "call sqrt",  # RMSE
        "get mean", "get abs", "call abs", "call mean",  # MAPE
        "get sum", "call sum", "get sum", "get mean", "call mean", "call sum",  # R2
        "get nan",
    ]
    assert capsys.readouterr().out == WARNING + "nope\n"


def test_rebinding_np_during_a_call_is_seen(monkeypatch):
    log = []
    first, second = Recorder(log, "@1"), Recorder(log, "@2")

    def abs_then_rebind(value):
        log.append("rebind")
        vars(Corvanta)["np"] = second
        return numpy.abs(value)

    monkeypatch.setattr(Corvanta, "np", first)
    vars(first)["abs"] = abs_then_rebind  # found before __getattr__
    EVA(R, F, ["MAE", "MSE"])
    assert log == ["get zeros@1", "call zeros@1", "get mean@1", "rebind", "call mean@1",
                   "get mean@2", "call mean@2"]


def test_module_np_attributes_are_read_afresh(monkeypatch):
    fake = fake_np(zeros=numpy.zeros, sqrt=numpy.sqrt, mean=numpy.mean)
    monkeypatch.setattr(Corvanta, "np", fake)
    check(EVA(R, F, ["RMSE"]), expected(R, F, ["RMSE"]))
    fake.sqrt = lambda value: -1.0
    assert EVA(R, F, ["RMSE"]).tolist() == [-1.0]
    del fake.sqrt
    calls = []

    def module_getattr(name):
        calls.append(name)
        return lambda value: float(len(calls))

    fake.__getattr__ = module_getattr
    # A module __getattr__ answers anew at each use.
    assert EVA(R, F, ["RMSE", "RMSE"]).tolist() == [1.0, 2.0]
    assert calls == ["sqrt", "sqrt"]


def test_np_bound_to_many_modules_in_turn(run_python):
    # Each module bound as np answers for its own attributes: also one made
    # where a freed one was (same addresses, while a non-module in between left
    # the cached attribute of the old one alone), and more modules alive at
    # once than the lookup cache keeps track of. A child: a stale entry crashes.
    run_python(
        """
        import types, numpy, Corvanta
        R, F = numpy.array([1.0, 2.0, 4.0]), numpy.array([1.5, 2.0, 3.0])

        def fake_np(**attrs):
            module = types.ModuleType("fake_np")
            vars(module).update(attrs)
            return module

        def sqrt_is(i):
            return fake_np(zeros=numpy.zeros, mean=numpy.mean, sqrt=lambda v: float(i))

        for i in range(40):
            Corvanta.np = None  # the last module is freed before the next is made
            Corvanta.np = sqrt_is(i)
            assert Corvanta.EvaRegEffect(R, F, ["RMSE"]).tolist() == [float(i)]
            Corvanta.np = types.SimpleNamespace(zeros=numpy.zeros, mean=numpy.mean,
                                                sqrt=lambda v: -1.0)
            assert Corvanta.EvaRegEffect(R, F, ["RMSE"]).tolist() == [-1.0]
        alive = [sqrt_is(i) for i in range(40)]
        for _ in range(2):
            for i, module in enumerate(alive):
                Corvanta.np = module
                assert Corvanta.EvaRegEffect(R, F, ["RMSE"]).tolist() == [float(i)]
        """
    )


def test_numpy_attribute_change_is_seen(monkeypatch):
    EVA(R, F, ["RMSE"])
    monkeypatch.setattr(numpy, "sqrt", lambda value: 7.0)
    assert EVA(R, F, ["RMSE"]).tolist() == [7.0]
    monkeypatch.undo()
    check(EVA(R, F, ["RMSE"]), expected(R, F, ["RMSE"]))


@pytest.mark.parametrize("names", [[], ALL])
def test_missing_np(monkeypatch, corvanta_entries, names):
    assert not hasattr(builtins, "np")
    monkeypatch.delitem(vars(Corvanta), "np")
    with pytest.raises(NameError) as info:
        EVA(R, F, names)
    assert str(info.value) == "name 'np' is not defined"
    assert corvanta_entries(info.value) == [("Corvanta", 353, "Corvanta.EvaRegEffect")]


@pytest.mark.parametrize(
    "name, line",
    [("MAE", 358), ("MSE", 361), ("RMSE", 364), ("MAPE", 367), ("R2", 370), ("nope", 375)],
)
def test_np_removed_during_a_call(monkeypatch, capsys, corvanta_entries, name, line):
    def zeros_then_remove(n):
        del vars(Corvanta)["np"]
        return numpy.zeros(n)

    monkeypatch.setitem(vars(Corvanta), "np", fake_np(zeros=zeros_then_remove))
    with pytest.raises(NameError, match="^name 'np' is not defined$") as info:
        EVA(R, F, [name])
    assert corvanta_entries(info.value) == [("Corvanta", line, "Corvanta.EvaRegEffect")]
    capsys.readouterr()


def test_builtins_np_is_the_fallback(monkeypatch):
    fake = fake_np(zeros=numpy.zeros, mean=lambda value: 3.0, abs=numpy.abs)
    monkeypatch.delitem(vars(Corvanta), "np")
    monkeypatch.setattr(builtins, "np", fake, raising=False)
    assert EVA(R, F, ["MAE"]).tolist() == [3.0]
    # The namespace comes first once it has np again.
    monkeypatch.setitem(vars(Corvanta), "np", numpy)
    check(EVA(R, F, ["MAE"]), expected(R, F, ["MAE"]))


def test_comparison_failing_while_a_module_attribute_is_read(monkeypatch, corvanta_entries):
    # Counted only once armed: how often setting up the dict compares depends
    # on the probe sequence, and so on the process's hash seed.
    compared = None

    class Colliding:
        def __hash__(self):
            return hash("zeros")

        def __eq__(self, other):
            if compared is not None:
                compared.append(other)
                if len(compared) == 2:
                    raise LookupError("second comparison")
            return False

    fake = fake_np()
    vars(fake)[Colliding()] = None
    fake.zeros = numpy.zeros
    monkeypatch.setattr(Corvanta, "np", fake)
    compared = []
    # Whatever the module compares while reading np.zeros, a failure is passed on.
    with pytest.raises(LookupError, match="second comparison") as info:
        for _ in range(2):
            EVA(R, F, [])
    assert corvanta_entries(info.value) == [("Corvanta", 353, "Corvanta.EvaRegEffect")]


# A key that shares the hash of a global's name makes a dict lookup of that
# name run Python code; here that code calls the module again while one of its
# remembered lookups is being refreshed, and the nested call remembers enough
# new lookups to move the store of remembered lookups. Memory freed by the move
# is soon handed to new arrays, so a write through a stale place shows in them.
REENTRANT_PRELUDE = """
    import types
    import numpy
    import Corvanta

    armed = False
    probes = []

    class Colliding:
        def __init__(self, text, nested):
            self.hash, self.nested = hash(text), nested

        def __hash__(self):
            return self.hash

        def __eq__(self, other):
            global armed
            if armed:
                armed = False
                self.nested()
                probes.extend(numpy.ones(n) for n in (12, 20) for _ in range(16))
            return False

    def evaluate_all():
        Corvanta.EvaRegEffect(numpy.ones(2), numpy.ones(2),
                              ["MAE", "MSE", "RMSE", "MAPE", "R2", "nope"])

    def train():
        X = numpy.arange(20.0).reshape(10, 2)
        Corvanta.Corvanta(X, X[:, 0] * 2.0, {"figflag": False})
"""

REENTRANT_CASES = {
    # the attribute zeros of a module bound to np
    "module-attribute": """
        fake = types.ModuleType("fake")
        vars(fake)[Colliding("zeros", evaluate_all)] = None
        vars(fake).update(zeros=numpy.zeros, mean=numpy.mean, abs=numpy.abs,
                          sqrt=numpy.sqrt, sum=numpy.sum, nan=numpy.nan)
        Corvanta.np = fake
        Corvanta.EvaRegEffect(numpy.ones(2), numpy.ones(2), [])
        vars(fake)["changed"] = 1
    """,
    # the global np itself
    "namespace": """
        Corvanta.EvaRegEffect(numpy.ones(2), numpy.ones(2), [])
        ns = vars(Corvanta)
        del ns["np"]
        ns[Colliding("np", train)] = None
        ns["np"] = numpy
    """,
}


@pytest.mark.parametrize("setup", REENTRANT_CASES.values(), ids=REENTRANT_CASES.keys())
def test_reentrant_call_during_a_global_lookup(run_python, setup):
    proc = run_python(REENTRANT_PRELUDE + textwrap.indent(textwrap.dedent(setup), "    ") + """
    armed = True
    result = Corvanta.EvaRegEffect(numpy.array([1.0, 3.0]), numpy.array([2.0, 2.0]), ["MAE"])
    assert not armed and probes
    assert result.tolist() == [1.0], result
    assert all((p == 1).all() for p in probes), [p for p in probes if not (p == 1).all()]
    print("ok")
    """)
    assert proc.stdout.endswith("ok\n")
