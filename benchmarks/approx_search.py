"""The default search with the large-data path: time, peak memory, and the
fold scores on a two-worker Dask LocalCluster against the default engine.

Each run is a fresh interpreter (peak = its ru_maxrss): make_friedman1
(noise 1, random_state 0), CorvantaSearch(X, Y, None, {"approx": 500,
"figflag": False}) with n_jobs left out, then, with --dask, the same search
inside joblib.parallel_config("dask") on LocalCluster(n_workers=2). The two
runs' fold scores must be the same bits, or the script exits with status 1.

    python benchmarks/approx_search.py                    # 10^5 and 10^6
    python benchmarks/approx_search.py --sizes 100000 --dask
    python benchmarks/approx_search.py --sizes 1000000 --dask --dask-threads 2

With --dask-threads T each worker runs T tasks at once; without it Dask's
own default holds. The large-data fits set their BLAS threads themselves,
the same count in every engine.
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile

CHILD = r"""
import contextlib, io, json, resource, sys, time
import numpy as np
from sklearn.datasets import make_friedman1
from Corvanta import CorvantaSearch
n, engine, scores_path, threads = int(sys.argv[1]), sys.argv[2], sys.argv[3], int(sys.argv[4])
X, Y = make_friedman1(n, noise=1.0, random_state=0)
context = contextlib.nullcontext()
if engine == "dask":
    import distributed, joblib
    kw = {"threads_per_worker": threads} if threads else {}
    cluster = distributed.LocalCluster(n_workers=2, dashboard_address=None, **kw)
    client = distributed.Client(cluster)
    context = joblib.parallel_config("dask")
start = time.perf_counter()
with contextlib.redirect_stdout(io.StringIO()), context:
    _, _, info = CorvantaSearch(X, Y, None, {"approx": 500, "figflag": False})
seconds = time.perf_counter() - start
peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
s = info["search"]
np.save(scores_path, s["foldScores"])
print(json.dumps({"seconds": seconds, "peak": peak, "r2": float(info["indTest"][4]),
                  "best": s["bestOptions"], "fits": int(s["foldScores"].size)}))
"""


def run(n, engine, scores_path, threads):
    out = subprocess.run([sys.executable, "-c", CHILD, str(n), engine, scores_path, str(threads)],
                         check=True, capture_output=True, text=True).stdout
    return json.loads(out.strip().splitlines()[-1])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--sizes", type=int, nargs="+", default=[100_000, 1_000_000])
    parser.add_argument("--dask", action="store_true", help="also run on a two-worker LocalCluster")
    parser.add_argument("--dask-threads", type=int, default=None,
                        help="threads per Dask worker (default: Dask's own, the cores over 2)")
    args = parser.parse_args()
    import numpy as np
    same = True
    print("samples | engine | time | peak | test R2 | best | fits")
    with tempfile.TemporaryDirectory() as folder:
        for n in args.sizes:
            engines = ["default"] + (["dask"] if args.dask else [])
            scores = {}
            for engine in engines:
                path = os.path.join(folder, f"{n}-{engine}.npy")
                r = run(n, engine, path, args.dask_threads or 0)
                scores[engine] = np.load(path)
                print(f"{n:,} | {engine} | {r['seconds']:.1f} s | {r['peak'] / 2**30:.2f} GiB | "
                      f"{r['r2']:.4f} | {r['best']} | {r['fits']}", flush=True)
            if args.dask:
                equal = scores["default"].tobytes() == scores["dask"].tobytes()
                same &= equal
                print(f"{n:,}: fold scores the same bits on both engines: {equal}", flush=True)
    sys.exit(0 if same else 1)


if __name__ == "__main__":
    main()
