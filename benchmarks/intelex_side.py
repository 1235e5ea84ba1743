"""scikit-learn-intelex's SVR in processes side by side: which part goes wrong, and on how many threads.

make_friedman1 (20,000 samples, noise 1, random_state 0), C=10, epsilon=0.01,
the leading 14,000 samples for training, both sides scaled to [0, 1] as
Corvanta scales them. Every child patches scikit-learn before anything else
and runs at the same time as the others (`--procs` of them):

- `plain`: plain scikit-learn code. It fits once (oneDAL's default threads),
  keeps a digest of the fitted model (dual coefficients, intercept, support),
  predicts the test part once as plain code would, then `--reps` times on each
  of 1, 2, 3, 4 and all oneDAL threads (daal4py.daalinit), against the bits
  of its one-thread prediction. A hand-made prediction of the same model
  (NumPy, the RBF kernel written out) tells a wrong fit from a wrong predict.
- `corvanta`: `Corvanta(X, Y, options)` through the README's recipe, its test
  R² and a digest of its test predictions.
- `probe`: a few seconds, needing only scikit-learn-intelex (for trying other
  releases in an environment of their own): 1,000 training samples of a
  3,000-sample friedman1, unscaled, then 20 predictions of the other 2,000 on
  all oneDAL threads against the bits of one on one thread.

The load averages are read at the start and end of each child (the machine is
shared). CPU heavy: each fit takes about 30 s alone and 50 s with two others.

    python benchmarks/intelex_side.py                        # 1, then 3 side by side, both sides
    python benchmarks/intelex_side.py --procs 3 --sides plain --reps 20
    python benchmarks/intelex_side.py --procs 1 --sides probe
"""

import argparse
import hashlib
import json
import os
import subprocess
import sys

N, TRAIN, OPTIONS = 20_000, 14_000, {"C": 10.0, "epsilon": 0.01}


def data():
    from sklearn.datasets import make_friedman1
    from sklearn.preprocessing import MinMaxScaler

    X, Y = make_friedman1(n_samples=N, noise=1.0, random_state=0)
    sx, sy = MinMaxScaler(), MinMaxScaler()
    return X, Y, sx.fit_transform(X), sy.fit_transform(Y.reshape(-1, 1)).ravel(), sy


def child_plain(reps):
    import time

    import daal4py
    import numpy as np
    from sklearn.metrics import r2_score
    from sklearn.svm import SVR

    X, Y, Xs, Ys, sy = data()
    threads = daal4py.num_threads()
    model = SVR(**OPTIONS).fit(Xs[:TRAIN], Ys[:TRAIN])
    digest = hashlib.sha256(model.dual_coef_.tobytes() + model.intercept_.tobytes()
                            + model.support_.tobytes()).hexdigest()[:12]

    def r2(pred):
        return float(r2_score(Y[TRAIN:], sy.inverse_transform(pred.reshape(-1, 1)).ravel()))

    first = r2(model.predict(Xs[TRAIN:]))
    sv, coef = model.support_vectors_, model.dual_coef_.ravel()
    gamma = 1.0 / (Xs.shape[1] * Xs[:TRAIN].var())
    by_hand = np.concatenate([
        np.exp(-gamma * ((Xs[i:i + 500, None, :] - sv[None]) ** 2).sum(-1)) @ coef
        for i in range(TRAIN, N, 500)]) + model.intercept_[0]
    daal4py.daalinit(1)
    right = model.predict(Xs[TRAIN:])
    wrong = {}
    for count in sorted({1, 2, 3, 4, threads}):
        daal4py.daalinit(count)
        start = time.perf_counter()
        calls = [model.predict(Xs[TRAIN:]) for _ in range(reps)]
        seconds = (time.perf_counter() - start) / reps
        bad = [np.flatnonzero(p != right) for p in calls]
        wrong[count] = {"calls": sum(b.size > 0 for b in bad),
                        "rows": sorted({int(b.size) for b in bad if b.size})[:4],
                        "worst_r2": min(r2(p) for p in calls), "seconds": round(seconds, 3)}
    daal4py.daalinit(threads)
    return {"threads": threads, "fit": digest, "nsv": int(model.support_.size),
            "r2_first_predict": first, "r2_one_thread": r2(right), "r2_by_hand": r2(by_hand),
            "wrong_of_reps": wrong}


def child_corvanta():
    import contextlib
    import io
    import time

    from Corvanta import Corvanta

    X, Y = data()[:2]
    with contextlib.redirect_stdout(io.StringIO()):
        start = time.perf_counter()
        fore, _, info = Corvanta(X, Y, dict(OPTIONS, figflag=False))
        seconds = time.perf_counter() - start
    return {"model": type(info["model"]).__module__, "r2": float(info["indTest"][4]),
            "seconds": round(seconds, 1),
            "test_predictions": hashlib.sha256(fore.tobytes()).hexdigest()[:12]}


def child_probe():
    import daal4py
    import numpy as np
    from sklearn.datasets import make_friedman1
    from sklearn.svm import SVR

    X, Y = make_friedman1(n_samples=3000, noise=1.0, random_state=0)
    model = SVR(**OPTIONS).fit(X[:1000], Y[:1000])
    threads = daal4py.num_threads()
    daal4py.daalinit(1)
    right = model.predict(X[1000:])
    daal4py.daalinit(threads)
    errors = [float(np.abs(model.predict(X[1000:]) - right).max()) for _ in range(20)]
    return {"threads": threads, "wrong_of_20": sum(e > 0 for e in errors), "largest_error": max(errors)}


def child(side, reps):
    from sklearnex import patch_sklearn

    patch_sklearn()
    load = os.getloadavg()[0]
    result = {"plain": lambda: child_plain(reps), "corvanta": child_corvanta, "probe": child_probe}[side]()
    result.update(side=side, load=[round(load, 1), round(os.getloadavg()[0], 1)])
    print(json.dumps(result))


def side_by_side(side, procs, reps):
    env = dict(os.environ, MPLBACKEND="Agg")
    running = [subprocess.Popen([sys.executable, __file__, "--child", side, str(reps)], env=env,
                                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
               for _ in range(procs)]
    outs = [p.communicate()[0] for p in running]
    if any(p.returncode for p in running):
        raise SystemExit(f"a {side} child failed")
    return [json.loads(o.splitlines()[-1]) for o in outs]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--procs", default="1,3", help="processes side by side, one run per count")
    parser.add_argument("--sides", default="plain,corvanta")
    parser.add_argument("--reps", type=int, default=10, help="predictions per thread count")
    parser.add_argument("--child", nargs=2, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        return child(args.child[0], int(args.child[1]))
    import platform

    import sklearn
    from importlib.metadata import version

    with open("/proc/cpuinfo") as f:
        cpu = next((line.split(":", 1)[1].strip() for line in f if line.startswith("model name")), "")
    print(f"Python {platform.python_version()}, scikit-learn {sklearn.__version__}, "
          f"scikit-learn-intelex {version('scikit-learn-intelex')}, daal {version('daal')}, "
          f"{os.cpu_count()} CPUs ({cpu})")
    for procs in map(int, args.procs.split(",")):
        for side in args.sides.split(","):
            print(f"\n{procs} x {side}, load before {os.getloadavg()[0]:.1f}", flush=True)
            for result in side_by_side(side, procs, args.reps):
                print(json.dumps(result), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
