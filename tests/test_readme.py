"""The Python blocks of the README and of the documentation's pages run as
they stand, each page's in their order in a fresh interpreter, and do what the
text around them says."""

import inspect
import json
import os
import re
import subprocess
import sys
import textwrap
import tomllib
from pathlib import Path

import pytest

import Corvanta

ROOT = Path(__file__).resolve().parent.parent
README = ROOT / "README.md"
DOCS = ROOT / "docs"
# The README first, then every page of the site.
PAGES = [README, *sorted(DOCS.rglob("*.md"))]
EXAMPLES = ROOT / "examples"

# Runs one page's blocks one after another in one namespace, as a reader
# pasting them into one session would. After each block it records what the block printed,
# the open figures and the files under figure/, then runs the checks of every
# marker found in the block.
RUNNER = textwrap.dedent(r"""
    import contextlib, io, json, os, sys, traceback
    import matplotlib.pyplot as plt
    from matplotlib.figure import Figure

    # Nothing here looks at the pixels: save at a fraction of the module's 300 dpi.
    save = Figure.savefig
    def savefig(self, fname, *args, **kwargs):
        if kwargs.get("dpi") == 300:
            kwargs["dpi"] = 30
        return save(self, fname, *args, **kwargs)
    Figure.savefig = savefig

    blocks, checks = json.load(open(sys.argv[1], encoding="utf-8"))
    ns = {"__name__": "__main__"}
    results = []
    for i, block in enumerate(blocks):
        out = io.StringIO()
        entry = {"error": None, "checks": []}
        try:
            with contextlib.redirect_stdout(out):
                exec(compile(block, f"<{sys.argv[3]} block {i}>", "exec"), ns)
        except BaseException:
            entry["error"] = traceback.format_exc()
        entry["stdout"] = out.getvalue()
        entry["figures"] = len(plt.get_fignums())
        entry["files"] = sorted(os.listdir("figure")) if os.path.isdir("figure") else []
        for marker, check in checks.items():
            if marker in block and entry["error"] is None:
                try:
                    exec(check, ns)
                    entry["checks"].append(marker)
                except BaseException:
                    entry["error"] = f"check of {marker!r}:\n" + traceback.format_exc()
        results.append(entry)
    json.dump(results, open(sys.argv[2], "w", encoding="utf-8"), ensure_ascii=False)
""")

# Checks run in the blocks' namespace right after the block that holds the
# marker; an exception or a failed assert fails that block.
CHECKS = {
    # Samples of the test part, predicted again from `info`, give foreData back.
    "scalerY.inverse_transform(": textwrap.dedent("""
        import numpy as np
        assert np.array_equal(YNew, foreData[-5:])
    """),
    "mapflag\": False": textwrap.dedent("""
        import numpy as np
        assert infoRaw["scalerX"] is None and infoRaw["scalerY"] is None
        assert np.array_equal(YNewRaw, foreDataRaw[-5:])
    """),
    "as report:": textwrap.dedent("""
        assert "=== SVM回归预测 ===" in report.getvalue()
    """),
    # The search's final run is the direct call with its choice.
    "CorvantaSearch(X, Y, None,": textwrap.dedent("""
        import numpy as np
        from Corvanta import Corvanta
        best = info["search"]["bestOptions"]
        assert set(best) == {"kernel", "C", "gamma", "epsilon"} and len(info["search"]["candidates"]) == 53
        with contextlib.redirect_stdout(io.StringIO()):
            direct = Corvanta(X, Y, {"figflag": False, **best})
        assert np.array_equal(direct[0], foreData) and np.array_equal(direct[1], foreDataTrain)
        assert round(info["indTest"][4], 4) == 0.5170
    """),
    "CorvantaSearch(X, Y, grid,": textwrap.dedent("""
        assert info["search"]["bestOptions"] == {"C": 0.5, "gamma": 0.2}
    """),
}


def python_blocks(text):
    return re.findall(r"^```python\n(.*?)^```$", text, flags=re.S | re.M)


def page_name(page):
    return page.relative_to(ROOT).as_posix()


def run_blocks(cwd):
    """Each page with Python blocks in an interpreter and a directory of its
    own, the pages side by side; the (block, result) pairs of all of them."""
    env = dict(os.environ, MPLBACKEND="Agg")
    runs = []
    for k, page in enumerate(PAGES):
        blocks = python_blocks(page.read_text(encoding="utf-8"))
        if not blocks:
            continue
        workdir = cwd / f"page{k}"
        workdir.mkdir()
        (workdir / "blocks.json").write_text(json.dumps([blocks, CHECKS]), encoding="utf-8")
        proc = subprocess.Popen(
            [sys.executable, "-c", RUNNER, "blocks.json", "results.json", page_name(page)],
            cwd=workdir, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        runs.append((page, blocks, workdir, proc))
    pairs = []
    for page, blocks, workdir, proc in runs:
        _, stderr = proc.communicate(timeout=600)
        assert proc.returncode == 0, (page_name(page), stderr)
        results = json.loads((workdir / "results.json").read_text(encoding="utf-8"))
        pairs += [(block, dict(result, page=page_name(page))) for block, result in zip(blocks, results)]
    return pairs


@pytest.fixture(scope="module")
def readme_run(run_once):
    """Every Python block of the README and the pages, run once."""
    return run_once("readme", run_blocks)


def blocks_with(run, marker):
    found = [result for block, result in run if marker in block]
    assert found, f"no block holds {marker!r}"
    assert [r["error"] for r in found] == [None] * len(found)
    return found


def test_the_pages_have_the_recipes():
    text = "\n".join(b for page in PAGES for b in python_blocks(page.read_text(encoding="utf-8")))
    for recipe in ['importlib.metadata.version("Corvanta")', "contextlib.redirect_stdout",
                   'plt.close("all")', "scalerX.transform(", "scalerY.inverse_transform(",
                   '"mapflag": False', "CorvantaSearch(X, Y, None,"]:
        assert recipe in text, recipe


@pytest.mark.shared_run("readme")
def test_every_block_runs(readme_run):
    failed = [(result["page"], block, result["error"]) for block, result in readme_run
              if result["error"]]
    assert failed == []
    # Every page with Python blocks ran, the README among them.
    ran = {result["page"] for _, result in readme_run}
    assert ran == {page_name(p) for p in PAGES if python_blocks(p.read_text(encoding="utf-8"))}
    assert "README.md" in ran
    # Every check found its block.
    assert sorted(m for _, r in readme_run for m in r["checks"]) == sorted(CHECKS)


@pytest.mark.shared_run("readme")
def test_quiet_call_prints_nothing(readme_run):
    for result in blocks_with(readme_run, "redirect_stdout"):
        assert result["stdout"] == ""


@pytest.mark.shared_run("readme")
def test_loop_that_closes_leaves_no_figure_open(readme_run):
    for result in blocks_with(readme_run, 'plt.close("all")'):
        assert result["figures"] == 0
        # The figures were drawn, into figure/ below the working directory.
        assert result["files"] == ["图1.png", "图2.png", "图3.png", "图4.png"]


@pytest.mark.shared_run("readme")
def test_version_recipe_prints_the_project_version(readme_run):
    version = tomllib.loads((ROOT / "pyproject.toml").read_text())["project"]["version"]
    (result,) = blocks_with(readme_run, "importlib.metadata.version")
    assert result["stdout"] == version + "\n"


def test_prediction_example_reproduces_the_returned_predictions(tmp_path):
    env = dict(os.environ, MPLBACKEND="Agg")
    proc = subprocess.run(
        [sys.executable, str(EXAMPLES / "predict_new_data.py")],
        cwd=tmp_path, env=env, capture_output=True, text=True, timeout=300,
    )
    assert proc.returncode == 0, proc.stdout + proc.stderr
    lines = proc.stdout.splitlines()
    assert [line.split(":")[0] for line in lines[::2]] == ["mapflag=True", "mapflag=False"]
    assert all("reproduces foreData and foreDataTrain exactly" in line for line in lines[::2])
    assert all(line.startswith("  42 new samples: MAE ") for line in lines[1::2])
    # The training report was kept off the console; no figure was asked for.
    assert "===" not in proc.stdout
    assert not (tmp_path / "figure").exists()



# ------------------------------------------------------------- help in English

FUNCTIONS_PAGE = DOCS / "reference" / "functions.md"


def text_blocks(text):
    return re.findall(r"^```text\n(.*?)^```$", text, flags=re.S | re.M)


def has_cjk(line):
    return any("\u4e00" <= ch <= "\u9fff" for ch in line)


@pytest.mark.parametrize("name", ["Corvanta", "EvaRegEffect", "CorvantaSearch"])
def test_english_help_follows_the_docstring_line_by_line(name):
    function = getattr(Corvanta, name)
    heading = f"{name}{inspect.signature(function)}"
    (block,) = [b for b in text_blocks(FUNCTIONS_PAGE.read_text(encoding="utf-8"))
                if b.startswith(heading + "\n")]
    english = block.splitlines()[2:]
    chinese = inspect.cleandoc(function.__doc__).splitlines()
    assert len(english) == len(chinese)
    for en, zh in zip(english, chinese):
        indent = len(zh) - len(zh.lstrip())
        assert len(en) - len(en.lstrip()) == indent, (en, zh)
        if not has_cjk(zh):
            # Section heads, parameter lines and the example stay as they are.
            assert en == zh
        elif zh.lstrip().startswith("- "):
            # The field lists keep their keys and defaults.
            key = zh.split(":")[0]
            assert en.split(":")[0] == key, (en, zh)
            default = re.search(r"默认(.+)$", zh)
            if default:
                assert en.endswith(f"default {default.group(1)}"), (en, zh)
        else:
            assert not has_cjk(en), en
