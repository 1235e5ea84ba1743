"""Support-vector regression on scikit-learn's diabetes data, default options.

Run from any directory: the four figures are written to ./figure/ below it.
"""

import logging
import os

import matplotlib
import matplotlib.font_manager

# Without a display the figures are still drawn and saved, just never shown.
if "MPLBACKEND" not in os.environ and not os.environ.get("DISPLAY"):
    matplotlib.use("Agg")

# scikit-learn ships no type information.
from sklearn.datasets import load_diabetes  # type: ignore[import-untyped]  # noqa: E402

from Corvanta import Corvanta  # noqa: E402

# Fonts that can draw the Chinese figure texts, in the order they are tried.
# The module asks for SimHei, then Microsoft YaHei; where neither is installed,
# an installed CJK font goes first so that the texts are not empty boxes.
CJK_FONTS = ["SimHei", "Microsoft YaHei", "Noto Sans CJK SC", "Source Han Sans SC",
             "WenQuanYi Zen Hei", "WenQuanYi Micro Hei"]


def use_installed_cjk_font():
    installed = {font.name for font in matplotlib.font_manager.fontManager.ttflist}
    available = [name for name in CJK_FONTS if name in installed]
    if available and available[0] not in ("SimHei", "Microsoft YaHei"):
        family = matplotlib.rcParams["font.sans-serif"]
        matplotlib.rcParams["font.sans-serif"] = [available[0], *family]
        # Such fonts often lack a bold face; matplotlib would say so per title.
        logging.getLogger("matplotlib.font_manager").setLevel(logging.ERROR)


def main():
    use_installed_cjk_font()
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
