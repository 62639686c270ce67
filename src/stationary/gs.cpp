// Gauss-Seidel iteration for A x = b (Barrett et al., Templates for the
// Solution of Linear Systems, 1994, Section 2.2.2) with A = D - L - U:
// sweep 1 solves (D - L) x_new = b + U x (forward), 3 a forward sweep then
// (D - U) x_new = b + L x_half (symmetric), any other value the backward
// sweep alone. A singular triangle gets Armadillo's warning and its
// least-squares solution. The relative residual is measured against the
// starting residual; there is no flag.
#include "stationary.h"

using namespace itrovax;
using namespace itrovax::stationary;

// The splitting held as matrices: every dense A, and a sparse A whose
// triangles need the least-squares fallback.
template <typename MatT, typename RhsT>
static Rcpp::List gs_by_matrices(const MatT& A, const RhsT& b, const arma::vec& xinit, double reltol, int maxiter,
                     int sweep, StopControl& stop, bool random_restart, const MatT& D, const MatT& L, const MatT& U) {
  int iter = 0;
  arma::vec x = start_vector(A, b, xinit, reltol, A.n_rows, random_restart);
  const arma::uword n = A.n_rows;
  arma::vec x_new(n, arma::fill::zeros), x_half(n, arma::fill::zeros), t;
  History errors(maxiter);
  const double r0norm = residual_norm(A, b, x);

  const bool forward = (sweep == 1 || sweep == 3), backward = (sweep != 1);
  const MatT lower = forward ? MatT(D - L) : MatT();
  const MatT upper = backward ? MatT(D - U) : MatT();
  FactoredMatrix forward_solve(lower), backward_solve(upper);
  const arma::vec bd = dense_column(b);
  while (iter < maxiter && !stop.requested()) {
    if (sweep == 1) {
      // forward sweep: (D - L) x_new = b + U x
      multiply(U, x, t);
      x_new = forward_solve.solve(bd + t);
    } else if (sweep == 3) {
      // forward sweep to x_half, then backward from it
      multiply(U, x, t);
      x_half = forward_solve.solve(bd + t);
      multiply(L, x_half, t);
      x_new = backward_solve.solve(bd + t);
    } else {
      // backward sweep: (D - U) x_new = b + L x
      multiply(L, x, t);
      x_new = backward_solve.solve(bd + t);
    }
    const double error = residual_norm(A, b, x_new) / r0norm;
    errors.store(iter, error);
    stop.observe(error);
    x = x_new;
    if (error < reltol) break;
    ++iter;
  }
  return stationary_result(x, iter, errors, stop);
}

Rcpp::List stationary::gs(const arma::mat& A, const arma::vec& b, const arma::vec& xinit, double reltol,
                            int maxiter, int sweep, StopControl& stop, bool random_restart) {
  const arma::mat D = arma::diagmat(A.diag());
  const arma::mat L = -strictly_lower(A);
  const arma::mat U = -strictly_upper(A);
  return gs_by_matrices(A, b, xinit, reltol, maxiter, sweep, stop, random_restart, D, L, U);
}

// Sparse A: each sweep is Gauss-Seidel's own substitution, row by row in
// place over the stored entries of A, with the residual b - A x_new formed
// behind the last sweep of the pass.
Rcpp::List stationary::gs(arma::sp_mat A, arma::sp_mat b, const arma::vec& xinit, double reltol,
                            int maxiter, int sweep, StopControl& stop, bool random_restart) {
  const arma::vec d = diagonal(A);
  if (singular_diagonal(d) && A.is_square()) {
    check_fallback_size(d);
    return gs_by_matrices(A, b, xinit, reltol, maxiter, sweep, stop, random_restart, sparse_diagonal(d), strict_triangle(A, true, -1.0),
              strict_triangle(A, false, -1.0));
  }
  int iter = 0;
  arma::vec x = start_vector(A, b, xinit, reltol, A.n_rows, random_restart);
  History errors(maxiter);
  const double r0norm = residual_norm(A, b, x);
  check_square(A, "subtraction");

  const Rows rows(A, d);
  const arma::vec bd = dense_column(b);
  const double* bp = bd.memptr();
  const arma::vec dinv = 1.0 / d;
  const double* dp = dinv.memptr();
  double* xp = x.memptr();
  // row i of (D - L) x_new = b + U x: the right-hand side from the old
  // unknowns, then substitution with the new ones before i
  const auto forward_row = [&](arma::uword i) {
    xp[i] = rows.minus_lower(i, bp[i] - rows.upper_part(i, xp), xp) * dp[i];
  };
  // row i of (D - U) x_new = b + L x
  const auto backward_row = [&](arma::uword i) {
    xp[i] = rows.minus_upper(i, bp[i] - rows.lower(i, xp), xp) * dp[i];
  };
  while (iter < maxiter && !stop.requested()) {
    double sum;
    if (sweep == 1) {
      sum = rows.sweep(true, forward_row, bp, xp);
    } else if (sweep == 3) {
      rows.sweep(true, forward_row);
      sum = rows.sweep(false, backward_row, bp, xp);
    } else {
      sum = rows.sweep(false, backward_row, bp, xp);
    }
    const double error = residual_norm(sum, A, b, x) / r0norm;
    errors.store(iter, error);
    stop.observe(error);
    if (error < reltol) break;
    ++iter;
  }
  return stationary_result(x, iter, errors, stop);
}
