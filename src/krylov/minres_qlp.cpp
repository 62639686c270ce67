// MINRES-QLP for a symmetric A x = b, definite, indefinite or singular
// (Choi, Paige and Saunders, MINRES-QLP: a Krylov subspace method for
// indefinite or singular symmetric systems, SIAM J. Sci. Comput. 33, 2011).
// The Lanczos process on A with the symmetric positive definite M is that
// of MINRES; the left reflections Q_k turn the tridiagonal T_k into the
// upper triangular R_k, as MINRES does, and right reflections P_k then turn
// R_k into the lower triangular L_k = R_k P_k, whose diagonal reveals the
// rank of T_k. The iterate is x_k = V_k P_k u_k with L_k u_k = Q_k beta1 e1:
// the same x_k as MINRES's while L_k is well conditioned, and, where the
// last diagonal gamma_k of L_k vanishes (T_k singular), u_k's last entry is
// 0, the minimum-length solution of the projected least-squares problem.
// The directions V_k P_k are orthonormal, so ||x_k|| = ||u_k|| and no
// update divides by a small pivot.
// As in the published algorithm, the steps are MINRES's (x += tau w with w
// = V_k R_k^{-1} e_k) while the estimate ||A|| / min|gamma| of cond(A)
// stays below the switch (parameters.trancond, default 1e7), and QLP steps
// from the first step above it on; the switch converts the last two MINRES
// directions into QLP directions (w^QLP = W^MINRES L) and keeps the sum of
// the finished ones.
// Stopping rule: ||r_k|| / ||b|| in the M^{-1}-norm (phi_k, the same
// measure as MINRES's) at most the tolerance: converged. A system without
// a solution shows as T_k turning numerically singular while phi_k stays
// above the tolerance: the last diagonal gamma_k of L_k, which tracks the
// smallest singular value of T_k, falls to tol ||A|| (or to the underflow
// threshold), and its direction removes no more than sqrt(tol) phi_k of
// the residual (|gamma_k u_k|, the part of the residual along A times that
// direction). That direction is then dropped (u_k = 0), which changes
// ||r_k|| by a relative (gamma_k u_k / phi_k)^2 / 2 at most, and the
// iteration stops with the minimum-length least-squares solution. A small
// singular value of a system with a solution, whose direction carries much
// of the residual, is kept, and the iteration goes on to convergence.
// Once ||A r_{k-1}|| <= tol ||A|| ||r_{k-1}|| (the estimate ||r|| ||(gbar_k,
// delta_{k+1})|| of the paper) the iterate is a least-squares solution
// already, and the steps from there are QLP steps, whatever the estimate of
// cond(A). ||A|| is the largest of the estimates the paper keeps (the row
// norms of T_k and the diagonal of L_k).
// Outcomes: converged (0), iteration limit reached (1, also a NaN residual),
// singular system whose minimum-length least-squares solution was reached
// (-1), and M not positive definite (-2).
#include "minres.h"

#include <algorithm>
#include <limits>

namespace itrovax {

using namespace minres_kernels;

namespace {

const Outcome minimum_length{-1, "singular: the minimum-length least-squares solution, A x = b has none"};

double sign_of(double a) { return a < 0.0 ? -1.0 : 1.0; }

// The reflection of the paper's SymOrtho: c, s and r >= 0 with
// [c s; s -c] [a; b] = [r; 0], without overflow.
void reflection(double a, double b, double& c, double& s, double& r) {
  if (b == 0.0) {
    c = (a == 0.0) ? 1.0 : sign_of(a);
    s = 0.0;
    r = std::abs(a);
  } else if (a == 0.0) {
    c = 0.0;
    s = sign_of(b);
    r = std::abs(b);
  } else if (std::abs(b) > std::abs(a)) {
    const double t = a / b;
    s = sign_of(b) / std::sqrt(1.0 + t * t);
    c = s * t;
    r = b / s;
  } else {
    const double t = b / a;
    c = sign_of(a) / std::sqrt(1.0 + t * t);
    s = c * t;
    r = a / c;
  }
}

// The switch from MINRES to QLP steps: the MINRES directions w (of step
// k-1) and wl (of k-2) become the QLP ones, w = gamma w and wl = gamma_l wl
// + eps w (the last two columns of W^MINRES L), and xl2 = x - wl ul - w u
// is the part of x along the directions that are already final.
void to_qlp(arma::vec& wl, arma::vec& w, arma::vec& xl2, const arma::vec& x, double gamal, double vepln,
            double gama, double ul, double u, bool has_wl) {
  xl2.set_size(x.n_elem);
  double* pwl = wl.memptr();
  double* pw = w.memptr();
  double* pxl2 = xl2.memptr();
  const double* px = x.memptr();
  for_blocks(x.n_elem, [=](arma::uword, arma::uword begin, arma::uword end) {
    for (arma::uword i = begin; i < end; ++i) {
      const double a = has_wl ? gamal * pwl[i] + vepln * pw[i] : pwl[i];
      const double b = gama * pw[i];
      pwl[i] = a;
      pw[i] = b;
      pxl2[i] = px[i] - a * ul - b * u;
    }
  });
}

// A QLP step: the right reflections P_{k-2,k} (c2, s2) and P_{k-1,k} (c1,
// s1) applied to the directions wl, w and v, the now final direction
// k-2 added to xl2 with its coefficient ul2, and x = xl2 + wl ul + w u.
void qlp_step(arma::vec& wl, arma::vec& w, const arma::vec& v, arma::vec& xl2, arma::vec& x, double c2,
              double s2, double c1, double s1, double ul2, double ul, double u) {
  check_same_size(w, v, "addition");
  check_same_size(x, v, "addition");
  double* pwl = wl.memptr();
  double* pw = w.memptr();
  const double* pv = v.memptr();
  double* pxl2 = xl2.memptr();
  double* px = x.memptr();
  for_blocks(x.n_elem, [=](arma::uword, arma::uword begin, arma::uword end) {
    for (arma::uword i = begin; i < end; ++i) {
      const double t = pwl[i] * s2 - pv[i] * c2;
      const double done = pwl[i] * c2 + pv[i] * s2;
      const double d1 = pw[i] * c1 + t * s1;
      const double d0 = pw[i] * s1 - t * c1;
      pxl2[i] += done * ul2;
      px[i] = pxl2[i] + d1 * ul + d0 * u;
      pwl[i] = d1;
      pw[i] = d0;
    }
  });
}

}  // namespace

template <typename Operator>
KrylovResult krylov_minres_qlp(const Operator& A, const KrylovCall& call, StopControl& stop) {
  const double reltol = call.tolerance;
  const int maxiter = call.maxiter;
  const double trancond = call.parameters.trancond;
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

  // w, wl: the last two directions (MINRES's, then QLP's); w0 the buffer of
  // MINRES's third, later xl2 of the QLP steps
  arma::vec r2 = r1, v(n, arma::fill::zeros), w(n, arma::fill::zeros), wl(n, arma::fill::zeros),
            w0(n, arma::fill::zeros);
  const double tiny = std::numeric_limits<double>::min();
  // the Lanczos scalars and the left reflection (cs, sn)
  double beta = 0.0, betan = beta1, phi = beta1;
  double cs = -1.0, sn = 0.0, dltan = 0.0, eplnn = 0.0;
  // the right reflections P_{k-2,k} (cr2, sr2) and P_{k-1,k} (cr1, sr1)
  double cr1 = -1.0, sr1 = 0.0, cr2 = -1.0, sr2 = 0.0;
  // the last three columns of L (gamma the diagonal, vepln the first and eta
  // the second subdiagonal), the right-hand side tau and the solution u
  double gama = 0.0, gamal = 0.0, gamal2 = 0.0, eta = 0.0, etal = 0.0, etal2 = 0.0;
  double vepln = 0.0, veplnl = 0.0, veplnl2 = 0.0;
  double tau = 0.0, taul = 0.0, taul2 = 0.0, u = 0.0, ul = 0.0, ul2 = 0.0, ul3 = 0.0;
  // what the switch to QLP steps takes from the step before it
  double gamal_qlp = 0.0, vepln_qlp = 0.0, gama_qlp = 0.0, ul_qlp = 0.0, u_qlp = 0.0;
  double anorm = 0.0, acond = 1.0, gmin = 0.0, gminl = 0.0;
  bool qlp = false, least_squares = false;
  Outcome outcome = iteration_limit;
  bool ended_in_pass = false;
  while (iter < maxiter && !stop.requested()) {
    stop.keep(x, iter);
    const int k = iter + 1;
    const double betal = beta;
    beta = betan;
    const double alfa = lanczos_step(A, y, v, r1, r2, beta, k > 1 ? beta / betal : 0.0);
    const double beta2 = solve_dot(r2, y);
    if (beta2 < 0.0) {
      outcome = indefinite_precond;
      ended_in_pass = true;
      break;
    }
    betan = std::sqrt(beta2);
    const double pnorm = std::sqrt(betal * betal + alfa * alfa + betan * betan);

    // the previous left reflection on the new column of T_k
    const double dbar = dltan;
    double dlta = cs * dbar + sn * alfa;
    const double epln = eplnn;
    const double gbar = sn * dbar - cs * alfa;
    eplnn = sn * betan;
    dltan = -cs * betan;
    const double dlta_qlp = dlta;
    // ||A r_{k-1}|| / ||r_{k-1}||: the iterate so far is a least-squares
    // solution when it is small against ||A||; from here on the steps are
    // QLP's, whose directions stay orthonormal while T_k turns singular
    if (k > 1 && std::hypot(gbar, dltan) <= reltol * anorm) least_squares = true;

    // the current left reflection Q_k
    gamal2 = gamal;
    gamal = gama;
    double gama_minres;
    reflection(gbar, betan, cs, sn, gama_minres);
    gama = gama_minres;
    taul2 = taul;
    taul = tau;
    tau = cs * phi;
    phi = sn * phi;

    // the previous right reflection P_{k-2,k}
    if (k > 2) {
      veplnl2 = veplnl;
      etal2 = etal;
      etal = eta;
      const double d = sr2 * vepln - cr2 * dlta;
      veplnl = cr2 * vepln + sr2 * dlta;
      dlta = d;
      eta = sr2 * gama;
      gama = -cr2 * gama;
    }
    // the current right reflection P_{k-1,k}
    if (k > 1) {
      reflection(gamal, dlta, cr1, sr1, gamal);
      vepln = sr1 * gama;
      gama = -cr1 * gama;
    }

    // u: its last three entries; the last is dropped (0) where gamma_k
    // vanishes against ||A||, which makes x the minimum-length solution
    const double ul4 = ul3;
    ul3 = ul2;
    if (k > 2) ul2 = (taul2 - etal2 * ul4 - veplnl2 * ul3) / gamal2;
    if (k > 1) ul = (taul - etal * ul3 - veplnl * ul2) / gamal;
    const double anorm_now = std::max({anorm, pnorm, gamal, std::abs(gama)});
    // gamma_k u_k, the part of the residual that direction k removes (its
    // product with A is gamma_k times a unit vector orthogonal to the rest
    // of the residual): along a near-null direction of a system without a
    // solution it is a sliver of the residual, while along a small but
    // nonzero singular value of a consistent system it is most of it
    const double removed = tau - eta * ul2 - vepln * ul;
    const bool rank_drop = std::abs(gama) <= tiny ||
                           (std::abs(gama) <= reltol * anorm_now && std::abs(removed) <= std::sqrt(reltol) * phi);
    u = rank_drop ? 0.0 : removed / gama;

    if (!qlp && acond < trancond && !least_squares && !rank_drop) {
      // a MINRES step
      direction_and_step(w0, wl, w, v, x, epln, dlta_qlp, gama_minres, tau);
      std::swap(w0, wl);
      std::swap(wl, w);
    } else {
      if (!qlp) {
        qlp = true;
        if (k > 1) to_qlp(wl, w, w0, x, gamal_qlp, vepln_qlp, gama_qlp, ul_qlp, u_qlp, k > 2);
        else w0 = x;
      }
      qlp_step(wl, w, v, w0, x, k > 2 ? cr2 : -1.0, k > 2 ? sr2 : 0.0, cr1, sr1, k > 2 ? ul2 : 0.0, ul, u);
    }

    // the next right reflection P_{k-1,k+1}
    gamal_qlp = gamal;
    reflection(gamal, eplnn, cr2, sr2, gamal);
    vepln_qlp = vepln;
    gama_qlp = gama;
    ul_qlp = ul;
    u_qlp = u;

    // the estimates of ||A|| and cond(A)
    anorm = std::max({anorm, pnorm, gamal, std::abs(gama)});
    if (k == 1) {
      gmin = std::abs(gama);
      gminl = gmin;
    } else {
      const double gminl2 = gminl;
      gminl = gmin;
      gmin = std::min({gminl2, gamal, std::abs(gama)});
    }
    acond = (gmin > 0.0) ? anorm / gmin : std::numeric_limits<double>::infinity();

    error = phi / bnorm;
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
    if (rank_drop) {
      outcome = minimum_length;
      ended_in_pass = true;
      break;
    }
    if (betan == 0.0) {
      ended_in_pass = true;
      break;
    }
    ++iter;
  }
  const int passes = iter + (ended_in_pass ? 1 : 0);
  return {x, iter, errors, outcome, passes, passes};
}

template KrylovResult krylov_minres_qlp(const arma::mat&, const KrylovCall&, StopControl&);
template KrylovResult krylov_minres_qlp(const SparseRows&, const KrylovCall&, StopControl&);
template KrylovResult krylov_minres_qlp(const FunctionOperator&, const KrylovCall&, StopControl&);

}  // namespace itrovax
