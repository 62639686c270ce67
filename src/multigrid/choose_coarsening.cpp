// The choice of coarsening = "auto", from two cheap measurements of A.
//
// Smoothed aggregation is the cheaper set-up and cycle, and wins on
// diffusion with smooth coefficients and mild convection. It loses by
// factors on two kinds of matrices, which classical coarsening handles:
// - strongly nonsymmetric ones (convection-dominated): measured by the
//   skew part, ||A - A'||_F / ||A + A'||_F;
// - ones whose couplings differ by orders of magnitude (anisotropy, jumping
//   coefficients): measured by the share of off-diagonal entries that the
//   aggregation's own strength test, a_ij^2 <= eps^2 |a_ii a_jj| at its
//   finest-level eps, finds weak. A matrix whose couplings are nearly all
//   weak is close to its diagonal and needs little coarsening: aggregation
//   smooths it on one level, where classical strength, relative to each
//   row's largest coupling, would coarsen it into dense levels.
// Both are one threaded pass over A and its transpose, summed by fixed
// blocks, so the choice is the same at any thread count.
#include "amg.h"

#include <cmath>

namespace itrovax {
namespace amg {

// On the benchmark problems (2D and 3D Poisson, anisotropy 1e-3, jumping
// coefficients 1 / 1e4, upwind convection-diffusion mild and strong): skew
// 0 / 0 / 0 / 0 / 0.06 / 0.32, weak share 0 / 0 / 0.5 / 0.015-0.075 / 0 / 0.5.
const double classical_skew = 0.15;
const double classical_weak_share = 0.01, nearly_diagonal_share = 0.9;

CoarseningChoice choose_coarsening(const SparseRows& A, const arma::vec& d, double eps) {
  const SparseRows At = transpose_rows(A);
  const double eps2 = eps * eps;
  // [0] ||A - A'||^2, [1] ||A + A'||^2, [2] weak entries, [3] off-diagonal entries
  const std::array<double, 4> sums = sum_blocks<4>(A.n_rows, [&](arma::uword begin, arma::uword end, double* s) {
    for (arma::uword i = begin; i < end; ++i) {
      // rows i of A and of A' merged by column
      arma::uword k = A.row_ptrs[i], q = At.row_ptrs[i];
      const arma::uword k_end = A.row_ptrs[i + 1], q_end = At.row_ptrs[i + 1];
      while (k < k_end || q < q_end) {
        const arma::uword a_col = k < k_end ? A.col_indices[k] : A.n_cols;
        const arma::uword t_col = q < q_end ? At.col_indices[q] : A.n_cols;
        const arma::uword j = std::min(a_col, t_col);
        const double a = a_col == j ? A.values[k++] : 0.0;
        const double t = t_col == j ? At.values[q++] : 0.0;
        s[0] += (a - t) * (a - t);
        s[1] += (a + t) * (a + t);
        if (a_col == j && j != i) {
          s[3] += 1.0;
          s[2] += a * a <= eps2 * std::abs(d[i] * d[j]) ? 1.0 : 0.0;
        }
      }
    }
  });
  CoarseningChoice c;
  c.skew = sums[1] > 0.0 ? std::sqrt(sums[0] / sums[1]) : 0.0;
  c.weak_share = sums[3] > 0.0 ? sums[2] / sums[3] : 0.0;
  c.classical = c.skew > classical_skew ||
                (c.weak_share > classical_weak_share && c.weak_share < nearly_diagonal_share);
  return c;
}

}  // namespace amg
}  // namespace itrovax
