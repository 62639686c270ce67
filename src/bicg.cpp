// Preconditioned biconjugate gradient for a general square A x = b (Barrett
// et al., Templates for the Solution of Linear Systems, 1994, Figure 2.7).
// Each pass solves M z = r and M' ztilde = rtilde; M is the preconditioner
// itself, not its inverse. Flag: 0 converged, 1 iteration limit reached,
// -1 breakdown (rho = 0: the shadow residual is orthogonal to z).
#include "itrovax.h"

using namespace itrovax;

// p = z + beta p and ptilde = ztilde + beta ptilde in one sweep.
static void update_directions(arma::vec& p, arma::vec& ptilde, const arma::vec& z,
                              const arma::vec& ztilde, double beta) {
  arma::arma_assert_same_size(z.n_rows, 1, p.n_rows, 1, "addition");
  arma::arma_assert_same_size(ztilde.n_rows, 1, ptilde.n_rows, 1, "addition");
  arma::arma_assert_same_size(p.n_rows, 1, ptilde.n_rows, 1, "addition");
  double* pp = p.memptr();
  double* pt = ptilde.memptr();
  const double* pz = z.memptr();
  const double* pzt = ztilde.memptr();
  for (arma::uword i = 0; i < p.n_rows; ++i) {
    pp[i] = pz[i] + beta * pp[i];
    pt[i] = pzt[i] + beta * pt[i];
  }
}

template <typename MatT, typename RhsT>
static Rcpp::List bicg(const MatT& A, const RhsT& b, const arma::vec& xinit, double reltol,
                       int maxiter, LinearPreconditioner& precond) {
  int iter = 0, flag = 0;
  const double bnrm2 = rhs_norm(b);
  arma::vec x = start_vector(A, b, xinit, reltol, A.n_rows);
  arma::vec r = residual(A, b, x);
  double error = norm_2(r) / bnrm2;
  arma::vec rtilde = r;

  const arma::uword n = A.n_rows;
  arma::vec z(n, arma::fill::zeros), ztilde(n, arma::fill::zeros);
  arma::vec p(n, arma::fill::zeros), ptilde(n, arma::fill::zeros);
  arma::vec q(n, arma::fill::zeros), qtilde(n, arma::fill::zeros);
  History errors(maxiter);
  errors.store(0, error);

  InterruptCheck interrupt;
  double rho = 0.0, rho_1 = 0.0;
  bool converged = false, breakdown = false;
  while (iter < maxiter && !interrupt.requested()) {
    precond.solve(r, z);
    precond.solve_transposed(rtilde, ztilde);
    rho = dot_product(z, rtilde);
    // rho = 0: the two Krylov sequences can no longer be kept biorthogonal
    if (rho == 0.0) {
      breakdown = true;
      break;
    }
    // new direction pair, biconjugate to the previous ones
    if (iter > 0) {
      update_directions(p, ptilde, z, ztilde, rho / rho_1);
    } else {
      p = z;
      ptilde = ztilde;
    }
    multiply(A, p, q);
    multiply_transposed(A, ptilde, qtilde);
    // step length along p, the same for the shadow system
    const double alpha = rho / dot_product(ptilde, q);
    // advance x and both residuals
    error = update_iterate(x, r, p, q, alpha) / bnrm2;
    rtilde -= alpha * qtilde;
    if (iter < maxiter - 1) errors.store(iter + 1, error);
    interrupt.observe(error);
    if (error < reltol) {
      converged = true;
      break;
    }
    ++iter;
    rho_1 = rho;
  }
  // Inside the loop the test is strict; at the end a residual equal to
  // reltol counts as converged, and a NaN residual never does.
  if (converged || error <= reltol) flag = 0;
  else if (breakdown) flag = -1;
  else flag = 1;
  return krylov_result(x, iter, errors, flag, interrupt);
}

// [[Rcpp::export(rng = false)]]
Rcpp::List single_bicg(const arma::mat& A, const arma::vec& b, arma::vec& xinit, double reltol,
                       int maxiter, const arma::mat& M) {
  Preconditioner precond(M);
  return bicg(A, b, xinit, reltol, maxiter, precond);
}

// [[Rcpp::export(rng = false)]]
Rcpp::List single_bicg_sparse(arma::sp_mat A, arma::sp_mat b, arma::vec& xinit, double reltol,
                              int maxiter, arma::sp_mat M) {
  Preconditioner precond(M);
  return bicg(SparseRows(std::move(A)), b, xinit, reltol, maxiter, precond);
}

Rcpp::List krylov_bicg(const arma::mat& A, const arma::vec& b, const arma::vec& xinit,
                     double reltol, int maxiter, LinearPreconditioner& M, const KrylovParameters&) {
  return bicg(A, b, xinit, reltol, maxiter, M);
}

Rcpp::List krylov_bicg(const SparseRows& A, const arma::vec& b, const arma::vec& xinit,
                     double reltol, int maxiter, LinearPreconditioner& M, const KrylovParameters&) {
  return bicg(A, b, xinit, reltol, maxiter, M);
}

Rcpp::List krylov_bicg(const FunctionOperator& A, const arma::vec& b, const arma::vec& xinit,
                     double reltol, int maxiter, LinearPreconditioner& M, const KrylovParameters&) {
  return bicg(A, b, xinit, reltol, maxiter, M);
}
