// The multigrid cycle on k columns at once (row-interleaved blocks, see
// block_kernels.h): one pass over each level's A and P serves every column.
// It follows the cycle of cycle.cpp step by step -- the first diagonal sweep
// from a zero start fused with the restriction by windows, the coarse
// solve, the prolongation fused with the post-sweep -- with each column's
// sums formed in the order of the one-column steps, so that each column of
// the result has the bits of that cycle applied to the column alone. The
// configurations it does not cover (Chebyshev or Gauss-Seidel smoothing,
// other sweep counts, the W-cycle, a stored restriction, single precision) apply the
// one-column cycle to each column in turn.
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
  sized(x, n, k);
  double* xp = x.data.data();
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
  block_cycle(H, work, l + 1, work.b[l + 1], work.x[l + 1]);
  // t = x + P y, then the sweep x = t + W^{-1} (b - A t)
  const SparseRows& P = L.P;
  Block& t = work.s[l];
  sized(t, n, k);
  double* tp = t.data.data();
  const double* yp = work.x[l + 1].data.data();
  for_row_blocks(n, k, [&](arma::uword, arma::uword begin, arma::uword end) {
    std::vector<double> sum(k);
    for (arma::uword i = begin; i < end; ++i) {
      std::fill(sum.begin(), sum.end(), 0.0);
      for (arma::uword e = P.row_ptrs[i]; e < P.row_ptrs[i + 1]; ++e) {
        const double p = P.values[e];
        const double* y = yp + static_cast<arma::uword>(P.col_indices[e]) * k;
#pragma omp simd
        for (arma::uword c = 0; c < k; ++c) sum[c] += p * y[c];
      }
#pragma omp simd
      for (arma::uword c = 0; c < k; ++c) tp[i * k + c] = xp[i * k + c] + sum[c];
    }
  });
  for_row_blocks(n, k, [&](arma::uword, arma::uword begin, arma::uword end) {
    std::vector<double> sum(k);
    for (arma::uword i = begin; i < end; ++i) {
      std::fill(sum.begin(), sum.end(), 0.0);
      for (arma::uword e = rp[i]; e < rp[i + 1]; ++e) {
        const double a = av[e];
        const double* tj = tp + static_cast<arma::uword>(ci[e]) * k;
#pragma omp simd
        for (arma::uword c = 0; c < k; ++c) sum[c] += a * tj[c];
      }
#pragma omp simd
      for (arma::uword c = 0; c < k; ++c)
        xp[i * k + c] = tp[i * k + c] + w[i] * (bp[i * k + c] - sum[c]);
    }
  });
}

}  // namespace

void Hierarchy::apply_block(const Block& B, Block& X) {
  const bool diagonal = settings.smoother == Smoother::jacobi || settings.smoother == Smoother::spai0;
  bool fused = diagonal && !single_ && settings.pre == 1 && settings.post == 1 && settings.cycle == 1 && complete_ &&
               levels.size() > 1 && B.n == levels[0].A.n_rows;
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
