"""What the module keeps after a call: nothing but one reference to each
value its global lookups remember, until a later lookup of that name replaces
it. The module's globals and its namespace, the objects that the libraries (or
stand-ins for them) hand back inside a call, and the allocator's block count
are where they were before, after any number of successful or failing calls of
either function."""

import gc
import sys
import types
import weakref

import matplotlib

matplotlib.use("Agg")

import matplotlib.figure  # noqa: E402
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
import pytest  # noqa: E402

import Corvanta as module  # noqa: E402
from Corvanta import Corvanta, CorvantaSearch, EvaRegEffect  # noqa: E402

# Library caches, free lists and lazily made objects settle during the first
# calls; everything after that must come back exactly.
WARMUP = 20
CALLS = 50

METRICS = ["MAE", "MSE", "RMSE", "MAPE", "R2"]

# No CJK font is needed here.
pytestmark = pytest.mark.filterwarnings("ignore:Glyph .* missing from font")


class Sink:
    """A console that keeps nothing, so that printing allocates nothing lasting."""

    def write(self, text):
        return len(text)

    def flush(self):
        pass


@pytest.fixture(autouse=True)
def quiet(monkeypatch, tmp_path):
    monkeypatch.setattr(sys, "stdout", Sink())
    monkeypatch.chdir(tmp_path)
    # Figures are drawn but neither laid out nor rendered to PNG: both are slow,
    # and the stage still looks up and calls them.
    monkeypatch.setattr(matplotlib.figure.Figure, "savefig", lambda self, *a, **k: None)
    monkeypatch.setattr(plt, "tight_layout", lambda *a, **k: None)
    yield
    plt.close("all")


def data(n=20):
    t = np.linspace(0.0, 1.0, n)
    X = np.column_stack([t, np.cos(3.0 * t)])
    Y = 2.0 + np.sin(4.0 * t) + t
    return X, Y


X, Y = data()
X12, _ = data(12)


def attempt(func, *args):
    """Calls func; a failure is expected for some rows and dropped at once, so
    that its traceback (which holds the frames the module made) is released."""
    try:
        func(*args)
    except Exception:
        pass


def counts(objects):
    gc.collect()
    return {name: sys.getrefcount(obj) for name, obj in objects.items()}


def assert_no_references_kept(run, objects, calls=CALLS, warmup=WARMUP):
    for _ in range(warmup):
        run()
    before = counts(objects)
    for _ in range(calls):
        run()
    after = counts(objects)
    assert after == before


def module_objects():
    """Everything a call reaches through the module: its globals, namespace and
    the built-ins it cached at load."""
    ns = vars(module)
    names = ["np", "plt", "SVR", "MinMaxScaler", "EvaRegEffect", "Corvanta", "CorvantaSearch",
             "_score_fold", "__builtins__"]
    objects = {name: ns[name] for name in names}
    objects.update(namespace=ns, module=module, print=print, ValueError=ValueError,
                   range=range)
    return objects


def close_figures(run):
    def wrapped():
        run()
        plt.close("all")
    wrapped.figures = True
    return wrapped


# Calls that draw figures are slow; a reference kept per call still shows as a
# count FIGURE_CALLS too high.
FIGURE_CALLS = 5


class FailingFigure:
    """plt.<name> that fails; the stage has by then looked plt and np up many times."""

    def __init__(self, name):
        self.name = name

    def __call__(self, *args, **kwargs):
        raise RuntimeError(f"{self.name} refused")


SEARCH_GRID = {"C": [0.5, 2.0], "gamma": [0.5]}

CALLS_OF_BOTH = [
    # id, the call; some rows fail on purpose
    ("Corvanta-scaled", lambda: Corvanta(X, Y, {"figflag": False})),
    ("Corvanta-unscaled", lambda: Corvanta(X, Y, {"figflag": False, "mapflag": False})),
    ("Corvanta-figures", close_figures(lambda: Corvanta(X, Y))),
    ("Corvanta-bad-rTrain", lambda: attempt(Corvanta, X, Y, {"rTrain": "a", "figflag": False})),
    ("Corvanta-refused-kernel",
     lambda: attempt(Corvanta, X, Y, {"kernel": "nope", "figflag": False})),
    ("Corvanta-sample-counts-differ", lambda: attempt(Corvanta, X12, Y, {"figflag": False})),
    ("Corvanta-no-test-samples",
     lambda: attempt(Corvanta, X, Y, {"rTrain": len(Y), "figflag": False})),
    ("Corvanta-binding", lambda: attempt(Corvanta, X, Y, {}, None)),
    ("CorvantaSearch",
     lambda: CorvantaSearch(X, Y, SEARCH_GRID, {"figflag": False, "folds": 2})),
    ("CorvantaSearch-failing-candidate",
     lambda: CorvantaSearch(X, Y, {"kernel": ["nope", "rbf"]}, {"figflag": False, "folds": 2})),
    ("CorvantaSearch-every-candidate-fails",
     lambda: attempt(CorvantaSearch, X, Y, {"kernel": ["nope"]}, {"figflag": False, "folds": 2})),
    ("CorvantaSearch-bad-grid", lambda: attempt(CorvantaSearch, X, Y, {"C": []})),
    ("CorvantaSearch-too-many-folds",
     lambda: attempt(CorvantaSearch, X, Y, SEARCH_GRID, {"folds": 14})),
    ("CorvantaSearch-figures",
     close_figures(lambda: CorvantaSearch(X, Y, SEARCH_GRID, {"folds": 2}))),
    ("EvaRegEffect", lambda: EvaRegEffect(Y, Y[::-1], METRICS)),
    ("EvaRegEffect-unknown-name", lambda: EvaRegEffect(Y, Y, ["bogus", "R2"])),
    ("EvaRegEffect-mismatch", lambda: attempt(EvaRegEffect, Y, Y[:3], METRICS)),
    ("EvaRegEffect-list", lambda: EvaRegEffect(list(Y), Y, METRICS)),
]


@pytest.mark.parametrize("run", [c[1] for c in CALLS_OF_BOTH], ids=[c[0] for c in CALLS_OF_BOTH])
def test_module_globals_and_namespace(run):
    if getattr(run, "figures", False):
        assert_no_references_kept(run, module_objects(), calls=FIGURE_CALLS, warmup=2)
    else:
        assert_no_references_kept(run, module_objects())


@pytest.mark.parametrize("failing", ["figure", "hist", "bar"])
def test_module_globals_after_a_failing_figure_stage(monkeypatch, failing):
    monkeypatch.setattr(plt, failing, FailingFigure(failing))
    run = close_figures(lambda: attempt(Corvanta, X, Y))
    assert_no_references_kept(run, module_objects(), calls=FIGURE_CALLS, warmup=2)


# ------------------------------------------------------------- what stand-ins hand back


class Kit:
    """Stand-ins for the regressor, the scalers and the evaluator that hand back
    the same objects at every call, so their reference counts can be watched.
    `fail` names the stand-in step that raises instead."""

    def __init__(self, fail=None):
        self.fail = fail
        n_train, n_test = 14, 6
        self.scaled_X = X.copy()
        self.scaled_column = Y.reshape(-1, 1).copy()
        self.train_pred = np.linspace(1.0, 2.0, n_train)
        self.test_pred = np.linspace(1.0, 2.0, n_test)
        self.back = {}  # inverse_transform results, by input length
        self.values = [float(v) + 0.5 for v in range(10)]  # report values, made once
        self.metrics = [Values(self.values[:5]), Values(self.values[5:])]
        self.model = Model(self)
        self.scalers = [Scaler(self, "X"), Scaler(self, "Y")]
        self.made = 0
        self.evaluated = 0

    def step(self, name):
        if self.fail == name:
            raise RuntimeError(f"{name} refused")

    def new_scaler(self, **kwargs):
        self.step("scaler")
        scaler = self.scalers[self.made % 2]
        self.made += 1
        return scaler

    def new_model(self, **kwargs):
        self.step("model")
        return self.model

    def evaluate(self, real, fore, names):
        which = self.evaluated % 2
        self.evaluated += 1
        self.step(f"evaluate-{which}")
        return self.metrics[which]

    def handed(self):
        """Every object the stand-ins hand to the module, and the stand-ins."""
        objects = {f"value-{i}": v for i, v in enumerate(self.values)}
        objects.update({f"metrics-{i}": m for i, m in enumerate(self.metrics)})
        objects.update(model=self.model, scalerX=self.scalers[0], scalerY=self.scalers[1],
                       scaled_X=self.scaled_X, scaled_column=self.scaled_column,
                       train_pred=self.train_pred, test_pred=self.test_pred)
        objects.update({f"back-{n}": a for n, a in self.back.items()})
        return objects


class Values:
    """A metric array whose items are the very objects it was given."""

    def __init__(self, items):
        self.items = items

    def __getitem__(self, i):
        return self.items[i]

    def __len__(self):
        return len(self.items)


class Model:
    def __init__(self, kit):
        self.kit = kit

    def fit(self, X, y):
        self.kit.step("fit")
        return self

    def predict(self, X):
        self.kit.step("predict")
        return self.kit.train_pred if len(X) == len(self.kit.train_pred) else self.kit.test_pred


class Scaler:
    def __init__(self, kit, which):
        self.kit, self.which = kit, which

    def fit_transform(self, data):
        self.kit.step(f"fit_transform-{self.which}")
        return self.kit.scaled_X if self.which == "X" else self.kit.scaled_column

    def inverse_transform(self, column):
        self.kit.step("inverse_transform")
        n = len(column)
        if n not in self.kit.back:
            self.kit.back[n] = np.linspace(0.0, 1.0, n)
        return self.kit.back[n].reshape(-1, 1)


KIT_RUNS = [
    pytest.param(fail, mapflag, id=f"{fail or 'success'}-{'scaled' if mapflag else 'unscaled'}")
    for fail in [None, "scaler", "fit_transform-Y", "model", "fit", "predict",
                 "inverse_transform", "evaluate-0", "evaluate-1"]
    for mapflag in [True, False]
    # Unscaled, no scaler is made or used.
    if mapflag or fail not in ("scaler", "fit_transform-Y", "inverse_transform")
]


@pytest.mark.parametrize("fail, mapflag", KIT_RUNS)
def test_objects_that_stand_ins_hand_back(monkeypatch, fail, mapflag):
    kit = Kit(fail)
    monkeypatch.setattr(module, "SVR", kit.new_model)
    monkeypatch.setattr(module, "MinMaxScaler", kit.new_scaler)
    monkeypatch.setattr(module, "EvaRegEffect", kit.evaluate)
    options = {"figflag": False, "mapflag": mapflag}
    assert_no_references_kept(lambda: attempt(Corvanta, X, Y, options), kit.handed())
    # The stand-ins were used: the report values were read and shown.
    if fail is None:
        fore, fore_train, info = Corvanta(X, Y, options)
        assert info["indTrain"] is kit.metrics[0] and info["model"] is kit.model


def test_report_values_and_figure_inputs_when_the_figure_stage_runs(monkeypatch):
    kit = Kit()
    monkeypatch.setattr(module, "SVR", kit.new_model)
    monkeypatch.setattr(module, "EvaRegEffect", kit.evaluate)
    # Real metric arrays for the figures, and watched values for the report.
    kit.metrics = [np.linspace(0.1, 0.5, 5), np.linspace(0.2, 0.6, 5)]
    run = close_figures(lambda: Corvanta(X, Y, {"mapflag": False}))
    assert_no_references_kept(run, kit.handed(), calls=FIGURE_CALLS, warmup=2)


# ------------------------------------------------------------- what the lookups remember


class Counted:
    """A NumPy function behind a wrapper of its own, whose references can be
    counted and which records that it was called."""

    def __init__(self, func):
        self.func = func
        self.calls = 0

    def __call__(self, *args, **kwargs):
        self.calls += 1
        return self.func(*args, **kwargs)


WRAPPED = ["asarray", "zeros", "mean", "abs", "sqrt", "sum"]


def stand_in_numpy():
    """A plain module with NumPy's names, some of them Counted."""
    standin = types.ModuleType("numpy")
    vars(standin).update(vars(np))
    wrapped = {name: Counted(getattr(np, name)) for name in WRAPPED}
    vars(standin).update(wrapped)
    return standin, wrapped


def evaluate():
    # Lists, so that the conversion through np.asarray is reached too.
    return EvaRegEffect(list(Y), list(Y[::-1]), METRICS)


def test_a_remembered_value_is_owned_until_a_lookup_replaces_it(monkeypatch):
    expected = evaluate()
    standin, wrapped = stand_in_numpy()
    watched = {"np": standin, **wrapped}
    monkeypatch.setattr(module, "np", standin)
    before = counts(watched)
    np.testing.assert_array_equal(evaluate(), expected)
    called = {name for name, func in wrapped.items() if func.calls}
    assert set(WRAPPED) <= called, called
    # One reference for `np` and one for each attribute read through the
    # lookup. The measures read their functions from `np` afresh on each call
    # (they ask whether `np` is NumPy itself), so nothing remembers those.
    used = {"asarray", "zeros"}
    assert counts(watched) == {name: n + (name == "np" or name in used)
                               for name, n in before.items()}

    # Rebound in the stand-in, the functions it held live on in the lookups
    # that remember them, and go when the next call looks them up anew.
    alive = {name: weakref.ref(wrapped[name]) for name in used}
    for name in used:
        setattr(standin, name, Counted(getattr(np, name)))
    del wrapped, watched
    gc.collect()
    assert [name for name, ref in alive.items() if ref() is None] == []
    np.testing.assert_array_equal(evaluate(), expected)
    gc.collect()
    assert [name for name, ref in alive.items() if ref() is not None] == []

    # The stand-in itself goes once `np` is NumPy again and looked up.
    gone = weakref.ref(standin)
    monkeypatch.undo()
    del standin
    gc.collect()
    assert gone() is not None
    np.testing.assert_array_equal(evaluate(), expected)
    gc.collect()
    assert gone() is None


# ------------------------------------------------------------- the allocator


ROUNDS = 4
ROUND_CALLS = 100


def block_growth(run):
    """Growth of the allocated block count over each round of ROUND_CALLS calls."""
    for _ in range(WARMUP):
        run()
    gc.collect()
    last = sys.getallocatedblocks()
    growth = []
    for _ in range(ROUNDS):
        for _ in range(ROUND_CALLS):
            run()
        gc.collect()
        now = sys.getallocatedblocks()
        growth.append(now - last)
        last = now
    return growth


BLOCK_RUNS = [
    ("Corvanta", lambda: Corvanta(X, Y, {"figflag": False})),
    ("Corvanta-unscaled", lambda: Corvanta(X, Y, {"figflag": False, "mapflag": False})),
    ("Corvanta-failing", lambda: attempt(Corvanta, X12, Y, {"figflag": False})),
    ("Corvanta-no-test-samples",
     lambda: attempt(Corvanta, X, Y, {"rTrain": len(Y), "figflag": False})),
    ("Corvanta-refused-kernel",
     lambda: attempt(Corvanta, X, Y, {"kernel": "nope", "figflag": False})),
    ("EvaRegEffect", lambda: EvaRegEffect(Y, Y[::-1], METRICS + ["bogus"])),
    ("EvaRegEffect-failing", lambda: attempt(EvaRegEffect, Y, Y[:3], METRICS)),
]


@pytest.mark.parametrize("run", [r[1] for r in BLOCK_RUNS], ids=[r[0] for r in BLOCK_RUNS])
def test_allocated_blocks_do_not_grow_with_the_calls(run):
    growth = block_growth(run)
    # Anything a call leaves behind grows every round by at least ROUND_CALLS
    # blocks; what settles once (a cache, a free list) shows in one round only.
    assert min(growth) < ROUND_CALLS // 2, growth
