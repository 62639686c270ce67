// Preconditioned MINRES for A X = B with A symmetric, the columns of B in
// lockstep (minres.cpp describes the method). Every column keeps its own
// Lanczos vectors, rotations and directions, and takes each step through
// the kernels of the one-column MINRES (minres.h); the batch applies A to
// the block of the columns' Lanczos vectors in one sweep, and M to the
// block of their residuals in one application. A column leaves where its
// solve alone stops: at its tolerance, on a NaN, an invariant Krylov space,
// a least-squares solution of a singular system, an indefinite M, a stop
// rule or the iteration limit; the others go on.
#include "batch.h"
#include "minres.h"

#include <algorithm>
#include <limits>

namespace itrovax {

using namespace minres_kernels;

namespace {

const Outcome least_squares_only{-1, "singular: a least-squares solution, A x = b has none"};

// One column's solve, as krylov_minres keeps it.
struct MinresColumn {
  MinresColumn(LanczosStart&& start, int maxiter)
      : x(std::move(start.x)), r1(std::move(start.r1)), y(std::move(start.y)), errors(maxiter),
        beta1(start.beta1), bnorm(start.bnorm), beta(start.beta1), phibar(start.beta1) {
    const arma::uword n = x.n_elem;
    r2 = r1;
    v.zeros(n);
    w.zeros(n);
    w0.zeros(n);
    w1.zeros(n);
    error = beta1 / bnorm;
    errors.store(0, error);
  }
  arma::vec x, r1, y, r2, v, w, w0, w1;
  History errors;
  double beta1, bnorm, beta, oldb = 0.0, dbar = 0.0, epsln = 0.0, phibar, cs = -1.0, sn = 0.0, tnorm2 = 0.0,
                            error = 0.0, alfa = 0.0;
  Outcome outcome = iteration_limit;
};

}  // namespace

template <typename Operator>
std::vector<KrylovResult> krylov_minres_batch(const Operator& A, const BatchCall& call, BatchControl& stop) {
  const int maxiter = call.maxiter;
  const arma::uword n = A.n_cols, k = call.B.n_cols;
  require_block_memory(n, k, 12, "minres");
  const double eps = std::numeric_limits<double>::epsilon();
  const SolveDot solve_dot_one(call.M);
  // M applied by its block solve, unless a pass fuses it (M = I or diagonal)
  const bool blocked_M = !call.M.is_identity(n) && call.M.inverse_diagonal() == nullptr;
  std::vector<std::unique_ptr<KrylovResult>> done(k);
  std::vector<std::unique_ptr<MinresColumn>> columns(k);
  std::vector<arma::uword> active;
  for (arma::uword c = 0; c < k; ++c) {
    const arma::vec b = call.B.col(c), x0 = call.X0.col(c);
    const KrylovCall one(b, call.b_norms[c], x0, call.tolerances[c], maxiter, call.M, call.parameters,
                         call.random_restart);
    LanczosStart start = lanczos_start(A, one, solve_dot_one);
    if (!start.definite) {
      History errors(maxiter);
      done[c].reset(new KrylovResult(indefinite_start(start, one, errors)));
      continue;
    }
    columns[c].reset(new MinresColumn(std::move(start), maxiter));
    active.push_back(c);
  }

  int iter = 0;
  // column c leaves after iter passes, with this one counted when it ended in it
  const auto leave = [&](arma::uword c, bool ended) {
    MinresColumn& col = *columns[c];
    const int passes = iter + (ended ? 1 : 0);
    done[c].reset(new KrylovResult{col.x, iter, col.errors, col.outcome, passes, passes});
    columns[c].reset();
  };
  Block V, Y, R, Z;
  std::vector<double> dots(k), step_error(k);
  std::vector<arma::uword> keep, observed;
  std::vector<const double*> from;
  std::vector<double*> into;
  while (!active.empty()) {
    // the top of a pass: the iteration limit, then each column's stop
    keep.clear();
    for (arma::uword c : active) {
      if (iter < maxiter && !stop.leaves(c)) keep.push_back(c);
      else leave(c, false);
    }
    active = keep;
    if (active.empty()) break;
    const arma::uword width = active.size();
    // the Lanczos step: v = y / beta, then y = A v for all columns together
    from.clear();
    into.clear();
    for (arma::uword c : active) {
      MinresColumn& col = *columns[c];
      if (stop.keeping()) stop.keep(c, col.x, iter);
      divided(col.y, col.beta, col.v);
      from.push_back(col.v.memptr());
      into.push_back(col.y.memptr());
    }
    V = Block(n, width);
    gather_columns(from, V);
    multiply_dot(A, V, Y, dots.data());
    scatter_columns(Y, into);
    for (arma::uword c : active) {
      MinresColumn& col = *columns[c];
      col.alfa = subtract_dot(col.y, iter > 0 ? col.beta / col.oldb : 0.0, col.r1, col.v);
      axpy(col.y, col.alfa / col.beta, col.r2);
      std::swap(col.r1, col.r2);
      std::swap(col.r2, col.y);
      col.oldb = col.beta;
    }
    // y = M^{-1} r2 and beta^2 = r2' y
    if (blocked_M) {
      from.clear();
      into.clear();
      for (arma::uword c : active) {
        from.push_back(columns[c]->r2.memptr());
        into.push_back(columns[c]->y.memptr());
      }
      R = Block(n, width);
      gather_columns(from, R);
      solve_dot(call.M, R, Z, dots.data());
      scatter_columns(Z, into);
    } else {
      for (arma::uword s = 0; s < width; ++s) {
        MinresColumn& col = *columns[active[s]];
        dots[s] = solve_dot_one(col.r2, col.y);
      }
    }
    keep.clear();
    observed.clear();
    for (arma::uword s = 0; s < width; ++s) {
      const arma::uword c = active[s];
      MinresColumn& col = *columns[c];
      const double reltol = call.tolerances[c];
      const double beta2 = dots[s];
      if (beta2 < 0.0) {
        col.outcome = indefinite_precond;
        leave(c, true);
        continue;
      }
      col.beta = std::sqrt(beta2);
      col.tnorm2 += col.alfa * col.alfa + col.oldb * col.oldb + col.beta * col.beta;
      // the previous rotation applied to the new column of T_k, then the one
      // that annihilates its subdiagonal beta
      const double oldeps = col.epsln;
      const double delta = col.cs * col.dbar + col.sn * col.alfa;
      const double gbar = col.sn * col.dbar - col.cs * col.alfa;
      col.epsln = col.sn * col.beta;
      col.dbar = -col.cs * col.beta;
      const double root = std::hypot(gbar, col.dbar);
      // the iterate so far is a least-squares solution already
      if (iter > 0 && root <= reltol * std::sqrt(col.tnorm2)) {
        col.outcome = least_squares_only;
        if (iter < maxiter - 1) col.errors.store(iter + 1, col.error);
        leave(c, true);
        continue;
      }
      const double gamma = std::max(std::hypot(gbar, col.beta), eps);
      col.cs = gbar / gamma;
      col.sn = col.beta / gamma;
      const double phi = col.cs * col.phibar;
      col.phibar = col.sn * col.phibar;
      // the direction of this step from those of the two steps before it
      direction_and_step(col.w0, col.w1, col.w, col.v, col.x, oldeps, delta, gamma, phi);
      std::swap(col.w0, col.w1);
      std::swap(col.w1, col.w);
      col.error = col.phibar / col.bnorm;
      if (iter < maxiter - 1) col.errors.store(iter + 1, col.error);
      step_error[observed.size()] = col.error;
      observed.push_back(c);
    }
    stop.observe(observed, std::vector<double>(step_error.begin(), step_error.begin() + observed.size()));
    for (arma::uword c : observed) {
      MinresColumn& col = *columns[c];
      // a NaN, the tolerance, or beta = 0: the Krylov space is invariant and
      // the last step solved the projected system exactly
      if (col.error <= call.tolerances[c]) col.outcome = converged;
      if (!std::isfinite(col.error) || col.error <= call.tolerances[c] || col.beta == 0.0) leave(c, true);
      else keep.push_back(c);
    }
    active = keep;
    ++iter;
  }
  return in_column_order(done);
}

ITROVAX_BATCH_INSTANCES(krylov_minres_batch)

}  // namespace itrovax
