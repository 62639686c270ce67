// Preconditioned BiCGSTAB for a general square A x = b (Barrett et al.,
// Templates for the Solution of Linear Systems, 1994, Figure 2.10). Each
// pass solves M phat = p and M shat = s; M is the preconditioner itself, not
// its inverse. A half step whose residual s is already below reltol ends the
// run; s is measured by its norm, or relative to ||b|| where the call asks.
// Outcomes: converged (0), iteration limit reached (1, also a NaN residual),
// and the breakdowns rho = 0 (-1) and omega = 0 (-2).
#include "itrovax.h"

namespace itrovax {

namespace {

const Outcome rho_breakdown{-1, "breakdown: rho = 0"};
const Outcome omega_breakdown{-2, "breakdown: omega = 0"};

// p = r + beta (p - omega v) in one sweep; with a fused M (F) also
// phat = M^{-1} p, the preconditioner's solve.
template <Fusion F>
void update_direction(arma::vec& p, arma::vec& phat, const arma::vec& r, const arma::vec& v,
                             double beta, double omega, const arma::vec& dinv) {
  check_same_size(p, v, "subtraction");
  check_same_size(r, p, "addition");
  if (F != Fusion::none) phat.set_size(r.n_rows);
  double* pp = p.memptr();
  double* ph = phat.memptr();
  const double* pr = r.memptr();
  const double* pv = v.memptr();
  const double* dp = dinv.memptr();
  for_blocks(r.n_rows, [=](arma::uword, arma::uword begin, arma::uword end) {
#pragma omp simd
    for (arma::uword i = begin; i < end; ++i) {
      pp[i] = pr[i] + beta * (pp[i] - omega * pv[i]);
      if (F != Fusion::none) ph[i] = fused_solve<F>(pp[i], dp, i);
    }
  });
}

// s = r - alpha v, and with a fused M (F) shat = M^{-1} s; returns ||s||.
// The sums of this and of update_iterate run row by row within each fixed
// block, with no vectorised reduction (whose order would be the
// compiler's), so that the batched BiCGSTAB (bicgstab_batch.cpp) forms each
// column's sums in the same order on its blocks.
template <Fusion F>
double half_step(arma::vec& s, arma::vec& shat, const arma::vec& r, const arma::vec& v,
                        double alpha, const arma::vec& dinv) {
  check_same_size(r, v, "subtraction");
  s.set_size(r.n_rows);
  if (F != Fusion::none) shat.set_size(r.n_rows);
  double* ps = s.memptr();
  double* psh = shat.memptr();
  const double* pr = r.memptr();
  const double* pv = v.memptr();
  const double* dp = dinv.memptr();
  const double sumsq = sum_blocks<1>(r.n_rows, [=](arma::uword begin, arma::uword end, double* sum) {
    double ss = 0.0;
    for (arma::uword i = begin; i < end; ++i) {
      ps[i] = pr[i] - alpha * pv[i];
      ss += ps[i] * ps[i];
      if (F != Fusion::none) psh[i] = fused_solve<F>(ps[i], dp, i);
    }
    sum[0] = ss;
  })[0];
  return norm_from_squares(sumsq, s);
}

// x += alpha phat + omega shat and r = s - omega t in one sweep; returns
// ||r|| and the next pass's rho = rtilde' r.
std::array<double, 2> update_iterate(arma::vec& x, arma::vec& r, const arma::vec& phat,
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

// With a fused M (F), phat and shat are formed inside the vector updates,
// all but the first pass's M phat = p.
template <Fusion F, typename Operator>
KrylovResult bicgstab(const Operator& A, const KrylovCall& call, StopControl& stop) {
  const double reltol = call.tolerance;
  const int maxiter = call.maxiter;
  Preconditioner& precond = call.M;
  int iter = 0;
  arma::vec x = start_vector(A, call, A.n_rows);
  arma::vec r = residual(A, call.b, x);
  double error = norm_2(r) / call.b_norm;
  arma::vec rtilde = r;

  const arma::uword n = A.n_rows;
  arma::vec p(n, arma::fill::zeros), phat(n, arma::fill::zeros), v(n, arma::fill::zeros);
  arma::vec s(n, arma::fill::zeros), shat(n, arma::fill::zeros), t(n, arma::fill::zeros);
  History errors(maxiter);
  errors.store(0, error);

  const arma::vec& dinv = fusable_inverse_diagonal(precond, n);
  double rho = 0.0, rho_1 = 0.0, rho_next = 0.0, alpha = 0.0, omega = 1.0;
  // ||s|| in the measure of the half-step test, 0 for the zero s before the
  // first half step
  const double s_measure = call.parameters.relative_half_step ? call.b_norm : 1.0;
  double snorm = 0.0;
  bool converged_in_pass = false, ended_in_pass = false;
  while (iter < maxiter && !stop.requested()) {
    stop.keep(x, iter);
    // rtilde' r, formed as r was updated after the first pass
    rho = (iter > 0) ? rho_next : dot_product(rtilde, r);
    // rho = 0: the shadow residual is orthogonal to r; stop
    if (rho == 0.0) break;
    // new search direction, corrected by the last stabilising step, and phat = M^{-1} p
    const double beta = (rho / rho_1) * (alpha / omega);
    if (iter == 0) p = r;
    else update_direction<F>(p, phat, r, v, beta, omega, dinv);
    if (F == Fusion::none || iter == 0) precond.solve(p, phat);
    alpha = rho / multiply_dot(A, phat, v, rtilde);
    // the BiCG half step (and shat = M^{-1} s); stop if its residual is small enough
    snorm = half_step<F>(s, shat, r, v, alpha, dinv) / s_measure;
    if (snorm < reltol) {
      x += alpha * phat;
      ended_in_pass = true;
      break;
    }
    if (F == Fusion::none) precond.solve(s, shat);
    // t = A shat; omega minimises the residual along t
    const auto ts_tt = multiply_dots(A, shat, t, s);
    omega = ts_tt[0] / ts_tt[1];
    const auto updated = update_iterate(x, r, phat, shat, s, t, rtilde, alpha, omega);
    error = updated[0] / call.b_norm;
    rho_next = updated[1];
    if (iter < maxiter - 1) errors.store(iter + 1, error);
    stop.observe(error);
    if (error < reltol) {
      converged_in_pass = ended_in_pass = true;
      break;
    }
    // omega = 0: the stabilising step made no progress; stop
    if (omega == 0.0) {
      ended_in_pass = true;
      break;
    }
    ++iter;
    rho_1 = rho;
  }
  // After any exit but convergence the first rule that holds decides; the
  // last half-step residual counts by its norm, as in the half-step test.
  const Outcome outcome = (converged_in_pass || error <= reltol || snorm < reltol) ? converged
                          : omega == 0.0                                          ? omega_breakdown
                          : rho == 0.0                                            ? rho_breakdown
                                                                                  : iteration_limit;
  const int passes = iter + (ended_in_pass ? 1 : 0);
  return {x, iter, errors, outcome, passes, passes};
}

}  // namespace

template <typename Operator>
KrylovResult krylov_bicgstab(const Operator& A, const KrylovCall& call, StopControl& stop) {
  return by_fusion(call.M, A.n_rows, call.maxiter, [&](auto f) { return bicgstab<decltype(f)::value>(A, call, stop); });
}

template KrylovResult krylov_bicgstab(const arma::mat&, const KrylovCall&, StopControl&);
template KrylovResult krylov_bicgstab(const SparseRows&, const KrylovCall&, StopControl&);
template KrylovResult krylov_bicgstab(const FunctionOperator&, const KrylovCall&, StopControl&);

}  // namespace itrovax
