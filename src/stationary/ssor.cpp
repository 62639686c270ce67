// Symmetric successive over-relaxation for A x = b (Barrett et al., Templates
// for the Solution of Linear Systems, 1994, Section 2.2.4) with
// A = D + L + U: a forward over-relaxed sweep, (D + omega L) y =
// ((1 - omega) D - omega U) x, a backward one, (D + omega U) x_new =
// ((1 - omega) D - omega L) y, and the constant part
// c = omega (2 - omega) (D + omega U)^{-1} D (D + omega L)^{-1} b added. A
// singular triangle gets Armadillo's warning and its least-squares solution.
// The relative residual is measured against the starting residual; no flag.
#include "stationary.h"

using namespace itrovax;
using namespace itrovax::stationary;

// The splitting held as matrices: every dense A, and a sparse A whose
// triangles need the least-squares fallback.
template <typename MatT, typename RhsT>
static Rcpp::List ssor_by_matrices(const MatT& A, const StationaryCall<RhsT>& call, StopControl& stop,
                                   const Splitting<MatT>& s) {
  arma::vec x = start_vector(A, call);
  const arma::uword n = A.n_rows;
  arma::vec y(n, arma::fill::zeros), t;
  History errors(call.maxiter);

  const double omega = call.parameters.omega;
  const MatT lower = s.D + omega * s.L;
  const MatT upper = s.D + omega * s.U;
  const MatT forward_rhs = (1.0 - omega) * s.D - omega * s.U;
  const MatT backward_rhs = (1.0 - omega) * s.D - omega * s.L;
  FactoredMatrix forward_solve(lower), backward_solve(upper);
  // the part of a pass that does not depend on x
  arma::vec c = forward_solve.solve(dense_column(call.b));
  multiply(s.D, arma::vec(c), t);
  c = backward_solve.solve(t);
  c *= omega * (2.0 - omega);
  const double r0norm = residual_norm(A, call.b, x);

  return iterate_matrices(A, call, x, errors, r0norm, stop, [&](const arma::vec& x, arma::vec& x_new) {
    // forward sweep, then backward sweep, then the constant part
    multiply(forward_rhs, x, t);
    y = forward_solve.solve(t);
    multiply(backward_rhs, y, t);
    x_new = backward_solve.solve(t);
    x_new += c;
  });
}

Rcpp::List stationary::ssor(const arma::mat& A, const StationaryCall<arma::vec>& call, StopControl& stop) {
  return ssor_by_matrices(A, call, stop, split(A));
}

// Sparse A: both sweeps run row by row over the stored entries of A, the
// backward one in place over the forward one's result, with the residual
// b - A x_new formed behind it.
Rcpp::List stationary::ssor(const arma::sp_mat& A, const StationaryCall<arma::sp_mat>& call, StopControl& stop) {
  const arma::vec d = diagonal(A);
  if (needs_fallback(A, d)) return ssor_by_matrices(A, call, stop, split(A, d));
  arma::vec x = start_vector(A, call);
  const arma::uword n = A.n_rows;
  arma::vec y(n, arma::fill::zeros);
  History errors(call.maxiter);
  check_square(A, "addition");

  const Rows rows(A, d);
  const arma::vec bd = dense_column(call.b);
  const double omega = call.parameters.omega;
  const double one_minus_omega = 1.0 - omega;
  const double* bp = bd.memptr();
  const double* dp = d.memptr();
  double* yp = y.memptr();
  // the part of a pass that does not depend on x: (D + omega L) t = b,
  // then (D + omega U) c = D t, scaled by omega (2 - omega)
  arma::vec c(n, arma::fill::zeros);
  double* cp = c.memptr();
  rows.sweep(true, [&](arma::uword i) { yp[i] = (bp[i] - omega * rows.lower(i, yp)) / dp[i]; });
  rows.sweep(false, [&](arma::uword i) { cp[i] = (dp[i] * yp[i] - omega * rows.upper_part(i, cp)) / dp[i]; });
  c *= omega * (2.0 - omega);
  const double r0norm = residual_norm(A, call.b, x);

  const arma::vec dinv = 1.0 / d;
  const double* ip = dinv.memptr();
  double* xp = x.memptr();
  return iterate(x, errors, r0norm, call.tolerance, call.maxiter, stop, [&](arma::vec& x) {
    // forward sweep: (D + omega L) y = ((1 - omega) D - omega U) x
    rows.sweep(true, [&](arma::uword i) {
      const double rhs = one_minus_omega * dp[i] * xp[i] - omega * rows.upper_part(i, xp);
      yp[i] = rhs * ip[i] - omega * ip[i] * rows.lower(i, yp);
    });
    // backward sweep in place over y: (D + omega U) w = ((1 - omega) D - omega L) y,
    // and x_new = w + c
    const double sum = rows.sweep(
        false,
        [&](arma::uword i) {
          const double rhs = one_minus_omega * dp[i] * yp[i] - omega * rows.lower(i, yp);
          yp[i] = rhs * ip[i] - omega * ip[i] * rows.upper_part(i, yp);
          xp[i] = yp[i] + cp[i];
        },
        bp, xp);
    return residual_norm(sum, A, call.b, x);
  });
}
