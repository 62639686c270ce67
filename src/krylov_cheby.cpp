// Preconditioned Chebyshev iteration for A x = b when the spectrum of M^{-1} A
// lies in the real interval between eigmin and eigmax (Barrett et al.,
// Templates for the Solution of Linear Systems, 1994, Figure 2.11), in the
// three-term form of Gutknecht and Roellin (2002), whose step lengths scale
// with the spectrum. Each pass solves M z = r; M is the preconditioner itself,
// not its inverse. No inner products, no breakdown test. Flag: 0 converged,
// 1 iteration limit reached (or a NaN residual).
#include "itrovax.h"

using namespace itrovax;

// r = r - alpha A p in the sweep that forms A p (for a sparse A held by
// rows, each entry of A p as a dot product), summing the squares of the new
// r; returns ||r||.
template <typename MatT>
static double update_residual(const MatT& A, const arma::vec& p, double alpha, arma::vec& r) {
  arma::arma_assert_mul_size(A.n_rows, A.n_cols, p.n_rows, p.n_cols, "matrix multiplication");
  arma::arma_assert_same_size(r.n_rows, 1, A.n_rows, 1, "subtraction");
  double* out = r.memptr();
  const double sum = sweep_rows<1>(A, p, [=](arma::uword i, double Ap, double* s) {
    out[i] -= alpha * Ap;
    s[0] += out[i] * out[i];
  })[0];
  return norm_from_squares(sum, r);
}

// p = z + beta p (p = z on the first pass) and x += alpha p in one sweep;
// with the inverse diagonal dinv of a diagonal M, z = dinv r is formed here.
template <bool diagonal>
static void advance(arma::vec& x, arma::vec& p, const arma::vec& z, double beta, bool first, double alpha,
                    const arma::vec& dinv) {
  check_same_size(p, z, "addition");
  check_same_size(x, p, "addition");
  double* px = x.memptr();
  double* pp = p.memptr();
  const double* pz = z.memptr();
  const double* dp = dinv.memptr();
  for_blocks(p.n_elem, [=](arma::uword, arma::uword begin, arma::uword end) {
#pragma omp simd
    for (arma::uword i = begin; i < end; ++i) {
      const double zi = diagonal ? pz[i] * dp[i] : pz[i];
      pp[i] = first ? zi : zi + beta * pp[i];
      px[i] += alpha * pp[i];
    }
  });
}

// The residual update for an operator known only by its products.
static double update_residual(const FunctionOperator& A, const arma::vec& p, double alpha, arma::vec& r) {
  arma::vec Ap;
  multiply(A, p, Ap);
  r -= alpha * Ap;
  return arma::norm(r, 2);
}

template <typename MatT, typename RhsT>
static Rcpp::List cheby(const MatT& A, const RhsT& b, const arma::vec& xinit, double reltol,
                        int maxiter, Preconditioner& precond, double eigmax, double eigmin) {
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
  // the inverse diagonal of a diagonal M, known after its first application
  arma::vec dinv;
  InterruptCheck interrupt;
  double alpha = 0.0, beta = 0.0;
  while (iter < maxiter && !interrupt.requested()) {
    const bool fused = !dinv.is_empty();
    if (!fused) {
      precond.solve(r, z);
      dinv = fusable_inverse_diagonal(precond, n);
    }
    // step length and direction from the Chebyshev recurrence; alpha on the
    // right is the previous pass's
    if (iter == 0) {
      alpha = 1.0 / d;
    } else {
      beta = (iter == 1) ? 0.5 * (c * alpha) * (c * alpha) : (0.5 * c * alpha) * (0.5 * c * alpha);
      alpha = 1.0 / (d - beta / alpha);
    }
    if (fused) advance<true>(x, p, r, beta, iter == 0, alpha, dinv);
    else advance<false>(x, p, z, beta, iter == 0, alpha, dinv);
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
  FactoredMatrix precond(static_cast<const arma::mat&>(M));
  return cheby(A, b, xinit, reltol, maxiter, precond, eigmax, eigmin);
}

// [[Rcpp::export(rng = false)]]
Rcpp::List single_cheby_sparse(arma::sp_mat A, arma::sp_mat b, arma::vec& xinit, double reltol,
                               int maxiter, arma::sp_mat M, double eigmax, double eigmin) {
  FactoredMatrix precond(M);
  return cheby(SparseRows(std::move(A)), b, xinit, reltol, maxiter, precond, eigmax, eigmin);
}

Rcpp::List krylov_cheby(const arma::mat& A, const arma::vec& b, const arma::vec& xinit,
                        double reltol, int maxiter, Preconditioner& M,
                        const KrylovParameters& params) {
  return cheby(A, b, xinit, reltol, maxiter, M, params.eigmax, params.eigmin);
}

Rcpp::List krylov_cheby(const SparseRows& A, const arma::vec& b, const arma::vec& xinit,
                        double reltol, int maxiter, Preconditioner& M,
                        const KrylovParameters& params) {
  return cheby(A, b, xinit, reltol, maxiter, M, params.eigmax, params.eigmin);
}

Rcpp::List krylov_cheby(const FunctionOperator& A, const arma::vec& b, const arma::vec& xinit,
                        double reltol, int maxiter, Preconditioner& M,
                        const KrylovParameters& params) {
  return cheby(A, b, xinit, reltol, maxiter, M, params.eigmax, params.eigmin);
}
