"""Why the default search on friedman1 5,000 cannot go below its floor here.

    python benchmarks/fold_contention.py            # 3 repeats of each way (under a minute)
    python benchmarks/fold_contention.py --repeats 5

The search's 120 fold fits of benchmarks/search.py's 24-candidate grid (5
TimeSeriesSplit folds of the leading 3,500 samples, MinMaxScaler fitted on
each fold's training part), as plain scikit-learn fits, run three ways: one
after another; on one thread per core; on a warm pool of one process per core.
For each way it prints the wall time, the fits' summed time and the slowest
fit, then the time of the final refit (the search's best candidate on all
3,500 samples). If the fits ran side by side as fast as one by one, the wall
time on N cores would be about the summed serial time over N; the summed time
of the parallel ways shows how much slower each fit runs beside the others,
with threads (sharing the GIL) and with processes (sharing nothing but the
machine) alike.
"""

import argparse
import itertools
import os
import time

# One BLAS thread per process, as in search.py.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

from concurrent.futures import ThreadPoolExecutor  # noqa: E402
from multiprocessing import get_context  # noqa: E402

from sklearn.datasets import make_friedman1  # noqa: E402
from sklearn.model_selection import TimeSeriesSplit  # noqa: E402
from sklearn.preprocessing import MinMaxScaler  # noqa: E402
from sklearn.svm import SVR  # noqa: E402

from search import FOLDS as SPLITS, GRID  # noqa: E402

# The candidate the search chooses on these data.
BEST = {"C": 100.0, "gamma": 0.1, "epsilon": 0.05}
X, Y = make_friedman1(n_samples=5000, random_state=0)
X, Y = X[:3500], Y[:3500]
CANDIDATES = [dict(zip(GRID, values)) for values in itertools.product(*GRID.values())]
FOLDS = [train for train, _ in TimeSeriesSplit(n_splits=SPLITS).split(X)]
# The largest folds first, as the search hands them to its threads.
TASKS = [(c, f) for f in reversed(range(len(FOLDS))) for c in range(len(CANDIDATES))]


def fit(options, rows):
    x = MinMaxScaler().fit_transform(X[rows])
    y = MinMaxScaler().fit_transform(Y[rows, None]).ravel()
    start = time.perf_counter()
    SVR(**options).fit(x, y)
    return time.perf_counter() - start


def task(t):
    c, f = t
    return fit(CANDIDATES[c], FOLDS[f])


def timed(run):
    start = time.perf_counter()
    times = run()
    return time.perf_counter() - start, sum(times), max(times)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeats", type=int, default=3)
    args = parser.parse_args()
    cores = len(os.sched_getaffinity(0))
    print(f"{len(TASKS)} fold fits, {cores} cores; wall / summed fit time / slowest fit:")
    with ThreadPoolExecutor(cores) as threads, get_context("fork").Pool(cores) as processes:
        processes.map(abs, range(4 * cores))  # starts the workers
        ways = [("one after another", lambda: [task(t) for t in TASKS]),
                (f"{cores} threads", lambda: list(threads.map(task, TASKS))),
                (f"{cores} processes", lambda: processes.map(task, TASKS, chunksize=1))]
        for _ in range(args.repeats):
            for name, run in ways:
                wall, total, slowest = timed(run)
                print(f"  {name:18} {wall:6.3f} s  {total:6.3f} s  {slowest:6.3f} s")
    refits = [fit(BEST, slice(None)) for _ in range(args.repeats)]
    print(f"final refit of {BEST} on {len(Y)} samples: best {min(refits):.3f} s")


if __name__ == "__main__":
    main()
