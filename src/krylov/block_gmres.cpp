// Restarted block GMRES for A X = B with A nonsymmetric: the active columns
// share one block Krylov space per cycle (Saad, Iterative Methods for Sparse
// Linear Systems, 2nd ed., 2003, section 6.12: block Arnoldi with block
// Gram-Schmidt, and the block least-squares problem solved through Givens
// rotations of the band Hessenberg matrix, one column at a time).
//
// Deflation, in two places:
// - at every restart (Calandra, Gratton, Langou, Pinel and Vasseur, Flexible
//   variants of block restarted GMRES methods with application to
//   geophysics, SIAM J. Sci. Comput. 34, 2012): a column whose residual
//   meets its tolerance leaves, and the residuals of the others, each scaled
//   by 1 / (tol_c ||b_c||), span the first block only along their singular
//   directions of singular value above 1/2; the rest of the residual is
//   carried in the estimates and left for a later cycle;
// - in every block step, an inexact breakdown (Robbe and Sadkane, Exact and
//   inexact breakdowns in the block GMRES method, Linear Algebra Appl. 419,
//   2006): a direction of the new block that lies in the span of the basis,
//   or of the block's other directions, is dropped, so that the block
//   shrinks instead of breaking down; a block of no directions ends the
//   cycle, the space being invariant.
// A column whose estimate meets its tolerance inside a cycle takes its
// least-squares update there and leaves, as GMRES stops at that step.
//
// Preconditioning from the right (the default) iterates on A M^{-1} and
// measures the true residual against ||b||; from the left on M^{-1} A,
// measuring ||M^{-1} r|| against ||M^{-1} b||, as GMRES does. Every sum over
// the n rows is formed over the package's fixed blocks of rows in order,
// each block's small product by the reference BLAS, and the small problems
// by the reference LAPACK, so the bits do not depend on the thread count.
//
// Each column's result reads as that of GMRES alone: iter counts the cycles
// it finished without converging, cycles those it began, steps the block
// steps it took part in, and its estimates hold its start and its estimate
// after each of those steps. Outcomes: converged (0), cycle limit (1).
#include "block_dense.h"

#include <algorithm>
#include <cmath>

namespace itrovax {

namespace {

// a direction whose Gram eigenvalue is below this share of the largest is
// dependent on the others
const double dependence = 1e-12;
// a new direction that keeps less than this share of its norm after the
// Gram-Schmidt sweeps lies in the span of the basis
const double in_span = 1e-12;
// scaled singular values of the residuals at a restart below this are left
// out of the first block
const double restart_floor = 0.5;

// The dense kernels on column-major blocks, in register tiles over the rows
// of one fixed block (see block_dense.h): the basis has up to (restart + 1)
// times the columns' count of directions, and its Gram-Schmidt sweeps are
// most of a cycle's dense work. They run on the blocks in place, where
// products of arma's row slices copied every slice first.

// g(p, q) += X(i0..i1-1, p)' Y(i0..i1-1, q) for NP columns p of X and NQ of
// Y, g column-major with leading dimension ldg; four rows at a time in NP x
// NQ vector sums, then the rest of the rows, each sum in a fixed order.
template <int NP, int NQ>
ITROVAX_TILE void dot_tile(const double* x, arma::uword ldx, const double* y, arma::uword ldy, arma::uword i0,
                           arma::uword i1, double* g, arma::uword ldg) {
  four s[NP][NQ];
#pragma GCC unroll 4
  for (int p = 0; p < NP; ++p)
#pragma GCC unroll 2
    for (int q = 0; q < NQ; ++q) s[p][q] = splat(0.0);
  arma::uword i = i0;
  for (; i + 4 <= i1; i += 4) {
    four yv[NQ];
#pragma GCC unroll 2
    for (int q = 0; q < NQ; ++q) yv[q] = load4(y + q * ldy + i);
#pragma GCC unroll 4
    for (int p = 0; p < NP; ++p) {
      const four xv = load4(x + p * ldx + i);
#pragma GCC unroll 2
      for (int q = 0; q < NQ; ++q) s[p][q] += xv * yv[q];
    }
  }
  for (int p = 0; p < NP; ++p)
    for (int q = 0; q < NQ; ++q) {
      double t = (s[p][q][0] + s[p][q][1]) + (s[p][q][2] + s[p][q][3]);
      for (arma::uword r = i; r < i1; ++r) t += x[p * ldx + r] * y[q * ldy + r];
      g[p + q * ldg] += t;
    }
}

// G = X(:, 0..a-1)' Y over rows [begin, end), added into g (a x b, column-major).
ITROVAX_DENSE_CLONES void add_dots(const double* x, arma::uword ldx, arma::uword a, const double* y,
                                   arma::uword ldy, arma::uword b, arma::uword begin, arma::uword end, double* g) {
  arma::uword q = 0;
  for (; q + 2 <= b; q += 2) {
    arma::uword p = 0;
    for (; p + 4 <= a; p += 4) dot_tile<4, 2>(x + p * ldx, ldx, y + q * ldy, ldy, begin, end, g + p + q * a, a);
    for (; p < a; ++p) dot_tile<1, 2>(x + p * ldx, ldx, y + q * ldy, ldy, begin, end, g + p + q * a, a);
  }
  for (; q < b; ++q) {
    arma::uword p = 0;
    for (; p + 4 <= a; p += 4) dot_tile<4, 1>(x + p * ldx, ldx, y + q * ldy, ldy, begin, end, g + p + q * a, a);
    for (; p < a; ++p) dot_tile<1, 1>(x + p * ldx, ldx, y + q * ldy, ldy, begin, end, g + p + q * a, a);
  }
}

// Y(i0..i0+7, q) += sum over p of X(i0..i0+7, p) C(p, q) for NQ columns q:
// eight rows by NQ columns of sums in registers while the a terms are added
// in order, then added to Y.
template <int NQ>
ITROVAX_TILE void combine_tile(const double* x, arma::uword ldx, arma::uword a, const double* c, arma::uword ldc,
                               double* y, arma::uword ldy) {
  four s[NQ][2];
#pragma GCC unroll 4
  for (int q = 0; q < NQ; ++q) s[q][0] = s[q][1] = splat(0.0);
  for (arma::uword p = 0; p < a; ++p) {
    const four x0 = load4(x + p * ldx), x1 = load4(x + p * ldx + 4);
#pragma GCC unroll 4
    for (int q = 0; q < NQ; ++q) {
      const four cv = splat(c[p + q * ldc]);
      s[q][0] += cv * x0;
      s[q][1] += cv * x1;
    }
  }
  for (int q = 0; q < NQ; ++q) {
    store4(y + q * ldy, load4(y + q * ldy) + s[q][0]);
    store4(y + q * ldy + 4, load4(y + q * ldy + 4) + s[q][1]);
  }
}

// Y(begin..end-1, :) += X(begin..end-1, 0..a-1) C, C (a x b) column-major.
ITROVAX_DENSE_CLONES void add_combination(const double* x, arma::uword ldx, arma::uword a, const double* c,
                                          arma::uword b, double* y, arma::uword ldy, arma::uword begin,
                                          arma::uword end) {
  arma::uword i = begin;
  for (; i + 8 <= end; i += 8) {
    arma::uword q = 0;
    for (; q + 4 <= b; q += 4) combine_tile<4>(x + i, ldx, a, c + q * a, a, y + q * ldy + i, ldy);
    for (; q < b; ++q) combine_tile<1>(x + i, ldx, a, c + q * a, a, y + q * ldy + i, ldy);
  }
  for (; i < end; ++i)
    for (arma::uword q = 0; q < b; ++q) {
      double t = 0.0;
      for (arma::uword p = 0; p < a; ++p) t += x[p * ldx + i] * c[p + q * a];
      y[q * ldy + i] += t;
    }
}

// G = X(:, 0..a-1)' Y, summed over the fixed blocks of rows in order.
arma::mat gram(const arma::mat& X, arma::uword a, const arma::mat& Y) {
  const arma::uword n = X.n_rows, b = Y.n_cols, blocks = block_count(n);
  std::vector<double> partial(a * b * blocks, 0.0);
  for_row_blocks(n, a * b, [&](arma::uword blk, arma::uword begin, arma::uword end) {
    add_dots(X.memptr(), n, a, Y.memptr(), n, b, begin, end, partial.data() + blk * a * b);
  });
  arma::mat G(a, b, arma::fill::zeros);
  for (arma::uword blk = 0; blk < blocks; ++blk)
    for (arma::uword e = 0; e < a * b; ++e) G[e] += partial[blk * a * b + e];
  return G;
}

// Y += sign X(:, 0..a-1) C, block of rows by block of rows.
void combine(const arma::mat& X, arma::uword a, const arma::mat& C, double sign, arma::mat& Y) {
  if (a == 0 || C.n_cols == 0) return;
  const arma::mat signed_C = sign * C.rows(0, a - 1);
  for_row_blocks(X.n_rows, a * C.n_cols, [&](arma::uword, arma::uword begin, arma::uword end) {
    add_combination(X.memptr(), X.n_rows, a, signed_C.memptr(), C.n_cols, Y.memptr(), Y.n_rows, begin, end);
  });
}

// An orthonormal basis Q of the numerically independent directions of W, by
// SVQB (Stathopoulos and Wu, 2002) twice: W D times the eigenvectors of
// D W'W D (D = diag(W'W)^{-1/2}) of eigenvalue above dependence times the
// largest, each scaled by lambda^{-1/2}. Columns flagged in drop are left
// out first.
arma::mat orthonormal_basis(const arma::mat& W, const std::vector<bool>& drop) {
  std::vector<arma::uword> kept;
  for (arma::uword c = 0; c < W.n_cols; ++c)
    if (!drop[c]) kept.push_back(c);
  arma::mat P(W.n_rows, kept.size());
  for (arma::uword t = 0; t < kept.size(); ++t) P.col(t) = W.col(kept[t]);
  for (int pass = 0; pass < 2 && P.n_cols > 0; ++pass) {
    double spread;
    const arma::mat C = svqb(gram(P, P.n_cols, P), dependence, spread);
    arma::mat next(P.n_rows, C.n_cols, arma::fill::zeros);
    combine(P, P.n_cols, C, 1.0, next);
    P = std::move(next);
  }
  return P;
}

// The Givens rotation (c, s) with -s a + c b = 0.
void rotation(double a, double b, double& c, double& s) {
  if (b == 0.0) {
    c = 1.0;
    s = 0.0;
  } else if (std::abs(b) > std::abs(a)) {
    const double t = a / b;
    s = 1.0 / std::sqrt(1.0 + t * t);
    c = t * s;
  } else {
    const double t = b / a;
    c = 1.0 / std::sqrt(1.0 + t * t);
    s = t * c;
  }
}

struct Givens {
  arma::uword top, bottom;
  double c, s;
  void apply(double& x, double& y) const {
    const double t = c * x + s * y;
    y = -s * x + c * y;
    x = t;
  }
};

}  // namespace

template <typename Operator>
std::vector<KrylovResult> krylov_block_gmres(const Operator& A, const BatchCall& call, BatchControl& stop) {
  const int maxiter = call.maxiter;
  const arma::uword n = A.n_cols, k = call.B.n_cols;
  const bool right = call.parameters.right;
  if (call.parameters.restart < 0) arma::arma_stop_logic_error("arma::memory::acquire(): requested size is too large");
  const arma::uword m = std::min<arma::uword>(call.parameters.restart, n);
  // the basis of up to m + 1 blocks of k directions, and the blocks of X, R,
  // the residuals' part outside the first block and an update
  require_block_memory(n, k, static_cast<int>(m) + 5, "gmres");
  Preconditioner& M = call.M;
  std::vector<std::unique_ptr<KrylovResult>> done(k);
  std::vector<History> errors(k, History(maxiter));
  std::vector<double> error(k);
  std::vector<std::vector<double>> estimates(k);
  std::vector<int> iter(k, 0), steps(k, 0), cycles(k, 0);

  arma::mat X(n, k), R(n, k);
  batch_starts(A, call, errors, error, [&](arma::uword c, const arma::vec& x, const arma::vec& r) {
    X.col(c) = x;
    R.col(c) = r;
  });
  // the measure: ||r|| / ||b|| from the right, ||M^{-1} r|| / ||M^{-1} b|| from the left
  std::vector<double> measure_of(call.b_norms);
  if (!right) {
    R = block_precondition(M, R);
    const arma::vec mb = column_norms(block_precondition(M, call.B));
    const arma::vec mr = column_norms(R);
    for (arma::uword c = 0; c < k; ++c) {
      measure_of[c] = mb[c] > 0.0 ? mb[c] : 1.0;
      error[c] = mr[c] / measure_of[c];
      errors[c].store(0, error[c]);
    }
  }
  for (arma::uword c = 0; c < k; ++c) estimates[c].push_back(error[c]);
  const auto leave = [&](arma::uword c, const Outcome& outcome) {
    done[c].reset(new KrylovResult{X.col(c), iter[c], errors[c], outcome, steps[c], cycles[c],
                                   std::move(estimates[c])});
  };
  const auto columns = [&](const arma::mat& Y, const std::vector<arma::uword>& cols) {
    arma::mat out(Y.n_rows, cols.size());
    for (arma::uword s = 0; s < cols.size(); ++s) out.col(s) = Y.col(cols[s]);
    return out;
  };
  // the residual measure of the new iterates of cols
  const auto residuals = [&](const std::vector<arma::uword>& cols) {
    arma::mat RJ = columns(call.B, cols) - block_product(A, columns(X, cols));
    if (!right) RJ = block_precondition(M, RJ);
    for (arma::uword s = 0; s < cols.size(); ++s) R.col(cols[s]) = RJ.col(s);
    return column_norms(RJ);
  };

  std::vector<arma::uword> active;
  for (arma::uword c = 0; c < k; ++c) {
    if (error[c] <= call.tolerances[c]) leave(c, converged);
    else active.push_back(c);
  }
  // the columns still to leave: column c of the cycle's right-hand side G is active[c]
  while (!active.empty()) {
    std::vector<arma::uword> keep;
    for (arma::uword c : active) {
      if (iter[c] < maxiter && !stop.leaves(c)) keep.push_back(c);
      else leave(c, iteration_limit);
    }
    active = keep;
    if (active.empty()) break;
    const arma::uword p = active.size();
    for (arma::uword c : active) ++cycles[c];

    // the first block: the residuals' leading scaled singular directions
    const arma::mat RJ = columns(R, active);
    arma::mat scaled = RJ;
    for (arma::uword s = 0; s < p; ++s)
      scaled.col(s) /= std::max(call.tolerances[active[s]], arma::datum::eps) * measure_of[active[s]];
    const arma::mat Q = orthonormal_basis(scaled, std::vector<bool>(p, false));
    arma::mat U;
    arma::vec sigma;
    arma::mat Wt;
    arma::uword s1 = 0;
    if (Q.n_cols > 0 && arma::svd(U, sigma, Wt, gram(Q, Q.n_cols, scaled), "std")) {
      const double floor = std::max(restart_floor, dependence * (sigma.n_elem ? sigma[0] : 0.0));
      while (s1 < sigma.n_elem && sigma[s1] > floor) ++s1;
    }
    if (s1 == 0) {
      // a NaN in the residuals, or none that a step could reduce
      for (arma::uword c : active) {
        X.col(c).fill(arma::datum::nan);
        leave(c, iteration_limit);
      }
      break;
    }
    const arma::uword N = (m + 1) * s1;
    arma::mat V(n, N, arma::fill::zeros);
    {
      arma::mat V1(n, s1, arma::fill::zeros);
      combine(Q, Q.n_cols, U.cols(0, s1 - 1), 1.0, V1);
      V.cols(0, s1 - 1) = V1;
    }
    // G: the right-hand sides of the least-squares problems, rotated with H
    arma::mat H(N, m * s1, arma::fill::zeros), G(N, p, arma::fill::zeros);
    G.rows(0, s1 - 1) = gram(V, s1, RJ);
    // the part of each residual outside the first block, formed as it stands
    // (the difference of the squares of the norms would cancel)
    arma::vec outside;
    {
      arma::mat E = RJ;
      combine(V, s1, G.rows(0, s1 - 1), -1.0, E);
      outside = column_norms(E);
    }
    std::vector<Givens> rotations;
    std::vector<bool> in_cycle(p, true);
    arma::uword basis = s1, solved = 0, block = s1;  // directions, triangularised columns, newest block
    // x_c += M^{-1} V y_c (right) or V y_c (left) for the cycle's columns cols
    const auto update = [&](const std::vector<arma::uword>& cols) {
      if (cols.empty() || solved == 0) return;
      arma::mat Gc(solved, cols.size());
      for (arma::uword t = 0; t < cols.size(); ++t) Gc.col(t) = G.col(cols[t]).head(solved);
      const arma::mat T = arma::trimatu(H.submat(0, 0, solved - 1, solved - 1));
      arma::mat Y;
      if (!T.is_finite() || !Gc.is_finite() || !arma::solve(Y, T, Gc, arma::solve_opts::no_approx)) {
        Y.set_size(solved, cols.size());
        Y.fill(arma::datum::nan);
      }
      arma::mat D(n, cols.size(), arma::fill::zeros);
      combine(V, solved, Y, 1.0, D);
      if (right) D = block_precondition(M, D);
      for (arma::uword t = 0; t < cols.size(); ++t) X.col(active[cols[t]]) += D.col(t);
    };
    // the cycle's columns cols take their update and leave; whether none is left
    const auto take_leave = [&](const std::vector<arma::uword>& cols, const Outcome& outcome) {
      update(cols);
      for (arma::uword t : cols) {
        in_cycle[t] = false;
        leave(active[t], outcome);
      }
      return std::none_of(in_cycle.begin(), in_cycle.end(), [](bool b) { return b; });
    };
    bool stopped = false;
    for (arma::uword j = 0; j < m && block > 0; ++j) {
      // a column that a stop rule ends here takes the update so far
      std::vector<arma::uword> halted;
      if (j > 0)
        for (arma::uword t = 0; t < p; ++t)
          if (in_cycle[t] && stop.leaves(active[t])) halted.push_back(t);
      if ((stopped = take_leave(halted, iteration_limit))) break;
      // W = A M^{-1} V_j, or M^{-1} A V_j, against the basis twice
      const arma::uword first = basis - block;
      const arma::mat Vj = V.cols(first, basis - 1);
      arma::mat W = right ? block_product(A, block_precondition(M, Vj))
                          : block_precondition(M, block_product(A, Vj));
      const arma::vec before = column_norms(W);
      for (int pass = 0; pass < 2; ++pass) {
        const arma::mat C = gram(V, basis, W);
        combine(V, basis, C, -1.0, W);
        H.submat(0, first, basis - 1, basis - 1) += C;
      }
      const arma::vec after = column_norms(W);
      std::vector<bool> drop(block);
      for (arma::uword t = 0; t < block; ++t) drop[t] = !(after[t] > in_span * before[t]);
      const arma::mat Vnext = orthonormal_basis(W, drop);
      const arma::uword next = Vnext.n_cols;
      if (next > 0) {
        V.cols(basis, basis + next - 1) = Vnext;
        H.submat(basis, first, basis + next - 1, basis - 1) = gram(Vnext, next, W);
      }
      // the new columns of H triangularised, G rotated with them
      for (arma::uword col = first; col < basis; ++col) {
        for (const Givens& g : rotations) g.apply(H(g.top, col), H(g.bottom, col));
        for (arma::uword row = col + 1; row < basis + next; ++row) {
          Givens g{col, row, 1.0, 0.0};
          rotation(H(col, col), H(row, col), g.c, g.s);
          g.apply(H(col, col), H(row, col));
          H(row, col) = 0.0;
          for (arma::uword t = 0; t < p; ++t)
            if (in_cycle[t]) g.apply(G(col, t), G(row, t));
          rotations.push_back(g);
        }
      }
      solved = basis;
      basis += next;
      block = next;
      // each column's estimate: its least-squares residual and its part outside
      std::vector<arma::uword> cols;
      std::vector<double> step_error;
      std::vector<arma::uword> met;
      bool finite = true;
      for (arma::uword t = 0; t < p; ++t) {
        if (!in_cycle[t]) continue;
        const arma::uword c = active[t];
        const double tail = next > 0 ? arma::norm(G.col(t).subvec(solved, basis - 1)) : 0.0;
        error[c] = std::sqrt(tail * tail + outside[t] * outside[t]) / measure_of[c];
        ++steps[c];
        estimates[c].push_back(error[c]);
        cols.push_back(c);
        step_error.push_back(error[c]);
        if (!std::isfinite(error[c])) finite = false;
        else if (error[c] <= call.tolerances[c]) met.push_back(t);
      }
      stop.observe(cols, step_error);
      if (!finite) break;
      if ((stopped = take_leave(met, converged))) break;
    }
    if (stopped) {
      active.clear();
      break;
    }
    // the end of the cycle: the rest update, and their new residuals start the next
    std::vector<arma::uword> rest, rest_cols;
    for (arma::uword t = 0; t < p; ++t)
      if (in_cycle[t]) {
        rest.push_back(t);
        rest_cols.push_back(active[t]);
      }
    update(rest);
    const arma::vec norms = residuals(rest_cols);
    keep.clear();
    for (arma::uword s = 0; s < rest_cols.size(); ++s) {
      const arma::uword c = rest_cols[s];
      error[c] = norms[s] / measure_of[c];
      if (iter[c] < maxiter - 1) errors[c].store(iter[c] + 1, error[c]);
      if (error[c] <= call.tolerances[c] || std::isnan(error[c])) {
        leave(c, error[c] <= call.tolerances[c] ? converged : iteration_limit);
        continue;
      }
      ++iter[c];
      keep.push_back(c);
    }
    active = keep;
  }
  return in_column_order(done);
}

ITROVAX_BATCH_INSTANCES(krylov_block_gmres)

}  // namespace itrovax
