// Preconditioned biconjugate gradient for a general square A x = b (Barrett
// et al., Templates for the Solution of Linear Systems, 1994, Figure 2.7).
// Each pass solves M z = r and M' ztilde = rtilde; M is the preconditioner
// itself, not its inverse.
// Outcomes: converged (0), iteration limit reached (1, also a NaN residual),
// and the breakdown rho = 0 (-1: the shadow residual is orthogonal to z).
#include "itrovax.h"

namespace itrovax {

namespace {

const Outcome rho_breakdown{-1, "breakdown: rho = 0"};

// p = z + beta p and ptilde = ztilde + beta ptilde in one sweep. With a
// fused M (F), z and ztilde are M^{-1} r and M^{-T} rtilde, formed here
// instead of by the preconditioner's solves.
template <Fusion F>
void update_directions(arma::vec& p, arma::vec& ptilde, const arma::vec& z,
                              const arma::vec& ztilde, double beta, const arma::vec& dinv) {
  check_same_size(z, p, "addition");
  check_same_size(ztilde, ptilde, "addition");
  check_same_size(p, ptilde, "addition");
  double* pp = p.memptr();
  double* pt = ptilde.memptr();
  const double* pz = z.memptr();
  const double* pzt = ztilde.memptr();
  const double* dp = dinv.memptr();
  for_blocks(p.n_elem, [=](arma::uword, arma::uword begin, arma::uword end) {
#pragma omp simd
    for (arma::uword i = begin; i < end; ++i) {
      pp[i] = fused_solve<F>(pz[i], dp, i) + beta * pp[i];
      pt[i] = fused_solve<F>(pzt[i], dp, i) + beta * pt[i];
    }
  });
}

// x += alpha p, r -= alpha q and rtilde -= alpha qtilde in one sweep; returns
// ||r|| and, with a fused M (F), the next pass's rho = (M^{-1} r)' rtilde.
template <Fusion F>
std::array<double, 2> update_iterate(arma::vec& x, arma::vec& r, arma::vec& rtilde,
                                            const arma::vec& p, const arma::vec& q,
                                            const arma::vec& qtilde, double alpha, const arma::vec& dinv) {
  check_same_size(x, p, "addition");
  check_same_size(r, q, "subtraction");
  check_same_size(rtilde, qtilde, "subtraction");
  check_same_size(x, r, "subtraction");
  double* px = x.memptr();
  double* pr = r.memptr();
  double* prt = rtilde.memptr();
  const double* pp = p.memptr();
  const double* pq = q.memptr();
  const double* pqt = qtilde.memptr();
  const double* dp = dinv.memptr();
  const auto sums = sum_blocks<2>(x.n_elem, [=](arma::uword begin, arma::uword end, double* s) {
    double rr = 0.0, rho = 0.0;
#pragma omp simd reduction(+ : rr, rho)
    for (arma::uword i = begin; i < end; ++i) {
      px[i] += alpha * pp[i];
      pr[i] -= alpha * pq[i];
      prt[i] -= alpha * pqt[i];
      rr += pr[i] * pr[i];
      if (F != Fusion::none) rho += fused_solve<F>(pr[i], dp, i) * prt[i];
    }
    s[0] = rr;
    s[1] = rho;
  });
  return {norm_from_squares(sums[0], r), sums[1]};
}

// With a fused M (F), the passes after the first form z and ztilde inside
// the vector updates; the first applies M by its solves.
template <Fusion F, typename Operator>
KrylovResult bicg(const Operator& A, const KrylovCall& call, StopControl& stop) {
  const double reltol = call.tolerance;
  const int maxiter = call.maxiter;
  Preconditioner& precond = call.M;
  int iter = 0;
  arma::vec x = start_vector(A, call, A.n_rows);
  arma::vec r = residual(A, call.b, x);
  double error = norm_2(r) / call.b_norm;
  arma::vec rtilde = r;

  const arma::uword n = A.n_rows;
  arma::vec z(n, arma::fill::zeros), ztilde(n, arma::fill::zeros);
  arma::vec p(n, arma::fill::zeros), ptilde(n, arma::fill::zeros);
  arma::vec q(n, arma::fill::zeros), qtilde(n, arma::fill::zeros);
  History errors(maxiter);
  errors.store(0, error);

  const arma::vec& dinv = fusable_inverse_diagonal(precond, n);
  double rho = 0.0, rho_1 = 0.0, rho_next = 0.0;
  bool converged_in_pass = false, breakdown = false;
  while (iter < maxiter && !stop.requested()) {
    stop.keep(x, iter);
    if (F == Fusion::none || iter == 0) {
      precond.solve(r, z);
      precond.solve_transposed(rtilde, ztilde);
      rho = dot_product(z, rtilde);
    } else {
      rho = rho_next;
    }
    // rho = 0: the two Krylov sequences can no longer be kept biorthogonal
    if (rho == 0.0) {
      breakdown = true;
      break;
    }
    // new direction pair, biconjugate to the previous ones
    if (iter == 0) {
      p = z;
      ptilde = ztilde;
    } else {
      const bool fused = F != Fusion::none;
      update_directions<F>(p, ptilde, fused ? r : z, fused ? rtilde : ztilde, rho / rho_1, dinv);
    }
    // q = A p and the step length along p, the same for the shadow system
    const double ptilde_q = multiply_dot(A, p, q, ptilde);
    multiply_transposed(A, ptilde, qtilde);
    const double alpha = rho / ptilde_q;
    // advance x and both residuals
    const auto updated = update_iterate<F>(x, r, rtilde, p, q, qtilde, alpha, dinv);
    error = updated[0] / call.b_norm;
    rho_next = updated[1];
    if (iter < maxiter - 1) errors.store(iter + 1, error);
    stop.observe(error);
    if (error < reltol) {
      converged_in_pass = true;
      break;
    }
    ++iter;
    rho_1 = rho;
  }
  // Inside the loop the test is strict; at the end a residual equal to
  // reltol counts as converged, and a NaN residual never does.
  const Outcome outcome = (converged_in_pass || error <= reltol) ? converged
                          : breakdown                             ? rho_breakdown
                                                                  : iteration_limit;
  const int passes = iter + (converged_in_pass ? 1 : 0);
  return {x, iter, errors, outcome, passes, passes};
}

}  // namespace

template <typename Operator>
KrylovResult krylov_bicg(const Operator& A, const KrylovCall& call, StopControl& stop) {
  decltype(auto) AAt = with_transpose(A);
  return by_fusion(call.M, A.n_rows, call.maxiter, [&](auto f) { return bicg<decltype(f)::value>(AAt, call, stop); });
}

template KrylovResult krylov_bicg(const arma::mat&, const KrylovCall&, StopControl&);
template KrylovResult krylov_bicg(const SparseRows&, const KrylovCall&, StopControl&);
template KrylovResult krylov_bicg(const SparseRowsBoth&, const KrylovCall&, StopControl&);
template KrylovResult krylov_bicg(const FunctionOperator&, const KrylovCall&, StopControl&);

}  // namespace itrovax
