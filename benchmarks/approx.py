"""The large-data path against the exact fit: time, peak memory and test R2.

Each measurement runs in a fresh interpreter, so that its peak resident set
(ru_maxrss of that child) is its own: the data (make_friedman1, noise 1,
random_state 0), one Corvanta call without figures, nothing else.

    python benchmarks/approx.py                      # 10^3 .. 10^6, approx=500
    python benchmarks/approx.py --sizes 10000000     # one size
    python benchmarks/approx.py --exact-up-to 20000  # where the exact fit is also run
"""
import argparse
import json
import subprocess
import sys

CHILD = r"""
import contextlib, io, json, resource, sys, time
import numpy as np
from sklearn.datasets import make_friedman1
from Corvanta import Corvanta
n, approx, C, epsilon = int(sys.argv[1]), json.loads(sys.argv[2]), float(sys.argv[3]), float(sys.argv[4])
X, Y = make_friedman1(n, noise=1.0, random_state=0)
options = {"C": C, "epsilon": epsilon, "figflag": False}
if approx is not None:
    options["approx"] = approx
start = time.perf_counter()
with contextlib.redirect_stdout(io.StringIO()):
    _, _, info = Corvanta(X, Y, options)
seconds = time.perf_counter() - start
peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
print(json.dumps({"seconds": seconds, "peak": peak, "r2": float(info["indTest"][4])}))
"""


def measure(n, approx, C, epsilon):
    out = subprocess.run([sys.executable, "-c", CHILD, str(n), json.dumps(approx), str(C), str(epsilon)],
                         check=True, capture_output=True, text=True).stdout
    return json.loads(out.strip().splitlines()[-1])


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", type=int, nargs="+", default=[1000, 10000, 100000, 1000000])
    parser.add_argument("--approx", type=int, default=500)
    parser.add_argument("--C", type=float, default=10.0)
    parser.add_argument("--epsilon", type=float, default=0.01)
    parser.add_argument("--exact-up-to", type=int, default=10000,
                        help="largest size at which the exact SVR is fitted too")
    args = parser.parse_args()
    print(f"make_friedman1, C={args.C:g}, epsilon={args.epsilon:g}, approx={args.approx}, Python "
          f"{sys.version.split()[0]}")
    print("| samples | approx time | approx peak RSS | approx test R² | exact time | exact peak RSS | exact test R² |")
    print("|---|---|---|---|---|---|---|")
    for n in args.sizes:
        a = measure(n, args.approx, args.C, args.epsilon)
        row = f"| {n:,} | {a['seconds']:.1f} s | {a['peak'] / 2**30:.2f} GiB | {a['r2']:.4f} |"
        if n <= args.exact_up_to:
            e = measure(n, None, args.C, args.epsilon)
            row += f" {e['seconds']:.1f} s | {e['peak'] / 2**30:.2f} GiB | {e['r2']:.4f} |"
        else:
            row += " not run | | |"
        print(row, flush=True)


if __name__ == "__main__":
    main()
