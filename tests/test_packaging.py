"""The source distribution builds the extension, and the stub travels with it."""

import os
import re
import shutil
import subprocess
import sys
import tarfile
import zipfile
from pathlib import Path

import pytest

import Corvanta

# The distributions are built once for every test of this file. The tests that
# need them build from source and are marked builds_from_source, which the
# wheel check (tools/build_wheels.sh) selects out: it runs without a compiler.
pytestmark = pytest.mark.shared_run("dists")

ROOT = Path(__file__).resolve().parent.parent
# Files outside src/ that the build itself reads, and the stub it installs.
BUILD_INPUTS = ["CMakeLists.txt", "pyproject.toml", "Corvanta.pyi", "README.md", "LICENSE"]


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


def build(*args):
    proc = subprocess.run(
        [sys.executable, "-m", "build", *args],
        capture_output=True,
        text=True,
        timeout=600,
    )
    assert proc.returncode == 0, proc.stdout[-4000:] + proc.stderr[-4000:]


def snapshot(tree):
    """Every path below `tree` with its size and modification time."""
    return {
        str(p.relative_to(tree)): (p.stat().st_size, p.stat().st_mtime_ns)
        for p in sorted(tree.rglob("*"))
    }


def set_writable(tree, writable):
    for p in [tree, *tree.rglob("*")]:
        mode = p.stat().st_mode
        p.chmod(mode | 0o200 if writable else mode & ~0o222)


def make_dists(directory):
    out, unpacked = directory / "dist", directory / "unpacked"
    build("--sdist", "--outdir", str(out), str(ROOT))
    (sdist,) = out.glob("*.tar.gz")
    with tarfile.open(sdist) as tar:
        # Extraction filters came with 3.11.4.
        safe = {"filter": "data"} if hasattr(tarfile, "data_filter") else {}
        tar.extractall(unpacked, **safe)
    (source,) = unpacked.iterdir()
    before = snapshot(source)
    set_writable(source, False)
    try:
        build("--wheel", "--outdir", str(out), str(source))
    finally:
        set_writable(source, True)
    (wheel,) = out.glob("*.whl")
    return str(sdist), str(wheel), before, snapshot(source)


@pytest.fixture(scope="module")
def dists(run_once):
    """The sdist of the checkout, then a wheel built from it, as `python -m build`
    does, except that the unpacked sdist is read-only and must stay unchanged:
    building writes nothing into the source tree."""
    pytest.importorskip("build")
    sdist, wheel, before, after = run_once("dists", make_dists)
    return Path(sdist), Path(wheel), before, after


def sdist_members(sdist):
    with tarfile.open(sdist) as tar:
        names = tar.getnames()
    top = names[0].split("/")[0]
    return {name[len(top) + 1 :] for name in names if name.startswith(top + "/")}


@pytest.mark.builds_from_source
def test_sdist_holds_every_build_input(dists):
    members = sdist_members(dists[0])
    missing = sorted(set(tracked_sources() + BUILD_INPUTS) - members)
    assert missing == []


@pytest.mark.builds_from_source
def test_sdist_holds_no_build_products(dists):
    members = sdist_members(dists[0])
    products = sorted(
        name
        for name in members
        if name.startswith(("build/", "_skbuild/", "dist/"))
        or name.endswith((".o", ".so", ".pyc"))
    )
    assert products == []


@pytest.mark.builds_from_source
def test_wheel_built_from_sdist_ships_extension_and_stubs(dists):
    with zipfile.ZipFile(dists[1]) as whl:
        names = set(whl.namelist())
        stub = (ROOT / "Corvanta.pyi").read_bytes()
        assert whl.read("Corvanta.pyi") == stub
        assert whl.read("Corvanta-stubs/__init__.pyi") == stub
    assert [n for n in names if n.startswith("Corvanta.") and n.endswith(".so")]


@pytest.mark.builds_from_source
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


def test_every_test_that_builds_from_source_is_marked(request):
    # The wheel check leaves tests out by the mark, so one that reaches the
    # build without it fails there, on a machine without a compiler.
    unmarked = [item.nodeid for item in request.session.items
                if "dists" in item.fixturenames
                and item.get_closest_marker("builds_from_source") is None]
    assert unmarked == []


def test_installed_module_has_its_stub_beside_it():
    site = Path(Corvanta.__file__).parent
    stub = (ROOT / "Corvanta.pyi").read_bytes()
    assert (site / "Corvanta.pyi").read_bytes() == stub
    assert (site / "Corvanta-stubs" / "__init__.pyi").read_bytes() == stub


@pytest.mark.builds_from_source
def test_fonts_travel_in_sdist_and_wheel(dists):
    files = ["CorvantaSansSC-Regular.ttf", "CorvantaSansSC-Bold.ttf", "OFL.txt"]
    members = sdist_members(dists[0])
    assert {f"fonts/{name}" for name in files} <= members
    with zipfile.ZipFile(dists[1]) as whl:
        for name in files:
            assert whl.read(f"Corvanta-fonts/{name}") == (ROOT / "fonts" / name).read_bytes()


@pytest.mark.builds_from_source
def test_wheel_stays_under_10_mb_and_as_large_as_the_docs_say(dists):
    # The two fonts with the common Chinese sets make most of it.
    size = dists[1].stat().st_size
    assert size < 10_000_000
    # The documentation's figure, to a tenth of a megabyte: a new font subset
    # or a much larger extension must come with a new figure there. The
    # compilers' code differs by more than that, so it gives one of each.
    page = ROOT / "docs" / "guide" / "report-and-figures.md"
    text = " ".join(page.read_text(encoding="utf-8").split())
    ((gxx, clang),) = re.findall(r"The wheel is (\d+\.\d) MB .*? with clang\+\+ (\d+\.\d) MB", text)
    assert min(abs(size / 1e6 - float(stated)) for stated in (gxx, clang)) < 0.1, (size, gxx, clang)


@pytest.mark.builds_from_source
def test_wheel_build_writes_nothing_into_the_source_tree(dists):
    before, after = dists[2], dists[3]
    assert "pyproject.toml" in before
    added = sorted(set(after) - set(before))
    changed = sorted(p for p in before if after.get(p) != before[p])
    assert (added, changed) == ([], [])


@pytest.mark.builds_from_source
def test_licence_ships_in_sdist_and_wheel(dists):
    licence = (ROOT / "LICENSE").read_bytes()
    assert b"MIT License" in licence and b"The Corvanta developers" in licence
    with tarfile.open(dists[0]) as tar:
        top = tar.getnames()[0].split("/")[0]
        assert tar.extractfile(f"{top}/LICENSE").read() == licence
        pkg_info = tar.extractfile(f"{top}/PKG-INFO").read().decode()
    with zipfile.ZipFile(dists[1]) as whl:
        (info,) = {n.split("/")[0] for n in whl.namelist() if ".dist-info/" in n}
        assert whl.read(f"{info}/licenses/LICENSE") == licence
        metadata = whl.read(f"{info}/METADATA").decode()
    for text in (pkg_info, metadata):
        assert "License-Expression: MIT" in text.splitlines()
        assert "License-File: LICENSE" in text.splitlines()
