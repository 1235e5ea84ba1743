"""EvaRegEffect on its own: five error measures for two vectors.

Run: python examples/evaluate_metrics.py
"""

import numpy as np

from Corvanta import EvaRegEffect

# True values and the predictions of some model, sample by sample.
real = np.array([3.0, -0.5, 2.0, 7.0, 4.2])
pred = np.array([2.5, 0.0, 2.1, 7.8, 4.0])

names = ["MAE", "MSE", "RMSE", "MAPE", "R2"]
values = EvaRegEffect(real, pred, names)

for name, value in zip(names, values):
    unit = "%" if name == "MAPE" else ""
    print(f"{name:<5} {value:10.4f}{unit}")
