// The multigrid cycle on k columns at once (row-interleaved blocks, see
// block_kernels.h): one pass over each level's A and P serves every column.
// It follows the cycle of cycle.cpp step by step, in double or in single
// precision, with each column's sums formed in the order and the types of
// the one-column steps, so that each column of the result has the bits of
// that cycle applied to the column alone: the sweeps of every smoother
// (the diagonal ones, Chebyshev, Gauss-Seidel plain and l1) for any counts
// of pre- and post-sweeps, the first diagonal sweep from a zero start fused
// with the restriction by windows, a stored restriction, the coarse solve,
// the V- and the W-cycle, and a coarsest level that is smoothed rather
// than solved.
//
// A row's k sums are formed in chunks of eight columns held in registers
// while the row's entries are read (the row's indices and values then stay
// in the L1 cache for the next chunk), rather than in an array in memory
// that each entry would load and store again.
#include "cycle_views.h"
#include "multigrid_preconditioner.h"

namespace itrovax {
namespace amg {

namespace {

const arma::uword chunk = 8;

// sum[c] = the sum over row i of M of m_ij entry(j, c), each column in the
// order of the row and in S, as the one-column kernels sum it.
template <typename M, typename S, typename Entry>
inline void row_sums_of(const RowsView<M>& A, arma::uword i, arma::uword k, S* sum, Entry entry) {
  const std::uint32_t first = A.row_ptrs[i], last = A.row_ptrs[i + 1];
  arma::uword c0 = 0;
  for (; c0 + chunk <= k; c0 += chunk) {
    S acc[chunk];
    for (arma::uword c = 0; c < chunk; ++c) acc[c] = S(0);
    for (std::uint32_t e = first; e < last; ++e) {
      const M m = A.values[e];
      const arma::uword j = A.col_indices[e];
#pragma omp simd
      for (arma::uword c = 0; c < chunk; ++c) acc[c] += m * entry(j, c0 + c);
    }
    for (arma::uword c = 0; c < chunk; ++c) sum[c0 + c] = acc[c];
  }
  for (; c0 < k; ++c0) {
    S acc = 0;
    for (std::uint32_t e = first; e < last; ++e) acc += A.values[e] * entry(A.col_indices[e], c0);
    sum[c0] = acc;
  }
}
template <typename M, typename V, typename S>
inline void row_sums(const RowsView<M>& A, arma::uword i, const V* in, arma::uword k, S* sum) {
  row_sums_of(A, i, k, sum, [=](arma::uword j, arma::uword c) { return in[j * k + c]; });
}

// body(begin, end, sum) over the rows of A, threaded as the one-column
// kernels are (rows need not be in fixed blocks: no row reads another's
// result); sum is k entries of work in S for the thread.
template <typename S, typename M, typename Body>
void for_level_rows(const RowsView<M>& A, arma::uword k, Body body) {
  for_rows_by_entries(A, [&](arma::uword begin, arma::uword end) {
    if (begin >= end) return;
    std::vector<S> sum(k);
    body(begin, end, sum.data());
  }, k);
}

template <typename V>
V* sized(filled_later<V>& v, arma::uword n, arma::uword k) {
  v.resize(n * k);
  return v.data();
}

// out = f(i, c) for every entry of an n x k block, by fixed blocks of rows.
template <typename V, typename F>
void set_entries(arma::uword n, arma::uword k, V* out, F f) {
  for_row_blocks(n, k, [=](arma::uword, arma::uword begin, arma::uword end) {
    for (arma::uword i = begin; i < end; ++i)
#pragma omp simd
      for (arma::uword c = 0; c < k; ++c) out[i * k + c] = f(i, i * k + c);
  });
}

// r = b - A x
template <typename M, typename V>
void residual_block(const RowsView<M>& A, arma::uword k, const V* b, const V* x, V* r) {
  using S = SumOf<M, V>;
  for_level_rows<S>(A, k, [=](arma::uword begin, arma::uword end, S* sum) {
    for (arma::uword i = begin; i < end; ++i) {
      row_sums(A, i, x, k, sum);
#pragma omp simd
      for (arma::uword c = 0; c < k; ++c) r[i * k + c] = static_cast<V>(b[i * k + c] - sum[c]);
    }
  });
}

// y = A x, as multiply_into() forms it
template <typename M, typename V>
void multiply_block(const RowsView<M>& A, arma::uword k, const V* x, V* y) {
  using S = SumOf<M, V>;
  for_level_rows<S>(A, k, [=](arma::uword begin, arma::uword end, S* sum) {
    for (arma::uword i = begin; i < end; ++i) {
      row_sums(A, i, x, k, sum);
#pragma omp simd
      for (arma::uword c = 0; c < k; ++c) y[i * k + c] = static_cast<V>(sum[c]);
    }
  });
}

// Row i of the first sweep of a diagonal smoother from a zero start, x =
// W^{-1} b, and its residual (b - A x)_i in r, forming the entries of x it
// reads from w and b as they are stored (first_sweep_row()).
template <typename M, typename V, typename S>
inline void first_sweep_rows(const RowsView<M>& A, const V* w, const V* b, arma::uword k, arma::uword i, V* x,
                             V* r, S* sum) {
  row_sums_of(A, i, k, sum, [=](arma::uword j, arma::uword c) { return w[j] * b[j * k + c]; });
#pragma omp simd
  for (arma::uword c = 0; c < k; ++c) {
    x[i * k + c] = w[i] * b[i * k + c];
    r[c] = static_cast<V>(b[i * k + c] - sum[c]);
  }
}

// x = t + W^{-1} (b - A t)
template <typename M, typename V>
void diagonal_from_block(const RowsView<M>& A, arma::uword k, const V* w, const V* b, const V* t, V* x) {
  using S = SumOf<M, V>;
  for_level_rows<S>(A, k, [=](arma::uword begin, arma::uword end, S* sum) {
    for (arma::uword i = begin; i < end; ++i) {
      row_sums(A, i, t, k, sum);
#pragma omp simd
      for (arma::uword c = 0; c < k; ++c)
        x[i * k + c] = static_cast<V>(t[i * k + c] + w[i] * (b[i * k + c] - sum[c]));
    }
  });
}
// The same in double by fixed blocks of rows, each block then adding b'x
// per column over its rows as column_dots() adds them, into dots[blk * k + c].
template <typename M>
bool last_sweep_dots(const RowsView<M>& A, arma::uword k, const double* w, const double* b, const double* t,
                     double* x, double* dots) {
  for_row_blocks(A.n_rows, k, [=](arma::uword blk, arma::uword begin, arma::uword end) {
    std::vector<double> sum(5 * k);
    for (arma::uword i = begin; i < end; ++i) {
      row_sums(A, i, t, k, sum.data());
#pragma omp simd
      for (arma::uword c = 0; c < k; ++c) x[i * k + c] = t[i * k + c] + w[i] * (b[i * k + c] - sum[c]);
    }
    row_dots(b, x, k, begin, end, dots + blk * k, sum.data() + k);
  });
  return true;
}
// (the single cycle forms b'x as it widens x)
template <typename M>
bool last_sweep_dots(const RowsView<M>&, arma::uword, const float*, const float*, const float*, float*, double*) {
  return false;
}

// A sweep of a diagonal smoother: x = W^{-1} b from a zero start, else
// x += W^{-1} (b - A x) through the residual in next.
template <typename M, typename V>
void diagonal_sweep_block(const RowsView<M>& A, arma::uword k, const V* w, const V* b, V* x, bool zero_start,
                          V* next) {
  const arma::uword n = A.n_rows;
  if (zero_start) return set_entries(n, k, x, [=](arma::uword i, arma::uword e) { return w[i] * b[e]; });
  residual_block(A, k, b, x, next);
  set_entries(n, k, x, [=](arma::uword i, arma::uword e) { return x[e] + w[i] * next[e]; });
}

// The Chebyshev polynomial of chebyshev_sweep() on every column; r and dir
// are work blocks.
template <typename M, typename V>
void chebyshev_block(const RowsView<M>& A, arma::uword k, const SmootherView<V>& s, int degree, const V* b, V* x,
                     bool zero_start, V* r, V* dir) {
  const arma::uword n = A.n_rows;
  ChebyshevSteps steps(s.lambda_min, s.lambda_max);
  const double theta = steps.theta;
  const V* d_inv = s.inverse_diagonal;
  if (zero_start) set_entries(n, k, x, [](arma::uword, arma::uword) { return V(0); });
  for (int step_k = 0; step_k < degree; ++step_k) {
    if (step_k == 0 && zero_start) {
      set_entries(n, k, dir, [=](arma::uword i, arma::uword e) { return static_cast<V>(b[e] * d_inv[i] / theta); });
    } else {
      residual_block(A, k, b, x, r);
      double keep, step;
      steps.step(step_k, keep, step);
      // (the first step reads no earlier direction: dir may hold anything)
      if (step_k == 0)
        set_entries(n, k, dir, [=](arma::uword i, arma::uword e) { return static_cast<V>(step * r[e] * d_inv[i]); });
      else
        set_entries(n, k, dir, [=](arma::uword i, arma::uword e) {
          return static_cast<V>(keep * dir[e] + step * r[e] * d_inv[i]);
        });
    }
    set_entries(n, k, x, [=](arma::uword, arma::uword e) { return static_cast<V>(x[e] + dir[e]); });
  }
}

// One Gauss-Seidel sweep on every column, as gauss_seidel_sweep() sweeps
// one: forward or backward within each fixed block of rows, the unknowns of
// other blocks taken from `old` (none from a zero start, where x is set to
// 0 first). With l1, the row's diagonal term is in the sum and the update
// is added to x_i.
template <typename M, typename V>
void gauss_seidel_block(const RowsView<M>& A, arma::uword k, const V* d_inv, bool backward, bool l1,
                        bool zero_start, const V* b, const V* old, V* x) {
  using S = SumOf<M, V>;
  if (zero_start) set_entries(A.n_rows, k, x, [](arma::uword, arma::uword) { return V(0); });
  for_row_blocks(A.n_rows, k, [=](arma::uword, arma::uword begin, arma::uword end) {
    std::vector<S> sum(k);
    for (arma::uword step = begin; step < end; ++step) {
      const arma::uword i = backward ? end - 1 - (step - begin) : step;
      for (arma::uword c = 0; c < k; ++c) sum[c] = b[i * k + c];
      for (arma::uword e = A.row_ptrs[i]; e < A.row_ptrs[i + 1]; ++e) {
        const arma::uword j = A.col_indices[e];
        if (j == i && !l1) continue;
        const M a = A.values[e];
        const V* from = j >= begin && j < end ? x + j * k : zero_start ? nullptr : old + j * k;
        if (from == nullptr) continue;
#pragma omp simd
        for (arma::uword c = 0; c < k; ++c) sum[c] -= a * from[c];
      }
      const V d = d_inv[i];
#pragma omp simd
      for (arma::uword c = 0; c < k; ++c)
        x[i * k + c] = static_cast<V>(l1 ? x[i * k + c] + sum[c] * d : sum[c] * d);
    }
  });
}

// smooth() on every column; s1 and s2 are work blocks of the level.
template <typename M, typename V>
void smooth_block(const RowsView<M>& A, arma::uword k, Smoother kind, const SmootherView<V>& s, int degree,
                  bool backward, const V* b, V* x, bool zero_start, V* s1, V* s2) {
  switch (kind) {
    case Smoother::jacobi:
    case Smoother::spai0:
    case Smoother::l1_jacobi:
      return diagonal_sweep_block(A, k, s.weights, b, x, zero_start, s1);
    case Smoother::chebyshev:
      return chebyshev_block(A, k, s, degree, b, x, zero_start, s1, s2);
    case Smoother::gauss_seidel:
    case Smoother::l1_gauss_seidel:
      // the sweep reads the other blocks' unknowns from a copy of x
      if (!zero_start) set_entries(A.n_rows, k, s1, [=](arma::uword, arma::uword e) { return x[e]; });
      return gauss_seidel_block(A, k, s.inverse_diagonal, backward, kind == Smoother::l1_gauss_seidel, zero_start,
                                b, s1, x);
  }
}

// out = x + P y (out may be x); with also, the same into also.
template <typename PM, typename V>
void add_product_block(const RowsView<PM>& P, arma::uword k, const V* y, const V* x, V* out, V* also = nullptr) {
  using S = SumOf<PM, V>;
  for_level_rows<S>(P, k, [=](arma::uword begin, arma::uword end, S* sum) {
    for (arma::uword i = begin; i < end; ++i) {
      row_sums(P, i, y, k, sum);
#pragma omp simd
      for (arma::uword c = 0; c < k; ++c) out[i * k + c] = static_cast<V>(x[i * k + c] + sum[c]);
      if (also != nullptr)
#pragma omp simd
        for (arma::uword c = 0; c < k; ++c) also[i * k + c] = out[i * k + c];
    }
  });
}

}  // namespace

template <typename S, typename PM, typename V, typename Entries>
void Restriction::apply_block(const RowsView<PM>& P, arma::uword k, Entries entries, filled_later<V>& windows,
                              V* y) const {
  const long long runs = static_cast<long long>(first_.size() / 2);
  V* win = sized(windows, offset_.back(), k);
  const int threads = static_cast<int>(std::min<long long>(region_threads(P.n_rows * k), std::max(runs, 1LL)));
#pragma omp parallel num_threads(threads) if (threads > 1)
  {
    std::vector<V> r(k);
    std::vector<S> sum(k);
#pragma omp for schedule(static)
    for (long long run = 0; run < runs; ++run) {
      const arma::uword begin = static_cast<arma::uword>(run) * run_, end = std::min(P.n_rows, begin + run_);
      std::fill(win + offset_[2 * run] * k, win + offset_[2 * run + 2] * k, V(0));
      V* const below = win + offset_[2 * run] * k;
      V* const above = win + offset_[2 * run + 1] * k;
      const arma::uword lo_below = first_[2 * run], lo_above = first_[2 * run + 1];
      for (arma::uword i = begin; i < end; ++i) {
        entries(i, r.data(), sum.data());
        for (arma::uword e = P.row_ptrs[i]; e < P.row_ptrs[i + 1]; ++e) {
          const arma::uword c = P.col_indices[e];
          const PM p = P.values[e];
          V* w = c < split_ ? below + (c - lo_below) * k : above + (c - lo_above) * k;
#pragma omp simd
          for (arma::uword col = 0; col < k; ++col) w[col] += p * r[col];
        }
      }
    }
  }
  for_row_blocks(n_coarse_, k, [&](arma::uword blk, arma::uword begin, arma::uword end) {
    std::fill(y + begin * k, y + end * k, V(0));
    for (arma::uword m = cover_ptr_[blk]; m < cover_ptr_[blk + 1]; ++m) {
      const arma::uword window = cover_[m], lo = first_[window], hi = lo + offset_[window + 1] - offset_[window];
      const V* w = win + offset_[window] * k;
      for (arma::uword j = std::max(begin, lo); j < std::min(end, hi); ++j)
#pragma omp simd
        for (arma::uword col = 0; col < k; ++col) y[j * k + col] += w[(j - lo) * k + col];
    }
  });
}

template <typename PM, typename V>
void Restriction::apply_block(const RowsView<PM>& P, arma::uword k, const V* r, filled_later<V>& windows,
                              V* y) const {
  if (stored_) {
    if (R_single_.empty()) return multiply_block(view_of(R_), k, r, y);
    return multiply_block(view_of(R_, R_single_), k, r, y);
  }
  apply_block<V>(P, k, [=](arma::uword i, V* ri, V*) {
    for (arma::uword c = 0; c < k; ++c) ri[c] = r[i * k + c];
  }, windows, y);
}

// The blocks of the cycle in precision V, kept from one application to
// the next: per level the right-hand side, the correction, two work blocks
// and the two of a W-cycle's second visit, as the one-column cycle keeps
// them; resized, never shrunk, as columns leave a batch.
template <typename V>
struct CycleBlocks {
  struct Vectors {
    filled_later<V> b, x, s1, s2, e, w;
  };
  std::vector<Vectors> levels;
  filled_later<V> windows;
};

struct BlockWork {
  CycleBlocks<double> wide;
  CycleBlocks<float> narrow;
  // the single cycle's finest right-hand side and correction, and its
  // coarsest level's block in double
  filled_later<float> b, x;
  filled_later<double> coarse_b, coarse_x;
  std::vector<double> dots;
};

namespace {

// The coarsest level's direct solve, in double.
void coarse_block(const CoarseSolver& coarse, BlockWork&, arma::uword, arma::uword k, const double* b, double* x) {
  coarse.solve_block(b, k, x);
}
void coarse_block(const CoarseSolver& coarse, BlockWork& work, arma::uword n, arma::uword k, const float* b,
                  float* x) {
  double* wb = sized(work.coarse_b, n, k);
  double* wx = sized(work.coarse_x, n, k);
  set_entries(n, k, wb, [=](arma::uword, arma::uword e) { return static_cast<double>(b[e]); });
  coarse.solve_block(wb, k, wx);
  set_entries(n, k, x, [=](arma::uword, arma::uword e) { return static_cast<float>(wx[e]); });
}

CycleBlocks<double>& blocks_of(BlockWork& work, double) { return work.wide; }
CycleBlocks<float>& blocks_of(BlockWork& work, float) { return work.narrow; }

// x = M^{-1} b on level l for k columns, as Hierarchy::cycle() forms it for
// one; with dots (level 0 in double), the fixed-block sums of b'x from the
// last sweep where it can, returning whether it formed them.
template <typename V>
bool block_cycle(const Hierarchy& H, BlockWork& work, arma::uword l, arma::uword k, const V* b, V* x,
                 double* dots = nullptr) {
  CycleBlocks<V>& blocks = blocks_of(work, V());
  const is_single<V> single;
  const Level& L = H.levels[l];
  const arma::uword n = L.A.n_rows;
  auto& mine = blocks.levels[l];
  const Settings& settings = H.settings;
  const Smoother kind = settings.smoother;
  const SmootherView<V> smoother = LevelData<V>::smoother(L);
  V* s1 = sized(mine.s1, n, k);
  V* s2 = sized(mine.s2, n, k);
  if (l + 1 == H.levels.size() && H.coarsest_smoothed) {
    with_operator(L, false, single, [&](const auto& A) {
      for (int sweep = 0; sweep < 2 * Hierarchy::coarsest_sweeps; ++sweep)
        smooth_block(A, k, kind, smoother, settings.degree, sweep >= Hierarchy::coarsest_sweeps, b, x, sweep == 0,
                     s1, s2);
    });
    return false;
  }
  if (l + 1 == H.levels.size()) {
    coarse_block(H.coarse, work, n, k, b, x);
    return false;
  }
  const Level& C = H.levels[l + 1];
  const arma::uword nc = C.A.n_rows;
  auto& next = blocks.levels[l + 1];
  V* cb = sized(next.b, nc, k);
  V* cx = sized(next.x, nc, k);
  const auto P = LevelData<V>::P(L);
  const bool diagonal = diagonal_smoother(kind);
  const int pre = settings.pre, post = settings.post;
  with_operator(L, false, single, [&](const auto& A) {
    using S = SumOf<std::remove_cv_t<std::remove_pointer_t<decltype(A.values)>>, V>;
    if (pre == 1 && diagonal && !L.restriction.stored()) {
      // the first sweep x = W^{-1} b from a zero start, its residual
      // restricted row by row
      const V* w = smoother.weights;
      L.restriction.apply_block<S>(P, k, [=](arma::uword i, V* r, S* sum) {
        first_sweep_rows(A, w, b, k, i, x, r, sum);
      }, blocks.windows, cb);
      return;
    }
    if (pre == 0) {
      set_entries(n, k, x, [](arma::uword, arma::uword) { return V(0); });
      set_entries(n, k, s1, [=](arma::uword, arma::uword e) { return b[e]; });
    } else if (pre == 1 && diagonal) {
      for_level_rows<S>(A, k, [=](arma::uword begin, arma::uword end, S* sum) {
        for (arma::uword i = begin; i < end; ++i) first_sweep_rows(A, smoother.weights, b, k, i, x, s1 + i * k, sum);
      });
    } else {
      for (int sweep = 0; sweep < pre; ++sweep)
        smooth_block(A, k, kind, smoother, settings.degree, false, b, x, sweep == 0, s1, s2);
      residual_block(A, k, b, x, s1);
    }
    L.restriction.apply_block(P, k, static_cast<const V*>(s1), blocks.windows, cb);
  });
  block_cycle(H, work, l + 1, k, static_cast<const V*>(cb), cx);
  if (settings.cycle == 2 && l + 2 < H.levels.size()) {
    V* cw = sized(next.w, nc, k);
    V* ce = sized(next.e, nc, k);
    with_operator(C, false, single, [&](const auto& Ac) { residual_block(Ac, k, static_cast<const V*>(cb), cx, cw); });
    block_cycle(H, work, l + 1, k, static_cast<const V*>(cw), ce);
    set_entries(nc, k, cx, [=](arma::uword, arma::uword e) { return static_cast<V>(cx[e] + ce[e]); });
  }
  bool summed = false;
  with_operator(L, false, single, [&](const auto& A) {
    if (post == 0 || !diagonal) {
      // x += P y, then the sweeps; a first Gauss-Seidel sweep reads the
      // other blocks' unknowns from the copy that x + P y also goes into
      const bool gauss_seidel = post > 0 && (kind == Smoother::gauss_seidel || kind == Smoother::l1_gauss_seidel);
      add_product_block(P, k, static_cast<const V*>(cx), static_cast<const V*>(x), x, gauss_seidel ? s1 : nullptr);
      for (int sweep = 0; sweep < post; ++sweep) {
        if (sweep == 0 && gauss_seidel)
          gauss_seidel_block(A, k, smoother.inverse_diagonal, true, kind == Smoother::l1_gauss_seidel, false, b,
                             static_cast<const V*>(s1), x);
        else
          smooth_block(A, k, kind, smoother, settings.degree, true, b, x, false, s1, s2);
      }
      return;
    }
    // t = x + P y, then x = t + W^{-1} (b - A t) and any further sweeps
    add_product_block(P, k, static_cast<const V*>(cx), static_cast<const V*>(x), s1);
    if (dots != nullptr && post == 1) {
      summed = last_sweep_dots(A, k, smoother.weights, b, s1, x, dots);
      return;
    }
    diagonal_from_block(A, k, smoother.weights, b, static_cast<const V*>(s1), x);
    for (int sweep = 1; sweep < post; ++sweep) diagonal_sweep_block(A, k, smoother.weights, b, x, false, s1);
  });
  return summed;
}

}  // namespace

void Hierarchy::apply_block(const Block& B, Block& X, double* dots) {
  const arma::uword n = levels[0].A.n_rows, k = B.k;
  // (a hierarchy of one level is a direct solve, scaled or not, which the
  // one-column route forms)
  if (!complete_ || levels.size() < 2 || B.n != n) {
    if (X.n != B.n || X.k != k) X = Block(B.n, k);
    arma::vec x;
    for (arma::uword c = 0; c < k; ++c) {
      const arma::vec b = B.column(c);
      if (dots != nullptr) dots[c] = apply_dot(b, x);
      else apply(b, x, false);
      X.set_column(c, x);
    }
    return;
  }
  X.reshape(n, k);
  if (!block_work_) block_work_ = std::make_shared<BlockWork>();
  BlockWork& work = *block_work_;
  work.wide.levels.resize(levels.size());
  work.narrow.levels.resize(levels.size());
  const double* bp = B.data.data();
  double* xp = X.data.data();
  std::vector<double>& sums = work.dots;
  sums.assign(block_count(n) * k, 0.0);
  bool summed = false;
  if (!single_) {
    summed = block_cycle(*this, work, 0, k, bp, xp, dots != nullptr ? sums.data() : nullptr);
  } else {
    // b rounded to float, the cycle in float, z widened to double with
    // b'z while each block is in cache
    float* fb = sized(work.b, n, k);
    float* fx = sized(work.x, n, k);
    set_entries(n, k, fb, [=](arma::uword, arma::uword e) { return static_cast<float>(bp[e]); });
    block_cycle(*this, work, 0, k, static_cast<const float*>(fb), fx);
    double* out = sums.data();
    const bool with_dots = dots != nullptr;
    for_row_blocks(n, k, [=](arma::uword blk, arma::uword begin, arma::uword end) {
      for (arma::uword e = begin * k; e < end * k; ++e) xp[e] = static_cast<double>(fx[e]);
      if (with_dots) {
        std::vector<double> part(4 * k);
        row_dots(bp, xp, k, begin, end, out + blk * k, part.data());
      }
    });
    summed = true;
  }
  if (dots == nullptr) return;
  if (!summed) return column_dots(B, X, dots);
  std::fill(dots, dots + k, 0.0);
  for (arma::uword blk = 0; blk < block_count(n); ++blk)
    for (arma::uword c = 0; c < k; ++c) dots[c] += sums[blk * k + c];
}

}  // namespace amg

void MultigridPreconditioner::solve_dot_block(const Block& V, Block& Z, double* vz) {
  hierarchy.apply_block(V, Z, vz);
}

}  // namespace itrovax
