// Preconditioned conjugate gradient squared for a general square A x = b
// (Barrett et al., Templates for the Solution of Linear Systems, 1994,
// Figure 2.9). Each pass solves M phat = p and M uhat = u + q; M is the
// preconditioner itself, not its inverse. Flag: 0 converged, 1 iteration
// limit reached, -1 breakdown (rho = 0: rtilde is orthogonal to r).
#include "itrovax.h"

using namespace itrovax;

// u = r + beta q and p = u + beta (q + beta p) in one sweep.
static void update_directions(arma::vec& u, arma::vec& p, const arma::vec& r, const arma::vec& q,
                              double beta) {
  arma::arma_assert_same_size(r.n_rows, 1, q.n_rows, 1, "addition");
  arma::arma_assert_same_size(q.n_rows, 1, p.n_rows, 1, "addition");
  u.set_size(r.n_rows);
  double* pu = u.memptr();
  double* pp = p.memptr();
  const double* pr = r.memptr();
  const double* pq = q.memptr();
  for (arma::uword i = 0; i < r.n_rows; ++i) {
    pu[i] = pr[i] + beta * pq[i];
    pp[i] = pu[i] + beta * (pq[i] + beta * pp[i]);
  }
}

// q = u - alpha vhat and the right-hand side u + q of the second
// preconditioner solve, in one sweep.
static void update_q(arma::vec& q, arma::vec& uq, const arma::vec& u, const arma::vec& vhat,
                     double alpha) {
  arma::arma_assert_same_size(u.n_rows, 1, vhat.n_rows, 1, "subtraction");
  q.set_size(u.n_rows);
  uq.set_size(u.n_rows);
  double* pq = q.memptr();
  double* puq = uq.memptr();
  const double* pu = u.memptr();
  const double* pv = vhat.memptr();
  for (arma::uword i = 0; i < u.n_rows; ++i) {
    pq[i] = pu[i] - alpha * pv[i];
    puq[i] = pu[i] + pq[i];
  }
}

template <typename MatT, typename RhsT>
static Rcpp::List cgs(const MatT& A, const RhsT& b, const arma::vec& xinit, double reltol,
                      int maxiter, LinearPreconditioner& precond) {
  int iter = 0, flag = 0;
  const double bnrm2 = rhs_norm(b);
  arma::vec x = start_vector(A, b, xinit, reltol, A.n_cols);
  arma::vec r = residual(A, b, x);
  arma::vec rtilde = r;

  const arma::uword n = A.n_cols;
  arma::vec u(n, arma::fill::zeros), p(n, arma::fill::zeros), q(n, arma::fill::zeros);
  arma::vec phat(n, arma::fill::zeros), vhat(n, arma::fill::zeros), uhat(n, arma::fill::zeros);
  arma::vec qhat(n, arma::fill::zeros), uq(n, arma::fill::zeros);
  double error = norm_2(r) / bnrm2;
  History errors(maxiter);
  errors.store(0, error);

  InterruptCheck interrupt;
  double rho = 0.0, rho_1 = 0.0;
  bool breakdown = false;
  while (iter < maxiter && !interrupt.requested()) {
    rho = dot_product(rtilde, r);
    // rho = 0: the shadow residual is orthogonal to r; stop
    if (rho == 0.0) {
      breakdown = true;
      break;
    }
    // u and p from the squared residual and direction polynomials
    if (iter > 0) {
      update_directions(u, p, r, q, rho / rho_1);
    } else {
      u = r;
      p = u;
    }
    precond.solve(p, phat);
    multiply(A, phat, vhat);
    // step length from the shadow residual
    const double alpha = rho / dot_product(rtilde, vhat);
    update_q(q, uq, u, vhat, alpha);
    precond.solve(uq, uhat);
    multiply(A, uhat, qhat);
    // advance x and r along uhat
    error = update_iterate(x, r, uhat, qhat, alpha) / bnrm2;
    if (iter < maxiter - 1) errors.store(iter + 1, error);
    interrupt.observe(error);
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
  Preconditioner precond(M);
  return cgs(A, b, xinit, reltol, maxiter, precond);
}

// [[Rcpp::export(rng = false)]]
Rcpp::List single_cgs_sparse(arma::sp_mat A, arma::sp_mat b, arma::vec& xinit, double reltol,
                             int maxiter, arma::sp_mat M) {
  Preconditioner precond(M);
  return cgs(SparseRows(std::move(A)), b, xinit, reltol, maxiter, precond);
}

Rcpp::List krylov_cgs(const arma::mat& A, const arma::vec& b, const arma::vec& xinit,
                     double reltol, int maxiter, LinearPreconditioner& M, const KrylovParameters&) {
  return cgs(A, b, xinit, reltol, maxiter, M);
}

Rcpp::List krylov_cgs(const SparseRows& A, const arma::vec& b, const arma::vec& xinit,
                     double reltol, int maxiter, LinearPreconditioner& M, const KrylovParameters&) {
  return cgs(A, b, xinit, reltol, maxiter, M);
}

Rcpp::List krylov_cgs(const FunctionOperator& A, const arma::vec& b, const arma::vec& xinit,
                     double reltol, int maxiter, LinearPreconditioner& M, const KrylovParameters&) {
  return cgs(A, b, xinit, reltol, maxiter, M);
}
