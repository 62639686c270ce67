// Kernels on a block of k vectors at once, for solving A X = B with many
// right-hand sides: products of A with k vectors in one sweep over A, and
// the vector updates and reductions of the Krylov methods for every column.
//
// Storage: row-interleaved, entry (i, c) of the n x k block at i * k + c.
// A row of A then gathers the k entries of each x_j it reads from one run of
// memory (one cache line for k <= 8), and its indices and values are read
// once for all k columns. Measured on the 2D Poisson matrix of 10^6 rows
// (five entries a row), 8 threads, against k products one after another:
// k = 8 took 2.8 ms against 4.2 ms, k = 32 7.6 ms against 19.9 ms; column
// blocks (each column contiguous, each row of A read once for all of them)
// took 5.0 ms and 17.3 ms, since every stencil row then gathers from k
// separate streams and the prefetchers lose track; column groups of 4 read A
// k / 4 times and took 4.5 ms and 13.7 ms.
//
// Each column's sums are formed in exactly the order that the one-vector
// kernel of kernels.h forms them for that column alone: the same blocks of
// block_size rows, the same partial sums inside a block, added in block
// order. So a column of a batch gets the same bits as the solve of that
// column by itself, at any thread count.
#ifndef ITROVAX_BLOCK_KERNELS_H
#define ITROVAX_BLOCK_KERNELS_H

#include "operators.h"

#include <string>
#include <vector>

namespace itrovax {

class Preconditioner;

// n x k vectors, row-interleaved.
struct Block {
  Block() = default;
  Block(arma::uword n, arma::uword k) : n(n), k(k), data(n * k, 0.0) {}
  // n x k entries left unset, for a block that a threaded loop fills at
  // once: a serial zero fill of a block of 10^6 x 32 costs as much as a
  // sweep of the block kernels, and the threads' first touch places the
  // pages near them
  static Block unset(arma::uword n, arma::uword k);
  // the shape n x k, entries unset, keeping the storage when it shrinks
  // (as columns leave a batch)
  void reshape(arma::uword rows, arma::uword columns);
  double* row(arma::uword i) { return data.data() + i * k; }
  const double* row(arma::uword i) const { return data.data() + i * k; }
  // column c as a dense column, and a dense column written into column c
  arma::vec column(arma::uword c) const;
  void set_column(arma::uword c, const arma::vec& v);
  // the block of the columns keep (in that order) of this one
  Block columns(const std::vector<arma::uword>& keep) const;
  arma::uword n = 0, k = 0;
  filled_later<double> data;
};

// to = from, by threads.
void copy_block(const Block& from, Block& to);

// The memory check of a batch before its blocks are allocated: vectors
// blocks of n x k doubles; method names the solve in the message.
void require_block_memory(arma::uword n, arma::uword k, int vectors, const char* method);

// Runs body(blk, begin, end) for every block [begin, end) of block_size rows
// of [0, n), with the threads that n rows of k columns can feed.
template <typename Body>
void for_row_blocks(arma::uword n, arma::uword k, Body body) {
  const long long blocks = static_cast<long long>(block_count(n));
  const int threads = std::min<long long>(region_threads(n * std::max<arma::uword>(k, 1)), std::max(blocks, 1LL));
#pragma omp parallel for schedule(static) num_threads(threads) if (threads > 1)
  for (long long blk = 0; blk < blocks; ++blk) {
    const arma::uword begin = static_cast<arma::uword>(blk) * block_size;
    body(static_cast<arma::uword>(blk), begin, std::min(n, begin + block_size));
  }
}

// N sums per column over [0, n): body(begin, end, sums) writes the N partial
// sums of each column c of one block into sums[c * N + j]; the totals of a
// column add its blocks in order, into totals[c * N + j].
template <int N, typename Body>
void sum_row_blocks(arma::uword n, arma::uword k, double* totals, Body body) {
  thread_local std::vector<double> partial;
  const arma::uword per_block = static_cast<arma::uword>(N) * k;
  partial.assign(per_block * block_count(n), 0.0);
  double* out = partial.data();
  for_row_blocks(n, k, [&](arma::uword blk, arma::uword begin, arma::uword end) {
    body(begin, end, out + per_block * blk);
  });
  std::fill(totals, totals + per_block, 0.0);
  for (arma::uword blk = 0; blk < block_count(n); ++blk)
    for (arma::uword j = 0; j < per_block; ++j) totals[j] += out[per_block * blk + j];
}

// Q = A P and, per column, p'q (summed as multiply_dot sums it), for a
// sparse A by rows, a dense A, and an operator of R functions (one product
// per column).
void multiply_dot(const SparseRows& A, const Block& P, Block& Q, double* pq);
void multiply_dot(const arma::mat& A, const Block& P, Block& Q, double* pq);
void multiply_dot(const FunctionOperator& A, const Block& P, Block& Q, double* pq);

// Q = A P with, per column, w'q and (where qq is not null) q'q, summed as
// the one-vector multiply_dot with w and multiply_dots sum them.
void multiply_dots(const SparseRows& A, const Block& P, Block& Q, const Block& W, double* wq, double* qq);
void multiply_dots(const arma::mat& A, const Block& P, Block& Q, const Block& W, double* wq, double* qq);
void multiply_dots(const FunctionOperator& A, const Block& P, Block& Q, const Block& W, double* wq, double* qq);

// P = Z + beta_c P, column by column.
void xpby(const Block& Z, const double* beta, Block& P);
// xpby() and then multiply_dot(A, P, Q, pq), to the same bits. For a sparse
// A whose entries lie within `band` rows of the diagonal (row_band()), in
// one pass: each thread first updates the rows of P that its neighbours'
// products read, then the rest of its rows just ahead of its product, so
// that P is read back from the cache rather than from memory.
void xpby_multiply_dot(const SparseRows& A, arma::uword band, const Block& Z, const double* beta, Block& P,
                       Block& Q, double* pq);
template <typename Operator>
void xpby_multiply_dot(const Operator& A, arma::uword, const Block& Z, const double* beta, Block& P, Block& Q,
                       double* pq) {
  xpby(Z, beta, P);
  multiply_dot(A, P, Q, pq);
}
// The largest |i - j| of the entries a_ij of A (0 for other operators).
arma::uword row_band(const SparseRows& A);
template <typename Operator>
arma::uword row_band(const Operator&) {
  return 0;
}
// X += alpha_c P and R -= alpha_c Q in one sweep; rr[c] gets the sum of
// squares of column c of R, as update_iterate forms it.
void update_iterate(Block& X, Block& R, const Block& P, const Block& Q, const double* alpha, double* rr);
// Per column, v'v as dot_product forms it, and v'(v / d) with z = v / d as
// divide_dot forms it.
void self_dots(const Block& V, double* vv);
// Per column, v'z as dot_product forms it.
void column_dots(const Block& V, const Block& Z, double* vz);
// The sums of column_dots() over the rows [begin, end) of one fixed block
// of row-interleaved v and z with k columns, into s[c]: four partial sums
// by the row's position, as dot_range sums; part is 4 k entries of work.
inline void row_dots(const double* v, const double* z, arma::uword k, arma::uword begin, arma::uword end, double* s,
                     double* part) {
  std::fill(part, part + 4 * k, 0.0);
  double* s0 = part;
  double* s1 = s0 + k;
  double* s2 = s1 + k;
  double* s3 = s2 + k;
  arma::uword i = begin;
  for (; i + 4 <= end; i += 4)
#pragma omp simd
    for (arma::uword c = 0; c < k; ++c) {
      const arma::uword e = i * k + c;
      s0[c] += v[e] * z[e];
      s1[c] += v[e + k] * z[e + k];
      s2[c] += v[e + 2 * k] * z[e + 2 * k];
      s3[c] += v[e + 3 * k] * z[e + 3 * k];
    }
  for (; i < end; ++i)
#pragma omp simd
    for (arma::uword c = 0; c < k; ++c) s0[c] += v[i * k + c] * z[i * k + c];
#pragma omp simd
  for (arma::uword c = 0; c < k; ++c) s[c] = (s0[c] + s1[c]) + (s2[c] + s3[c]);
}
void divide_dot(const Block& V, const arma::vec& d, Block& Z, double* vz);

// Z = M^{-1} V column by column and the dots v'z: the preconditioner's own
// block solve (see Preconditioner::solve_dot_block).
void solve_dot(Preconditioner& M, const Block& V, Block& Z, double* vz);

}  // namespace itrovax

#endif
