// Restarted GMRES(restart) with left preconditioning for A x = b (Barrett et
// al., Templates for the Solution of Linear Systems, 1994, Figure 2.6): each
// cycle builds an orthonormal basis of the Krylov space of M^{-1} A by
// Arnoldi with modified Gram-Schmidt and keeps the Hessenberg matrix upper
// triangular by Givens rotations. With right preconditioning (Saad,
// Iterative Methods for Sparse Linear Systems, 2003, Algorithm 9.5) the
// basis spans the Krylov space of A M^{-1} from b - A x, x moves by M^{-1} V y,
// and the residual that the cycle minimises, and measures, is the true one,
// ||b - A x|| / ||b||. Every application of M solves M z = v; M is
// the preconditioner itself, not its inverse. iter counts cycles; the
// result's steps count Arnoldi steps in all, its cycles the cycles begun,
// and its estimates follow the residual step by step: the start, then the
// least-squares residual |s(i+1)| that each step leaves.
// Outcomes: converged (0), cycle limit reached (1, also a NaN residual), and
// an exact breakdown on a singular Hessenberg block whose update leaves the
// residual above tolerance (1 as well: the method has no breakdown flag).
#include "gmres.h"

namespace itrovax {

template <typename Operator>
KrylovResult krylov_gmres(const Operator& A, const KrylovCall& call, StopControl& stop) {
  const double reltol = call.tolerance;
  const int maxiter = call.maxiter, restart = call.parameters.restart;
  Preconditioner& precond = call.M;
  const arma::vec& b = call.b;
  int iter = 0;
  arma::vec x = start_vector(A, call, A.n_rows);
  arma::vec r = residual(A, b, x);
  double error = arma::norm(r, 2) / call.b_norm;

  if (restart < 0) arma::arma_stop_logic_error("arma::memory::acquire(): requested size is too large");
  // a cycle of n steps spans the whole space: longer cycles add nothing but storage
  const arma::uword n = A.n_rows, m = std::min(static_cast<arma::uword>(restart), n);
  require_memory(gmres_cycle_bytes(n, m),
                 "the Krylov basis and Hessenberg matrix of GMRES(" + std::to_string(m) + ")");
  GmresCycle cycle(n, m);
  arma::vec w(n, arma::fill::zeros), q(n, arma::fill::zeros);
  History errors(maxiter);
  errors.store(0, error);
  std::vector<double> estimates{error};

  // left: preconditioned residuals are measured against ||M^{-1} b||, so
  // that the test does not depend on the scale of M; right: true residuals
  // against ||b||
  const bool right = call.parameters.right;
  Preconditioner* right_precond = right ? &precond : nullptr;
  const double mnrm2 = right ? call.b_norm : rhs_norm(precond.solve(b));
  // the residual a cycle starts from: M^{-1} (b - A x), or b - A x itself
  const auto cycle_residual = [&](const arma::vec& x) {
    return right ? residual(A, b, x) : arma::vec(precond.solve(residual(A, b, x)));
  };
  if (!right) r = precond.solve(r);
  arma::vec z(n, arma::fill::zeros);
  int steps = 0, cycles = 0;
  bool singular_breakdown = false;
  while (iter < maxiter && !stop.requested()) {
    stop.keep(x, iter, steps);
    ++cycles;
    // the cycle starts from the normalised preconditioned residual
    cycle.begin(r);
    arma::uword k = 0;
    for (arma::uword i = 0; i < m; ++i) {
      if (i > 0 && stop.requested()) break;
      const arma::vec vi(cycle.V.colptr(i), n, false, true);
      if (right) {
        precond.solve(vi, z);
        multiply(A, z, w);
      } else {
        multiply(A, vi, q);
        w = precond.solve(q);
      }
      // modified Gram-Schmidt against the basis so far, and the rotations
      const bool exact_breakdown = cycle.step(i, w);
      k = i + 1;
      ++steps;
      // |s(i+1)| is the residual norm of the minimiser so far, in the measure
      // the cycle minimises: M^{-1} (b - A x) from the left, b - A x from the right
      error = cycle.estimate(i) / mnrm2;
      estimates.push_back(error);
      stop.observe(error);
      // a NaN or an overflow: no later step can recover
      if (!std::isfinite(error)) break;
      // an exact breakdown makes s(i+1) zero, but a zero on the diagonal of
      // the rotated block means A is singular on the Krylov space and the
      // least-squares update need not solve anything
      if (exact_breakdown) {
        singular_breakdown = cycle.singular(i);
        if (singular_breakdown) break;
      }
      if (error <= reltol) break;
    }
    // the update of a singular breakdown is judged by its own residual; a
    // further cycle would repeat the same steps
    if (singular_breakdown) {
      cycle.update(x, k, right_precond);
      r = cycle_residual(x);
      error = arma::norm(r, 2) / mnrm2;
      break;
    }
    // converged inside the cycle (or, with restart 0, before it): no history entry
    if (error <= reltol) {
      if (k > 0) cycle.update(x, k, right_precond);
      break;
    }
    cycle.update(x, k, right_precond);
    // the preconditioned residual of the new x ends this cycle and starts the next
    r = cycle_residual(x);
    error = arma::norm(r, 2) / mnrm2;
    if (iter < maxiter - 1) errors.store(iter + 1, error);
    if (error <= reltol || std::isnan(error)) break;
    ++iter;
  }
  // a NaN residual is not convergence
  const Outcome outcome = (error <= reltol) ? converged : singular_breakdown ? singular_hessenberg : iteration_limit;
  return {x, iter, errors, outcome, steps, cycles, std::move(estimates)};
}

template KrylovResult krylov_gmres(const arma::mat&, const KrylovCall&, StopControl&);
template KrylovResult krylov_gmres(const SparseRows&, const KrylovCall&, StopControl&);
template KrylovResult krylov_gmres(const FunctionOperator&, const KrylovCall&, StopControl&);

}  // namespace itrovax

