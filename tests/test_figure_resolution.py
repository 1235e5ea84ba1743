"""The four PNG files have the size that 300 dpi and the tight bounding box give
(the other tests save at a lower resolution; this one looks at the pixels)."""

import struct

import matplotlib

matplotlib.use("Agg")

import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
import pytest  # noqa: E402

from Corvanta import Corvanta  # noqa: E402

pytestmark = pytest.mark.filterwarnings("ignore:Glyph .* missing from font")


def png_size(path):
    head = path.read_bytes()[:24]
    assert head[:8] == b"\x89PNG\r\n\x1a\n" and head[12:16] == b"IHDR"
    return struct.unpack(">II", head[16:24])


@pytest.mark.full_dpi
def test_files_are_saved_at_300_dpi_with_a_tight_box(tmp_path):
    plt.close("all")
    t = np.linspace(0.0, 3.0, 40)
    X, Y = np.column_stack([t, np.cos(t)]), 2.0 + np.sin(2.0 * t) + 0.3 * t
    try:
        Corvanta(X, Y, {"figflag": True})
        for number, inches in [(1, (12, 4)), (2, (12, 4)), (3, (12, 4)), (4, (8, 5))]:
            saved = png_size(tmp_path / "figure" / f"图{number}.png")
            # The same figure saved again the way the module saves it.
            again = tmp_path / f"again{number}.png"
            plt.figure(number).savefig(again, dpi=300, bbox_inches="tight")
            assert saved == png_size(again)
            # The tight box trims the margins, but not to a lower resolution.
            assert all(0.8 * 300 * i < s < 300 * i for s, i in zip(saved, inches))
    finally:
        plt.close("all")
