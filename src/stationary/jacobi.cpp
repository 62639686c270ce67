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

Rcpp::List stationary::jacobi(const arma::mat& A, const StationaryCall<arma::vec>& call, StopControl& stop) {
  const arma::vec Dinv = inverse_diagonal(diagonal(A));
  arma::mat Aoff = A;
  Aoff.diag().zeros();
  Start start(A, call);

  const double omega = call.parameters.omega;
  const arma::vec omega_Dinv = omega * Dinv;
  const double one_minus_omega = 1.0 - omega;
  arma::vec t;
  return iterate_matrices(A, call, start, stop, [&](const arma::vec& x, arma::vec& x_new) {
    // every component from the previous iterate, blended with it by omega
    multiply(Aoff, x, t);
    x_new = omega_Dinv % (call.b - t) + one_minus_omega * x;
  });
}

// Sparse A: one pass walks the rows of A once, forming x_new row by row and
// the residual b - A x_new behind it.
Rcpp::List stationary::jacobi(const arma::sp_mat& A, const StationaryCall<arma::sp_mat>& call, StopControl& stop) {
  const arma::vec d = diagonal(A);
  const arma::vec Dinv = inverse_diagonal(d);
  Start start(A, call);
  const arma::uword n = A.n_rows;
  arma::vec x_new(n, arma::fill::zeros);
  // a wide A leaves x with more entries than the blend (1 - omega) x can take
  if (call.maxiter > 0 && start.x.n_elem != n)
    arma::arma_stop_logic_error(arma::arma_incompat_size_string(n, 1, start.x.n_elem, 1, "addition"));

  const Rows rows(A, d);
  const arma::vec bd = dense_column(call.b);
  const arma::vec omega_Dinv = call.parameters.omega * Dinv;
  const double one_minus_omega = 1.0 - call.parameters.omega;
  const double* bp = bd.memptr();
  const double* wp = omega_Dinv.memptr();
  return iterate(start, call, stop, [&](arma::vec& x) {
    const double* xp = x.memptr();
    double* xn = x_new.memptr();
    const double sum = rows.sweep(
        true, [&](arma::uword i) { xn[i] = wp[i] * (bp[i] - rows.offdiag(i, xp)) + one_minus_omega * xp[i]; },
        bp, xn);
    const double norm = residual_norm(sum, A, call.b, x_new);
    x.swap(x_new);
    return norm;
  });
}
