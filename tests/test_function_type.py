"""The function type of Corvanta and EvaRegEffect: its attributes, what writes and
deletions do, descriptor binding, pickling, repr, weak references, garbage
collection and introspection."""

import copy
import dis
import gc
import inspect
import pickle
import re
import sys
import types
import warnings
import weakref

import numpy as np
import pytest

import Corvanta

MAIN = Corvanta.Corvanta
EVA = Corvanta.EvaRegEffect
FUNCS = [MAIN, EVA]


def docstring(lines):
    """Joins (indent, text) lines; text None is a line of its indent only."""
    return "\n".join("" if i == 0 else " " * indent + (text or "")
                     for i, (indent, text) in enumerate(lines))


DOC_A = docstring([
    (0, None), (4, "SVM回归预测函数"), (4, None), (4, "Parameters:"), (4, "-----------"),
    (4, "X : np.ndarray"), (8, "输入特征矩阵 [n_samples, n_features]"),
    (4, "Y : np.ndarray"), (8, "输出目标向量 [n_samples,] 或 [n_samples, 1]"),
    (4, "options : Dict, optional"), (8, "参数设置字典，包含以下字段："),
    (8, "- rTrain: 训练集比例，默认0.7"),
    (8, "- kernel: 核函数类型 'linear'|'rbf'|'poly'|'sigmoid'，默认'rbf'"),
    (8, "- C: 惩罚系数，默认1.0"), (8, "- gamma: 核函数系数，默认'scale'"),
    (8, "- degree: 多项式核函数阶数，默认3"), (8, "- epsilon: epsilon-SVR中的epsilon，默认0.1"),
    (8, "- mapflag: 是否归一化，默认True"), (8, "- figflag: 是否绘图，默认True"),
    (8, "- approx: 大数据近似的Nystroem分量数 (None为精确SVR)，默认None"),
    (4, None), (4, "Returns:"), (4, "--------"), (4, "foreData : np.ndarray"),
    (8, "测试集预测结果"), (4, "foreDataTrain : np.ndarray"), (8, "训练集拟合结果"),
    (4, "info : Dict"), (8, "算法运行信息字典，包含："), (8, "- model: 训练好的SVM模型"),
    (8, "- scalerX: 输入数据归一化器"), (8, "- scalerY: 输出数据归一化器"),
    (8, "- YTest: 测试集真实值"), (8, "- YTrain: 训练集真实值"),
    (8, "- indTrain: 训练集评价指标"), (8, "- indTest: 测试集评价指标"),
    (4, None), (4, "Example:"), (4, "--------"),
    (4, ">>> data = np.loadtxt('housing.txt')"), (4, ">>> X = data[:, :13]"),
    (4, ">>> Y = data[:, 13]"),
    (4, ">>> options = {'rTrain': 0.7, 'kernel': 'rbf', 'figflag': True}"),
    (4, ">>> foreData, foreDataTrain, info = Corvanta(X, Y, options)"), (4, None),
])

DOC_B = docstring([
    (0, None), (4, "回归预测效果评估函数"), (4, None), (4, "Parameters:"), (4, "-----------"),
    (4, "realData : np.ndarray"), (8, "真实值向量"), (4, "foreData : np.ndarray"),
    (8, "预测值向量"), (4, "indNames : List[str]"), (8, "需要计算的指标名称列表"),
    (8, "可选：'MAE', 'MSE', 'RMSE', 'MAPE', 'R2'"), (4, None), (4, "Returns:"),
    (4, "--------"), (4, "indValue : np.ndarray"), (8, "各指标的计算结果"), (4, None),
])

VARNAMES_A = (
    "X", "Y", "options", "rTrain", "kernel", "C", "gamma", "degree", "epsilon", "mapflag",
    "figflag", "scalerX", "scalerY", "X_scaled", "Y_scaled", "numTrain", "XTrain", "YTrain",
    "XTest", "YTest", "model", "YPredTest", "YPredTrain", "foreData", "foreDataTrain",
    "YTestReal", "YTrainReal", "indNames", "indTrain", "indTest", "os", "fig1", "errorTrain",
    "fig2", "errorTest", "fig3", "minVal", "maxVal", "fig4", "metrics", "x", "width", "info")
VARNAMES_B = ("realData", "foreData", "indNames", "indValue", "i", "name", "SSres", "SStot")

ANNOTATIONS = {
    MAIN: [("X", "np.ndarray"), ("Y", "np.ndarray"), ("options", "Optional[Dict]"),
           ("return", "Tuple[np.ndarray, np.ndarray, Dict]")],
    EVA: [("realData", "np.ndarray"), ("foreData", "np.ndarray"), ("indNames", "List[str]"),
          ("return", "np.ndarray")],
}

READS = [
    (MAIN, "__name__", "Corvanta"), (EVA, "__name__", "EvaRegEffect"),
    (MAIN, "func_name", "Corvanta"), (EVA, "func_name", "EvaRegEffect"),
    (MAIN, "__qualname__", "Corvanta"), (EVA, "__qualname__", "EvaRegEffect"),
    (MAIN, "__module__", "Corvanta"), (EVA, "__module__", "Corvanta"),
    (MAIN, "__doc__", DOC_A), (EVA, "__doc__", DOC_B),
    (MAIN, "func_doc", DOC_A), (EVA, "func_doc", DOC_B),
    (MAIN, "__defaults__", (None,)), (EVA, "__defaults__", None),
    (MAIN, "func_defaults", (None,)), (EVA, "func_defaults", None),
    (MAIN, "__kwdefaults__", None), (EVA, "__kwdefaults__", None),
    (MAIN, "__closure__", None), (EVA, "func_closure", None),
    (MAIN, "_is_coroutine", False), (EVA, "_is_coroutine", False),
]


@pytest.mark.parametrize("func, attr, value", READS)
def test_attribute_values(func, attr, value):
    got = getattr(func, attr)
    assert type(got) is type(value) and got == value


@pytest.mark.parametrize("func", FUNCS)
@pytest.mark.parametrize("attr", ["__globals__", "func_globals"])
def test_globals_are_the_module_namespace(func, attr):
    assert getattr(func, attr) is vars(Corvanta)


@pytest.mark.parametrize("func", FUNCS)
def test_annotations_in_order(func):
    assert type(func.__annotations__) is dict
    assert list(func.__annotations__.items()) == ANNOTATIONS[func]


@pytest.mark.parametrize(
    "func, name, firstline, varnames",
    [(MAIN, "Corvanta", 26, VARNAMES_A), (EVA, "EvaRegEffect", 329, VARNAMES_B)],
)
def test_code_objects(func, name, firstline, varnames):
    code = func.__code__
    assert func.func_code is code and type(code) is types.CodeType
    assert (code.co_name, code.co_qualname, code.co_filename, code.co_firstlineno) == (
        name, name, "Corvanta", firstline)
    assert code.co_varnames == varnames and code.co_nlocals == len(varnames)
    assert (code.co_argcount, code.co_posonlyargcount, code.co_kwonlyargcount) == (3, 0, 0)
    assert code.co_flags == inspect.CO_OPTIMIZED | inspect.CO_NEWLOCALS == 3
    assert (code.co_linetable, code.co_exceptiontable) == (b"", b"")
    assert code.co_names == code.co_freevars == code.co_cellvars == ()
    # The body of a function whose body is `pass`, as this interpreter compiles it.
    assert [(i.opname, i.argval) for i in dis.get_instructions(code)] == (
        [("RESUME", 0), ("RETURN_CONST", None)] if sys.version_info >= (3, 12)
        else [("RESUME", 0), ("LOAD_CONST", None), ("RETURN_VALUE", None)])

    def empty(X, Y, options):
        pass

    assert code.co_code == empty.__code__.co_code
    assert code.co_consts == (None,)


@pytest.mark.parametrize("func", [MAIN, EVA])
def test_code_objects_run_as_empty_functions(func, run_python):
    # A function made from the code object must run, not crash the process.
    run_python(f"""
        import sys, types
        from Corvanta import {func.__name__} as func
        body = types.FunctionType(func.__code__, {{}})
        assert body(1, 2, 3) is None
        sys.settrace(lambda *event: None)
        assert body(1, 2, 3) is None
        sys.settrace(None)
        assert exec(func.__code__.replace(co_argcount=0), {{}}) is None
    """)


@pytest.fixture
def restore():
    """Puts the written attributes back after the test."""
    saved = []

    def keep(func, *attrs):
        saved.extend((func, attr, getattr(func, attr)) for attr in attrs)

    yield keep
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # the defaults writes warn
        for func, attr, value in reversed(saved):
            setattr(func, attr, value)


def write_warnings(action):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        action()
    return caught


StrSub = type("StrSub", (str,), {})
DictSub = type("DictSub", (dict,), {})


@pytest.mark.parametrize("func", FUNCS)
@pytest.mark.parametrize(
    "attr, alias, first, second",
    [
        ("__name__", "func_name", StrSub("renamed"), "again"),
        ("__qualname__", None, StrSub("Some.where"), "Else.where"),
        ("__doc__", "func_doc", 42, None),
        ("__module__", None, ["any", "object"], None),
        ("__annotations__", None, DictSub(a="b"), {}),
        ("__dict__", "func_dict", DictSub(a="b"), {}),
    ],
)
def test_accepted_writes(restore, func, attr, alias, first, second):
    restore(func, attr)
    setattr(func, attr, first)
    assert getattr(func, attr) is first
    assert alias is None or getattr(func, alias) is first
    setattr(func, alias or attr, second)
    assert getattr(func, attr) is second


@pytest.mark.parametrize("func", FUNCS)
@pytest.mark.parametrize(
    "attrs, value, message",
    [
        (("__name__", "func_name"), b"Corvanta", "__name__ must be set to a string object"),
        (("__name__", "func_name"), None, "__name__ must be set to a string object"),
        (("__qualname__",), 1, "__qualname__ must be set to a string object"),
        (("__dict__", "func_dict"), [("a", 1)], "setting function's dictionary to a non-dict"),
        (("__defaults__", "func_defaults"), [None], "__defaults__ must be set to a tuple object"),
        (("__kwdefaults__",), (), "__kwdefaults__ must be set to a dict object"),
        (("__annotations__",), [("X", "int")], "__annotations__ must be set to a dict object"),
    ],
)
def test_refused_writes(func, attrs, value, message):
    before = {a: getattr(func, a) for a in attrs}
    for attr in attrs:
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            with pytest.raises(TypeError) as info:
                setattr(func, attr, value)
        assert str(info.value) == message
        assert caught == []
    assert {a: getattr(func, a) for a in attrs} == before


@pytest.mark.parametrize("func", FUNCS)
@pytest.mark.parametrize(
    "attr, message",
    [
        ("__name__", "__name__ must be set to a string object"),
        ("func_name", "__name__ must be set to a string object"),
        ("__qualname__", "__qualname__ must be set to a string object"),
        ("__dict__", "function's dictionary may not be deleted"),
        ("func_dict", "function's dictionary may not be deleted"),
    ],
)
def test_refused_deletions(func, attr, message):
    before = getattr(func, attr)
    with pytest.raises(TypeError) as info:
        delattr(func, attr)
    assert str(info.value) == message
    assert getattr(func, attr) is before


@pytest.mark.parametrize("func", FUNCS)
@pytest.mark.parametrize("attr", ["__doc__", "func_doc"])
def test_deleted_doc_reads_none(restore, func, attr):
    restore(func, "__doc__")
    delattr(func, attr)
    assert func.__doc__ is None and func.func_doc is None


@pytest.mark.parametrize("func", FUNCS)
@pytest.mark.parametrize("clear", [lambda f: delattr(f, "__annotations__"),
                                   lambda f: setattr(f, "__annotations__", None)])
def test_cleared_annotations_read_as_a_new_stored_dict(restore, func, clear):
    restore(func, "__annotations__")
    old = func.__annotations__
    clear(func)
    new = func.__annotations__
    assert new == {} and new is not old and func.__annotations__ is new


@pytest.mark.parametrize("func", FUNCS)
@pytest.mark.parametrize(
    "attr",
    ["__globals__", "func_globals", "__closure__", "func_closure", "__code__", "func_code",
     "_is_coroutine"],
)
@pytest.mark.parametrize("action", [lambda f, a: setattr(f, a, None), delattr])
def test_read_only(func, attr, action):
    before = getattr(func, attr)
    with pytest.raises(AttributeError):
        action(func, attr)
    assert getattr(func, attr) is before


@pytest.mark.parametrize(
    "attr, value, stored",
    [
        ("__defaults__", (1, 2), (1, 2)),
        ("__defaults__", type("T", (tuple,), {})(([],)), ([],)),
        ("func_defaults", ({},), ({},)),
        ("__defaults__", None, None),
        ("__kwdefaults__", {"options": []}, {"options": []}),
        ("__kwdefaults__", type("D", (dict,), {})(options=[]), {"options": []}),
        ("__kwdefaults__", None, None),
    ],
)
@pytest.mark.parametrize("delete", [False, True])
def test_defaults_writes_warn_and_leave_calls_alone(restore, attr, value, stored, delete):
    restore(MAIN, "__defaults__", "__kwdefaults__")
    caught = write_warnings(lambda: setattr(MAIN, attr, value))
    if delete:
        caught += write_warnings(lambda: delattr(MAIN, attr))
        stored = None
    assert getattr(MAIN, attr) == stored
    assert [w.category for w in caught] == [RuntimeWarning] * (1 + delete)
    # Stack level 1: the warning names the line that made the change.
    assert {w.filename for w in caught} == {__file__}
    # A list as options would fail the type test: the omitted one stays None.
    with pytest.raises(ValueError, match="输入数据X不能为空"):
        MAIN(None, None)


def test_function_dict_holds_arbitrary_attributes(restore):
    restore(EVA, "__dict__")
    EVA.__dict__ = {}
    EVA.tag = "t"
    assert EVA.__dict__ == {"tag": "t"} and EVA.func_dict is EVA.__dict__
    assert vars(EVA) is EVA.__dict__
    del EVA.tag
    assert not hasattr(EVA, "tag")


class Holder:
    main = MAIN
    evaluate = EVA

    def ravel(self):
        return np.array([2.0, 4.0])


@pytest.mark.parametrize("func", FUNCS)
def test_descriptor_binding(func):
    # The module's own function, fetched through the class, comes back unchanged.
    assert vars(Corvanta)[func.__name__] is func
    assert getattr(Holder, "main" if func is MAIN else "evaluate") is vars(Corvanta)[func.__name__]
    holder = Holder()
    bound = func.__get__(holder, Holder)
    assert type(bound) is types.MethodType
    assert bound.__self__ is holder and bound.__func__ is func
    assert func.__get__(None, Holder) is func


def test_instance_arrives_as_the_first_argument():
    holder = Holder()
    fore = np.array([1.0, 5.0])
    expected = EVA(holder.ravel(), fore, ["MAPE"]).tolist()
    assert holder.evaluate(fore, ["MAPE"]).tolist() == expected
    method = holder.evaluate
    assert method(fore, ["MAPE"]).tolist() == expected
    # The holder as X: it has no length.
    with pytest.raises(TypeError, match="object of type 'Holder' has no len"):
        holder.main(None)


@pytest.mark.parametrize("func", FUNCS)
def test_reduce_and_pickle_by_reference(func):
    assert func.__reduce__() == func.__qualname__
    for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
        assert pickle.loads(pickle.dumps(func, protocol)) is func
    assert copy.copy(func) is func and copy.deepcopy(func) is func


def test_reduce_follows_the_qualified_name(restore):
    restore(EVA, "__qualname__")
    EVA.__qualname__ = "Renamed"
    assert EVA.__reduce__() == "Renamed"
    with pytest.raises(pickle.PicklingError):
        pickle.dumps(EVA)


@pytest.mark.parametrize("func", FUNCS)
def test_repr(restore, func):
    pattern = r"<(\w+) {} at (0x[0-9a-f]+)>"
    match = re.fullmatch(pattern.format(func.__qualname__), repr(func))
    assert match and int(match.group(2), 16) == id(func)
    restore(func, "__qualname__")
    func.__qualname__ = "A.b"
    assert re.fullmatch(pattern.format(r"A\.b"), repr(func))


@pytest.mark.parametrize("func", FUNCS)
def test_weak_references(func):
    ref = weakref.ref(func)
    assert ref() is func
    registry = weakref.WeakValueDictionary({"f": func})
    assert registry["f"] is func
    assert weakref.proxy(func).__name__ == func.__name__


@pytest.mark.parametrize("func", FUNCS)
def test_gc_sees_what_the_function_holds(func):
    assert gc.is_tracked(func)
    held = [func.__globals__, func.__code__, func.__qualname__, func.__module__,
            func.__annotations__, func.__dict__, func.__doc__, func.__name__]
    if func.__defaults__ is not None:
        held.append(func.__defaults__)
    referents = gc.get_referents(func)
    assert all(any(r is h for r in referents) for h in held)
    assert any(r is func for r in gc.get_referrers(func.__dict__))


class Node:
    pass


def test_cycle_in_a_released_function_dict_is_collected(restore):
    restore(EVA, "__dict__")
    node = Node()
    node.self = node
    node.func = EVA
    EVA.__dict__ = {"node": node}
    alive = weakref.ref(node)
    del node
    gc.collect()
    assert alive() is not None  # held by the function's dict
    EVA.__dict__ = {}
    gc.collect()
    assert alive() is None


@pytest.mark.parametrize(
    "func, params, ret",
    [
        (MAIN, [("X", "np.ndarray", inspect.Parameter.empty),
                ("Y", "np.ndarray", inspect.Parameter.empty),
                ("options", "Optional[Dict]", None)], "Tuple[np.ndarray, np.ndarray, Dict]"),
        (EVA, [("realData", "np.ndarray", inspect.Parameter.empty),
               ("foreData", "np.ndarray", inspect.Parameter.empty),
               ("indNames", "List[str]", inspect.Parameter.empty)], "np.ndarray"),
    ],
)
def test_signature(func, params, ret):
    sig = inspect.signature(func)
    assert [(p.name, p.annotation, p.default) for p in sig.parameters.values()] == params
    assert {p.kind for p in sig.parameters.values()} == {
        inspect.Parameter.POSITIONAL_OR_KEYWORD}
    assert sig.return_annotation == ret
    plain = sig.replace(parameters=[p.replace(annotation=p.empty)
                                    for p in sig.parameters.values()],
                        return_annotation=sig.empty)
    expected = {MAIN: "(X, Y, options=None)", EVA: "(realData, foreData, indNames)"}
    assert str(plain) == expected[func]


@pytest.mark.parametrize("func", FUNCS)
def test_help_shows_signature_and_docstring(capsys, func):
    help(func)
    out = capsys.readouterr().out
    # Below its title, the page is the one pydoc makes for a Python function of
    # the same signature and docstring; how a long signature is laid out is
    # pydoc's choice and differs between versions.
    namespace = {"__name__": "Corvanta"}
    exec(f"def {func.__name__}{inspect.signature(func)}: pass", namespace)
    plain = namespace[func.__name__]
    plain.__doc__ = func.__doc__
    help(plain)
    assert out.splitlines()[1:] == capsys.readouterr().out.splitlines()[1:]
    assert f"{func.__name__}(" in out
    doc_lines = [line.strip() for line in inspect.cleandoc(func.__doc__).splitlines()]
    shown = [line.strip() for line in out.splitlines()]
    start = shown.index(doc_lines[0])
    assert shown[start:start + len(doc_lines)] == doc_lines
