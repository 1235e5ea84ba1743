"""Regenerates the fonts the module ships for Chinese text in figures.

The module puts its own font last in matplotlib's font.family, so that any
figure of the process, the user's own included, finds a glyph for common
Chinese text on a machine without a CJK font. The font is a subset of Noto
Sans CJK SC holding

- every character of GB 2312 (its 6,763 hanzi and 682 symbols, as Python's
  gb2312 codec maps them),
- Big5's frequently used hanzi (level 1, the 5,401 at codes 0xA440 to 0xC67E,
  as Python's big5 codec maps them), so that common traditional Chinese text
  draws too; 3,328 of them are in GB 2312 already,
- the CJK Symbols and Punctuation block and the full-width forms,
- printable ASCII, so that the font alone can set a whole label,
- every character of every string literal in the C++ sources under src/
  (every folder, read afresh on each run), so that the module's own texts are
  covered whatever they hold.

Input is Debian's fonts-noto-cjk, unpacked without installing it; one command
then regenerates both files:

    apt-get download fonts-noto-cjk && dpkg-deb -x fonts-noto-cjk_*.deb /tmp/noto
    python tools/make_font_subset.py /tmp/noto/usr/share/fonts/opentype/noto

The subset is a Modified Version under the SIL Open Font License 1.1, so it
gets a family name of its own (FAMILY) and keeps the original copyright and
licence records. Its CFF outlines are converted to TrueType ones: every
matplotlib backend, including PDF and PS font embedding, handles those, and
the glyphs the figures draw keep the outlines, and so the pixels, of the
earlier figure-text-only subset. The output is byte-for-byte reproducible from
the same input and fontTools version (the shipped files: fonts-noto-cjk
1:20220127+repack1-1, fontTools 4.69.1).
"""

import argparse
import re
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
SOURCES = ROOT / "src"
OUT_DIR = ROOT / "fonts"

FAMILY = "Corvanta Sans SC"
POSTSCRIPT = "CorvantaSansSC"
# Source collection file and output file, per weight.
WEIGHTS = {
    "Regular": ("NotoSansCJK-Regular.ttc", "CorvantaSansSC-Regular.ttf"),
    "Bold": ("NotoSansCJK-Bold.ttc", "CorvantaSansSC-Bold.ttf"),
}
SOURCE_FAMILY = "Noto Sans CJK SC"

# Code point ranges shipped in full, besides GB 2312.
BLOCKS = {
    "ASCII": range(0x20, 0x7F),
    "CJK Symbols and Punctuation": range(0x3000, 0x3040),
    "full-width forms": (*range(0xFF01, 0xFF61), *range(0xFFE0, 0xFFE7)),
}
SOURCE_SUFFIXES = (".cpp", ".h")

_SIMPLE_ESCAPES = {"n": "\n", "t": "\t", "r": "\r", "a": "\a", "b": "\b", "f": "\f",
                   "v": "\v", "\\": "\\", "'": "'", '"': '"', "?": "?"}
_ESCAPE = re.compile(r"\\(?:([0-7]{1,3})|x([0-9A-Fa-f]+)|u([0-9A-Fa-f]{4})"
                     r"|U([0-9A-Fa-f]{8})|(.))", re.S)
# An encoding prefix, then R"delimiter( ... )delimiter".
_RAW_START = re.compile(r'(?:u8|[uUL])?R"([^()\\\s"]{0,16})\(')
_IDENTIFIER = re.compile(r"\w")


def _unescape(body):
    def one(m):
        octal, hexa, u4, u8, simple = m.groups()
        if simple is not None:
            return _SIMPLE_ESCAPES.get(simple, simple)
        return chr(int(octal, 8) if octal else int(hexa or u4 or u8, 16))
    return _ESCAPE.sub(one, body)


def literals_of(text):
    """The string literals of one C++ source text, in order, escapes decoded.
    Comments and character literals are skipped; so are the quotes of digit
    separators (1'000)."""
    found, i, n = [], 0, len(text)
    while i < n:
        if text.startswith("//", i):
            end = text.find("\n", i)
            i = n if end < 0 else end
        elif text.startswith("/*", i):
            end = text.find("*/", i + 2)
            i = n if end < 0 else end + 2
        elif (raw := _RAW_START.match(text, i)) and (i == 0 or not _IDENTIFIER.match(text[i - 1])):
            close = ")" + raw.group(1) + '"'
            end = text.find(close, raw.end())
            end = n if end < 0 else end
            found.append(text[raw.end():end])
            i = end + len(close)
        elif text[i] in "\"'":
            quote, j = text[i], i + 1
            if quote == "'" and i > 0 and text[i - 1].isalnum():
                i += 1          # a digit separator
                continue
            while j < n and text[j] != quote and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            if quote == '"':
                found.append(_unescape(text[i + 1:j]))
            i = j + 1
        else:
            i += 1
    return found


def source_literals(directory=SOURCES):
    """Every string literal of the C++ sources below `directory`, all folders
    included, in the order of the sorted relative paths."""
    files = sorted(p for p in directory.rglob("*") if p.suffix in SOURCE_SUFFIXES and p.is_file())
    return [text for path in files for text in literals_of(path.read_text(encoding="utf-8"))]


def gb2312_chars():
    """The 7,445 characters of GB 2312: rows 0xA1 to 0xF7, cells 0xA1 to 0xFE."""
    chars = set()
    for row in range(0xA1, 0xF8):
        for cell in range(0xA1, 0xFF):
            try:
                chars.add(bytes((row, cell)).decode("gb2312"))
            except UnicodeDecodeError:
                pass
    return chars


def big5_level1_chars():
    """The 5,401 hanzi of Big5 level 1: codes 0xA440 to 0xC67E, trail bytes
    0x40 to 0x7E and 0xA1 to 0xFE."""
    chars = set()
    for lead in range(0xA4, 0xC7):
        for trail in (*range(0x40, 0x7F), *range(0xA1, 0xFF)):
            if (lead << 8 | trail) <= 0xC67E:
                chars.add(bytes((lead, trail)).decode("big5"))
    return chars


def source_chars(directory=SOURCES):
    """The printable characters of the module's string literals."""
    return {ch for text in source_literals(directory) for ch in text if ch.isprintable()}


def needed_chars(directory=SOURCES):
    """Every character the subset holds, sorted."""
    chars = gb2312_chars() | big5_level1_chars() | source_chars(directory)
    for codes in BLOCKS.values():
        chars |= {chr(code) for code in codes}
    return sorted(chars)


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
        10: f"Subset of {SOURCE_FAMILY} {weight} holding GB 2312, Big5 level 1, "
            "CJK punctuation, the full-width forms and the Corvanta module's texts.",
    }
    keep = {0, 5, 7, 8, 9, 11, 12, 13, 14}
    name.names = [rec for rec in name.names if rec.nameID in keep]
    for name_id, text in own.items():
        name.setName(text, name_id, 3, 1, 0x409)
    name.names.sort(key=lambda rec: (rec.platformID, rec.platEncID, rec.langID, rec.nameID))


def make_subset(collection_path, out_path, weight, chars):
    from fontTools import subset

    font = _source_face(collection_path)
    # A character the source lacks would silently drop out of the subset.
    missing = [ch for ch in chars if ord(ch) not in font.getBestCmap()]
    if missing:
        sys.exit(f"{collection_path}: {SOURCE_FAMILY} has no glyph for "
                 + ", ".join(f"U+{ord(ch):04X}" for ch in missing))
    options = subset.Options()
    options.layout_features = []          # matplotlib does no shaping
    options.bidi_closure = False          # nor mirroring: no glyph beyond the characters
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
    extra = sorted(source_chars() - gb2312_chars() - big5_level1_chars()
                   - {chr(code) for codes in BLOCKS.values() for code in codes})
    print("beyond GB 2312, Big5 level 1 and the blocks, from the sources:",
          "".join(extra) or "none")


if __name__ == "__main__":
    main()
