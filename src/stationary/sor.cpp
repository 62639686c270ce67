// Successive over-relaxation for A x = b (Barrett et al., Templates for the
// Solution of Linear Systems, 1994, Section 2.2.3) with A = D + L + U: each
// pass solves (D + omega L) x_new = omega b - (omega U + (omega - 1) D) x,
// a forward Gauss-Seidel sweep blended with x by omega (any omega is taken
// as given). A singular triangle gets Armadillo's warning and its
// least-squares solution. The relative residual is measured against the
// starting residual; there is no flag.
#include "stationary.h"

using namespace itrovax;
using namespace itrovax::stationary;

// The splitting held as matrices: every dense A, and a sparse A whose
// triangle needs the least-squares fallback.
template <typename MatT, typename RhsT>
static Rcpp::List sor_by_matrices(const MatT& A, const StationaryCall<RhsT>& call, StopControl& stop,
                                  const Splitting<MatT>& s) {
  arma::vec x = start_vector(A, call);
  arma::vec t;
  History errors(call.maxiter);
  const double r0norm = residual_norm(A, call.b, x);

  const double omega = call.parameters.omega;
  const MatT lower = s.D + omega * s.L;
  const MatT N = omega * s.U + (omega - 1.0) * s.D;
  const arma::vec omega_b = omega * dense_column(call.b);
  FactoredMatrix forward_solve(lower);
  return iterate_matrices(A, call, x, errors, r0norm, stop, [&](const arma::vec& x, arma::vec& x_new) {
    // over-relaxed forward sweep: (D + omega L) x_new = omega b - N x
    multiply(N, x, t);
    x_new = forward_solve.solve(omega_b - t);
  });
}

Rcpp::List stationary::sor(const arma::mat& A, const StationaryCall<arma::vec>& call, StopControl& stop) {
  return sor_by_matrices(A, call, stop, split(A));
}

// Sparse A: the sweep runs row by row in place over the stored entries of A,
// with the residual b - A x_new formed behind it.
Rcpp::List stationary::sor(const arma::sp_mat& A, const StationaryCall<arma::sp_mat>& call, StopControl& stop) {
  const arma::vec d = diagonal(A);
  if (needs_fallback(A, d)) return sor_by_matrices(A, call, stop, split(A, d));
  arma::vec x = start_vector(A, call);
  History errors(call.maxiter);
  const double r0norm = residual_norm(A, call.b, x);
  check_square(A, "addition");

  const Rows rows(A, d);
  const arma::vec bd = dense_column(call.b);
  const double omega = call.parameters.omega;
  const double omega_minus_one = omega - 1.0;
  const arma::vec dinv = 1.0 / d;
  const double* bp = bd.memptr();
  const double* dp = d.memptr();
  const double* ip = dinv.memptr();
  double* xp = x.memptr();
  return iterate(x, errors, r0norm, call.tolerance, call.maxiter, stop, [&](arma::vec& x) {
    // row i of (D + omega L) x_new = omega b - (omega U + (omega - 1) D) x:
    // the right-hand side from the old unknowns, then the new ones before i
    const double sum = rows.sweep(
        true,
        [&](arma::uword i) {
          const double rhs = omega * (bp[i] - rows.upper_part(i, xp)) - omega_minus_one * dp[i] * xp[i];
          xp[i] = rhs * ip[i] - omega * ip[i] * rows.lower(i, xp);
        },
        bp, xp);
    return residual_norm(sum, A, call.b, x);
  });
}
