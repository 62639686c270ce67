// The spectral interval of the Chebyshev iteration, estimated by a Lanczos
// run on the pencil (A, M): w_1, w_2, ... are M-orthonormal, v_j = M w_j,
// and T = W' A W is tridiagonal with diagonal alpha and off-diagonal beta.
// Its extreme eigenvalues (Ritz values) lie inside the spectrum of M^{-1} A
// and converge to its ends from within, the largest one fastest. The run
// assumes A and M symmetric positive definite; a negative or non-finite
// r' M^{-1} r proves M is not. It runs on the kernels' threads and under
// the call's stop rules: the time limit and a user interrupt end it early.
#include "itrovax.h"

#include <algorithm>

namespace itrovax {

namespace {

// sqrt(r'z) for z = M^{-1} r, as s sqrt((r/s)'(z/s)) with s the power of
// two nearest max(|r|, |z|), so that neither the squares nor their sum
// over- or underflow; NaN when r'z is negative or not a number.
double scaled_root_dot(const arma::vec& r, const arma::vec& z) {
  const double big = std::max(max_abs(r), max_abs(z));
  if (big == 0.0) return 0.0;
  if (!std::isfinite(big)) return R_NaN;
  const UnitScale unit(big);
  const double* pr = r.memptr();
  const double* pz = z.memptr();
  const double rz = sum_blocks<1>(r.n_elem, [=](arma::uword begin, arma::uword end, double* out) {
    double sum = 0.0;
    for (arma::uword i = begin; i < end; ++i) sum += unit.apply(pr[i]) * unit.apply(pz[i]);
    out[0] = sum;
  })[0];
  return rz >= 0.0 ? unit.undo(std::sqrt(rz)) : R_NaN;
}

arma::vec ritz_range(const std::vector<double>& alpha, const std::vector<double>& beta) {
  const arma::uword m = alpha.size();
  arma::mat T(m, m, arma::fill::zeros);
  for (arma::uword j = 0; j < m; ++j) {
    T(j, j) = alpha[j];
    if (j + 1 < m) T(j, j + 1) = T(j + 1, j) = beta[j];
  }
  const arma::vec ev = arma::eig_sym(T);
  return {ev.min(), ev.max()};
}

template <typename MatT>
LanczosRun lanczos(const MatT& A, Preconditioner& M, int max_steps, int check_every, StopControl& stop) {
  const arma::uword n = A.n_rows;
  const int k = static_cast<int>(std::min<arma::uword>(static_cast<arma::uword>(std::max(max_steps, 1)), n));
  LanczosRun run;
  // a fixed start rich in every eigenvector, leaving R's random numbers alone
  arma::vec r(n), z, v(n), w(n), q(n), v_prev(n, arma::fill::zeros);
  for (arma::uword i = 0; i < n; ++i) r(i) = std::cos(static_cast<double>(i + 1) * 2.399963229728653);
  M.solve(r, z);
  double beta = scaled_root_dot(r, z);
  arma::vec ritz;
  for (int j = 1; j <= k; ++j) {
    if (!(beta > 0.0)) {
      run.outcome = "not_positive";
      break;
    }
    if (stop.requested()) {
      run.outcome = stop.fired() ? "interrupt" : stop.reason();
      break;
    }
    const double inv = 1.0 / beta;
    double* pv = v.memptr();
    double* pw = w.memptr();
    const double* pr = r.memptr();
    const double* pz = z.memptr();
    for_blocks(n, [=](arma::uword, arma::uword begin, arma::uword end) {
      for (arma::uword i = begin; i < end; ++i) {
        pv[i] = pr[i] * inv;
        pw[i] = pz[i] * inv;
      }
    });
    const double alpha = multiply_dot(A, w, q);
    run.alpha.push_back(alpha);
    const double beta_prev = j > 1 ? beta : 0.0;
    double* pq = q.memptr();
    double* pr_out = r.memptr();
    const double* pp = v_prev.memptr();
    for_blocks(n, [=](arma::uword, arma::uword begin, arma::uword end) {
      for (arma::uword i = begin; i < end; ++i) pr_out[i] = pq[i] - alpha * pv[i] - beta_prev * pp[i];
    });
    M.solve(r, z);
    const double beta_next = scaled_root_dot(r, z);
    if (!std::isfinite(beta_next)) {
      run.outcome = "not_positive";
      break;
    }
    // an invariant subspace: the Ritz values found are eigenvalues
    if (j == k || beta_next <= 1e-12 * std::abs(alpha)) break;
    if (j % check_every == 0) {
      const arma::vec previous = ritz;
      ritz = ritz_range(run.alpha, run.beta);
      if (!previous.is_empty() && std::abs(ritz(0) - previous(0)) <= 0.01 * std::abs(ritz(0)) &&
          std::abs(ritz(1) - previous(1)) <= 0.01 * std::abs(ritz(1)))
        break;
    }
    run.beta.push_back(beta_next);
    std::swap(v_prev, v);
    beta = beta_next;
  }
  stop.finish();
  return run;
}

}  // namespace

LanczosRun lanczos_bounds(const arma::mat& A, Preconditioner& M, int max_steps, int check_every,
                          StopControl& stop) {
  return lanczos(A, M, max_steps, check_every, stop);
}
LanczosRun lanczos_bounds(const SparseRows& A, Preconditioner& M, int max_steps, int check_every,
                          StopControl& stop) {
  return lanczos(A, M, max_steps, check_every, stop);
}

}  // namespace itrovax
