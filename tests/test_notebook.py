"""examples/quick_start.ipynb runs in a real IPython kernel with the inline
backend: it prints the report, shows the four figures inline, writes the four
files, runs a parameter search with one progress output and raises nothing."""

import ast
import base64
import contextlib
import io
import json
import re
import sys
import textwrap
from pathlib import Path

import matplotlib.pyplot as plt
import nbclient
import nbformat
import pytest

ROOT = Path(__file__).resolve().parent.parent
NOTEBOOK = ROOT / "examples" / "quick_start.ipynb"
FILES = ["图1.png", "图2.png", "图3.png", "图4.png"]
PNG = b"\x89PNG\r\n\x1a\n"
WIDGET_VIEW = "application/vnd.jupyter.widget-view+json"
WIDGET_STATE = "application/vnd.jupyter.widget-state+json"

# An IPython startup file that makes ipywidgets look uninstalled in the kernel.
NO_WIDGETS = textwrap.dedent("""
    import sys

    class NoWidgets:
        def find_spec(self, name, path=None, target=None):
            if name.split(".")[0] == "ipywidgets":
                raise ModuleNotFoundError(f"No module named {name!r}", name=name)
            return None

    sys.meta_path.insert(0, NoWidgets())
""")

def code_cells(nb):
    return [cell for cell in nb.cells if cell.cell_type == "code"]


def the_cell(nb, text):
    (cell,) = [cell for cell in code_cells(nb) if text in cell.source]
    return cell


def stream(cell, name):
    return "".join(o.text for o in cell.outputs if o.output_type == "stream" and o.name == name)


def result(cell):
    (out,) = [o for o in cell.outputs if o.output_type == "execute_result"]
    return out.data["text/plain"]


@pytest.fixture(params=["widgets", "no-widgets"])
def kernel_env(request, tmp_path, monkeypatch):
    """A kernel of this interpreter, found under a name of its own, with its
    connection files, IPython profile and history in this test's directory,
    so that tests on other workers (and the user's own Jupyter set-up) do not
    meet it. MPLBACKEND is left unset, as in a user's notebook. With and
    without ipywidgets, which decides how the search shows its progress."""
    if request.param == "widgets":
        pytest.importorskip("ipywidgets", reason="ipywidgets (in the test extra) is not installed")
    else:
        startup = tmp_path / "ipython" / "profile_default" / "startup"
        startup.mkdir(parents=True)
        (startup / "00-no-widgets.py").write_text(NO_WIDGETS)
    spec = tmp_path / "jupyter" / "kernels" / "corvanta-test"
    spec.mkdir(parents=True)
    (spec / "kernel.json").write_text(json.dumps({
        "argv": [sys.executable, "-m", "ipykernel_launcher", "-f", "{connection_file}"],
        "display_name": "Corvanta tests", "language": "python"}))
    monkeypatch.setenv("JUPYTER_PATH", str(tmp_path / "jupyter"))
    monkeypatch.setenv("JUPYTER_RUNTIME_DIR", str(tmp_path / "runtime"))
    monkeypatch.setenv("JUPYTER_PLATFORM_DIRS", "1")
    monkeypatch.setenv("IPYTHONDIR", str(tmp_path / "ipython"))
    monkeypatch.delenv("MPLBACKEND", raising=False)
    return "corvanta-test", request.param


@pytest.fixture
def executed(tmp_path, kernel_env):
    """The notebook after a run in a fresh kernel, in a working directory of its own."""
    workdir = tmp_path / "notebook"
    workdir.mkdir()
    nb = nbformat.read(NOTEBOOK, as_version=4)
    client = nbclient.NotebookClient(
        nb, kernel_name=kernel_env[0], timeout=300, startup_timeout=120, allow_errors=True,
        resources={"metadata": {"path": str(workdir)}})
    client.execute()
    return nb, workdir, kernel_env


def call_options(cell):
    """The options dict of the notebook's call of Corvanta, a literal."""
    (call,) = [node for node in ast.walk(ast.parse(cell.source))
               if isinstance(node, ast.Call) and getattr(node.func, "id", None) == "Corvanta"]
    return ast.literal_eval(call.args[2])


def expected_report(options):
    """What the same call prints in this process."""
    from sklearn.datasets import load_diabetes

    from Corvanta import Corvanta

    X, Y = load_diabetes(return_X_y=True)
    out = io.StringIO()
    try:
        with contextlib.redirect_stdout(out):
            Corvanta(X, Y, options)
    finally:
        plt.close("all")
    return out.getvalue()


def test_notebook_is_stored_without_outputs():
    nb = nbformat.read(NOTEBOOK, as_version=4)
    nbformat.validate(nb)
    for cell in code_cells(nb):
        assert (cell.outputs, cell.execution_count) == ([], None), cell.source


def test_notebook_runs_in_a_kernel_with_inline_figures(executed):
    nb, workdir, (_, widgets) = executed
    errors = [(cell.source, o.get("ename"), o.get("evalue"))
              for cell in code_cells(nb) for o in cell.outputs
              if o.output_type == "error" or (o.output_type == "stream" and o.name == "stderr")]
    assert errors == []
    assert all(cell.execution_count for cell in code_cells(nb))

    call = the_cell(nb, "= Corvanta(X, Y,")
    options = call_options(call)
    assert options["figflag"] is True
    report = stream(call, "stdout")
    assert report.startswith("=== SVM回归预测 ===\n")
    assert report.endswith("\n图片已保存到 figure 文件夹\n")
    assert report == expected_report(options)

    # The inline backend shows the four figures the call left open.
    images = [base64.b64decode(o.data["image/png"]) for o in call.outputs
              if o.output_type == "display_data" and "image/png" in o.data]
    assert len(images) == 4 and len(set(images)) == 4
    assert all(image.startswith(PNG) for image in images)
    assert all("image/png" not in o.get("data", {}) for cell in code_cells(nb)
               if cell is not call for o in cell.outputs)

    assert sorted(p.name for p in (workdir / "figure").iterdir()) == FILES
    assert all((workdir / "figure" / name).read_bytes().startswith(PNG) for name in FILES)
    assert result(the_cell(nb, 'os.listdir("figure")')) == repr(FILES)

    assert result(the_cell(nb, "list(info)")) == repr(
        ["model", "scalerX", "scalerY", "YTest", "YTrain", "indTrain", "indTest"])
    assert result(the_cell(nb, "EvaRegEffect(")).startswith("array([")
    # The new-data recipe gives the test predictions back.
    assert result(the_cell(nb, "scalerY.inverse_transform(")).split()[-1] == "True)"

    # The search: its block, then the report of Corvanta called with the best
    # values, which the notebook shows as plain Python numbers.
    search = the_cell(nb, "CorvantaSearch(X, Y,")
    best = ast.literal_eval(result(search))
    assert set(best) == {"C", "gamma"}
    text = stream(search, "stdout")
    assert text.startswith("=== SVM参数搜索 ===\n")
    check_one_progress_output(nb, search, widgets)
    assert f"\n最优参数: {best!r}\n" in text
    assert text.endswith("\n\n" + expected_report({"figflag": False} | best))


def check_one_progress_output(nb, search, widgets):
    """The search's progress is one output of its cell, updated in place, that
    ends at all of the fits: tqdm's widget bar with ipywidgets, else a display
    of the bar's text. No progress reaches the cell's stream."""
    fits = int(re.search(r"拟合次数: (\d+)\n", stream(search, "stdout")).group(1))
    assert "已完成拟合" not in stream(search, "stdout")
    (shown,) = [o for o in search.outputs if o.output_type in ("display_data", "update_display_data")]
    if widgets == "widgets":
        state = nb.metadata.widgets[WIDGET_STATE]["state"]
        box = state[shown.data[WIDGET_VIEW]["model_id"]]
        assert box["model_name"] == "HBoxModel"
        (bar,) = [state[ref.removeprefix("IPY_MODEL_")] for ref in box["state"]["children"]
                  if state[ref.removeprefix("IPY_MODEL_")]["model_name"] == "FloatProgressModel"]
        assert bar["state"]["value"] == bar["state"]["max"] == fits
    else:
        assert set(shown.data) == {"text/plain"}
        assert re.fullmatch(rf"已完成拟合: 100%\|█{{10}}\| {fits}/{fits} \[已用 \d\d:\d\d, 剩余 00:00\]",
                            shown.data["text/plain"]), shown.data["text/plain"]
