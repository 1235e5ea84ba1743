"""Type information for the Corvanta extension module.

Options and Info describe dictionaries; they exist only for type checkers
(the module itself defines no such classes), so import them under
``if typing.TYPE_CHECKING:``.
"""

from typing import (
    Any, Dict, Iterator, List, Mapping, NotRequired, Optional, Protocol, Sequence, Tuple,
    TypedDict, Union,
)

import numpy as np
import numpy.typing as npt

class Options(TypedDict, total=False):
    """The keys that ``Corvanta`` reads from ``options``; any other key is ignored."""

    rTrain: float  # below 1: share of the samples for training; from 1 up: a count
    kernel: str  # 'linear', 'rbf', 'poly' or 'sigmoid'
    C: float
    gamma: Union[str, float]  # 'scale', 'auto' or a positive number
    degree: int
    epsilon: float
    mapflag: bool  # scale X and Y to 0..1 before training
    figflag: Union[bool, str]  # draw and save the figures; "on" also shows them
    approx: Optional[int]  # None: exact SVR; m: Nystroem map of m components + linear model
    # Read by CorvantaSearch only; Corvanta ignores them.
    folds: int  # forward-chaining validation folds, at least 2
    n_jobs: Optional[int]  # joblib's meaning
    scoring: str  # 'MAE', 'MSE', 'RMSE', 'MAPE' or 'R2'
    strategy: str  # 'halving' or 'exhaustive'

class Info(TypedDict):
    """The third element of the result of ``Corvanta``."""

    model: Any  # the fitted sklearn.svm.SVR; with approx a Pipeline (or LinearSVR for 'linear')
    scalerX: Any  # sklearn.preprocessing.MinMaxScaler, or None without mapflag
    scalerY: Any  # sklearn.preprocessing.MinMaxScaler, or None without mapflag
    YTest: npt.NDArray[Any]  # true test targets, in the units of Y
    YTrain: npt.NDArray[Any]  # true training targets, in the units of Y
    indTrain: npt.NDArray[np.float64]  # MAE, MSE, RMSE, MAPE (%), R2 of the training part
    indTest: npt.NDArray[np.float64]  # the same five for the test part
    # Only in the result of CorvantaSearch: candidates, foldScores, meanScore,
    # stdScore, rank, best, bestOptions, scoring, folds, errors, baselines,
    # beatsBaselines, failures, firstFailure, outsideRange, strategy, rounds.
    search: NotRequired[Dict[str, Any]]

# An options dict kept in a variable: mypy infers dict[str, object] for values
# of different types, or a dict of numbers. A dict literal is checked against
# Options ({"approx": "500"} is refused); a variable of strs alone needs the
# annotation Options, or it would let that literal through.
_AnyOptions = Union[Options, Dict[str, object], Mapping[str, Optional[float]]]

def Corvanta(
    X: npt.ArrayLike,
    Y: npt.ArrayLike,
    options: Optional[_AnyOptions] = None,
) -> Tuple[npt.NDArray[np.float64], npt.NDArray[np.float64], Info]:
    """Train an epsilon-SVR on the leading samples and predict the rest.

    Returns (test predictions, training fit, info).
    """

def EvaRegEffect(
    realData: npt.ArrayLike,
    foreData: npt.ArrayLike,
    indNames: List[str],
) -> npt.NDArray[np.float64]:
    """One float64 value per name in indNames ('MAE', 'MSE', 'RMSE', 'MAPE', 'R2');
    an unknown name prints a warning line and gives nan."""

class _Vector(Protocol):
    """What a 1-d array or a pandas Series offers (one axis is checked at run time)."""

    @property
    def ndim(self) -> int: ...
    def __len__(self) -> int: ...
    def __iter__(self) -> Iterator[Any]: ...

# A grid key's candidate values: a list, tuple, range, 1-d array or Series.
_GridValues = Union[Sequence[Any], _Vector]
# A grid, or a list of grids. Kept in a variable, a grid whose values differ
# in type is inferred as dict[str, object], a list of grids of different keys
# as list[object]; literals are checked value by value.
_Grids = Union[
    Mapping[str, _GridValues], Dict[str, object], Sequence[Mapping[str, _GridValues]], List[object],
]

def CorvantaSearch(
    X: npt.ArrayLike,
    Y: npt.ArrayLike,
    grid: Optional[_Grids] = None,
    options: Optional[_AnyOptions] = None,
) -> Tuple[npt.NDArray[np.float64], npt.NDArray[np.float64], Info]:
    """Choose kernel, C, gamma, degree and epsilon by forward-chaining
    validation on the training part, then run Corvanta with the best.

    Returns Corvanta's (test predictions, training fit, info), with
    info["search"] added.
    """
