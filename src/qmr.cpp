// Quasi-minimal residual method for a general A x = b (Barrett et al., Templates
// for the Solution of Linear Systems, 1994, Figure 2.8): two coupled Lanczos
// sequences, with A and with A'. M = M1 M2 is applied as solves with M1, M2 and
// their transposes (dense: M1, M2 from the LU of M; sparse: given). Flag: 0 converged,
// 1 limit reached; breakdowns -1 rho, -2 beta, -3 gamma, -4 delta, -5 epsilon, -6 xi.
#include "itrovax.h"

#include <limits>

using namespace itrovax;

template <typename MatT, typename RhsT>
static Rcpp::List qmr(const MatT& A, const RhsT& b, const arma::vec& xinit, double reltol,
                      int maxiter, LinearPreconditioner& precond1,
                      LinearPreconditioner& precond2) {
  int iter = 0;
  const double bnrm2 = rhs_norm(b);
  arma::vec x = start_vector(A, b, xinit, reltol, A.n_rows);
  arma::vec r = residual(A, b, x);
  double error = arma::norm(r, 2) / bnrm2;
  History errors(maxiter);
  errors.store(0, error);

  const arma::uword n = A.n_rows;
  arma::vec ytilde(n, arma::fill::zeros), ztilde(n, arma::fill::zeros);
  arma::vec p(n, arma::fill::zeros), q(n, arma::fill::zeros), ptilde(n, arma::fill::zeros);
  arma::vec d(n, arma::fill::zeros), s(n, arma::fill::zeros), Atq(n, arma::fill::zeros);
  // updates that read the vector they write go through work and swap, so
  // that no pass allocates
  arma::vec work(n, arma::fill::zeros);

  arma::vec vtilde = r;
  arma::vec y = precond1.solve(vtilde);
  double rho = arma::norm(y, 2);
  arma::vec wtilde = r;
  arma::vec z = precond2.solve_transposed(wtilde);
  double xi = arma::norm(z, 2);
  double gamma = 1.0, eta = -1.0, theta = 0.0;
  // beta, delta and epsilon are NaN until first computed, so that a
  // breakdown before then is not reported as theirs.
  const double unset = std::numeric_limits<double>::quiet_NaN();
  double beta = unset, delta = unset, epsilon = unset;

  InterruptCheck interrupt;
  while (iter < maxiter && !interrupt.requested()) {
    // rho = 0 or xi = 0: a Lanczos sequence has ended; stop
    if (rho == 0.0 || xi == 0.0) break;
    // normalise the preconditioned Lanczos vectors; the normalised v =
    // vtilde / rho and w = wtilde / xi are formed where they are used
    y /= rho;
    z /= xi;
    // delta = 0: the two sequences are orthogonal; stop
    delta = arma::dot(z, y);
    if (delta == 0.0) break;
    precond2.solve(y, ytilde);
    precond1.solve_transposed(z, ztilde);
    // new search directions, right and left
    if (iter > 0) {
      work = ytilde - (xi * delta / epsilon) * p;
      p.swap(work);
      work = ztilde - (rho * delta / epsilon) * q;
      q.swap(work);
    } else {
      p = ytilde;
      q = ztilde;
    }
    multiply(A, p, ptilde);
    // epsilon = 0: q is orthogonal to A p; stop
    epsilon = arma::dot(q, ptilde);
    if (epsilon == 0.0) break;
    beta = epsilon / delta;
    if (beta == 0.0) break;
    // next Lanczos vectors of both sequences
    work = ptilde - beta * (vtilde / rho);
    vtilde.swap(work);
    precond1.solve(vtilde, y);
    const double rho_1 = rho;
    rho = arma::norm(y, 2);
    multiply_transposed(A, q, Atq);
    work = Atq - beta * (wtilde / xi);
    wtilde.swap(work);
    precond2.solve_transposed(wtilde, z);
    xi = arma::norm(z, 2);
    // quasi-minimisation: the Givens-like scalars theta and gamma
    const double gamma_1 = gamma, theta_1 = theta;
    theta = rho / (gamma_1 * beta);
    gamma = 1.0 / std::sqrt(1.0 + theta * theta);
    if (gamma == 0.0) break;
    eta = -eta * rho_1 * gamma * gamma / (beta * gamma_1 * gamma_1);
    // corrections of x and of r (s = A d)
    if (iter > 0) {
      const double c = (theta_1 * gamma) * (theta_1 * gamma);
      work = eta * p + c * d;
      d.swap(work);
      work = eta * ptilde + c * s;
      s.swap(work);
    } else {
      d = eta * p;
      s = eta * ptilde;
    }
    x += d;
    r -= s;
    error = arma::norm(r, 2) / bnrm2;
    if (iter < maxiter - 1) errors.store(iter + 1, error);
    interrupt.observe(error);
    if (error < reltol) break;
    ++iter;
  }
  // the first rule that applies names the outcome; a residual exactly at
  // reltol counts as converged here although it did not stop the loop
  int flag = 1;
  if (error <= reltol) flag = 0;
  else if (rho == 0.0) flag = -1;
  else if (beta == 0.0) flag = -2;
  else if (gamma == 0.0) flag = -3;
  else if (delta == 0.0) flag = -4;
  else if (epsilon == 0.0) flag = -5;
  else if (xi == 0.0) flag = -6;
  return krylov_result(x, iter, errors, flag, interrupt);
}

// [[Rcpp::export(rng = false)]]
Rcpp::List single_qmr(const arma::mat& A, const arma::vec& b, arma::vec& xinit, double reltol,
                      int maxiter, const arma::mat& M) {
  // M = M1 M2 with M1 the row-permuted unit lower and M2 the upper LU factor.
  // Armadillo empties both factors when the decomposition fails, and the
  // first solve with M1 then reports the mismatch of sizes.
  // A diagonal M (the identity of "none", say) factorises as L = I, U = M
  // without pivoting, which is what lu() would return: no O(n^3) work.
  arma::mat M1, M2;
  if (M.is_square() && M.is_diagmat()) {
    M1.eye(M.n_rows, M.n_cols);
    M2 = M;
  } else if (!arma::lu(M1, M2, M)) {
    arma::arma_warn_level(2, "lu(): decomposition failed");
  }
  Preconditioner precond1(M1), precond2(M2);
  return qmr(A, b, xinit, reltol, maxiter, precond1, precond2);
}

// The sparse variant takes M1 and M2 as given; M is not read.
// [[Rcpp::export(rng = false)]]
Rcpp::List single_qmr_sparse(arma::sp_mat A, arma::sp_mat b, arma::vec& xinit, double reltol,
                             int maxiter, arma::sp_mat M, arma::sp_mat M1, arma::sp_mat M2) {
  Preconditioner precond1(M1), precond2(M2);
  return qmr(A, b, xinit, reltol, maxiter, precond1, precond2);
}

// With any preconditioner: its own split M = M1 M2.
Rcpp::List krylov_qmr(const arma::mat& A, const arma::vec& b, const arma::vec& xinit,
                      double reltol, int maxiter, LinearPreconditioner& M, const KrylovParameters&) {
  FactorPreconditioner M1(M, 1), M2(M, 2);
  return qmr(A, b, xinit, reltol, maxiter, M1, M2);
}

Rcpp::List krylov_qmr(const SparseRows& A, const arma::vec& b, const arma::vec& xinit,
                      double reltol, int maxiter, LinearPreconditioner& M, const KrylovParameters&) {
  FactorPreconditioner M1(M, 1), M2(M, 2);
  return qmr(A, b, xinit, reltol, maxiter, M1, M2);
}

Rcpp::List krylov_qmr(const FunctionOperator& A, const arma::vec& b, const arma::vec& xinit,
                      double reltol, int maxiter, LinearPreconditioner& M, const KrylovParameters&) {
  FactorPreconditioner M1(M, 1), M2(M, 2);
  return qmr(A, b, xinit, reltol, maxiter, M1, M2);
}
