"""The source distribution builds the extension, and the stub travels with it."""

import os
import shutil
import subprocess
import sys
import tarfile
import zipfile
from pathlib import Path

import pytest

import Corvanta

ROOT = Path(__file__).resolve().parent.parent
# Files outside src/ that the build itself reads, and the stub it installs.
BUILD_INPUTS = ["CMakeLists.txt", "pyproject.toml", "Corvanta.pyi", "README.md"]


def tracked_sources():
    """Every file under src/ that git tracks (what a fresh clone holds)."""
    git = shutil.which("git")
    if git is None or not (ROOT / ".git").exists():
        pytest.skip("needs a git checkout of the project")
    out = subprocess.run(
        [git, "ls-files", "-z", "src"], cwd=ROOT, check=True, capture_output=True
    ).stdout.decode()
    files = [name for name in out.split("\0") if name]
    assert any(name.endswith(".cpp") for name in files)
    return files


@pytest.fixture(scope="module")
def dists(tmp_path_factory):
    """`python -m build` makes the sdist, then a wheel from that sdist."""
    pytest.importorskip("build")
    out = tmp_path_factory.mktemp("dist")
    proc = subprocess.run(
        [sys.executable, "-m", "build", "--outdir", str(out), str(ROOT)],
        capture_output=True,
        text=True,
        timeout=600,
    )
    assert proc.returncode == 0, proc.stdout[-4000:] + proc.stderr[-4000:]
    (sdist,) = out.glob("*.tar.gz")
    (wheel,) = out.glob("*.whl")
    return sdist, wheel


def sdist_members(sdist):
    with tarfile.open(sdist) as tar:
        names = tar.getnames()
    top = names[0].split("/")[0]
    return {name[len(top) + 1 :] for name in names if name.startswith(top + "/")}


def test_sdist_holds_every_build_input(dists):
    members = sdist_members(dists[0])
    missing = sorted(set(tracked_sources() + BUILD_INPUTS) - members)
    assert missing == []


def test_sdist_holds_no_build_products(dists):
    members = sdist_members(dists[0])
    products = sorted(
        name
        for name in members
        if name.startswith(("build/", "_skbuild/", "dist/"))
        or name.endswith((".o", ".so", ".pyc"))
    )
    assert products == []


def test_wheel_built_from_sdist_ships_extension_and_stubs(dists):
    with zipfile.ZipFile(dists[1]) as whl:
        names = set(whl.namelist())
        stub = (ROOT / "Corvanta.pyi").read_bytes()
        assert whl.read("Corvanta.pyi") == stub
        assert whl.read("Corvanta-stubs/__init__.pyi") == stub
    assert [n for n in names if n.startswith("Corvanta.") and n.endswith(".so")]


def test_wheel_built_from_sdist_imports_and_computes(dists, tmp_path):
    with zipfile.ZipFile(dists[1]) as whl:
        whl.extractall(tmp_path / "site")
    code = (
        "import numpy as np, Corvanta; "
        "print(Corvanta.__file__); "
        "print(Corvanta.EvaRegEffect(np.array([1.0, 2.0, 4.0]), "
        "np.array([1.0, 2.0, 3.0]), ['MAE', 'MSE']).tolist())"
    )
    env = dict(os.environ, PYTHONPATH=str(tmp_path / "site"), MPLBACKEND="Agg")
    proc = subprocess.run(
        [sys.executable, "-c", code],
        cwd=tmp_path,
        env=env,
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert proc.returncode == 0, proc.stderr
    where, values = proc.stdout.splitlines()
    assert Path(where).parent == tmp_path / "site"
    assert values == str([1 / 3, 1 / 3])


def test_installed_module_has_its_stub_beside_it():
    site = Path(Corvanta.__file__).parent
    stub = (ROOT / "Corvanta.pyi").read_bytes()
    assert (site / "Corvanta.pyi").read_bytes() == stub
    assert (site / "Corvanta-stubs" / "__init__.pyi").read_bytes() == stub


def test_fonts_travel_in_sdist_and_wheel(dists):
    files = ["CorvantaSansSC-Regular.ttf", "CorvantaSansSC-Bold.ttf", "OFL.txt"]
    members = sdist_members(dists[0])
    assert {f"fonts/{name}" for name in files} <= members
    with zipfile.ZipFile(dists[1]) as whl:
        for name in files:
            assert whl.read(f"Corvanta-fonts/{name}") == (ROOT / "fonts" / name).read_bytes()
