import os

# Before anything can import matplotlib: no display in the test runs.
os.environ.setdefault("MPLBACKEND", "Agg")
# Before anything can import NumPy or SciPy: one BLAS thread per process. The
# suite runs a worker per core and many child interpreters, and each OpenBLAS
# copy (NumPy's, SciPy's) would otherwise start a thread per core that spins
# for about a CPU-second per process while the arrays here are far too small
# to use them. The workers and the children inherit it.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import fcntl
import json
import subprocess
import sys
import textwrap
import traceback

import pytest

# What tests that do not look at the pixels save at instead of the module's
# 300 dpi: the figure is drawn, laid out and written in full, at a fraction of
# the rendering time.
QUICK_DPI = 30


def pytest_collection_modifyitems(config, items):
    """Puts the long tests (marked slow) and the groups of tests that read one
    long shared run (marked shared_run) at the heads of the workers' first
    shares, so that a parallel run starts them at once instead of waiting for
    them at the end, and a group stays on one worker. The shares are those of
    pytest-xdist's worksteal scheduler: consecutive runs of the collection, the
    i-th of them `remaining // (workers - i)` tests long."""
    workers = int(os.environ.get("PYTEST_XDIST_WORKER_COUNT", "1"))
    units, rest = {}, []
    for item in items:
        group = item.get_closest_marker("shared_run")
        if group:
            units.setdefault(group.args[0], []).append(item)
        elif item.get_closest_marker("slow"):
            units[item.nodeid] = [item]
        else:
            rest.append(item)
    heads = [[] for _ in range(workers)]
    for k, unit in enumerate(units.values()):
        heads[k % workers].extend(unit)
    order, remaining = [], len(items)
    for i, head in enumerate(heads):
        share = remaining // (workers - i)
        take = max(0, share - len(head))
        order += head + rest[:take]
        rest = rest[take:]
        remaining -= share
    items[:] = order + rest


@pytest.fixture(scope="session")
def run_once(tmp_path_factory):
    """`run_once(name, make)` calls `make(directory)` once per test session and
    returns its result (through JSON), also when the tests that need it run on
    several pytest-xdist workers: the first one makes it, the others wait for
    it and read it."""
    base = tmp_path_factory.getbasetemp()
    if "PYTEST_XDIST_WORKER" in os.environ:
        # The session's directory, above the workers' own.
        base = base.parent

    def run(name, make):
        directory = base / f"once-{name}"
        result = directory / "result.json"
        with open(base / f"once-{name}.lock", "w") as lock:
            fcntl.flock(lock, fcntl.LOCK_EX)
            if not result.exists():
                directory.mkdir(exist_ok=True)
                result.write_text(json.dumps(make(directory)))
        return json.loads(result.read_text())

    return run


@pytest.fixture(autouse=True)
def own_working_directory(tmp_path, monkeypatch):
    """Each test runs in a directory of its own: a figure/ it writes is its own."""
    monkeypatch.chdir(tmp_path)


@pytest.fixture(autouse=True)
def quick_savefig(request, monkeypatch):
    """Saves at QUICK_DPI what the module saves at 300 dpi, unless the test is
    marked full_dpi. Callers of savefig (and wrappers that tests put around it)
    still see the arguments the module passes."""
    if request.node.get_closest_marker("full_dpi"):
        return
    from matplotlib.figure import Figure

    save = Figure.savefig

    def savefig(self, fname, *args, **kwargs):
        if kwargs.get("dpi") == 300:
            kwargs["dpi"] = QUICK_DPI
        return save(self, fname, *args, **kwargs)

    monkeypatch.setattr(Figure, "savefig", savefig)


@pytest.fixture
def run_python(tmp_path):
    """Runs code in a fresh interpreter (for changes to process-wide state).

    The code signals failure with an exception or assert; its stdout is returned.
    """

    def run(code):
        env = dict(os.environ, MPLBACKEND="Agg")
        proc = subprocess.run(
            [sys.executable, "-c", textwrap.dedent(code)],
            capture_output=True,
            text=True,
            cwd=tmp_path,
            env=env,
            timeout=300,
        )
        assert proc.returncode == 0, f"stdout:\n{proc.stdout}\nstderr:\n{proc.stderr}"
        return proc

    return run


@pytest.fixture
def corvanta_entries():
    """The traceback entries of an exception that the module added itself."""

    def entries(exc):
        return [
            (frame.filename, frame.lineno, frame.name)
            for frame in traceback.extract_tb(exc.__traceback__)
            if frame.filename == "Corvanta"
        ]

    return entries
