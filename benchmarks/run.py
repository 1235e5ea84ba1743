"""Corvanta (the extension) against the same code in plain Python.

    python benchmarks/run.py            # check, then every case
    python benchmarks/run.py --quick    # fewer repeats
    python benchmarks/run.py --check    # only the equality check
    python benchmarks/run.py --only fail,import

Both sides run in this one process, side by side: every repeat times the
extension and the plain-Python module (benchmarks/baseline.py) once each, the
side that goes first alternating, and the table shows the median per call and
the ratio extension / plain Python. Before any timing both sides are run on
the same inputs and must print the same lines, return equal arrays and write
byte-identical figure files; a difference stops the run with exit status 1.

EvaRegEffect at 10 to 10^6 samples is timed as a user meets it: in a fresh
interpreter per side and repeat, garbage collector on, against plain Python
and against scikit-learn's five metric functions, with each child's peak
resident size.
"""

import argparse
import contextlib
import io
import json
import os
import statistics
import subprocess
import sys
import tempfile
import textwrap
import time
import timeit

# Before anything imports matplotlib: no display, the same backend on both sides.
os.environ["MPLBACKEND"] = "Agg"
# Before anything imports numpy: one BLAS thread unless the caller says otherwise.
# The thread pools of numpy's and scipy's BLAS spin while idle (a third of the CPU
# samples of a profiled run of failing calls); the setting is the same for both
# sides and their child interpreters.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import numpy as np  # noqa: E402
import matplotlib.pyplot as plt  # noqa: E402
from sklearn import metrics as skm  # noqa: E402
from sklearn.datasets import load_diabetes  # noqa: E402

import Corvanta as ext  # noqa: E402
import baseline as py  # noqa: E402

SIDES = (("Corvanta", ext), ("Python", py))
NAMES = ["MAE", "MSE", "RMSE", "MAPE", "R2"]

# Import statements of a fresh interpreter: the extension, or what plain
# Python needs to do the same (its imports, warnings filter and rcParams).
IMPORT_EXT = "import Corvanta"
IMPORT_PY = textwrap.dedent("""\
    import numpy as np
    import matplotlib.pyplot as plt
    from sklearn.svm import SVR
    from sklearn.preprocessing import MinMaxScaler
    from typing import Dict, Tuple, Optional, List
    import warnings
    warnings.filterwarnings("ignore")
    plt.rcParams["font.sans-serif"] = ["SimHei", "Microsoft YaHei", "DejaVu Sans"]
    plt.rcParams["axes.unicode_minus"] = False
    """)

# One call with figures in a fresh interpreter, reporting its peak memory.
MEMORY_CHILD = textwrap.dedent("""\
    import json, os, sys, tracemalloc
    sys.path.insert(0, {here!r})
    side, mode = sys.argv[1], sys.argv[2]
    if side == "Corvanta":
        from Corvanta import Corvanta
    else:
        from baseline import Corvanta
    from sklearn.datasets import load_diabetes
    X, Y = load_diabetes(return_X_y=True)
    out = sys.stdout
    sys.stdout = open(os.devnull, "w")
    if mode == "tracemalloc":
        tracemalloc.start()
    Corvanta(X, Y, None)
    peak = tracemalloc.get_traced_memory()[1] if mode == "tracemalloc" else 0
    # Peak resident size of this process image. Not ru_maxrss: Linux carries the
    # parent's peak over into a child started with vfork and exec.
    with open("/proc/self/status") as status:
        rss = next(int(line.split()[1]) for line in status if line.startswith("VmHWM:")) * 1024
    sys.stdout = out
    print(json.dumps({{"tracemalloc": peak, "rss": rss}}))
    """)


def sklearn_measures(realData, foreData, indNames):
    """The five measures from scikit-learn's functions, MAPE in percent."""
    real, fore = realData.ravel(), foreData.ravel()
    functions = {
        "MAE": skm.mean_absolute_error,
        "MSE": skm.mean_squared_error,
        "RMSE": skm.root_mean_squared_error,
        "MAPE": lambda r, f: skm.mean_absolute_percentage_error(r, f) * 100,
        "R2": skm.r2_score,
    }
    return np.array([functions[name](real, fore) for name in indNames])


PEERS = {"Corvanta": ext.EvaRegEffect, "Python": py.EvaRegEffect, "sklearn": sklearn_measures}
# samples: (calls per timing, timings per child)
SCALE = {"eva10": (10, 200, 40), "eva1e3": (10**3, 50, 40), "eva1e5": (10**5, 4, 30),
         "eva1e6": (10**6, 1, 15)}


def diabetes():
    return load_diabetes(return_X_y=True)


def samples(n, seed=0):
    rng = np.random.default_rng(seed)
    real = rng.uniform(1.0, 2.0, n)  # away from zero: a finite MAPE
    fore = real + rng.normal(0.0, 0.1, n)
    return real, fore


# ---------------------------------------------------------------- check


def run_captured(func, *args):
    """(printed text, result or exception type) of one call."""
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        try:
            result = func(*args)
        except Exception as exc:  # the two sides must fail alike
            result = type(exc)
    return out.getvalue(), result


def same_value(a, b):
    if isinstance(a, np.ndarray) or isinstance(b, np.ndarray):
        return (isinstance(a, np.ndarray) and isinstance(b, np.ndarray) and a.shape == b.shape
                and a.dtype == b.dtype and np.array_equal(a, b, equal_nan=True))
    if a is None or b is None or isinstance(a, type):
        return a is b
    if hasattr(a, "get_params"):  # SVR, MinMaxScaler: same class, same settings
        return type(a) is type(b) and a.get_params() == b.get_params()
    return a == b


def check():
    """Both sides print the same, return the same and draw the same files."""
    problems = []
    X, Y = diabetes()
    real, fore = samples(1000)
    eva_cases = [
        (real, fore, list(NAMES)),
        (real, fore, ["MAE", "mae", 5, "R2", "R2"]),
        (real.reshape(-1, 1), fore, ["RMSE", "MAPE"]),
        (real, fore, []),
        (real[:3], fore, []),
        (real[:3], fore, ["MAE"]),  # sizes refused on both sides
        (real.tolist(), tuple(fore), ["MAE", "R2"]),  # converted on both sides
    ]
    for i, args in enumerate(eva_cases):
        (out_e, res_e), (out_p, res_p) = (run_captured(m.EvaRegEffect, *args) for _, m in SIDES)
        if out_e != out_p or not same_value(res_e, res_p):
            problems.append(f"EvaRegEffect case {i}: {out_e!r} {res_e!r} / {out_p!r} {res_p!r}")

    for n in (10, 10**3):
        args = samples(n, 7)
        if not np.allclose(sklearn_measures(*args, NAMES), py.EvaRegEffect(*args, NAMES)):
            problems.append(f"sklearn measures differ at {n} samples")

    corvanta_cases = [
        None,
        {"figflag": False},
        {"mapflag": False, "figflag": False},
        {"kernel": "linear", "C": 10.0, "rTrain": 300, "figflag": False},
        {"rTrain": 0.5, "epsilon": 0.2, "figflag": "off"},
    ]
    cwd = os.getcwd()
    with tempfile.TemporaryDirectory() as tmp:
        for i, options in enumerate(corvanta_cases):
            runs = []
            for name, module in SIDES:
                os.makedirs(os.path.join(tmp, str(i), name))
                os.chdir(os.path.join(tmp, str(i), name))
                try:
                    runs.append(run_captured(module.Corvanta, X, Y, options))
                finally:
                    os.chdir(cwd)
                plt.close("all")
            (out_e, res_e), (out_p, res_p) = runs
            if out_e != out_p:
                problems.append(f"Corvanta case {i}: printed text differs")
            if not (isinstance(res_e, tuple) and isinstance(res_p, tuple)):
                problems.append(f"Corvanta case {i}: {res_e!r} / {res_p!r}")
                continue
            if not (same_value(res_e[0], res_p[0]) and same_value(res_e[1], res_p[1])):
                problems.append(f"Corvanta case {i}: predictions differ")
            info_e, info_p = res_e[2], res_p[2]
            if list(info_e) != list(info_p) or not all(
                    same_value(info_e[k], info_p[k]) for k in info_e):
                problems.append(f"Corvanta case {i}: info differs")
            files = [sorted(os.listdir(os.path.join(tmp, str(i), n))) for n, _ in SIDES]
            if files[0] != files[1]:
                problems.append(f"Corvanta case {i}: files {files[0]} / {files[1]}")
            elif files[0]:
                for png in sorted(os.listdir(os.path.join(tmp, str(i), "Corvanta", "figure"))):
                    blobs = []
                    for n, _ in SIDES:
                        with open(os.path.join(tmp, str(i), n, "figure", png), "rb") as f:
                            blobs.append(f.read())
                    if blobs[0] != blobs[1]:
                        problems.append(f"Corvanta case {i}: figure/{png} differs")
    return problems


# ---------------------------------------------------------------- timing


def interleaved(timers, number, repeat, run_dir=None):
    """Per-call times of each side, one timing of each side per repeat."""
    times = {name: [] for name in timers}
    order = list(timers)
    cwd = os.getcwd()
    if run_dir:
        os.chdir(run_dir)
    try:
        with open(os.devnull, "w") as null, contextlib.redirect_stdout(null):
            # Untimed warm-up of half a second: right after a pause or a start the
            # machine these numbers come from ran everything up to twice as slow.
            warm_until = time.perf_counter() + 0.5
            while time.perf_counter() < warm_until:
                for name in order:
                    timers[name].timeit(number)
            for r in range(repeat):
                for name in order if r % 2 == 0 else order[::-1]:
                    times[name].append(timers[name].timeit(number) / number)
    finally:
        os.chdir(cwd)
    return {name: statistics.median(t) for name, t in times.items()}


def time_calls(func, stmt, namespace, number, repeat, setup="pass", run_dir=None):
    """`stmt` calls `f`: the side's function of that name."""
    timers = {name: timeit.Timer(stmt, setup, globals={**namespace, "f": getattr(module, func)})
              for name, module in SIDES}
    return interleaved(timers, number, repeat, run_dir)


def time_imports(repeat):
    times = {name: [] for name, _ in SIDES}
    codes = {"Corvanta": IMPORT_EXT, "Python": IMPORT_PY}
    env = dict(os.environ, MPLBACKEND="Agg")
    with tempfile.TemporaryDirectory() as tmp:
        for r in range(repeat):
            for name in ("Corvanta", "Python") if r % 2 == 0 else ("Python", "Corvanta"):
                start = time.perf_counter()
                subprocess.run([sys.executable, "-c", codes[name]], cwd=tmp, env=env, check=True)
                times[name].append(time.perf_counter() - start)
    return {name: statistics.median(t) for name, t in times.items()}


def measure_memory(repeat):
    child = MEMORY_CHILD.format(here=HERE)
    peaks = {(name, mode): [] for name, _ in SIDES for mode in ("tracemalloc", "rss")}
    env = dict(os.environ, MPLBACKEND="Agg")
    with tempfile.TemporaryDirectory() as tmp:
        for r in range(repeat):
            for mode in ("tracemalloc", "rss"):
                for name in ("Corvanta", "Python") if r % 2 == 0 else ("Python", "Corvanta"):
                    proc = subprocess.run([sys.executable, "-c", child, name, mode], cwd=tmp,
                                          env=env, check=True, capture_output=True, text=True)
                    peaks[(name, mode)].append(json.loads(proc.stdout)[mode])
    return {key: statistics.median(v) for key, v in peaks.items()}


def scale_child(side, n, number, timings):
    """In a fresh interpreter: per-call median of one side, and the peak resident size.

    Every child imports the same modules and makes the same data whatever its
    side, so the peaks differ only by what the calls themselves hold."""
    import gc
    assert gc.isenabled()
    n, number, timings = int(n), int(number), int(timings)
    func, (real, fore) = PEERS[side], samples(n, 2)
    for _ in range(2):
        func(real, fore, NAMES)
    times = []
    for _ in range(timings):
        start = time.perf_counter()
        for _ in range(number):
            func(real, fore, NAMES)
        times.append((time.perf_counter() - start) / number)
    with open("/proc/self/status") as status:
        rss = next(int(line.split()[1]) for line in status if line.startswith("VmHWM:")) * 1024
    print(json.dumps({"time": statistics.median(times), "rss": rss}))


def time_scale(n, number, timings, repeat):
    """Medians over `repeat` children per side; the order of the sides rotates."""
    code = f"import sys; sys.path.insert(0, {HERE!r}); import run; run.scale_child(*sys.argv[1:])"
    results = {side: {"time": [], "rss": []} for side in PEERS}
    sides = list(PEERS)
    for r in range(repeat):
        for side in sides[r % 3:] + sides[:r % 3]:
            proc = subprocess.run([sys.executable, "-c", code, side, str(n), str(number),
                                   str(timings)], check=True, capture_output=True, text=True,
                                  env=dict(os.environ))
            for key, value in json.loads(proc.stdout).items():
                results[side][key].append(value)
    return {side: {k: statistics.median(v) for k, v in res.items()} for side, res in
            results.items()}


# ---------------------------------------------------------------- table


def show_time(seconds):
    for unit, scale in (("s", 1.0), ("ms", 1e-3), ("µs", 1e-6)):
        if seconds >= scale:
            return f"{seconds / scale:.3g} {unit}" if seconds / scale < 100 else \
                f"{seconds / scale:.0f} {unit}"
    return f"{seconds * 1e9:.0f} ns"


def show_bytes(n):
    return f"{n / 2**20:.1f} MiB"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="fewer repeats, a rougher table")
    parser.add_argument("--check", action="store_true", help="only check that both sides agree")
    parser.add_argument("--only", default="", help="comma-separated case keys to run "
                        "(keys: ok, fail, nofig, fig, import, memory, "
                        "eva10, eva1e3, eva1e5, eva1e6)")
    args = parser.parse_args()

    problems = check()
    if problems:
        print("The two sides disagree:", *problems, sep="\n  ")
        return 1
    print("check: both sides print the same lines, return equal arrays and write "
          "identical figure files")
    if args.check:
        return 0

    q = args.quick
    X, Y = diabetes()
    small = np.arange(5.0), np.arange(5.0) + 1.0
    rows = []  # (key, case, ext, py, shown by, target)

    def wanted(key):
        return not args.only or key in args.only.split(",")

    def timed(key, label, func, stmt, namespace, number, repeat, target, **kw):
        if not wanted(key):
            return
        t = time_calls(func, stmt, namespace, number, repeat, **kw)
        rows.append((label, t["Corvanta"], t["Python"], show_time, target))

    # Each timing lasts a few milliseconds and the sides alternate, so that the
    # bursts in which this kind of machine runs slower fall on both sides alike.
    many = 21 if q else 101
    # key, label, function, statement, its names, calls per timing, repeats, target
    timed("ok", "EvaRegEffect(a, b, []), 5 samples", "EvaRegEffect", "f(a, b, [])",
          {"a": small[0], "b": small[1]}, 10000, many, 0.8)
    timed("fail", "EvaRegEffect(a, b): binding fails", "EvaRegEffect",
          "try:\n    f(a, b)\nexcept TypeError:\n    pass",
          {"a": small[0], "b": small[1]}, 10000, many, 0.8)
    timed("nofig", "Corvanta, diabetes, figflag False", "Corvanta", "f(X, Y, opts)",
          {"X": X, "Y": Y, "opts": {"figflag": False}}, 1, many, 1.02)
    if wanted("fig"):
        # One call per timing; the figures of the last call are closed outside the timing.
        with tempfile.TemporaryDirectory() as tmp:
            timed("fig", "Corvanta, diabetes, 4 figures", "Corvanta", "f(X, Y, None)",
                  {"X": X, "Y": Y, "plt": plt}, 1, 3 if q else 11, 1.02,
                  setup="plt.close('all')", run_dir=tmp)
        plt.close("all")
    if wanted("import"):
        t = time_imports(4 if q else 30)
        rows.append(("import in a fresh interpreter", t["Corvanta"], t["Python"], show_time,
                     1.02))
    if wanted("memory"):
        m = measure_memory(1 if q else 3)
        rows.append(("peak memory of a call with figures (tracemalloc)",
                     m[("Corvanta", "tracemalloc")], m[("Python", "tracemalloc")], show_bytes,
                     1.02))
        rows.append(("peak memory of a call with figures (VmHWM)", m[("Corvanta", "rss")],
                     m[("Python", "rss")], show_bytes, 1.02))

    scale = {key: time_scale(n, number, max(5, timings // 3) if q else timings, 2 if q else 7)
             for key, (n, number, timings) in SCALE.items() if wanted(key)}

    header = ("case", "Corvanta", "Python", "ratio", "target", "")
    table = [header] + [
        (label, shown(e), shown(p), f"{e / p:.3f}", f"<= {target}",
         "met" if e / p <= target else "MISSED")
        for label, e, p, shown, target in rows]
    widths = [max(len(r[i]) for r in table) for i in range(len(header))]
    if rows:
        print(f"medians{' (--quick)' if q else ''}; ratio = Corvanta / Python")
    for i, r in enumerate(table if rows else []):
        print("  ".join(c.ljust(w) if j == 0 else c.rjust(w)
                        for j, (c, w) in enumerate(zip(r, widths))).rstrip())
        if i == 0:
            print("  ".join("-" * w for w in widths))
    if scale:
        show_scale(scale, q)
    return 0


# Today's ratio at 10 and 10^3 samples is the bar there.
SCALE_TARGETS = {"eva10": 1.02, "eva1e3": 1.02, "eva1e5": 0.8, "eva1e6": 0.6}


def rss_slack(n):
    """How far a child's VmHWM may lie above plain Python's and still count as no larger.

    Children of one side scatter by about 0.4 MiB; one more temporary would add
    a whole vector (8 bytes a sample), so a quarter of that still shows one."""
    return max(2**19, n * 8 // 4)


def show_scale(scale, quick):
    print()
    print(f"EvaRegEffect, 5 names, a fresh interpreter per side and repeat, collector on"
          f"{' (--quick)' if quick else ''}; medians; ratio = Corvanta / peer")
    header = ("samples", "Corvanta", "Python", "sklearn", "/ Python", "target", "",
              "/ sklearn", "VmHWM Corvanta", "Python", "sklearn", "- Python", "")
    table = [header]
    for key, res in scale.items():
        e, p, k = (res[side] for side in PEERS)
        ratio = e["time"] / p["time"]
        table.append((f"10^{len(str(SCALE[key][0])) - 1}", show_time(e["time"]),
                      show_time(p["time"]), show_time(k["time"]), f"{ratio:.3f}",
                      f"<= {SCALE_TARGETS[key]}",
                      "met" if ratio <= SCALE_TARGETS[key] else "MISSED",
                      f"{e['time'] / k['time']:.3f}", show_bytes(e["rss"]), show_bytes(p["rss"]),
                      show_bytes(k["rss"]), show_bytes(e["rss"] - p["rss"]),
                      "met" if e["rss"] <= p["rss"] + rss_slack(SCALE[key][0]) else "MISSED"))
    widths = [max(len(r[i]) for r in table) for i in range(len(header))]
    for i, r in enumerate(table):
        print("  ".join(c.ljust(w) if j == 0 else c.rjust(w)
                        for j, (c, w) in enumerate(zip(r, widths))).rstrip())
        if i == 0:
            print("  ".join("-" * w for w in widths))


if __name__ == "__main__":
    sys.exit(main())
