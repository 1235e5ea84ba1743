"""Argument binding of the two published functions: positional counts, keyword
matching, the type tests of `options` and `indNames`, the traceback entry that a
binding failure adds, and the references that calls leave behind."""

import collections
import ctypes
import sys
import weakref

import numpy as np
import pytest

import Corvanta

MAIN = Corvanta.Corvanta
EVA = Corvanta.EvaRegEffect
ENTRY = {MAIN: ("Corvanta", 26, "Corvanta.Corvanta"),
         EVA: ("Corvanta", 329, "Corvanta.EvaRegEffect")}


class Sub(str):
    """A str subclass: equal to a parameter name, never the interned name itself."""


class RaisingEq(str):
    """A keyword name whose comparison fails."""

    __hash__ = str.__hash__

    def __eq__(self, other):
        raise LookupError(f"compared {str(self)} with {str(other)}")


class CountingEq(str):
    """A keyword name that records what it is compared with."""

    __hash__ = str.__hash__
    seen = []

    def __eq__(self, other):
        CountingEq.seen.append(str(other))
        return str.__eq__(self, other)


def fresh(text):
    """A str equal to `text` but another object (not interned)."""
    s = "".join(list(text))
    assert s == text and s is not text
    return s


def takes(name, qualifier, number, given):
    return f"{name}() takes {qualifier} {number} positional arguments ({given} given)"


def multiple(name, kw):
    return f"{name}() got multiple values for keyword argument '{kw}'"


def unexpected(name, kw):
    return f"{name}() got an unexpected keyword argument '{kw}'"


LONG = "k" * 300

# function, positional arguments, keywords in call order, exception, message
BINDING_ERRORS = [
    (MAIN, (), [], TypeError, takes("Corvanta", "at least", 2, 0)),
    (MAIN, (1,), [], TypeError, takes("Corvanta", "at least", 2, 1)),
    (MAIN, (1, 2, 3, 4), [], TypeError, takes("Corvanta", "at most", 3, 4)),
    (MAIN, (1, 2, 3, 4), [("options", None)], TypeError, takes("Corvanta", "at most", 3, 4)),
    (MAIN, (1, 2, 3, 4), [("bogus", 1)], TypeError, takes("Corvanta", "at most", 3, 4)),
    (MAIN, (), [("Y", 1)], TypeError, takes("Corvanta", "at least", 2, 0)),
    (MAIN, (), [("bogus", 1)], TypeError, takes("Corvanta", "at least", 2, 0)),
    # The missing Y is found before X is seen twice.
    (MAIN, (1,), [("X", 1)], TypeError, takes("Corvanta", "at least", 2, 1)),
    (MAIN, (), [("X", 1)], TypeError, takes("Corvanta", "at least", 2, 1)),
    (MAIN, (), [("X", 1), ("options", None)], TypeError, takes("Corvanta", "at least", 2, 1)),
    (MAIN, (1, 2), [("X", 1)], TypeError, multiple("Corvanta", "X")),
    (MAIN, (1, 2), [("Y", 1)], TypeError, multiple("Corvanta", "Y")),
    (MAIN, (1, 2, None), [("options", None)], TypeError, multiple("Corvanta", "options")),
    # The first offending keyword in call order decides.
    (MAIN, (1, 2), [("bogus", 1), ("X", 1)], TypeError, unexpected("Corvanta", "bogus")),
    (MAIN, (1, 2), [("X", 1), ("bogus", 1)], TypeError, multiple("Corvanta", "X")),
    (MAIN, (1, 2), [("options", None), ("bogus", 1)], TypeError, unexpected("Corvanta", "bogus")),
    (MAIN, (1, 2, None), [("bogus", 1)], TypeError, unexpected("Corvanta", "bogus")),
    (MAIN, (), [("X", 1), ("Y", 2), ("options", None), ("x", 3)], TypeError,
     unexpected("Corvanta", "x")),
    (MAIN, (1, 2), [("é", 1)], TypeError, unexpected("Corvanta", "é")),
    (MAIN, (1, 2), [(LONG, 1)], TypeError, unexpected("Corvanta", LONG)),
    # Names equal to a parameter but not the interned object.
    (MAIN, (1, 2), [(Sub("X"), 1)], TypeError, multiple("Corvanta", "X")),
    (MAIN, (1, 2), [(Sub("options"), None), ("bogus", 1)], TypeError,
     unexpected("Corvanta", "bogus")),
    (MAIN, (1, 2), [(fresh("options"), None), ("bogus", 1)], TypeError,
     unexpected("Corvanta", "bogus")),
    (MAIN, (1, 2), [(Sub("Options"), 1)], TypeError, unexpected("Corvanta", "Options")),
    (MAIN, (), [(RaisingEq("X"), 1)], LookupError, "compared X with X"),
    (MAIN, (1, 2, None), [(RaisingEq("q"), 1)], LookupError, "compared q with X"),
    (EVA, (), [], TypeError, takes("EvaRegEffect", "exactly", 3, 0)),
    (EVA, (1,), [], TypeError, takes("EvaRegEffect", "exactly", 3, 1)),
    (EVA, (1, 2), [], TypeError, takes("EvaRegEffect", "exactly", 3, 2)),
    (EVA, (1, 2, [], 4), [], TypeError, takes("EvaRegEffect", "exactly", 3, 4)),
    (EVA, (1, 2, [], 4), [("indNames", [])], TypeError, takes("EvaRegEffect", "exactly", 3, 4)),
    (EVA, (), [("foreData", 1), ("indNames", [])], TypeError,
     takes("EvaRegEffect", "exactly", 3, 0)),
    (EVA, (), [("realData", 1), ("indNames", [])], TypeError,
     takes("EvaRegEffect", "exactly", 3, 1)),
    (EVA, (1,), [("indNames", [])], TypeError, takes("EvaRegEffect", "exactly", 3, 1)),
    (EVA, (1, 2), [("realData", 1)], TypeError, takes("EvaRegEffect", "exactly", 3, 2)),
    (EVA, (1, 2, []), [("realData", 1)], TypeError, multiple("EvaRegEffect", "realData")),
    (EVA, (1,), [("foreData", 1), ("indNames", []), ("realData", 1)], TypeError,
     multiple("EvaRegEffect", "realData")),
    (EVA, (1, 2), [("realData", 1), ("indNames", [])], TypeError,
     multiple("EvaRegEffect", "realData")),
    (EVA, (1, 2, []), [("bogus", 1)], TypeError, unexpected("EvaRegEffect", "bogus")),
    (EVA, (1, 2), [("indNames", []), ("bogus", 1), ("realData", 1)], TypeError,
     unexpected("EvaRegEffect", "bogus")),
    (EVA, (1,), [(fresh("foreData"), 1), (Sub("indNames"), []), ("realdata", 1)], TypeError,
     unexpected("EvaRegEffect", "realdata")),
    (EVA, (1, 2, []), [(Sub("foreData"), 1)], TypeError, multiple("EvaRegEffect", "foreData")),
    (EVA, (1, 2, []), [(RaisingEq("q"), 1)], LookupError, "compared q with realData"),
]


def plain_call(func, args, kwargs):
    return func(*args, **kwargs)


def slot_call(func, args, kwargs):
    # The type's ordinary call slot: a tuple and a dict.
    return type(func).__call__(func, *args, **kwargs)


ROUTES = [plain_call, slot_call]


@pytest.mark.parametrize("route", ROUTES)
@pytest.mark.parametrize("func, args, keywords, exc, message", BINDING_ERRORS)
def test_binding_errors(corvanta_entries, route, func, args, keywords, exc, message):
    kwargs = dict(keywords)
    assert len(kwargs) == len(keywords)
    with pytest.raises(exc) as info:
        route(func, args, kwargs)
    assert type(info.value) is exc
    assert str(info.value) == message
    assert corvanta_entries(info.value) == [ENTRY[func]]


# Vector calls with keyword-name tuples that no Python call can produce.
_vectorcall = ctypes.pythonapi.PyObject_Vectorcall
_vectorcall.restype = ctypes.py_object
_vectorcall.argtypes = [ctypes.py_object, ctypes.c_void_p, ctypes.c_size_t, ctypes.c_void_p]


def vectorcall(func, args, kwnames, kwvalues):
    items = list(args) + list(kwvalues)
    stack = (ctypes.py_object * max(len(items), 1))(*items)
    return _vectorcall(func, ctypes.addressof(stack), len(args), id(kwnames))


@pytest.mark.parametrize(
    "func, args, kwnames, message",
    [
        (MAIN, (1, 2), (1,), "Corvanta() keywords must be strings"),
        (MAIN, (1, 2), ("bogus", 1), unexpected("Corvanta", "bogus")),
        (MAIN, (1, 2), (1, "bogus"), "Corvanta() keywords must be strings"),
        (MAIN, (1, 2, None), (b"X",), "Corvanta() keywords must be strings"),
        # A non-str name never equals "X", so X counts as missing.
        (MAIN, (), (1, "Y"), takes("Corvanta", "at least", 2, 0)),
        (EVA, (1, 2, []), (None,), "EvaRegEffect() keywords must be strings"),
        (EVA, (1, 2), ("indNames", 2.5), "EvaRegEffect() keywords must be strings"),
    ],
)
def test_non_str_keyword_names_reaching_the_binding(corvanta_entries, func, args, kwnames,
                                                     message):
    with pytest.raises(TypeError) as info:
        vectorcall(func, args, kwnames, [[]] * len(kwnames))
    assert str(info.value) == message
    assert corvanta_entries(info.value) == [ENTRY[func]]


def test_repeated_interned_keyword_binds_its_last_value():
    a, b, c = np.array([1.0, 2.0]), np.array([2.0, 2.0]), np.array([4.0, 8.0])
    kwnames = ("realData", "foreData", "indNames", "realData")
    got = vectorcall(EVA, (), kwnames, [a, b, ["MAE"], c])
    assert got.tolist() == EVA(c, b, ["MAE"]).tolist() != EVA(a, b, ["MAE"]).tolist()


@pytest.mark.parametrize(
    "call",
    [
        lambda f: f(**{1: 2}),
        lambda f: f(1, 2, **{("X",): 2}),
        lambda f: type(f).__call__(f, **{1: 2}),
        lambda f: type(f).__call__(f, 1, 2, **{"bogus": 1, 2: 3}),
        lambda f: f.__call__(1, 2, **{None: 1}),
    ],
)
@pytest.mark.parametrize("func", [MAIN, EVA])
def test_non_str_keys_refused_before_binding(corvanta_entries, func, call):
    with pytest.raises(TypeError) as info:
        call(func)
    assert str(info.value) == "keywords must be strings"
    assert corvanta_entries(info.value) == []


def test_keyword_lookup_tries_identity_before_comparing():
    real, fore = np.array([2.0, 4.0]), np.array([1.0, 5.0])
    CountingEq.seen.clear()
    got = EVA(**{CountingEq("indNames"): ["MAPE"], "foreData": fore, "realData": real})
    # realData and foreData are found as the very objects, without comparing.
    assert CountingEq.seen == ["indNames"]
    assert got.tolist() == EVA(real, fore, ["MAPE"]).tolist()


REAL, FORE = np.array([2.0, 4.0, 5.0]), np.array([1.0, 5.0, 5.5])
NAMES = ["MAPE", "MAE"]  # MAPE divides by realData: a swap shows


@pytest.mark.parametrize("route", ROUTES)
@pytest.mark.parametrize(
    "args, keywords",
    [
        ((REAL, FORE, NAMES), []),
        ((REAL, FORE), [("indNames", NAMES)]),
        ((REAL,), [("indNames", NAMES), ("foreData", FORE)]),
        ((), [("indNames", NAMES), ("foreData", FORE), ("realData", REAL)]),
        ((), [(Sub("foreData"), FORE), (Sub("realData"), REAL), (Sub("indNames"), NAMES)]),
        ((), [(fresh("realData"), REAL), (fresh("foreData"), FORE), (fresh("indNames"), NAMES)]),
    ],
)
def test_evaluator_binds_by_position_and_keyword(route, args, keywords):
    expected = [np.mean(np.abs((REAL - FORE) / REAL)) * 100, np.mean(np.abs(REAL - FORE))]
    assert route(EVA, args, dict(keywords)).tolist() == expected


@pytest.mark.parametrize("route", ROUTES)
@pytest.mark.parametrize(
    "args, keywords, message, line",
    [
        # Which of X and Y is missing tells how they were bound.
        (([1], None), [], "输出数据Y不能为空", 78),
        ((None, [1]), [], "输入数据X不能为空", 76),
        (([1], None, None), [], "输出数据Y不能为空", 78),
        (([1], None, {}), [], "输出数据Y不能为空", 78),
        (([1],), [("Y", None)], "输出数据Y不能为空", 78),
        ((), [("Y", None), ("X", [1])], "输出数据Y不能为空", 78),
        ((), [("Y", [1]), ("X", None)], "输入数据X不能为空", 76),
        ((), [("options", None), ("Y", None), ("X", [1])], "输出数据Y不能为空", 78),
        (([1], None), [("options", {})], "输出数据Y不能为空", 78),
        ((), [(Sub("X"), [1]), (Sub("Y"), None), (fresh("options"), None)], "输出数据Y不能为空",
         78),
    ],
)
def test_main_function_binds_by_position_and_keyword(corvanta_entries, route, args, keywords,
                                                     message, line):
    with pytest.raises(ValueError) as info:
        route(MAIN, args, dict(keywords))
    assert str(info.value) == message
    # The body's entry only: binding succeeded.
    assert corvanta_entries(info.value) == [("Corvanta", line, "Corvanta.Corvanta")]


class MyDict(dict):
    pass


class MyList(list):
    pass


LongNamed = type("L" * 300, (dict,), {})


class NoRavel:
    """Fails the test if the evaluator's body is entered."""

    def ravel(self):
        raise AssertionError("body entered")


def incorrect(param, expected, got):
    return f"Argument '{param}' has incorrect type (expected {expected}, got {got})"


@pytest.mark.parametrize("route", ROUTES)
@pytest.mark.parametrize(
    "func, args, keywords, message",
    [
        (MAIN, ([1], [1], []), [], incorrect("options", "dict", "list")),
        # The type test comes before the body's emptiness checks.
        (MAIN, (None, None, []), [], incorrect("options", "dict", "list")),
        (MAIN, (None, None), [("options", ())], incorrect("options", "dict", "tuple")),
        (MAIN, (None, None, collections.OrderedDict()), [],
         incorrect("options", "dict", "collections.OrderedDict")),
        (MAIN, (None, None, MyDict()), [], incorrect("options", "dict", "MyDict")),
        (MAIN, (None, None, np.zeros(1)), [], incorrect("options", "dict", "numpy.ndarray")),
        (MAIN, (None, None, 0), [], incorrect("options", "dict", "int")),
        (MAIN, (None, None, LongNamed()), [], incorrect("options", "dict", "L" * 200)),
        (EVA, (NoRavel(), NoRavel(), None), [], incorrect("indNames", "list", "NoneType")),
        (EVA, (NoRavel(), NoRavel(), ("MAE",)), [], incorrect("indNames", "list", "tuple")),
        (EVA, (NoRavel(), NoRavel()), [("indNames", MyList(["MAE"]))],
         incorrect("indNames", "list", "MyList")),
        (EVA, (), [("indNames", "MAE"), ("realData", NoRavel()), ("foreData", NoRavel())],
         incorrect("indNames", "list", "str")),
        (EVA, (NoRavel(), NoRavel(), {}), [], incorrect("indNames", "list", "dict")),
    ],
)
def test_type_tests_add_no_traceback_entry(capsys, corvanta_entries, route, func, args,
                                           keywords, message):
    with pytest.raises(TypeError) as info:
        route(func, args, dict(keywords))
    assert str(info.value) == message
    assert corvanta_entries(info.value) == []
    assert capsys.readouterr() == ("", "")


def test_dict_and_none_options_pass_the_type_test():
    for options in (None, {}, {"rTrain": 0.5}):
        with pytest.raises(ValueError, match="输入数据X不能为空"):
            MAIN(None, [1], options)


def test_failed_binding_leaves_the_arguments_alone():
    options = {"kernel": "linear"}
    names = ["MAE"]
    with pytest.raises(TypeError):
        MAIN(1, 2, options, bogus=names)
    with pytest.raises(TypeError):
        EVA(1, 2, names, realData=options)
    assert options == {"kernel": "linear"} and names == ["MAE"]


class Objects:
    def __init__(self):
        self.a = np.arange(1.0, 6.0)
        self.b = np.arange(2.0, 7.0)
        self.short = np.arange(3.0)
        self.names = ["MAE", "R2", "nope"]
        self.tuple_names = ("MAE",)
        self.key = Sub("indNames")
        self.value = object()
        self.options = []

    def all(self):
        return list(vars(self).values())


def swallow(call):
    try:
        call()
    except (TypeError, ValueError):
        pass


@pytest.mark.parametrize(
    "call",
    [
        lambda o: EVA(o.a, o.b, o.names),
        lambda o: EVA(realData=o.a, foreData=o.b, indNames=o.names),
        lambda o: EVA(o.a, o.b, **{o.key: o.names}),
        lambda o: type(EVA).__call__(EVA, o.a, o.b, indNames=o.names),
        lambda o: swallow(lambda: EVA(o.a, o.b, o.names, bogus=o.value)),
        lambda o: swallow(lambda: EVA(o.a, o.b, realData=o.value)),
        lambda o: swallow(lambda: EVA(o.a, o.b, o.tuple_names)),
        lambda o: swallow(lambda: EVA(o.a, o.short, o.names)),
        lambda o: swallow(lambda: type(EVA).__call__(EVA, o.a, **{o.key: o.value})),
        lambda o: swallow(lambda: MAIN(o.a, o.b, o.options)),
        lambda o: swallow(lambda: MAIN(o.a, o.b, bogus=o.value)),
        lambda o: swallow(lambda: MAIN(o.a, o.b, **{o.key: o.value})),
        lambda o: swallow(lambda: type(MAIN).__call__(MAIN, o.a, X=o.value)),
    ],
)
def test_calls_keep_no_references(capsys, call):
    objects = Objects()
    call(objects)  # first call: anything made once is made now
    before = [sys.getrefcount(x) for x in objects.all()]
    for _ in range(300):
        call(objects)
    assert [sys.getrefcount(x) for x in objects.all()] == before
    capsys.readouterr()


_call = ctypes.pythonapi.PyObject_Call
_call.restype = ctypes.py_object
_call.argtypes = [ctypes.py_object, ctypes.py_object, ctypes.py_object]


def test_call_slot_keeps_keyword_values_alive_while_the_dict_changes():
    # A C caller's dict is not copied: code run by the call may empty it, and
    # the values it held must outlive that.
    kwargs = {}

    class EmptiesTheDict:
        def __len__(self):
            kwargs.clear()
            return 1

    class EmptyTarget:
        def __len__(self):
            return 0

    kwargs["X"], kwargs["Y"] = EmptiesTheDict(), EmptyTarget()
    target = weakref.ref(kwargs["Y"])
    with pytest.raises(ValueError, match="^输出数据Y不能为空$"):
        _call(MAIN, (), kwargs)
    assert kwargs == {} and target() is None
