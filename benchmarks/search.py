"""CorvantaSearch against what a user would write instead: GridSearchCV.

    python benchmarks/search.py            # check, ratios and the parallel speed-up
    python benchmarks/search.py --quick    # fewer repeats
    python benchmarks/search.py --check    # only the agreement check
    python benchmarks/search.py --parallel # only the parallel speed-up, after the check
    python benchmarks/search.py --default  # only n_jobs left out, after the check

The anchor is GridSearchCV over the same candidates, with TimeSeriesSplit on the
same training part (the leading 70 % of the samples), a Pipeline of MinMaxScaler
and TransformedTargetRegressor(SVR, MinMaxScaler), scored by negated MSE and
refitted on the training part. Both run in this one process, side by side,
the side that goes first alternating; the table shows the best of the repeats.

Before any timing both are run on each data set: the fold scores must agree to
a relative 1e-9 and the chosen candidate must be the same, or the run stops
with exit status 1.
"""

import argparse
import contextlib
import io
import itertools
import os
import sys
import time

os.environ["MPLBACKEND"] = "Agg"
# One BLAS thread per process: the parallel fits bring their own parallelism.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402
from sklearn.compose import TransformedTargetRegressor  # noqa: E402
from sklearn.datasets import load_diabetes, make_friedman1  # noqa: E402
from sklearn.model_selection import GridSearchCV, TimeSeriesSplit  # noqa: E402
from sklearn.pipeline import Pipeline  # noqa: E402
from sklearn.preprocessing import MinMaxScaler  # noqa: E402
from sklearn.svm import SVR  # noqa: E402

from Corvanta import CorvantaSearch  # noqa: E402

FOLDS = 5
# The candidates of the ratio cases: 4 x 3 x 2 = 24.
GRID = {"C": [0.1, 1.0, 10.0, 100.0], "gamma": [0.01, 0.1, 1.0], "epsilon": [0.05, 0.1]}
# The speed-up case: 5 x 5 x 4 = 100 candidates, 500 fits.
LARGE_GRID = {"C": [0.25, 1.0, 4.0, 16.0, 64.0], "gamma": [0.03, 0.1, 0.3, 1.0, 3.0],
              "epsilon": [0.02, 0.05, 0.1, 0.2]}


def datasets():
    X, Y = load_diabetes(return_X_y=True)
    yield "diabetes", X, Y
    X, Y = make_friedman1(n_samples=2000, random_state=0)
    yield "friedman1 (2000)", X, Y


def ours(X, Y, grid, n_jobs):
    """n_jobs None: left out of the options."""
    options = {"figflag": False} if n_jobs is None else {"figflag": False, "n_jobs": n_jobs}
    with contextlib.redirect_stdout(io.StringIO()):
        _, _, info = CorvantaSearch(X, Y, grid, options)
    s = info["search"]
    return s["candidates"], s["foldScores"], s["best"]


def anchor(X, Y, grid, n_jobs):
    n = int(len(Y) * 0.7)
    model = Pipeline([
        ("scale", MinMaxScaler()),
        ("svr", TransformedTargetRegressor(regressor=SVR(), transformer=MinMaxScaler())),
    ])
    search = GridSearchCV(model, {f"svr__regressor__{k}": v for k, v in grid.items()},
                          cv=TimeSeriesSplit(n_splits=FOLDS), scoring="neg_mean_squared_error",
                          n_jobs=n_jobs, error_score=np.nan, refit=True)
    search.fit(X[:n], Y[:n])
    r = search.cv_results_
    params = [{k.removeprefix("svr__regressor__"): v for k, v in p.items()} for p in r["params"]]
    scores = -np.column_stack([r[f"split{k}_test_score"] for k in range(FOLDS)])
    return params, scores, search.best_index_


def agree(X, Y, grid):
    candidates, scores, best = ours(X, Y, grid, 1)
    params, their, their_best = anchor(X, Y, grid, 1)
    # GridSearchCV orders the keys by name; match the candidates by their values.
    index = {tuple(sorted(p.items())): i for i, p in enumerate(params)}
    order = [index[tuple(sorted(c.items()))] for c in candidates]
    their = their[order]
    rel = np.max(np.abs(scores - their) / np.abs(their))
    same = order[best] == their_best
    return rel, same


def best_time(run, repeats):
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        run()
        times.append(time.perf_counter() - start)
    return min(times)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--check", action="store_true")
    parser.add_argument("--parallel", action="store_true")
    parser.add_argument("--default", action="store_true")
    args = parser.parse_args()
    repeats = 2 if args.quick else 5

    print("Agreement (fold scores, relative; chosen candidate):")
    ok = True
    for name, X, Y in datasets():
        for grid_name, grid in (("24", GRID), ("100", LARGE_GRID)):
            rel, same = agree(X, Y, grid)
            good = rel <= 1e-9 and same
            ok = ok and good
            print(f"  {name:18} {grid_name:>3} candidates: max relative difference {rel:.1e}, "
                  f"same choice: {same}{'' if good else '  FAILED'}")
    if not ok:
        sys.exit(1)
    if args.check:
        return
    if args.default:
        default_engine(repeats)
        return
    if not args.parallel:
        ratios(repeats)
    speed_up(repeats)
    default_engine(repeats)


def ratios(repeats):
    print(f"\nn_jobs=1, {len(list(itertools.product(*GRID.values())))} candidates x {FOLDS} folds "
          f"(best of {repeats}):")
    print(f"  {'data':18} {'CorvantaSearch':>15} {'GridSearchCV':>13} {'ratio':>6}")
    for name, X, Y in datasets():
        t_ours = t_anchor = float("inf")
        for r in range(repeats):
            pair = [("ours", lambda: ours(X, Y, GRID, 1)), ("anchor", lambda: anchor(X, Y, GRID, 1))]
            for side, run in pair if r % 2 == 0 else pair[::-1]:
                t = best_time(run, 1)
                if side == "ours":
                    t_ours = min(t_ours, t)
                else:
                    t_anchor = min(t_anchor, t)
        print(f"  {name:18} {t_ours:13.3f} s {t_anchor:11.3f} s {t_ours / t_anchor:6.2f}")


def speed_up(repeats):
    name, X, Y = list(datasets())[1]
    print(f"\nParallel fits, {name}, 100 candidates x {FOLDS} folds "
          f"(best of {max(1, repeats // 2)}; the worker processes started beforehand):")
    ours(X, Y, {"C": [1.0] * 16}, 8)  # starts joblib's eight workers
    t1 = best_time(lambda: ours(X, Y, LARGE_GRID, 1), max(1, repeats // 2))
    t8 = best_time(lambda: ours(X, Y, LARGE_GRID, 8), max(1, repeats // 2))
    a8 = best_time(lambda: anchor(X, Y, LARGE_GRID, 8), max(1, repeats // 2))
    print(f"  CorvantaSearch n_jobs=1 {t1:.2f} s, n_jobs=8 {t8:.2f} s: {t1 / t8:.1f}x")
    print(f"  GridSearchCV   n_jobs=8 {a8:.2f} s")


def side_by_side(runs, repeats):
    """The best time of each run, the one that goes first alternating."""
    best = [float("inf")] * len(runs)
    for r in range(repeats):
        order = list(range(len(runs)))
        for i in order if r % 2 == 0 else order[::-1]:
            best[i] = min(best[i], best_time(runs[i], 1))
    return best


def default_engine(repeats):
    print(f"\nn_jobs left out (threads from 300 training samples), 24 candidates x {FOLDS} folds "
          f"(best of {repeats}; GridSearchCV's worker processes started beforehand):")
    X, Y = make_friedman1(n_samples=2000, random_state=0)
    t_default, t_one = side_by_side([lambda: ours(X, Y, GRID, None), lambda: ours(X, Y, GRID, 1)],
                                    repeats)
    print(f"  friedman1 (2000)  left out {t_default:.3f} s, n_jobs=1 {t_one:.3f} s: "
          f"ratio {t_default / t_one:.2f} (at most 0.5 wanted)")
    X, Y = make_friedman1(n_samples=5000, random_state=0)
    anchor(X, Y, {"C": [1.0]}, -1)  # starts joblib's workers
    t_default, t_anchor = side_by_side([lambda: ours(X, Y, GRID, None),
                                        lambda: anchor(X, Y, GRID, -1)], repeats)
    print(f"  friedman1 (5000)  left out {t_default:.3f} s, GridSearchCV n_jobs=-1 {t_anchor:.3f} s: "
          f"ratio {t_default / t_anchor:.2f} (at most 0.8 wanted)")


if __name__ == "__main__":
    main()
