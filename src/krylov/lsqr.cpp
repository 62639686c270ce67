// LSQR for min ||b - A x|| with an m x n A of either shape (Paige and
// Saunders, LSQR: an algorithm for sparse linear equations and sparse
// least squares, ACM TOMS 8, 1982): Golub-Kahan bidiagonalisation of A
// from b, and the QR factorisation of the lower bidiagonal B_k by Givens
// rotations, which makes the iterate the CG iterate of the normal
// equations, computed stably. Started from 0, it converges to the
// minimum-norm least-squares solution. It runs on the scaled system of
// least_squares.h, so damp and the right preconditioner N are in A.
// Stopping rules (the paper's Section 6): S1 ||r|| <= btol ||b|| + atol
// ||A|| ||y|| (consistent), S2 ||A'r|| <= atol ||A|| ||r|| (least squares),
// S3 cond(A) >= conlim (ill-conditioned), with ||A|| the Frobenius norm of
// B_k and cond(A) = ||A|| ||D_k||_F, D_k the directions over their rho.
// Outcomes: consistent and least squares (0), iteration limit reached (1),
// ill-conditioned (-1), NaN residual (1, the last finite iterate kept).
#include "least_squares.h"

namespace itrovax {

namespace {

// y += t1 w and w = v + t2 w in one sweep, returning the old w'w.
double step_and_direction(arma::vec& y, arma::vec& w, const arma::vec& v, double t1, double t2) {
  check_same_size(y, w, "addition");
  check_same_size(w, v, "addition");
  double* py = y.memptr();
  double* pw = w.memptr();
  const double* pv = v.memptr();
  return sum_blocks<1>(y.n_elem, [=](arma::uword begin, arma::uword end, double* s) {
    double ww = 0.0;
    for (arma::uword i = begin; i < end; ++i) {
      ww += pw[i] * pw[i];
      py[i] += t1 * pw[i];
      pw[i] = pv[i] + t2 * pw[i];
    }
    s[0] = ww;
  })[0];
}

}  // namespace

template <typename System>
LeastSquaresResult krylov_lsqr(const System& A, const LeastSquaresCall& call, StopControl& stop) {
  const arma::uword n = A.n_cols;
  arma::vec y(n, arma::fill::zeros), u = call.b, v(n, arma::fill::zeros), w(n), Av, Atu;
  LeastSquaresResult out{y, 0, {}, {}, iteration_limit, 0.0, 0.0, 0.0, 0.0, 0.0, arma::datum::nan};

  // the first vectors of the bidiagonalisation: beta u = b, alfa v = A'u
  double beta = norm_2(u);
  const double bnorm = beta;
  double alfa = 0.0;
  if (beta > 0.0) {
    scale_by(u, 1.0 / beta);
    A.backward(u, v);
    alfa = norm_2(v);
    if (alfa > 0.0) scale_by(v, 1.0 / alfa);
  }
  w = v;
  double rhobar = alfa, phibar = beta, anorm = 0.0, acond = 0.0, ddnorm = 0.0;
  double xxnorm = 0.0, z = 0.0, cs2 = -1.0, sn2 = 0.0, ynorm = 0.0;
  double rnorm = beta, arnorm = alfa * beta;
  out.residuals.push_back(1.0);
  out.normal_residuals.push_back(1.0);
  const auto finish = [&](const Outcome& outcome) {
    return finished(out, y, outcome, rnorm, arnorm, anorm, acond, ynorm);
  };
  // b = 0 is solved by 0; A'b = 0 makes 0 the least-squares solution
  if (beta == 0.0) return finish(consistent);
  if (alfa == 0.0) return finish(least_squares);
  if (!std::isfinite(alfa)) return finish(nan_residual);

  int iter = 0;
  while (iter < call.maxiter && !stop.requested()) {
    // the next pair of the bidiagonalisation: beta u = A v - alfa u, alfa v = A'u - beta v
    A.forward(v, Av);
    beta = bidiagonal_step(u, Av, alfa);
    if (!std::isfinite(beta)) return finish(nan_residual);
    if (beta > 0.0) {
      scale_by(u, 1.0 / beta);
      anorm = std::sqrt(anorm * anorm + alfa * alfa + beta * beta);
      A.backward(u, Atu);
      alfa = bidiagonal_step(v, Atu, beta);
      if (!std::isfinite(alfa)) return finish(nan_residual);
      if (alfa > 0.0) scale_by(v, 1.0 / alfa);
    }
    ++iter;
    out.iter = iter;

    // the rotation that eliminates beta below rhobar, and the step along w
    const double rho = std::hypot(rhobar, beta);
    const double cs = rhobar / rho, sn = beta / rho;
    const double theta = sn * alfa;
    rhobar = -cs * alfa;
    const double phi = cs * phibar;
    phibar = sn * phibar;
    const double tau = sn * phi;
    ddnorm += step_and_direction(y, w, v, phi / rho, -theta / rho) / (rho * rho);

    // ||y|| by the second rotation, on the upper bidiagonal R_k
    const double delta = sn2 * rho, gambar = -cs2 * rho;
    const double rhs = phi - delta * z;
    const double zbar = rhs / gambar;
    ynorm = std::sqrt(xxnorm + zbar * zbar);
    const double gamma = std::hypot(gambar, theta);
    cs2 = gambar / gamma;
    sn2 = theta / gamma;
    z = rhs / gamma;
    xxnorm += z * z;

    acond = anorm * std::sqrt(ddnorm);
    rnorm = phibar;
    arnorm = alfa * std::abs(tau);
    if (const Outcome* rule = record_step(out, call, stop, rnorm, arnorm, anorm, acond, ynorm, bnorm))
      return finish(*rule);
  }
  return finish(iteration_limit);
}

template LeastSquaresResult krylov_lsqr(const ScaledSystem<arma::mat>&, const LeastSquaresCall&, StopControl&);
template LeastSquaresResult krylov_lsqr(const ScaledSystem<SparseRowsBoth>&, const LeastSquaresCall&,
                                        StopControl&);

}  // namespace itrovax
