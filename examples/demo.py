"""Support-vector regression on scikit-learn's diabetes data, default options.

Run from any directory: the four figures are written to ./figure/ below it.
"""

import os

import matplotlib

# Without a display the figures are still drawn and saved, just never shown.
if "MPLBACKEND" not in os.environ and not os.environ.get("DISPLAY"):
    matplotlib.use("Agg")

# scikit-learn ships no type information.
from sklearn.datasets import load_diabetes  # type: ignore[import-untyped]  # noqa: E402

from Corvanta import Corvanta  # noqa: E402


def main():
    diabetes = load_diabetes()
    X, Y = diabetes.data, diabetes.target

    foreData, foreDataTrain, info = Corvanta(X, Y)

    names = ["MAE", "MSE", "RMSE", "MAPE", "R2"]
    print()
    print(f"Samples: {len(Y)} ({X.shape[1]} features), "
          f"trained on {len(foreDataTrain)}, tested on {len(foreData)}")
    print("Test measures: " + ", ".join(
        f"{name} {value:.4f}" for name, value in zip(names, info["indTest"])))
    print("First five test samples (true -> predicted):")
    for real, fore in zip(info["YTest"][:5], foreData[:5]):
        print(f"  {real:8.2f} -> {fore:8.2f}")
    print(f"Support vectors: {len(info['model'].support_)}")


if __name__ == "__main__":
    main()
