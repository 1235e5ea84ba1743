"""The default search on public ordered data sets, against today's grid, a wide
exhaustive grid and GridSearchCV over that grid.

    pip install -r benchmarks/requirements-real-data.txt
    python benchmarks/real_data.py                  # every data set, at most 1,000 training samples each
    python benchmarks/real_data.py --max-train 6100 # the hourly temperatures in full (hours of fits)
    python benchmarks/real_data.py --only co2
    python benchmarks/real_data.py --friedman       # default and old default at friedman1 5,000 only
    python benchmarks/real_data.py --max-train 6100 --no-wide   # full sizes, the first two columns

The data ship inside the packages of requirements-real-data.txt (vega_datasets,
statsmodels): nothing is downloaded. Each set is cut to its first
`max_train / 0.7` samples, in time order; the training part is the leading 70 %,
as Corvanta takes it. Features are lagged targets (and calendar terms), known
at forecast time.

Columns, each with its wall time and test R² of the final model:
- default: CorvantaSearch(X, Y) with the default space and successive halving;
- old default: the grid CorvantaSearch used before, a coarse C x gamma pass
  (90 candidates) and a 7 x 7 fine pass around the coarse best, given as a
  list of two Mappings (the coarse best is found by an untimed run first);
- wide: CorvantaSearch over WIDE, exhaustive (224 candidates), and the best
  test R² any of its candidates reaches (fitted on the training part, untimed);
- GridSearchCV: over WIDE with TimeSeriesSplit, MinMaxScaler on X and on Y,
  n_jobs=-1, refit on the training part.
"""

import argparse
import contextlib
import io
import os
import time

os.environ["MPLBACKEND"] = "Agg"

import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402
from joblib import Parallel, delayed  # noqa: E402
from sklearn.compose import TransformedTargetRegressor  # noqa: E402
from sklearn.metrics import r2_score  # noqa: E402
from sklearn.model_selection import GridSearchCV, TimeSeriesSplit  # noqa: E402
from sklearn.pipeline import Pipeline  # noqa: E402
from sklearn.preprocessing import MinMaxScaler  # noqa: E402
from sklearn.svm import SVR  # noqa: E402

from Corvanta import CorvantaSearch  # noqa: E402

FOLDS = 5
C_WIDE = [2.0 ** e for e in range(-3, 12, 2)]
WIDE = [
    {"kernel": ["linear"], "C": C_WIDE, "epsilon": [0.001, 0.01, 0.03, 0.1]},
    {"kernel": ["rbf"], "C": C_WIDE, "gamma": [2.0 ** e for e in range(-9, 2, 2)],
     "epsilon": [0.001, 0.01, 0.03, 0.1]},
]
COARSE = {"C": [2.0 ** e for e in range(-5, 12, 2)], "gamma": [2.0 ** e for e in range(-15, 4, 2)]}


def lagged(series, lags, extra=None):
    """X: the series at each lag (and extra columns), Y: the series; rows with a
    missing lag dropped, time order kept."""
    frame = pd.DataFrame({f"lag{k}": series.shift(k) for k in lags})
    if extra is not None:
        frame = frame.join(extra)
    frame["y"] = series
    frame = frame.dropna()
    return frame.drop(columns="y").to_numpy(float), frame["y"].to_numpy(float)


def seattle_hourly():
    from vega_datasets import local_data
    d = local_data.seattle_temps()
    s = d.set_index("date")["temp"]
    hour = s.index.hour.to_numpy()
    cal = pd.DataFrame({"hs": np.sin(2 * np.pi * hour / 24), "hc": np.cos(2 * np.pi * hour / 24)}, index=s.index)
    return lagged(s, [1, 2, 3, 24], cal)


def sf_hourly():
    from vega_datasets import local_data
    d = local_data.sf_temps()
    s = d.set_index("date")["temp"]
    hour = s.index.hour.to_numpy()
    cal = pd.DataFrame({"hs": np.sin(2 * np.pi * hour / 24), "hc": np.cos(2 * np.pi * hour / 24)}, index=s.index)
    return lagged(s, [1, 2, 24], cal)


def seattle_daily():
    from vega_datasets import local_data
    d = local_data.seattle_weather()
    s = d.set_index("date")["temp_max"]
    doy = s.index.dayofyear.to_numpy()
    cal = pd.DataFrame({"ds": np.sin(2 * np.pi * doy / 365.25), "dc": np.cos(2 * np.pi * doy / 365.25)},
                       index=s.index)
    return lagged(s, [1, 2, 7], cal)


def co2_weekly():
    import statsmodels.api as sm
    s = sm.datasets.co2.load_pandas().data["co2"].interpolate()
    return lagged(s, [1, 2, 3, 4, 52])


def sunspots_yearly():
    import statsmodels.api as sm
    s = sm.datasets.sunspots.load_pandas().data["SUNACTIVITY"]
    return lagged(s, range(1, 10))


def elnino_monthly():
    import statsmodels.api as sm
    d = sm.datasets.elnino.load_pandas().data.drop(columns="YEAR")
    return lagged(pd.Series(d.to_numpy().ravel()), [1, 2, 3, 12])


def inflation_quarterly():
    import statsmodels.api as sm
    return lagged(sm.datasets.macrodata.load_pandas().data["infl"], range(1, 5))


def us_employment_monthly():
    from vega_datasets import local_data
    return lagged(local_data.us_employment()["nonfarm"].reset_index(drop=True), range(1, 4))


DATASETS = {"seattle-hourly": seattle_hourly, "seattle-daily": seattle_daily, "co2": co2_weekly,
            "sunspots": sunspots_yearly, "sf-hourly": sf_hourly,
            # Added after the space was fixed, with the halving over folds.
            "elnino": elnino_monthly, "inflation": inflation_quarterly, "us-employment": us_employment_monthly}


def quiet(grid, X, Y, options=None):
    start = time.perf_counter()
    with contextlib.redirect_stdout(io.StringIO()):
        fore, _, info = CorvantaSearch(X, Y, grid, {"figflag": False, **(options or {})})
    return time.perf_counter() - start, info["indTest"][4], info


def fine_around(best):
    return {k: [best[k] * 2.0 ** (h / 2) for h in range(-3, 4)] for k in ("C", "gamma")}


def test_r2(X, Y, params, n):
    sx, sy = MinMaxScaler().fit(X[:n]), MinMaxScaler().fit(Y[:n, None])
    model = SVR(**params).fit(sx.transform(X[:n]), sy.transform(Y[:n, None]).ravel())
    pred = sy.inverse_transform(model.predict(sx.transform(X[n:]))[:, None]).ravel()
    return r2_score(Y[n:], pred)


def expand(grids):
    import itertools
    return [dict(zip(g, v)) for g in grids for v in itertools.product(*g.values())]


def grid_search_cv(X, Y, n):
    model = Pipeline([("scale", MinMaxScaler()),
                      ("svr", TransformedTargetRegressor(regressor=SVR(), transformer=MinMaxScaler()))])
    grid = [{f"svr__regressor__{k}": v for k, v in g.items()} for g in WIDE]
    start = time.perf_counter()
    search = GridSearchCV(model, grid, cv=TimeSeriesSplit(n_splits=FOLDS), scoring="neg_mean_squared_error",
                          n_jobs=-1, error_score=np.nan, refit=True).fit(X[:n], Y[:n])
    return time.perf_counter() - start, r2_score(Y[n:], search.predict(X[n:]))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--max-train", type=int, default=1000)
    parser.add_argument("--only", choices=sorted(DATASETS))
    parser.add_argument("--friedman", action="store_true")
    parser.add_argument("--no-wide", action="store_true", help="only the default and the old default")
    args = parser.parse_args()
    if args.friedman:
        from sklearn.datasets import make_friedman1
        X, Y = make_friedman1(n_samples=5000, random_state=0)
        for repeat in range(3):
            t_def, r_def, _ = quiet(None, X, Y)
            _, _, coarse = quiet(COARSE, X, Y)
            t_old, r_old, _ = quiet([COARSE, fine_around(coarse["search"]["bestOptions"])], X, Y)
            print(f"friedman1 5000: default {t_def:.2f} s, R² {r_def:.4f}; old default {t_old:.2f} s, "
                  f"R² {r_old:.4f}; ratio {t_def / t_old:.2f}", flush=True)
        return
    print("| data | training samples | default: time, R² | old default: time, R² | wide exhaustive: time, R² "
          "(best of grid) | GridSearchCV wide: time, R² |")
    print("|---|---|---|---|---|---|")
    for name, load in DATASETS.items():
        if args.only and name != args.only:
            continue
        X, Y = load()
        keep = min(len(Y), int(args.max_train / 0.7) + 1)
        X, Y = X[:keep], Y[:keep]
        n = int(len(Y) * 0.7)
        t_def, r_def, info = quiet(None, X, Y)
        _, _, coarse = quiet(COARSE, X, Y)
        t_old, r_old, _ = quiet([COARSE, fine_around(coarse["search"]["bestOptions"])], X, Y)
        if args.no_wide:
            print(f"| {name} | {n} | {t_def:.1f} s, {r_def:.4f} | {t_old:.1f} s, {r_old:.4f} | | |", flush=True)
        else:
            t_wide, r_wide, _ = quiet(WIDE, X, Y)
            oracle = max(Parallel(n_jobs=-1)(delayed(test_r2)(X, Y, p, n) for p in expand(WIDE)))
            t_gs, r_gs = grid_search_cv(X, Y, n)
            print(f"| {name} | {n} | {t_def:.1f} s, {r_def:.4f} | {t_old:.1f} s, {r_old:.4f} | "
                  f"{t_wide:.1f} s, {r_wide:.4f} ({oracle:.4f}) | {t_gs:.1f} s, {r_gs:.4f} |", flush=True)
        print(f"<!-- {name}: default chose {info['search']['bestOptions']} -->", flush=True)


if __name__ == "__main__":
    main()
