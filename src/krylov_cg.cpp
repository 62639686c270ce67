// Preconditioned conjugate gradient for A x = b (Barrett et al., Templates
// for the Solution of Linear Systems, 1994, Figure 2.5). Each pass solves
// M z = r; M is the preconditioner itself, not its inverse. Nothing about A
// or M is checked: any matrices of fitting sizes are iterated, and there is
// no breakdown test. Flag: 0 converged, 1 iteration limit reached (or a NaN
// residual).
#include "itrovax.h"

using namespace itrovax;

template <typename MatT, typename RhsT>
static Rcpp::List cg(const MatT& A, const RhsT& b, const arma::vec& xinit, double reltol,
                     int maxiter, Preconditioner& precond) {
  int iter = 0;
  const double bnrm2 = rhs_norm(b);
  arma::vec x = start_vector(A, b, xinit, reltol, A.n_cols);
  arma::vec r = residual(A, b, x);
  double error = norm_2(r) / bnrm2;

  const arma::uword n = A.n_cols;
  arma::vec z(n, arma::fill::zeros), p(n, arma::fill::zeros), q(n, arma::fill::zeros);
  History errors(maxiter);
  errors.store(0, error);

  InterruptCheck interrupt;
  double rho = 0.0, rho_1 = 0.0;
  while (iter < maxiter && !interrupt.requested()) {
    rho = precond.solve_dot(r, z);
    // new search direction, conjugate to the previous ones
    if (iter > 0) xpby(z, rho / rho_1, p);
    else p = z;
    // q = A p, and the step length along p
    const double alpha = rho / multiply_dot(A, p, q);
    error = update_iterate(x, r, p, q, alpha) / bnrm2;
    if (iter < maxiter - 1) errors.store(iter + 1, error);
    interrupt.observe(error);
    if (error <= reltol) break;
    ++iter;
    rho_1 = rho;
  }
  // a NaN residual is not convergence
  const int flag = (error <= reltol) ? 0 : 1;
  return krylov_result(x, iter, errors, flag, interrupt);
}

// [[Rcpp::export(rng = false)]]
Rcpp::List single_cg(const arma::mat& A, const arma::vec& b, arma::vec& xinit, double reltol,
                     int maxiter, const arma::mat& M) {
  FactoredMatrix precond(M);
  return cg(A, b, xinit, reltol, maxiter, precond);
}

// [[Rcpp::export(rng = false)]]
Rcpp::List single_cg_sparse(arma::sp_mat A, arma::sp_mat b, arma::vec& xinit, double reltol,
                            int maxiter, arma::sp_mat M) {
  FactoredMatrix precond(M);
  return cg(SparseRows(std::move(A)), b, xinit, reltol, maxiter, precond);
}

Rcpp::List krylov_cg(const arma::mat& A, const arma::vec& b, const arma::vec& xinit, double reltol,
                     int maxiter, Preconditioner& M, const KrylovParameters&) {
  return cg(A, b, xinit, reltol, maxiter, M);
}

Rcpp::List krylov_cg(const SparseRows& A, const arma::vec& b, const arma::vec& xinit,
                     double reltol, int maxiter, Preconditioner& M, const KrylovParameters&) {
  return cg(A, b, xinit, reltol, maxiter, M);
}

Rcpp::List krylov_cg(const FunctionOperator& A, const arma::vec& b, const arma::vec& xinit,
                     double reltol, int maxiter, Preconditioner& M, const KrylovParameters&) {
  return cg(A, b, xinit, reltol, maxiter, M);
}
