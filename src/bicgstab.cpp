// Preconditioned BiCGSTAB for a general square A x = b (Barrett et al.,
// Templates for the Solution of Linear Systems, 1994, Figure 2.10). Each
// pass solves M phat = p and M shat = s; M is the preconditioner itself, not
// its inverse. A half step whose residual s is already below reltol ends the
// run. Flag: 0 converged, 1 iteration limit reached, -1 breakdown (rho = 0),
// -2 breakdown (omega = 0).
#include "itrovax.h"

using namespace itrovax;

// s = r - alpha v; returns ||s||.
static double half_step(arma::vec& s, const arma::vec& r, const arma::vec& v, double alpha) {
  arma::arma_assert_same_size(r.n_rows, 1, v.n_rows, 1, "subtraction");
  s.set_size(r.n_rows);
  double* ps = s.memptr();
  const double* pr = r.memptr();
  const double* pv = v.memptr();
  double s0 = 0.0, s1 = 0.0;
  arma::uword i = 0;
  for (; i + 2 <= r.n_rows; i += 2) {
    ps[i] = pr[i] - alpha * pv[i];
    ps[i + 1] = pr[i + 1] - alpha * pv[i + 1];
    s0 += ps[i] * ps[i];
    s1 += ps[i + 1] * ps[i + 1];
  }
  for (; i < r.n_rows; ++i) {
    ps[i] = pr[i] - alpha * pv[i];
    s0 += ps[i] * ps[i];
  }
  return norm_from_squares(s0 + s1, s);
}

// dot(t, s) / dot(t, t) in one sweep.
static double stabilising_step(const arma::vec& t, const arma::vec& s) {
  if (t.n_elem != s.n_elem) arma::arma_stop_logic_error("dot(): objects must have the same number of elements");
  const double* pt = t.memptr();
  const double* ps = s.memptr();
  double ts0 = 0.0, ts1 = 0.0, tt0 = 0.0, tt1 = 0.0;
  arma::uword i = 0;
  for (; i + 2 <= t.n_elem; i += 2) {
    ts0 += pt[i] * ps[i];
    ts1 += pt[i + 1] * ps[i + 1];
    tt0 += pt[i] * pt[i];
    tt1 += pt[i + 1] * pt[i + 1];
  }
  for (; i < t.n_elem; ++i) {
    ts0 += pt[i] * ps[i];
    tt0 += pt[i] * pt[i];
  }
  return (ts0 + ts1) / (tt0 + tt1);
}

// x += alpha phat + omega shat and r = s - omega t in one sweep; returns ||r||.
static double update_iterate(arma::vec& x, arma::vec& r, const arma::vec& phat,
                             const arma::vec& shat, const arma::vec& s, const arma::vec& t,
                             double alpha, double omega) {
  arma::arma_assert_same_size(phat.n_rows, 1, shat.n_rows, 1, "addition");
  arma::arma_assert_same_size(x.n_rows, 1, phat.n_rows, 1, "addition");
  arma::arma_assert_same_size(s.n_rows, 1, t.n_rows, 1, "subtraction");
  arma::arma_assert_same_size(x.n_rows, 1, s.n_rows, 1, "subtraction");
  r.set_size(s.n_rows);
  double* px = x.memptr();
  double* pr = r.memptr();
  const double* pph = phat.memptr();
  const double* psh = shat.memptr();
  const double* ps = s.memptr();
  const double* pt = t.memptr();
  double s0 = 0.0, s1 = 0.0;
  arma::uword i = 0;
  for (; i + 2 <= x.n_rows; i += 2) {
    px[i] += alpha * pph[i] + omega * psh[i];
    px[i + 1] += alpha * pph[i + 1] + omega * psh[i + 1];
    pr[i] = ps[i] - omega * pt[i];
    pr[i + 1] = ps[i + 1] - omega * pt[i + 1];
    s0 += pr[i] * pr[i];
    s1 += pr[i + 1] * pr[i + 1];
  }
  for (; i < x.n_rows; ++i) {
    px[i] += alpha * pph[i] + omega * psh[i];
    pr[i] = ps[i] - omega * pt[i];
    s0 += pr[i] * pr[i];
  }
  return norm_from_squares(s0 + s1, r);
}

template <typename MatT, typename RhsT>
static Rcpp::List bicgstab(const MatT& A, const RhsT& b, const arma::vec& xinit, double reltol,
                           int maxiter, LinearPreconditioner& precond) {
  int iter = 0, flag = 0;
  const double bnrm2 = rhs_norm(b);
  arma::vec x = start_vector(A, b, xinit, reltol, A.n_rows);
  arma::vec r = residual(A, b, x);
  double error = norm_2(r) / bnrm2;
  arma::vec rtilde = r;

  const arma::uword n = A.n_rows;
  arma::vec p(n, arma::fill::zeros), phat(n, arma::fill::zeros), v(n, arma::fill::zeros);
  arma::vec s(n, arma::fill::zeros), shat(n, arma::fill::zeros), t(n, arma::fill::zeros);
  History errors(maxiter);
  errors.store(0, error);

  InterruptCheck interrupt;
  double rho = 0.0, rho_1 = 0.0, alpha = 0.0, omega = 1.0;
  double snorm = 0.0;  // ||s||, 0 for the zero s before the first half step
  bool converged = false;
  while (iter < maxiter && !interrupt.requested()) {
    rho = dot_product(rtilde, r);
    // rho = 0: the shadow residual is orthogonal to r; stop
    if (rho == 0.0) break;
    // new search direction, corrected by the last stabilising step
    if (iter > 0) {
      const double beta = (rho / rho_1) * (alpha / omega);
      p = r + beta * (p - omega * v);
    } else {
      p = r;
    }
    precond.solve(p, phat);
    multiply(A, phat, v);
    alpha = rho / dot_product(rtilde, v);
    // the BiCG half step; stop if its residual is small enough
    snorm = half_step(s, r, v, alpha);
    if (snorm < reltol) {
      x += alpha * phat;
      break;
    }
    precond.solve(s, shat);
    multiply(A, shat, t);
    // omega minimises the residual along t
    omega = stabilising_step(t, s);
    error = update_iterate(x, r, phat, shat, s, t, alpha, omega) / bnrm2;
    if (iter < maxiter - 1) errors.store(iter + 1, error);
    interrupt.observe(error);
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
  Preconditioner precond(M);
  return bicgstab(A, b, xinit, reltol, maxiter, precond);
}

// [[Rcpp::export(rng = false)]]
Rcpp::List single_bicgstab_sparse(arma::sp_mat A, arma::sp_mat b, arma::vec& xinit,
                                  double reltol, int maxiter, arma::sp_mat M) {
  Preconditioner precond(M);
  return bicgstab(SparseRows(std::move(A)), b, xinit, reltol, maxiter, precond);
}

Rcpp::List krylov_bicgstab(const arma::mat& A, const arma::vec& b, const arma::vec& xinit,
                     double reltol, int maxiter, LinearPreconditioner& M, const KrylovParameters&) {
  return bicgstab(A, b, xinit, reltol, maxiter, M);
}

Rcpp::List krylov_bicgstab(const SparseRows& A, const arma::vec& b, const arma::vec& xinit,
                     double reltol, int maxiter, LinearPreconditioner& M, const KrylovParameters&) {
  return bicgstab(A, b, xinit, reltol, maxiter, M);
}

Rcpp::List krylov_bicgstab(const FunctionOperator& A, const arma::vec& b, const arma::vec& xinit,
                     double reltol, int maxiter, LinearPreconditioner& M, const KrylovParameters&) {
  return bicgstab(A, b, xinit, reltol, maxiter, M);
}
