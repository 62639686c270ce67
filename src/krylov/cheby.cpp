// Preconditioned Chebyshev iteration for A x = b when the spectrum of M^{-1} A
// lies in the real interval between eigmin and eigmax (Barrett et al.,
// Templates for the Solution of Linear Systems, 1994, Figure 2.11), in the
// three-term form of Gutknecht and Roellin (2002), whose step lengths scale
// with the spectrum. Each pass solves M z = r; M is the preconditioner itself,
// not its inverse. No inner products, no breakdown test.
// Outcomes: converged (0), iteration limit reached (1, also a NaN residual).
#include "itrovax.h"

namespace itrovax {

namespace {

// r = r - alpha A p in the sweep that forms A p (for a sparse A held by
// rows, each entry of A p as a dot product), summing the squares of the new
// r; returns ||r||.
template <typename MatT>
double update_residual(const MatT& A, const arma::vec& p, double alpha, arma::vec& r) {
  arma::arma_assert_mul_size(A.n_rows, A.n_cols, p.n_rows, p.n_cols, "matrix multiplication");
  arma::arma_assert_same_size(r.n_rows, 1, A.n_rows, 1, "subtraction");
  double* out = r.memptr();
  const double sum = sweep_rows<1>(A, p, [=](arma::uword i, double Ap, double* s) {
    out[i] -= alpha * Ap;
    s[0] += out[i] * out[i];
  })[0];
  return norm_from_squares(sum, r);
}

// p = z + beta p (p = z on the first pass) and x += alpha p in one sweep;
// with a fused M (F), z = M^{-1} r is formed here.
template <Fusion F>
void advance(arma::vec& x, arma::vec& p, const arma::vec& z, double beta, bool first, double alpha,
                    const arma::vec& dinv) {
  check_same_size(p, z, "addition");
  check_same_size(x, p, "addition");
  double* px = x.memptr();
  double* pp = p.memptr();
  const double* pz = z.memptr();
  const double* dp = dinv.memptr();
  for_blocks(p.n_elem, [=](arma::uword, arma::uword begin, arma::uword end) {
#pragma omp simd
    for (arma::uword i = begin; i < end; ++i) {
      const double zi = fused_solve<F>(pz[i], dp, i);
      pp[i] = first ? zi : zi + beta * pp[i];
      px[i] += alpha * pp[i];
    }
  });
}

// The residual update for an operator known only by its products.
double update_residual(const FunctionOperator& A, const arma::vec& p, double alpha, arma::vec& r) {
  arma::vec Ap;
  multiply(A, p, Ap);
  r -= alpha * Ap;
  return arma::norm(r, 2);
}

// With a fused M (F), the passes after the first form z = M^{-1} r inside
// the update of p and x; the first applies M by its solve.
template <Fusion F, typename Operator>
KrylovResult cheby(const Operator& A, const KrylovCall& call, StopControl& stop) {
  const double reltol = call.tolerance;
  const int maxiter = call.maxiter;
  Preconditioner& precond = call.M;
  int iter = 0;
  arma::vec x = start_vector(A, call, A.n_rows);
  arma::vec r = residual(A, call.b, x);
  double error = arma::norm(r, 2) / call.b_norm;

  // half-width and centre of the spectral interval
  const double eigmax = call.parameters.eigmax, eigmin = call.parameters.eigmin;
  const double c = 0.5 * (eigmax - eigmin);
  const double d = 0.5 * (eigmax + eigmin);
  History errors(maxiter);
  errors.store(0, error);

  const arma::uword n = A.n_rows;
  arma::vec z(n, arma::fill::zeros), p(n, arma::fill::zeros);
  const arma::vec& dinv = fusable_inverse_diagonal(precond, n);
  double alpha = 0.0, beta = 0.0;
  bool converged_in_pass = false;
  while (iter < maxiter && !stop.requested()) {
    stop.keep(x, iter);
    const bool fused = F != Fusion::none && iter > 0;
    if (!fused) precond.solve(r, z);
    // step length and direction from the Chebyshev recurrence; alpha on the
    // right is the previous pass's
    if (iter == 0) {
      alpha = 1.0 / d;
    } else {
      beta = (iter == 1) ? 0.5 * (c * alpha) * (c * alpha) : (0.5 * c * alpha) * (0.5 * c * alpha);
      alpha = 1.0 / (d - beta / alpha);
    }
    if (fused) advance<F>(x, p, r, beta, iter == 0, alpha, dinv);
    else advance<Fusion::none>(x, p, z, beta, iter == 0, alpha, dinv);
    error = update_residual(A, p, alpha, r) / call.b_norm;
    if (iter < maxiter - 1) errors.store(iter + 1, error);
    stop.observe(error);
    if (error <= reltol) {
      converged_in_pass = true;
      break;
    }
    ++iter;
  }
  // a NaN residual is not convergence
  const int passes = iter + (converged_in_pass ? 1 : 0);
  return {x, iter, errors, error <= reltol ? converged : iteration_limit, passes, passes};
}

}  // namespace

template <typename Operator>
KrylovResult krylov_cheby(const Operator& A, const KrylovCall& call, StopControl& stop) {
  return by_fusion(call.M, A.n_rows, call.maxiter, [&](auto f) { return cheby<decltype(f)::value>(A, call, stop); });
}

template KrylovResult krylov_cheby(const arma::mat&, const KrylovCall&, StopControl&);
template KrylovResult krylov_cheby(const SparseRows&, const KrylovCall&, StopControl&);
template KrylovResult krylov_cheby(const FunctionOperator&, const KrylovCall&, StopControl&);

}  // namespace itrovax
