// The fonts shipped beside the extension for the Chinese figure texts.
#pragma once

namespace corvanta {

// Registers the shipped fonts with matplotlib's font manager (files found
// beside the module's own __file__, symlinks resolved; no cache rebuild) and
// appends their family to rcParams["font.family"], so that matplotlib falls
// back to it for each glyph that the sans-serif font lacks. A font file that
// cannot be registered raises ImportError naming it.
bool register_figure_fonts();

}  // namespace corvanta
