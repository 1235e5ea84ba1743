"""The installed stub: mypy accepts the examples, refuses misuse, and the
stub's signatures agree with the functions the extension publishes."""

import importlib.metadata
import os
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

pytest.importorskip("mypy")

ROOT = Path(__file__).resolve().parent.parent
EXAMPLES = [ROOT / "examples" / "demo.py", ROOT / "examples" / "evaluate_metrics.py"]


@pytest.fixture(scope="module")
def mypy_cache(tmp_path_factory):
    # One cache for the module: numpy's stubs are analysed once, not per test.
    return tmp_path_factory.mktemp("mypy_cache")


def run_mypy(tmp_path, cache, *args):
    # Run outside the checkout so that the stub comes from the installed
    # package, not from Corvanta.pyi in the current directory.
    cmd = [sys.executable, "-m", "mypy", "--no-error-summary", "--show-error-codes"]
    cmd += ["--cache-dir", str(cache), *map(str, args)]
    return subprocess.run(
        cmd, cwd=tmp_path, capture_output=True, text=True, timeout=600,
        env=dict(os.environ, MPLBACKEND="Agg"),
    )


def test_examples_type_check(tmp_path, mypy_cache):
    proc = run_mypy(tmp_path, mypy_cache, *EXAMPLES)
    assert proc.returncode == 0, proc.stdout + proc.stderr


USE = """
import numpy as np
from Corvanta import Corvanta, EvaRegEffect
X = np.zeros((10, 2))
Y = np.zeros(10)
"""


@pytest.mark.parametrize(
    "snippet, message",
    [
        # A tuple is refused at run time; the stub says list.
        ("EvaRegEffect(Y, Y, ('MAE',))", 'incompatible type "tuple[str]"'),
        ("Corvanta(X, Y, options=[('rTrain', 0.5)])", 'Argument "options"'),
        ("Corvanta(X, Y, {'rTrain': 0.5}, True)", "Too many arguments"),
        ("_, _, info = Corvanta(X, Y)\ninfo['indtest']", '"indtest"'),
        ("a, b = Corvanta(X, Y)", "Too many values to unpack"),
        ("EvaRegEffect(Y, Y, ['MAE']).upper()", '"upper"'),
        # A grid key's values are a sequence: a single value or a set is refused.
        ("from Corvanta import CorvantaSearch\nCorvantaSearch(X, Y, {'C': 1.0})",
         'Argument 3 to "CorvantaSearch" has incompatible type "dict[str, float]"'),
        ("from Corvanta import CorvantaSearch\nCorvantaSearch(X, Y, {'C': {0.5, 4.0}})",
         'Argument 3 to "CorvantaSearch" has incompatible type "dict[str, set[float]]"'),
        # An option value of the wrong type, which fails at run time.
        ("Corvanta(X, Y, {'approx': '500'})", 'Argument 3 to "Corvanta" has incompatible type'),
        ("from Corvanta import CorvantaSearch\nCorvantaSearch(X, Y, None, {'approx': '500'})",
         'Argument 4 to "CorvantaSearch" has incompatible type'),
    ],
)
def test_misuse_is_reported(tmp_path, mypy_cache, snippet, message):
    script = tmp_path / "misuse.py"
    script.write_text(USE + textwrap.dedent(snippet) + "\n", encoding="utf-8")
    proc = run_mypy(tmp_path, mypy_cache, script)
    assert proc.returncode == 1, proc.stdout + proc.stderr
    assert message in proc.stdout


@pytest.mark.parametrize("make_X, needs", [
    ("[[0.0, 1.0], [1.0, 2.0], [2.0, 0.5]]", None),
    ("pandas.DataFrame({'a': [0.0, 1.0, 2.0]})", "pandas-stubs"),
], ids=["list-of-lists", "dataframe"])
def test_feature_matrices_that_are_not_arrays_type_check(tmp_path, mypy_cache, make_X, needs):
    if needs:
        try:
            importlib.metadata.version(needs)
        except importlib.metadata.PackageNotFoundError:
            pytest.skip(f"{needs} is not installed")
    script = tmp_path / "features.py"
    imports = "import pandas\n" if needs else ""
    script.write_text(imports + USE + f"Corvanta({make_X}, Y, {{'mapflag': False}})\n",
                      encoding="utf-8")
    proc = run_mypy(tmp_path, mypy_cache, script)
    assert proc.returncode == 0, proc.stdout + proc.stderr


SEARCH = """
import numpy as np
import pandas as pd
from Corvanta import CorvantaSearch

Y = np.arange(30.0) % 7
quiet = {"figflag": False}
grid: dict[str, list[float]] = {"C": [0.5, 4.0]}
CorvantaSearch(np.arange(60.0).reshape(30, 2), Y, grid, quiet)
CorvantaSearch(pd.DataFrame({"a": np.arange(30.0)}), Y, {"C": np.logspace(-1, 1, 3)}, quiet)
CorvantaSearch([[float(i)] for i in range(30)], list(Y), {"C": (0.5, 4.0), "degree": range(2, 4)}, quiet)
CorvantaSearch(np.arange(30.0).reshape(30, 1), pd.Series(Y), {"gamma": pd.Series([0.1, 1.0])}, quiet)
CorvantaSearch(np.arange(30.0).reshape(30, 1), Y, [{"kernel": ["linear"]}, {"gamma": [0.1, 1.0]}],
               {"strategy": "halving", "figflag": False})
"""


# Grids and options kept in variables, as users write them: mypy infers
# dict[str, object] for values of different types.
KEPT = """
kept = {"kernel": ["rbf", "linear"], "C": [1.0, 4.0]}
CorvantaSearch(np.arange(60.0).reshape(30, 2), Y, kept, quiet)
arrays = {"C": np.logspace(-1, 2, 4), "gamma": [0.1, 1.0]}
CorvantaSearch(pd.DataFrame({"a": np.arange(30.0)}), pd.Series(Y), arrays, quiet)
options = {"C": 10.0, "kernel": "linear", "figflag": False}
Corvanta(np.arange(30.0).reshape(30, 1), Y, options)
numbers = {"C": 10.0, "approx": 20, "figflag": False}
Corvanta(np.arange(30.0).reshape(30, 1), Y, numbers)
"""


def test_search_inputs_that_run_type_check(tmp_path, mypy_cache):
    try:
        importlib.metadata.version("pandas-stubs")
    except importlib.metadata.PackageNotFoundError:
        pytest.skip("pandas-stubs is not installed")
    script = tmp_path / "search.py"
    script.write_text(SEARCH.replace("import CorvantaSearch", "import Corvanta, CorvantaSearch") + KEPT,
                      encoding="utf-8")
    proc = run_mypy(tmp_path, mypy_cache, script)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    # And what the stub takes runs.
    ran = subprocess.run([sys.executable, str(script)], cwd=tmp_path, capture_output=True,
                         text=True, timeout=600, env=dict(os.environ, MPLBACKEND="Agg"))
    assert ran.returncode == 0, ran.stderr


def test_a_list_of_grids_type_checks(tmp_path, mypy_cache):
    # A list of grids of different keys is inferred as list[object].
    script = tmp_path / "grids.py"
    script.write_text(USE + textwrap.dedent("""
        from Corvanta import CorvantaSearch
        grids = [{"C": [1.0, 4.0]}, {"kernel": ["linear"], "C": [2.0]}]
        CorvantaSearch(X, Y, grids)
        CorvantaSearch(X, Y, [{"C": [1.0]}, {"gamma": np.logspace(-2, 0, 3)}])
    """), encoding="utf-8")
    proc = run_mypy(tmp_path, mypy_cache, script)
    assert proc.returncode == 0, proc.stdout + proc.stderr


def test_result_types_are_precise(tmp_path, mypy_cache):
    script = tmp_path / "reveal.py"
    script.write_text(
        USE
        + "fore, train, info = Corvanta(X, Y, {'kernel': 'linear'})\n"
        + "reveal_type(info['indTest'])\n"
        + "reveal_type(EvaRegEffect(Y, Y, ['R2']))\n",
        encoding="utf-8",
    )
    proc = run_mypy(tmp_path, mypy_cache, script)
    revealed = [line for line in proc.stdout.splitlines() if "Revealed type" in line]
    assert len(revealed) == 2, proc.stdout
    assert all("numpy.float64" in line for line in revealed), proc.stdout


def test_stub_matches_runtime_signatures(tmp_path):
    # Options and Info describe dictionaries for type checkers only, and
    # __test__ is the doctest hook, not API.
    allow = tmp_path / "allowlist.txt"
    allow.write_text("Corvanta.Options\nCorvanta.Info\nCorvanta.__test__\n")
    proc = subprocess.run(
        [sys.executable, "-m", "mypy.stubtest", "Corvanta", "--allowlist", str(allow)],
        cwd=tmp_path, capture_output=True, text=True, timeout=600,
        env=dict(os.environ, MPLBACKEND="Agg"),
    )
    assert proc.returncode == 0, proc.stdout + proc.stderr
