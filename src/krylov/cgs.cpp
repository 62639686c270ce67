// Preconditioned conjugate gradient squared for a general square A x = b
// (Barrett et al., Templates for the Solution of Linear Systems, 1994,
// Figure 2.9). Each pass solves M phat = p and M uhat = u + q; M is the
// preconditioner itself, not its inverse.
// Outcomes: converged (0), iteration limit reached (1, also a NaN residual),
// and the breakdown rho = 0 (-1: rtilde is orthogonal to r).
#include "itrovax.h"

namespace itrovax {

namespace {

const Outcome rho_breakdown{-1, "breakdown: rho = 0"};

// u = r + beta q and p = u + beta (q + beta p) in one sweep; with a fused
// M (F) also phat = M^{-1} p, the preconditioner's solve.
template <Fusion F>
void update_directions(arma::vec& u, arma::vec& p, arma::vec& phat, const arma::vec& r,
                              const arma::vec& q, double beta, const arma::vec& dinv) {
  check_same_size(r, q, "addition");
  check_same_size(q, p, "addition");
  u.set_size(r.n_rows);
  if (F != Fusion::none) phat.set_size(r.n_rows);
  double* pu = u.memptr();
  double* pp = p.memptr();
  double* ph = phat.memptr();
  const double* pr = r.memptr();
  const double* pq = q.memptr();
  const double* dp = dinv.memptr();
  for_blocks(r.n_rows, [=](arma::uword, arma::uword begin, arma::uword end) {
#pragma omp simd
    for (arma::uword i = begin; i < end; ++i) {
      pu[i] = pr[i] + beta * pq[i];
      pp[i] = pu[i] + beta * (pq[i] + beta * pp[i]);
      if (F != Fusion::none) ph[i] = fused_solve<F>(pp[i], dp, i);
    }
  });
}

// q = u - alpha vhat and the right-hand side u + q of the second
// preconditioner solve, in one sweep; with a fused M (F) that solve too,
// uhat = M^{-1} (u + q), written into uq.
template <Fusion F>
void update_q(arma::vec& q, arma::vec& uq, const arma::vec& u, const arma::vec& vhat,
                     double alpha, const arma::vec& dinv) {
  check_same_size(u, vhat, "subtraction");
  q.set_size(u.n_rows);
  uq.set_size(u.n_rows);
  double* pq = q.memptr();
  double* puq = uq.memptr();
  const double* pu = u.memptr();
  const double* pv = vhat.memptr();
  const double* dp = dinv.memptr();
  for_blocks(u.n_rows, [=](arma::uword, arma::uword begin, arma::uword end) {
#pragma omp simd
    for (arma::uword i = begin; i < end; ++i) {
      pq[i] = pu[i] - alpha * pv[i];
      puq[i] = fused_solve<F>(pu[i] + pq[i], dp, i);
    }
  });
}

// x += alpha uhat and r -= alpha qhat in one sweep; returns ||r|| and the
// next pass's rho = rtilde' r.
std::array<double, 2> update_iterate(arma::vec& x, arma::vec& r, const arma::vec& uhat,
                                            const arma::vec& qhat, const arma::vec& rtilde, double alpha) {
  check_same_size(x, uhat, "addition");
  check_same_size(r, qhat, "subtraction");
  check_same_size(x, r, "subtraction");
  check_dot_size(rtilde, r);
  double* px = x.memptr();
  double* pr = r.memptr();
  const double* pu = uhat.memptr();
  const double* pq = qhat.memptr();
  const double* prt = rtilde.memptr();
  const auto sums = sum_blocks<2>(x.n_elem, [=](arma::uword begin, arma::uword end, double* s) {
    double rr = 0.0, rho = 0.0;
#pragma omp simd reduction(+ : rr, rho)
    for (arma::uword i = begin; i < end; ++i) {
      px[i] += alpha * pu[i];
      pr[i] -= alpha * pq[i];
      rr += pr[i] * pr[i];
      rho += prt[i] * pr[i];
    }
    s[0] = rr;
    s[1] = rho;
  });
  return {norm_from_squares(sums[0], r), sums[1]};
}

// With a fused M (F), the solves with M are fused into the vector updates,
// all but the first pass's M phat = p.
template <Fusion F, typename Operator>
KrylovResult cgs(const Operator& A, const KrylovCall& call, StopControl& stop) {
  const double reltol = call.tolerance;
  const int maxiter = call.maxiter;
  Preconditioner& precond = call.M;
  int iter = 0;
  arma::vec x = start_vector(A, call, A.n_cols);
  arma::vec r = residual(A, call.b, x);
  arma::vec rtilde = r;

  const arma::uword n = A.n_cols;
  arma::vec u(n, arma::fill::zeros), p(n, arma::fill::zeros), q(n, arma::fill::zeros);
  arma::vec phat(n, arma::fill::zeros), vhat(n, arma::fill::zeros), uhat(n, arma::fill::zeros);
  arma::vec qhat(n, arma::fill::zeros), uq(n, arma::fill::zeros);
  double error = norm_2(r) / call.b_norm;
  History errors(maxiter);
  errors.store(0, error);

  const arma::vec& dinv = fusable_inverse_diagonal(precond, n);
  double rho = 0.0, rho_1 = 0.0, rho_next = 0.0;
  bool converged_in_pass = false, breakdown = false;
  while (iter < maxiter && !stop.requested()) {
    stop.keep(x, iter);
    // rtilde' r, formed as r was updated after the first pass
    rho = (iter > 0) ? rho_next : dot_product(rtilde, r);
    // rho = 0: the shadow residual is orthogonal to r; stop
    if (rho == 0.0) {
      breakdown = true;
      break;
    }
    // u and p from the squared residual and direction polynomials, and phat = M^{-1} p
    if (iter == 0) {
      u = r;
      p = u;
    } else {
      update_directions<F>(u, p, phat, r, q, rho / rho_1, dinv);
    }
    if (F == Fusion::none || iter == 0) precond.solve(p, phat);
    // step length from the shadow residual
    const double alpha = rho / multiply_dot(A, phat, vhat, rtilde);
    // q, and uhat = M^{-1} (u + q)
    if (F != Fusion::none) {
      update_q<F>(q, uhat, u, vhat, alpha, dinv);
    } else {
      update_q<F>(q, uq, u, vhat, alpha, dinv);
      precond.solve(uq, uhat);
    }
    multiply(A, uhat, qhat);
    // advance x and r along uhat
    const auto updated = update_iterate(x, r, uhat, qhat, rtilde, alpha);
    error = updated[0] / call.b_norm;
    rho_next = updated[1];
    if (iter < maxiter - 1) errors.store(iter + 1, error);
    stop.observe(error);
    if (error <= reltol) {
      converged_in_pass = true;
      break;
    }
    ++iter;
    rho_1 = rho;
  }
  // a NaN residual is not convergence
  const Outcome outcome = (error <= reltol) ? converged : breakdown ? rho_breakdown : iteration_limit;
  const int passes = iter + (converged_in_pass ? 1 : 0);
  return {x, iter, errors, outcome, passes, passes};
}

}  // namespace

template <typename Operator>
KrylovResult krylov_cgs(const Operator& A, const KrylovCall& call, StopControl& stop) {
  return by_fusion(call.M, A.n_cols, call.maxiter, [&](auto f) { return cgs<decltype(f)::value>(A, call, stop); });
}

template KrylovResult krylov_cgs(const arma::mat&, const KrylovCall&, StopControl&);
template KrylovResult krylov_cgs(const SparseRows&, const KrylovCall&, StopControl&);
template KrylovResult krylov_cgs(const FunctionOperator&, const KrylovCall&, StopControl&);

}  // namespace itrovax
