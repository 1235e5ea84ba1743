// The training samples as the linear model sees them: mapped by the fitted
// Nystroem step (or as they are, for the linear kernel), with a column of
// ones for the intercept, a chunk of rows at a time.
#pragma once

#include <Python.h>

#include <cstddef>
#include <vector>

#include "../capi/ref.h"

namespace corvanta::approx {

// Rows per chunk of `width` float64 columns, so that one chunk and the
// temporaries of its mapping stay near a fixed size.
Py_ssize_t chunk_rows(Py_ssize_t width);

class Features {
public:
    // X: a C-contiguous float64 matrix; map: the fitted Nystroem, or null.
    // Chunks are kept, in order, while they fit `keep_bytes`.
    Features(Ref X, Ref map, Py_ssize_t samples, Py_ssize_t width, std::size_t keep_bytes);

    Py_ssize_t samples() const { return samples_; }
    Py_ssize_t columns() const { return width_ + 1; }  // the last one is the intercept's
    Py_ssize_t count() const { return static_cast<Py_ssize_t>(kept_.size()); }
    Py_ssize_t start(Py_ssize_t c) const { return c * rows_; }
    Py_ssize_t rows(Py_ssize_t c) const;
    // The most bytes the kept chunks take.
    std::size_t kept_bytes() const;

    // Chunk c as a (rows(c), columns()) C-contiguous float64 array.
    Ref chunk(Py_ssize_t c);

private:
    Ref make(Py_ssize_t c) const;

    Ref X_, map_;
    Py_ssize_t samples_, width_, rows_, keep_count_;
    std::vector<Ref> kept_;
};

}  // namespace corvanta::approx
