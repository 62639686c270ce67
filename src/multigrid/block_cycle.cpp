// The multigrid cycle on k columns at once (row-interleaved blocks, see
// block_kernels.h): one pass over each level's A and P serves every column.
// It follows the cycle of cycle.cpp step by step -- the first diagonal sweep
// from a zero start fused with the restriction by windows, the coarse
// solve, the prolongation fused with the post-sweep -- with each column's
// sums formed in the order of the one-column steps, so that each column of
// the result has the bits of that cycle applied to the column alone. It
// covers the diagonal smoothers (Jacobi, SPAI(0), l1-Jacobi) and the
// Gauss-Seidel sweeps within fixed blocks of rows (plain and l1, the
// default of classical coarsening: forward from a zero start before the
// coarse correction, its residual restricted row by row, backward after);
// the configurations it does not cover (Chebyshev smoothing, other sweep
// counts, the W-cycle, a stored restriction, single precision, a smoothed
// coarsest level) apply the one-column cycle to each column in turn.
#include "amg.h"
#include "multigrid_preconditioner.h"

namespace itrovax {
namespace amg {

// Per level, the block's right-hand side, correction and work block.
struct BlockWork {
  std::vector<Block> b, x, s;
  std::vector<double> windows;
};

template <typename Entries>
void Restriction::apply_block(const SparseRows& P, arma::uword k, Entries entries, std::vector<double>& windows,
                              Block& y) const {
  const long long runs = static_cast<long long>(first_.size() / 2);
  windows.resize(offset_.back() * k);
  double* win = windows.data();
  const int threads = region_threads(P.n_rows * k);
#pragma omp parallel num_threads(threads) if (threads > 1)
  {
    std::vector<double> r(k);
#pragma omp for schedule(static)
    for (long long run = 0; run < runs; ++run) {
      const arma::uword begin = static_cast<arma::uword>(run) * run_, end = std::min(P.n_rows, begin + run_);
      std::fill(win + offset_[2 * run] * k, win + offset_[2 * run + 2] * k, 0.0);
      double* const below = win + offset_[2 * run] * k;
      double* const above = win + offset_[2 * run + 1] * k;
      const arma::uword lo_below = first_[2 * run], lo_above = first_[2 * run + 1];
      for (arma::uword i = begin; i < end; ++i) {
        entries(i, r.data());
        for (arma::uword e = P.row_ptrs[i]; e < P.row_ptrs[i + 1]; ++e) {
          const arma::uword c = P.col_indices[e];
          const double p = P.values[e];
          double* w = c < split_ ? below + (c - lo_below) * k : above + (c - lo_above) * k;
#pragma omp simd
          for (arma::uword col = 0; col < k; ++col) w[col] += p * r[col];
        }
      }
    }
  }
  if (y.n != n_coarse_ || y.k != k) y = Block(n_coarse_, k);
  double* out = y.data.data();
  for_row_blocks(n_coarse_, k, [&](arma::uword blk, arma::uword begin, arma::uword end) {
    std::fill(out + begin * k, out + end * k, 0.0);
    for (arma::uword m = cover_ptr_[blk]; m < cover_ptr_[blk + 1]; ++m) {
      const arma::uword window = cover_[m], lo = first_[window], hi = lo + offset_[window + 1] - offset_[window];
      const double* w = win + offset_[window] * k;
      for (arma::uword j = std::max(begin, lo); j < std::min(end, hi); ++j)
#pragma omp simd
        for (arma::uword col = 0; col < k; ++col) out[j * k + col] += w[(j - lo) * k + col];
    }
  });
}

namespace {

void sized(Block& B, arma::uword n, arma::uword k) {
  if (B.n != n || B.k != k) B = Block(n, k);
}

// sum[c] = the sum over row i of M of m_ij in(j, c), in the order of the row.
inline void row_times(const SparseRows& M, arma::uword i, const double* in, arma::uword k, double* sum) {
#pragma omp simd
  for (arma::uword c = 0; c < k; ++c) sum[c] = 0.0;
  for (arma::uword e = M.row_ptrs[i]; e < M.row_ptrs[i + 1]; ++e) {
    const double m = M.values[e];
    const double* row = in + static_cast<arma::uword>(M.col_indices[e]) * k;
#pragma omp simd
    for (arma::uword c = 0; c < k; ++c) sum[c] += m * row[c];
  }
}

// One Gauss-Seidel sweep on every column, as gauss_seidel_sweep() sweeps
// one: forward or backward within each fixed block of rows, the unknowns of
// other blocks taken from `old` (none from a zero start); x holds the start
// (zeros, or a copy of old). With l1, the row's diagonal term is in the
// sum and the update is added to x_i.
void gauss_seidel_block(const SparseRows& A, const double* d_inv, bool backward, bool l1, bool zero_start,
                        const Block& b, const Block* old, Block& x) {
  const arma::uword k = b.k;
  const std::uint32_t* rp = A.row_ptrs.data();
  const std::uint32_t* ci = A.col_indices.data();
  const double* av = A.values.data();
  const double* bp = b.data.data();
  const double* op = zero_start ? nullptr : old->data.data();
  double* xp = x.data.data();
  for_row_blocks(A.n_rows, k, [=](arma::uword, arma::uword begin, arma::uword end) {
    thread_local std::vector<double> sum;
    sum.resize(k);
    for (arma::uword step = begin; step < end; ++step) {
      const arma::uword i = backward ? end - 1 - (step - begin) : step;
      for (arma::uword c = 0; c < k; ++c) sum[c] = bp[i * k + c];
      for (arma::uword e = rp[i]; e < rp[i + 1]; ++e) {
        const arma::uword j = ci[e];
        if (j == i && !l1) continue;
        const double a = av[e];
        const double* from = j >= begin && j < end ? xp + j * k : zero_start ? nullptr : op + j * k;
        if (from == nullptr) continue;
#pragma omp simd
        for (arma::uword c = 0; c < k; ++c) sum[c] -= a * from[c];
      }
      const double d = d_inv[i];
#pragma omp simd
      for (arma::uword c = 0; c < k; ++c) xp[i * k + c] = l1 ? xp[i * k + c] + sum[c] * d : sum[c] * d;
    }
  });
}

void block_cycle(const Hierarchy& H, BlockWork& work, arma::uword l, const Block& b, Block& x) {
  const arma::uword k = b.k;
  if (l + 1 == H.levels.size()) {
    H.coarse.solve_block(b, x);
    return;
  }
  const Level& L = H.levels[l];
  const SparseRows& A = L.A;
  const arma::uword n = A.n_rows;
  const std::uint32_t* rp = A.row_ptrs.data();
  const std::uint32_t* ci = A.col_indices.data();
  const double* av = A.values.data();
  const double* w = L.smoother.weights.memptr();
  const double* bp = b.data.data();
  const bool diagonal = diagonal_smoother(H.settings.smoother);
  const bool l1 = H.settings.smoother == Smoother::l1_gauss_seidel;
  const double* d_inv = L.smoother.inverse_diagonal.memptr();
  sized(x, n, k);
  double* xp = x.data.data();
  if (diagonal) {
    // the first sweep x = W^{-1} b from a zero start, its residual restricted row by row
    L.restriction.apply_block(L.P, k, [=](arma::uword i, double* r) {
#pragma omp simd
      for (arma::uword c = 0; c < k; ++c) r[c] = 0.0;
      for (arma::uword e = rp[i]; e < rp[i + 1]; ++e) {
        const arma::uword j = ci[e];
#pragma omp simd
        for (arma::uword c = 0; c < k; ++c) r[c] += av[e] * (w[j] * bp[j * k + c]);
      }
#pragma omp simd
      for (arma::uword c = 0; c < k; ++c) {
        xp[i * k + c] = w[i] * bp[i * k + c];
        r[c] = bp[i * k + c] - r[c];
      }
    }, work.windows, work.b[l + 1]);
  } else {
    // a forward Gauss-Seidel sweep from a zero start, then its residual
    // b - A x restricted row by row
    std::fill(x.data.begin(), x.data.end(), 0.0);
    gauss_seidel_block(A, d_inv, false, l1, true, b, nullptr, x);
    L.restriction.apply_block(L.P, k, [=, &A](arma::uword i, double* r) {
      row_times(A, i, xp, k, r);
#pragma omp simd
      for (arma::uword c = 0; c < k; ++c) r[c] = bp[i * k + c] - r[c];
    }, work.windows, work.b[l + 1]);
  }
  block_cycle(H, work, l + 1, work.b[l + 1], work.x[l + 1]);
  // t = x + P y
  const SparseRows& P = L.P;
  Block& t = work.s[l];
  sized(t, n, k);
  double* tp = t.data.data();
  const double* yp = work.x[l + 1].data.data();
  for_row_blocks(n, k, [&](arma::uword, arma::uword begin, arma::uword end) {
    thread_local std::vector<double> sum;
    sum.resize(k);
    for (arma::uword i = begin; i < end; ++i) {
      row_times(P, i, yp, k, sum.data());
#pragma omp simd
      for (arma::uword c = 0; c < k; ++c) tp[i * k + c] = xp[i * k + c] + sum[c];
      // (the Gauss-Seidel sweep starts from t)
      if (!diagonal) {
#pragma omp simd
        for (arma::uword c = 0; c < k; ++c) xp[i * k + c] = tp[i * k + c];
      }
    }
  });
  if (!diagonal) {
    // a backward sweep from t
    gauss_seidel_block(A, d_inv, true, l1, false, b, &t, x);
    return;
  }
  // the sweep x = t + W^{-1} (b - A t)
  for_row_blocks(n, k, [&](arma::uword, arma::uword begin, arma::uword end) {
    thread_local std::vector<double> sum;
    sum.resize(k);
    for (arma::uword i = begin; i < end; ++i) {
      row_times(A, i, tp, k, sum.data());
#pragma omp simd
      for (arma::uword c = 0; c < k; ++c)
        xp[i * k + c] = tp[i * k + c] + w[i] * (bp[i * k + c] - sum[c]);
    }
  });
}

}  // namespace

void Hierarchy::apply_block(const Block& B, Block& X) {
  // (a coarsest level that is smoothed rather than solved takes the
  // one-column cycle too)
  const bool sweeps = diagonal_smoother(settings.smoother) || settings.smoother == Smoother::gauss_seidel ||
                      settings.smoother == Smoother::l1_gauss_seidel;
  bool fused = sweeps && !single_ && settings.pre == 1 && settings.post == 1 &&
               settings.cycle == 1 && complete_ && levels.size() > 1 && !coarsest_smoothed &&
               B.n == levels[0].A.n_rows;
  for (arma::uword l = 0; fused && l + 1 < levels.size(); ++l) fused = !levels[l].restriction.stored();
  if (!fused) {
    sized(X, B.n, B.k);
    arma::vec x;
    for (arma::uword c = 0; c < B.k; ++c) {
      apply(B.column(c), x, false);
      X.set_column(c, x);
    }
    return;
  }
  if (!block_work_) block_work_ = std::make_shared<BlockWork>();
  BlockWork& work = *block_work_;
  work.b.resize(levels.size());
  work.x.resize(levels.size());
  work.s.resize(levels.size());
  block_cycle(*this, work, 0, B, X);
}

}  // namespace amg

void MultigridPreconditioner::solve_dot_block(const Block& V, Block& Z, double* vz) {
  hierarchy.apply_block(V, Z);
  column_dots(V, Z, vz);
}

}  // namespace itrovax
