"""Predicting new samples with what Corvanta returns in `info`.

Corvanta fits the model on scaled data (with the default mapflag=True), so new
samples take the same path as the training data: scale the inputs with
info["scalerX"], predict with info["model"], and bring the predictions back to
the units of Y with info["scalerY"]. With mapflag=False there are no scalers
and the model works in the units of X and Y directly.

The script trains on scikit-learn's diabetes data without its last 42 samples,
checks that the recipe reproduces the returned predictions exactly, and then
predicts the 42 samples that Corvanta never saw.

Run: python examples/predict_new_data.py
"""

import contextlib
import io
import sys

import numpy as np

# scikit-learn ships no type information.
from sklearn.datasets import load_diabetes  # type: ignore[import-untyped]

from Corvanta import Corvanta, EvaRegEffect


def predict(info, XNew):
    """Predictions for the rows of XNew, in the units of Y."""
    model, scalerX, scalerY = info["model"], info["scalerX"], info["scalerY"]
    if scalerX is None:
        # mapflag=False: nothing was scaled.
        return model.predict(XNew)
    scaled = model.predict(scalerX.transform(XNew))
    return scalerY.inverse_transform(scaled.reshape(-1, 1)).ravel()


def main():
    X, Y = load_diabetes(return_X_y=True)
    XKnown, YKnown = X[:-42], Y[:-42]
    XNew, YNew = X[-42:], Y[-42:]
    names = ["MAE", "RMSE", "R2"]

    for mapflag in (True, False):
        options = {"mapflag": mapflag, "C": 10.0, "figflag": False}
        # The report of the training run is not wanted here.
        with contextlib.redirect_stdout(io.StringIO()):
            foreData, foreDataTrain, info = Corvanta(XKnown, YKnown, options)
        numTrain = len(foreDataTrain)

        # The recipe gives back exactly what the call returned, for the test
        # part (the trailing block) and for the training part.
        same_test = np.array_equal(predict(info, XKnown[numTrain:]), foreData)
        same_train = np.array_equal(predict(info, XKnown[:numTrain]), foreDataTrain)
        if not (same_test and same_train):
            sys.exit(f"mapflag={mapflag}: the recipe does not reproduce the returned predictions")

        YPred = predict(info, XNew)
        values = EvaRegEffect(YNew, YPred, names)
        print(f"mapflag={mapflag}: trained on {numTrain}, tested on {len(foreData)}; "
              "recipe reproduces foreData and foreDataTrain exactly")
        print(f"  {len(YNew)} new samples: "
              + ", ".join(f"{name} {value:.4f}" for name, value in zip(names, values)))


if __name__ == "__main__":
    main()
