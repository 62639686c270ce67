// The block methods' n x s blocks as column-major matrices (each column a
// vector of the block, the form the small dense problems and the BLAS
// want), with the products by A and M^{-1} through the row-interleaved
// block kernels, and the reductions over the n rows formed over the
// package's fixed blocks of rows in order, so that their bits do not
// depend on the thread count.
#ifndef ITROVAX_BLOCK_DENSE_H
#define ITROVAX_BLOCK_DENSE_H

#include "batch.h"

#include <cmath>
#include <cstring>
#include <vector>

namespace itrovax {

// The dense kernels of the block methods have a second version for
// processors with AVX2 and fused multiply-add, which the loader picks once:
// every thread runs the same one, so the bits do not depend on the thread
// count (they may differ between processors, as the fused products round
// once).
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__)
#define ITROVAX_DENSE_CLONES __attribute__((target_clones("arch=x86-64-v3", "default")))
#define ITROVAX_TILE inline __attribute__((always_inline))
#else
#define ITROVAX_DENSE_CLONES
#define ITROVAX_TILE inline
#endif

// Four doubles, which the AVX2 version holds in one register (and the
// default one in two), for the register tiles of the dense kernels: a tile
// keeps eight independent sums in registers, enough to hide the latency of
// the fused multiply-add, where one chain of sums would wait on every add.
// The tiles are inlined into each version of a kernel, so that they are
// compiled for its processor.
// (GCC notes that the default version passes them otherwise than the AVX2
// one would; they are only passed within inlined tiles.)
#pragma GCC diagnostic ignored "-Wpsabi"
typedef double four __attribute__((vector_size(32)));

ITROVAX_TILE four load4(const double* p) {
  four v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

ITROVAX_TILE void store4(double* p, four v) { std::memcpy(p, &v, sizeof v); }

ITROVAX_TILE four splat(double x) { return four{x, x, x, x}; }

inline Block to_block(const arma::mat& X) {
  Block B(X.n_rows, X.n_cols);
  for_row_blocks(X.n_rows, X.n_cols, [&](arma::uword, arma::uword begin, arma::uword end) {
    for (arma::uword c = 0; c < X.n_cols; ++c)
      for (arma::uword i = begin; i < end; ++i) B.data[i * X.n_cols + c] = X(i, c);
  });
  return B;
}

inline arma::mat of_block(const Block& B) {
  arma::mat X(B.n, B.k);
  for_row_blocks(B.n, B.k, [&](arma::uword, arma::uword begin, arma::uword end) {
    for (arma::uword c = 0; c < B.k; ++c)
      for (arma::uword i = begin; i < end; ++i) X(i, c) = B.data[i * B.k + c];
  });
  return X;
}

// A P, one sweep over A for all the columns of P.
template <typename Operator>
arma::mat block_product(const Operator& A, const arma::mat& P) {
  Block Pb = to_block(P), Qb;
  std::vector<double> pq(P.n_cols);
  multiply_dot(A, Pb, Qb, pq.data());
  return of_block(Qb);
}

// M^{-1} R, column by column as M's block solve forms it.
inline arma::mat block_precondition(Preconditioner& M, const arma::mat& R) {
  Block Rb = to_block(R), Zb;
  std::vector<double> rz(R.n_cols);
  solve_dot(M, Rb, Zb, rz.data());
  return of_block(Zb);
}

// The Euclidean norm of every column, as norm_2 forms it.
inline arma::vec column_norms(const arma::mat& R) {
  arma::vec out(R.n_cols);
  for (arma::uword c = 0; c < R.n_cols; ++c)
    out[c] = norm_2(arma::vec(const_cast<double*>(R.colptr(c)), R.n_rows, false, true));
  return out;
}

// The orthonormalising combination of a block W from its Gram matrix W'W,
// by SVQB (Stathopoulos and Wu, 2002): D (D = diag(W'W)^{-1/2}) times the
// eigenvectors of D W'W D whose eigenvalues exceed drop times the largest,
// each scaled by lambda^{-1/2}, so that W C has orthonormal
// columns spanning W's numerically independent directions. spread gets the
// ratio of the largest eigenvalue kept to the smallest.
inline arma::mat svqb(const arma::mat& G, double drop, double& spread) {
  spread = 1.0;
  if (G.n_rows == 0) return arma::mat();
  arma::vec d = G.diag();
  for (double& v : d) v = v > 0.0 && std::isfinite(v) ? 1.0 / std::sqrt(v) : 0.0;
  const arma::mat S = arma::diagmat(d) * G * arma::diagmat(d);
  arma::vec lambda;
  arma::mat V;
  if (!S.is_finite() || !arma::eig_sym(lambda, V, 0.5 * (S + S.t()))) return arma::mat(G.n_rows, 0);
  const double largest = lambda.n_elem > 0 ? lambda.max() : 0.0;
  std::vector<arma::uword> keep;
  for (arma::uword j = lambda.n_elem; j-- > 0;)
    if (lambda[j] > drop * largest && lambda[j] > 0.0) keep.push_back(j);
  arma::mat C(G.n_rows, keep.size());
  for (arma::uword t = 0; t < keep.size(); ++t)
    C.col(t) = arma::diagmat(d) * V.col(keep[t]) / std::sqrt(lambda[keep[t]]);
  if (!keep.empty()) spread = largest / lambda[keep.back()];
  return C;
}

}  // namespace itrovax

#endif
