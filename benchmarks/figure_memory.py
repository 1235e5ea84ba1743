"""Memory of repeated Corvanta calls: figures left open, figures closed after
each call, and no figures.

Each mode runs in a fresh interpreter in a temporary directory (the figures are
written to figure/ there): CALLS calls on scikit-learn's diabetes data with the
default options (figflag=False in the last mode), then the peak (VmHWM) and
current (VmRSS) resident set size from /proc/self/status, before the first call
and after the last.

Run: python benchmarks/figure_memory.py [calls]   (Linux only)
"""

import json
import os
import subprocess
import sys
import tempfile

CHILD = r"""
import contextlib, io, json, sys
import matplotlib
matplotlib.use("Agg")
import matplotlib.pyplot as plt
from sklearn.datasets import load_diabetes
from Corvanta import Corvanta

def status():
    with open("/proc/self/status") as f:
        fields = dict(line.split(":", 1) for line in f)
    return {k: int(fields[k].split()[0]) // 1024 for k in ("VmHWM", "VmRSS")}

calls, mode = int(sys.argv[1]), sys.argv[2]
options = {"figflag": mode != "nofig"}
X, Y = load_diabetes(return_X_y=True)
before = status()
for _ in range(calls):
    with contextlib.redirect_stdout(io.StringIO()):
        Corvanta(X, Y, options)
    if mode == "close":
        plt.close("all")
after = status()
print(json.dumps({"before": before, "after": after, "open": len(plt.get_fignums())}))
"""


MODES = [("keep", "figures left open"), ("close", 'plt.close("all") each call'),
         ("nofig", "figflag=False")]


def measure(calls, mode):
    env = dict(os.environ, MPLBACKEND="Agg")
    with tempfile.TemporaryDirectory() as cwd:
        out = subprocess.run(
            [sys.executable, "-c", CHILD, str(calls), mode],
            cwd=cwd, env=env, check=True, capture_output=True, text=True,
        ).stdout
    return json.loads(out)


def main():
    calls = int(sys.argv[1]) if len(sys.argv) > 1 else 20
    print(f"{calls} calls, diabetes data, default options (MiB)")
    print(f"{'':28}{'peak before':>12}{'peak after':>12}{'RSS after':>11}{'open':>6}")
    for mode, label in MODES:
        r = measure(calls, mode)
        print(f"{label:28}{r['before']['VmHWM']:>12}{r['after']['VmHWM']:>12}"
              f"{r['after']['VmRSS']:>11}{r['open']:>6}")


if __name__ == "__main__":
    main()
