"""The fonts shipped for Chinese text in figures: the subset holds the common
character set and every text of the sources, the load registers it without
touching anything else, the module's figures and the user's own draw real
glyphs, the module's figures look as they did with the figure-text-only
subset, and a missing font file fails the import.

Runs on a machine without any CJK font: that is the case the fonts are for.
"""

import importlib.util
import json
import os
import shutil
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest
from fontTools.ttLib import TTFont

import Corvanta

ROOT = Path(__file__).resolve().parent.parent
FONT_DIR = Path(Corvanta.__file__).parent / "Corvanta-fonts"
FAMILY = "Corvanta Sans SC"
FILES = {"normal": "CorvantaSansSC-Regular.ttf", "bold": "CorvantaSansSC-Bold.ttf"}
# The fonts shipped before the common set: the figure texts' characters only.
FIGURE_TEXT_FONTS = ROOT / "tests" / "data" / "figure-text-fonts"


def load_tool():
    spec = importlib.util.spec_from_file_location(
        "make_font_subset", ROOT / "tools" / "make_font_subset.py")
    tool = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(tool)
    return tool


def cmap_chars(path):
    return {chr(code) for code in TTFont(path)["cmap"].getBestCmap()}


def run_child(code, cwd, check=True):
    proc = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        capture_output=True, text=True, cwd=cwd, timeout=300,
        env=dict(os.environ, MPLBACKEND="Agg"))
    if check:
        assert proc.returncode == 0, f"stdout:\n{proc.stdout}\nstderr:\n{proc.stderr}"
    return proc


# One call with figures in a fresh interpreter, warnings shown. It reports
# every text the four figures draw (with its weight), every warning, and
# matplotlib's own answer to which font file each character is drawn from.
DRAW = """
    import hashlib, json, sys, warnings
    import numpy as np
    import matplotlib.pyplot as plt
    from matplotlib import _text_helpers, font_manager, text as mtext
    import Corvanta
    warnings.resetwarnings()
    warnings.simplefilter("always")
    # LayoutItem's glyph_idx became glyph_index in matplotlib 3.11 (layout by libraqm).
    def glyph_index(item):
        return item.glyph_index if hasattr(item, "glyph_index") else item.glyph_idx

    t = np.linspace(0.0, 3.0, 40)
    X = np.column_stack([t, np.cos(t)])
    Y = 5.0 + 2.0 * t + np.sin(3.0 * t)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        Corvanta.Corvanta(X, Y, {"figflag": True})
    digests = []
    for i in range(1, 5):
        with open(f"figure/图{i}.png", "rb") as png:
            digests.append(hashlib.sha256(png.read()).hexdigest())

    texts = []
    for num in plt.get_fignums():
        for artist in plt.figure(num).findobj(mtext.Text):
            if artist.get_text() and artist.get_visible():
                texts.append((artist.get_text(), artist.get_fontproperties()))
    drawn = []
    for string, prop in texts:
        # The same font list and per-glyph layout that the Agg renderer uses.
        fonts = font_manager.get_font(font_manager.fontManager._find_fonts_by_props(prop))
        glyphs = {item.char: (item.ft_object.fname, glyph_index(item) != 0)
                  for item in _text_helpers.layout(string, fonts) if not item.char.isspace()}
        drawn.append({"text": string, "weight": prop.get_weight(), "glyphs": glyphs})
    with open("result.json", "w") as out:
        json.dump({"drawn": drawn, "digests": digests,
                   "warnings": [f"{w.category.__name__}: {w.message}" for w in caught]}, out)
"""


# The four figures of one call, saved by the module at its 300 dpi, with
# FreeType's hinting mode set as given; records a digest of each figure's pixels.
PIXELS = """
    import hashlib, json, os, sys
    import numpy as np
    import matplotlib
    import matplotlib.image
    from matplotlib import font_manager, ft2font
    matplotlib.rcParams["text.hinting"] = sys.argv[1]
    import Corvanta

    t = np.linspace(0.0, 3.0, 40)
    X = np.column_stack([t, np.cos(t)])
    Y = 5.0 + 2.0 * t + np.sin(3.0 * t)
    Corvanta.Corvanta(X, Y, {"figflag": True})
    pixels = [matplotlib.image.imread(f"figure/图{i}.png") for i in range(1, 5)]
    fonts = {os.path.basename(f.fname): len(ft2font.FT2Font(f.fname).get_charmap())
             for f in font_manager.fontManager.ttflist if f.name == "Corvanta Sans SC"}
    with open("result.json", "w") as out:
        json.dump({"fonts": fonts, "pixels": [[p.shape, hashlib.sha256(p.tobytes()).hexdigest()]
                                              for p in pixels]}, out)
"""
HINTINGS = ["no_hinting", "native"]


def site_with_figure_text_fonts(directory):
    """A copy of the extension beside the figure-text-only fonts."""
    site = directory / "site"
    site.mkdir()
    shutil.copy(Corvanta.__file__, site)
    shutil.copytree(FIGURE_TEXT_FONTS, site / "Corvanta-fonts")
    return site


def draw_runs(directory):
    """Two DRAW runs, each in a fresh interpreter and directory, and a PIXELS
    run per hinting mode with the shipped fonts and with the figure-text-only
    ones. They run at the same time, as none depends on another."""
    site = site_with_figure_text_fonts(directory)
    plain = dict(os.environ, MPLBACKEND="Agg")
    before = dict(plain, PYTHONPATH=os.pathsep.join(
        [str(site), *filter(None, [os.environ.get("PYTHONPATH")])]))
    jobs = [(f"draw-{n}", [DRAW], plain) for n in range(2)]
    jobs += [(f"{fonts}-{hinting}", [PIXELS, hinting], env)
             for hinting in HINTINGS for fonts, env in (("shipped", plain), ("before", before))]
    runs = []
    for name, (code, *args), env in jobs:
        cwd = directory / name
        cwd.mkdir()
        runs.append((name, cwd, subprocess.Popen(
            [sys.executable, "-c", textwrap.dedent(code), *args], cwd=cwd, env=env,
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)))
    results = {}
    try:
        for name, cwd, proc in runs:
            stdout, stderr = proc.communicate(timeout=300)
            assert proc.returncode == 0, f"{name} stdout:\n{stdout}\nstderr:\n{stderr}"
            results[name] = json.loads((cwd / "result.json").read_text())
    finally:
        for _, _, proc in runs:
            if proc.poll() is None:
                proc.kill()
                proc.communicate()
    return results


@pytest.fixture(scope="module")
def drawing(run_once):
    # Drawn once per session, also when its tests run on several workers.
    return run_once("font-drawing", draw_runs)


def is_cjk(ch):
    return "\u4e00" <= ch <= "\u9fff"


# ---------------------------------------------------------------- the subset


# Common traditional characters that GB 2312 lacks, all in Big5 level 1.
TRADITIONAL = "預測體積們這個國學會時說關東經過電對開門長與愛臺灣變數據樣訓練誤圖"


@pytest.mark.parametrize("reader, count, hanzi, inside, outside", [
    # The standards' counts. GB 2312: 6,763 hanzi (3,755 + 3,008) and 682
    # other characters; outside it, a GBK-only hanzi.
    ("gb2312_chars", 7445, 6763, "啊座亍齄、￥ā┋", "丂"),
    # Big5 level 1: 5,401 hanzi, 0xA440 (一) to 0xC67E (籲); outside it, the
    # first hanzi of level 2 (0xC940), another of level 2 and a kana of the
    # area between the levels (0xC6A1).
    ("big5_level1_chars", 5401, 5401, "一籲" + TRADITIONAL, "乂丏ヾ"),
], ids=["gb2312", "big5-level-1"])
def test_character_set_is_read_in_full(reader, count, hanzi, inside, outside):
    chars = getattr(load_tool(), reader)()
    assert len(chars) == count
    assert sum(is_cjk(ch) for ch in chars) == hanzi
    assert set(inside) <= chars
    assert not set(outside) & chars


@pytest.mark.shared_run("font-drawing")
def test_subset_holds_the_common_set_and_every_text_of_the_sources(drawing):
    tool = load_tool()
    needed = set(tool.needed_chars())
    # What the script would put in from the sources as they are now: a text
    # with a new character fails here until the fonts are regenerated.
    for weight, name in FILES.items():
        assert cmap_chars(ROOT / "fonts" / name) == needed, weight
    assert tool.gb2312_chars() <= needed
    assert tool.big5_level1_chars() <= needed
    assert {chr(c) for c in range(0x3000, 0x3040)} | {"！", "～", "｟", "｠", "￠", "￦"} <= needed
    drawn = {ch for item in drawing["draw-0"]["drawn"] for ch in item["text"]}
    assert sum(is_cjk(ch) for ch in drawn) > 30 and drawn <= needed


@pytest.mark.parametrize("file", FILES.values())
def test_shipped_and_installed_fonts_hold_traditional_characters(file):
    # Users' own figures with common traditional text draw real glyphs.
    for font in (ROOT / "fonts" / file, FONT_DIR / file):
        assert set("一籲" + TRADITIONAL) <= cmap_chars(font), font


@pytest.mark.parametrize("source, literals", [
    ('f("甲");', ["甲"]),
    ('// f("甲");\n', []),
    ('/* "甲"\n "乙" */ f("丙");', ["丙"]),
    ('f("甲"); // "乙"', ["甲"]),
    ('f("甲//乙");', ["甲//乙"]),
    (r'f("甲\"乙", "\n丙\t");', ['甲"乙', "\n丙\t"]),
    (r'f("\u4e01\U00004E01\x41\101");', ["丁丁AA"]),
    ("f('\"', \"甲\");", ["甲"]),
    ("int n = 1'000; f(\"甲\");", ["甲"]),
    ('f(R"x(甲")乙)x", u8"丙", L"丁");', ['甲")乙', "丙", "丁"]),
    ('#include "ref.h"\nf("甲"\n  "乙");', ["ref.h", "甲", "乙"]),
], ids=["plain", "line-comment", "block-comment", "trailing-comment", "slashes-inside",
        "escapes", "numeric-escapes", "char-literal-quote", "digit-separator", "raw-and-prefixed",
        "include-and-adjacent"])
def test_literals_of_a_source_text(source, literals):
    assert load_tool().literals_of(source) == literals


def test_sources_are_read_from_every_folder(tmp_path):
    tool = load_tool()
    src = tmp_path / "src"
    (src / "search" / "deep").mkdir(parents=True)
    (src / "figures").mkdir()
    (src / "figures" / "a.cpp").write_text('const Text t{"甲"};  // "乙"\n', encoding="utf-8")
    (src / "search" / "b.h").write_text('#define T "丙"\n', encoding="utf-8")
    (src / "search" / "deep" / "c.cpp").write_text('f("丁\\n");\n', encoding="utf-8")
    (src / "search" / "notes.txt").write_text('"戊"\n', encoding="utf-8")
    assert tool.source_literals(src) == ["甲", "丙", "丁\n"]
    assert tool.source_chars(src) == {"甲", "丙", "丁"}
    assert {"甲", "丙", "丁"} <= set(tool.needed_chars(src))


@pytest.mark.skipif(not os.environ.get("CORVANTA_NOTO_DIR"),
                    reason="CORVANTA_NOTO_DIR names no unpacked fonts-noto-cjk")
def test_regeneration_gives_the_shipped_bytes(tmp_path):
    # The fonts were made from these sources by the one command of the script.
    subprocess.run([sys.executable, str(ROOT / "tools" / "make_font_subset.py"),
                    os.environ["CORVANTA_NOTO_DIR"], "--out", str(tmp_path)],
                   check=True, capture_output=True, timeout=600)
    for name in FILES.values():
        assert (tmp_path / name).read_bytes() == (ROOT / "fonts" / name).read_bytes(), name


@pytest.mark.parametrize("weight, file, os2_weight", [
    ("Regular", FILES["normal"], 400), ("Bold", FILES["bold"], 700)])
def test_font_files_carry_their_own_name_and_the_licence(weight, file, os2_weight):
    font = TTFont(ROOT / "fonts" / file)
    name = font["name"]
    assert name.getDebugName(1) == FAMILY and name.getDebugName(2) == weight
    # A Modified Version must not present itself under the original's name.
    for name_id in (1, 3, 4, 6, 16, 17):
        for record in name.names:
            if record.nameID == name_id:
                assert "Noto" not in record.toUnicode() and "Source" not in record.toUnicode()
    assert "Open Font License" in name.getDebugName(13)
    assert "Adobe" in name.getDebugName(0)
    assert font["OS/2"].usWeightClass == os2_weight
    assert "glyf" in font and "CFF " not in font
    assert (ROOT / "fonts" / file).read_bytes() == (FONT_DIR / file).read_bytes()
    assert "SIL OPEN FONT LICENSE Version 1.1" in (FONT_DIR / "OFL.txt").read_text()


# ---------------------------------------------------------------- drawing


@pytest.mark.shared_run("font-drawing")
def test_figures_draw_without_missing_glyph_warnings(drawing):
    assert drawing["draw-0"]["warnings"] == []
    assert drawing["draw-0"]["drawn"], "no text found on the figures"


@pytest.mark.shared_run("font-drawing")
def test_every_character_is_drawn_from_a_font_that_has_it(drawing):
    chinese = 0
    for item in drawing["draw-0"]["drawn"]:
        for ch, (fname, found) in item["glyphs"].items():
            assert found, (item["text"], ch, fname)
            if is_cjk(ch):
                chinese += 1
                # Bold titles and labels take the bold face, the legends the regular one.
                expected = FILES["bold" if item["weight"] in ("bold", 700) else "normal"]
                assert Path(fname) == FONT_DIR / expected, (item["text"], ch)
            else:
                assert "DejaVuSans" in Path(fname).name, (item["text"], ch)
    assert chinese > 50


@pytest.mark.shared_run("font-drawing")
def test_figure_files_are_the_same_bytes_on_every_run(drawing):
    assert drawing["draw-0"]["digests"] == drawing["draw-1"]["digests"]


@pytest.mark.shared_run("font-drawing")
@pytest.mark.parametrize("hinting", HINTINGS)
def test_figures_are_pixel_identical_to_those_of_the_figure_text_fonts(drawing, hinting):
    # FreeType's autohinter, matplotlib's default, fits a CJK glyph to zones
    # measured on reference characters of the whole font, which the earlier
    # subset lacked; without it the glyphs the figures draw must come out the same.
    shipped, before = drawing[f"shipped-{hinting}"], drawing[f"before-{hinting}"]
    # Each run drew with the fonts it was meant to.
    for run, directory in ((shipped, ROOT / "fonts"), (before, FIGURE_TEXT_FONTS)):
        assert run["fonts"] == {name: len(cmap_chars(directory / name)) for name in FILES.values()}
    assert shipped["pixels"] == before["pixels"]


# Runs in a fresh interpreter after the import, warnings shown. For each
# weight: the font file and glyph that matplotlib's own lookup (the font list
# and per-glyph fallback the Agg renderer uses) finds for each character of
# argv[1], the whole set; whether each character of argv[2], drawn alone, comes out as the
# missing-glyph box; and the warnings of a figure of the user's own.
LOOKUP = """
    import json, sys, warnings
    from pathlib import Path
    import numpy as np
    import matplotlib.pyplot as plt
    from matplotlib import _text_helpers, font_manager
    import Corvanta
    warnings.resetwarnings()
    warnings.simplefilter("always")
    # LayoutItem's glyph_idx became glyph_index in matplotlib 3.11 (layout by libraqm).
    def glyph_index(item):
        return item.glyph_index if hasattr(item, "glyph_index") else item.glyph_idx

    def pixels(text, weight):
        fig = plt.figure(figsize=(1.0, 0.5), dpi=60)
        fig.text(0.5, 0.5, text, fontsize=20, fontweight=weight, ha="center", va="center")
        fig.canvas.draw()
        data = np.asarray(fig.canvas.buffer_rgba())[..., 0].copy()
        plt.close(fig)
        return data

    every, sample, box_char = sys.argv[1:]
    result = {"found": {}, "boxes": {}}
    for weight in ("normal", "bold"):
        prop = font_manager.FontProperties(weight=weight)
        fonts = font_manager.get_font(font_manager.fontManager._find_fonts_by_props(prop))
        # One character at a time: a combining mark would join its neighbour's cluster.
        result["found"][weight] = [
            (item.char, item.ft_object.fname, glyph_index(item) != 0)
            for ch in every for item in _text_helpers.layout(ch, fonts)]
        box = pixels(box_char, weight)
        result["boxes"][weight] = [ch for ch in sample if np.array_equal(pixels(ch, weight), box)]
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        fig, ax = plt.subplots()
        ax.set_title("房价预测", fontweight="bold")
        ax.set_xlabel(sample[:40])
        ax.plot([1, 2], [3, 4], label=sample[40:80])
        ax.legend()
        fig.savefig("own.png", dpi=50)
    result["warnings"] = [str(w.message) for w in caught]
    json.dump(result, sys.stdout)
"""
# Outside the set: matplotlib draws it as the box of the first font.
NOT_IN_SET = "丂"


def set_sample():
    """An example title, the ends of the two levels of GB 2312's hanzi, common
    traditional characters, and every 40th character of the whole set."""
    every = load_tool().needed_chars()
    return "房价预测啊座亍齄" + TRADITIONAL + "".join(every[::40])


def test_whole_set_is_found_by_matplotlibs_own_lookup_and_a_sample_draws(tmp_path):
    every = "".join(load_tool().needed_chars())
    sample = set_sample()
    assert NOT_IN_SET not in every and len(sample) > 150
    proc = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(LOOKUP), every, sample, NOT_IN_SET],
        capture_output=True, text=True, cwd=tmp_path, timeout=300,
        env=dict(os.environ, MPLBACKEND="Agg"))
    assert proc.returncode == 0, proc.stderr
    result = json.loads(proc.stdout)
    for weight, found in result["found"].items():
        assert "".join(ch for ch, _, _ in found) == every
        assert [ch for ch, _, has in found if not has] == [], weight
        shipped = FONT_DIR / FILES[weight]
        # What DejaVu Sans has comes from it, the rest from the shipped font.
        assert {Path(f).name for _, f, _ in found} == {
            Path(shipped).name, "DejaVuSans-Bold.ttf" if weight == "bold" else "DejaVuSans.ttf"}
        assert all(Path(f) == shipped for ch, f, _ in found if is_cjk(ch)), weight
        assert result["boxes"][weight] == [], weight
    assert result["warnings"] == []


# ---------------------------------------------------------------- the load


def test_load_registers_the_fonts_and_changes_nothing_else(tmp_path):
    out = run_child(
        f"""
        import json, os
        import matplotlib
        from matplotlib import font_manager
        matplotlib.rcParams["font.family"] = ["serif", "monospace"]
        before = {{k: v for k, v in matplotlib.rcParams.items()}}
        cache = matplotlib.get_cachedir()
        stamps = {{n: os.stat(os.path.join(cache, n)).st_mtime_ns for n in os.listdir(cache)}}
        fonts = list(font_manager.fontManager.ttflist)
        import Corvanta
        after = dict(matplotlib.rcParams)
        changed = sorted(k for k in after if after[k] != before[k])
        added = [(f.name, f.weight, f.fname) for f in font_manager.fontManager.ttflist
                 if f not in fonts]
        stamps_after = {{n: os.stat(os.path.join(cache, n)).st_mtime_ns
                        for n in os.listdir(cache)}}
        print(json.dumps({{"changed": changed, "family": after["font.family"],
                          "sans": after["font.sans-serif"], "added": added,
                          "cache_same": stamps == stamps_after}}))
        """, tmp_path)
    result = json.loads(out.stdout)
    assert result["changed"] == ["axes.unicode_minus", "font.family", "font.sans-serif"]
    assert result["family"] == ["serif", "monospace", FAMILY]
    assert result["sans"] == ["SimHei", "Microsoft YaHei", "DejaVu Sans"]
    assert sorted(result["added"]) == sorted(
        [[FAMILY, 400, str(FONT_DIR / FILES["normal"])],
         [FAMILY, 700, str(FONT_DIR / FILES["bold"])]])
    assert result["cache_same"], "the font cache was rewritten"


def test_family_already_listed_is_not_added_twice(tmp_path):
    out = run_child(
        f"""
        import matplotlib
        matplotlib.rcParams["font.family"] = ["{FAMILY}", "sans-serif"]
        import Corvanta
        print(matplotlib.rcParams["font.family"])
        """, tmp_path)
    assert out.stdout.strip() == str([FAMILY, "sans-serif"])


@pytest.mark.parametrize("family, expected", [
    ("serif", ["serif", FAMILY]),
    (FAMILY, [FAMILY]),
], ids=["other", "the-family"])
def test_a_str_family_counts_as_one_entry(tmp_path, family, expected):
    # matplotlib's validation makes a list of a str; set past it, the str stays.
    out = run_child(
        f"""
        import matplotlib
        dict.__setitem__(matplotlib.rcParams, "font.family", {family!r})
        assert matplotlib.rcParams["font.family"] == {family!r}
        import Corvanta
        print(matplotlib.rcParams["font.family"])
        """, tmp_path)
    assert out.stdout.strip() == str(expected)


@pytest.mark.parametrize("fonts_beside", ["real-file", "link"])
def test_fonts_are_found_beside_the_real_file_of_a_linked_extension(tmp_path, fonts_beside):
    # An install layout that links the extension from another directory.
    name = Path(Corvanta.__file__).name
    real, linked = tmp_path / "real", tmp_path / "linked"
    real.mkdir()
    linked.mkdir()
    shutil.copy(Corvanta.__file__, real)
    (linked / name).symlink_to(real / name)
    shutil.copytree(FONT_DIR, (real if fonts_beside == "real-file" else linked) / "Corvanta-fonts")
    proc = run_child(
        f"""
        import importlib.util
        from matplotlib import font_manager
        spec = importlib.util.spec_from_file_location("Corvanta", {str(linked / name)!r})
        try:
            spec.loader.exec_module(importlib.util.module_from_spec(spec))
        except ImportError as exc:
            print("ImportError", exc.path)
        else:
            print("loaded", sorted(f.fname for f in font_manager.fontManager.ttflist
                                   if f.name == {FAMILY!r}))
        """, tmp_path)
    installed = real / "Corvanta-fonts"
    if fonts_beside == "real-file":
        assert proc.stdout.strip() == "loaded " + str(sorted(
            str(installed / file) for file in FILES.values()))
    else:
        # A font missing beside the real file fails the import, as in any install.
        assert proc.stdout.strip() == f"ImportError {installed / FILES['normal']}"


def broken_font(directory):
    (directory / FILES["normal"]).write_bytes(b"not a font at all" * 20)


def empty_font(directory):
    (directory / FILES["normal"]).write_bytes(b"")


def directory_font(directory):
    (directory / FILES["normal"]).unlink()
    (directory / FILES["normal"]).mkdir()


def no_bold(directory):
    (directory / FILES["bold"]).unlink()


@pytest.mark.parametrize("spoil, bad, cause", [
    (None, "normal", "FileNotFoundError"),
    (no_bold, "bold", "FileNotFoundError"),
    (broken_font, "normal", "RuntimeError"),
    (empty_font, "normal", "RuntimeError"),
    (directory_font, "normal", "IsADirectoryError"),
], ids=["no-font-directory", "no-bold-file", "garbage", "empty", "directory"])
def test_unusable_font_file_fails_the_import_at_line_22(tmp_path, spoil, bad, cause):
    # A copy of the extension in a directory of its own, with spoiled fonts beside it.
    site = tmp_path / "site"
    site.mkdir()
    shutil.copy(Corvanta.__file__, site)
    if spoil is not None:
        shutil.copytree(FONT_DIR, site / "Corvanta-fonts")
        spoil(site / "Corvanta-fonts")
    bad_path = site / "Corvanta-fonts" / FILES[bad]
    proc = run_child(
        f"""
        import traceback, importlib.util
        import matplotlib
        path = {str(site / Path(Corvanta.__file__).name)!r}
        spec = importlib.util.spec_from_file_location("Corvanta", path)
        try:
            spec.loader.exec_module(importlib.util.module_from_spec(spec))
        except ImportError as exc:
            entries = [(f.filename, f.lineno, f.name)
                       for f in traceback.extract_tb(exc.__traceback__)
                       if f.filename == "Corvanta"]
            print(type(exc).__name__)
            print(exc)
            print(exc.name, exc.path)
            print(type(exc.__cause__).__name__)
            print(entries)
            print(matplotlib.rcParams["font.family"])
        """, tmp_path)
    kind, message, attrs, cause_name, entries, family = proc.stdout.splitlines()
    assert kind == "ImportError"
    assert message.startswith(
        f"cannot register the figure font '{bad_path}' with matplotlib: {cause}: ")
    assert attrs == f"Corvanta {bad_path}"
    assert cause_name == cause
    assert entries == str([("Corvanta", 22, "init Corvanta")])
    assert family == str(["sans-serif"])


@pytest.mark.parametrize("spoil", ["del module.__file__", "module.__file__ = None"])
def test_module_without_a_file_location_fails_the_import_at_line_22(tmp_path, spoil):
    proc = run_child(
        f"""
        import importlib.util, traceback
        spec = importlib.util.find_spec("Corvanta")
        module = importlib.util.module_from_spec(spec)
        {spoil}
        try:
            spec.loader.exec_module(module)
        except ImportError as exc:
            print(exc)
            print([(f.filename, f.lineno, f.name) for f in traceback.extract_tb(exc.__traceback__)
                   if f.filename == "Corvanta"])
        """, tmp_path)
    message, entries = proc.stdout.splitlines()
    assert message == "cannot find the figure fonts: the module has no __file__"
    assert entries == str([("Corvanta", 22, "init Corvanta")])
