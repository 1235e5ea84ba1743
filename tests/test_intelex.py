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
