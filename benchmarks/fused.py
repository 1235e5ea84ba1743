"""EvaRegEffect's fused path against plain Python (baseline.py) and tuned
NumPy (tuned.py), side by side in one process.

    python benchmarks/fused.py [--quick]

Per case the three sides are timed in turn, repeat after repeat (the order
rotating), warm: the table shows the median time per call and the ratios.
The peak memory growth of one call of the module is tracemalloc's peak. Then
float32 at 10^6, data that raise a flag (a zero in realData with MAPE),
integer vectors (of one type, and of two) against float64 ones of the same
values at 10^5 and 10^6, and the first call in a fresh interpreter (the
median of 15 interpreters per side and size, 9 with --quick), on both sides
of each size range of the self-check.
"""

import argparse
import os
import statistics
import subprocess
import sys
import time
import tracemalloc

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import numpy as np  # noqa: E402

import Corvanta  # noqa: E402
import baseline  # noqa: E402
import tuned  # noqa: E402

NAMES = ["MAE", "MSE", "RMSE", "MAPE", "R2"]
# Integer vectors of two types (true values / predictions).
MIXED = ["uint8/int32", "int32/uint8", "int16/int64", "uint16/uint32", "int8/uint64",
         "int64/int32", "int32/float64", "float64/uint8"]
SIDES = {"module": Corvanta.EvaRegEffect, "plain": baseline.EvaRegEffect,
         "tuned": tuned.EvaRegEffect}


def data(n, dtype="float64", zero=False):
    rng = np.random.default_rng(0)
    real = rng.uniform(1.0, 10.0, n).astype(dtype)
    fore = (real + rng.normal(0.0, 0.5, n)).astype(dtype)
    if zero:
        real[n // 2] = 0.0
    return real, fore


def timed(real, fore, repeats, sides):
    """Median seconds per call of each side, the sides interleaved."""
    calls = max(1, int(2e5 / max(real.size, 1)))
    times = {s: [] for s in sides}
    for r in range(repeats):
        order = sides[r % len(sides):] + sides[:r % len(sides)]
        for side in order:
            f = SIDES[side]
            start = time.perf_counter()
            for _ in range(calls):
                f(real, fore, NAMES)
            times[side].append((time.perf_counter() - start) / calls)
    return {s: statistics.median(t) for s, t in times.items()}


def timed_data(pairs, repeats):
    """Median seconds per module call on each of `pairs` (label: vectors), interleaved."""
    labels = list(pairs)
    calls = max(1, int(2e5 / max(len(pairs[labels[0]][0]), 1)))
    times = {label: [] for label in labels}
    for r in range(repeats):
        for label in labels[r % len(labels):] + labels[:r % len(labels)]:
            start = time.perf_counter()
            for _ in range(calls):
                Corvanta.EvaRegEffect(*pairs[label], NAMES)
            times[label].append((time.perf_counter() - start) / calls)
    return {label: statistics.median(t) for label, t in times.items()}


def peak_growth(real, fore):
    tracemalloc.start()
    Corvanta.EvaRegEffect(real, fore, NAMES)
    peak = tracemalloc.get_traced_memory()[1]
    tracemalloc.stop()
    return peak


def first_call(side, n, dtype="float64"):
    """Seconds of the first call in a fresh interpreter, imports done before."""
    code = f"""
import sys, time, numpy as np
sys.path.insert(0, {HERE!r})
import Corvanta, baseline
real = np.random.default_rng(0).uniform(10.0, 100.0, {n}); fore = real * 1.01
real, fore = real.astype({dtype!r}), fore.astype({dtype!r})
f = {"Corvanta.EvaRegEffect" if side == "module" else "baseline.EvaRegEffect"}
start = time.perf_counter(); f(real, fore, {NAMES!r}); print(time.perf_counter() - start)
"""
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    return float(out.stdout)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true")
    args = parser.parse_args()
    repeats = 5 if args.quick else 15
    print(f"Python {sys.version.split()[0]}, NumPy {np.__version__}")
    print("| samples | module | plain Python | tuned NumPy | module / plain | module / tuned "
          "| peak growth |")
    print("|---|---|---|---|---|---|---|")
    sides = ["module", "plain", "tuned"]
    for n in (10, 10**3, 10**5, 10**6, 10**7):
        real, fore = data(n)
        t = timed(real, fore, repeats if n < 10**7 else max(3, repeats // 3), sides)
        peak = peak_growth(real, fore)
        print(f"| {n:.0e} | {t['module'] * 1e6:.1f} µs | {t['plain'] * 1e6:.1f} µs "
              f"| {t['tuned'] * 1e6:.1f} µs | {t['module'] / t['plain']:.3f} "
              f"| {t['module'] / t['tuned']:.2f} | {peak / 2**10:.1f} KiB |")
    for label, (real, fore) in (("float32, 10^6", data(10**6, "float32")),
                                ("zero in realData, 10^6", data(10**6, zero=True))):
        t = timed(real, fore, repeats, ["module", "plain"])
        print(f"{label}: module {t['module'] * 1e3:.2f} ms, plain {t['plain'] * 1e3:.2f} ms, "
              f"ratio {t['module'] / t['plain']:.3f}")
    for size in (5, 6):
        real, fore = data(10**size)
        for dtype in ("int8", "int16", "int32", "int64", "uint8", "uint16", "uint32", "uint64"):
            ints = (real * 10).astype(dtype), (fore * 10).astype(dtype)
            floats = ints[0].astype("float64"), ints[1].astype("float64")
            t = timed_data({"int": ints, "float": floats}, repeats * 2)
            print(f"{dtype}, 10^{size}: module {t['int'] * 1e3:.3f} ms, on its float64 copies "
                  f"{t['float'] * 1e3:.3f} ms, ratio {t['int'] / t['float']:.3f}, "
                  f"peak growth {peak_growth(*ints) / 2**10:.1f} KiB")
        for pair in MIXED:
            ints = tuple((v * 10).astype(d) for v, d in zip((real, fore), pair.split("/")))
            floats = ints[0].astype("float64"), ints[1].astype("float64")
            t = timed_data({"int": ints, "float": floats}, repeats * 2)
            print(f"{pair}, 10^{size}: module {t['int'] * 1e3:.3f} ms, on the float64 copies "
                  f"{t['float'] * 1e3:.3f} ms, ratio {t['int'] / t['float']:.3f}")
    # The sizes on both sides of each of the self-check's size ranges' first sizes.
    for dtype in ("float64", "float32", "int64"):
        for n in (10, 129, 10**3, 8194, 8195, 10**4, 10**5, 2**17 + 2, 2**17 + 3, 10**6):
            if dtype != "float64" and n not in (10, 10**3, 10**5, 10**6):
                continue
            first = {s: statistics.median(first_call(s, n, dtype) for _ in range(9 if args.quick else 15))
                     for s in ("module", "plain")}
            print(f"first call in a fresh interpreter, {dtype}, {n} samples: module "
                  f"{first['module'] * 1e3:.3f} ms, plain {first['plain'] * 1e3:.3f} ms, "
                  f"ratio {first['module'] / first['plain']:.2f}")


if __name__ == "__main__":
    main()
