// LSMR for min ||b - A x|| with an m x n A of either shape (Fong and
// Saunders, LSMR: an iterative algorithm for sparse least-squares
// problems, SIAM J. Sci. Comput. 33, 2011): the Golub-Kahan
// bidiagonalisation of LSQR, with the iterate that minimises ||A'r|| over
// the Krylov space (MINRES on the normal equations), so that ||A'r|| and
// ||r|| both fall monotonically. Started from 0, it converges to the
// minimum-norm least-squares solution. It runs on the scaled system of
// least_squares.h, so damp and the right preconditioner N are in A.
// Stopping rules as LSQR's (Paige and Saunders 1982, Section 6): S1 ||r|| <=
// btol ||b|| + atol ||A|| ||y||, S2 ||A'r|| <= atol ||A|| ||r||, S3 cond(A)
// >= conlim, with ||r|| by the paper's second QR factorisation, ||A|| the
// Frobenius norm of B_k and cond(A) from the extreme diagonals of the
// rotated bidiagonal. It also carries ||A'r|| / ||r||, the normwise
// backward error of the iterate as a least-squares solution (Stewart's E1),
// which it makes fall monotonically.
// Outcomes: consistent and least squares (0), iteration limit reached (1),
// ill-conditioned (-1), NaN residual (1, the last finite iterate kept).
#include "least_squares.h"

#include <algorithm>

namespace itrovax {

namespace {

// hbar = h - a hbar, y += c hbar, h = v - d h in one sweep, returning the
// new y'y.
double update_iterate(arma::vec& y, arma::vec& h, arma::vec& hbar, const arma::vec& v, double a,
                      double c, double d) {
  check_same_size(y, h, "addition");
  check_same_size(h, hbar, "subtraction");
  check_same_size(h, v, "subtraction");
  double* py = y.memptr();
  double* ph = h.memptr();
  double* phb = hbar.memptr();
  const double* pv = v.memptr();
  const double sumsq = sum_blocks<1>(y.n_elem, [=](arma::uword begin, arma::uword end, double* s) {
    double yy = 0.0;
    for (arma::uword i = begin; i < end; ++i) {
      phb[i] = ph[i] - a * phb[i];
      py[i] += c * phb[i];
      ph[i] = pv[i] - d * ph[i];
      yy += py[i] * py[i];
    }
    s[0] = yy;
  })[0];
  return norm_from_squares(sumsq, y);
}

}  // namespace

template <typename System>
LeastSquaresResult krylov_lsmr(const System& A, const LeastSquaresCall& call, StopControl& stop) {
  const arma::uword n = A.n_cols;
  arma::vec y(n, arma::fill::zeros), u = call.b, v(n, arma::fill::zeros), Av, Atu;
  LeastSquaresResult out{y, 0, {}, {}, iteration_limit, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0};

  // the first vectors of the bidiagonalisation: beta u = b, alpha v = A'u
  double beta = norm_2(u);
  const double bnorm = beta;
  double alpha = 0.0;
  if (beta > 0.0) {
    scale_by(u, 1.0 / beta);
    A.backward(u, v);
    alpha = norm_2(v);
    if (alpha > 0.0) scale_by(v, 1.0 / alpha);
  }
  arma::vec h = v, hbar(n, arma::fill::zeros);
  // the rotations of the two QR factorisations and the estimate of ||r||
  double zetabar = alpha * beta, alphabar = alpha, rho = 1.0, rhobar = 1.0, cbar = 1.0, sbar = 0.0;
  double betadd = beta, betad = 0.0, rhodold = 1.0, tautildeold = 0.0, thetatilde = 0.0, zeta = 0.0,
         d = 0.0;
  double anorm2 = alpha * alpha, maxrbar = 0.0, minrbar = 1e100;
  double rnorm = beta, arnorm = alpha * beta, anorm = alpha, acond = 1.0, ynorm = 0.0;
  out.residuals.push_back(1.0);
  out.normal_residuals.push_back(1.0);
  const auto finish = [&](const Outcome& outcome) {
    out.backward_error = rnorm > 0.0 ? arnorm / rnorm : 0.0;
    return finished(out, y, outcome, rnorm, arnorm, anorm, acond, ynorm);
  };
  if (beta == 0.0) return finish(consistent);
  if (alpha == 0.0) return finish(least_squares);
  if (!std::isfinite(alpha)) return finish(nan_residual);

  int iter = 0;
  while (iter < call.maxiter && !stop.requested()) {
    // the next pair of the bidiagonalisation
    A.forward(v, Av);
    beta = bidiagonal_step(u, Av, alpha);
    if (!std::isfinite(beta)) return finish(nan_residual);
    if (beta > 0.0) {
      scale_by(u, 1.0 / beta);
      A.backward(u, Atu);
      alpha = bidiagonal_step(v, Atu, beta);
      if (!std::isfinite(alpha)) return finish(nan_residual);
      if (alpha > 0.0) scale_by(v, 1.0 / alpha);
    }
    ++iter;
    out.iter = iter;

    // the rotation P_k of the first QR factorisation (no damp: the damping
    // rows are part of the operator)
    const double rhoold = rho;
    rho = std::hypot(alphabar, beta);
    const double c = alphabar / rho, s = beta / rho;
    const double thetanew = s * alpha;
    alphabar = c * alpha;

    // the rotation Pbar_k of the second, on the upper bidiagonal R_k'
    const double rhobarold = rhobar, zetaold = zeta;
    const double thetabar = sbar * rho, rhotemp = cbar * rho;
    rhobar = std::hypot(cbar * rho, thetanew);
    cbar = cbar * rho / rhobar;
    sbar = thetanew / rhobar;
    zeta = cbar * zetabar;
    zetabar = -sbar * zetabar;

    // the directions hbar and h, and the step along hbar
    ynorm = update_iterate(y, h, hbar, v, thetabar * rho / (rhoold * rhobarold), zeta / (rho * rhobar),
                           thetanew / rho);

    // ||r|| from the rotations applied to beta e1 (the paper's Section 3.4)
    const double betaacute = betadd;
    const double betahat = c * betaacute;
    betadd = -s * betaacute;
    const double thetatildeold = thetatilde;
    const double rhotildeold = std::hypot(rhodold, thetabar);
    const double ctildeold = rhodold / rhotildeold, stildeold = thetabar / rhotildeold;
    thetatilde = stildeold * rhobar;
    rhodold = ctildeold * rhobar;
    betad = -stildeold * betad + ctildeold * betahat;
    tautildeold = (zetaold - thetatildeold * tautildeold) / rhotildeold;
    const double taud = (zeta - thetatilde * tautildeold) / rhodold;
    rnorm = std::sqrt(d + (betad - taud) * (betad - taud) + betadd * betadd);

    // ||A||_F of B_k, cond(A) from the diagonals of R_k, ||A'r|| = |zetabar|
    anorm2 += beta * beta;
    anorm = std::sqrt(anorm2);
    anorm2 += alpha * alpha;
    maxrbar = std::max(maxrbar, rhobarold);
    if (iter > 1) minrbar = std::min(minrbar, rhobarold);
    acond = std::max(maxrbar, rhotemp) / std::min(minrbar, rhotemp);
    arnorm = std::abs(zetabar);

    if (const Outcome* rule = record_step(out, call, stop, rnorm, arnorm, anorm, acond, ynorm, bnorm))
      return finish(*rule);
  }
  return finish(iteration_limit);
}

template LeastSquaresResult krylov_lsmr(const ScaledSystem<arma::mat>&, const LeastSquaresCall&, StopControl&);
template LeastSquaresResult krylov_lsmr(const ScaledSystem<SparseRowsBoth>&, const LeastSquaresCall&,
                                        StopControl&);

}  // namespace itrovax
