"""The kernel cache of the module's SVR fits.

A fit of scikit-learn's own SVR gets a libsvm cache that holds the training
part's whole kernel matrix; the model handed back, the results and the report
are those of a plain fit, and any other SVR class gets exactly today's calls.
"""

import contextlib
import functools
import io
import os
import pickle
import subprocess
import sys
import warnings

import numpy as np
import pytest
import sklearn.svm
import sklearn.svm._base as svm_base
from sklearn.datasets import make_friedman1
from sklearn.preprocessing import MinMaxScaler

import Corvanta as module
from Corvanta import Corvanta, CorvantaSearch, EvaRegEffect

# 11,000 samples: a training part of 7,700, whose kernel matrix (226 MB in
# float32) outgrows the default 200 MB cache; with the default options the fit
# takes a fraction of a second.
N = 11_000
TRAIN = int(N * 0.7)
KEYWORDS = {"kernel": "rbf", "C": 1.0, "gamma": "scale", "degree": 3, "epsilon": 0.1}
NAMES = ["MAE", "MSE", "RMSE", "MAPE", "R2"]


def whole_matrix_mb(samples):
    return 4 * samples * samples / 2**20


def available_mb():
    with open("/proc/meminfo") as f:
        return next(int(line.split()[1]) for line in f if line.startswith("MemAvailable")) / 1024


@pytest.fixture(scope="module")
def data():
    return make_friedman1(n_samples=N, noise=1.0, random_state=0)


class Fits(list):
    fail = None


@pytest.fixture
def libsvm_fits(monkeypatch):
    """(estimator, cache_size) of every dense libsvm fit; setting `fits.fail`
    makes the next fits raise it."""
    fits = Fits()
    fit = svm_base.libsvm.fit

    def spy(*args, **kwargs):
        fits.append((sys._getframe(1).f_locals["self"], kwargs["cache_size"]))
        if fits.fail is not None:
            raise fits.fail
        return fit(*args, **kwargs)

    monkeypatch.setattr(svm_base.libsvm, "fit", spy)
    return fits


def run(X, Y, options=None, seen=None):
    with contextlib.redirect_stdout(io.StringIO()) as out, \
            warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        result = Corvanta(X, Y, {"figflag": False, **(options or {})})
    if seen is not None:
        seen.extend((w.category, str(w.message)) for w in caught)
    return result, out.getvalue()


def plain_fit(X, Y, **svr_options):
    """What Corvanta does with the default options, in scikit-learn's calls."""
    scalerX, scalerY = MinMaxScaler(feature_range=(0, 1)), MinMaxScaler(feature_range=(0, 1))
    Xs = scalerX.fit_transform(X)
    Ys = scalerY.fit_transform(Y.reshape(-1, 1)).ravel()
    model = sklearn.svm.SVR(**KEYWORDS, **svr_options).fit(Xs[:TRAIN], Ys[:TRAIN])
    back = lambda v: scalerY.inverse_transform(v.reshape(-1, 1)).ravel()  # noqa: E731
    return model, back(model.predict(Xs[TRAIN:])), back(model.predict(Xs[:TRAIN]))


class PlainSubclass(sklearn.svm.SVR):
    """An SVR of another class, as an accelerated library's patched one is."""


def test_own_svr_holds_the_kernel_matrix_and_gives_a_plain_fit(data, libsvm_fits):
    X, Y = data
    grown_warnings, plain_warnings = [], []
    (foreData, foreDataTrain, info), report = run(X, Y, seen=grown_warnings)
    [(estimator, cache_mb)] = libsvm_fits
    assert estimator is info["model"]
    assert cache_mb >= whole_matrix_mb(TRAIN) > 200

    model, test, train = plain_fit(X, Y)
    assert info["model"].cache_size == 200 and type(info["model"].cache_size) is int
    assert info["model"].get_params() == model.get_params()
    assert repr(info["model"]) == repr(model)
    assert pickle.dumps(info["model"]) == pickle.dumps(model)
    assert foreData.tobytes() == test.tobytes()
    assert foreDataTrain.tobytes() == train.tobytes()
    assert info["indTest"].tobytes() == EvaRegEffect(Y[TRAIN:], test, NAMES).tobytes()

    # The same call with an SVR of another class keeps the default cache and
    # prints the same report.
    module.SVR = PlainSubclass
    try:
        (foreData2, _, info2), report2 = run(X, Y, seen=plain_warnings)
    finally:
        module.SVR = sklearn.svm.SVR
    assert libsvm_fits[1][1] == 200
    assert report2 == report
    assert grown_warnings == plain_warnings
    assert foreData2.tobytes() == foreData.tobytes()
    assert info2["indTrain"].tobytes() == info["indTrain"].tobytes()


@pytest.mark.parametrize("cache_size", [1, 200, 4000])
def test_any_cache_size_gives_the_same_bits(data, cache_size):
    # Whatever share of the memory the budget allows, the fit is the plain one.
    X, Y = data
    (foreData, foreDataTrain, _), _ = run(X, Y)
    _, test, train = plain_fit(X, Y, cache_size=cache_size)
    assert foreData.tobytes() == test.tobytes()
    assert foreDataTrain.tobytes() == train.tobytes()


class Recorder:
    """An SVR stand-in that logs its construction, every attribute set and every call."""

    log = []

    def __init__(self, **kwargs):
        Recorder.log.append(("init", kwargs))
        object.__setattr__(self, "params", kwargs)

    def __setattr__(self, name, value):
        Recorder.log.append(("setattr", name))
        object.__setattr__(self, name, value)

    def fit(self, X, Y):
        Recorder.log.append(("fit", len(X), len(Y)))
        return self

    def predict(self, X):
        Recorder.log.append(("predict", len(X)))
        return np.zeros(len(X))


class RecordingSubclass(sklearn.svm.SVR):
    """A real SVR of another class that logs what is done to it from outside its own methods."""

    log = []

    @functools.wraps(sklearn.svm.SVR.__init__)  # keeps the parameters get_params reads
    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.__dict__["_outside"] = True

    def __setattr__(self, name, value):
        if self.__dict__.get("_outside"):
            RecordingSubclass.log.append(("setattr", name))
        super().__setattr__(name, value)

    def _inside(self, record, method, *args):
        RecordingSubclass.log.append(record)
        self.__dict__["_outside"] = False
        try:
            return method(*args)
        finally:
            self.__dict__["_outside"] = True

    def fit(self, X, Y):
        return self._inside(("fit", len(X), len(Y)), super().fit, X, Y)

    def predict(self, X):
        return self._inside(("predict", len(X)), super().predict, X)


@pytest.mark.parametrize("replacement", [Recorder, RecordingSubclass])
def test_replaced_svr_gets_todays_calls(data, monkeypatch, libsvm_fits, replacement):
    X, Y = data
    replacement.log.clear()
    monkeypatch.setattr(module, "SVR", replacement)
    run(X, Y)
    calls = [c for c in replacement.log if c[0] != "init"]
    assert calls == [("fit", TRAIN, TRAIN), ("predict", N - TRAIN), ("predict", TRAIN)]
    if replacement is Recorder:
        assert replacement.log[0] == ("init", KEYWORDS)
    else:
        assert [mb for _, mb in libsvm_fits] == [200]


@pytest.mark.parametrize("replacement", [Recorder, RecordingSubclass])
def test_replaced_svr_in_the_search_gets_todays_calls(monkeypatch, libsvm_fits, replacement):
    # Two folds of 3,668 and 7,334 samples: the second would get a larger cache.
    X, Y = make_friedman1(n_samples=11_500, noise=1.0, random_state=0)
    replacement.log.clear()
    monkeypatch.setattr(module, "SVR", replacement)
    with contextlib.redirect_stdout(io.StringIO()):
        CorvantaSearch(X, Y, {}, {"rTrain": 11_000, "folds": 2, "figflag": False})
    assert [c for c in replacement.log if c[0] == "setattr"] == []
    # The folds may run on threads, in any order; the final fit comes last.
    fits = [c[1] for c in replacement.log if c[0] == "fit"]
    assert sorted(fits[:-1]) == [3_668, 7_334] and fits[-1] == 11_000
    if replacement is RecordingSubclass:
        assert [mb for _, mb in libsvm_fits] == [200, 200, 200]


def test_search_fits_get_the_larger_cache_and_the_same_scores(libsvm_fits, monkeypatch):
    X, Y = make_friedman1(n_samples=11_500, noise=1.0, random_state=0)
    options = {"rTrain": 11_000, "folds": 2, "figflag": False}
    grid = {"C": [0.5, 1.0]}
    # Each fit of a search may run beside one per core.
    if available_mb() / 2 / len(os.sched_getaffinity(0)) < whole_matrix_mb(7_334):
        pytest.skip("too little memory for the larger cache")
    with contextlib.redirect_stdout(io.StringIO()):
        *_, info = CorvantaSearch(X, Y, grid, options)
    grown = [mb for _, mb in libsvm_fits if mb != 200]
    # The 7,334-sample fold of both candidates and the final 11,000-sample fit.
    assert len(grown) == 3 and min(grown) >= whole_matrix_mb(7_334)
    assert all(est.cache_size == 200 for est, _ in libsvm_fits)

    libsvm_fits.clear()
    monkeypatch.setattr(module, "SVR", PlainSubclass)
    with contextlib.redirect_stdout(io.StringIO()):
        *_, plain = CorvantaSearch(X, Y, grid, options)
    assert all(mb == 200 for _, mb in libsvm_fits)
    assert np.asarray(plain["search"]["foldScores"]).tobytes() == \
        np.asarray(info["search"]["foldScores"]).tobytes()


def test_the_worker_divides_the_budget_among_the_fits_beside_it(data, libsvm_fits):
    X, Y = data
    fold = (X[:TRAIN], Y[:TRAIN], X[TRAIN:], Y[TRAIN:], None)
    if available_mb() / 2 < whole_matrix_mb(TRAIN):
        pytest.skip("too little memory for the larger cache")
    alone = module._score_fold([dict(KEYWORDS)], fold, ["MSE"], 1, 0)
    crowded = module._score_fold([dict(KEYWORDS)], fold, ["MSE"], 10**6, 0)
    assert [mb for _, mb in libsvm_fits] == [libsvm_fits[0][1], 200]
    assert libsvm_fits[0][1] >= whole_matrix_mb(TRAIN)
    assert alone == crowded and type(alone[0]) is float


CORES = len(os.sched_getaffinity(0))


# Two candidates on two folds: four exact fits; the large-data ones share a
# map, so two tasks. A map too large for the memory leaves one task at a time.
@pytest.mark.parametrize("options, backend, jobs, tasks", [
    ({"n_jobs": 1}, None, 1, 4),
    ({"n_jobs": 3}, "threading", 3, 4),
    ({}, "threading", 1, 4),  # joblib's own default: one job
    ({}, None, min(CORES, 4), 4),
    ({"approx": 20}, None, min(CORES, 2), 2),
    ({"approx": 10**8}, None, 1, 2),
])
def test_the_search_tells_the_worker_how_many_fits_run_at_once(options, backend, jobs, tasks, monkeypatch):
    import joblib
    X, Y = make_friedman1(n_samples=600, noise=1.0, random_state=0)
    seen = []
    worker = module._score_fold

    def spy(params, fold, names, sharing, threads):
        seen.append(sharing)
        return worker(params, fold, names, sharing, threads)

    monkeypatch.setattr(module, "_score_fold", spy)
    config = joblib.parallel_config(backend=backend) if backend else contextlib.nullcontext()
    with contextlib.redirect_stdout(io.StringIO()), config, warnings.catch_warnings():
        warnings.simplefilter("ignore")  # more components than samples
        CorvantaSearch(X, Y, {"C": [0.5, 1.0]}, {"folds": 2, "figflag": False, **options})
    assert seen == [jobs] * tasks


@pytest.mark.parametrize("error", [RuntimeError("libsvm failed"), MemoryError(), KeyboardInterrupt()])
def test_failing_fit_restores_the_cache_size(data, libsvm_fits, error):
    X, Y = data
    libsvm_fits.fail = error
    with pytest.raises(type(error)) as caught:
        run(X, Y)
    assert caught.value is error
    [(estimator, cache_mb)] = libsvm_fits
    assert cache_mb >= whole_matrix_mb(TRAIN)
    assert estimator.cache_size == 200 and type(estimator.cache_size) is int
    assert estimator.get_params() == sklearn.svm.SVR(**KEYWORDS).get_params()


def test_small_training_part_keeps_the_default_cache(libsvm_fits):
    # 7,200 samples' kernel matrix fits in 200 MB: the fit is left alone.
    X, Y = make_friedman1(n_samples=10_000, noise=1.0, random_state=0)
    run(X, Y, {"rTrain": 7_200})
    assert [mb for _, mb in libsvm_fits] == [200]


def test_threaded_search_fits_share_the_blas_threads(monkeypatch):
    from threadpoolctl import threadpool_info, threadpool_limits

    def blas_threads():
        return max(i["num_threads"] for i in threadpool_info() if i["user_api"] == "blas")

    if CORES < 2:
        pytest.skip("one core: nothing to share")
    X, Y = make_friedman1(n_samples=600, noise=1.0, random_state=0)
    seen = []
    worker = module._score_fold

    def spy(params, fold, names, sharing, threads):
        seen.append(blas_threads())
        return worker(params, fold, names, sharing, threads)

    monkeypatch.setattr(module, "_score_fold", spy)
    # The tests run with one BLAS thread; here a thread per core, as by default.
    with threadpool_limits(limits=CORES, user_api="blas"):
        with contextlib.redirect_stdout(io.StringIO()):
            CorvantaSearch(X, Y, {"C": [0.5, 1.0]}, {"folds": 2, "figflag": False})
        after = blas_threads()
    # Four fits at once on threads: a quarter of the cores each.
    assert seen == [max(1, CORES // 4)] * 4
    assert after == CORES


def test_a_search_leaves_every_thread_free_to_set_blas_threads():
    """threadpoolctl lets only the thread that last took control of OpenBLAS
    set its threads; a search that set its fits' threads must give it back."""
    import threading
    from threadpoolctl import threadpool_info, threadpool_limits

    X, Y = make_friedman1(n_samples=600, noise=1.0, random_state=0)
    with contextlib.redirect_stdout(io.StringIO()), warnings.catch_warnings():
        warnings.simplefilter("ignore")  # more components than samples
        CorvantaSearch(X, Y, {"C": [0.5, 1.0]}, {"folds": 2, "figflag": False, "approx": 20, "n_jobs": 1})
    seen = []

    def elsewhere():
        with threadpool_limits(limits=3, user_api="blas"):
            seen.append(max(i["num_threads"] for i in threadpool_info() if i["user_api"] == "blas"))

    thread = threading.Thread(target=elsewhere)
    thread.start()
    thread.join()
    assert seen == [3]


# In a child: the process's own limit on its address space or its data set at
# what it uses now plus `room` MB, then Corvanta's fit and the search worker's
# fit of the training part beside plain SVR fits.
UNDER_LIMIT = """
import contextlib, io, resource, sys
import numpy as np
import sklearn.svm
import sklearn.svm._base as svm_base
from sklearn.datasets import make_friedman1
from sklearn.preprocessing import MinMaxScaler
import Corvanta as module

which, field, room = getattr(resource, sys.argv[1]), sys.argv[2], int(sys.argv[3])
X, Y = make_friedman1(n_samples=11_000, noise=1.0, random_state=0)
TRAIN = int(11_000 * 0.7)
sizes = []
fit = svm_base.libsvm.fit
def spy(*args, **kwargs):
    sizes.append(kwargs["cache_size"])
    return fit(*args, **kwargs)
svm_base.libsvm.fit = spy
with open("/proc/self/status") as f:
    used = next(int(line.split()[1]) for line in f if line.startswith(field)) * 1024
limit = used + room * 2**20
resource.setrlimit(which, (limit, resource.getrlimit(which)[1]))

with contextlib.redirect_stdout(io.StringIO()):
    foreData, _, info = module.Corvanta(X, Y, {"figflag": False})
scaler = MinMaxScaler()
Xs = scaler.fit_transform(X)
Ys = MinMaxScaler().fit_transform(Y.reshape(-1, 1)).ravel()
plain = sklearn.svm.SVR().fit(Xs[:TRAIN], Ys[:TRAIN]).predict(Xs[TRAIN:])
assert info["model"].predict(Xs[TRAIN:]).tobytes() == plain.tobytes()

fold = (Xs[:TRAIN], Ys[:TRAIN], Xs[TRAIN:], Ys[TRAIN:], None)
keywords = {"kernel": "rbf", "C": 1.0, "gamma": "scale", "degree": 3, "epsilon": 0.1}
[score] = module._score_fold([keywords], fold, ["MSE"], 1, 0)
assert score == float(np.mean((plain - Ys[TRAIN:]) ** 2)), score
print(sizes[0], sizes[2])
"""


def fit_under_limit(limit, field, room_mb):
    proc = subprocess.run([sys.executable, "-c", UNDER_LIMIT, limit, field, str(room_mb)],
                          capture_output=True, text=True, timeout=600,
                          env=dict(os.environ, MPLBACKEND="Agg"))
    assert proc.returncode == 0, f"status {proc.returncode}\n{proc.stdout}\n{proc.stderr}"
    return [int(mb) for mb in proc.stdout.split()]


@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="AddressSanitizer reserves address space of its own beyond any limit")
@pytest.mark.parametrize("limit, field", [("RLIMIT_AS", "VmSize"), ("RLIMIT_DATA", "VmData")])
def test_the_cache_keeps_within_the_process_limits(limit, field):
    # 300 MB of room: half of it is less than the default cache, so the
    # fits are the plain ones (libsvm does not check its cache's
    # allocations: a cache grown past the limit crashed the fit).
    assert fit_under_limit(limit, field, 300) == [200, 200]
    # With room enough both fits still hold the whole kernel matrix.
    if available_mb() / 2 < 4 * whole_matrix_mb(TRAIN):
        pytest.skip("too little memory for the larger cache")
    assert min(fit_under_limit(limit, field, 8 * 1024)) >= whole_matrix_mb(TRAIN)
