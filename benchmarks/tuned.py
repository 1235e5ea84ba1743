"""EvaRegEffect's five measures as hand-tuned NumPy code: one difference per
call, np.dot for the sums of squares, add.reduce for the other sums, and
buffers kept between calls. The second anchor of benchmarks/fused.py beside
the plain code of baseline.py; its results agree with plain code to rounding,
not bit for bit (np.dot adds in its own order)."""

import numpy as np

_sum = np.add.reduce
_buffers = {}


def EvaRegEffect(realData, foreData, indNames):
    real, fore = realData.ravel(), foreData.ravel()
    n = real.size
    key = (n, real.dtype)
    if key not in _buffers:
        _buffers[key] = (np.empty(n, real.dtype), np.empty(n, real.dtype))
    diff, scratch = _buffers[key]
    np.subtract(real, fore, out=diff)
    indValue = np.zeros(len(indNames))
    squares = None
    for i, name in enumerate(indNames):
        if name == "MAE":
            indValue[i] = _sum(np.abs(diff, out=scratch)) / n
        elif name in ("MSE", "RMSE", "R2"):
            if squares is None:
                squares = np.dot(diff, diff)
            if name == "R2":
                np.subtract(real, _sum(real) / n, out=scratch)
                indValue[i] = 1 - squares / np.dot(scratch, scratch)
            else:
                indValue[i] = squares / n if name == "MSE" else np.sqrt(squares / n)
        elif name == "MAPE":
            np.divide(diff, real, out=scratch)
            indValue[i] = _sum(np.abs(scratch, out=scratch)) / n * 100
        else:
            print(f"警告: 未知的评价指标 {name}")
            indValue[i] = np.nan
    return indValue
