// Each pass over the chunks gives the residuals, the objective, its gradient
// and its Hessian I + 2C Z_S^T Z_S, where S holds the samples outside the
// tube. The Newton step solves with that Hessian; when the full step does not
// lower the objective enough, the step length is found exactly on the line,
// from the residuals at both ends, without another pass.
#include "newton.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "../capi/call.h"
#include "../capi/constants.h"
#include "buffer.h"
#include "numpy.h"

namespace corvanta::approx {
namespace {

// The sufficient decrease asked of a full step, as a share of its first-order estimate.
constexpr double kArmijo = 1e-4;
constexpr int kLineSteps = 100;
// The fit stops when the Newton step promises to lower the objective by no
// more than this share of it (for a quadratic, the step reaches the minimum
// and the promise is the whole gap to it).
constexpr double kPromise = 1e-6;

struct Point {
    Ref w, g, H;                     // weights, gradient, Hessian (float64 arrays)
    std::vector<double> r;           // residuals y - w.z, one per sample
    std::vector<unsigned char> out;  // 1 for a sample outside the tube
    std::vector<double> ZtZ;         // Z_S^T Z_S over those samples
    double f = 0;                    // the objective
};

double dot(const double* a, const double* b, Py_ssize_t n) {
    double s = 0;
    for (Py_ssize_t i = 0; i < n; ++i) s += a[i] * b[i];
    return s;
}

// A bool array of `rows` and its writable bytes.
struct Mask {
    Ref array;
    Py_buffer view{};
    bool held = false;
    explicit Mask(Py_ssize_t rows) : array(np::empty_mask(rows)) {
        held = array && PyObject_GetBuffer(array.get(), &view, PyBUF_C_CONTIGUOUS | PyBUF_WRITABLE) == 0;
    }
    ~Mask() {
        if (held && objects_usable()) PyBuffer_Release(&view);
    }
    Mask(const Mask&) = delete;
    Mask& operator=(const Mask&) = delete;
    unsigned char* bytes() const { return static_cast<unsigned char*>(view.buf); }
};

// sign * Z_rows^T Z_rows added to `sum`, for the rows of E that `mask` selects.
bool add_products(PyObject* E, PyObject* mask, Py_ssize_t selected, Py_ssize_t rows, double sign,
                  std::vector<double>& sum) {
    if (selected == 0) return true;
    Ref Z = selected == rows ? Ref::borrow(E) : Ref::steal(PyObject_GetItem(E, mask));
    Ref ZT = Z ? np::transposed(Z.get()) : nullptr;
    // dot(A.T, A) is NumPy's symmetric rank-k update, half the work of a product.
    Ref product = ZT ? np::dot(ZT.get(), Z.get()) : nullptr;
    if (!product) return false;
    Doubles v(product.get());
    if (!v) return false;
    for (size_t j = 0; j < sum.size(); ++j) sum[j] += sign * v.data()[j];
    return true;
}

// One chunk's share of the point p: its residuals, which of its samples lie
// outside the tube, their squared excesses (to `loss`), s^T Z (to g_sum), and
// Z_S^T Z_S, as the change from the base point's samples outside the tube:
// between Newton steps few samples cross the tube's edges.
bool add_chunk(PyObject* E, Py_ssize_t first, const double* y, const Problem& P,
               const std::vector<unsigned char>& base_out, Point& p, std::vector<double>& g_sum,
               double& loss) {
    Ref zw = np::dot(E, p.w.get());
    const Py_ssize_t rows = PyObject_Length(E);
    Ref s = zw ? np::empty(rows) : nullptr;
    if (!s) return false;
    Mask enter(rows), leave(rows);
    if (!enter.held || !leave.held) return false;
    Py_ssize_t active = 0, entering = 0, leaving = 0;
    {
        Doubles fit(zw.get()), excess(s.get(), true);
        if (!fit || !excess) return false;
        for (Py_ssize_t i = 0; i < rows; ++i) {
            const auto at = static_cast<size_t>(first + i);
            const double ri = y[at] - fit.data()[i];
            p.r[at] = ri;
            const double a = std::fabs(ri) - P.epsilon;
            const bool out = a > 0;
            const bool was = base_out[at] != 0;
            excess.data()[i] = out ? std::copysign(a, ri) : 0.0;
            p.out[at] = out;
            enter.bytes()[i] = out && !was;
            leave.bytes()[i] = was && !out;
            entering += out && !was;
            leaving += was && !out;
            if (out) {
                loss += a * a;
                ++active;
            }
        }
    }
    if (active) {
        Ref gs = np::dot(s.get(), E);
        if (!gs) return false;
        Doubles gv(gs.get());
        if (!gv) return false;
        for (size_t j = 0; j < g_sum.size(); ++j) g_sum[j] += gv.data()[j];
    }
    return add_products(E, enter.array.get(), entering, rows, 1.0, p.ZtZ) &&
           add_products(E, leave.array.get(), leaving, rows, -1.0, p.ZtZ);
}

// Residuals, the samples outside the tube, Z_S^T Z_S, the loss and s^T Z at
// p.w, in one pass over the chunks; `base` is the point whose Z_S^T Z_S the
// sum starts from.
bool pass_over(Features& F, const double* y, const Problem& P, const Point& base, Point& p,
               std::vector<double>& g_sum, double& loss) {
    const auto mm = static_cast<size_t>(F.columns());
    const auto n = static_cast<size_t>(F.samples());
    g_sum.assign(mm, 0.0);
    p.r.assign(n, 0.0);
    p.out.assign(n, 0);
    p.ZtZ = base.ZtZ.empty() ? std::vector<double>(mm * mm, 0.0) : base.ZtZ;
    const std::vector<unsigned char> inside(base.out.empty() ? n : 0, 0);
    const std::vector<unsigned char>& base_out = base.out.empty() ? inside : base.out;
    loss = 0;
    for (Py_ssize_t c = 0; c < F.count(); ++c) {
        Ref E = F.chunk(c);
        if (!E || !add_chunk(E.get(), F.start(c), y, P, base_out, p, g_sum, loss)) return false;
        if (PyErr_CheckSignals() < 0) return false;
    }
    return true;
}

// The objective, gradient and Hessian at p.w from what a pass found.
bool finish(Py_ssize_t m, const Problem& P, const std::vector<double>& g_sum, double loss, Point& p) {
    const auto mm = static_cast<size_t>(m);
    p.g = np::empty(m);
    p.H = p.g ? np::empty(m, m) : nullptr;
    if (!p.H) return false;
    Doubles w(p.w.get()), g(p.g.get(), true), H(p.H.get(), true);
    if (!w || !g || !H) return false;
    const double twoC = 2 * P.C;
    for (size_t j = 0; j < mm; ++j) g.data()[j] = w.data()[j] - twoC * g_sum[j];
    for (size_t j = 0; j < mm * mm; ++j) H.data()[j] = twoC * p.ZtZ[j];
    for (size_t j = 0; j < mm; ++j) H.data()[j * mm + j] += 1.0;
    p.f = 0.5 * dot(w.data(), w.data(), m) + P.C * loss;
    return true;
}

bool evaluate(Features& F, const double* y, const Problem& P, const Point& base, Point& p) {
    std::vector<double> g_sum;
    double loss = 0;
    return pass_over(F, y, P, base, p, g_sum, loss) && finish(F.columns(), P, g_sum, loss, p);
}

bool same_bits(const double* a, const double* b, size_t n) { return std::memcmp(a, b, n * sizeof(double)) == 0; }

// The minimiser over t in [0, 1] of the objective at w + t d, where the
// residuals move from r0 (t = 0) to r1 (t = 1) along a straight line.
double line_minimum(const double* w, const double* d, Py_ssize_t m, const std::vector<double>& r0,
                    const std::vector<double>& r1, const Problem& P) {
    const double wd = dot(w, d, m), dd = dot(d, d, m), twoC = 2 * P.C;
    const size_t n = r0.size();
    // The slope and curvature of the objective at t.
    auto slope = [&](double t, double& curvature) {
        double sum = 0, curv = 0;
        for (size_t i = 0; i < n; ++i) {
            const double q = r0[i] - r1[i];
            const double ri = r0[i] - t * q;
            const double a = std::fabs(ri) - P.epsilon;
            if (a > 0) {
                sum += q * std::copysign(a, ri);
                curv += q * q;
            }
        }
        curvature = dd + twoC * curv;
        return wd + t * dd - twoC * sum;
    };
    double lo = 0, hi = 1, t = 1, curvature = 0;
    const double start = std::fabs(slope(0.0, curvature));
    for (int k = 0; k < kLineSteps && hi - lo > 1e-15; ++k) {
        const double s = slope(t, curvature);
        if (s > 0)
            hi = t;
        else
            lo = t;
        if (std::fabs(s) <= 1e-13 * (start + 1.0)) break;
        double next = curvature > 0 ? t - s / curvature : 0.5 * (lo + hi);
        if (!(next > lo && next < hi)) next = 0.5 * (lo + hi);
        t = next;
    }
    return t;
}

bool new_point(Py_ssize_t m, const double* from, const double* d, double t, Point& p) {
    p.w = np::empty(m);
    if (!p.w) return false;
    Doubles w(p.w.get(), true);
    if (!w) return false;
    for (Py_ssize_t j = 0; j < m; ++j) w.data()[j] = from[j] + t * d[j];
    return true;
}

// The Euclidean norm, scaled by the largest entry so that the squares of a
// gradient at a huge C do not overflow; -1 when the vector cannot be read.
double norm(PyObject* v) {
    Doubles x(v);
    if (!x) return -1;
    double largest = 0;
    for (Py_ssize_t j = 0; j < x.size(); ++j) largest = std::max(largest, std::fabs(x.data()[j]));
    if (!(largest > 0) || !std::isfinite(largest)) return largest;
    double sum = 0;
    for (Py_ssize_t j = 0; j < x.size(); ++j) sum += (x.data()[j] / largest) * (x.data()[j] / largest);
    return largest * std::sqrt(sum);
}

const Text t_huge_head{"近似求解的 C="}, t_huge_tail{" 太大: 目标函数或其梯度溢出为inf或NaN; 请减小 'C'"};

// Whether the objective, the gradient's norm `gn` and the Hessian at p are
// finite numbers; else a ValueError naming C. At a C so large that they
// overflow, the stopping rule would hold at once and hand back w = 0.
bool finite_point(const Point& p, double gn, const Problem& P) {
    bool finite = std::isfinite(p.f) && std::isfinite(gn);
    if (finite) {
        Doubles H(p.H.get());
        if (!H) return false;
        for (Py_ssize_t j = 0; finite && j < H.size(); ++j) finite = std::isfinite(H.data()[j]);
    }
    if (finite) return true;
    Ref C = Ref::steal(PyFloat_FromDouble(P.C));
    Ref shown = C ? Ref::steal(PyObject_Repr(C.get())) : nullptr;
    Ref text = shown ? join({t_huge_head, shown.get(), t_huge_tail}) : nullptr;
    if (text) raise_value_error(text.get());
    return false;
}

}  // namespace

// At w = 0 a pass finds what depends on the targets and epsilon alone, not
// on C: kept in `starts`, it serves the next fit on the same features.
struct Start {
    double epsilon;
    std::vector<double> y, r, g_sum, ZtZ;
    std::vector<unsigned char> out;
    double loss;
};

struct Starts::Kept {
    std::vector<Start> entries;
};

Starts::Starts() : kept(std::make_unique<Kept>()) {}
Starts::~Starts() = default;

namespace {

// The pass at w = 0 into p, from `starts` where it holds one for these
// targets and epsilon, else made and kept there.
bool start_at_zero(Features& F, const double* y, const Problem& P, Starts* starts, Point& p) {
    const auto n = static_cast<size_t>(F.samples());
    std::vector<Start>* kept = starts ? &starts->kept->entries : nullptr;
    if (kept)
        for (const Start& s : *kept)
            if (same_bits(&s.epsilon, &P.epsilon, 1) && s.y.size() == n && same_bits(s.y.data(), y, n)) {
                p.r = s.r;
                p.out = s.out;
                p.ZtZ = s.ZtZ;
                return finish(F.columns(), P, s.g_sum, s.loss, p);
            }
    std::vector<double> g_sum;
    double loss = 0;
    if (!pass_over(F, y, P, Point{}, p, g_sum, loss)) return false;
    if (kept) {
        if (kept->size() >= kStartsKept) kept->erase(kept->begin());
        kept->push_back(Start{P.epsilon, std::vector<double>(y, y + n), p.r, g_sum, p.ZtZ, p.out, loss});
    }
    return finish(F.columns(), P, g_sum, loss, p);
}

}  // namespace

bool solve(Features& F, PyObject* y_array, const Problem& P, Solution& out, Starts* starts) {
    const Py_ssize_t m = F.columns();
    Doubles y(y_array);
    if (!y) return false;
    Point p;
    p.w = np::empty(m);
    if (!p.w) return false;
    {
        Doubles w(p.w.get(), true);
        if (!w) return false;
        std::memset(w.data(), 0, static_cast<size_t>(m) * sizeof(double));
    }
    if (!start_at_zero(F, y.data(), P, starts, p)) return false;
    const double g0 = norm(p.g.get());
    if (g0 < 0 || !finite_point(p, g0, P)) return false;
    long it = 0;
    for (double gn = g0; it < P.max_iter; ++it) {
        Ref minus_g = Ref::steal(PyNumber_Negative(p.g.get()));
        Ref d = minus_g ? np::solve(p.H.get(), minus_g.get()) : nullptr;
        if (!d) return false;
        Doubles dv(d.get()), w(p.w.get()), g(p.g.get());
        if (!dv || !w || !g) return false;
        const double slope0 = dot(g.data(), dv.data(), m);
        // At a large C the first gradient is large, and a share of it is
        // reached far from the optimum: the step's own promise must be small too.
        if (gn <= P.tol * g0 && -slope0 <= 2 * kPromise * std::fabs(p.f)) break;
        Point q;
        if (!new_point(m, w.data(), dv.data(), 1.0, q) || !evaluate(F, y.data(), P, p, q)) return false;
        if (q.f > p.f + kArmijo * slope0) {
            // Too long: the best length on the line, and the point there.
            const double t = line_minimum(w.data(), dv.data(), m, p.r, q.r, P);
            if (!new_point(m, w.data(), dv.data(), t, q) || !evaluate(F, y.data(), P, p, q)) return false;
        }
        // No step lowers the objective any more: rounding decides the rest.
        if (!(q.f < p.f)) break;
        p = std::move(q);
        if ((gn = norm(p.g.get())) < 0 || !finite_point(p, gn, P)) return false;
    }
    out.w = p.w;
    out.iterations = it;
    return true;
}

}  // namespace corvanta::approx
