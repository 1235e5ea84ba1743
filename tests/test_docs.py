"""The documentation site in docs/: it builds with warnings as errors, its
reference agrees with the stub and with what the functions return, and the
README leads into every page."""

import ast
import importlib.util
import re
import shlex
import subprocess
import sys
from pathlib import Path
from urllib.parse import unquote

import numpy as np
import pytest

import Corvanta

ROOT = Path(__file__).resolve().parent.parent
DOCS = ROOT / "docs"
README = ROOT / "README.md"
STUB = ROOT / "Corvanta.pyi"
TOOLS = ["sphinx", "myst_parser", "furo"]


def read(path):
    return path.read_text(encoding="utf-8")


def sh_lines(text):
    return [line for block in re.findall(r"^```sh\n(.*?)^```$", text, flags=re.S | re.M)
            for line in block.splitlines()]


def build_command():
    """The README's command that builds the site, split into its two parts."""
    (line,) = [line for line in sh_lines(read(README)) if "sphinx" in line]
    install, build = line.split(" && ")
    return install, build


# ------------------------------------------------------------------ the build


def test_the_site_builds_with_warnings_as_errors(tmp_path):
    missing = [tool for tool in TOOLS if importlib.util.find_spec(tool) is None]
    if missing:
        pytest.skip(f"the documentation tools are not installed ({', '.join(missing)}; "
                    "the test and docs extras have them)")
    _, build = build_command()
    args = shlex.split(build)
    assert args[:3] == ["python", "-m", "sphinx"] and "-W" in args and args[-2] == "docs"
    # The README's command, into a directory of this test, from a fresh environment.
    out = tmp_path / "html"
    proc = subprocess.run([sys.executable, *args[1:-1], "-E", "-q", str(out)], cwd=ROOT,
                          capture_output=True, text=True, timeout=300)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    for page in DOCS.rglob("*.md"):
        assert (out / page.relative_to(DOCS).with_suffix(".html")).is_file(), page
    # The figures in docs/figures/ are shown by the pages, byte for byte.
    for figure in sorted((DOCS / "figures").glob("*.png")):
        assert (out / "_images" / figure.name).read_bytes() == figure.read_bytes()
    shown = read(out / "guide" / "report-and-figures.html") + read(out / "guide" / "search.html")
    images = re.findall(r'<img [^>]*src="\.\./_images/([^"]+)"', shown)
    assert sorted(unquote(name) for name in images) == ["图1.png", "图2.png", "图3.png", "图4.png", "图5.png"]


def test_ci_builds_the_site_with_the_readmes_command():
    install, build = build_command()
    ci = read(ROOT / ".ci" / "run")
    assert f"{install} && {build}" in ci


# ----------------------------------------------------------------- the README


def links(text):
    return re.findall(r"\]\(([^)\s]+)\)", text)


def slug(heading):
    """The anchor GitHub and MyST give a heading."""
    text = re.sub(r"[^\w\- ]", "", heading.strip().lower().replace("`", ""))
    return text.replace(" ", "-")


def anchors(path):
    lines = read(path).splitlines()
    headings, fence = [], False
    for line in lines:
        if line.startswith("```"):
            fence = not fence
        elif not fence and re.match(r"#{1,6} ", line):
            headings.append(slug(line.lstrip("#")))
    return headings


def test_the_readme_links_resolve():
    for target in links(read(README)):
        if target.startswith("http"):
            continue
        path, _, anchor = target.partition("#")
        dest = ROOT / path if path else README
        assert dest.exists(), target
        if anchor:
            assert anchor in anchors(dest), target


def test_the_readme_leads_into_every_page():
    linked = {(ROOT / target.partition("#")[0]).resolve() for target in links(read(README))}
    pages = {page.resolve() for page in DOCS.rglob("*.md")} - {
        (DOCS / "index.md").resolve(), (DOCS / "benchmarks.md").resolve()}
    assert pages - linked == set()
    assert (ROOT / "benchmarks" / "README.md").resolve() in linked


def test_the_readme_is_a_front_door():
    # The details live in the site; the README stays short enough to read at once.
    assert len(read(README).splitlines()) < 150
    test_command = 'pip install ".[test]" && python -m pytest -q'
    assert test_command in sh_lines(read(README))


# -------------------------------------------------------------- the reference


def stub_tree():
    return ast.parse(read(STUB))


def typed_dict_keys(name):
    (cls,) = [node for node in stub_tree().body if isinstance(node, ast.ClassDef) and node.name == name]
    return [(node.target.id, node.lineno) for node in cls.body if isinstance(node, ast.AnnAssign)]


def tables(text):
    """Each Markdown table as (header cells, first cells of its rows)."""
    found = []
    for block in re.findall(r"((?:^[ \t]*\|.*\|\n)+)", text + "\n", flags=re.M):
        rows = [[cell.strip() for cell in line.strip().strip("|").split("|")] for line in block.splitlines()]
        found.append((rows[0], [row[0] for row in rows[2:]]))
    return found


def keys_of(text, header):
    """The backquoted names in the first column of the tables with this header."""
    cells = [cell for head, first in tables(text) if head == header for cell in first]
    return [name for cell in cells for name in re.findall(r"`([^`]+)`", cell)]


def comment_list(head):
    """The comma-separated names after `head` in the stub's comments, up to the full stop."""
    comments = " ".join(line.split("#", 1)[1].strip() for line in read(STUB).splitlines() if "#" in line)
    return [name.strip() for name in comments.split(head, 1)[1].split(".", 1)[0].split(",")]


@pytest.fixture(scope="module")
def returned():
    """What the functions return on a small problem."""
    import contextlib
    import io
    rng = np.random.default_rng(0)
    X = rng.uniform(-1, 1, size=(40, 2))
    Y = X[:, 0] - X[:, 1]
    with contextlib.redirect_stdout(io.StringIO()):
        _, _, info = Corvanta.Corvanta(X, Y, {"figflag": False})
        _, _, searched = Corvanta.CorvantaSearch(X, Y, {"C": [1.0, 2.0]}, {"figflag": False, "folds": 2})
    return list(info), list(searched["search"])


def test_every_option_is_in_a_table_as_the_stub_has_it():
    one_call = read(DOCS / "guide" / "one-call.md")
    search = read(DOCS / "guide" / "search.md")
    (search_only,) = [no for no, line in enumerate(read(STUB).splitlines(), 1)
                      if "Read by CorvantaSearch only" in line]
    stub = typed_dict_keys("Options")
    assert keys_of(one_call, ["Key", "Default", "Type", "Meaning"]) == [k for k, no in stub if no < search_only]
    assert keys_of(search, ["Key", "Default", "Meaning"]) == [k for k, no in stub if no > search_only]


def test_every_result_key_is_in_a_table_in_the_order_returned(returned):
    info_keys, search_keys = returned
    one_call = read(DOCS / "guide" / "one-call.md")
    search = read(DOCS / "guide" / "search.md")
    assert keys_of(one_call, ["Key", "Content"]) == info_keys
    assert [k for k, _ in typed_dict_keys("Info")] == [*info_keys, "search"]
    assert keys_of(search, ["Key", "Content"]) == search_keys
    assert comment_list("Only in the result of CorvantaSearch:") == search_keys


def test_the_reference_page_names_every_function_option_and_key(returned):
    info_keys, search_keys = returned
    page = read(DOCS / "reference" / "index.md")
    named = set(re.findall(r"`([A-Za-z_]+)", page))
    functions = [node.name for node in stub_tree().body
                 if isinstance(node, ast.FunctionDef) and not node.name.startswith("_")]
    assert functions == ["Corvanta", "EvaRegEffect", "CorvantaSearch"]
    options = [k for k, _ in typed_dict_keys("Options")]
    assert set(functions + options + info_keys + search_keys) - named == set()
    # Each function has its section of English help.
    headings = re.findall(r"^## `(\w+)`$", read(DOCS / "reference" / "functions.md"), flags=re.M)
    assert headings == functions
    assert all(callable(getattr(Corvanta, name)) for name in functions)


# ------------------------------------------------------------ the text blocks


def test_the_report_block_is_what_the_demos_call_prints(tmp_path):
    """The report page's example is the demo's call, as it prints today."""
    import contextlib
    import io

    import matplotlib.pyplot as plt
    from sklearn.datasets import load_diabetes

    page = read(DOCS / "guide" / "report-and-figures.md")
    block = re.findall(r"^```text\n(.*?)^```$", page, flags=re.S | re.M)[0]
    X, Y = load_diabetes(return_X_y=True)
    out = io.StringIO()
    try:
        with contextlib.redirect_stdout(out):
            Corvanta.Corvanta(X, Y)
    finally:
        plt.close("all")
    assert block == out.getvalue()
