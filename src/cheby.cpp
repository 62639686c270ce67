// Preconditioned Chebyshev iteration for A x = b when the spectrum of M^{-1} A
// lies in the real interval between eigmin and eigmax (Barrett et al.,
// Templates for the Solution of Linear Systems, 1994, Figure 2.11), in the
// three-term form of Gutknecht and Roellin (2002), whose step lengths scale
// with the spectrum. Each pass solves M z = r; M is the preconditioner itself,
// not its inverse. No inner products, no breakdown test. Flag: 0 converged,
// 1 iteration limit reached (or a NaN residual).
#include "itrovax.h"

using namespace itrovax;

// r = r - alpha A p; returns ||r||.
static double update_residual(const arma::mat& A, const arma::vec& p, double alpha, arma::vec& r) {
  r -= alpha * (A * p);
  return arma::norm(r, 2);
}

// The same for a sparse A held by rows: one sweep over the rows of A forms
// each entry of A p as a dot product, updates r and sums the squares of the
// new r. An overflowing or vanishing sum is recomputed by the library's
// scaled norm.
static double update_residual(const SparseRows& A, const arma::vec& p, double alpha, arma::vec& r) {
  arma::arma_assert_mul_size(A.n_rows, A.n_cols, p.n_rows, p.n_cols, "matrix multiplication");
  arma::arma_assert_same_size(r.n_rows, 1, A.n_rows, 1, "subtraction");
  const arma::uword* row_ptrs = A.row_ptrs.data();
  const std::uint32_t* col_indices = A.col_indices.data();
  const double* values = A.values.data();
  const double* in = p.memptr();
  double* out = r.memptr();
  double sum = 0.0;
  for (arma::uword i = 0; i < A.n_rows; ++i) {
    double Ap = 0.0;
    for (arma::uword k = row_ptrs[i]; k < row_ptrs[i + 1]; ++k) Ap += values[k] * in[col_indices[k]];
    out[i] -= alpha * Ap;
    sum += out[i] * out[i];
  }
  const double nrm = std::sqrt(sum);
  return (nrm != 0.0 && std::isfinite(nrm)) ? nrm : arma::norm(r, 2);
}

// The same for an operator known only by its products.
static double update_residual(const FunctionOperator& A, const arma::vec& p, double alpha, arma::vec& r) {
  arma::vec Ap;
  multiply(A, p, Ap);
  r -= alpha * Ap;
  return arma::norm(r, 2);
}

template <typename MatT, typename RhsT>
static Rcpp::List cheby(const MatT& A, const RhsT& b, const arma::vec& xinit, double reltol,
                        int maxiter, LinearPreconditioner& precond, double eigmax, double eigmin) {
  int iter = 0;
  const double bnrm2 = rhs_norm(b);
  arma::vec x = start_vector(A, b, xinit, reltol, A.n_rows);
  arma::vec r = residual(A, b, x);
  double error = arma::norm(r, 2) / bnrm2;

  // half-width and centre of the spectral interval
  const double c = 0.5 * (eigmax - eigmin);
  const double d = 0.5 * (eigmax + eigmin);
  History errors(maxiter);
  errors.store(0, error);

  const arma::uword n = A.n_rows;
  arma::vec z(n, arma::fill::zeros), p(n, arma::fill::zeros);
  InterruptCheck interrupt;
  double alpha = 0.0, beta = 0.0;
  while (iter < maxiter && !interrupt.requested()) {
    precond.solve(r, z);
    // step length and direction from the Chebyshev recurrence; alpha on the
    // right is the previous pass's
    if (iter == 0) {
      p = z;
      alpha = 1.0 / d;
    } else {
      beta = (iter == 1) ? 0.5 * (c * alpha) * (c * alpha) : (0.5 * c * alpha) * (0.5 * c * alpha);
      alpha = 1.0 / (d - beta / alpha);
      xpby(z, beta, p);
    }
    x += alpha * p;
    error = update_residual(A, p, alpha, r) / bnrm2;
    if (iter < maxiter - 1) errors.store(iter + 1, error);
    interrupt.observe(error);
    if (error <= reltol) break;
    ++iter;
  }
  // a NaN residual is not convergence
  const int flag = (error <= reltol) ? 0 : 1;
  return krylov_result(x, iter, errors, flag, interrupt);
}

// [[Rcpp::export(rng = false)]]
Rcpp::List single_cheby(const arma::mat& A, const arma::vec& b, arma::vec& xinit, double reltol,
                        int maxiter, arma::mat& M, double eigmax, double eigmin) {
  Preconditioner precond(static_cast<const arma::mat&>(M));
  return cheby(A, b, xinit, reltol, maxiter, precond, eigmax, eigmin);
}

// [[Rcpp::export(rng = false)]]
Rcpp::List single_cheby_sparse(arma::sp_mat A, arma::sp_mat b, arma::vec& xinit, double reltol,
                               int maxiter, arma::sp_mat M, double eigmax, double eigmin) {
  Preconditioner precond(M);
  return cheby(SparseRows(std::move(A)), b, xinit, reltol, maxiter, precond, eigmax, eigmin);
}

Rcpp::List krylov_cheby(const arma::mat& A, const arma::vec& b, const arma::vec& xinit,
                        double reltol, int maxiter, LinearPreconditioner& M,
                        const KrylovParameters& params) {
  return cheby(A, b, xinit, reltol, maxiter, M, params.eigmax, params.eigmin);
}

Rcpp::List krylov_cheby(const SparseRows& A, const arma::vec& b, const arma::vec& xinit,
                        double reltol, int maxiter, LinearPreconditioner& M,
                        const KrylovParameters& params) {
  return cheby(A, b, xinit, reltol, maxiter, M, params.eigmax, params.eigmin);
}

Rcpp::List krylov_cheby(const FunctionOperator& A, const arma::vec& b, const arma::vec& xinit,
                        double reltol, int maxiter, LinearPreconditioner& M,
                        const KrylovParameters& params) {
  return cheby(A, b, xinit, reltol, maxiter, M, params.eigmax, params.eigmin);
}
