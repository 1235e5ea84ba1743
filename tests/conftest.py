import os

# Before anything can import matplotlib: no display in the test runs.
os.environ.setdefault("MPLBACKEND", "Agg")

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
    # The long tests go first, so that a parallel run starts them at once
    # instead of waiting for them at the end.
    items.sort(key=lambda item: item.get_closest_marker("slow") is None)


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
