"""Loading the module: its attributes, the process-wide settings it makes, and
what a second load, another interpreter or a failed load do."""

import builtins
import ctypes
import importlib
import shutil
import subprocess
import sys
import textwrap
import types
import typing
import warnings

import matplotlib.pyplot
import numpy
import pytest
import sklearn.preprocessing
import sklearn.svm

import Corvanta

MODULE_DOC = "\nSVM回归预测核心函数\n使用支持向量机(SVM)方法进行回归预测\n"

# Subinterpreters in a child process: "isolated" ones check an extension's
# multiple-interpreters slot (from 3.12 on), "legacy" ones leave it to the module.
SUBINTERPRETERS = """
    import sys
    try:
        import _interpreters as interpreters
    except ImportError:
        import _xxsubinterpreters as interpreters

    def new_interpreter(isolated):
        if sys.version_info >= (3, 13):
            return interpreters.create("isolated" if isolated else "legacy")
        return interpreters.create(isolated=isolated)
"""


def refusal(isolated):
    """The message with which a second interpreter is refused."""
    if isolated and sys.version_info >= (3, 12):
        # The interpreter's own: the module declares that it does not support
        # multiple interpreters, and the create step never runs.
        return "module Corvanta does not support loading in subinterpreters"
    return "Interpreter change detected - this module can only be loaded into one interpreter per process."


class TestAttributes:
    def test_module_doc(self):
        assert Corvanta.__doc__ == MODULE_DOC

    def test_namespace_holds_exactly_the_module_globals(self):
        assert set(vars(Corvanta)) == {
            "__name__", "__doc__", "__spec__", "__loader__", "__file__", "__package__",
            "__builtins__", "np", "plt", "SVR", "MinMaxScaler", "Dict", "Tuple",
            "Optional", "List", "warnings", "Corvanta", "EvaRegEffect", "CorvantaSearch",
            "_score_fold", "__test__",
        }

    @pytest.mark.parametrize(
        "name, value",
        [
            ("np", numpy),
            ("plt", matplotlib.pyplot),
            ("SVR", sklearn.svm.SVR),
            ("MinMaxScaler", sklearn.preprocessing.MinMaxScaler),
            ("Dict", typing.Dict),
            ("Tuple", typing.Tuple),
            ("Optional", typing.Optional),
            ("List", typing.List),
            ("warnings", warnings),
            ("__builtins__", builtins),
        ],
    )
    def test_global_values(self, name, value):
        assert vars(Corvanta)[name] is value

    def test_spec_attributes_copied(self):
        spec = Corvanta.__spec__
        assert Corvanta.__name__ == "Corvanta"
        assert Corvanta.__loader__ is spec.loader
        assert Corvanta.__file__ == spec.origin
        assert Corvanta.__package__ == spec.parent == ""
        # A spec without search locations gives the module no __path__.
        assert spec.submodule_search_locations is None
        assert not hasattr(Corvanta, "__path__")

    def test_function_objects(self):
        assert type(Corvanta.Corvanta) is type(Corvanta.EvaRegEffect)
        assert Corvanta.Corvanta.__name__ == "Corvanta"
        assert Corvanta.EvaRegEffect.__name__ == "EvaRegEffect"

    def test_doctest_table(self):
        test = Corvanta.__test__
        assert type(test) is dict
        assert list(test) == ["Corvanta (line 26)"]
        value = test["Corvanta (line 26)"]
        assert type(value) is str
        assert value == Corvanta.Corvanta.__doc__

    def test_registered_under_its_name(self, run_python):
        # Under another name the import system registers only that name: the
        # "Corvanta" entry is the module's own, made before its statements run.
        assert sys.modules["Corvanta"] is Corvanta
        run_python(
            """
            import importlib.util, sys
            origin = importlib.util.find_spec("Corvanta").origin
            seen = []

            class Watch:
                def find_spec(self, name, path=None, target=None):
                    if name == "numpy":
                        seen.append(sys.modules.get("Corvanta"))

            sys.meta_path.insert(0, Watch())
            spec = importlib.util.spec_from_file_location("pkg.Corvanta", origin)
            module = importlib.util.module_from_spec(spec)
            assert "Corvanta" not in sys.modules
            spec.loader.exec_module(module)
            assert seen == [module], seen
            assert sys.modules["Corvanta"] is module
            assert "pkg.Corvanta" not in sys.modules
            """
        )


class ModuleDef(ctypes.Structure):
    # PyModuleDef of CPython 3.11 to 3.13: the base part, then the definition fields.
    _fields_ = [
        ("ob_refcnt", ctypes.c_ssize_t), ("ob_type", ctypes.c_void_p),
        ("m_init", ctypes.c_void_p), ("m_index", ctypes.c_ssize_t), ("m_copy", ctypes.c_void_p),
        ("m_name", ctypes.c_char_p), ("m_doc", ctypes.c_char_p), ("m_size", ctypes.c_ssize_t),
        ("m_methods", ctypes.c_void_p), ("m_slots", ctypes.c_void_p),
        ("m_traverse", ctypes.c_void_p), ("m_clear", ctypes.c_void_p), ("m_free", ctypes.c_void_p),
    ]


class ModuleDefSlot(ctypes.Structure):
    _fields_ = [("slot", ctypes.c_int), ("value", ctypes.c_void_p)]


def module_def_address():
    get_def = ctypes.pythonapi.PyModule_GetDef
    get_def.restype = ctypes.c_void_p
    get_def.argtypes = [ctypes.py_object]
    return get_def(Corvanta)


class TestDefinition:
    def test_definition_fields(self):
        d = ModuleDef.from_address(module_def_address())
        assert d.m_name.decode() == "Corvanta"
        assert d.m_doc.decode() == MODULE_DOC
        assert d.m_size == 0
        assert d.m_methods is None
        assert (d.m_traverse, d.m_clear, d.m_free) == (None, None, None)
        py_mod_create, py_mod_exec, py_mod_multiple_interpreters = 1, 2, 3
        expected = [(py_mod_create, True), (py_mod_exec, True)]
        if sys.version_info >= (3, 12):
            # Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED is the null value.
            expected.append((py_mod_multiple_interpreters, False))
        expected.append((0, False))
        slots = (ModuleDefSlot * len(expected)).from_address(d.m_slots)
        assert [(s.slot, s.value is not None) for s in slots] == expected

    def test_only_exported_symbol(self):
        nm = shutil.which("nm")
        if nm is None:
            pytest.skip("nm is not installed")
        out = subprocess.run([nm, "-D", "--defined-only", Corvanta.__file__],
                             capture_output=True, text=True, check=True).stdout
        assert [line.split()[-1] for line in out.splitlines()] == ["PyInit_Corvanta"]

    def test_other_extensions_unwind_when_loaded_after_it(self, run_python):
        # Loaded first, the module's C++ runtime brings in the process's
        # unwinder; matplotlib's extensions, loaded by the module, throw and
        # catch C++ exceptions with it (a build against a runtime that mixes
        # two unwinders crashes at the first one).
        run_python("""
            import sys
            assert "numpy" not in sys.modules
            import Corvanta
            from matplotlib import ft2font
            try:
                ft2font.FT2Font("missing.ttf")
            except FileNotFoundError:
                pass
            else:
                raise AssertionError("opened a missing font file")
        """)

    def test_create_from_definition_returns_the_module(self):
        make = ctypes.pythonapi.PyModule_FromDefAndSpec2
        make.restype = ctypes.py_object
        make.argtypes = [ctypes.c_void_p, ctypes.py_object, ctypes.c_int]
        assert make(module_def_address(), Corvanta.__spec__, 1013) is Corvanta

    def test_exec_on_another_module_object_refused(self):
        exec_def = ctypes.pythonapi.PyModule_ExecDef
        exec_def.restype = ctypes.c_int
        exec_def.argtypes = [ctypes.py_object, ctypes.c_void_p]
        other = types.ModuleType("Corvanta")
        with pytest.raises(RuntimeError) as info:
            exec_def(other, module_def_address())
        assert str(info.value) == (
            "Module 'Corvanta' has already been imported. Re-initialisation is not supported.")
        assert vars(other).keys() == {"__name__", "__doc__", "__package__", "__loader__",
                                      "__spec__"}
        # The module itself is executed again without effect.
        assert exec_def(Corvanta, module_def_address()) == 0
        assert sys.modules["Corvanta"] is Corvanta


class TestProcessSettings:
    def test_ignore_filter_first_and_warnings_silenced(self, run_python):
        proc = run_python(
            """
            import warnings
            import Corvanta
            assert warnings.filters[0] == ("ignore", None, Warning, None, 0), warnings.filters[0]
            warnings.warn("must not be shown")
            warnings.warn("nor this", DeprecationWarning)
            import numpy as np
            print(np.array([1.0]) / np.zeros(1))
            """
        )
        assert proc.stdout == "[inf]\n"
        assert proc.stderr == ""

    def test_no_version_warning_on_the_version_built_for(self, run_python):
        # The load compares the running version with the one the extension was
        # compiled for, so a build for this interpreter loads without a warning.
        run_python(
            """
            import warnings
            with warnings.catch_warnings(record=True) as caught:
                warnings.simplefilter("always")
                import Corvanta
            shown = [str(w.message) for w in caught]
            assert not [m for m in shown if "compile time Python version" in m], shown
            """
        )

    def test_rc_params(self, run_python):
        run_python(
            """
            import matplotlib.pyplot as plt
            plt.rcParams["font.sans-serif"] = ["x"]
            plt.rcParams["axes.unicode_minus"] = True
            import Corvanta
            assert plt.rcParams["font.sans-serif"] == ["SimHei", "Microsoft YaHei", "DejaVu Sans"]
            assert plt.rcParams["axes.unicode_minus"] is False
            """
        )


class TestLoadingAgain:
    def test_reimport_and_reload_rerun_nothing(self, run_python):
        run_python(
            """
            import importlib, importlib.util, sys, warnings
            import matplotlib.pyplot as plt
            import Corvanta
            first = Corvanta
            functions = (Corvanta.Corvanta, Corvanta.EvaRegEffect)
            warnings.resetwarnings()
            assert warnings.filters == []
            plt.rcParams["axes.unicode_minus"] = True
            plt.rcParams["font.sans-serif"] = ["x"]
            # A re-run of the statements would import sklearn.svm again.
            del sys.modules["sklearn.svm"]

            assert importlib.import_module("Corvanta") is first
            del sys.modules["Corvanta"]
            import Corvanta as again
            assert again is first
            assert sys.modules["Corvanta"] is first
            assert importlib.reload(first) is first
            made = importlib.util.module_from_spec(first.__spec__)
            assert made is first
            first.__spec__.loader.exec_module(made)

            assert (first.Corvanta, first.EvaRegEffect) == functions
            assert warnings.filters == [], warnings.filters
            assert plt.rcParams["axes.unicode_minus"] is True
            assert plt.rcParams["font.sans-serif"] == ["x"]
            assert "sklearn.svm" not in sys.modules
            """
        )

    def test_reimport_keeps_changed_globals(self):
        # The statements do not run again, so a global the caller replaced stays.
        saved = Corvanta.SVR
        try:
            Corvanta.SVR = marker = object()
            assert importlib.reload(Corvanta) is Corvanta
            assert Corvanta.SVR is marker
        finally:
            Corvanta.SVR = saved

    @pytest.mark.parametrize("isolated", [True, False], ids=["isolated", "legacy"])
    def test_second_interpreter_refused(self, run_python, isolated):
        proc = run_python(
            textwrap.dedent(SUBINTERPRETERS) + textwrap.dedent(f"""
            import Corvanta
            sub = new_interpreter({isolated})
            interpreters.run_string(sub, '''
            import sys
            try:
                import Corvanta
            except ImportError as e:
                assert str(e) == {refusal(isolated)!r}, str(e)
                assert "Corvanta" not in sys.modules
                print("refused")
            else:
                raise AssertionError("loaded in a second interpreter")
            ''')
            interpreters.destroy(sub)
            import Corvanta as again
            assert again is Corvanta
            """)
        )
        assert proc.stdout == "refused\n"

    @pytest.mark.parametrize("isolated", [True, False], ids=["isolated", "legacy"])
    def test_second_interpreter_refused_after_failed_load(self, run_python, isolated):
        proc = run_python(
            textwrap.dedent(SUBINTERPRETERS) + textwrap.dedent(f"""
            import sklearn.svm
            del sklearn.svm.SVR
            try:
                import Corvanta
            except ImportError:
                pass
            else:
                raise AssertionError("load succeeded without SVR")
            sub = new_interpreter({isolated})
            interpreters.run_string(sub, '''
            try:
                import Corvanta
            except ImportError as e:
                assert str(e) == {refusal(isolated)!r}, str(e)
                print("refused")
            ''')
            """)
        )
        assert proc.stdout == "refused\n"

    def test_loaded_as_submodule(self, run_python):
        run_python(
            """
            import importlib.util, sys
            origin = importlib.util.find_spec("Corvanta").origin
            spec = importlib.util.spec_from_file_location("pkg.Corvanta", origin)
            module = importlib.util.module_from_spec(spec)
            assert module.__name__ == "pkg.Corvanta"
            assert module.__package__ == "pkg"
            assert module.__file__ == origin
            assert module.__loader__ is spec.loader
            assert "Corvanta" not in sys.modules
            spec.loader.exec_module(module)
            assert sys.modules["Corvanta"] is module
            assert module.Corvanta.__module__ == "Corvanta"
            assert module.EvaRegEffect.__module__ == "Corvanta"
            import Corvanta
            assert Corvanta is module
            """
        )

    def test_loaded_as_submodule_leaves_a_taken_key(self, run_python):
        run_python(
            """
            import importlib.util, sys, types
            origin = importlib.util.find_spec("Corvanta").origin
            other = sys.modules["Corvanta"] = types.ModuleType("Corvanta")
            spec = importlib.util.spec_from_file_location("pkg.Corvanta", origin)
            module = importlib.util.module_from_spec(spec)
            spec.loader.exec_module(module)
            assert sys.modules["Corvanta"] is other
            assert module.EvaRegEffect.__module__ == "Corvanta"
            """
        )

    def test_spec_without_optional_attributes(self, run_python):
        run_python(
            """
            import importlib.util, sys
            real = importlib.util.find_spec("Corvanta")

            class Spec:
                # Only name and origin: the other rows are skipped.
                name = "Corvanta"
                origin = real.origin

            module = real.loader.create_module(Spec())
            d = vars(module)
            assert d["__file__"] == real.origin
            # What a new module object starts with stays.
            assert d["__loader__"] is None and d["__package__"] is None
            assert "__path__" not in d
            real.loader.exec_module(module)
            assert sys.modules["Corvanta"] is module
            assert module.EvaRegEffect.__module__ == "Corvanta"
            """
        )

    @pytest.mark.parametrize(
        "locations, path", [("None", "absent"), ("['here']", ["here"]), ("[]", [])])
    def test_spec_values_copied(self, run_python, locations, path):
        run_python(
            f"""
            import importlib.util
            real = importlib.util.find_spec("Corvanta")
            marker = object()

            class Spec:
                name = "some.Corvanta"
                loader = marker
                origin = real.origin
                parent = "elsewhere"
                submodule_search_locations = {locations}

            module = real.loader.create_module(Spec())
            d = vars(module)
            assert d["__name__"] == "some.Corvanta"
            assert d["__loader__"] is marker
            assert d["__file__"] == real.origin
            assert d["__package__"] == "elsewhere"
            assert d.get("__path__", "absent") == {path!r}, d.get("__path__")
            """
        )

    def test_spec_attribute_failing_otherwise(self, run_python):
        run_python(
            """
            import importlib.util
            real = importlib.util.find_spec("Corvanta")

            class Spec:
                name = "Corvanta"
                origin = real.origin
                @property
                def parent(self):
                    raise KeyError("parent broken")

            try:
                real.loader.create_module(Spec())
            except KeyError as e:
                assert e.args == ("parent broken",)
            else:
                raise AssertionError("create accepted a broken spec")
            import Corvanta
            assert Corvanta.EvaRegEffect.__name__ == "EvaRegEffect"
            """
        )


# Each row breaks one statement of the load, then undoes the damage; the next
# import must run the whole load again.
FAILED_LOADS = [
    pytest.param(
        "import sklearn.svm; saved = sklearn.svm.SVR; del sklearn.svm.SVR",
        "sklearn.svm.SVR = saved",
        "ImportError", "cannot import name SVR", 15, id="no-SVR"),
    pytest.param(
        "import sklearn.preprocessing as p; saved = p.MinMaxScaler; del p.MinMaxScaler",
        "p.MinMaxScaler = saved",
        "ImportError", "cannot import name MinMaxScaler", 16, id="no-MinMaxScaler"),
    pytest.param(
        """
        class Block:
            def find_spec(self, name, path=None, target=None):
                if name == "numpy":
                    raise ModuleNotFoundError("No module named 'numpy'")
        blocker = Block()
        sys.meta_path.insert(0, blocker)
        """,
        "sys.meta_path.remove(blocker)",
        "ModuleNotFoundError", "No module named 'numpy'", 13, id="no-numpy"),
    pytest.param(
        """
        class Block:
            def find_spec(self, name, path=None, target=None):
                if name == "matplotlib.pyplot":
                    raise ModuleNotFoundError("No module named 'matplotlib.pyplot'")
        blocker = Block()
        sys.meta_path.insert(0, blocker)
        """,
        "sys.meta_path.remove(blocker)",
        "ModuleNotFoundError", "No module named 'matplotlib.pyplot'", 14, id="no-pyplot"),
    pytest.param(
        """
        import warnings
        import numpy, matplotlib.pyplot, sklearn.svm, sklearn.preprocessing
        saved = warnings.filterwarnings
        def filterwarnings(*args):
            raise LookupError("filter refused")
        warnings.filterwarnings = filterwarnings
        """,
        "warnings.filterwarnings = saved",
        "LookupError", "filter refused", 19, id="filterwarnings-raises"),
    pytest.param(
        """
        import matplotlib.pyplot as plt
        saved = plt.rcParams
        class Params(dict):
            def __setitem__(self, key, value):
                if key == "font.sans-serif":
                    raise KeyError("no fonts")
        plt.rcParams = Params()
        """,
        "plt.rcParams = saved",
        "KeyError", "'no fonts'", 22, id="font-list"),
    pytest.param(
        """
        import matplotlib.pyplot as plt
        saved = plt.rcParams
        class Params(dict):
            def __setitem__(self, key, value):
                if key == "axes.unicode_minus":
                    raise KeyError("no minus")
        # The real settings, since the load reads font.family before line 23.
        plt.rcParams = Params(saved)
        """,
        "plt.rcParams = saved",
        "KeyError", "'no minus'", 23, id="unicode-minus"),
    pytest.param(
        "import builtins; saved = builtins.enumerate; del builtins.enumerate",
        "builtins.enumerate = saved",
        "NameError", "name 'enumerate' is not defined", 1, id="no-enumerate"),
]


@pytest.mark.parametrize("breaks, repairs, exc_name, message, line", FAILED_LOADS)
def test_failed_load_then_success(run_python, breaks, repairs, exc_name, message, line):
    # tokenize before a case breaks builtins: 3.13's traceback imports it lazily.
    code = "import sys, tokenize, traceback, warnings\n" + textwrap.dedent(breaks) + textwrap.dedent(
        f"""
        try:
            import Corvanta
        except Exception as e:
            assert type(e).__name__ == {exc_name!r}, repr(e)
            assert str(e) == {message!r}, str(e)
            entries = [(f.filename, f.lineno, f.name)
                       for f in traceback.extract_tb(e.__traceback__)]
            assert [e for e in entries if e[0] == "Corvanta"] == [
                ("Corvanta", {line}, "init Corvanta")], entries
        else:
            raise AssertionError("load succeeded")
        assert "Corvanta" not in sys.modules
        """
    ) + textwrap.dedent(repairs) + textwrap.dedent(
        """
        warnings.resetwarnings()
        import Corvanta
        # The whole load ran again: the filter is back in front.
        assert warnings.filters[0] == ("ignore", None, Warning, None, 0), warnings.filters
        import numpy as np, sklearn.svm
        assert Corvanta.SVR is sklearn.svm.SVR
        assert list(Corvanta.EvaRegEffect(np.ones(2), np.zeros(2), ["MAE"])) == [1.0]
        assert Corvanta.__doc__.startswith("\\nSVM")
        print("ok")
        """
    )
    assert run_python(code).stdout == "ok\n"


@pytest.mark.parametrize("breaks, repairs, exc_name, message, line", FAILED_LOADS)
def test_failed_load_under_another_name_leaves_no_entry(run_python, breaks, repairs, exc_name,
                                                        message, line):
    # Loaded through a spec of another name, no import system removes the
    # "Corvanta" entry the load made: the module must take it back itself.
    # tokenize before a case breaks builtins: 3.13's traceback imports it lazily.
    code = "import importlib.util, sys, tokenize, traceback\n" + textwrap.dedent(breaks) + textwrap.dedent(
        f"""
        origin = importlib.util.find_spec("Corvanta").origin
        spec = importlib.util.spec_from_file_location("pkg.Corvanta", origin)
        broken = importlib.util.module_from_spec(spec)
        try:
            spec.loader.exec_module(broken)
        except Exception as e:
            assert type(e).__name__ == {exc_name!r}, repr(e)
            assert str(e) == {message!r}, str(e)
            entries = [(f.filename, f.lineno, f.name)
                       for f in traceback.extract_tb(e.__traceback__)]
            assert ("Corvanta", {line}, "init Corvanta") in entries, entries
        else:
            raise AssertionError("load succeeded")
        assert "Corvanta" not in sys.modules, sys.modules["Corvanta"]
        assert "pkg.Corvanta" not in sys.modules
        """
    ) + textwrap.dedent(repairs) + textwrap.dedent(
        """
        import Corvanta
        assert Corvanta is not broken
        assert sys.modules["Corvanta"] is Corvanta
        # Complete: every global of a load, and both functions work.
        assert set(vars(Corvanta)) >= {
            "np", "plt", "SVR", "MinMaxScaler", "Dict", "Tuple", "Optional", "List",
            "warnings", "Corvanta", "EvaRegEffect", "__test__"}, sorted(vars(Corvanta))
        import numpy as np
        assert list(Corvanta.EvaRegEffect(np.ones(2), np.zeros(2), ["MAE"])) == [1.0]
        try:
            Corvanta.Corvanta(None, None)
        except ValueError as e:
            assert str(e) == "输入数据X不能为空"
        print("ok")
        """
    )
    assert run_python(code).stdout == "ok\n"


def test_failed_load_keeps_nothing_it_looked_up(run_python):
    # The lookups of lines 19 and 22 remember what they found; a failed load
    # forgets it with the module.
    code = """
        import gc, sys, warnings, weakref
        import numpy, sklearn.svm, sklearn.preprocessing
        import matplotlib.pyplot as plt

        class Filter:
            def __call__(self, *args):
                pass

        class Params(dict):
            def __setitem__(self, key, value):
                raise KeyError("refused")

        saved = warnings.filterwarnings, plt.rcParams
        warnings.filterwarnings, plt.rcParams = Filter(), Params()
        looked_up = [weakref.ref(warnings.filterwarnings), weakref.ref(plt.rcParams)]
        try:
            import Corvanta
        except KeyError:
            pass
        else:
            raise AssertionError("load succeeded")
        warnings.filterwarnings, plt.rcParams = saved
        gc.collect()
        assert [ref() for ref in looked_up] == [None, None], [ref() for ref in looked_up]
        import Corvanta
        print("ok")
        """
    assert run_python(code).stdout == "ok\n"


def test_module_level_names_do_not_change_the_cached_builtins(capsys, monkeypatch):
    # print is fetched once at load: neither a global nor a new builtin is used.
    calls = []
    monkeypatch.setattr(builtins, "print", lambda *a, **k: calls.append(a))
    monkeypatch.setattr(Corvanta, "print", lambda *a, **k: calls.append(a), raising=False)
    result = Corvanta.EvaRegEffect(numpy.ones(2), numpy.ones(2), ["bogus"])
    monkeypatch.undo()
    assert calls == []
    assert capsys.readouterr().out == "警告: 未知的评价指标 bogus\n"
    assert numpy.isnan(result[0])
