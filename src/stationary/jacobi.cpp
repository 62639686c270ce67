// Weighted Jacobi iteration for A x = b (Barrett et al., Templates for the
// Solution of Linear Systems, 1994, Section 2.2.1): with A = D + Aoff,
// x_new = omega D^{-1} (b - Aoff x) + (1 - omega) x; omega = 1 is the plain
// method. A zero diagonal entry gives a zero in D^{-1}. The relative residual
// is measured against the starting residual; there is no flag.
#include "stationary.h"

using namespace itrovax;
using namespace itrovax::stationary;

// D^{-1} as the diagonal it is; 0 where A(i, i) = 0 (a NaN stays NaN).
static arma::vec inverse_diagonal(const arma::vec& d) {
  arma::vec Dinv(d.n_elem, arma::fill::zeros);
  for (arma::uword i = 0; i < d.n_elem; ++i)
    if (d[i] != 0.0) Dinv[i] = 1.0 / d[i];
  return Dinv;
}

Rcpp::List stationary::jacobi(const arma::mat& A, const arma::vec& b, const arma::vec& xinit, double reltol,
                            int maxiter, double omega, StopControl& stop, bool random_restart) {
  int iter = 0;
  const arma::vec Dinv = inverse_diagonal(diagonal(A));
  arma::mat Aoff = A;
  Aoff.diag().zeros();
  arma::vec x = start_vector(A, b, xinit, reltol, A.n_rows, random_restart);
  arma::vec x_new(A.n_rows, arma::fill::zeros);
  History errors(maxiter);
  const double r0norm = residual_norm(A, b, x);

  const arma::vec omega_Dinv = omega * Dinv;
  const double one_minus_omega = 1.0 - omega;
  arma::vec t;
  while (iter < maxiter && !stop.requested()) {
    // every component from the previous iterate, blended with it by omega
    multiply(Aoff, x, t);
    x_new = omega_Dinv % (b - t) + one_minus_omega * x;
    const double error = residual_norm(A, b, x_new) / r0norm;
    errors.store(iter, error);
    stop.observe(error);
    x = x_new;
    if (error < reltol) break;
    ++iter;
  }
  return stationary_result(x, iter, errors, stop);
}

// Sparse A: one pass walks the rows of A once, forming x_new row by row and
// the residual b - A x_new behind it.
Rcpp::List stationary::jacobi(arma::sp_mat A, arma::sp_mat b, const arma::vec& xinit, double reltol,
                            int maxiter, double omega, StopControl& stop, bool random_restart) {
  int iter = 0;
  const arma::vec d = diagonal(A);
  const arma::vec Dinv = inverse_diagonal(d);
  arma::vec x = start_vector(A, b, xinit, reltol, A.n_rows, random_restart);
  const arma::uword n = A.n_rows;
  arma::vec x_new(n, arma::fill::zeros);
  History errors(maxiter);
  const double r0norm = residual_norm(A, b, x);
  // a wide A leaves x with more entries than the blend (1 - omega) x can take
  if (maxiter > 0 && x.n_elem != n)
    arma::arma_stop_logic_error(arma::arma_incompat_size_string(n, 1, x.n_elem, 1, "addition"));

  const Rows rows(A, d);
  const arma::vec bd = dense_column(b);
  const arma::vec omega_Dinv = omega * Dinv;
  const double one_minus_omega = 1.0 - omega;
  const double* bp = bd.memptr();
  const double* wp = omega_Dinv.memptr();
  while (iter < maxiter && !stop.requested()) {
    const double* xp = x.memptr();
    double* xn = x_new.memptr();
    const double sum = rows.sweep(
        true, [&](arma::uword i) { xn[i] = wp[i] * (bp[i] - rows.offdiag(i, xp)) + one_minus_omega * xp[i]; },
        bp, xn);
    const double error = residual_norm(sum, A, b, x_new) / r0norm;
    errors.store(iter, error);
    stop.observe(error);
    x.swap(x_new);
    if (error < reltol) break;
    ++iter;
  }
  return stationary_result(x, iter, errors, stop);
}
