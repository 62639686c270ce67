// Preconditioned conjugate gradient squared for a general square A x = b
// (Barrett et al., Templates for the Solution of Linear Systems, 1994,
// Figure 2.9). Each pass solves M phat = p and M uhat = u + q; M is the
// preconditioner itself, not its inverse. Flag: 0 converged, 1 iteration
// limit reached, -1 breakdown (rho = 0: rtilde is orthogonal to r).
#include "itrovax.h"

using namespace itrovax;

template <typename MatT, typename RhsT>
static Rcpp::List cgs(const MatT& A, const RhsT& b, const arma::vec& xinit, double reltol,
                      int maxiter, const MatT& M) {
  int iter = 0, flag = 0;
  const double bnrm2 = rhs_norm(b);
  arma::vec x = start_vector(A, b, xinit, reltol, A.n_cols);
  arma::vec r = residual(A, b, x);
  arma::vec rtilde = r;

  const arma::uword n = A.n_cols;
  arma::vec u(n, arma::fill::zeros), p(n, arma::fill::zeros), q(n, arma::fill::zeros);
  arma::vec phat(n, arma::fill::zeros), vhat(n, arma::fill::zeros), uhat(n, arma::fill::zeros);
  arma::vec qhat(n, arma::fill::zeros);
  double error = arma::norm(r, 2) / bnrm2;
  History errors(maxiter);
  errors.store(0, error);

  Preconditioner precond(M);
  InterruptCheck interrupt;
  double rho = 0.0, rho_1 = 0.0;
  bool breakdown = false;
  while (iter < maxiter && !interrupt.requested()) {
    rho = arma::dot(rtilde, r);
    // rho = 0: the shadow residual is orthogonal to r; stop
    if (rho == 0.0) {
      breakdown = true;
      break;
    }
    // u and p from the squared residual and direction polynomials
    if (iter > 0) {
      const double beta = rho / rho_1;
      u = r + beta * q;
      p = u + beta * (q + beta * p);
    } else {
      u = r;
      p = u;
    }
    phat = precond.solve(p);
    multiply(A, phat, vhat);
    // step length from the shadow residual
    const double alpha = rho / arma::dot(rtilde, vhat);
    q = u - alpha * vhat;
    uhat = precond.solve(u + q);
    x += alpha * uhat;
    multiply(A, uhat, qhat);
    r -= alpha * qhat;
    error = arma::norm(r, 2) / bnrm2;
    if (iter < maxiter - 1) errors.store(iter + 1, error);
    if (error <= reltol) break;
    ++iter;
    rho_1 = rho;
  }
  // a NaN residual is not convergence
  if (error <= reltol) flag = 0;
  else if (breakdown) flag = -1;
  else flag = 1;
  return krylov_result(x, iter, errors, flag, interrupt);
}

// [[Rcpp::export(rng = false)]]
Rcpp::List single_cgs(const arma::mat& A, const arma::vec& b, arma::vec& xinit, double reltol,
                      int maxiter, const arma::mat& M) {
  return cgs(A, b, xinit, reltol, maxiter, M);
}

// [[Rcpp::export(rng = false)]]
Rcpp::List single_cgs_sparse(arma::sp_mat A, arma::sp_mat b, arma::vec& xinit, double reltol,
                             int maxiter, arma::sp_mat M) {
  return cgs(A, b, xinit, reltol, maxiter, M);
}
