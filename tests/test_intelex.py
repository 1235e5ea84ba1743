"""scikit-learn-intelex's SVR through the module, as the README's recipe uses it.

Each run is a child interpreter: patching scikit-learn is process-wide and
must not reach the other tests.
"""

import contextlib
import importlib.util
import io
import json
import subprocess
import sys

import numpy as np
import pytest
from sklearn.datasets import load_diabetes

from Corvanta import Corvanta

# Not imported here: where this release cannot work with the installed
# scikit-learn, the import itself fails, and `patchable` says why.
if importlib.util.find_spec("sklearnex") is None:
    pytest.skip("scikit-learn-intelex is not installed", allow_module_level=True)

# The accelerated solver stops at another point of the same tolerance as
# libsvm: on the demo data its ten measures were within 0.04 % of the exact ones.
RTOL = 1e-3

DEMO = """
import contextlib, io, json
{before}
import Corvanta
{after}
from sklearn.datasets import load_diabetes
X, Y = load_diabetes(return_X_y=True)
with contextlib.redirect_stdout(io.StringIO()):
    _, _, info = Corvanta.Corvanta(X, Y, {{"figflag": False}})
print(json.dumps({{"module": type(info["model"]).__module__,
                  "indTrain": info["indTrain"].tolist(), "indTest": info["indTest"].tolist()}}))
"""
PATCH = "from sklearnex import patch_sklearn; patch_sklearn()"


@pytest.fixture(scope="module", autouse=True)
def patchable():
    """Skips where this scikit-learn-intelex cannot patch the installed
    scikit-learn: its releases follow scikit-learn's, so a newer
    scikit-learn can remove what it imports, and an older one can lack it."""
    proc = subprocess.run([sys.executable, "-c", PATCH], capture_output=True, text=True)
    last = proc.stderr.strip().splitlines()[-1] if proc.stderr.strip() else ""
    if proc.returncode != 0 and last.startswith("ImportError"):
        import sklearn
        from importlib.metadata import version

        pytest.skip(f"scikit-learn-intelex {version('scikit-learn-intelex')} cannot patch "
                    f"scikit-learn {sklearn.__version__}: {last}")


@pytest.fixture(scope="module")
def exact():
    X, Y = load_diabetes(return_X_y=True)
    with contextlib.redirect_stdout(io.StringIO()):
        _, _, info = Corvanta(X, Y, {"figflag": False})
    return info


def run_demo(run_python, before, after):
    out = run_python(DEMO.format(before=before, after=after)).stdout
    return json.loads(out.splitlines()[-1])


def test_patched_before_the_import_gives_the_exact_measures_within_tolerance(run_python, exact):
    result = run_demo(run_python, PATCH, "")
    assert result["module"].startswith("sklearnex.")
    for part in ("indTrain", "indTest"):
        np.testing.assert_allclose(result[part], exact[part], rtol=RTOL)


def test_patched_after_the_import_leaves_the_exact_fit(run_python, exact):
    # The module has bound SVR at load: a later patch does not reach it.
    result = run_demo(run_python, "", PATCH)
    assert result["module"] == "sklearn.svm._classes"
    assert result["indTest"] == exact["indTest"].tolist()
    assert result["indTrain"] == exact["indTrain"].tolist()


# The race in scikit-learn-intelex 2026.2's multi-threaded SVM prediction
# (benchmarks/intelex_side.py): with 1,000 training samples of friedman1 and
# 2,000 rows to predict, 20 of 20 predictions on 15 oneDAL threads had whole
# 128-row blocks wrong, by up to 62, at load 17 on 15 cores; on one thread
# every one was right. The reference is the same run with daal4py kept at one
# thread throughout. The test bites only where the race shows: several cores.
SIDE_BY_SIDE = """
import contextlib, io, json, warnings, sys
from sklearnex import patch_sklearn
patch_sklearn()
import daal4py
import Corvanta
from sklearn.datasets import make_friedman1
warnings.simplefilter("ignore")
X, Y = make_friedman1(n_samples=3000, noise=1.0, random_state=0)
options = {"rTrain": 1000, "C": 10.0, "epsilon": 0.01, "figflag": False}
grid = {"C": [1.0, 10.0], "gamma": [0.5, 2.0]}

def runs(engine):
    out = {"calls": []}
    with contextlib.redirect_stdout(io.StringIO()):
        for _ in range(5):
            pred, fit, _ = Corvanta.Corvanta(X, Y, dict(options))
            out["calls"].append(pred.tolist() + fit.tolist())
        for n_jobs in engine:
            _, _, info = Corvanta.CorvantaSearch(X, Y, grid, dict(options, **n_jobs))
            out.setdefault("folds", []).append(info["search"]["foldScores"].tolist())
    return out

threads = daal4py.num_threads()
daal4py.daalinit(1)
reference = runs([{}])
daal4py.daalinit(threads)
engines = [{}, {"n_jobs": 1}, {}, {"n_jobs": 1}]
result = runs(engines)
print(json.dumps({"threads": threads, "after": daal4py.num_threads(), "reference": reference, "result": result}))
"""


def test_predictions_on_onedal_threads_are_those_of_one_thread(run_python):
    out = json.loads(run_python(SIDE_BY_SIDE).stdout.splitlines()[-1])
    # The count a prediction found is put back.
    assert out["after"] == out["threads"]
    reference, result = out["reference"], out["result"]
    assert all(call == reference["calls"][0] for call in reference["calls"])
    wrong = [i for i, call in enumerate(result["calls"]) if call != reference["calls"][0]]
    assert not wrong, f"calls {wrong} of 5 predicted otherwise than on one thread"
    # The search on threads (the default engine) and one fit after another.
    for folds in result["folds"]:
        assert folds == reference["folds"][0]


@pytest.mark.parametrize("n_jobs", [2, -1])
def test_search_on_unpatched_worker_processes_is_refused(run_python, n_jobs):
    # loky's workers import the module unpatched and would score the folds
    # with libsvm while the final call fits with the patched SVR.
    run_python(f"""
        import contextlib, io
        from sklearnex import patch_sklearn
        patch_sklearn()
        import Corvanta
        from sklearn.datasets import load_diabetes
        X, Y = load_diabetes(return_X_y=True)
        try:
            with contextlib.redirect_stdout(io.StringIO()):
                Corvanta.CorvantaSearch(X, Y, {{"C": [1.0, 2.0]}}, {{"figflag": False, "n_jobs": {n_jobs}}})
        except ValueError as e:
            assert "scikit-learn-intelex" in str(e) and "'n_jobs'" in str(e), e
        else:
            raise AssertionError("the search ran on unpatched workers")
        # The large-data fits do not use SVR: they run on processes as before.
        with contextlib.redirect_stdout(io.StringIO()):
            _, _, info = Corvanta.CorvantaSearch(X, Y, {{"C": [1.0, 2.0]}},
                                                 {{"figflag": False, "n_jobs": {n_jobs}, "approx": 50}})
        assert info["search"]["foldScores"].shape == (2, 5)
    """)
