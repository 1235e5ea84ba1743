"""Random calls of both functions, by ordinary calls and through the type's
call slot: every call ends in a result or in an exception that is accounted
for, never in a crash.

The calls run in a child interpreter (this file run as a script), in shards
that it forks, so that a crash shows as an exit status (the child reports its
shards') instead of taking the test run down. Inside a shard, a model of
the argument binding predicts each call's binding outcome; binding failures
must match it exactly, and every failure past the binding must carry the
traceback entry of the function it happened in."""

import collections
import ctypes
import json
import os
import re
import signal
import subprocess
import sys
import traceback

import numpy as np
import pytest
from hypothesis import HealthCheck, given, reject, seed, settings
from hypothesis import strategies as st
from hypothesis.extra import numpy as hnp

pytestmark = pytest.mark.slow

# Fixed examples for every run: CI sees the same calls each time.
EXAMPLES = {"binding": 2000, "Corvanta": 600, "EvaRegEffect": 1000}
# The child splits a target's examples over this many shards, processes that
# it forks once the libraries are loaded and that draw their shares from seeds
# of their own, at the same time: in one process the Corvanta fuzz took about
# 20 s even alone, the longest test of the suite.
SHARDS = {"binding": 3, "Corvanta": 4, "EvaRegEffect": 2}
CHILD_TIMEOUT = 600


def run_child(target, cwd):
    env = dict(os.environ, MPLBACKEND="Agg")
    # In a session of its own, so that a timeout or an interrupt also ends
    # the shards it forked.
    proc = subprocess.Popen(
        [sys.executable, os.path.abspath(__file__), target],
        cwd=cwd,
        env=env,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        start_new_session=True,
    )
    try:
        stdout, stderr = proc.communicate(timeout=CHILD_TIMEOUT)
    except BaseException:
        try:
            os.killpg(proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        proc.communicate()
        raise
    return subprocess.CompletedProcess(proc.args, proc.returncode, stdout, stderr)


# Outcomes each fuzz must have reached at least once, in one of its shards
# (their seeds are fixed, so a shortfall means the strategies stopped reaching
# them).
MUST_REACH = {
    "binding": [
        "Corvanta:count", "Corvanta:multiple", "Corvanta:unexpected", "Corvanta:compare-raised",
        "Corvanta:type-test", "Corvanta:keywords-not-str", "Corvanta:inputs",
        "EvaRegEffect:count", "EvaRegEffect:multiple", "EvaRegEffect:unexpected",
        "EvaRegEffect:compare-raised", "EvaRegEffect:type-test", "EvaRegEffect:ravel",
    ],
    "Corvanta": ["Corvanta:result", "Corvanta:body", "Corvanta:inputs", "Corvanta:sizes",
                 "Corvanta:type-test"],
    "EvaRegEffect": ["EvaRegEffect:result", "EvaRegEffect:body", "EvaRegEffect:ravel",
                     "EvaRegEffect:sizes"],
}


@pytest.mark.parametrize("target", sorted(EXAMPLES))
def test_every_fuzzed_call_ends_in_a_result_or_an_exception(target, tmp_path):
    proc = run_child(target, tmp_path)
    assert proc.returncode == 0, (
        f"exit status {proc.returncode}\nstdout:\n{proc.stdout[-3000:]}\n"
        f"stderr:\n{proc.stderr[-6000:]}"
    )
    summary = json.loads(proc.stdout.strip().splitlines()[-1])
    assert summary["calls"] >= EXAMPLES[target]
    reached = {kind.rsplit(":", 1)[0] if kind.count(":") > 1 else kind
               for kind in summary["outcomes"]}
    missing = [kind for kind in MUST_REACH[target] if kind not in reached]
    assert missing == [], summary["outcomes"]
    # Every path must have been taken: ordinary calls and the call slot.
    assert set(summary["paths"]) == {"call", "slot"}


# =====================================================================
# The child: everything below runs only when this file is a script.


class FuzzError(Exception):
    """Raised by the hostile objects below."""


class Truthless:
    def __bool__(self):
        raise FuzzError("bool of a comparison result")


class Hostile:
    """An object that raises from the one protocol named at creation."""

    __hash__ = object.__hash__

    def __init__(self, where):
        self.where = where

    def _maybe(self, what):
        if self.where == what:
            raise FuzzError(f"{what} of Hostile")

    def __len__(self):
        self._maybe("len")
        return 3

    def __bool__(self):
        self._maybe("bool")
        return True

    def __eq__(self, other):
        self._maybe("eq")
        if self.where == "eq-truth":
            return Truthless()
        return self is other

    def ravel(self):
        self._maybe("ravel")
        return np.arange(3.0)

    def __repr__(self):
        return f"Hostile({self.where!r})"


class Shrinker:
    """A metric name whose comparison empties the list that holds it."""

    def __init__(self):
        self.owner = []

    def __eq__(self, other):
        self.owner.clear()
        return False

    __hash__ = object.__hash__


class Same(str):
    """A str subclass that compares as a str."""


class RaisingEq(str):
    __hash__ = str.__hash__

    def __eq__(self, other):
        raise FuzzError(f"== on {str.__str__(self)!r}")


class TruthlessEq(str):
    __hash__ = str.__hash__

    def __eq__(self, other):
        return Truthless()


class RaisingLen(str):
    """Its length must come from the str itself, never from __len__."""

    __hash__ = str.__hash__

    def __len__(self):
        raise FuzzError("len of a keyword name")


class Attrs(dict):
    pass


class Sink:
    def write(self, text):
        return len(text)

    def flush(self):
        pass


SIGNATURES = {
    "Corvanta": dict(params=("X", "Y", "options"), required=2, few="at least",
                     many="at most", line=26, qualname="Corvanta.Corvanta", body_from=75),
    "EvaRegEffect": dict(params=("realData", "foreData", "indNames"), required=3,
                         few="exactly", many="exactly", line=329,
                         qualname="Corvanta.EvaRegEffect", body_from=350),
}
PARAMS = [sys.intern(p) for sig in SIGNATURES.values() for p in sig["params"]]
WRONG_NAMES = ["x", "Z", "", "options ", "realdata", "indnames", "figflag", "名字", "Xy"]
NAME_FORMS = {
    "interned": sys.intern,
    "copy": lambda s: "".join([s, ""]) if len(s) != 1 else s,
    "same": Same,
    "raising-eq": RaisingEq,
    "truthless-eq": TruthlessEq,
    "raising-len": RaisingLen,
}
METRICS = ["MAE", "MSE", "RMSE", "MAPE", "R2"]
INFO_KEYS = ["model", "scalerX", "scalerY", "YTest", "YTrain", "indTrain", "indTest"]
BINDING_FORMS = re.compile(
    r"^(Corvanta|EvaRegEffect)\(\) (takes|got|keywords)|^Argument '(options|indNames)' has"
)
SYSTEM_VALUE_ERRORS = {"输入数据X不能为空": 76, "输出数据Y不能为空": 78}


def tp_name(t):
    """The type's internal name, the one the type test quotes."""
    return ctypes.c_char_p.from_address(id(t) + 3 * ctypes.sizeof(ctypes.c_void_p)).value.decode()


# ----------------------------------------------------------- the binding model


def predict_binding(fname, positional, keywords):
    """The binding outcome: the three bound values, or the exception to expect.

    `keywords` are (name, value) pairs in call order. Comparisons run on the
    very name objects of the call, so a comparison that raises here raises
    there too, at the same point."""
    sig = SIGNATURES[fname]
    params = [sys.intern(p) for p in sig["params"]]
    name, n = fname, len(positional)

    def count(qualifier, number, given):
        return TypeError(f"{name}() takes {qualifier} {number} positional arguments ({given} given)")

    if any(not isinstance(k, str) for k, _ in keywords):
        # Refused by the interpreter or by the call slot, before any binding.
        return TypeError("keywords must be strings")
    values = list(positional) + [None] * (3 - n)
    if not keywords:
        if sig["required"] <= n <= 3:
            return values
        if n < sig["required"]:
            return count(sig["few"], sig["required"], n)
        return count(sig["many"], 3, n)
    if n > 3:
        return count(sig["many"], 3, n)
    names = [k for k, _ in keywords]

    def lookup(param):
        for i, k in enumerate(names):
            if k is param:
                return i
        for i, k in enumerate(names):
            if k == param:
                return i
        return -1

    try:
        remaining = len(keywords)
        for p in range(n, 3):
            required = p < sig["required"]
            if not required and remaining == 0:
                break
            at = lookup(params[p])
            if at >= 0:
                values[p] = keywords[at][1]
                remaining -= 1
            elif required:
                return count(sig["few"], sig["required"], p)
        if remaining == 0:
            return values
        for k, v in keywords:
            hit = next((p for p in range(n, 3) if k is params[p]), None)
            if hit is None:
                hit = next((p for p in range(n, 3)
                            if str.__len__(k) == len(params[p]) and (k is params[p] or k == params[p])),
                           None)
            if hit is not None:
                values[hit] = v
                continue
            text = str.__str__(k)
            if any(k is params[p] or k == params[p] for p in range(n)):
                return TypeError(f"{name}() got multiple values for keyword argument '{text}'")
            return TypeError(f"{name}() got an unexpected keyword argument '{text}'")
        return values
    except FuzzError as exc:
        return exc


def flatten(value):
    return value.ravel() if hasattr(value, "ravel") else np.asarray(value).ravel()


def predict_inputs(X, Y):
    """Corvanta's input checks: (exception, line) or None when all pass."""
    for value, line, message in ((X, 75, "输入数据X不能为空"), (Y, 77, "输出数据Y不能为空")):
        if value is None:
            return ValueError(message), line + 1
        try:
            empty = len(value) == 0
        except Exception as exc:
            return exc, line
        if empty:
            return ValueError(message), line + 1
    try:
        Y = flatten(Y)
    except Exception as exc:
        return exc, 88
    try:
        rows, count = len(X), len(Y)
    except Exception as exc:
        return exc, 89
    if rows != count:
        return ValueError(f"输入数据X与输出数据Y的样本数不一致: X有{rows}行, Y有{count}个值"), 90
    return None


def predict_ravel(realData, foreData, names):
    flat = []
    for value, line in ((realData, 350), (foreData, 351)):
        try:
            flat.append(flatten(value))
        except Exception as exc:
            return exc, line
    if names:
        try:
            sizes = len(flat[0]), len(flat[1])
        except Exception as exc:
            return exc, 352
        if sizes[0] != sizes[1]:
            return ValueError("真实值与预测值的元素个数不一致: "
                              f"realData有{sizes[0]}个值, foreData有{sizes[1]}个值"), 352
    return None


# -------------------------------------------------------------- strategies

scalars = st.one_of(
    st.none(), st.booleans(), st.integers(-5, 10), st.floats(), st.text(max_size=3),
    st.sampled_from(METRICS),
)
hostiles = st.sampled_from(["len", "bool", "eq", "eq-truth", "ravel", "none"]).map(Hostile)
dtypes = st.sampled_from([np.float64, np.float32, np.int64, np.int8, np.bool_, np.complex128,
                          np.dtype("U2")])
arrays = st.one_of(
    hnp.arrays(dtypes, hnp.array_shapes(min_dims=0, max_dims=3, min_side=0, max_side=4)),
    hnp.arrays(np.dtype("O"), st.integers(0, 3), elements=scalars | hostiles),
)
small = scalars | hostiles
containers = st.one_of(
    st.lists(small, max_size=4), st.tuples(small, small),
    st.dictionaries(st.text(max_size=2), small, max_size=3),
    st.dictionaries(st.text(max_size=2), small, max_size=3).map(collections.OrderedDict),
    st.dictionaries(st.text(max_size=2), small, max_size=3).map(Attrs),
)
values = st.one_of(scalars, hostiles, arrays, containers)
cheap_values = st.one_of(scalars, hostiles, containers)

OPTION_VALUES = {
    "rTrain": [0.7, 0.5, 0.99, 1, 3, 0, -1, 1.5, 100, "0.7", None, float("nan"), float("inf")],
    "kernel": ["rbf", "linear", "poly", "sigmoid", "precomputed", "bogus", 3, None],
    "C": [1.0, 0.1, 10, 0, -1.0, "C", None],
    "gamma": ["scale", "auto", 0.5, -1.0, "x", None],
    "degree": [3, 1, 2, 0, -1, 2.5, "3"],
    "epsilon": [0.1, 0.0, 0.5, -1.0, "e", None],
    "mapflag": [True, False, 0, 1, "", None, Hostile("bool")],
    "figflag": [False, 0, "", None, [], True, "on", "off", Hostile("bool"), Hostile("eq"),
                Hostile("eq-truth")],
}


@st.composite
def option_dicts(draw):
    # figflag is always there and mostly false: each figure stage costs
    # about a second, the rest of a call milliseconds.
    keys = draw(st.lists(st.sampled_from(sorted(OPTION_VALUES) + ["rtrain", "other"]),
                         unique=True, max_size=5))
    if "figflag" not in keys:
        keys.append("figflag")
    # Half of the values are the first, workable ones.
    return {k: draw(st.sampled_from(OPTION_VALUES.get(k, [1, None])[:1])
                    | st.sampled_from(OPTION_VALUES.get(k, [1, None])))
            for k in keys}


@st.composite
def datasets(draw):
    """X and Y that agree in length, so the call can get as far as training."""
    n = draw(st.integers(1, 8))
    dtype = draw(st.sampled_from([np.float64, np.float32, np.int64, np.bool_]))
    finite = draw(st.booleans())
    elements = (st.floats(-100, 100, width=32) if finite else st.floats(width=32)) \
        if dtype in (np.float64, np.float32) else None
    x_shape = draw(st.sampled_from([(n, 1), (n, 2), (n, 3), (n, 1), (n, 2), (n,), (n, 0)]))
    X = draw(hnp.arrays(dtype, x_shape, elements=elements))
    Y = draw(hnp.arrays(dtype, draw(st.sampled_from([(n,), (n, 1), (n,), (n, 1), (n, 2)])),
                        elements=elements))
    return X, Y


@st.composite
def metric_lists(draw):
    entries = draw(st.lists(st.sampled_from(METRICS) | st.sampled_from(["mae", "", 5, 2.5])
                            | hostiles | st.just("shrinker") | arrays, max_size=6))
    names = []
    for entry in entries:
        if isinstance(entry, str) and entry == "shrinker":
            entry = Shrinker()
            entry.owner = names
        names.append(entry)
    return names


names_or_not = st.one_of(metric_lists(), metric_lists(), metric_lists().map(tuple), st.none(),
                         values)
options_or_not = st.one_of(option_dicts(), option_dicts(), option_dicts(), st.none(), values)


@st.composite
def calls(draw, fname, rich):
    """Positional arguments, keywords (a dict, in call order) and the path.

    A rich call draws data that can get through training or the metrics; the
    others keep to values that are cheap to fail with."""
    sig = SIGNATURES[fname]
    pool = values if rich else cheap_values
    if fname == "Corvanta":
        pair = draw(datasets() | datasets() | st.tuples(pool, pool)) if rich \
            else draw(st.tuples(pool, pool))
        intended = [*pair, draw(options_or_not if rich else st.none() | pool)]
    else:
        pair = draw(vector_pairs() | vector_pairs() | st.tuples(pool, pool)) if rich \
            else draw(st.tuples(pool, pool))
        intended = [*pair, draw(names_or_not if rich else metric_lists() | pool)]
    # A rich call mostly binds, to get past the binding layer.
    n = draw(st.sampled_from([0, 1, 2, 3, 0, 1, 2, 3, 4, 5] if rich else range(6)))
    positional = (intended + [draw(pool), draw(pool)])[:n]
    # Often the keywords supply just the parameters left free, so that the call
    # binds; further names, right or wrong, follow in any order.
    fill = draw(st.sampled_from([True, True, True, False] if rich else [True, False]))
    bases = list(draw(st.permutations(sig["params"][n:]))) if fill else []
    bases += draw(st.lists(st.sampled_from(PARAMS + WRONG_NAMES), max_size=1 if rich else 3))
    forms = sorted(NAME_FORMS) + (["interned", "copy", "same"] * 3 if rich else [])
    keywords = {}
    for base in bases:
        form = draw(st.sampled_from(forms))
        key = NAME_FORMS[form](base)
        value = intended[sig["params"].index(base)] if base in sig["params"] else draw(pool)
        try:
            keywords[key] = value
        except FuzzError:
            reject()  # the dict itself cannot hold this pair of names
    if draw(st.integers(0, 30)) == 17:
        keywords[7] = draw(pool)
    return positional, keywords, draw(st.booleans())


@st.composite
def vector_pairs(draw):
    n = draw(st.integers(0, 6))
    shape = st.sampled_from([(n,), (n, 1), (1, n)])
    elements = st.floats(-100, 100) | st.sampled_from([0.0, float("nan"), float("inf")])
    real = draw(hnp.arrays(np.float64, draw(shape), elements=elements))
    fore = draw(hnp.arrays(draw(st.sampled_from([np.float64, np.int64])),
                           draw(st.sampled_from([shape, st.just((max(n - 1, 0),))])),
                           elements=st.integers(-100, 100)))
    return real, fore


# ------------------------------------------------------------------ checks


def corvanta_entries(exc):
    return [(f.lineno, f.name) for f in traceback.extract_tb(exc.__traceback__)
            if f.filename == "Corvanta"]


def chain(exc):
    while exc is not None:
        yield exc
        exc = exc.__cause__ or exc.__context__


def same_exception(actual, expected):
    return type(actual) is type(expected) and str(actual) == str(expected)


class Fuzz:
    def __init__(self):
        self.outcomes = collections.Counter()
        self.paths = collections.Counter()
        self.calls = 0
        self.messages = collections.Counter()

    def record(self, fname, kind, detail=None):
        self.outcomes[f"{fname}:{kind}" + (f":{detail}" if detail else "")] += 1

    def run(self, fname, positional, keywords, via_slot):
        import Corvanta as module

        f = getattr(module, fname)
        sig = SIGNATURES[fname]
        self.calls += 1
        self.paths["slot" if via_slot else "call"] += 1
        bound = predict_binding(fname, positional, list(keywords.items()))
        names_before = len(bound[2]) if isinstance(bound, list) and type(bound[2]) is list else None
        stdout = sys.stdout
        sys.stdout = Sink()
        try:
            result = type(f).__call__(f, *positional, **keywords) if via_slot \
                else f(*positional, **keywords)
            exc = None
        except Exception as caught:
            exc, result = caught, None
        finally:
            sys.stdout = stdout
            module.plt.close("all")
        self.check(fname, sig, bound, result, exc, names_before)

    def check(self, fname, sig, bound, result, exc, names_before):
        if exc is not None:
            assert not any(isinstance(e, SystemError) for e in chain(exc)), repr(exc)
            entries = corvanta_entries(exc)
        if not isinstance(bound, list):
            # The binding layer (or the interpreter before it) refuses the call.
            assert exc is not None and same_exception(exc, bound), (repr(bound), repr(exc))
            if str(bound) == "keywords must be strings":
                assert entries == []
                return self.record(fname, "keywords-not-str")
            assert entries == [(sig["line"], sig["qualname"])], entries
            if isinstance(bound, FuzzError):
                return self.record(fname, "compare-raised")
            kind = next(k for k in ("takes", "multiple", "unexpected") if k in str(bound))
            return self.record(fname, "count" if kind == "takes" else kind)

        third, name, expected_type = (bound[2], "options", dict) if fname == "Corvanta" \
            else (bound[2], "indNames", list)
        if type(third) is not expected_type and not (fname == "Corvanta" and third is None):
            message = (f"Argument '{name}' has incorrect type "
                       f"(expected {expected_type.__name__}, got {tp_name(type(third))})")
            assert exc is not None and same_exception(exc, TypeError(message)), repr(exc)
            assert entries == []
            return self.record(fname, "type-test")

        early = predict_inputs(bound[0], bound[1]) if fname == "Corvanta" \
            else predict_ravel(bound[0], bound[1], names_before)
        if early is not None:
            expected, line = early
            assert exc is not None and same_exception(exc, expected), (repr(expected), repr(exc))
            assert entries[0] == (line, sig["qualname"]), entries
            if line in (90, 352):
                return self.record(fname, "sizes")
            return self.record(fname, "inputs" if fname == "Corvanta" else "ravel")

        if exc is None:
            if fname == "Corvanta":
                assert type(result) is tuple and len(result) == 3
                assert list(result[2]) == INFO_KEYS
            else:
                assert type(result) is np.ndarray and result.dtype == np.float64
                assert result.shape == (names_before,)
            return self.record(fname, "result")

        # Past the checks: the libraries' or Python's own exceptions, passed on
        # with the entry of the function body they went through.
        assert entries and entries[0][1] == sig["qualname"], (repr(exc), entries)
        assert entries[0][0] >= sig["body_from"], entries
        assert all(n in ("Corvanta.Corvanta", "Corvanta.EvaRegEffect") for _, n in entries)
        if isinstance(exc, (TypeError, ValueError)):
            assert not BINDING_FORMS.match(str(exc)), repr(exc)
            assert str(exc) not in SYSTEM_VALUE_ERRORS, repr(exc)
        self.messages[f"{type(exc).__name__}: {str(exc)[:80]}"] += 1
        return self.record(fname, "body", type(exc).__name__)


def fuzz_settings(examples):
    return settings(max_examples=examples, database=None, deadline=None,
                    suppress_health_check=list(HealthCheck), print_blob=False)


def quick_figures():
    import matplotlib
    from matplotlib.figure import Figure

    matplotlib.use("Agg")
    save = Figure.savefig

    def quick_save(self, fname, *args, **kwargs):
        # The figure code runs in full and the files are written; only the
        # 300 dpi rendering and the tight bounding box would dominate the time.
        kwargs["dpi"] = 10
        kwargs.pop("bbox_inches", None)
        return save(self, fname, *args, **kwargs)

    Figure.savefig = quick_save


def fuzz_shard(target, shard, examples):
    """One shard's calls; its summary."""
    fuzz = Fuzz()
    if target == "binding":
        strategy = st.sampled_from(sorted(SIGNATURES)).flatmap(
            lambda fname: st.tuples(st.just(fname), calls(fname, rich=False)))
    else:
        strategy = st.tuples(st.just(target), calls(target, rich=True))

    # The seed makes the shard's examples the same on every run.
    @seed(shard)
    @fuzz_settings(examples)
    @given(strategy)
    def fuzz_calls(case):
        fname, (positional, keywords, via_slot) = case
        fuzz.run(fname, positional, keywords, via_slot)

    fuzz_calls()
    return {"calls": fuzz.calls, "paths": fuzz.paths, "outcomes": fuzz.outcomes,
            "messages": fuzz.messages}


def run_shard(target, shard, examples):
    """In a forked process: runs the shard in a directory of its own (the
    calls write figure/), leaves its summary there and exits."""
    status = 1
    try:
        directory = f"shard-{shard}"
        os.mkdir(directory)
        os.chdir(directory)
        summary = fuzz_shard(target, shard, examples)
        with open("summary.json", "w", encoding="utf-8") as out:
            json.dump(summary, out, ensure_ascii=False)
        status = 0
    except BaseException:
        traceback.print_exc()
    finally:
        sys.stdout.flush()
        sys.stderr.flush()
        # No interpreter shutdown: that is the parent's.
        os._exit(status)


def main(target):
    quick_figures()
    import Corvanta  # noqa: F401  (loaded once, for all the shards)

    # Builds the module-level strategies, and the Unicode tables that their
    # text draws from, once: before the shards split off.
    values.validate()
    shards = SHARDS[target]
    examples = -(-EXAMPLES[target] // shards)
    pids = []
    for shard in range(shards):
        sys.stdout.flush()
        sys.stderr.flush()
        pid = os.fork()
        if pid == 0:
            run_shard(target, shard, examples)
        pids.append(pid)
    failed = []
    for shard, pid in enumerate(pids):
        status = os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1])
        if status != 0:
            failed.append(f"shard {shard}: exit status {status}")
    if failed:
        print("\n".join(failed), file=sys.stderr)
        return 1
    total = {"calls": 0, "paths": collections.Counter(), "outcomes": collections.Counter(),
             "messages": collections.Counter()}
    for shard in range(shards):
        with open(f"shard-{shard}/summary.json", encoding="utf-8") as f:
            summary = json.load(f)
        total["calls"] += summary["calls"]
        for key in ("paths", "outcomes", "messages"):
            total[key].update(summary[key])
    print(json.dumps({
        "calls": total["calls"],
        "paths": dict(total["paths"]),
        "outcomes": dict(sorted(total["outcomes"].items())),
        "messages": dict(total["messages"].most_common(15)),
    }, ensure_ascii=False))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
