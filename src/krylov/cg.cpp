// Preconditioned conjugate gradient for A x = b (Barrett et al., Templates
// for the Solution of Linear Systems, 1994, Figure 2.5). Each pass solves
// M z = r; M is the preconditioner itself, not its inverse. Nothing about A
// or M is checked: any matrices of fitting sizes are iterated, and there is
// no breakdown test.
// Outcomes: converged (0), iteration limit reached (1, also a NaN residual).
#include "itrovax.h"

namespace itrovax {

template <typename Operator>
KrylovResult krylov_cg(const Operator& A, const KrylovCall& call, StopControl& stop) {
  const double reltol = call.tolerance;
  const int maxiter = call.maxiter;
  Preconditioner& precond = call.M;
  int iter = 0;
  arma::vec x = start_vector(A, call, A.n_cols);
  arma::vec r = residual(A, call.b, x);
  double error = norm_2(r) / call.b_norm;

  const arma::uword n = A.n_cols;
  arma::vec z(n, arma::fill::zeros), p(n, arma::fill::zeros), q(n, arma::fill::zeros);
  History errors(maxiter);
  errors.store(0, error);

  double rho = 0.0, rho_1 = 0.0;
  bool converged_in_pass = false;
  while (iter < maxiter && !stop.requested()) {
    stop.keep(x, iter);
    rho = precond.solve_dot(r, z);
    // new search direction, conjugate to the previous ones
    if (iter > 0) xpby(z, rho / rho_1, p);
    else p = z;
    // q = A p, and the step length along p
    const double alpha = rho / multiply_dot(A, p, q);
    error = update_iterate(x, r, p, q, alpha) / call.b_norm;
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
  const int passes = iter + (converged_in_pass ? 1 : 0);
  return {x, iter, errors, error <= reltol ? converged : iteration_limit, passes, passes};
}

template KrylovResult krylov_cg(const arma::mat&, const KrylovCall&, StopControl&);
template KrylovResult krylov_cg(const SparseRows&, const KrylovCall&, StopControl&);
template KrylovResult krylov_cg(const FunctionOperator&, const KrylovCall&, StopControl&);

}  // namespace itrovax
