// Gaussian samples x = S^{-T} B^{-1/2} z by a Chebyshev expansion of
// t^{-1/2} on an interval [a, b] that holds the spectrum of B (Chow and
// Saad, SIAM J. Sci. Comput. 36, 2014, sec. 3; the interval from the
// extreme Ritz values of a Lanczos run, see ritz_interval()). With s(t) =
// (2 t - a - b) / (b - a) and T_j the Chebyshev polynomials,
//   B^{-1/2} z ~ sum_j c_j T_j(s(B)) z,   t_j = T_j(s(B)) z,
//   t_0 = z, t_1 = s(B) z, t_j = 2 s(B) t_{j-1} - t_{j-2}.
// Unlike the Lanczos approximation the coefficients do not depend on z, so
// every column of a batch takes the same step: one block product and one
// sweep over three blocks (t_{j-1}, t_{j-2} overwritten by t_j, and x),
// where two-pass Lanczos reads and writes eight blocks per step for twice
// the steps. And since |T_j| <= 1 on [a, b], the remaining terms after j
// change x by at most (sum_{m > j} |c_m|) ||z||: the stopping rule bounds
// the relative change still to come rather than the change just made.
//
// The sweep adds the terms to x only every third step: at step j it holds
// t_{j-2} (the entry of the block about to be overwritten), t_{j-1} and
// t_j at once, so x is read and written on one step in three.
#include "statistics.h"

#include <cmath>
#include <cstring>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#endif

namespace itrovax {

namespace {

const double pi = 3.141592653589793;

// Two columns of a row at once: GCC's and Clang's vector extensions, one
// SSE2 register each on the baseline x86-64 target (wider vectors there
// are split and spilled to the stack). A column past a multiple of two
// takes the same operations alone, so that a column's bits are those of
// any other batch it is drawn in.
typedef double Lanes __attribute__((vector_size(16)));
const arma::uword lanes = 2;

inline Lanes load(const double* p) {
  Lanes v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline void store(double* p, Lanes v) { std::memcpy(p, &v, sizeof v); }

// The coefficients of a step: t_j = alpha B t_{j-1} - beta t_{j-1} - gamma
// t_{j-2}; with add, x += on_old t_{j-2} + on_u t_{j-1} + on_new t_j and
// the sums of squares of x are formed.
struct Step {
  double alpha, beta, gamma, on_old, on_u, on_new;
  bool add;
};

// The update of row i's entries from y = (B t_{j-1}) there, for two
// columns (V = Lanes) or one (V = double); u, p, x point at the entries of
// t_{j-1}, t_{j-2} (then t_j) and x, s at the columns' sums of squares.
inline Lanes get(const double* p, Lanes) { return load(p); }
inline double get(const double* p, double) { return *p; }
inline void put(double* p, Lanes v) { store(p, v); }
inline void put(double* p, double v) { *p = v; }
template <typename V>
inline void update(const Step& st, V y, const double* u, double* p, double* x, double* s) {
  const V vu = get(u, y), old = get(p, y);
  const V w = st.alpha * y - st.beta * vu - st.gamma * old;
  put(p, w);
  if (!st.add) return;
  const V xv = get(x, y) + (st.on_old * old + st.on_u * vu + st.on_new * w);
  put(x, xv);
  put(s, get(s, y) + xv * xv);
}

// Rows [begin, end) of one step on a sparse B: for each row, the
// product's sums of eight (then two, then one) columns held in registers
// while the row's entries are read, then the update. The block's rows are
// gathered from contiguous runs of k entries.
struct SparseStep {
  const std::uint32_t *rp, *ci;
  const double *a, *pg, *pu;
  double *pp, *px;
  arma::uword k;
};
void sparse_rows(const SparseStep& sp, const Step& st, arma::uword begin, arma::uword end, double* s) {
  const arma::uword k = sp.k;
  const std::uint32_t* rp = sp.rp;
  const std::uint32_t* ci = sp.ci;
  const double* a = sp.a;
  const double* pg = sp.pg;
  const double* pu = sp.pu;
  for (arma::uword i = begin; i < end; ++i) {
    const std::uint32_t first = rp[i], last = rp[i + 1];
    const arma::uword row = i * k;
    double* pp = sp.pp + row;
    double* px = sp.px + row;
    arma::uword c = 0;
    for (; c + 4 * lanes <= k; c += 4 * lanes) {
      Lanes y0 = {0.0, 0.0}, y1 = y0, y2 = y0, y3 = y0;
      for (std::uint32_t e = first; e < last; ++e) {
        const double* xj = pg + static_cast<arma::uword>(ci[e]) * k + c;
        const double aij = a[e];
        y0 += aij * load(xj);
        y1 += aij * load(xj + lanes);
        y2 += aij * load(xj + 2 * lanes);
        y3 += aij * load(xj + 3 * lanes);
      }
      const double* u = pu + row + c;
      update(st, y0, u, pp + c, px + c, s + c);
      update(st, y1, u + lanes, pp + c + lanes, px + c + lanes, s + c + lanes);
      update(st, y2, u + 2 * lanes, pp + c + 2 * lanes, px + c + 2 * lanes, s + c + 2 * lanes);
      update(st, y3, u + 3 * lanes, pp + c + 3 * lanes, px + c + 3 * lanes, s + c + 3 * lanes);
    }
    for (; c + lanes <= k; c += lanes) {
      Lanes y0 = {0.0, 0.0};
      for (std::uint32_t e = first; e < last; ++e) y0 += a[e] * load(pg + static_cast<arma::uword>(ci[e]) * k + c);
      update(st, y0, pu + row + c, pp + c, px + c, s + c);
    }
    for (; c < k; ++c) {
      double y0 = 0.0;
      for (std::uint32_t e = first; e < last; ++e) y0 += a[e] * pg[static_cast<arma::uword>(ci[e]) * k + c];
      update(st, y0, pu + row + c, pp + c, px + c, s + c);
    }
  }
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define ITROVAX_CHEBYSHEV_AVX2 1
// The same rows with AVX2's four-column registers, sixteen columns at a
// time (then four, then one), where the processor has them: half the
// instructions of the gather. The operations of each column are those of
// sparse_rows() (products, then sums, no fused multiply-add), so the
// samples have the same bits on either path. Finish takes the sums of row
// i, columns c.. (four, or one): the update of the step, or (Store) the
// plain product Y = B V.
struct StepLanes {
  __m256d alpha, beta, gamma, on_old, on_u, on_new;
  bool add;
};
struct Update {
  const Step& st;
  StepLanes sl;
  const double* pu;
  double *pp, *px, *s;
  arma::uword k;
  __attribute__((target("avx2"))) void lanes(arma::uword i, arma::uword c, __m256d y) const {
    const arma::uword at = i * k + c;
    const __m256d vu = _mm256_loadu_pd(pu + at), old = _mm256_loadu_pd(pp + at);
    const __m256d w = _mm256_sub_pd(_mm256_sub_pd(_mm256_mul_pd(sl.alpha, y), _mm256_mul_pd(sl.beta, vu)),
                                    _mm256_mul_pd(sl.gamma, old));
    _mm256_storeu_pd(pp + at, w);
    if (!sl.add) return;
    const __m256d d = _mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(sl.on_old, old), _mm256_mul_pd(sl.on_u, vu)),
                                    _mm256_mul_pd(sl.on_new, w));
    const __m256d xv = _mm256_add_pd(_mm256_loadu_pd(px + at), d);
    _mm256_storeu_pd(px + at, xv);
    _mm256_storeu_pd(s + c, _mm256_add_pd(_mm256_loadu_pd(s + c), _mm256_mul_pd(xv, xv)));
  }
  void one(arma::uword i, arma::uword c, double y) const {
    const arma::uword at = i * k + c;
    update(st, y, pu + at, pp + at, px + at, s + c);
  }
};
struct Store {
  double* py;
  arma::uword k;
  __attribute__((target("avx2"))) void lanes(arma::uword i, arma::uword c, __m256d y) const {
    _mm256_storeu_pd(py + i * k + c, y);
  }
  void one(arma::uword i, arma::uword c, double y) const { py[i * k + c] = y; }
};
template <typename Finish>
__attribute__((target("avx2"))) void gather_rows_avx2(const SparseRows& B, const double* pg, arma::uword k,
                                                      arma::uword begin, arma::uword end, const Finish& finish) {
  const std::uint32_t* rp = B.row_ptrs.data();
  const std::uint32_t* ci = B.col_indices.data();
  const double* a = B.values.data();
  for (arma::uword i = begin; i < end; ++i) {
    const std::uint32_t first = rp[i], last = rp[i + 1];
    arma::uword c = 0;
    for (; c + 16 <= k; c += 16) {
      __m256d y0 = _mm256_setzero_pd(), y1 = y0, y2 = y0, y3 = y0;
      for (std::uint32_t e = first; e < last; ++e) {
        const double* xj = pg + static_cast<arma::uword>(ci[e]) * k + c;
        const __m256d aij = _mm256_set1_pd(a[e]);
        y0 = _mm256_add_pd(y0, _mm256_mul_pd(aij, _mm256_loadu_pd(xj)));
        y1 = _mm256_add_pd(y1, _mm256_mul_pd(aij, _mm256_loadu_pd(xj + 4)));
        y2 = _mm256_add_pd(y2, _mm256_mul_pd(aij, _mm256_loadu_pd(xj + 8)));
        y3 = _mm256_add_pd(y3, _mm256_mul_pd(aij, _mm256_loadu_pd(xj + 12)));
      }
      finish.lanes(i, c, y0);
      finish.lanes(i, c + 4, y1);
      finish.lanes(i, c + 8, y2);
      finish.lanes(i, c + 12, y3);
    }
    for (; c + 4 <= k; c += 4) {
      __m256d y0 = _mm256_setzero_pd();
      for (std::uint32_t e = first; e < last; ++e)
        y0 = _mm256_add_pd(y0, _mm256_mul_pd(_mm256_set1_pd(a[e]), _mm256_loadu_pd(pg + static_cast<arma::uword>(ci[e]) * k + c)));
      finish.lanes(i, c, y0);
    }
    for (; c < k; ++c) {
      double y0 = 0.0;
      for (std::uint32_t e = first; e < last; ++e) y0 += a[e] * pg[static_cast<arma::uword>(ci[e]) * k + c];
      finish.one(i, c, y0);
    }
  }
}
__attribute__((target("avx2"))) void update_rows_avx2(const SparseRows& B, const SparseStep& sp, const Step& st,
                                                      arma::uword begin, arma::uword end, double* s) {
  const Update update{st,
                      {_mm256_set1_pd(st.alpha), _mm256_set1_pd(st.beta), _mm256_set1_pd(st.gamma),
                       _mm256_set1_pd(st.on_old), _mm256_set1_pd(st.on_u), _mm256_set1_pd(st.on_new), st.add},
                      sp.pu, sp.pp, sp.px, s, sp.k};
  gather_rows_avx2(B, sp.pg, sp.k, begin, end, update);
}
bool have_avx2() {
  static const bool avx2 = __builtin_cpu_supports("avx2");
  return avx2;
}
#endif

// Y = B V for a sparse B, as the first half of a step forms it.
void block_product(const SparseRows& B, const Block& V, Block& Y) {
  if (Y.n != B.n_rows || Y.k != V.k) Y = Block(B.n_rows, V.k);
#ifdef ITROVAX_CHEBYSHEV_AVX2
  if (have_avx2()) {
    const Store store{Y.data.data(), V.k};
    for_row_blocks(B.n_rows, V.k, [&](arma::uword, arma::uword begin, arma::uword end) {
      gather_rows_avx2(B, V.data.data(), V.k, begin, end, store);
    });
    return;
  }
#endif
  std::vector<double> unused(V.k);
  multiply_dot(B, V, Y, unused.data());
}

void sparse_step(const SparseRows& B, const Block& V, Block& U, Block& P, Block& X, const Step& st, double* xsq) {
  const SparseStep sp{B.row_ptrs.data(), B.col_indices.data(), B.values.data(), V.data.data(), U.data.data(),
                      P.data.data(),     X.data.data(),        U.k};
  sum_row_blocks<1>(U.n, U.k, xsq, [&](arma::uword begin, arma::uword end, double* s) {
#ifdef ITROVAX_CHEBYSHEV_AVX2
    if (have_avx2()) return update_rows_avx2(B, sp, st, begin, end, s);
#endif
    sparse_rows(sp, st, begin, end, s);
  });
}

// One step for any B: Y = B U first (the block product, or with the
// factors of M = L L' the two triangular solves around A column by
// column), then the update from Y's rows.
template <typename Operator>
void general_step(const Operator& A, const Split& split, Block& U, Block& P, Block& Y, Block& X, const Step& st,
                  double* xsq) {
  const arma::uword k = U.k;
  split_product(A, split, U, Y);
  const double* py = Y.data.data();
  const double* pu = U.data.data();
  double* pp = P.data.data();
  double* px = X.data.data();
  sum_row_blocks<1>(U.n, k, xsq, [=, &st](arma::uword begin, arma::uword end, double* s) {
    for (arma::uword i = begin; i < end; ++i) {
      const arma::uword row = i * k;
      arma::uword c = 0;
      for (; c + lanes <= k; c += lanes) update(st, load(py + row + c), pu + row + c, pp + row + c, px + row + c, s + c);
      for (; c < k; ++c) update(st, py[row + c], pu + row + c, pp + row + c, px + row + c, s + c);
    }
  });
}

// One step: Y (and W) hold the intermediate products.
template <typename Operator>
void chebyshev_step(const Operator& A, const Split& split, Block& U, Block& P, Block& Y, Block&, Block& X,
                    const Step& st, double* xsq) {
  general_step(A, split, U, P, Y, X, st, xsq);
}
void chebyshev_step(const SparseRows& A, const Split& split, Block& U, Block& P, Block& Y, Block& W, Block& X,
                    const Step& st, double* xsq) {
  if (split.factors != nullptr) return general_step(A, split, U, P, Y, X, st, xsq);
  if (split.inverse == nullptr) return sparse_step(A, U, U, P, X, st, xsq);
  // G (A (G' U)), the last product fused with the update; Y holds G' U
  block_product(*split.inverse_transposed, U, Y);
  block_product(A, Y, W);
  sparse_step(*split.inverse, W, U, P, X, st, xsq);
}

}  // namespace

InverseSqrtSeries inverse_sqrt_series(double lower, double upper, int terms) {
  InverseSqrtSeries out;
  out.lower = lower;
  out.upper = upper;
  // 2^p >= 2 terms interpolation points, so that the coefficients used are
  // those of the series but for the aliasing of terms past 2^p
  arma::uword points = 64;
  while (points < 2 * static_cast<arma::uword>(terms)) points *= 2;
  std::vector<double> f(points), angle(4 * points);
  for (arma::uword i = 0; i < points; ++i) {
    const double s = std::cos(pi * (i + 0.5) / points);
    f[i] = 1.0 / std::sqrt(0.5 * (upper + lower) + 0.5 * (upper - lower) * s);
  }
  // cos(pi m / (2 points)) for m mod 4 points: c_j sums f_i cos(j (2i + 1) pi / (2 points))
  for (arma::uword m = 0; m < 4 * points; ++m) angle[m] = std::cos(pi * m / (2.0 * points));
  out.coef.assign(terms, 0.0);
  for (int j = 0; j < terms; ++j) {
    double sum = 0.0;
    for (arma::uword i = 0; i < points; ++i) sum += f[i] * angle[(static_cast<arma::uword>(j) * (2 * i + 1)) % (4 * points)];
    out.coef[j] = 2.0 * sum / points;
  }
  out.coef[0] *= 0.5;
  out.tail.assign(terms + 1, 0.0);
  for (int j = terms - 1; j >= 0; --j) out.tail[j] = out.tail[j + 1] + std::abs(out.coef[j]);
  return out;
}

template <typename Operator>
SampleBatch chebyshev_batch(const Operator& A, const Split& split, Block Z, const InverseSqrtSeries& series,
                            int max_steps, double tol, StopControl& stop, double* x) {
  const arma::uword count = Z.k, n = Z.n;
  SampleBatch out;
  out.steps.assign(count, 0);
  out.converged.assign(count, 0);
  max_steps = std::min<int>(max_steps, static_cast<int>(series.coef.size()) - 1);
  std::vector<double> norms(count);
  self_dots(Z, norms.data());
  for (double& v : norms) v = std::sqrt(v);
  // 2 s(B) = scale B - shift I
  const double scale = 4.0 / (series.upper - series.lower);
  const double shift = 2.0 * (series.upper + series.lower) / (series.upper - series.lower);
  const auto coef = [&](int m) { return m < 0 ? 0.0 : series.coef[m]; };
  Block U = std::move(Z), P(n, count), X(n, count), Y, W;
  arma::vec column;
  std::vector<arma::uword> active(count);
  for (arma::uword c = 0; c < count; ++c) active[c] = c;
  std::vector<double> xsq(count);
  int added = -1;  // the terms up to t_added are in X
  for (int j = 1; !active.empty(); ++j) {
    if (stop.requested()) Rcpp::stop("interrupted");
    Step st;
    st.alpha = j == 1 ? 0.5 * scale : scale;
    st.beta = j == 1 ? 0.5 * shift : shift;
    st.gamma = j == 1 ? 0.0 : 1.0;
    st.add = j % 3 == 1 || j >= max_steps;
    st.on_old = j - 2 > added ? coef(j - 2) : 0.0;
    st.on_u = j - 1 > added ? coef(j - 1) : 0.0;
    st.on_new = coef(j);
    xsq.assign(active.size(), 0.0);
    chebyshev_step(A, split, U, P, Y, W, X, st, xsq.data());
    std::swap(U, P);
    if (!st.add) continue;
    added = j;
    std::vector<arma::uword> keep, still;
    for (arma::uword c = 0; c < active.size(); ++c) {
      const arma::uword i = active[c];
      const bool met = series.tail[j + 1] * norms[i] <= tol * std::sqrt(xsq[c]);
      if (met || j >= max_steps) {
        column = X.column(c);
        to_original(split, column);
        std::copy(column.begin(), column.end(), x + i * n);
        out.steps[i] = j;
        out.converged[i] = met;
      } else {
        keep.push_back(c);
        still.push_back(i);
      }
    }
    if (keep.size() != active.size()) {
      for (Block* b : {&U, &P, &X})
        if (b->k != keep.size()) *b = b->columns(keep);
      active.swap(still);
    }
  }
  return out;
}

template SampleBatch chebyshev_batch<arma::mat>(const arma::mat&, const Split&, Block, const InverseSqrtSeries&, int,
                                                double, StopControl&, double*);
template SampleBatch chebyshev_batch<SparseRows>(const SparseRows&, const Split&, Block, const InverseSqrtSeries&, int,
                                                 double, StopControl&, double*);
template SampleBatch chebyshev_batch<FunctionOperator>(const FunctionOperator&, const Split&, Block,
                                                       const InverseSqrtSeries&, int, double, StopControl&, double*);

}  // namespace itrovax
