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
// The skew part comes from the asymmetry r = ||A - A'||_F / ||A||_F that the
// set-up measures anyway: ||A + A'||^2 + ||A - A'||^2 = 4 ||A||^2, so the
// skew part is r / sqrt(4 - r^2), and A' is never formed. The weak share is
// one threaded pass over A, summed by fixed blocks, so the choice is the
// same at any thread count.
#include "amg.h"

#include <cmath>
#include <cstdint>

namespace itrovax {
namespace amg {

// On the benchmark problems (2D and 3D Poisson, anisotropy 1e-3, jumping
// coefficients 1 / 1e4, upwind convection-diffusion mild and strong): skew
// 0 / 0 / 0 / 0 / 0.06 / 0.32, weak share 0 / 0 / 0.5 / 0.015-0.075 / 0 / 0.5.
const double classical_skew = 0.15;
const double classical_weak_share = 0.01, nearly_diagonal_share = 0.9;

CoarseningChoice choose_coarsening(const SparseRows& A, const arma::vec& d, double eps, double asymmetry) {
  // the test of strong_connections(), which spares the lookup of a_jj for
  // an entry weak whatever a_jj is
  const double eps2 = eps * eps, smallest = d.is_empty() ? 0.0 : arma::min(arma::abs(d));
  // [0] weak entries, [1] off-diagonal entries
  const std::array<double, 2> sums = sum_blocks<2>(A.n_rows, [&](arma::uword begin, arma::uword end, double* s) {
    // counted in integers, which a floating-point sum per entry would hold
    // to one entry per add latency
    std::uint64_t weak = 0, off = 0;
    for (arma::uword i = begin; i < end; ++i) {
      const double surely_weak = eps2 * (std::abs(d[i]) * smallest);
      for (arma::uword k = A.row_ptrs[i]; k < A.row_ptrs[i + 1]; ++k) {
        const arma::uword j = A.col_indices[k];
        if (j == i) continue;
        const double a = A.values[k];
        ++off;
        weak += a * a <= surely_weak || a * a <= eps2 * std::abs(d[i] * d[j]) ? 1 : 0;
      }
    }
    s[0] = static_cast<double>(weak);
    s[1] = static_cast<double>(off);
  });
  CoarseningChoice c;
  const double sum_part = 4.0 - asymmetry * asymmetry;
  c.skew = sum_part > 0.0 ? asymmetry / std::sqrt(sum_part) : 0.0;
  c.weak_share = sums[1] > 0.0 ? sums[0] / sums[1] : 0.0;
  c.classical = c.skew > classical_skew ||
                (c.weak_share > classical_weak_share && c.weak_share < nearly_diagonal_share);
  return c;
}

}  // namespace amg
}  // namespace itrovax
