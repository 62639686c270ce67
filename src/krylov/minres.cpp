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
#include "itrovax.h"

#include <algorithm>
#include <limits>

namespace itrovax {

namespace {

const Outcome least_squares_only{-1, "singular: a least-squares solution, A x = b has none"};
const Outcome indefinite_precond{-2, "breakdown: the preconditioner is not positive definite"};

// y -= a r1 and returns v'y, in one sweep: the first half of the Lanczos
// step, whose second half y -= (v'y / beta) r2 needs that product.
double subtract_dot(arma::vec& y, double a, const arma::vec& r1, const arma::vec& v) {
  check_same_size(y, r1, "subtraction");
  check_dot_size(y, v);
  double* py = y.memptr();
  const double* pr = r1.memptr();
  const double* pv = v.memptr();
  return sum_blocks<1>(y.n_elem, [=](arma::uword begin, arma::uword end, double* s) {
    double sum = 0.0;
    for (arma::uword i = begin; i < end; ++i) {
      py[i] -= a * pr[i];
      sum += pv[i] * py[i];
    }
    s[0] = sum;
  })[0];
}

// z = M^{-1} v entry by entry for a fused M (F: z = v, or z = dinv v for a
// diagonal M), returning v'z.
template <Fusion F>
double times_dot(const arma::vec& v, const arma::vec& dinv, arma::vec& z) {
  if (F == Fusion::diagonal) check_same_size(v, dinv, "element-wise multiplication");
  z.set_size(v.n_elem);
  const double* pv = v.memptr();
  const double* pd = dinv.memptr();
  double* pz = z.memptr();
  return sum_blocks<1>(v.n_elem, [=](arma::uword begin, arma::uword end, double* s) {
    double sum = 0.0;
    for (arma::uword i = begin; i < end; ++i) {
      pz[i] = fused_solve<F>(pv[i], pd, i);
      sum += pv[i] * pz[i];
    }
    s[0] = sum;
  })[0];
}

// v = y / d, threaded.
void divided(const arma::vec& y, double d, arma::vec& v) {
  check_same_size(v, y, "multiplication");
  const double* py = y.memptr();
  double* pv = v.memptr();
  for_blocks(y.n_elem, [=](arma::uword, arma::uword begin, arma::uword end) {
    for (arma::uword i = begin; i < end; ++i) pv[i] = py[i] / d;
  });
}

// The new direction w = (v - oldeps w1 - delta w2) / gamma from the two
// before it, written into out (the buffer of the oldest, no longer
// needed), and x += phi w, in one sweep.
void direction_and_step(arma::vec& out, const arma::vec& w1, const arma::vec& w2, const arma::vec& v,
                        arma::vec& x, double oldeps, double delta, double gamma, double phi) {
  check_same_size(w1, v, "subtraction");
  check_same_size(x, v, "addition");
  double* po = out.memptr();
  const double* pw1 = w1.memptr();
  const double* pw2 = w2.memptr();
  const double* pv = v.memptr();
  double* px = x.memptr();
  for_blocks(x.n_elem, [=](arma::uword, arma::uword begin, arma::uword end) {
    for (arma::uword i = begin; i < end; ++i) {
      po[i] = (pv[i] - oldeps * pw1[i] - delta * pw2[i]) / gamma;
      px[i] += phi * po[i];
    }
  });
}

}  // namespace

template <typename Operator>
KrylovResult krylov_minres(const Operator& A, const KrylovCall& call, StopControl& stop) {
  const double reltol = call.tolerance;
  const int maxiter = call.maxiter;
  Preconditioner& precond = call.M;
  const arma::uword n = A.n_cols;
  int iter = 0;
  arma::vec x = start_vector(A, call, n);
  arma::vec r1 = residual(A, call.b, x);
  History errors(maxiter);

  // z = M^{-1} r and r'z, fused into one sweep for M = I or a diagonal M
  precond.prepare();
  const arma::vec* dinv = precond.inverse_diagonal();
  const bool unit = precond.is_identity(n);
  const auto solve_dot = [&](const arma::vec& r, arma::vec& z) {
    if (unit) return times_dot<Fusion::unit>(r, r, z);
    return dinv != nullptr ? times_dot<Fusion::diagonal>(r, *dinv, z) : precond.solve_dot(r, z);
  };
  // ||b|| in the M^{-1}-norm, the scale of the measure
  arma::vec y(n, arma::fill::zeros);
  const double bm2 = solve_dot(call.b, y);
  const double bnorm = (bm2 > 0.0) ? std::sqrt(bm2) : call.b_norm;
  // the first Lanczos vector: beta1 = ||r0|| in the M^{-1}-norm
  const double beta1_2 = solve_dot(r1, y);
  if (beta1_2 < 0.0 || bm2 < 0.0) {
    errors.store(0, norm_2(r1) / call.b_norm);
    return {x, 0, errors, indefinite_precond, 0, 0};
  }
  const double beta1 = std::sqrt(beta1_2);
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
    // Lanczos: v = y / beta, then y = A v - (beta / oldb) r1 - (alfa / beta) r2
    divided(y, beta, v);
    multiply(A, v, y);
    const double alfa = subtract_dot(y, iter > 0 ? beta / oldb : 0.0, r1, v);
    axpy(y, alfa / beta, r2);
    // r1, r2 = r2, y without a copy; y's buffer takes the next M^{-1} r2
    std::swap(r1, r2);
    std::swap(r2, y);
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
