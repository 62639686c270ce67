// Preconditioned CGS for A X = B, the columns of B in lockstep (cgs.cpp
// describes the method). Every column keeps its own vectors and takes each
// update through the sweeps of the one-column CGS (cgs.h); the batch
// applies M to the block of the columns' p and of their u + q, and A to the
// block of their phat and of their uhat, one sweep over A and one
// application of M for all columns each. A column leaves where its solve
// alone stops: at its tolerance, on rho = 0, a stop rule or the iteration
// limit; the others go on.
#include "batch.h"
#include "cgs.h"

namespace itrovax {

using namespace cgs_kernels;

namespace {

// One column's solve, as cgs() keeps it.
struct CgsColumn {
  CgsColumn(const arma::vec& x0, const arma::vec& r0, arma::uword n)
      : x(x0), r(r0), rtilde(r0), u(n, arma::fill::zeros), p(n, arma::fill::zeros), q(n, arma::fill::zeros),
        phat(n, arma::fill::zeros), vhat(n, arma::fill::zeros), uhat(n, arma::fill::zeros),
        qhat(n, arma::fill::zeros), uq(n, arma::fill::zeros) {}
  arma::vec x, r, rtilde, u, p, q, phat, vhat, uhat, qhat, uq;
  double rho = 0.0, rho_1 = 0.0, rho_next = 0.0;
  bool breakdown = false;
};

// The block of one vector of each active column (which), and the scatter
// of a block back into another vector of each (into).
template <typename Which>
void gather(const std::vector<CgsColumn*>& columns, Which which, Block& P) {
  std::vector<const double*> from;
  for (CgsColumn* col : columns) from.push_back(which(*col).memptr());
  gather_columns(from, P);
}
template <typename Which>
void scatter(const Block& P, const std::vector<CgsColumn*>& columns, Which which) {
  std::vector<double*> into;
  for (CgsColumn* col : columns) into.push_back(which(*col).memptr());
  scatter_columns(P, into);
}

template <Fusion F, typename Operator>
std::vector<KrylovResult> cgs_batch(const Operator& A, const BatchCall& call, BatchControl& stop) {
  const int maxiter = call.maxiter;
  const arma::uword n = A.n_cols, k = call.B.n_cols;
  require_block_memory(n, k, 16, "cgs");
  std::vector<std::unique_ptr<KrylovResult>> done(k);
  std::vector<std::unique_ptr<CgsColumn>> columns(k);
  std::vector<History> errors;
  std::vector<double> error(k);
  errors.assign(k, History(maxiter));
  batch_starts(A, call, errors, error, [&](arma::uword c, const arma::vec& x, const arma::vec& r) {
    columns[c].reset(new CgsColumn(x, r, n));
  });
  const arma::vec& dinv = fusable_inverse_diagonal(call.M, n);
  std::vector<arma::uword> active(k), keep;
  for (arma::uword c = 0; c < k; ++c) active[c] = c;
  std::vector<CgsColumn*> slots;
  int iter = 0;
  // column c leaves after iter passes, with this one counted when it ended in it
  const auto leave = [&](arma::uword c, bool ended) {
    const CgsColumn& col = *columns[c];
    const Outcome outcome = error[c] <= call.tolerances[c] ? converged : col.breakdown ? rho_breakdown : iteration_limit;
    const int passes = iter + (ended ? 1 : 0);
    done[c].reset(new KrylovResult{col.x, iter, errors[c], outcome, passes, passes});
    columns[c].reset();
  };
  const auto narrow = [&](const std::vector<arma::uword>& next) {
    active = next;
    slots.clear();
    for (arma::uword c : active) slots.push_back(columns[c].get());
  };
  Block P(n, k), PH(n, k), V(n, k), RT(n, k), U(n, k), Q(n, k);
  std::vector<double> dots(k), step_error(k);
  while (!active.empty()) {
    // the top of a pass: the iteration limit and each column's stop, then rho
    keep.clear();
    for (arma::uword c : active) {
      CgsColumn& col = *columns[c];
      if (iter >= maxiter || stop.leaves(c)) {
        leave(c, false);
        continue;
      }
      if (stop.keeping()) stop.keep(c, col.x, iter);
      // rtilde' r, formed as r was updated after the first pass
      col.rho = iter > 0 ? col.rho_next : dot_product(col.rtilde, col.r);
      // rho = 0: the shadow residual is orthogonal to r
      if (col.rho == 0.0) {
        col.breakdown = true;
        leave(c, false);
        continue;
      }
      // u and p from the squared residual and direction polynomials
      if (iter == 0) {
        col.u = col.r;
        col.p = col.u;
      } else {
        update_directions<F>(col.u, col.p, col.phat, col.r, col.q, col.rho / col.rho_1, dinv);
      }
      keep.push_back(c);
    }
    narrow(keep);
    if (active.empty()) break;
    const arma::uword width = active.size();
    // phat = M^{-1} p, and alpha = rho / rtilde' A phat
    if (F == Fusion::none || iter == 0) {
      gather(slots, [](CgsColumn& c) -> arma::vec& { return c.p; }, P);
      solve_dot(call.M, P, PH, dots.data());
    } else {
      gather(slots, [](CgsColumn& c) -> arma::vec& { return c.phat; }, PH);
    }
    gather(slots, [](CgsColumn& c) -> arma::vec& { return c.rtilde; }, RT);
    multiply_dots(A, PH, V, RT, dots.data(), nullptr);
    if (F == Fusion::none || iter == 0) scatter(PH, slots, [](CgsColumn& c) -> arma::vec& { return c.phat; });
    scatter(V, slots, [](CgsColumn& c) -> arma::vec& { return c.vhat; });
    // q, and uhat = M^{-1} (u + q)
    for (arma::uword s = 0; s < width; ++s) {
      CgsColumn& col = *slots[s];
      const double alpha = col.rho / dots[s];
      dots[s] = alpha;
      if (F != Fusion::none) update_q<F>(col.q, col.uhat, col.u, col.vhat, alpha, dinv);
      else update_q<F>(col.q, col.uq, col.u, col.vhat, alpha, dinv);
    }
    if (F == Fusion::none) {
      gather(slots, [](CgsColumn& c) -> arma::vec& { return c.uq; }, P);
      std::vector<double> unused(width);
      solve_dot(call.M, P, U, unused.data());
    } else {
      gather(slots, [](CgsColumn& c) -> arma::vec& { return c.uhat; }, U);
    }
    // qhat = A uhat
    {
      std::vector<double> unused(width);
      multiply_dot(A, U, Q, unused.data());
    }
    if (F == Fusion::none) scatter(U, slots, [](CgsColumn& c) -> arma::vec& { return c.uhat; });
    scatter(Q, slots, [](CgsColumn& c) -> arma::vec& { return c.qhat; });
    // advance x and r along uhat
    for (arma::uword s = 0; s < width; ++s) {
      const arma::uword c = active[s];
      CgsColumn& col = *slots[s];
      const auto updated = update_iterate(col.x, col.r, col.uhat, col.qhat, col.rtilde, dots[s]);
      error[c] = updated[0] / call.b_norms[c];
      col.rho_next = updated[1];
      step_error[s] = error[c];
      if (iter < maxiter - 1) errors[c].store(iter + 1, error[c]);
    }
    stop.observe(active, std::vector<double>(step_error.begin(), step_error.begin() + width));
    keep.clear();
    for (arma::uword c : active) {
      if (error[c] <= call.tolerances[c]) {
        leave(c, true);
      } else {
        columns[c]->rho_1 = columns[c]->rho;
        keep.push_back(c);
      }
    }
    ++iter;
    narrow(keep);
  }
  return in_column_order(done);
}

}  // namespace

template <typename Operator>
std::vector<KrylovResult> krylov_cgs_batch(const Operator& A, const BatchCall& call, BatchControl& stop) {
  return by_fusion(call.M, A.n_cols, call.maxiter, [&](auto f) { return cgs_batch<decltype(f)::value>(A, call, stop); });
}

ITROVAX_BATCH_INSTANCES(krylov_cgs_batch)

}  // namespace itrovax
