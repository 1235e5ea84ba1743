"""Corvanta on larger data against the plain-Python module of baseline.py.

make_friedman1 (noise 1, random_state 0), C=10, epsilon=0.01, the other
options at their defaults and no figures. Each timing runs in a fresh
interpreter, so that its peak resident size (VmHWM) is that call's own; the
sides alternate which goes first. The ratio is that of wall-clock time, the
CPU ratio that of the process's CPU time, which a busy machine disturbs less
(the intelex side's threads add theirs up). Every child of the two exact
sides must give the same test predictions, training fit, measures and report
text to the bit; a row where they differ says so, and the exit status is 1.

    python benchmarks/scale.py                   # 2,000, 5,000 and 20,000 samples
    python benchmarks/scale.py --sizes 2000,5000 --repeats 5
    python benchmarks/scale.py --intelex         # also Corvanta on scikit-learn-intelex's SVR

The intelex side patches scikit-learn before it imports the module; its
results are its solver's own, so only its time, peak and test R² are shown.
"""

import argparse
import contextlib
import hashlib
import io
import json
import os
import subprocess
import sys
import time

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
os.environ.setdefault("MPLBACKEND", "Agg")

HERE = os.path.dirname(os.path.abspath(__file__))
OPTIONS = {"C": 10.0, "epsilon": 0.01, "figflag": False}


def median(values):
    values = sorted(values)
    mid = len(values) // 2
    return values[mid] if len(values) % 2 else (values[mid - 1] + values[mid]) / 2


def child(side, n):
    sys.path.insert(0, HERE)
    from sklearn.datasets import make_friedman1

    if side == "intelex":
        from sklearnex import patch_sklearn

        patch_sklearn()
    if side in ("ext", "intelex"):
        from Corvanta import Corvanta
    else:
        from baseline import Corvanta
    X, Y = make_friedman1(n_samples=n, noise=1.0, random_state=0)
    # Below 10,000 samples a call takes seconds: one untimed call first, then
    # the median of five; above, a single call, whose first-call costs are lost.
    calls = 1 if n >= 10_000 else 6
    times, cpu = [], []
    for _ in range(calls):
        with contextlib.redirect_stdout(io.StringIO()) as out:
            start, start_cpu = time.perf_counter(), time.process_time()
            foreData, foreDataTrain, info = Corvanta(X, Y, dict(OPTIONS))
            times.append(time.perf_counter() - start)
            cpu.append(time.process_time() - start_cpu)
    seconds, cpu_seconds = median(times[1:] or times), median(cpu[1:] or cpu)
    digest = hashlib.sha256()
    for a in (foreData, foreDataTrain, info["indTrain"], info["indTest"]):
        digest.update(a.tobytes())
    digest.update(out.getvalue().encode())
    with open("/proc/self/status") as f:
        hwm = next(int(line.split()[1]) for line in f if line.startswith("VmHWM"))
    print(json.dumps({"seconds": seconds, "cpu": cpu_seconds, "hwm_mb": hwm / 1024,
                      "digest": digest.hexdigest(),
                      "r2": float(info["indTest"][4])}))


def run(side, n):
    done = subprocess.run([sys.executable, __file__, "--child", side, str(n)],
                          check=True, capture_output=True, text=True)
    return json.loads(done.stdout.splitlines()[-1])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--sizes", default="2000,5000,20000")
    parser.add_argument("--repeats", type=int, default=0,
                        help="per side and size (default: 5 below 10,000 samples, else 2)")
    parser.add_argument("--intelex", action="store_true")
    parser.add_argument("--child", nargs=2, metavar=("SIDE", "N"), help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        return child(args.child[0], int(args.child[1]))
    print(f"Python {sys.version.split()[0]}")
    sides = ("ext", "plain", "intelex") if args.intelex else ("ext", "plain")
    print(f"{'samples':>8} {'Corvanta':>10} {'plain':>10} {'ratio':>7} {'CPU ratio':>9} "
          f"{'peak Corvanta':>14} "
          f"{'peak plain':>11}" + (f" {'intelex':>10} {'ratio':>7} {'peak':>8} {'R2 diff':>9}"
                                   if args.intelex else ""))
    identical = True
    for n in (int(s) for s in args.sizes.split(",")):
        repeats = args.repeats or (5 if n < 10_000 else 2)
        results = {side: [] for side in sides}
        for r in range(repeats):
            for side in sides[r % len(sides):] + sides[:r % len(sides)]:
                results[side].append(run(side, n))
        digests = {x["digest"] for side in ("ext", "plain") for x in results[side]}
        identical &= len(digests) == 1
        t = {s: median([x["seconds"] for x in v]) for s, v in results.items()}
        m = {s: median([x["hwm_mb"] for x in v]) for s, v in results.items()}
        c = {s: median([x["cpu"] for x in v]) for s, v in results.items()}
        line = (f"{n:>8,} {t['ext']:>9.2f}s {t['plain']:>9.2f}s {t['ext'] / t['plain']:>7.3f} "
                f"{c['ext'] / c['plain']:>9.3f} {m['ext']:>11.0f} MB {m['plain']:>8.0f} MB")
        if args.intelex:
            r2 = results["intelex"][0]["r2"] - results["ext"][0]["r2"]
            line += (f" {t['intelex']:>9.2f}s {t['intelex'] / t['plain']:>7.3f} "
                     f"{m['intelex']:>5.0f} MB {r2:>+9.5f}")
        print(line + ("" if len(digests) == 1 else "  RESULTS DIFFER"), flush=True)
    return 0 if identical else 1


if __name__ == "__main__":
    sys.exit(main())
