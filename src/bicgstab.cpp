// Preconditioned BiCGSTAB for a general square A x = b (Barrett et al.,
// Templates for the Solution of Linear Systems, 1994, Figure 2.10). Each
// pass solves M phat = p and M shat = s; M is the preconditioner itself, not
// its inverse. A half step whose residual s is already below reltol ends the
// run. Flag: 0 converged, 1 iteration limit reached, -1 breakdown (rho = 0),
// -2 breakdown (omega = 0).
#include "itrovax.h"

using namespace itrovax;

template <typename MatT, typename RhsT>
static Rcpp::List bicgstab(const MatT& A, const RhsT& b, const arma::vec& xinit, double reltol,
                           int maxiter, const MatT& M) {
  int iter = 0, flag = 0;
  const double bnrm2 = rhs_norm(b);
  arma::vec x = start_vector(A, b, xinit, reltol, A.n_rows);
  arma::vec r = residual(A, b, x);
  double error = arma::norm(r, 2) / bnrm2;
  arma::vec rtilde = r;

  const arma::uword n = A.n_rows;
  arma::vec p(n, arma::fill::zeros), phat(n, arma::fill::zeros), v(n, arma::fill::zeros);
  arma::vec s(n, arma::fill::zeros), shat(n, arma::fill::zeros), t(n, arma::fill::zeros);
  History errors(maxiter);
  errors.store(0, error);

  Preconditioner precond(M);
  InterruptCheck interrupt;
  double rho = 0.0, rho_1 = 0.0, alpha = 0.0, omega = 1.0;
  double snorm = 0.0;  // ||s||, 0 for the zero s before the first half step
  bool converged = false;
  while (iter < maxiter && !interrupt.requested()) {
    rho = arma::dot(rtilde, r);
    // rho = 0: the shadow residual is orthogonal to r; stop
    if (rho == 0.0) break;
    // new search direction, corrected by the last stabilising step
    if (iter > 0) {
      const double beta = (rho / rho_1) * (alpha / omega);
      p = r + beta * (p - omega * v);
    } else {
      p = r;
    }
    phat = precond.solve(p);
    multiply(A, phat, v);
    alpha = rho / arma::dot(rtilde, v);
    // the BiCG half step; stop if its residual is small enough
    s = r - alpha * v;
    snorm = arma::norm(s, 2);
    if (snorm < reltol) {
      x += alpha * phat;
      break;
    }
    shat = precond.solve(s);
    multiply(A, shat, t);
    // omega minimises the residual along t
    omega = arma::dot(t, s) / arma::dot(t, t);
    x += alpha * phat + omega * shat;
    r = s - omega * t;
    error = arma::norm(r, 2) / bnrm2;
    if (iter < maxiter - 1) errors.store(iter + 1, error);
    if (error < reltol) {
      converged = true;
      break;
    }
    // omega = 0: the stabilising step made no progress; stop
    if (omega == 0.0) break;
    ++iter;
    rho_1 = rho;
  }
  // After any exit but convergence the first rule that holds decides; the
  // last half-step residual counts by its norm, as in the half-step test.
  if (converged || error <= reltol || snorm < reltol) flag = 0;
  else if (omega == 0.0) flag = -2;
  else if (rho == 0.0) flag = -1;
  else flag = 1;
  return krylov_result(x, iter, errors, flag, interrupt);
}

// [[Rcpp::export(rng = false)]]
Rcpp::List single_bicgstab(const arma::mat& A, const arma::vec& b, arma::vec& xinit,
                           double reltol, int maxiter, const arma::mat& M) {
  return bicgstab(A, b, xinit, reltol, maxiter, M);
}

// [[Rcpp::export(rng = false)]]
Rcpp::List single_bicgstab_sparse(arma::sp_mat A, arma::sp_mat b, arma::vec& xinit,
                                  double reltol, int maxiter, arma::sp_mat M) {
  return bicgstab(A, b, xinit, reltol, maxiter, M);
}
