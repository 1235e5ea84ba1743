"""tools/lower_bounds.py, which makes CI's constraints file: a bound it missed
would leave that library at its newest release, and the lower-bounds run
would pass without testing the bound."""

import importlib.util
import subprocess
import sys
import tomllib
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
SCRIPT = ROOT / "tools" / "lower_bounds.py"
spec = importlib.util.spec_from_file_location("lower_bounds", SCRIPT)
lower_bounds = importlib.util.module_from_spec(spec)
spec.loader.exec_module(lower_bounds)


@pytest.mark.parametrize("dependencies, bounds", [
    (["numpy>=2.3.0", "scikit-learn>=1.4.2", "matplotlib>=3.8.4", "tqdm"],
     {"numpy": "2.3.0", "scikit-learn": "1.4.2", "matplotlib": "3.8.4"}),
    # Spelling of names, spaces, other clauses, extras and markers.
    (["NumPy >= 2.3, <3", "scikit_learn>=1.5; python_version >= '3.11'",
      "matplotlib[dev] !=3.9.0,>=3.8.4", "numpy-financial>=1.0"],
     {"numpy": "2.3", "scikit-learn": "1.5", "matplotlib": "3.8.4"}),
])
def test_bounds_are_read(dependencies, bounds):
    assert lower_bounds.lower_bounds(dependencies) == bounds


@pytest.mark.parametrize("dependencies", [
    ["numpy>=2.3", "scikit-learn>=1.4.2", "matplotlib"],
    ["numpy>=2.3", "scikit-learn==1.4.2", "matplotlib>=3.8.4"],
    ["numpy>=2.3", "matplotlib>=3.8.4"],
])
def test_a_library_without_a_lower_bound_is_an_error(dependencies):
    with pytest.raises(SystemExit, match="no '>=' bound"):
        lower_bounds.lower_bounds(dependencies)


def test_the_constraints_pin_the_projects_bounds():
    out = subprocess.run([sys.executable, str(SCRIPT), str(ROOT / "pyproject.toml")],
                         capture_output=True, text=True, check=True).stdout
    with open(ROOT / "pyproject.toml", "rb") as f:
        dependencies = tomllib.load(f)["project"]["dependencies"]
    pins = dict(line.split("==") for line in out.splitlines())
    assert sorted(pins) == ["matplotlib", "numpy", "scikit-learn"]
    for name, version in pins.items():
        assert f"{name}>={version}" in dependencies
