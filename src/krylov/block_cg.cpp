// Breakdown-free block conjugate gradient for A X = B, A symmetric positive
// definite (Ji and Li, A breakdown-free block conjugate gradient method, BIT
// Numerical Mathematics 57, 2017, Algorithm 3, preconditioned): the columns
// share one Krylov space, and the block of search directions is
// orthonormalised by a rank-revealing step before every product, so that
// directions that have become linearly dependent are dropped instead of
// making P'AP singular. A column that meets its tolerance is deflated: it
// leaves the block, and the next search directions are built from the
// others' residuals alone (variable block size, Nikishin and Yeremin 1995).
// Each pass solves M Z = R; M is the preconditioner, not its inverse.
//
// Groups. The dense work of one iteration is O(n s^2) for a block of s
// columns, while the iterations it saves grow slowly with s (with a
// multigrid preconditioner, 32 columns in one block took 13 iterations
// where one column takes 14). So the columns are split, in order, into
// groups of at most block_width columns (as equal as can be), and every
// group is a block CG of its own, with its own directions, steps and
// deflation; the groups run in lockstep, so that one product with A and
// one preconditioner pass per iteration serve all the columns, and every
// pass over the dense blocks below serves all the groups. The dense work is
// then O(n s w) for groups of w columns; block_width is 32 unless set.
//
// The orthonormalisation is SVQB (Stathopoulos and Wu, 2002): W D (D =
// diag(W'W)^{-1/2}) times the eigenvectors of D W'W D whose eigenvalues
// exceed drop_tolerance times the largest, each scaled by lambda^{-1/2}.
// One pass leaves P'P = I + O(eps kappa^2) for the spread kappa^2 of the
// eigenvalues kept, so a second pass runs only where that spread is large.
// The Gram matrix W'W of the next directions W = Z - P beta is summed in
// the pass that forms W, row run by row run while the rows are in cache.
// Every sum over the n rows is formed in the package's fixed blocks, and
// the small matrices by the reference LAPACK, so the result does not
// depend on the thread count.
//
// The blocks are row-interleaved (block_kernels.h), as the products with A
// and the preconditioner take them, so that no pass converts between
// layouts; a group's part of a block is a run of columns within each row.
// The dense work is done by the kernels below rather than by dgemm: the
// BLAS that R links here is the reference one, whose dgemm runs slower than
// these loops, and a threaded dgemm would sum each entry of a Gram matrix in
// an order that depends on the thread count. A Gram matrix X'Y is summed
// row by row within each fixed block of rows, in register tiles, and the
// blocks' partial matrices are then added in block order; Gram matrices
// that share X come from one pass, and so do the updates of X and R that
// share the step. Per iteration: Q = A P; P'Q and P'R; the step; Z = M^{-1}
// R; Q'Z; W = Z - P beta with W'W; P = W C.
// Outcomes: converged (0), iteration limit reached (1), and -1 when a
// group has no search direction left although a column of it has not
// converged.
#include "block_dense.h"

#include <algorithm>

namespace itrovax {

namespace {

const double drop_tolerance = 1e-12;
// one orthonormalisation pass leaves P'P = I + O(eps kappa^2), kappa^2 the
// spread of the kept Gram eigenvalues; past this spread a second pass runs
const double second_pass_spread = 1e8;
const Outcome no_direction{-1, "breakdown: the search directions are exhausted"};

// g(0..NP-1, 0..NQ-1) += sum over rows [i0, i1) of x' y for NP entries of
// each row of X and NQ (4 or 8) of Y, each sum over the rows in order.
template <int NP, int NQ>
ITROVAX_TILE void gram_tile(const double* x, arma::uword ldx, const double* y, arma::uword ldy, arma::uword i0,
                      arma::uword i1, double* g, arma::uword b) {
  four s[NP][NQ / 4];
#pragma GCC unroll 4
  for (int u = 0; u < NP; ++u)
#pragma GCC unroll 2
    for (int v = 0; v < NQ / 4; ++v) s[u][v] = splat(0.0);
  for (arma::uword i = i0; i < i1; ++i) {
    const double* xr = x + i * ldx;
    const double* yr = y + i * ldy;
    four yv[NQ / 4];
#pragma GCC unroll 2
    for (int v = 0; v < NQ / 4; ++v) yv[v] = load4(yr + 4 * v);
#pragma GCC unroll 4
    for (int u = 0; u < NP; ++u) {
      const four xu = splat(xr[u]);
#pragma GCC unroll 2
      for (int v = 0; v < NQ / 4; ++v) s[u][v] += xu * yv[v];
    }
  }
  for (int u = 0; u < NP; ++u)
    for (int v = 0; v < NQ / 4; ++v)
      for (int t = 0; t < 4; ++t) g[u * b + 4 * v + t] += s[u][v][t];
}

// The same for one entry of each row of Y at a time.
template <int NP>
ITROVAX_TILE void gram_column(const double* x, arma::uword ldx, const double* y, arma::uword ldy, arma::uword i0,
                        arma::uword i1, double* g, arma::uword b) {
  double s[NP] = {};
  for (arma::uword i = i0; i < i1; ++i)
#pragma GCC unroll 4
    for (int u = 0; u < NP; ++u) s[u] += x[i * ldx + u] * y[i * ldy];
  for (int u = 0; u < NP; ++u) g[u * b] += s[u];
}

template <int NP>
ITROVAX_TILE void gram_rows(const double* x, arma::uword ldx, const double* y, arma::uword ldy, arma::uword b,
                      arma::uword i0, arma::uword i1, double* g) {
  arma::uword q = 0;
  for (; q + 8 <= b; q += 8) gram_tile<NP, 8>(x, ldx, y + q, ldy, i0, i1, g + q, b);
  for (; q + 4 <= b; q += 4) gram_tile<NP, 4>(x, ldx, y + q, ldy, i0, i1, g + q, b);
  for (; q < b; ++q) gram_column<NP>(x, ldx, y + q, ldy, i0, i1, g + q, b);
}

// g += X'Y over rows [begin, end), g by rows (a x b), X and Y given by
// their first entry and their row stride. The rows go in runs of 32, short
// enough that a run of X and Y stays in the first-level cache; within a
// run, tiles of four rows of g by eight of its columns are summed in
// registers over the run's rows in order, then added to g. So every entry
// is summed in a fixed order, whatever the thread count.
ITROVAX_DENSE_CLONES void add_gram(const double* xd, arma::uword ldx, arma::uword a, const double* yd,
                                   arma::uword ldy, arma::uword b, arma::uword begin, arma::uword end, double* g) {
  const arma::uword run = 32;
  for (arma::uword i0 = begin; i0 < end; i0 += run) {
    const arma::uword i1 = std::min(end, i0 + run);
    arma::uword p = 0;
    for (; p + 4 <= a; p += 4) gram_rows<4>(xd + p, ldx, yd, ldy, b, i0, i1, g + p * b);
    for (; p + 2 <= a; p += 2) gram_rows<2>(xd + p, ldx, yd, ldy, b, i0, i1, g + p * b);
    for (; p < a; ++p) gram_rows<1>(xd + p, ldx, yd, ldy, b, i0, i1, g + p * b);
  }
}

// Rows i .. i + NR - 1 of Y += X C (Y = X C with fresh), for NQ (4 or 8)
// columns of Y at a time: the NR x NQ entries stay in registers while the a
// terms are added to each in order.
template <int NR, int NQ>
ITROVAX_TILE void product_tile(const double* x, arma::uword ldx, arma::uword a, const double* C, arma::uword b,
                         double* y, arma::uword ldy, bool fresh) {
  four acc[NR][NQ / 4];
#pragma GCC unroll 4
  for (int r = 0; r < NR; ++r)
#pragma GCC unroll 2
    for (int v = 0; v < NQ / 4; ++v) acc[r][v] = fresh ? splat(0.0) : load4(y + r * ldy + 4 * v);
  for (arma::uword p = 0; p < a; ++p) {
    four cv[NQ / 4];
#pragma GCC unroll 2
    for (int v = 0; v < NQ / 4; ++v) cv[v] = load4(C + p * b + 4 * v);
#pragma GCC unroll 4
    for (int r = 0; r < NR; ++r) {
      const four xr = splat(x[r * ldx + p]);
#pragma GCC unroll 2
      for (int v = 0; v < NQ / 4; ++v) acc[r][v] += xr * cv[v];
    }
  }
  for (int r = 0; r < NR; ++r)
    for (int v = 0; v < NQ / 4; ++v) store4(y + r * ldy + 4 * v, acc[r][v]);
}

template <int NR>
ITROVAX_TILE void product_rows(const double* x, arma::uword ldx, arma::uword a, const double* C, arma::uword b,
                         double* y, arma::uword ldy, bool fresh) {
  arma::uword q = 0;
  for (; q + 8 <= b; q += 8) product_tile<NR, 8>(x, ldx, a, C + q, b, y + q, ldy, fresh);
  for (; q + 4 <= b; q += 4) product_tile<NR, 4>(x, ldx, a, C + q, b, y + q, ldy, fresh);
  for (; q < b; ++q)
    for (int r = 0; r < NR; ++r) {
      double acc = fresh ? 0.0 : y[r * ldy + q];
      for (arma::uword p = 0; p < a; ++p) acc += x[r * ldx + p] * C[p * b + q];
      y[r * ldy + q] = acc;
    }
}

// Rows [begin, end) of Y += X C (Y = X C with fresh), X of a and Y of b
// columns, given by their first entry and row stride, C by rows; four rows
// at a time.
ITROVAX_DENSE_CLONES void add_products(const double* xd, arma::uword ldx, arma::uword a, const double* C,
                                       arma::uword b, double* yd, arma::uword ldy, arma::uword begin,
                                       arma::uword end, bool fresh) {
  arma::uword i = begin;
  for (; i + 4 <= end; i += 4) product_rows<4>(xd + i * ldx, ldx, a, C, b, yd + i * ldy, ldy, fresh);
  for (; i < end; ++i) product_rows<1>(xd + i * ldx, ldx, a, C, b, yd + i * ldy, ldy, fresh);
}

// C by rows, times sign, for add_row_product.
std::vector<double> rows_of(const arma::mat& C, double sign) {
  std::vector<double> out(C.n_elem);
  for (arma::uword p = 0; p < C.n_rows; ++p)
    for (arma::uword q = 0; q < C.n_cols; ++q) out[p * C.n_cols + q] = sign * C(p, q);
  return out;
}

// A group of columns solved as one block CG: its columns' slots
// [col, col + cols) in X, R and the preconditioned residuals, its search
// directions [dir, dir + dirs) in P and Q = A P, and their P'AP.
struct Group {
  arma::uword col, cols, dir, dirs;
  arma::mat G;
  bool exhausted;
};

// The groups' Gram matrices X_g'Y_g for each block Y of ys, from one pass
// over the rows of X (out[j][g] for ys[j] and group g). A part X_g or Y_g
// is group g's directions in a block of directions (P, Q) or its columns in
// a block of columns (R, the preconditioned residuals), as columns says.
// The sums run over the fixed blocks of rows in order.
struct Part {
  const Block* block;
  bool columns;
};

std::vector<std::vector<arma::mat>> group_grams(const std::vector<Group>& groups, Part X,
                                                const std::vector<Part>& ys) {
  const arma::uword n = X.block->n, blocks = block_count(n);
  const auto range = [](const Group& g, bool columns) {
    return columns ? std::make_pair(g.col, g.cols) : std::make_pair(g.dir, g.dirs);
  };
  arma::uword per_block = 0;
  for (const Part& y : ys)
    for (const Group& g : groups) per_block += range(g, X.columns).second * range(g, y.columns).second;
  std::vector<double> partial(per_block * blocks, 0.0);
  for_row_blocks(n, per_block, [&](arma::uword blk, arma::uword begin, arma::uword end) {
    double* out = partial.data() + blk * per_block;
    for (const Part& y : ys)
      for (const Group& g : groups) {
        const auto xr = range(g, X.columns), yr = range(g, y.columns);
        add_gram(X.block->data.data() + xr.first, X.block->k, xr.second, y.block->data.data() + yr.first,
                 y.block->k, yr.second, begin, end, out);
        out += xr.second * yr.second;
      }
  });
  std::vector<std::vector<arma::mat>> result(ys.size());
  arma::uword offset = 0;
  for (arma::uword j = 0; j < ys.size(); ++j)
    for (const Group& g : groups) {
      const arma::uword a = range(g, X.columns).second, b = range(g, ys[j].columns).second;
      arma::mat G(a, b, arma::fill::zeros);
      for (arma::uword blk = 0; blk < blocks; ++blk) {
        const double* part = partial.data() + blk * per_block + offset;
        for (arma::uword p = 0; p < a; ++p)
          for (arma::uword q = 0; q < b; ++q) G(p, q) += part[p * b + q];
      }
      result[j].push_back(std::move(G));
      offset += a * b;
    }
  return result;
}

// P = W C_g group by group: the directions of group g become the columns
// W_g C_g, at the groups' new direction offsets. columns: whether the
// groups' part of W is given by their columns (W the residuals' block) or
// by their directions (W a previous P).
void combine_groups(const Block& W, std::vector<Group>& groups, bool columns, const std::vector<arma::mat>& C,
                    Block& P) {
  std::vector<std::vector<double>> c;
  std::vector<arma::uword> from;
  arma::uword width = 0;
  for (arma::uword g = 0; g < groups.size(); ++g) {
    c.push_back(rows_of(C[g], 1.0));
    from.push_back(columns ? groups[g].col : groups[g].dir);
    groups[g].dir = width;
    groups[g].dirs = C[g].n_cols;
    width += C[g].n_cols;
  }
  P.n = W.n;
  P.k = width;
  if (P.data.size() != W.n * width) P.data.resize(W.n * width);
  arma::uword work = 0;
  for (const arma::mat& Cg : C) work += Cg.n_elem;
  for_row_blocks(W.n, work, [&](arma::uword, arma::uword begin, arma::uword end) {
    for (arma::uword g = 0; g < groups.size(); ++g)
      if (groups[g].dirs > 0)
        add_products(W.data.data() + from[g], W.k, C[g].n_rows, c[g].data(), groups[g].dirs,
                     P.data.data() + groups[g].dir, width, begin, end, true);
  });
}

// The search directions of the groups from the block W of their
// preconditioned residuals (A-orthogonalised already) and its groups' Gram
// matrices: an orthonormal basis of each group's independent directions,
// in P, with a second pass for the groups whose first left P'P far from I.
// spare is work storage.
void build_directions(const Block& W, std::vector<Group>& groups, const std::vector<arma::mat>& grams, Block& P,
                      Block& spare) {
  std::vector<arma::mat> C(groups.size());
  bool again = false;
  for (arma::uword g = 0; g < groups.size(); ++g) {
    double spread;
    C[g] = svqb(grams[g], drop_tolerance, spread);
    if (spread > second_pass_spread) again = true;
  }
  combine_groups(W, groups, true, C, P);
  if (!again) return;
  const std::vector<arma::mat> second = group_grams(groups, {&P, false}, {{&P, false}}).front();
  for (arma::uword g = 0; g < groups.size(); ++g) {
    double spread;
    C[g] = svqb(second[g], drop_tolerance, spread);
  }
  combine_groups(P, groups, false, C, spare);
  std::swap(P, spare);
}

// The step of every group, X_g += P_g alpha_g and R_g -= Q_g alpha_g, in
// one pass, with each column's sum of squares of R in rr.
void step(const std::vector<Group>& groups, const Block& P, const Block& Q, const std::vector<arma::mat>& alpha,
          Block& X, Block& R, double* rr) {
  std::vector<std::vector<double>> plus, minus;
  for (const arma::mat& a : alpha) {
    plus.push_back(rows_of(a, 1.0));
    minus.push_back(rows_of(a, -1.0));
  }
  const arma::uword width = X.k;
  sum_row_blocks<1>(X.n, width, rr, [&](arma::uword begin, arma::uword end, double* sums) {
    for (arma::uword g = 0; g < groups.size(); ++g) {
      const Group& gr = groups[g];
      add_products(P.data.data() + gr.dir, P.k, gr.dirs, plus[g].data(), gr.cols, X.data.data() + gr.col, width,
                   begin, end, false);
      add_products(Q.data.data() + gr.dir, Q.k, gr.dirs, minus[g].data(), gr.cols, R.data.data() + gr.col, width,
                   begin, end, false);
    }
    for (arma::uword i = begin; i < end; ++i) {
      const double* r = R.row(i);
#pragma omp simd
      for (arma::uword c = 0; c < width; ++c) sums[c] += r[c] * r[c];
    }
  });
}

// W_g -= P_g beta_g for every group, in place, and the groups' W_g'W_g
// of the result from the same pass: each run of rows is updated and then
// summed while it is in cache.
std::vector<arma::mat> subtract_and_gram(const std::vector<Group>& groups, const Block& P,
                                         const std::vector<arma::mat>& beta, Block& W) {
  const arma::uword n = W.n, blocks = block_count(n), run = 32;
  std::vector<std::vector<double>> minus;
  arma::uword per_block = 0;
  for (arma::uword g = 0; g < groups.size(); ++g) {
    minus.push_back(rows_of(beta[g], -1.0));
    per_block += groups[g].cols * groups[g].cols;
  }
  std::vector<double> partial(per_block * blocks, 0.0);
  for_row_blocks(n, per_block, [&](arma::uword blk, arma::uword begin, arma::uword end) {
    for (arma::uword i0 = begin; i0 < end; i0 += run) {
      const arma::uword i1 = std::min(end, i0 + run);
      double* out = partial.data() + blk * per_block;
      for (arma::uword g = 0; g < groups.size(); ++g) {
        const Group& gr = groups[g];
        double* w = W.data.data() + gr.col;
        if (gr.dirs > 0)
          add_products(P.data.data() + gr.dir, P.k, gr.dirs, minus[g].data(), gr.cols, w, W.k, i0, i1, false);
        add_gram(w, W.k, gr.cols, w, W.k, gr.cols, i0, i1, out);
        out += gr.cols * gr.cols;
      }
    }
  });
  std::vector<arma::mat> result;
  arma::uword offset = 0;
  for (const Group& gr : groups) {
    const arma::uword b = gr.cols;
    arma::mat G(b, b, arma::fill::zeros);
    for (arma::uword blk = 0; blk < blocks; ++blk) {
      const double* part = partial.data() + blk * per_block + offset;
      for (arma::uword p = 0; p < b; ++p)
        for (arma::uword q = 0; q < b; ++q) G(p, q) += part[p * b + q];
    }
    result.push_back(std::move(G));
    offset += b * b;
  }
  return result;
}

void precondition(Preconditioner& M, const Block& R, Block& Z) {
  std::vector<double> rz(R.k);
  solve_dot(M, R, Z, rz.data());
}

// The k columns in groups of at most width, as equal as can be, in order.
std::vector<Group> split(arma::uword k, arma::uword width) {
  const arma::uword count = (k + width - 1) / width;
  std::vector<Group> groups;
  arma::uword col = 0;
  for (arma::uword g = 0; g < count; ++g) {
    const arma::uword cols = k / count + (g < k % count ? 1 : 0);
    groups.push_back(Group{col, cols, 0, 0, arma::mat(), false});
    col += cols;
  }
  return groups;
}

}  // namespace

template <typename Operator>
std::vector<KrylovResult> krylov_block_cg(const Operator& A, const BatchCall& call, BatchControl& stop) {
  const int maxiter = call.maxiter;
  const arma::uword n = A.n_cols, k = call.B.n_cols;
  require_block_memory(n, k, 8, "cg");
  std::vector<std::unique_ptr<KrylovResult>> done(k);
  std::vector<History> errors;
  std::vector<double> error;

  // slot s of X and R holds column active[s]
  Block X, R;
  block_starts(A, call, errors, error, X, R);
  std::vector<arma::uword> active(k);
  for (arma::uword c = 0; c < k; ++c) active[c] = c;
  std::vector<Group> groups = split(k, static_cast<arma::uword>(std::max(1, call.parameters.block_width)));
  int iter = 0;
  const auto leave = [&](arma::uword s, int passes, bool exhausted) {
    const arma::uword c = active[s];
    const Outcome outcome = error[c] <= call.tolerances[c] ? converged : exhausted ? no_direction : iteration_limit;
    done[c].reset(new KrylovResult{X.column(s), iter, errors[c], outcome, passes, passes});
  };
  // X and R narrowed to the slots kept, and the groups' columns with them;
  // a group left without columns goes (its directions are skipped)
  const auto narrow = [&](const std::vector<arma::uword>& slots) {
    if (slots.size() == active.size()) return;
    std::vector<Group> kept;
    arma::uword t = 0, col = 0;
    for (Group& g : groups) {
      arma::uword count = 0;
      while (t < slots.size() && slots[t] < g.col + g.cols) {
        ++count;
        ++t;
      }
      if (count == 0) continue;
      g.col = col;
      g.cols = count;
      col += count;
      kept.push_back(std::move(g));
    }
    groups = std::move(kept);
    std::vector<arma::uword> next;
    for (arma::uword s : slots) next.push_back(active[s]);
    X = X.columns(slots);
    R = R.columns(slots);
    active = next;
  };

  // P: the search directions, Q = A P; W: the next ones before orthonormalisation
  Block P, Q, W, spare;
  std::vector<arma::uword> slots;
  std::vector<double> pq, rr;
  while (!active.empty()) {
    slots.clear();
    for (const Group& g : groups)
      for (arma::uword s = g.col; s < g.col + g.cols; ++s) {
        if (iter < maxiter && !g.exhausted && !stop.leaves(active[s])) slots.push_back(s);
        else leave(s, iter, g.exhausted);
      }
    // (the directions of a column that stopped here still serve its group)
    narrow(slots);
    if (active.empty()) break;
    if (iter == 0) {
      precondition(call.M, R, W);
      build_directions(W, groups, group_grams(groups, {&W, true}, {{&W, true}}).front(), P, spare);
    }
    bool left = false;
    for (Group& g : groups)
      if (g.dirs == 0) left = g.exhausted = true;
    if (left) continue;
    // Q = A P, and each group's step X_g += P_g alpha_g that makes R_g orthogonal to P_g
    pq.resize(P.k);
    multiply_dot(A, P, Q, pq.data());
    const std::vector<std::vector<arma::mat>> g2 = group_grams(groups, {&P, false}, {{&Q, false}, {&R, true}});
    const std::vector<arma::mat>&pAp = g2[0], &pr = g2[1];
    std::vector<arma::mat> alpha(groups.size());
    for (arma::uword g = 0; g < groups.size(); ++g) {
      groups[g].G = 0.5 * (pAp[g] + pAp[g].t());
      if (!arma::solve(alpha[g], groups[g].G, pr[g], arma::solve_opts::no_approx)) {
        alpha[g].zeros(groups[g].dirs, groups[g].cols);
        groups[g].exhausted = true;
      }
    }
    const arma::uword columns = active.size();
    rr.resize(columns);
    step(groups, P, Q, alpha, X, R, rr.data());
    std::vector<double> step_error(columns);
    for (arma::uword s = 0; s < columns; ++s) {
      const arma::uword c = active[s];
      error[c] = norm_from_squares(rr[s], [&] { return scaled_norm(R.column(s)); }) / call.b_norms[c];
      step_error[s] = error[c];
      if (iter < maxiter - 1) errors[c].store(iter + 1, error[c]);
    }
    stop.observe(active, step_error);
    slots.clear();
    for (arma::uword s = 0; s < columns; ++s) {
      if (error[active[s]] <= call.tolerances[active[s]]) leave(s, iter + 1, false);
      else slots.push_back(s);
    }
    ++iter;
    narrow(slots);
    if (active.empty()) break;
    // the next search directions, each group's A-orthogonal to its P_g
    precondition(call.M, R, W);
    const std::vector<arma::mat> qz = group_grams(groups, {&Q, false}, {{&W, true}}).front();
    std::vector<arma::mat> beta(groups.size());
    for (arma::uword g = 0; g < groups.size(); ++g)
      if (!arma::solve(beta[g], groups[g].G, qz[g], arma::solve_opts::no_approx)) {
        beta[g].zeros(groups[g].dirs, groups[g].cols);
        groups[g].exhausted = true;
      }
    build_directions(W, groups, subtract_and_gram(groups, P, beta, W), P, spare);
  }
  return in_column_order(done);
}

ITROVAX_BATCH_INSTANCES(krylov_block_cg)

}  // namespace itrovax
