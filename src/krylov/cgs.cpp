// Preconditioned conjugate gradient squared for a general square A x = b
// (Barrett et al., Templates for the Solution of Linear Systems, 1994,
// Figure 2.9). Each pass solves M phat = p and M uhat = u + q; M is the
// preconditioner itself, not its inverse.
// Outcomes: converged (0), iteration limit reached (1, also a NaN residual),
// and the breakdown rho = 0 (-1: rtilde is orthogonal to r).
#include "cgs.h"

namespace itrovax {

using namespace cgs_kernels;

namespace {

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
