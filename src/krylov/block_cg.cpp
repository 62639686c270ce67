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
// Outcomes: converged (0), iteration limit reached (1), and -1 when no
// search direction is left although a column has not converged.
#include "block_dense.h"

namespace itrovax {

namespace {

const double drop_tolerance = 1e-12;
const Outcome no_direction{-1, "breakdown: the search directions are exhausted"};

// G = X'Y for the column-major n x a and n x b blocks X and Y, summed over
// fixed blocks of rows in order.
arma::mat gram(const arma::mat& X, const arma::mat& Y) {
  const arma::uword n = X.n_rows, a = X.n_cols, b = Y.n_cols;
  const arma::uword blocks = block_count(n);
  std::vector<double> partial(blocks * a * b, 0.0);
  for_row_blocks(n, a * b, [&](arma::uword blk, arma::uword begin, arma::uword end) {
    double* g = partial.data() + blk * a * b;
    for (arma::uword q = 0; q < b; ++q)
      for (arma::uword p = 0; p < a; ++p) g[q * a + p] = dot_range(X.colptr(p), Y.colptr(q), begin, end);
  });
  arma::mat G(a, b, arma::fill::zeros);
  for (arma::uword blk = 0; blk < blocks; ++blk)
    for (arma::uword e = 0; e < a * b; ++e) G[e] += partial[blk * a * b + e];
  return G;
}

// Y = Y0 + sign X C, row block by row block (Y0 may be Y itself).
void combine(const arma::mat& X, const arma::mat& C, double sign, const arma::mat& Y0, arma::mat& Y) {
  const arma::uword n = X.n_rows, a = X.n_cols, b = C.n_cols;
  if (&Y != &Y0) Y = Y0;
  for_row_blocks(n, a * b, [&](arma::uword, arma::uword begin, arma::uword end) {
    for (arma::uword q = 0; q < b; ++q) {
      double* y = Y.colptr(q);
      for (arma::uword p = 0; p < a; ++p) {
        const double c = sign * C(p, q);
        const double* x = X.colptr(p);
        for (arma::uword i = begin; i < end; ++i) y[i] += c * x[i];
      }
    }
  });
}

// An orthonormal basis of the columns of W that are numerically independent.
arma::mat orthonormal_basis(const arma::mat& W) {
  arma::mat P = W;
  for (int pass = 0; pass < 2 && P.n_cols > 0; ++pass) {
    const arma::mat G = gram(P, P);
    arma::vec d = G.diag();
    for (double& v : d) v = v > 0.0 && std::isfinite(v) ? 1.0 / std::sqrt(v) : 0.0;
    const arma::mat S = arma::diagmat(d) * G * arma::diagmat(d);
    arma::vec lambda;
    arma::mat V;
    if (!arma::eig_sym(lambda, V, 0.5 * (S + S.t()))) return arma::mat(W.n_rows, 0);
    const double largest = lambda.n_elem > 0 ? lambda.max() : 0.0;
    std::vector<arma::uword> keep;
    for (arma::uword j = lambda.n_elem; j-- > 0;)
      if (lambda[j] > drop_tolerance * largest && lambda[j] > 0.0) keep.push_back(j);
    arma::mat C(P.n_cols, keep.size());
    for (arma::uword t = 0; t < keep.size(); ++t)
      C.col(t) = arma::diagmat(d) * V.col(keep[t]) / std::sqrt(lambda[keep[t]]);
    arma::mat next(P.n_rows, keep.size(), arma::fill::zeros);
    combine(P, C, 1.0, next, next);
    P = std::move(next);
  }
  return P;
}

double column_norm(const arma::mat& R, arma::uword c) {
  return norm_2(arma::vec(const_cast<double*>(R.colptr(c)), R.n_rows, false, true));
}

}  // namespace

template <typename Operator>
std::vector<KrylovResult> krylov_block_cg(const Operator& A, const BatchCall& call, BatchControl& stop) {
  const int maxiter = call.maxiter;
  const arma::uword n = A.n_cols, k = call.B.n_cols;
  require_block_memory(n, k, 8, "cg");
  std::vector<std::unique_ptr<KrylovResult>> done(k);
  std::vector<History> errors(k, History(maxiter));
  std::vector<double> error(k);

  arma::mat X(n, k), R(n, k);
  batch_starts(A, call, errors, error, [&](arma::uword c, const arma::vec& x, const arma::vec& r) {
    X.col(c) = x;
    R.col(c) = r;
  });
  // the columns still in the block
  std::vector<arma::uword> active(k);
  for (arma::uword c = 0; c < k; ++c) active[c] = c;
  int iter = 0;
  bool exhausted = false;
  const auto leave = [&](arma::uword c, int passes) {
    const Outcome outcome = error[c] <= call.tolerances[c] ? converged : exhausted ? no_direction : iteration_limit;
    done[c].reset(new KrylovResult{X.col(c), iter, errors[c], outcome, passes, passes});
  };
  const auto columns_of = [&](const arma::mat& M) {
    arma::mat out(n, active.size());
    for (arma::uword s = 0; s < active.size(); ++s) out.col(s) = M.col(active[s]);
    return out;
  };

  arma::mat P, Q, G;
  std::vector<arma::uword> keep;
  while (!active.empty()) {
    keep.clear();
    for (arma::uword c : active) {
      if (iter < maxiter && !exhausted && !stop.leaves(c)) keep.push_back(c);
      else leave(c, iter);
    }
    // (the directions of a column that stopped here still serve the others)
    active = keep;
    if (active.empty()) break;
    arma::mat RJ = columns_of(R);
    if (iter == 0) P = orthonormal_basis(block_precondition(call.M, RJ));
    if (P.n_cols == 0) {
      exhausted = true;
      continue;
    }
    // Q = A P, and the step X += P alpha that makes R orthogonal to P
    Q = block_product(A, P);
    G = gram(P, Q);
    G = 0.5 * (G + G.t());
    arma::mat alpha;
    if (!arma::solve(alpha, G, gram(P, RJ), arma::solve_opts::no_approx)) {
      exhausted = true;
      continue;
    }
    arma::mat XJ = columns_of(X);
    combine(P, alpha, 1.0, XJ, XJ);
    combine(Q, alpha, -1.0, RJ, RJ);
    std::vector<double> step_error(active.size());
    for (arma::uword s = 0; s < active.size(); ++s) {
      const arma::uword c = active[s];
      X.col(c) = XJ.col(s);
      R.col(c) = RJ.col(s);
      error[c] = column_norm(R, c) / call.b_norms[c];
      step_error[s] = error[c];
      if (iter < maxiter - 1) errors[c].store(iter + 1, error[c]);
    }
    stop.observe(active, step_error);
    keep.clear();
    for (arma::uword c : active) {
      if (error[c] <= call.tolerances[c]) leave(c, iter + 1);
      else keep.push_back(c);
    }
    ++iter;
    active = keep;
    if (active.empty()) break;
    // the next search directions, A-orthogonal to P
    const arma::mat Z = block_precondition(call.M, columns_of(R));
    arma::mat beta;
    if (!arma::solve(beta, G, gram(Q, Z), arma::solve_opts::no_approx)) {
      exhausted = true;
      continue;
    }
    arma::mat W = Z;
    combine(P, beta, -1.0, W, W);
    P = orthonormal_basis(W);
    if (P.n_cols == 0) exhausted = true;
  }
  return in_column_order(done);
}

ITROVAX_BATCH_INSTANCES(krylov_block_cg)

}  // namespace itrovax
