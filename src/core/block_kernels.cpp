// Kernels on row-interleaved blocks of vectors (see block_kernels.h). Each
// loop over the rows of a block mirrors the loop of its one-vector kernel,
// with the work on one entry done for every column in turn.
#include "block_kernels.h"
#include "itrovax.h"

#include <algorithm>

namespace itrovax {

Block Block::unset(arma::uword n, arma::uword k) {
  Block B;
  B.reshape(n, k);
  return B;
}

void Block::reshape(arma::uword rows, arma::uword columns) {
  n = rows;
  k = columns;
  data.resize(rows * columns);
}

arma::vec Block::column(arma::uword c) const {
  arma::vec v(n);
  double* out = v.memptr();
  const double* in = data.data();
  const arma::uword width = k;
  for_row_blocks(n, 1, [=](arma::uword, arma::uword begin, arma::uword end) {
    for (arma::uword i = begin; i < end; ++i) out[i] = in[i * width + c];
  });
  return v;
}

void Block::set_column(arma::uword c, const arma::vec& v) {
  arma::arma_assert_same_size(n, arma::uword(1), v.n_elem, arma::uword(1), "addition");
  const double* in = v.memptr();
  double* out = data.data();
  const arma::uword width = k;
  for_row_blocks(n, 1, [=](arma::uword, arma::uword begin, arma::uword end) {
    for (arma::uword i = begin; i < end; ++i) out[i * width + c] = in[i];
  });
}

Block Block::columns(const std::vector<arma::uword>& keep) const {
  Block out = unset(n, keep.size());
  const arma::uword width = keep.size();
  for_row_blocks(n, width, [&](arma::uword, arma::uword begin, arma::uword end) {
    for (arma::uword i = begin; i < end; ++i)
      for (arma::uword c = 0; c < width; ++c) out.data[i * width + c] = data[i * k + keep[c]];
  });
  return out;
}

void copy_block(const Block& from, Block& to) {
  to.reshape(from.n, from.k);
  const double* in = from.data.data();
  double* out = to.data.data();
  const arma::uword k = from.k;
  for_row_blocks(from.n, k, [=](arma::uword, arma::uword begin, arma::uword end) {
    std::copy(in + begin * k, in + end * k, out + begin * k);
  });
}

void require_block_memory(arma::uword n, arma::uword k, int vectors, const char* method) {
  const double bytes = static_cast<double>(vectors) * static_cast<double>(n) * static_cast<double>(k) * sizeof(double);
  require_memory(bytes, std::string("method \"") + method + "\" with k = " + std::to_string(k) +
                            " right-hand sides of " + std::to_string(n) + " rows");
}

static void check_product(arma::uword rows, arma::uword cols, const Block& P, Block& Q) {
  arma::arma_assert_mul_size(rows, cols, P.n, arma::uword(1), "matrix multiplication");
  if (rows != P.n) arma::arma_stop_logic_error("dot(): objects must have the same number of elements");
  if (Q.n != rows || Q.k != P.k) Q.reshape(rows, P.k);
}

// Row i of Q is the sum over the entries a of row i of A of a times the row
// of P that a's column names, each column summed in the order of the row;
// p'q is multiply_dots' w'q with w = p.
void multiply_dot(const SparseRows& A, const Block& P, Block& Q, double* pq) {
  multiply_dots(A, P, Q, P, pq, nullptr);
}

// Tasks of 256 rows of Q, each summing A(i, j) P(j, :) over the columns j of
// A in order, as the one-vector dense product does; then p'q per column.
void multiply_dot(const arma::mat& A, const Block& P, Block& Q, double* pq) {
  check_product(A.n_rows, A.n_cols, P, Q);
  const arma::uword n = A.n_rows, m = A.n_cols, k = P.k;
  const double* a = A.memptr();
  const double* in = P.data.data();
  double* out = Q.data.data();
  std::fill(Q.data.begin(), Q.data.end(), 0.0);
  const arma::uword rows = 256;
  const long long tasks = static_cast<long long>((n + rows - 1) / rows);
  const int threads = std::min(region_threads(n * m * std::max<arma::uword>(k, 1)), static_cast<int>(std::max(tasks, 1LL)));
#pragma omp parallel for schedule(static) num_threads(threads) if (threads > 1)
  for (long long t = 0; t < tasks; ++t) {
    const arma::uword begin = static_cast<arma::uword>(t) * rows, end = std::min(n, begin + rows);
    for (arma::uword j = 0; j < m; ++j) {
      const double* col = a + j * n;
      const double* x = in + j * k;
      for (arma::uword i = begin; i < end; ++i) {
        const double aij = col[i];
        double* y = out + i * k;
#pragma omp simd
        for (arma::uword c = 0; c < k; ++c) y[c] += aij * x[c];
      }
    }
  }
  sum_row_blocks<1>(n, k, pq, [=](arma::uword begin, arma::uword end, double* s) {
    for (arma::uword i = begin; i < end; ++i)
#pragma omp simd
      for (arma::uword c = 0; c < k; ++c) s[c] += in[i * k + c] * out[i * k + c];
  });
}

// y = row i of A times the block in (k columns), each column summed in
// the order of the row.
static inline void row_product(const SparseRows& A, arma::uword i, const double* in, arma::uword k, double* y) {
  std::fill(y, y + k, 0.0);
  for (arma::uword e = A.row_ptrs[i]; e < A.row_ptrs[i + 1]; ++e) {
    const double a = A.values[e];
    const double* x = in + static_cast<arma::uword>(A.col_indices[e]) * k;
#pragma omp simd
    for (arma::uword c = 0; c < k; ++c) y[c] += a * x[c];
  }
}

// Each row's sum over A's row in the order of the row, then w'q (and q'q)
// row by row within each fixed block, as multiply_rows sums them.
void multiply_dots(const SparseRows& A, const Block& P, Block& Q, const Block& W, double* wq, double* qq) {
  check_product(A.n_rows, A.n_cols, P, Q);
  if (W.n != A.n_rows || W.k != P.k) arma::arma_stop_logic_error("dot(): objects must have the same number of elements");
  const arma::uword k = P.k;
  const SparseRows* rows = &A;  // (the lambda copies what it captures)
  const double* in = P.data.data();
  const double* w = W.data.data();
  double* out = Q.data.data();
  const bool squares = qq != nullptr;
  thread_local std::vector<double> totals;
  totals.resize(2 * k);
  sum_row_blocks<2>(A.n_rows, k, totals.data(), [=](arma::uword begin, arma::uword end, double* s) {
    for (arma::uword i = begin; i < end; ++i) {
      double* y = out + i * k;
      row_product(*rows, i, in, k, y);
      const double* wi = w + i * k;
#pragma omp simd
      for (arma::uword c = 0; c < k; ++c) {
        s[2 * c] += wi[c] * y[c];
        if (squares) s[2 * c + 1] += y[c] * y[c];
      }
    }
  });
  for (arma::uword c = 0; c < k; ++c) {
    wq[c] = totals[2 * c];
    if (squares) qq[c] = totals[2 * c + 1];
  }
}

// The product as multiply_dot forms it, then the sums row by row within
// each fixed block, as product_sums forms them.
void multiply_dots(const arma::mat& A, const Block& P, Block& Q, const Block& W, double* wq, double* qq) {
  std::vector<double> pq(P.k);
  multiply_dot(A, P, Q, pq.data());
  if (W.n != Q.n || W.k != Q.k) arma::arma_stop_logic_error("dot(): objects must have the same number of elements");
  const arma::uword k = P.k;
  const double* w = W.data.data();
  const double* q = Q.data.data();
  std::vector<double> totals(2 * k);
  sum_row_blocks<2>(Q.n, k, totals.data(), [=](arma::uword begin, arma::uword end, double* s) {
    for (arma::uword i = begin; i < end; ++i)
#pragma omp simd
      for (arma::uword c = 0; c < k; ++c) {
        s[2 * c] += w[i * k + c] * q[i * k + c];
        s[2 * c + 1] += q[i * k + c] * q[i * k + c];
      }
  });
  for (arma::uword c = 0; c < k; ++c) {
    wq[c] = totals[2 * c];
    if (qq != nullptr) qq[c] = totals[2 * c + 1];
  }
}

void xpby(const Block& Z, const double* beta, Block& P) {
  const arma::uword k = P.k;
  const double* zp = Z.data.data();
  double* pp = P.data.data();
  for_row_blocks(P.n, k, [=](arma::uword, arma::uword begin, arma::uword end) {
    for (arma::uword i = begin; i < end; ++i)
#pragma omp simd
      for (arma::uword c = 0; c < k; ++c) pp[i * k + c] = zp[i * k + c] + beta[c] * pp[i * k + c];
  });
}

arma::uword row_band(const SparseRows& A) {
  const std::uint32_t* rp = A.row_ptrs.data();
  const std::uint32_t* ci = A.col_indices.data();
  std::vector<arma::uword> widest(block_count(A.n_rows), 0);
  for_row_blocks(A.n_rows, 1, [&](arma::uword blk, arma::uword begin, arma::uword end) {
    arma::uword w = 0;
    for (arma::uword i = begin; i < end; ++i)
      for (std::uint32_t e = rp[i]; e < rp[i + 1]; ++e) {
        const arma::uword j = ci[e];
        w = std::max(w, j > i ? j - i : i - j);
      }
    widest[blk] = w;
  });
  return widest.empty() ? 0 : *std::max_element(widest.begin(), widest.end());
}

// Thread t owns a contiguous run of the fixed blocks of rows. Rows within
// `band` of either end of its run are read by its neighbours' products:
// it updates those before a barrier, and its other rows in a wavefront
// `band` rows ahead of the row whose product it forms. Every row of P is
// updated once, before any product reads it; the products and the sums
// p'q per block are those of multiply_dots(), added in block order.
void xpby_multiply_dot(const SparseRows& A, arma::uword band, const Block& Z, const double* beta, Block& P,
                       Block& Q, double* pq) {
  const arma::uword n = A.n_rows, k = P.k, blocks = block_count(n);
  const int threads = std::min<long long>(region_threads(n * std::max<arma::uword>(k, 1)),
                                          static_cast<long long>(std::max<arma::uword>(blocks, 1)));
  // (a band as wide as a thread's rows, or one whose rows of P would not
  // stay in cache, gains nothing)
  const arma::uword rows_each = blocks / static_cast<arma::uword>(threads) * block_size;
  if (threads <= 1 || A.n_rows != A.n_cols || Z.n != n || P.n != n || Z.k != k || band == 0 ||
      2 * band > rows_each || band * k * sizeof(double) > (arma::uword(1) << 22)) {
    xpby(Z, beta, P);
    multiply_dot(A, P, Q, pq);
    return;
  }
  check_product(n, A.n_cols, P, Q);
  const double* zp = Z.data.data();
  double* pp = P.data.data();
  double* out = Q.data.data();
  thread_local std::vector<double> partial;
  partial.assign(k * blocks, 0.0);
  double* sums = partial.data();
  const auto update = [=](arma::uword from, arma::uword to) {
    for (arma::uword i = from; i < to; ++i)
#pragma omp simd
      for (arma::uword c = 0; c < k; ++c) pp[i * k + c] = zp[i * k + c] + beta[c] * pp[i * k + c];
  };
#pragma omp parallel num_threads(threads)
  {
    const arma::uword t = static_cast<arma::uword>(thread_number()), team = static_cast<arma::uword>(threads);
    const arma::uword b0 = blocks * t / team, b1 = blocks * (t + 1) / team;
    const arma::uword r0 = b0 * block_size, r1 = std::min(n, b1 * block_size);
    const arma::uword head = std::min(r1, r0 + band), tail = std::max(head, r1 > band ? r1 - band : 0);
    update(r0, head);
    update(tail, r1);
#pragma omp barrier
    arma::uword ready = head;
    for (arma::uword blk = b0; blk < b1; ++blk) {
      const arma::uword begin = blk * block_size, end = std::min(n, begin + block_size);
      const arma::uword needed = std::min(tail, end + band);
      if (needed > ready) {
        update(ready, needed);
        ready = needed;
      }
      double* s = sums + blk * k;
      for (arma::uword i = begin; i < end; ++i) {
        double* y = out + i * k;
        row_product(A, i, pp, k, y);
        const double* wi = pp + i * k;
#pragma omp simd
        for (arma::uword c = 0; c < k; ++c) s[c] += wi[c] * y[c];
      }
    }
  }
  std::fill(pq, pq + k, 0.0);
  for (arma::uword blk = 0; blk < blocks; ++blk)
    for (arma::uword c = 0; c < k; ++c) pq[c] += sums[blk * k + c];
}

// Rows in pairs, the squares of the first of a pair in one partial sum and
// of the second in another, as update_iterate sums them.
void update_iterate(Block& X, Block& R, const Block& P, const Block& Q, const double* alpha, double* rr) {
  const arma::uword k = X.k;
  double* px = X.data.data();
  double* pr = R.data.data();
  const double* pp = P.data.data();
  const double* pq = Q.data.data();
  sum_row_blocks<1>(X.n, k, rr, [=](arma::uword begin, arma::uword end, double* s) {
    thread_local std::vector<double> second;
    second.assign(k, 0.0);
    arma::uword i = begin;
    const auto step = [=](arma::uword row, double* sums) {
#pragma omp simd
      for (arma::uword c = 0; c < k; ++c) {
        const arma::uword e = row * k + c;
        px[e] += alpha[c] * pp[e];
        pr[e] -= alpha[c] * pq[e];
        sums[c] += pr[e] * pr[e];
      }
    };
    for (; i + 2 <= end; i += 2) {
      step(i, s);
      step(i + 1, second.data());
    }
    for (; i < end; ++i) step(i, s);
#pragma omp simd
    for (arma::uword c = 0; c < k; ++c) s[c] = s[c] + second[c];
  });
}

void self_dots(const Block& V, double* vv) { column_dots(V, V, vv); }

// Four partial sums by the row's position modulo 4 (row_dots()).
void column_dots(const Block& V, const Block& Z, double* vz) {
  if (V.n != Z.n || V.k != Z.k) arma::arma_stop_logic_error("dot(): objects must have the same number of elements");
  const arma::uword k = V.k;
  const double* pv = V.data.data();
  const double* pz = Z.data.data();
  sum_row_blocks<1>(V.n, k, vz, [=](arma::uword begin, arma::uword end, double* s) {
    thread_local std::vector<double> part;
    part.resize(4 * k);
    row_dots(pv, pz, k, begin, end, s, part.data());
  });
}

void divide_dot(const Block& V, const arma::vec& d, Block& Z, double* vz) {
  if (d.n_elem != V.n) arma::arma_stop_logic_error("dot(): objects must have the same number of elements");
  if (Z.n != V.n || Z.k != V.k) Z.reshape(V.n, V.k);
  const arma::uword k = V.k;
  const double* in = V.data.data();
  const double* dp = d.memptr();
  double* out = Z.data.data();
  sum_row_blocks<1>(V.n, k, vz, [=](arma::uword begin, arma::uword end, double* s) {
    for (arma::uword i = begin; i < end; ++i)
#pragma omp simd
      for (arma::uword c = 0; c < k; ++c) {
        const arma::uword e = i * k + c;
        out[e] = in[e] / dp[i];
        s[c] += in[e] * out[e];
      }
  });
}

void solve_dot(Preconditioner& M, const Block& V, Block& Z, double* vz) { M.solve_dot_block(V, Z, vz); }

// Each column's z starts from that column of Z, as a one-column solve hands
// its z from pass to pass (zeros at first).
void Preconditioner::solve_dot_block(const Block& V, Block& Z, double* vz) {
  if (Z.n != V.n || Z.k != V.k) Z = Block(V.n, V.k);
  for (arma::uword c = 0; c < V.k; ++c) {
    arma::vec z = Z.column(c);
    vz[c] = solve_dot(V.column(c), z);
    Z.set_column(c, z);
  }
}

void IdentityPreconditioner::solve_dot_block(const Block& V, Block& Z, double* vz) {
  if (V.n != n_) return Preconditioner::solve_dot_block(V, Z, vz);
  Z = V;
  self_dots(V, vz);
}

}  // namespace itrovax
