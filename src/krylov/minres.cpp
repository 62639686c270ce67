// Preconditioned MINRES for a symmetric A x = b, definite or indefinite
// (Paige and Saunders, Solution of sparse indefinite systems of linear
// equations, SIAM J. Numer. Anal. 12, 1975). The Lanczos process on A with
// the symmetric positive definite M builds a tridiagonal T_k, and a QR
// factorisation of T_k by Givens rotations gives, at every step, the iterate
// of the Krylov space that minimises ||b - A x|| in the M^{-1}-norm. Each
// step solves M y = r once; M is the preconditioner itself, not its
// inverse, and must be positive definite (y'r > 0).
// The measure of the stopping rule is the minimised residual phibar against
// ||b|| in the same norm, sqrt(b' M^{-1} b) -- without M the true relative
// residual up to rounding. A step whose residual estimate still exceeds the
// tolerance but whose ||A r|| / (||A|| ||r||) is below it has found a
// least-squares solution of a singular system that has no solution
// (||A|| estimated by the Frobenius norm of T_k, as the paper does).
// Outcomes: converged (0), iteration limit reached (1, also a NaN residual),
// singular system without a solution (-1), and M not positive definite (-2).
#include "minres.h"

#include <algorithm>
#include <limits>

namespace itrovax {

using namespace minres_kernels;

namespace {

const Outcome least_squares_only{-1, "singular: a least-squares solution, A x = b has none"};

}  // namespace

template <typename Operator>
KrylovResult krylov_minres(const Operator& A, const KrylovCall& call, StopControl& stop) {
  const double reltol = call.tolerance;
  const int maxiter = call.maxiter;
  Preconditioner& precond = call.M;
  const arma::uword n = A.n_cols;
  int iter = 0;
  History errors(maxiter);
  const SolveDot solve_dot(precond);
  LanczosStart start = lanczos_start(A, call, solve_dot);
  if (!start.definite) return indefinite_start(start, call, errors);
  arma::vec& x = start.x;
  arma::vec& r1 = start.r1;
  arma::vec& y = start.y;
  const double beta1 = start.beta1;
  const double bnorm = start.bnorm;
  double error = beta1 / bnorm;
  errors.store(0, error);

  arma::vec r2 = r1, v(n, arma::fill::zeros), w(n, arma::fill::zeros), w0(n, arma::fill::zeros),
            w1(n, arma::fill::zeros);
  const double eps = std::numeric_limits<double>::epsilon();
  double beta = beta1, oldb = 0.0, dbar = 0.0, epsln = 0.0, phibar = beta1;
  double cs = -1.0, sn = 0.0, tnorm2 = 0.0;
  Outcome outcome = iteration_limit;
  bool ended_in_pass = false;
  while (iter < maxiter && !stop.requested()) {
    stop.keep(x, iter);
    const double alfa = lanczos_step(A, y, v, r1, r2, beta, iter > 0 ? beta / oldb : 0.0);
    oldb = beta;
    const double beta2 = solve_dot(r2, y);
    if (beta2 < 0.0) {
      outcome = indefinite_precond;
      ended_in_pass = true;
      break;
    }
    beta = std::sqrt(beta2);
    tnorm2 += alfa * alfa + oldb * oldb + beta * beta;

    // the previous rotation applied to the new column of T_k, then the one
    // that annihilates its subdiagonal beta
    const double oldeps = epsln;
    const double delta = cs * dbar + sn * alfa;
    const double gbar = sn * dbar - cs * alfa;
    epsln = sn * beta;
    dbar = -cs * beta;
    const double root = std::hypot(gbar, dbar);
    // phibar root = ||A r|| of the iterate so far: when it is small against
    // ||A|| ||r||, that iterate is a least-squares solution already, and
    // the step of a singular T_k (gamma near 0) would only throw it away
    if (iter > 0 && root <= reltol * std::sqrt(tnorm2)) {
      outcome = least_squares_only;
      if (iter < maxiter - 1) errors.store(iter + 1, error);
      ended_in_pass = true;
      break;
    }
    const double gamma = std::max(std::hypot(gbar, beta), eps);
    cs = gbar / gamma;
    sn = beta / gamma;
    const double phi = cs * phibar;
    phibar = sn * phibar;

    // the direction of this step from those of the two steps before it
    // (w1 and w), into the free buffer w0, and the step along it; then w1
    // and w hold the last two directions again
    direction_and_step(w0, w1, w, v, x, oldeps, delta, gamma, phi);
    std::swap(w0, w1);
    std::swap(w1, w);

    // the residual of the minimiser
    error = phibar / bnorm;
    if (iter < maxiter - 1) errors.store(iter + 1, error);
    stop.observe(error);
    if (!std::isfinite(error)) {
      ended_in_pass = true;
      break;
    }
    if (error <= reltol) {
      outcome = converged;
      ended_in_pass = true;
      break;
    }
    // beta = 0: the Krylov space is invariant and the last step solved the
    // projected system exactly; nothing is left to iterate
    if (beta == 0.0) {
      ended_in_pass = true;
      break;
    }
    ++iter;
  }
  const int passes = iter + (ended_in_pass ? 1 : 0);
  return {x, iter, errors, outcome, passes, passes};
}

template KrylovResult krylov_minres(const arma::mat&, const KrylovCall&, StopControl&);
template KrylovResult krylov_minres(const SparseRows&, const KrylovCall&, StopControl&);
template KrylovResult krylov_minres(const FunctionOperator&, const KrylovCall&, StopControl&);

}  // namespace itrovax
