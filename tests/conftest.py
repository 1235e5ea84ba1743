import os

# Before anything can import matplotlib: no display in the test runs.
os.environ.setdefault("MPLBACKEND", "Agg")

import subprocess
import sys
import textwrap
import traceback

import pytest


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
