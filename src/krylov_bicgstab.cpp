// Preconditioned BiCGSTAB for a general square A x = b (Barrett et al.,
// Templates for the Solution of Linear Systems, 1994, Figure 2.10). Each
// pass solves M phat = p and M shat = s; M is the preconditioner itself, not
// its inverse. A half step whose residual s is already below reltol ends the
// run. Flag: 0 converged, 1 iteration limit reached, -1 breakdown (rho = 0),
// -2 breakdown (omega = 0).
#include "itrovax.h"

using namespace itrovax;

// p = r + beta (p - omega v) in one sweep; with the diagonal d of a
// diagonal M also phat = dinv p, the preconditioner's solve.
template <bool diagonal>
static void update_direction(arma::vec& p, arma::vec& phat, const arma::vec& r, const arma::vec& v,
                             double beta, double omega, const arma::vec& dinv) {
  check_same_size(p, v, "subtraction");
  check_same_size(r, p, "addition");
  if (diagonal) phat.set_size(r.n_rows);
  double* pp = p.memptr();
  double* ph = phat.memptr();
  const double* pr = r.memptr();
  const double* pv = v.memptr();
  const double* dp = dinv.memptr();
  for_blocks(r.n_rows, [=](arma::uword, arma::uword begin, arma::uword end) {
#pragma omp simd
    for (arma::uword i = begin; i < end; ++i) {
      pp[i] = pr[i] + beta * (pp[i] - omega * pv[i]);
      if (diagonal) ph[i] = pp[i] * dp[i];
    }
  });
}

// s = r - alpha v, and with the inverse diagonal dinv of a diagonal M shat = dinv s;
// returns ||s||.
template <bool diagonal>
static double half_step(arma::vec& s, arma::vec& shat, const arma::vec& r, const arma::vec& v,
                        double alpha, const arma::vec& dinv) {
  check_same_size(r, v, "subtraction");
  s.set_size(r.n_rows);
  if (diagonal) shat.set_size(r.n_rows);
  double* ps = s.memptr();
  double* psh = shat.memptr();
  const double* pr = r.memptr();
  const double* pv = v.memptr();
  const double* dp = dinv.memptr();
  const double sumsq = sum_blocks<1>(r.n_rows, [=](arma::uword begin, arma::uword end, double* sum) {
    double ss = 0.0;
#pragma omp simd reduction(+ : ss)
    for (arma::uword i = begin; i < end; ++i) {
      ps[i] = pr[i] - alpha * pv[i];
      ss += ps[i] * ps[i];
      if (diagonal) psh[i] = ps[i] * dp[i];
    }
    sum[0] = ss;
  })[0];
  return norm_from_squares(sumsq, s);
}

// x += alpha phat + omega shat and r = s - omega t in one sweep; returns
// ||r|| and the next pass's rho = rtilde' r.
static std::array<double, 2> update_iterate(arma::vec& x, arma::vec& r, const arma::vec& phat,
                                            const arma::vec& shat, const arma::vec& s,
                                            const arma::vec& t, const arma::vec& rtilde,
                                            double alpha, double omega) {
  check_same_size(phat, shat, "addition");
  check_same_size(x, phat, "addition");
  check_same_size(s, t, "subtraction");
  check_same_size(x, s, "subtraction");
  check_dot_size(rtilde, s);
  r.set_size(s.n_rows);
  double* px = x.memptr();
  double* pr = r.memptr();
  const double* pph = phat.memptr();
  const double* psh = shat.memptr();
  const double* ps = s.memptr();
  const double* pt = t.memptr();
  const double* prt = rtilde.memptr();
  const auto sums = sum_blocks<2>(x.n_rows, [=](arma::uword begin, arma::uword end, double* sum) {
    double rr = 0.0, rho = 0.0;
#pragma omp simd reduction(+ : rr, rho)
    for (arma::uword i = begin; i < end; ++i) {
      px[i] += alpha * pph[i] + omega * psh[i];
      pr[i] = ps[i] - omega * pt[i];
      rr += pr[i] * pr[i];
      rho += prt[i] * pr[i];
    }
    sum[0] = rr;
    sum[1] = rho;
  });
  return {norm_from_squares(sums[0], r), sums[1]};
}

template <typename MatT, typename RhsT>
static Rcpp::List bicgstab(const MatT& A, const RhsT& b, const arma::vec& xinit, double reltol,
                           int maxiter, Preconditioner& precond) {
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

  // the inverse diagonal of a diagonal M, known after its first application
  arma::vec dinv;
  InterruptCheck interrupt;
  double rho = 0.0, rho_1 = 0.0, rho_next = 0.0, alpha = 0.0, omega = 1.0;
  double snorm = 0.0;  // ||s||, 0 for the zero s before the first half step
  bool converged = false;
  while (iter < maxiter && !interrupt.requested()) {
    // rtilde' r, formed as r was updated after the first pass
    rho = (iter > 0) ? rho_next : dot_product(rtilde, r);
    // rho = 0: the shadow residual is orthogonal to r; stop
    if (rho == 0.0) break;
    // new search direction, corrected by the last stabilising step, and phat = M^{-1} p
    const double beta = (rho / rho_1) * (alpha / omega);
    if (iter == 0) p = r;
    else if (!dinv.is_empty()) update_direction<true>(p, phat, r, v, beta, omega, dinv);
    else update_direction<false>(p, phat, r, v, beta, omega, dinv);
    if (dinv.is_empty()) {
      precond.solve(p, phat);
      dinv = fusable_inverse_diagonal(precond, n);
    }
    alpha = rho / multiply_dot(A, phat, v, rtilde);
    // the BiCG half step (and shat = M^{-1} s); stop if its residual is small enough
    snorm = !dinv.is_empty() ? half_step<true>(s, shat, r, v, alpha, dinv) : half_step<false>(s, shat, r, v, alpha, dinv);
    if (snorm < reltol) {
      x += alpha * phat;
      break;
    }
    if (dinv.is_empty()) precond.solve(s, shat);
    // t = A shat; omega minimises the residual along t
    const auto ts_tt = multiply_dots(A, shat, t, s);
    omega = ts_tt[0] / ts_tt[1];
    const auto updated = update_iterate(x, r, phat, shat, s, t, rtilde, alpha, omega);
    error = updated[0] / bnrm2;
    rho_next = updated[1];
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
  FactoredMatrix precond(M);
  return bicgstab(A, b, xinit, reltol, maxiter, precond);
}

// [[Rcpp::export(rng = false)]]
Rcpp::List single_bicgstab_sparse(arma::sp_mat A, arma::sp_mat b, arma::vec& xinit,
                                  double reltol, int maxiter, arma::sp_mat M) {
  FactoredMatrix precond(M);
  return bicgstab(SparseRows(std::move(A)), b, xinit, reltol, maxiter, precond);
}

Rcpp::List krylov_bicgstab(const arma::mat& A, const arma::vec& b, const arma::vec& xinit,
                     double reltol, int maxiter, Preconditioner& M, const KrylovParameters&) {
  return bicgstab(A, b, xinit, reltol, maxiter, M);
}

Rcpp::List krylov_bicgstab(const SparseRows& A, const arma::vec& b, const arma::vec& xinit,
                     double reltol, int maxiter, Preconditioner& M, const KrylovParameters&) {
  return bicgstab(A, b, xinit, reltol, maxiter, M);
}

Rcpp::List krylov_bicgstab(const FunctionOperator& A, const arma::vec& b, const arma::vec& xinit,
                     double reltol, int maxiter, Preconditioner& M, const KrylovParameters&) {
  return bicgstab(A, b, xinit, reltol, maxiter, M);
}
