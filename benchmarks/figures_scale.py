"""The figure stage of Corvanta at 10^5 and 10^6 samples.

The regressor is replaced by one that fits nothing and predicts the targets
plus fixed noise, so that a call is the module's own split, scaling, report
and figures; the figure stage is the difference between a call with figures
and one without (MPLBACKEND=Agg, 300 dpi). Each call runs in a fresh
interpreter, so that its peak resident size (VmHWM) is its own.

    python benchmarks/figures_scale.py                 # 10^5 and 10^6 samples
    python benchmarks/figures_scale.py --sizes 100000 --repeats 3
"""

import argparse
import contextlib
import io
import json
import os
import subprocess
import sys
import tempfile
import time

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
os.environ["MPLBACKEND"] = "Agg"


class NoisySVR:
    """Predicts the scaled targets of the samples it is asked about, plus noise."""

    def __init__(self, **kwargs):
        pass

    def fit(self, X, Y):
        return self

    def predict(self, X):
        import numpy as np

        rng = np.random.default_rng(len(X))
        return X[:, 0] + 0.05 * rng.standard_normal(len(X))


def child(n, figures):
    import numpy as np
    import matplotlib.pyplot as plt
    import Corvanta as module

    module.SVR = NoisySVR
    rng = np.random.default_rng(0)
    Y = rng.standard_normal(n).cumsum()
    # The target itself as the first input: the predictions follow it.
    X = np.column_stack([Y, rng.standard_normal(n)])
    os.chdir(tempfile.mkdtemp())
    with contextlib.redirect_stdout(io.StringIO()):
        start = time.perf_counter()
        module.Corvanta(X, Y, {"figflag": figures})
        seconds = time.perf_counter() - start
    plt.close("all")
    with open("/proc/self/status") as f:
        hwm = next(int(line.split()[1]) for line in f if line.startswith("VmHWM"))
    print(json.dumps({"seconds": seconds, "hwm_mb": hwm / 1024}))


def run(n, figures):
    done = subprocess.run([sys.executable, __file__, "--child", str(n), str(int(figures))],
                          check=True, capture_output=True, text=True)
    return json.loads(done.stdout.splitlines()[-1])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--sizes", default="100000,1000000")
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--child", nargs=2, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        return child(int(args.child[0]), bool(int(args.child[1])))
    print(f"Python {sys.version.split()[0]}")
    print(f"{'samples':>10} {'with figures':>13} {'without':>9} {'figure stage':>13} "
          f"{'peak with':>10} {'peak without':>13}")
    for n in (int(s) for s in args.sizes.split(",")):
        runs = {True: [], False: []}
        for r in range(args.repeats):
            for figures in ((True, False) if r % 2 == 0 else (False, True)):
                runs[figures].append(run(n, figures))
        t = {k: sorted(x["seconds"] for x in v)[len(v) // 2] for k, v in runs.items()}
        m = {k: sorted(x["hwm_mb"] for x in v)[len(v) // 2] for k, v in runs.items()}
        print(f"{n:>10,} {t[True]:>12.2f}s {t[False]:>8.2f}s {t[True] - t[False]:>12.2f}s "
              f"{m[True]:>7.0f} MB {m[False]:>10.0f} MB", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
