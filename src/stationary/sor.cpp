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
static Rcpp::List sor_by_matrices(const MatT& A, const RhsT& b, const arma::vec& xinit, double reltol, int maxiter,
                      double omega, StopControl& stop, bool random_restart, const MatT& D, const MatT& L, const MatT& U) {
  int iter = 0;
  arma::vec x = start_vector(A, b, xinit, reltol, A.n_rows, random_restart);
  arma::vec x_new(A.n_rows, arma::fill::zeros), t;
  History errors(maxiter);
  const double r0norm = residual_norm(A, b, x);

  const MatT lower = D + omega * L;
  const MatT N = omega * U + (omega - 1.0) * D;
  const arma::vec omega_b = omega * dense_column(b);
  FactoredMatrix forward_solve(lower);
  while (iter < maxiter && !stop.requested()) {
    // over-relaxed forward sweep: (D + omega L) x_new = omega b - N x
    multiply(N, x, t);
    x_new = forward_solve.solve(omega_b - t);
    const double error = residual_norm(A, b, x_new) / r0norm;
    errors.store(iter, error);
    stop.observe(error);
    x = x_new;
    if (error < reltol) break;
    ++iter;
  }
  return stationary_result(x, iter, errors, stop);
}

Rcpp::List stationary::sor(const arma::mat& A, const arma::vec& b, const arma::vec& xinit, double reltol,
                            int maxiter, double omega, StopControl& stop, bool random_restart) {
  const arma::mat D = arma::diagmat(A.diag());
  const arma::mat L = strictly_lower(A);
  const arma::mat U = strictly_upper(A);
  return sor_by_matrices(A, b, xinit, reltol, maxiter, omega, stop, random_restart, D, L, U);
}

// Sparse A: the sweep runs row by row in place over the stored entries of A,
// with the residual b - A x_new formed behind it.
Rcpp::List stationary::sor(arma::sp_mat A, arma::sp_mat b, const arma::vec& xinit, double reltol,
                            int maxiter, double omega, StopControl& stop, bool random_restart) {
  const arma::vec d = diagonal(A);
  if (singular_diagonal(d) && A.is_square()) {
    check_fallback_size(d);
    return sor_by_matrices(A, b, xinit, reltol, maxiter, omega, stop, random_restart, sparse_diagonal(d), strict_triangle(A, true, 1.0),
               strict_triangle(A, false, 1.0));
  }
  int iter = 0;
  arma::vec x = start_vector(A, b, xinit, reltol, A.n_rows, random_restart);
  History errors(maxiter);
  const double r0norm = residual_norm(A, b, x);
  check_square(A, "addition");

  const Rows rows(A, d);
  const arma::vec bd = dense_column(b);
  const double omega_minus_one = omega - 1.0;
  const arma::vec dinv = 1.0 / d;
  const double* bp = bd.memptr();
  const double* dp = d.memptr();
  const double* ip = dinv.memptr();
  double* xp = x.memptr();
  while (iter < maxiter && !stop.requested()) {
    // row i of (D + omega L) x_new = omega b - (omega U + (omega - 1) D) x:
    // the right-hand side from the old unknowns, then the new ones before i
    const double sum = rows.sweep(
        true,
        [&](arma::uword i) {
          const double rhs = omega * (bp[i] - rows.upper_part(i, xp)) - omega_minus_one * dp[i] * xp[i];
          xp[i] = rhs * ip[i] - omega * ip[i] * rows.lower(i, xp);
        },
        bp, xp);
    const double error = residual_norm(sum, A, b, x) / r0norm;
    errors.store(iter, error);
    stop.observe(error);
    if (error < reltol) break;
    ++iter;
  }
  return stationary_result(x, iter, errors, stop);
}
