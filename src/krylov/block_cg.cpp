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
// The orthonormalisation is SVQB (Stathopoulos and Wu, 2002) applied twice:
// W D (D = diag(W'W)^{-1/2}) times the eigenvectors of D W'W D whose
// eigenvalues exceed drop_tolerance times the largest, each scaled by
// lambda^{-1/2}. Every sum over the n rows is formed in the package's fixed
// blocks, and the small matrices by the reference LAPACK, so the result
// does not depend on the thread count.
//
// The blocks are row-interleaved (block_kernels.h), as the products with A
// and the preconditioner take them, so that no pass converts between
// layouts. The dense work, O(n s^2) per pass for s directions, is done by
// the kernels below rather than by dgemm: the BLAS that R links here is the
// reference one, whose dgemm runs slower than these loops, and a threaded
// dgemm would sum each entry of a Gram matrix in an order that depends on
// the thread count. A Gram matrix X'Y is summed row by row within each
// fixed block of rows (a rank-one update per row, over contiguous rows of X
// and Y) and the blocks' partial matrices are then added in block order;
// Gram matrices that share X come from one pass, and so do the updates of
// X and R that share the step.
// Outcomes: converged (0), iteration limit reached (1), and -1 when no
// search direction is left although a column has not converged.
#include "batch.h"

namespace itrovax {

namespace {

// The dense kernels below have a second version for processors with AVX2
// and fused multiply-add, which the loader picks once: every thread runs
// the same one, so the bits do not depend on the thread count (they may
// differ between processors, as the fused products round once).
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__)
#define ITROVAX_DENSE_CLONES __attribute__((target_clones("arch=x86-64-v3", "default")))
#else
#define ITROVAX_DENSE_CLONES
#endif

const double drop_tolerance = 1e-12;
const Outcome no_direction{-1, "breakdown: the search directions are exhausted"};

// g += X'Y over rows [begin, end), g by rows (a x b). The rows go in runs
// of 32, short enough that a run of X and Y stays in the first-level
// cache; within a run, each pair of rows of g and eight of its columns are
// summed in registers over the run's rows in order, then added to g. So
// every entry is summed in a fixed order, whatever the thread count.
ITROVAX_DENSE_CLONES void add_gram(const double* xd, arma::uword a, const double* yd, arma::uword b, arma::uword begin,
              arma::uword end, double* g) {
  const arma::uword run = 32;
  for (arma::uword i0 = begin; i0 < end; i0 += run) {
    const arma::uword i1 = std::min(end, i0 + run);
    arma::uword p = 0;
    for (; p + 2 <= a; p += 2) {
      arma::uword q0 = 0;
      for (; q0 + 8 <= b; q0 += 8) {
        double s0[8] = {0, 0, 0, 0, 0, 0, 0, 0}, s1[8] = {0, 0, 0, 0, 0, 0, 0, 0};
        for (arma::uword i = i0; i < i1; ++i) {
          const double x0 = xd[i * a + p], x1 = xd[i * a + p + 1];
          const double* y = yd + i * b + q0;
#pragma omp simd
          for (int t = 0; t < 8; ++t) {
            s0[t] += x0 * y[t];
            s1[t] += x1 * y[t];
          }
        }
        for (int t = 0; t < 8; ++t) {
          g[p * b + q0 + t] += s0[t];
          g[(p + 1) * b + q0 + t] += s1[t];
        }
      }
      for (; q0 < b; ++q0) {
        double s0 = 0.0, s1 = 0.0;
        for (arma::uword i = i0; i < i1; ++i) {
          s0 += xd[i * a + p] * yd[i * b + q0];
          s1 += xd[i * a + p + 1] * yd[i * b + q0];
        }
        g[p * b + q0] += s0;
        g[(p + 1) * b + q0] += s1;
      }
    }
    for (; p < a; ++p)
      for (arma::uword q = 0; q < b; ++q) {
        double s0 = 0.0;
        for (arma::uword i = i0; i < i1; ++i) s0 += xd[i * a + p] * yd[i * b + q];
        g[p * b + q] += s0;
      }
  }
}

// G_j = X'Y_j for the blocks Y_j of ys (one pass over the rows of X),
// summed over fixed blocks of rows in order.
std::vector<arma::mat> grams(const Block& X, const std::vector<const Block*>& ys) {
  const arma::uword n = X.n, a = X.k;
  arma::uword width = 0;
  for (const Block* Y : ys) width += Y->k;
  const arma::uword per_block = a * width, blocks = block_count(n);
  std::vector<double> partial(per_block * blocks, 0.0);
  for_row_blocks(n, per_block, [&](arma::uword blk, arma::uword begin, arma::uword end) {
    double* g = partial.data() + blk * per_block;
    for (const Block* Y : ys) {
      add_gram(X.data.data(), a, Y->data.data(), Y->k, begin, end, g);
      g += a * Y->k;
    }
  });
  std::vector<arma::mat> out;
  arma::uword offset = 0;
  for (const Block* Y : ys) {
    const arma::uword b = Y->k;
    arma::mat G(a, b, arma::fill::zeros);
    for (arma::uword blk = 0; blk < blocks; ++blk) {
      const double* g = partial.data() + blk * per_block + offset;
      for (arma::uword p = 0; p < a; ++p)
        for (arma::uword q = 0; q < b; ++q) G(p, q) += g[p * b + q];
    }
    out.push_back(std::move(G));
    offset += a * b;
  }
  return out;
}

arma::mat gram(const Block& X, const Block& Y) { return grams(X, {&Y}).front(); }

// Row i of the pass: y += x C, for a row x of X (C's rows, C by rows) and
// y of Y; eight entries of y at a time stay in registers while the a terms
// are added to them in order.
// With fresh, y = x C instead.
inline void add_row_product(const double* x, arma::uword a, const double* C, arma::uword b, double* y,
                            bool fresh = false) {
  arma::uword q0 = 0;
  for (; q0 + 8 <= b; q0 += 8) {
    double acc[8];
    for (int t = 0; t < 8; ++t) acc[t] = fresh ? 0.0 : y[q0 + t];
    for (arma::uword p = 0; p < a; ++p) {
      const double xp = x[p];
      const double* cp = C + p * b + q0;
#pragma omp simd
      for (int t = 0; t < 8; ++t) acc[t] += xp * cp[t];
    }
    for (int t = 0; t < 8; ++t) y[q0 + t] = acc[t];
  }
  for (; q0 < b; ++q0) {
    double acc = fresh ? 0.0 : y[q0];
    for (arma::uword p = 0; p < a; ++p) acc += x[p] * C[p * b + q0];
    y[q0] = acc;
  }
}

// Rows [begin, end) of Y += X C (Y = X C with fresh), X of a and Y of b
// columns.
ITROVAX_DENSE_CLONES void add_products(const double* xd, arma::uword a, const double* C, arma::uword b,
                                       double* yd, arma::uword begin, arma::uword end, bool fresh) {
  for (arma::uword i = begin; i < end; ++i) add_row_product(xd + i * a, a, C, b, yd + i * b, fresh);
}

// C by rows, times sign, for add_row_product.
std::vector<double> rows_of(const arma::mat& C, double sign) {
  std::vector<double> out(C.n_elem);
  for (arma::uword p = 0; p < C.n_rows; ++p)
    for (arma::uword q = 0; q < C.n_cols; ++q) out[p * C.n_cols + q] = sign * C(p, q);
  return out;
}

// Y = X C (Y of C's width), in Y's own storage when it is large enough:
// the blocks of block CG are tens of megabytes, and a fresh one would be
// zeroed by one thread and its pages faulted in on every pass.
void product_into(const Block& X, const arma::mat& C, Block& Y) {
  const arma::uword a = X.k, b = C.n_cols;
  Y.n = X.n;
  Y.k = b;
  if (Y.data.size() != X.n * b) Y.data.resize(X.n * b);
  const std::vector<double> c = rows_of(C, 1.0);
  for_row_blocks(X.n, a * b, [&](arma::uword, arma::uword begin, arma::uword end) {
    add_products(X.data.data(), a, c.data(), b, Y.data.data(), begin, end, true);
  });
}

// Y -= X C in place.
void subtract_product(const Block& X, const arma::mat& C, Block& Y) {
  const std::vector<double> c = rows_of(C, -1.0);
  const arma::uword a = X.k, b = C.n_cols;
  for_row_blocks(X.n, a * b, [&](arma::uword, arma::uword begin, arma::uword end) {
    add_products(X.data.data(), a, c.data(), b, Y.data.data(), begin, end, false);
  });
}

// The step of the iterates and residuals, X += P alpha and R -= Q alpha,
// in one pass, with each column's sum of squares of R in rr.
void step(const Block& P, const Block& Q, const arma::mat& alpha, Block& X, Block& R, double* rr) {
  const std::vector<double> plus = rows_of(alpha, 1.0), minus = rows_of(alpha, -1.0);
  const arma::uword s = P.k, b = alpha.n_cols;
  sum_row_blocks<1>(X.n, b, rr, [&](arma::uword begin, arma::uword end, double* sums) {
    add_products(P.data.data(), s, plus.data(), b, X.data.data(), begin, end, false);
    add_products(Q.data.data(), s, minus.data(), b, R.data.data(), begin, end, false);
    for (arma::uword i = begin; i < end; ++i) {
      const double* r = R.row(i);
#pragma omp simd
      for (arma::uword c = 0; c < b; ++c) sums[c] += r[c] * r[c];
    }
  });
}

// W replaced by an orthonormal basis of its columns that are numerically
// independent; spare is work storage.
void orthonormal_basis(Block& W, Block& spare) {
  for (int pass = 0; pass < 2 && W.k > 0; ++pass) {
    const arma::mat G = gram(W, W);
    arma::vec d = G.diag();
    for (double& v : d) v = v > 0.0 && std::isfinite(v) ? 1.0 / std::sqrt(v) : 0.0;
    const arma::mat S = arma::diagmat(d) * G * arma::diagmat(d);
    arma::vec lambda;
    arma::mat V;
    if (!arma::eig_sym(lambda, V, 0.5 * (S + S.t()))) {
      W.k = 0;
      W.data.clear();
      return;
    }
    const double largest = lambda.n_elem > 0 ? lambda.max() : 0.0;
    std::vector<arma::uword> keep;
    for (arma::uword j = lambda.n_elem; j-- > 0;)
      if (lambda[j] > drop_tolerance * largest && lambda[j] > 0.0) keep.push_back(j);
    arma::mat C(W.k, keep.size());
    for (arma::uword t = 0; t < keep.size(); ++t)
      C.col(t) = arma::diagmat(d) * V.col(keep[t]) / std::sqrt(lambda[keep[t]]);
    product_into(W, C, spare);
    std::swap(W, spare);
  }
}

void precondition(Preconditioner& M, const Block& R, Block& Z) {
  std::vector<double> rz(R.k);
  solve_dot(M, R, Z, rz.data());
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
  int iter = 0;
  bool exhausted = false;
  const auto leave = [&](arma::uword s, int passes) {
    const arma::uword c = active[s];
    const Outcome outcome = error[c] <= call.tolerances[c] ? converged : exhausted ? no_direction : iteration_limit;
    done[c].reset(new KrylovResult{X.column(s), iter, errors[c], outcome, passes, passes});
  };
  // X and R narrowed to the slots kept
  const auto narrow = [&](const std::vector<arma::uword>& slots) {
    if (slots.size() == active.size()) return;
    std::vector<arma::uword> next;
    for (arma::uword s : slots) next.push_back(active[s]);
    X = X.columns(slots);
    R = R.columns(slots);
    active = next;
  };

  // P: the search directions; W: the next ones before orthonormalisation
  Block P, Q, W, spare;
  arma::mat G;
  std::vector<arma::uword> slots;
  std::vector<double> pq, rr;
  while (!active.empty()) {
    slots.clear();
    for (arma::uword s = 0; s < active.size(); ++s) {
      if (iter < maxiter && !exhausted && !stop.leaves(active[s])) slots.push_back(s);
      else leave(s, iter);
    }
    // (the directions of a column that stopped here still serve the others)
    narrow(slots);
    if (active.empty()) break;
    if (iter == 0) {
      precondition(call.M, R, P);
      orthonormal_basis(P, spare);
    }
    if (P.k == 0) {
      exhausted = true;
      continue;
    }
    // Q = A P, and the step X += P alpha that makes R orthogonal to P
    pq.resize(P.k);
    multiply_dot(A, P, Q, pq.data());
    std::vector<arma::mat> g = grams(P, {&Q, &R});
    G = 0.5 * (g[0] + g[0].t());
    arma::mat alpha;
    if (!arma::solve(alpha, G, g[1], arma::solve_opts::no_approx)) {
      exhausted = true;
      continue;
    }
    const arma::uword width = active.size();
    rr.resize(width);
    step(P, Q, alpha, X, R, rr.data());
    std::vector<double> step_error(width);
    for (arma::uword s = 0; s < width; ++s) {
      const arma::uword c = active[s];
      error[c] = norm_from_squares(rr[s], [&] { return scaled_norm(R.column(s)); }) / call.b_norms[c];
      step_error[s] = error[c];
      if (iter < maxiter - 1) errors[c].store(iter + 1, error[c]);
    }
    stop.observe(active, step_error);
    slots.clear();
    for (arma::uword s = 0; s < width; ++s) {
      if (error[active[s]] <= call.tolerances[active[s]]) leave(s, iter + 1);
      else slots.push_back(s);
    }
    ++iter;
    narrow(slots);
    if (active.empty()) break;
    // the next search directions, A-orthogonal to P
    precondition(call.M, R, W);
    arma::mat beta;
    if (!arma::solve(beta, G, gram(Q, W), arma::solve_opts::no_approx)) {
      exhausted = true;
      continue;
    }
    subtract_product(P, beta, W);
    orthonormal_basis(W, spare);
    std::swap(P, W);
    if (P.k == 0) exhausted = true;
  }
  return in_column_order(done);
}

ITROVAX_BATCH_INSTANCES(krylov_block_cg)

}  // namespace itrovax
