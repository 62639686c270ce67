// The multigrid cycle (Briggs, Henson and McCormick, A Multigrid Tutorial,
// 2000): on each level, pre-smoothing from a zero start, restriction of the
// residual by P', the coarse correction by the next level (twice in a
// W-cycle), prolongation by P, post-smoothing; the coarsest level is solved
// directly. One cycle is one application of M^{-1}.
//
// The transposed application M^{-T} is the same cycle on the transposed
// operators: with error propagation E = S_post (I - P A_c^{-1} R A) S_pre,
// E' on A' is S~_pre (I - R' A_c^{-T} P' A') S~_post, where S~ sweeps with
// W' on A'. Restricting by P' = R and prolonging by R' = P, with the
// Gauss-Seidel sweeps on A' forward before and backward after, and with the
// counts of pre- and post-sweeps exchanged, that is the cycle of the
// hierarchy of A_l'.
#include "amg.h"

namespace itrovax {
namespace amg {

void Hierarchy::apply(const arma::vec& b, arma::vec& x, bool transposed) {
  if (!complete_)
    Rcpp::stop("precond = \"amg\": its last update() did not finish; update it again, or build it "
               "again with preconditioner()");
  if (b.n_elem != levels[0].A.n_rows)
    Rcpp::stop("precond = \"amg\" was built for %.0f unknowns, not %.0f",
               static_cast<double>(levels[0].A.n_rows), static_cast<double>(b.n_elem));
  if (transposed && !transposes_ready_) {
    for (arma::uword l = 0; l + 1 < levels.size() || (coarsest_smoothed && l < levels.size()); ++l)
      levels[l].At = transpose_rows(levels[l].A);
    transposes_ready_ = true;
  }
  cycle(0, b, x, transposed);
}

void Hierarchy::cycle(arma::uword l, const arma::vec& b, arma::vec& x, bool transposed) const {
  const Level& L = levels[l];
  if (l + 1 == levels.size() && coarsest_smoothed) {
    const SparseRows& A = transposed ? L.At : L.A;
    for (int sweep = 0; sweep < 2 * coarsest_sweeps; ++sweep)
      smooth(A, settings.smoother, L.smoother, settings.degree, sweep >= coarsest_sweeps, b, x, sweep == 0, L.s1,
             L.s2);
    return;
  }
  if (l == 0 && levels.size() == 1 && !scale_.is_empty()) {
    // a direct solve of S A S: x = S (S A S)^{-1} S b
    coarse.solve(b % scale_, x, transposed);
    x %= scale_;
    return;
  }
  if (l + 1 == levels.size()) {
    coarse.solve(b, x, transposed);
    return;
  }
  const Level& C = levels[l + 1];
  const SparseRows& A = transposed ? L.At : L.A;
  const Smoother kind = settings.smoother;
  const int pre = transposed ? settings.post : settings.pre;
  const int post = transposed ? settings.pre : settings.post;
  presmooth_and_restrict(A, kind, L.smoother, settings.degree, pre, b, x, L.s1, L.s2, L.P, L.restriction, C.b);
  cycle(l + 1, C.b, C.x, transposed);
  if (settings.cycle == 2 && l + 2 < levels.size()) {
    residual_of(transposed ? C.At : C.A, C.b, C.x, C.w);
    cycle(l + 1, C.w, C.e, transposed);
    C.x += C.e;
  }
  postsmooth(A, kind, L.smoother, settings.degree, post, L.P, C.x, b, x, L.s1, L.s2);
}

}  // namespace amg
}  // namespace itrovax
