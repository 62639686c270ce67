// Preconditioned BiCGSTAB for A X = B, the columns of B in lockstep
// (Barrett et al., Templates for the Solution of Linear Systems, 1994,
// Figure 2.10, once per column). One pass applies M to the block of search
// directions, forms V = A Phat for all columns in one sweep over A, takes
// the half step, applies M and A again to S, and updates X and R; each
// column has its own rho, alpha and omega. A column leaves the batch when
// rho = 0, when its half step or its full step meets the tolerance, when
// omega = 0, when it stops by its own rule or reaches maxiter. Every step
// of a column is the step of krylov_bicgstab on that column alone, with the
// same sums in the same order (row by row within each fixed block, as
// bicgstab.cpp sums), so its x, iterations, history and outcome are
// identical to that solve's.
#include "batch.h"

namespace itrovax {

namespace {

const Outcome rho_breakdown{-1, "breakdown: rho = 0"};
const Outcome omega_breakdown{-2, "breakdown: omega = 0"};

// P = R + beta (P - omega V) per column; with a fused M (F) also
// PH = M^{-1} P.
template <Fusion F>
void update_direction(Block& P, Block& PH, const Block& R, const Block& V, const double* beta, const double* omega,
                      const arma::vec& dinv) {
  const arma::uword k = P.k;
  if (F != Fusion::none && (PH.n != P.n || PH.k != k)) PH = Block(P.n, k);
  double* pp = P.data.data();
  double* ph = PH.data.data();
  const double* pr = R.data.data();
  const double* pv = V.data.data();
  const double* dp = dinv.memptr();
  for_row_blocks(P.n, k, [=](arma::uword, arma::uword begin, arma::uword end) {
    for (arma::uword i = begin; i < end; ++i)
#pragma omp simd
      for (arma::uword c = 0; c < k; ++c) {
        const arma::uword e = i * k + c;
        pp[e] = pr[e] + beta[c] * (pp[e] - omega[c] * pv[e]);
        if (F != Fusion::none) ph[e] = fused_solve<F>(pp[e], dp, i);
      }
  });
}

// S = R - alpha V per column (and SH = M^{-1} S for a fused M), with each
// column's sum of squares of S in ss.
template <Fusion F>
void half_step(Block& S, Block& SH, const Block& R, const Block& V, const double* alpha, const arma::vec& dinv,
               double* ss) {
  const arma::uword k = R.k;
  if (S.n != R.n || S.k != k) S = Block(R.n, k);
  if (F != Fusion::none && (SH.n != R.n || SH.k != k)) SH = Block(R.n, k);
  double* ps = S.data.data();
  double* psh = SH.data.data();
  const double* pr = R.data.data();
  const double* pv = V.data.data();
  const double* dp = dinv.memptr();
  sum_row_blocks<1>(R.n, k, ss, [=](arma::uword begin, arma::uword end, double* sums) {
    for (arma::uword i = begin; i < end; ++i)
#pragma omp simd
      for (arma::uword c = 0; c < k; ++c) {
        const arma::uword e = i * k + c;
        ps[e] = pr[e] - alpha[c] * pv[e];
        sums[c] += ps[e] * ps[e];
        if (F != Fusion::none) psh[e] = fused_solve<F>(ps[e], dp, i);
      }
  });
}

// X += alpha PH + omega SH and R = S - omega T per column, with each
// column's r'r and rtilde'r in rr and rho.
void update_iterate(Block& X, Block& R, const Block& PH, const Block& SH, const Block& S, const Block& T,
                    const Block& RT, const double* alpha, const double* omega, double* rr, double* rho) {
  const arma::uword k = X.k;
  double* px = X.data.data();
  double* pr = R.data.data();
  const double* pph = PH.data.data();
  const double* psh = SH.data.data();
  const double* ps = S.data.data();
  const double* pt = T.data.data();
  const double* prt = RT.data.data();
  std::vector<double> totals(2 * k);
  sum_row_blocks<2>(X.n, k, totals.data(), [=](arma::uword begin, arma::uword end, double* sums) {
    for (arma::uword i = begin; i < end; ++i)
#pragma omp simd
      for (arma::uword c = 0; c < k; ++c) {
        const arma::uword e = i * k + c;
        px[e] += alpha[c] * pph[e] + omega[c] * psh[e];
        pr[e] = ps[e] - omega[c] * pt[e];
        sums[2 * c] += pr[e] * pr[e];
        sums[2 * c + 1] += prt[e] * pr[e];
      }
  });
  for (arma::uword c = 0; c < k; ++c) {
    rr[c] = totals[2 * c];
    rho[c] = totals[2 * c + 1];
  }
}

// Z = M^{-1} V per column, with the bits of M's solve on each column.
void precondition(Preconditioner& M, const Block& V, Block& Z) {
  thread_local std::vector<double> dots;
  dots.resize(V.k);
  solve_dot(M, V, Z, dots.data());
}

template <Fusion F, typename Operator>
std::vector<KrylovResult> bicgstab_batch(const Operator& A, const BatchCall& call, BatchControl& stop) {
  const int maxiter = call.maxiter;
  const arma::uword n = A.n_cols, k = call.B.n_cols;
  require_block_memory(n, k, 10, "bicgstab");
  std::vector<std::unique_ptr<KrylovResult>> done(k);
  std::vector<History> errors;
  std::vector<double> error;

  Block X, R;
  block_starts(A, call, errors, error, X, R);
  Block RT = R, P(n, k), PH(n, k), V(n, k), S(n, k), SH(n, k), T(n, k);
  const arma::vec& dinv = fusable_inverse_diagonal(call.M, n);
  // the half-step residual relative to ||b|| where the call asks
  const bool relative_half_step = call.parameters.relative_half_step;

  // per column (indexed by column, not slot)
  std::vector<double> rho(k, 0.0), rho_1(k, 0.0), rho_next(k, 0.0), alpha(k, 0.0), omega(k, 1.0), snorm(k, 0.0);
  std::vector<char> converged_in_pass(k, 0);
  // per slot
  std::vector<double> beta(k), alpha_s(k), omega_s(k), dots(k), squares(k), rr(k), rho_s(k), step_error(k);

  std::vector<arma::uword> active(k);
  for (arma::uword c = 0; c < k; ++c) active[c] = c;
  int iter = 0;
  const auto leave = [&](arma::uword s, bool ended) {
    const arma::uword c = active[s];
    const double reltol = call.tolerances[c];
    const Outcome outcome = (converged_in_pass[c] || error[c] <= reltol || snorm[c] < reltol) ? converged
                            : omega[c] == 0.0                                               ? omega_breakdown
                            : rho[c] == 0.0                                                 ? rho_breakdown
                                                                                            : iteration_limit;
    const int passes = iter + (ended ? 1 : 0);
    done[c].reset(new KrylovResult{X.column(s), iter, errors[c], outcome, passes, passes});
  };
  // every block narrowed to the slots kept
  const auto narrow = [&](const std::vector<arma::uword>& slots) {
    if (slots.size() == active.size()) return;
    std::vector<arma::uword> next;
    for (arma::uword s : slots) next.push_back(active[s]);
    for (Block* B : {&X, &R, &RT, &P, &PH, &V, &S, &SH, &T}) *B = B->columns(slots);
    active = next;
  };

  std::vector<arma::uword> slots;
  while (!active.empty()) {
    // the top of a pass: the iteration limit and each column's stop, then rho
    slots.clear();
    for (arma::uword s = 0; s < active.size(); ++s) {
      if (iter < maxiter && !stop.leaves(active[s])) slots.push_back(s);
      else leave(s, false);
    }
    narrow(slots);
    if (active.empty()) break;
    if (stop.keeping())
      for (arma::uword s = 0; s < active.size(); ++s) stop.keep(active[s], X.column(s), iter);
    if (iter == 0) column_dots(RT, R, rho_s.data());
    slots.clear();
    for (arma::uword s = 0; s < active.size(); ++s) {
      const arma::uword c = active[s];
      rho[c] = iter > 0 ? rho_next[c] : rho_s[s];
      // rho = 0: the shadow residual is orthogonal to r
      if (rho[c] == 0.0) leave(s, false);
      else slots.push_back(s);
    }
    narrow(slots);
    if (active.empty()) break;
    const arma::uword width = active.size();
    // new search directions, corrected by the last stabilising step, and Phat = M^{-1} P
    for (arma::uword s = 0; s < width; ++s) {
      const arma::uword c = active[s];
      beta[s] = (rho[c] / rho_1[c]) * (alpha[c] / omega[c]);
      omega_s[s] = omega[c];
    }
    if (iter == 0) P = R;
    else update_direction<F>(P, PH, R, V, beta.data(), omega_s.data(), dinv);
    if (F == Fusion::none || iter == 0) precondition(call.M, P, PH);
    multiply_dots(A, PH, V, RT, dots.data(), nullptr);
    for (arma::uword s = 0; s < width; ++s) {
      const arma::uword c = active[s];
      alpha[c] = rho[c] / dots[s];
      alpha_s[s] = alpha[c];
    }
    // the BiCG half step; a column whose half-step residual is small enough ends
    half_step<F>(S, SH, R, V, alpha_s.data(), dinv, squares.data());
    slots.clear();
    for (arma::uword s = 0; s < width; ++s) {
      const arma::uword c = active[s];
      const double s_measure = relative_half_step ? call.b_norms[c] : 1.0;
      snorm[c] = norm_from_squares(squares[s], [&] { return scaled_norm(S.column(s)); }) / s_measure;
      if (snorm[c] < call.tolerances[c]) {
        for (arma::uword i = 0; i < n; ++i) X.data[i * width + s] += alpha[c] * PH.data[i * width + s];
        leave(s, true);
      } else {
        slots.push_back(s);
      }
    }
    narrow(slots);
    if (active.empty()) break;
    const arma::uword full = active.size();
    for (arma::uword s = 0; s < full; ++s) alpha_s[s] = alpha[active[s]];
    if (F == Fusion::none) precondition(call.M, S, SH);
    // T = A Shat; omega minimises the residual along t
    multiply_dots(A, SH, T, S, dots.data(), squares.data());
    for (arma::uword s = 0; s < full; ++s) {
      omega[active[s]] = dots[s] / squares[s];
      omega_s[s] = omega[active[s]];
    }
    update_iterate(X, R, PH, SH, S, T, RT, alpha_s.data(), omega_s.data(), rr.data(), rho_s.data());
    for (arma::uword s = 0; s < full; ++s) {
      const arma::uword c = active[s];
      error[c] = norm_from_squares(rr[s], [&] { return scaled_norm(R.column(s)); }) / call.b_norms[c];
      rho_next[c] = rho_s[s];
      step_error[s] = error[c];
      if (iter < maxiter - 1) errors[c].store(iter + 1, error[c]);
    }
    stop.observe(active, std::vector<double>(step_error.begin(), step_error.begin() + full));
    slots.clear();
    for (arma::uword s = 0; s < full; ++s) {
      const arma::uword c = active[s];
      if (error[c] < call.tolerances[c]) {
        converged_in_pass[c] = 1;
        leave(s, true);
      } else if (omega[c] == 0.0) {
        // the stabilising step made no progress
        leave(s, true);
      } else {
        slots.push_back(s);
      }
    }
    ++iter;
    for (arma::uword s = 0; s < full; ++s) rho_1[active[s]] = rho[active[s]];
    narrow(slots);
  }
  return in_column_order(done);
}

}  // namespace

template <typename Operator>
std::vector<KrylovResult> krylov_bicgstab_batch(const Operator& A, const BatchCall& call, BatchControl& stop) {
  return by_fusion(call.M, A.n_rows, call.maxiter,
                   [&](auto f) { return bicgstab_batch<decltype(f)::value>(A, call, stop); });
}

ITROVAX_BATCH_INSTANCES(krylov_bicgstab_batch)

}  // namespace itrovax
