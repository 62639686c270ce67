// Quasi-minimal residual method for a general A x = b (Barrett et al., Templates
// for the Solution of Linear Systems, 1994, Figure 2.8): two coupled Lanczos
// sequences, with A and with A'. M = M1 M2 is applied as solves with M1, M2 and
// their transposes, each factor by the preconditioner's own split.
// Outcomes: converged (0), iteration limit reached (1, also a NaN residual),
// and the breakdowns rho = 0 (-1), beta = 0 (-2), gamma = 0 (-3),
// delta = 0 (-4), epsilon = 0 (-5) and xi = 0 (-6).
#include "itrovax.h"

#include <limits>

namespace itrovax {

namespace {

const Outcome rho_breakdown{-1, "breakdown: rho = 0"};
const Outcome beta_breakdown{-2, "breakdown: beta = 0"};
const Outcome gamma_breakdown{-3, "breakdown: gamma = 0"};
const Outcome delta_breakdown{-4, "breakdown: delta = 0"};
const Outcome epsilon_breakdown{-5, "breakdown: epsilon = 0"};
const Outcome xi_breakdown{-6, "breakdown: xi = 0"};

// The passes' vector steps, one sweep each. A null e leaves its vector as it
// is (a factor I); a non-null e is the inverse diagonal of a diagonal factor,
// whose solves are then the products formed here.

// delta = (z / xi)' (y / rho); with store, y and z are left normalised.
template <bool store>
double normalised_dot(arma::vec& y, double rho, arma::vec& z, double xi) {
  check_dot_size(z, y);
  double* py = y.memptr();
  double* pz = z.memptr();
  return sum_blocks<1>(y.n_elem, [=](arma::uword begin, arma::uword end, double* s) {
    double sum = 0.0;
#pragma omp simd reduction(+ : sum)
    for (arma::uword i = begin; i < end; ++i) {
      const double yi = py[i] / rho, zi = pz[i] / xi;
      if (store) {
        py[i] = yi;
        pz[i] = zi;
      }
      sum += zi * yi;
    }
    s[0] = sum;
  })[0];
}

// p = ytilde - cp p and q = ztilde - cq q, with ytilde = e2 (y / rho) and
// ztilde = e1 (z / xi).
void update_directions(arma::vec& p, arma::vec& q, const arma::vec& y, double rho, const double* e2,
                              const arma::vec& z, double xi, const double* e1, double cp, double cq) {
  check_same_size(y, p, "subtraction");
  check_same_size(z, q, "subtraction");
  check_same_size(p, q, "subtraction");
  double* pp = p.memptr();
  double* pq = q.memptr();
  const double* py = y.memptr();
  const double* pz = z.memptr();
  for_blocks(p.n_elem, [=](arma::uword, arma::uword begin, arma::uword end) {
#pragma omp simd
    for (arma::uword i = begin; i < end; ++i) {
      const double yt = (e2 != nullptr) ? (py[i] / rho) * e2[i] : py[i] / rho;
      const double zt = (e1 != nullptr) ? (pz[i] / xi) * e1[i] : pz[i] / xi;
      pp[i] = yt - cp * pp[i];
      pq[i] = zt - cq * pq[i];
    }
  });
}

// vtilde = ptilde - beta (vtilde / rho); with solved, also y = e1 vtilde
// (the solve with M1), returning y'y.
double next_v(arma::vec& vtilde, arma::vec& y, const arma::vec& ptilde, double beta, double rho,
                     bool solved, const double* e1) {
  check_same_size(ptilde, vtilde, "subtraction");
  if (solved) y.set_size(vtilde.n_elem);
  double* pv = vtilde.memptr();
  double* py = y.memptr();
  const double* pt = ptilde.memptr();
  return sum_blocks<1>(vtilde.n_elem, [=](arma::uword begin, arma::uword end, double* s) {
    double sum = 0.0;
#pragma omp simd reduction(+ : sum)
    for (arma::uword i = begin; i < end; ++i) {
      pv[i] = pt[i] - beta * (pv[i] / rho);
      if (solved) {
        py[i] = (e1 != nullptr) ? pv[i] * e1[i] : pv[i];
        sum += py[i] * py[i];
      }
    }
    s[0] = sum;
  })[0];
}

// wtilde = A' q - beta (wtilde / xi) in the sweep that forms A' q; with
// solved, also z = e2 wtilde (the transposed solve with M2), returning z'z.
template <typename MatT>
double next_w(const MatT& A, const arma::vec& q, arma::vec& wtilde, arma::vec& z, double beta,
                     double xi, bool solved, const double* e2) {
  if (wtilde.n_elem != A.n_cols) arma::arma_stop_logic_error(
      arma::arma_incompat_size_string(A.n_cols, 1, wtilde.n_elem, 1, "subtraction"));
  if (solved) z.set_size(wtilde.n_elem);
  double* pw = wtilde.memptr();
  double* pz = z.memptr();
  return sweep_rows_transposed<1>(A, q, [=](arma::uword i, double Atq, double* s) {
    pw[i] = Atq - beta * (pw[i] / xi);
    if (solved) {
      pz[i] = (e2 != nullptr) ? pw[i] * e2[i] : pw[i];
      s[0] += pz[i] * pz[i];
    }
  })[0];
}

// d = eta p + c d, s = eta ptilde + c s, x += d and r -= s in one sweep;
// returns ||r||.
double update_iterate(arma::vec& x, arma::vec& r, arma::vec& d, arma::vec& s, const arma::vec& p,
                             const arma::vec& ptilde, double eta, double c) {
  check_same_size(p, d, "addition");
  check_same_size(ptilde, s, "addition");
  check_same_size(x, d, "addition");
  check_same_size(r, s, "subtraction");
  double* px = x.memptr();
  double* pr = r.memptr();
  double* pd = d.memptr();
  double* ps = s.memptr();
  const double* pp = p.memptr();
  const double* pt = ptilde.memptr();
  const double sumsq = sum_blocks<1>(x.n_elem, [=](arma::uword begin, arma::uword end, double* sum) {
    double rr = 0.0;
#pragma omp simd reduction(+ : rr)
    for (arma::uword i = begin; i < end; ++i) {
      pd[i] = eta * pp[i] + c * pd[i];
      ps[i] = eta * pt[i] + c * ps[i];
      px[i] += pd[i];
      pr[i] -= ps[i];
      rr += pr[i] * pr[i];
    }
    sum[0] = rr;
  })[0];
  return norm_from_squares(sumsq, r);
}

// With fused factors (Fused: each I or diagonal, e1 and e2 their inverse
// diagonals or empty for I), the solves with M1 and M2 are fused into the
// vector steps, and y and z normalised where they are read.
template <bool Fused, typename Operator>
KrylovResult qmr(const Operator& A, const KrylovCall& call, Preconditioner& precond1, Preconditioner& precond2,
                 const arma::vec& e1, const arma::vec& e2, StopControl& stop) {
  const double reltol = call.tolerance;
  const int maxiter = call.maxiter;
  int iter = 0;
  arma::vec x = start_vector(A, call, A.n_rows);
  arma::vec r = residual(A, call.b, x);
  double error = norm_2(r) / call.b_norm;
  History errors(maxiter);
  errors.store(0, error);

  const arma::uword n = A.n_rows;
  arma::vec ytilde(n, arma::fill::zeros), ztilde(n, arma::fill::zeros);
  arma::vec p(n, arma::fill::zeros), q(n, arma::fill::zeros), ptilde(n, arma::fill::zeros);
  arma::vec d(n, arma::fill::zeros), s(n, arma::fill::zeros);

  arma::vec vtilde = r;
  arma::vec y = precond1.solve(vtilde);
  double rho = norm_2(y);
  arma::vec wtilde = r;
  arma::vec z = precond2.solve_transposed(wtilde);
  double xi = norm_2(z);
  const double* e1p = Fused && !e1.is_empty() ? e1.memptr() : nullptr;
  const double* e2p = Fused && !e2.is_empty() ? e2.memptr() : nullptr;
  double gamma = 1.0, eta = -1.0, theta = 0.0;
  // beta, delta and epsilon are NaN until first computed, so that a
  // breakdown before then is not reported as theirs.
  const double unset = std::numeric_limits<double>::quiet_NaN();
  double beta = unset, delta = unset, epsilon = unset;

  bool converged_in_pass = false;
  while (iter < maxiter && !stop.requested()) {
    stop.keep(x, iter);
    // rho = 0 or xi = 0: a Lanczos sequence has ended; stop
    if (rho == 0.0 || xi == 0.0) break;
    // normalise the preconditioned Lanczos vectors y and z; the normalised
    // v = vtilde / rho and w = wtilde / xi are formed where they are used
    // delta = 0: the two sequences are orthogonal; stop
    delta = normalised_dot<!Fused>(y, rho, z, xi);
    if (delta == 0.0) break;
    // new search directions, right and left, from M2^{-1} y and M1^{-T} z
    const double cp = (iter > 0) ? xi * delta / epsilon : 0.0;
    const double cq = (iter > 0) ? rho * delta / epsilon : 0.0;
    if (Fused) {
      update_directions(p, q, y, rho, e2p, z, xi, e1p, cp, cq);
    } else {
      precond2.solve(y, ytilde);
      precond1.solve_transposed(z, ztilde);
      update_directions(p, q, ytilde, 1.0, nullptr, ztilde, 1.0, nullptr, cp, cq);
    }
    // epsilon = 0: q is orthogonal to A p; stop
    epsilon = multiply_dot(A, p, ptilde, q);
    if (epsilon == 0.0) break;
    beta = epsilon / delta;
    if (beta == 0.0) break;
    // next Lanczos vectors of both sequences
    const double rho_1 = rho;
    const double yy = next_v(vtilde, y, ptilde, beta, rho, Fused, e1p);
    if (!Fused) precond1.solve(vtilde, y);
    rho = Fused ? norm_from_squares(yy, y) : norm_2(y);
    const double zz = next_w(A, q, wtilde, z, beta, xi, Fused, e2p);
    if (!Fused) precond2.solve_transposed(wtilde, z);
    xi = Fused ? norm_from_squares(zz, z) : norm_2(z);
    // quasi-minimisation: the Givens-like scalars theta and gamma
    const double gamma_1 = gamma, theta_1 = theta;
    theta = rho / (gamma_1 * beta);
    gamma = 1.0 / std::sqrt(1.0 + theta * theta);
    if (gamma == 0.0) break;
    eta = -eta * rho_1 * gamma * gamma / (beta * gamma_1 * gamma_1);
    // corrections of x and of r (s = A d)
    const double c = (iter > 0) ? (theta_1 * gamma) * (theta_1 * gamma) : 0.0;
    error = update_iterate(x, r, d, s, p, ptilde, eta, c) / call.b_norm;
    if (iter < maxiter - 1) errors.store(iter + 1, error);
    stop.observe(error);
    if (error < reltol) {
      converged_in_pass = true;
      break;
    }
    ++iter;
  }
  // the first rule that applies names the outcome; a residual exactly at
  // reltol counts as converged here although it did not stop the loop
  const Outcome outcome = (error <= reltol) ? converged
                          : rho == 0.0       ? rho_breakdown
                          : beta == 0.0      ? beta_breakdown
                          : gamma == 0.0     ? gamma_breakdown
                          : delta == 0.0     ? delta_breakdown
                          : epsilon == 0.0   ? epsilon_breakdown
                          : xi == 0.0        ? xi_breakdown
                                             : iteration_limit;
  const int passes = iter + (converged_in_pass ? 1 : 0);
  return {x, iter, errors, outcome, passes, passes};
}

}  // namespace

// M = M1 M2 by the preconditioner's own split; two factors that are each I
// or diagonal (a diagonal M1 and M2 = I, say) are fused.
template <typename Operator>
KrylovResult krylov_qmr(const Operator& A, const KrylovCall& call, StopControl& stop) {
  decltype(auto) AAt = with_transpose(A);
  SplitFactor M1(call.M, Side::left), M2(call.M, Side::right);
  M1.prepare();
  const arma::vec &e1 = fusable_inverse_diagonal(M1, A.n_rows), &e2 = fusable_inverse_diagonal(M2, A.n_rows);
  if (fusion_of(M1, A.n_rows) != Fusion::none && fusion_of(M2, A.n_rows) != Fusion::none)
    return qmr<true>(AAt, call, M1, M2, e1, e2, stop);
  return qmr<false>(AAt, call, M1, M2, e1, e2, stop);
}

template KrylovResult krylov_qmr(const arma::mat&, const KrylovCall&, StopControl&);
template KrylovResult krylov_qmr(const SparseRows&, const KrylovCall&, StopControl&);
template KrylovResult krylov_qmr(const SparseRowsBoth&, const KrylovCall&, StopControl&);
template KrylovResult krylov_qmr(const FunctionOperator&, const KrylovCall&, StopControl&);

}  // namespace itrovax

