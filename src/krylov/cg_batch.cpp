// Preconditioned conjugate gradient for A X = B, the columns of B in
// lockstep (Barrett et al., Templates for the Solution of Linear Systems,
// 1994, Figure 2.5, once per column). One pass forms Z = M^{-1} R, the
// search directions, Q = A P in one sweep over A for all columns, and the
// updates; each column has its own rho, alpha and beta, and leaves the batch
// when it meets its tolerance, stops by its own rule or reaches maxiter.
// Every step of a column is the step of krylov_cg on that column alone,
// with the same sums in the same order, so its x, iterations, history and
// outcome are identical to that solve's.
#include "batch.h"

namespace itrovax {

template <typename Operator>
std::vector<KrylovResult> krylov_cg_batch(const Operator& A, const BatchCall& call, BatchControl& stop) {
  const int maxiter = call.maxiter;
  const arma::uword n = A.n_cols, k = call.B.n_cols;
  require_block_memory(n, k, 5, "cg");
  std::vector<std::unique_ptr<KrylovResult>> done(k);
  std::vector<History> errors;
  std::vector<double> error;

  // the start of every column, as krylov_cg forms it
  Block X, R;
  block_starts(A, call, errors, error, X, R);

  // slot s of the blocks holds column active[s]
  std::vector<arma::uword> active(k);
  for (arma::uword c = 0; c < k; ++c) active[c] = c;
  Block Z, P, Q;
  const arma::uword band = row_band(A);
  std::vector<double> rho(k), rho_1(k), beta(k), alpha(k), pq(k), rr(k), step_error(k);
  int iter = 0;
  // column active[s] leaves after iter passes (passes: those that ran)
  const auto leave = [&](arma::uword s, int passes) {
    const arma::uword c = active[s];
    const double reltol = call.tolerances[c];
    done[c].reset(new KrylovResult{X.column(s), iter, errors[c],
                                   error[c] <= reltol ? converged : iteration_limit, passes, passes});
  };
  // the blocks narrowed to the columns still active
  const auto narrow = [&](const std::vector<arma::uword>& keep) {
    if (keep.size() == active.size()) return;
    std::vector<arma::uword> slots, next;
    for (arma::uword s = 0; s < active.size(); ++s)
      if (std::find(keep.begin(), keep.end(), active[s]) != keep.end()) slots.push_back(s);
    for (arma::uword s : slots) next.push_back(active[s]);
    X = X.columns(slots);
    R = R.columns(slots);
    if (iter > 0) {
      P = P.columns(slots);
      Z = Z.columns(slots);
    }
    for (arma::uword t = 0; t < slots.size(); ++t) rho_1[t] = rho_1[slots[t]];
    active = next;
  };

  std::vector<arma::uword> keep;
  while (!active.empty()) {
    // the top of a pass: the iteration limit, then each column's stop
    keep.clear();
    for (arma::uword s = 0; s < active.size(); ++s) {
      if (iter < maxiter && !stop.leaves(active[s])) keep.push_back(active[s]);
      else leave(s, iter);
    }
    narrow(keep);
    if (active.empty()) break;
    const arma::uword width = active.size();
    if (stop.keeping())
      for (arma::uword s = 0; s < width; ++s) stop.keep(active[s], X.column(s), iter);
    solve_dot(call.M, R, Z, rho.data());
    // new search directions, conjugate to the previous ones
    // (with Q = A P, and the step lengths along P)
    if (iter > 0) {
      for (arma::uword s = 0; s < width; ++s) beta[s] = rho[s] / rho_1[s];
      xpby_multiply_dot(A, band, Z, beta.data(), P, Q, pq.data());
    } else {
      copy_block(Z, P);
      multiply_dot(A, P, Q, pq.data());
    }
    for (arma::uword s = 0; s < width; ++s) alpha[s] = rho[s] / pq[s];
    update_iterate(X, R, P, Q, alpha.data(), rr.data());
    for (arma::uword s = 0; s < width; ++s) {
      const arma::uword c = active[s];
      error[c] = norm_from_squares(rr[s], [&] { return scaled_norm(R.column(s)); }) / call.b_norms[c];
      step_error[s] = error[c];
      if (iter < maxiter - 1) errors[c].store(iter + 1, error[c]);
    }
    stop.observe(active, std::vector<double>(step_error.begin(), step_error.begin() + width));
    // a column that met its tolerance leaves with this pass counted
    keep.clear();
    for (arma::uword s = 0; s < width; ++s) {
      if (error[active[s]] <= call.tolerances[active[s]]) leave(s, iter + 1);
      else keep.push_back(active[s]);
    }
    ++iter;
    for (arma::uword s = 0; s < width; ++s) rho_1[s] = rho[s];
    // (leave() counted the pass before iter moved on)
    narrow(keep);
  }
  return in_column_order(done);
}

ITROVAX_BATCH_INSTANCES(krylov_cg_batch)

}  // namespace itrovax
