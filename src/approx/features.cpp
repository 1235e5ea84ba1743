/*
 * Cuts the samples into chunks of equal height, the last possibly shorter, and builds each on
 * request. The constructor fixes that height and how many leading chunks may be cached. chunk()
 * then returns a cached array or has make() slice the rows, map them if there is a map, and copy
 * them beside a column of ones.
 */
#include "features.h"

#include <algorithm>
#include <cstring>

#include "../capi/call.h"
#include "../capi/constants.h"
#include "../blas/blas.h"
#include "buffer.h"
#include "numpy.h"

namespace corvanta::approx {
namespace {

const Name n_transform{"transform"};

// A chunk's mapping holds the kernel block and the mapped block at once; at
// this size matrix products still run at full speed.
constexpr std::size_t kChunkBytes = std::size_t{64} << 20;

}  // namespace

Py_ssize_t chunk_rows(Py_ssize_t width) {
    const auto per_row = static_cast<std::size_t>(width + 1) * sizeof(double);
    // For width 1023 a row takes 8192 bytes, so a chunk gets 8192 rows; the floor of 1 keeps very
    // wide rows from giving empty chunks.
    return static_cast<Py_ssize_t>(std::max<std::size_t>(1, kChunkBytes / per_row));
}

Features::Features(Ref X, Ref map, Py_ssize_t samples, Py_ssize_t width, std::size_t keep_bytes)
    : X_(std::move(X)), map_(std::move(map)), samples_(samples), width_(width),
      rows_(chunk_rows(width)) {
    const Py_ssize_t count = samples_ == 0 ? 0 : (samples_ + rows_ - 1) / rows_;
    kept_.resize(static_cast<std::size_t>(count));
    const auto chunk_bytes = static_cast<std::size_t>(rows_) * static_cast<std::size_t>(width_ + 1) *
                             sizeof(double);
    // A short last chunk is charged as a full one, so kept_bytes() can overstate but not
    // understate.
    keep_count_ = static_cast<Py_ssize_t>(std::min<std::size_t>(
        static_cast<std::size_t>(count), keep_bytes / chunk_bytes));
}

Py_ssize_t Features::rows(Py_ssize_t c) const {
    return std::min(rows_, samples_ - start(c));
}

std::size_t Features::kept_bytes() const {
    return static_cast<std::size_t>(keep_count_) * static_cast<std::size_t>(rows_) *
           static_cast<std::size_t>(width_ + 1) * sizeof(double);
}

Ref Features::chunk(Py_ssize_t c) {
    Ref& kept = kept_[static_cast<std::size_t>(c)];
    if (kept) return kept;
    Ref made = make(c);
    // A failed make() is not stored, so a later call tries again.
    if (made && c < keep_count_) kept = made;
    return made;
}

Ref Features::make(Py_ssize_t c) const {
    const Py_ssize_t first = start(c), n = rows(c);
    Ref part = np::rows(X_.get(), first, first + n);
    Ref mapped = part && map_ ? blas::in_turn([&] { return call_method(map_.get(), n_transform, {part.get()}); })
                              : part;
    Ref values = mapped ? np::float_array(mapped.get()) : nullptr;
    Ref out = values ? np::empty(n, width_ + 1) : nullptr;
    if (!out) return nullptr;
    Doubles from(values.get()), to(out.get(), true);
    if (!from || !to) return nullptr;
    // The copy below reads n * width_ doubles, so the total must match first.
    if (from.size() != n * width_) {
        PyErr_SetString(PyExc_ValueError, "the feature map gave an unexpected shape");
        return nullptr;
    }
    const auto w = static_cast<std::size_t>(width_);
    for (Py_ssize_t i = 0; i < n; ++i) {
        double* row = to.data() + static_cast<std::size_t>(i) * (w + 1);
        std::memcpy(row, from.data() + static_cast<std::size_t>(i) * w, w * sizeof(double));
        // The constant 1 makes the last weight act as the intercept.
        row[w] = 1.0;
    }
    return out;
}

}  // namespace corvanta::approx
