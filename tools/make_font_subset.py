"""Regenerates the fonts the module ships for its Chinese figure texts.

The figures' titles, labels and legends are a fixed set of Chinese strings in
src/figures/. Where neither SimHei nor Microsoft YaHei is installed, matplotlib
takes each of their characters from the next font of the sans-serif list that
has it; the module puts a small subset of Noto Sans CJK SC there, holding
exactly the characters of those strings that DejaVu Sans (bundled with
matplotlib, earlier in the list) cannot draw.

Input is Debian's fonts-noto-cjk, unpacked without installing it:

    apt-get download fonts-noto-cjk && dpkg-deb -x fonts-noto-cjk_*.deb /tmp/noto
    python tools/make_font_subset.py /tmp/noto/usr/share/fonts/opentype/noto

The subset is a Modified Version under the SIL Open Font License 1.1, so it
gets a family name of its own (FAMILY) and keeps the original copyright and
licence records. Its CFF outlines are converted to TrueType ones: every
matplotlib backend, including PDF and PS font embedding, handles those. The
output is byte-for-byte reproducible from the same input.
"""

import argparse
import ast
import re
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
FIGURE_SOURCES = ROOT / "src" / "figures"
OUT_DIR = ROOT / "fonts"

FAMILY = "Corvanta Sans SC"
POSTSCRIPT = "CorvantaSansSC"
# Source collection file and output file, per weight.
WEIGHTS = {
    "Regular": ("NotoSansCJK-Regular.ttc", "CorvantaSansSC-Regular.ttf"),
    "Bold": ("NotoSansCJK-Bold.ttc", "CorvantaSansSC-Bold.ttf"),
}
SOURCE_FAMILY = "Noto Sans CJK SC"

# A C++ string literal (no raw strings or escapes beyond the simple ones occur).
_LITERAL = re.compile(r'"((?:[^"\\\n]|\\.)*)"')
# Lines that are comments: their quoted examples are not figure texts.
_COMMENT = re.compile(r"^\s*//")


def source_literals(directory=FIGURE_SOURCES):
    """Every string literal of the C++ sources under `directory`, in file order."""
    texts = []
    for path in sorted(directory.glob("*.cpp")):
        for line in path.read_text(encoding="utf-8").splitlines():
            if _COMMENT.match(line):
                continue
            for match in _LITERAL.finditer(line.split("//", 1)[0]):
                texts.append(ast.literal_eval('"' + match.group(1) + '"'))
    return texts


def is_drawn(text):
    # File paths (figure/图1.png) and the console line the frame prints are
    # the only non-ASCII literals there that no figure draws.
    return not text.endswith(".png") and not text.startswith("\n")


def dejavu_chars():
    """The characters matplotlib's bundled DejaVu Sans has a glyph for."""
    from matplotlib import font_manager, ft2font

    path = font_manager.findfont(
        font_manager.FontProperties(family="DejaVu Sans"), fallback_to_default=False)
    return {chr(code) for code in ft2font.FT2Font(path).get_charmap()}


def needed_chars(texts=None):
    """The characters of the drawn figure texts that DejaVu Sans lacks, sorted."""
    if texts is None:
        texts = [t for t in source_literals() if is_drawn(t)]
    dejavu = dejavu_chars()
    return sorted({ch for text in texts for ch in text} - dejavu)


def _source_face(collection_path):
    from fontTools.ttLib import TTCollection

    collection = TTCollection(str(collection_path))
    for font in collection.fonts:
        if font["name"].getDebugName(1) == SOURCE_FAMILY:
            return font
    sys.exit(f"{collection_path}: no face of the family {SOURCE_FAMILY!r}")


def _to_truetype(font):
    """Replaces the CFF outlines by quadratic TrueType ones."""
    from fontTools.pens.cu2quPen import Cu2QuPen
    from fontTools.pens.ttGlyphPen import TTGlyphPen
    from fontTools.ttLib import newTable

    order = font.getGlyphOrder()
    glyphs = font.getGlyphSet()
    glyf = newTable("glyf")
    glyf.glyphOrder = order
    glyf.glyphs = {}
    for name in order:
        pen = TTGlyphPen(glyphs)
        # Within 1/1000 em; TrueType contours run the other way round.
        glyphs[name].draw(Cu2QuPen(pen, 1.0, reverse_direction=True))
        glyf.glyphs[name] = pen.glyph()
    font["glyf"] = glyf
    font["loca"] = newTable("loca")
    del font["CFF "]
    font.sfntVersion = "\x00\x01\x00\x00"
    font["head"].glyphDataFormat = 0
    maxp = font["maxp"]
    maxp.tableVersion = 0x00010000
    for field in ("maxZones",):
        setattr(maxp, field, 1)
    for field in ("maxTwilightPoints", "maxStorage", "maxFunctionDefs", "maxInstructionDefs",
                  "maxStackElements", "maxSizeOfInstructions", "maxComponentElements",
                  "maxComponentDepth"):
        setattr(maxp, field, 0)
    post = font["post"]
    post.formatType = 3.0


def _rename(font, weight):
    """Gives the subset its own names; copyright and licence records stay."""
    name = font["name"]
    full = FAMILY if weight == "Regular" else f"{FAMILY} {weight}"
    postscript = f"{POSTSCRIPT}-{weight}"
    version = name.getDebugName(5) or ""
    version_number = version.split(";")[0].replace("Version ", "")
    own = {
        1: FAMILY,
        2: weight,
        3: f"{version_number};CORVANTA;{postscript}",
        4: full,
        6: postscript,
        10: f"Subset of {SOURCE_FAMILY} {weight} holding the glyphs of the "
            "Corvanta module's figure texts.",
    }
    keep = {0, 5, 7, 8, 9, 11, 12, 13, 14}
    name.names = [rec for rec in name.names if rec.nameID in keep]
    for name_id, text in own.items():
        name.setName(text, name_id, 3, 1, 0x409)
    name.names.sort(key=lambda rec: (rec.platformID, rec.platEncID, rec.langID, rec.nameID))


def make_subset(collection_path, out_path, weight, chars):
    from fontTools import subset

    font = _source_face(collection_path)
    options = subset.Options()
    options.layout_features = []          # matplotlib does no shaping
    options.drop_tables += ["VORG", "vhea", "vmtx", "BASE", "GDEF", "GPOS", "GSUB"]
    options.name_IDs = ["*"]              # _rename decides which records stay
    options.name_languages = ["*"]
    options.notdef_outline = True
    options.hinting = False
    subsetter = subset.Subsetter(options)
    subsetter.populate(unicodes=[ord(ch) for ch in chars])
    subsetter.subset(font)
    _to_truetype(font)
    _rename(font, weight)
    # Keep the source's timestamps, so that the same input gives the same bytes.
    font.recalcTimestamp = False
    font.save(str(out_path))


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("noto_dir", type=Path,
                        help="directory holding NotoSansCJK-Regular.ttc and NotoSansCJK-Bold.ttc")
    parser.add_argument("--out", type=Path, default=OUT_DIR)
    args = parser.parse_args(argv)
    chars = needed_chars()
    args.out.mkdir(parents=True, exist_ok=True)
    for weight, (source, target) in WEIGHTS.items():
        out_path = args.out / target
        make_subset(args.noto_dir / source, out_path, weight, chars)
        print(f"{out_path}: {len(chars)} characters, {out_path.stat().st_size} bytes")
    print("characters:", "".join(chars))


if __name__ == "__main__":
    main()
