// Restarted GMRES for A X = B, the columns of B in lockstep (gmres.cpp
// describes the method). All active columns take Arnoldi step i of the same
// cycle together: the operator and the preconditioner are applied to the
// block of their i-th basis vectors, one sweep over A and over M for all
// columns, and each column then orthogonalises, rotates and updates its own
// basis through the steps that the one-column GMRES takes (gmres.h). A
// column leaves the batch where that solve stops: at its tolerance inside a
// cycle or at its end, on a NaN, an exact singular breakdown, a stop rule
// or the cycle limit; the others go on. The Gram-Schmidt sweeps read each
// column's own basis, so they move the same bytes batched or not: the batch
// saves the passes over A and M, which one pass serves for every column.
#include "batch.h"
#include "gmres.h"

namespace itrovax {

namespace {

// One column's solve: its cycle, iterate, residual and history, as krylov_gmres keeps them.
struct GmresColumn {
  GmresColumn(arma::uword n, arma::uword m, int maxiter) : cycle(n, m), w(n, arma::fill::zeros), errors(maxiter) {}
  GmresCycle cycle;
  arma::vec x, r, w;
  History errors;
  std::vector<double> estimates;
  double error = 0.0, mnrm2 = 1.0;
  int iter = 0, steps = 0, cycles = 0;
  arma::uword k = 0;
  bool singular = false;
};

}  // namespace

template <typename Operator>
std::vector<KrylovResult> krylov_gmres_batch(const Operator& A, const BatchCall& call, BatchControl& stop) {
  const int maxiter = call.maxiter, restart = call.parameters.restart;
  Preconditioner& precond = call.M;
  const arma::uword n = A.n_cols, k = call.B.n_cols;
  if (restart < 0) arma::arma_stop_logic_error("arma::memory::acquire(): requested size is too large");
  // a cycle of n steps spans the whole space: longer cycles add nothing but storage
  const arma::uword m = std::min(static_cast<arma::uword>(restart), n);
  require_block_memory(n, k, 6, "gmres");
  require_memory(k * gmres_cycle_bytes(n, m), "the Krylov bases and Hessenberg matrices of GMRES(" +
                                                  std::to_string(m) + ") for k = " + std::to_string(k) +
                                                  " right-hand sides");
  const bool right = call.parameters.right;
  Preconditioner* right_precond = right ? &precond : nullptr;

  // the start of every column, as krylov_gmres forms it
  std::vector<std::unique_ptr<GmresColumn>> columns(k);
  std::vector<History> starts;
  std::vector<double> start_error(k);
  starts.assign(k, History(maxiter));
  batch_starts(A, call, starts, start_error, [&](arma::uword c, const arma::vec& x, const arma::vec& r) {
    columns[c].reset(new GmresColumn(n, m, maxiter));
    GmresColumn& col = *columns[c];
    col.x = x;
    col.r = r;
    col.error = arma::norm(r, 2) / call.b_norms[c];
    col.errors.store(0, col.error);
    col.estimates.push_back(col.error);
  });
  const auto b_of = [&](arma::uword c) { return arma::vec(const_cast<double*>(call.B.colptr(c)), n, false, true); };
  for (arma::uword c = 0; c < k; ++c) {
    GmresColumn& col = *columns[c];
    // left: measured against ||M^{-1} b||; right: against ||b||
    col.mnrm2 = right ? call.b_norms[c] : rhs_norm(precond.solve(b_of(c)));
    if (!right) col.r = precond.solve(col.r);
  }
  // the residual a cycle starts from: M^{-1} (b - A x), or b - A x itself
  const auto cycle_residual = [&](arma::uword c, const arma::vec& x) {
    return right ? residual(A, b_of(c), x) : arma::vec(precond.solve(residual(A, b_of(c), x)));
  };

  std::vector<std::unique_ptr<KrylovResult>> done(k);
  std::vector<arma::uword> active(k);
  for (arma::uword c = 0; c < k; ++c) active[c] = c;
  const auto leave = [&](arma::uword c) {
    GmresColumn& col = *columns[c];
    const Outcome outcome = col.error <= call.tolerances[c] ? converged
                            : col.singular                 ? singular_hessenberg
                                                           : iteration_limit;
    done[c].reset(new KrylovResult{col.x, col.iter, col.errors, outcome, col.steps, col.cycles,
                                   std::move(col.estimates)});
    columns[c].reset();
  };
  // the end of column c's cycle: the update, and the residual that starts
  // the next cycle; whether the column's solve ends here
  const auto end_cycle = [&](arma::uword c) {
    GmresColumn& col = *columns[c];
    const double reltol = call.tolerances[c];
    // the update of a singular breakdown is judged by its own residual
    if (col.singular) {
      col.cycle.update(col.x, col.k, right_precond);
      col.r = cycle_residual(c, col.x);
      col.error = arma::norm(col.r, 2) / col.mnrm2;
      return true;
    }
    // converged inside the cycle (or, with restart 0, before it): no history entry
    if (col.error <= reltol) {
      if (col.k > 0) col.cycle.update(col.x, col.k, right_precond);
      return true;
    }
    col.cycle.update(col.x, col.k, right_precond);
    col.r = cycle_residual(c, col.x);
    col.error = arma::norm(col.r, 2) / col.mnrm2;
    if (col.iter < maxiter - 1) col.errors.store(col.iter + 1, col.error);
    if (col.error <= reltol || std::isnan(col.error)) return true;
    ++col.iter;
    return false;
  };

  Block P, Q, W, Z;
  std::vector<double> dots(k), step_error(k);
  std::vector<arma::uword> keep;
  std::vector<GmresColumn*> slots;
  // the active columns narrowed to keep, with the block Z of the
  // right-preconditioned directions
  const auto narrow = [&](const std::vector<arma::uword>& next) {
    active = next;
    slots.clear();
    for (arma::uword c : active) slots.push_back(columns[c].get());
  };
  while (!active.empty()) {
    // the top of a cycle: the cycle limit, then each column's stop
    keep.clear();
    for (arma::uword c : active) {
      if (columns[c]->iter < maxiter && !stop.leaves(c)) keep.push_back(c);
      else leave(c);
    }
    narrow(keep);
    if (active.empty()) break;
    for (arma::uword c : active) {
      GmresColumn* col = columns[c].get();
      if (stop.keeping()) stop.keep(c, col->x, col->iter, col->steps);
      ++col->cycles;
      // the cycle starts from the normalised preconditioned residual
      col->cycle.begin(col->r);
      col->k = 0;
    }
    // the columns still in this cycle, among the active ones
    std::vector<arma::uword> cycling = active;
    for (arma::uword i = 0; i < m && !cycling.empty(); ++i) {
      keep.clear();
      for (arma::uword c : cycling) {
        if (i > 0 && stop.leaves(c)) {
          end_cycle(c);
          leave(c);
        } else {
          keep.push_back(c);
        }
      }
      cycling = keep;
      narrow(cycling);
      if (cycling.empty()) break;
      const arma::uword width = cycling.size();
      P = Block(n, width);
      std::vector<const double*> basis;
      std::vector<double*> into;
      for (GmresColumn* col : slots) {
        basis.push_back(col->cycle.V.colptr(i));
        into.push_back(col->w.memptr());
      }
      gather_columns(basis, P);
      if (right) {
        solve_dot(precond, P, Z, dots.data());
        multiply_dot(A, Z, W, dots.data());
      } else {
        multiply_dot(A, P, Q, dots.data());
        W = Block();
        solve_dot(precond, Q, W, dots.data());
      }
      scatter_columns(W, into);
      for (arma::uword s = 0; s < width; ++s) {
        GmresColumn& col = *slots[s];
        // modified Gram-Schmidt against the column's basis, and its rotations
        const bool exact_breakdown = col.cycle.step(i, col.w);
        col.k = i + 1;
        ++col.steps;
        col.error = col.cycle.estimate(i) / col.mnrm2;
        col.estimates.push_back(col.error);
        step_error[s] = col.error;
        // an exact breakdown with a zero on the rotated block's diagonal: singular
        if (exact_breakdown && std::isfinite(col.error)) col.singular = col.cycle.singular(i);
      }
      stop.observe(cycling, std::vector<double>(step_error.begin(), step_error.begin() + width));
      // a NaN or an overflow, a singular breakdown, or the tolerance: the cycle ends
      keep.clear();
      for (arma::uword s = 0; s < width; ++s) {
        const arma::uword c = cycling[s];
        const GmresColumn& col = *slots[s];
        if (!std::isfinite(col.error) || col.singular || col.error <= call.tolerances[c]) {
          end_cycle(c);
          leave(c);
        } else {
          keep.push_back(c);
        }
      }
      cycling = keep;
    }
    // the columns that took all m steps end their cycle
    keep.clear();
    for (arma::uword c : cycling) {
      if (end_cycle(c)) leave(c);
      else keep.push_back(c);
    }
    narrow(keep);
    if (!right) Z = Block();
  }
  return in_column_order(done);
}

ITROVAX_BATCH_INSTANCES(krylov_gmres_batch)

}  // namespace itrovax
