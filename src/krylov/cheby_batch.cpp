// Preconditioned Chebyshev iteration for A X = B, the columns of B in
// lockstep (cheby.cpp describes the method). The step lengths alpha and
// beta depend on the pass alone, not on the column, so one recurrence
// serves every column: a pass applies M to the block of residuals (fused
// into the update of the directions for a diagonal M, as in the one-column
// method), updates X and the directions, and forms A P for all columns in
// one sweep over A. A column leaves when it meets its tolerance, stops by
// its own rule or reaches maxiter. Every step of a column is that of
// krylov_cheby on it alone, with the same sums in the same order.
#include "batch.h"

namespace itrovax {

namespace {

// P = Z + beta P (P = Z on the first pass) and X += alpha P, per column;
// with a fused M (F), Z = M^{-1} R is formed here from R given as Z.
template <Fusion F>
void advance(Block& X, Block& P, const Block& Z, double beta, bool first, double alpha, const arma::vec& dinv) {
  const arma::uword k = X.k;
  if (P.n != X.n || P.k != k) P = Block(X.n, k);
  double* px = X.data.data();
  double* pp = P.data.data();
  const double* pz = Z.data.data();
  const double* dp = dinv.memptr();
  for_row_blocks(X.n, k, [=](arma::uword, arma::uword begin, arma::uword end) {
    for (arma::uword i = begin; i < end; ++i)
#pragma omp simd
      for (arma::uword c = 0; c < k; ++c) {
        const arma::uword e = i * k + c;
        const double zi = fused_solve<F>(pz[e], dp, i);
        pp[e] = first ? zi : zi + beta * pp[e];
        px[e] += alpha * pp[e];
      }
  });
}

// R -= alpha A P per column, with each column's ||r|| in norms, as
// cheby.cpp's update_residual sums it: the squares of the new r row by row
// within each fixed block.
template <typename Operator>
void update_residuals(const Operator& A, const Block& P, Block& Q, Block& R, double alpha, double* norms) {
  const arma::uword k = P.k;
  std::vector<double> dots(k), squares(k);
  multiply_dot(A, P, Q, dots.data());
  double* pr = R.data.data();
  const double* pq = Q.data.data();
  sum_row_blocks<1>(R.n, k, squares.data(), [=](arma::uword begin, arma::uword end, double* s) {
    for (arma::uword i = begin; i < end; ++i)
#pragma omp simd
      for (arma::uword c = 0; c < k; ++c) {
        const arma::uword e = i * k + c;
        pr[e] -= alpha * pq[e];
        s[c] += pr[e] * pr[e];
      }
  });
  for (arma::uword c = 0; c < k; ++c) norms[c] = norm_from_squares(squares[c], [&] { return scaled_norm(R.column(c)); });
}

// ... and for an operator known only by its products, as the one-column
// method updates each r and takes its norm.
void update_residuals(const FunctionOperator& A, const Block& P, Block& Q, Block& R, double alpha, double* norms) {
  std::vector<double> dots(P.k);
  multiply_dot(A, P, Q, dots.data());
  for (arma::uword c = 0; c < P.k; ++c) {
    arma::vec r = R.column(c);
    r -= alpha * Q.column(c);
    norms[c] = arma::norm(r, 2);
    R.set_column(c, r);
  }
}

template <Fusion F, typename Operator>
std::vector<KrylovResult> cheby_batch(const Operator& A, const BatchCall& call, BatchControl& stop) {
  const int maxiter = call.maxiter;
  const arma::uword n = A.n_cols, k = call.B.n_cols;
  require_block_memory(n, k, 5, "cheby");
  std::vector<std::unique_ptr<KrylovResult>> done(k);
  std::vector<History> errors;
  std::vector<double> error;
  Block X, R;
  block_starts(A, call, errors, error, X, R);
  armadillo_start_norms(call, R, errors, error);

  // half-width and centre of the spectral interval
  const double eigmax = call.parameters.eigmax, eigmin = call.parameters.eigmin;
  const double c = 0.5 * (eigmax - eigmin);
  const double d = 0.5 * (eigmax + eigmin);
  const arma::vec& dinv = fusable_inverse_diagonal(call.M, n);
  Block Z, P, Q;
  std::vector<double> dots(k), norms(k), step_error(k);
  std::vector<arma::uword> active(k), slots;
  for (arma::uword col = 0; col < k; ++col) active[col] = col;
  double alpha = 0.0, beta = 0.0;
  int iter = 0;
  // column active[s] leaves after passes passes
  const auto leave = [&](arma::uword s, int passes) {
    const arma::uword col = active[s];
    done[col].reset(new KrylovResult{X.column(s), iter, errors[col],
                                     error[col] <= call.tolerances[col] ? converged : iteration_limit, passes, passes});
  };
  const auto narrow = [&](const std::vector<arma::uword>& keep) {
    if (keep.size() == active.size()) return;
    std::vector<arma::uword> next;
    for (arma::uword s : keep) next.push_back(active[s]);
    X = X.columns(keep);
    R = R.columns(keep);
    if (iter > 0) P = P.columns(keep);
    active = next;
  };

  while (!active.empty()) {
    // the top of a pass: the iteration limit, then each column's stop
    slots.clear();
    for (arma::uword s = 0; s < active.size(); ++s) {
      if (iter < maxiter && !stop.leaves(active[s])) slots.push_back(s);
      else leave(s, iter);
    }
    narrow(slots);
    if (active.empty()) break;
    const arma::uword width = active.size();
    if (stop.keeping())
      for (arma::uword s = 0; s < width; ++s) stop.keep(active[s], X.column(s), iter);
    const bool fused = F != Fusion::none && iter > 0;
    if (!fused) solve_dot(call.M, R, Z, dots.data());
    // step length and direction from the Chebyshev recurrence; alpha on the
    // right is the previous pass's
    if (iter == 0) {
      alpha = 1.0 / d;
    } else {
      beta = (iter == 1) ? 0.5 * (c * alpha) * (c * alpha) : (0.5 * c * alpha) * (0.5 * c * alpha);
      alpha = 1.0 / (d - beta / alpha);
    }
    if (fused) advance<F>(X, P, R, beta, iter == 0, alpha, dinv);
    else advance<Fusion::none>(X, P, Z, beta, iter == 0, alpha, dinv);
    update_residuals(A, P, Q, R, alpha, norms.data());
    for (arma::uword s = 0; s < width; ++s) {
      const arma::uword col = active[s];
      error[col] = norms[s] / call.b_norms[col];
      step_error[s] = error[col];
      if (iter < maxiter - 1) errors[col].store(iter + 1, error[col]);
    }
    stop.observe(active, std::vector<double>(step_error.begin(), step_error.begin() + width));
    // a column that met its tolerance leaves with this pass counted
    slots.clear();
    for (arma::uword s = 0; s < width; ++s) {
      if (error[active[s]] <= call.tolerances[active[s]]) leave(s, iter + 1);
      else slots.push_back(s);
    }
    ++iter;
    narrow(slots);
  }
  return in_column_order(done);
}

}  // namespace

template <typename Operator>
std::vector<KrylovResult> krylov_cheby_batch(const Operator& A, const BatchCall& call, BatchControl& stop) {
  return by_fusion(call.M, A.n_rows, call.maxiter,
                   [&](auto f) { return cheby_batch<decltype(f)::value>(A, call, stop); });
}

ITROVAX_BATCH_INSTANCES(krylov_cheby_batch)

}  // namespace itrovax
