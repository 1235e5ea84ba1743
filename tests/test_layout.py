"""The C++ sources stand in floors: no folder under src/ includes, directly or
through others, a folder that includes it back, and the C-API toolkit at the
bottom includes none of the capability folders."""

import pathlib
import re

import pytest

SRC = pathlib.Path(__file__).resolve().parent.parent / "src"
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def folder_includes():
    """{folder: {folders its files include}} from the sources' own includes."""
    graph = {}
    for path in SRC.rglob("*"):
        if path.suffix not in (".h", ".cpp"):
            continue
        folder = path.parent.relative_to(SRC).as_posix()
        used = graph.setdefault(folder, set())
        for name in INCLUDE.findall(path.read_text(encoding="utf-8")):
            target = (path.parent / name).resolve()
            assert target.is_file(), f"{path}: {name}"
            other = target.parent.relative_to(SRC).as_posix()
            if other != folder:
                used.add(other)
    return graph


def cycle(graph):
    """A list of folders that lead back to the first, or None."""
    state = {}

    def visit(node, trail):
        state[node] = "open"
        for nxt in sorted(graph.get(node, ())):
            if state.get(nxt) == "open":
                return trail[trail.index(nxt):] + [nxt]
            if nxt not in state and (found := visit(nxt, trail + [nxt])):
                return found
        state[node] = "done"
        return None

    for node in sorted(graph):
        if node not in state and (found := visit(node, [node])):
            return found
    return None


def test_no_folder_includes_one_that_includes_it_back():
    graph = folder_includes()
    assert cycle(graph) is None, cycle(graph)


def test_the_toolkit_stands_on_nothing_of_the_module():
    assert folder_includes()["capi"] == set()


@pytest.mark.parametrize("graph, found", [
    ({"a": {"b"}, "b": {"c"}, "c": set()}, None),
    ({"a": {"b"}, "b": {"c"}, "c": {"a"}}, ["a", "b", "c", "a"]),
    ({"a": {"b"}, "b": {"b2"}, "b2": {"b"}}, ["b", "b2", "b"]),
])
def test_cycle_finder(graph, found):
    assert cycle(graph) == found
