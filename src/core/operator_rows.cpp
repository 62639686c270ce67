// A sparse A held by its rows: the conversion from compressed columns, the
// transpose, and the row-wise products.
#include "operators.h"

#include <algorithm>
#include <cstring>

namespace itrovax {

// The compressed rows of A by a counting sort of its compressed columns.
SparseRows::SparseRows(const arma::sp_mat& A) : n_rows(A.n_rows), n_cols(A.n_cols) {
  transpose_compressed(A.n_cols, A.n_rows, A.col_ptrs, A.row_indices, A.values, row_ptrs, col_indices,
                       values, "columns");
}

SparseRows::SparseRows(arma::sp_mat&& A) : SparseRows(static_cast<const arma::sp_mat&>(A)) { A.reset(); }

namespace {

// Whether the rows of A, formed from its compressed columns p, i, x, are
// those columns bit for bit: then A is symmetric. One streaming pass over
// both, where looking up each entry's mirror a_ji would go to a random
// column of an unstructured A, at about twice the cost of the counting sort.
bool rows_are_columns(const SparseRows& A, const int* p, const int* i, const double* x) {
  const std::uint32_t* rp = A.row_ptrs.data();
  const std::uint32_t* ci = A.col_indices.data();
  const double* v = A.values.data();
  const double differs = sum_blocks<1>(A.n_rows, [=](arma::uword begin, arma::uword end, double* s) {
    for (arma::uword r = begin; r < end; ++r)
      if (rp[r + 1] != static_cast<std::uint32_t>(p[r + 1])) {
        s[0] = 1.0;
        return;
      }
    const arma::uword first = rp[begin], last = rp[end];
    for (arma::uword k = first; k < last; ++k)
      if (ci[k] != static_cast<std::uint32_t>(i[k])) {
        s[0] = 1.0;
        return;
      }
    if (std::memcmp(v + first, x + first, (last - first) * sizeof(double)) != 0) s[0] = 1.0;
  })[0];
  return differs == 0.0;
}

// A strong 64-bit mix (the finaliser of splitmix64): nearby inputs give
// unrelated outputs.
inline std::uint64_t mix64(std::uint64_t z) {
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

// Whether 64 entries spread over A have their mirrors a_ji, bit for bit,
// looked up directly: a nonsymmetric A nearly always shows it here, before
// the whole pass below.
bool sampled_mirrors_match(arma::uword n, const int* p, const int* i, const double* x) {
  const arma::uword nnz = static_cast<arma::uword>(p[n]);
  for (arma::uword s = 0; s < 64 && nnz > 0; ++s) {
    const arma::uword k = nnz * (2 * s + 1) / 128;
    const arma::uword col = static_cast<arma::uword>(std::upper_bound(p, p + n + 1, static_cast<int>(k)) - p) - 1;
    const int* first = i + p[i[k]];
    const int* last = i + p[i[k] + 1];
    const int* at = std::lower_bound(first, last, static_cast<int>(col));
    if (at == last || *at != static_cast<int>(col) || std::memcmp(x + (at - i), x + k, sizeof(double)) != 0)
      return false;
  }
  return true;
}

// Whether the entries (i, j, a_ij) given by compressed columns are those
// of A' bit for bit, judged in one streaming pass without forming A': for
// each of two unrelated hashes h, the sum over the stored entries of
// h(i, j, a_ij) against that of h(j, i, a_ij). A symmetric A gives equal
// sums; any other A gives equal sums with a probability of about 2^-128
// (each differing entry adds a difference of unrelated 64-bit words).
// Unsigned sums wrap, so their order, and so the thread count, does not
// matter. Far cheaper than the counting sort on an unstructured A, whose
// scattered writes dominate its conversion.
bool columns_mirror_rows(arma::uword n, const int* p, const int* i, const double* x) {
  std::vector<std::uint64_t> partial(4 * block_count(n), 0);
  std::uint64_t* out = partial.data();
  for_blocks(n, [=](arma::uword blk, arma::uword begin, arma::uword end) {
    std::uint64_t s[4] = {0, 0, 0, 0};
    for (arma::uword j = begin; j < end; ++j)
      for (int k = p[j]; k < p[j + 1]; ++k) {
        std::uint64_t bits;
        std::memcpy(&bits, x + k, sizeof bits);
        const std::uint64_t row = static_cast<std::uint32_t>(i[k]), col = j;
        const std::uint64_t value1 = mix64(bits ^ 0x9e3779b97f4a7c15ULL), value2 = mix64(bits + 0x632be59bd9b4e019ULL);
        s[0] += mix64(((row << 32) | col) ^ value1);
        s[1] += mix64(((col << 32) | row) ^ value1);
        s[2] += mix64(((row << 32) | col) + value2);
        s[3] += mix64(((col << 32) | row) + value2);
      }
    for (int c = 0; c < 4; ++c) out[4 * blk + c] = s[c];
  });
  std::uint64_t total[4] = {0, 0, 0, 0};
  for (arma::uword blk = 0; blk < block_count(n); ++blk)
    for (int c = 0; c < 4; ++c) total[c] += out[4 * blk + c];
  return total[0] == total[1] && total[2] == total[3];
}

}  // namespace

SparseRows rows_of_columns(arma::uword n_rows, arma::uword n_cols, const int* p, const int* i,
                           const double* x, bool* symmetric, std::shared_ptr<const void> keeper) {
  SparseRows A;
  A.n_rows = n_rows;
  A.n_cols = n_cols;
  // the rows are the columns: a view of them (the indices are non-negative
  // ints, the same bits as their unsigned form)
  const auto view_columns = [&]() {
    const arma::uword nnz = static_cast<arma::uword>(p[n_cols]);
    A.row_ptrs = RowArray<std::uint32_t>(reinterpret_cast<const std::uint32_t*>(p), n_rows + 1, keeper);
    A.col_indices = RowArray<std::uint32_t>(reinterpret_cast<const std::uint32_t*>(i), nnz, keeper);
    A.values = RowArray<double>(x, nnz, keeper);
  };
  if (n_rows == n_cols && keeper != nullptr && sampled_mirrors_match(n_cols, p, i, x) &&
      columns_mirror_rows(n_cols, p, i, x)) {
    // symmetric, and no counting sort runs
    if (symmetric != nullptr) *symmetric = true;
    view_columns();
    return A;
  }
  transpose_compressed(n_cols, n_rows, p, i, x, A.row_ptrs, A.col_indices, A.values, "columns");
  const bool same = n_rows == n_cols && (symmetric != nullptr || keeper != nullptr) && rows_are_columns(A, p, i, x);
  if (symmetric != nullptr) *symmetric = same;
  // (a view replaces the sorted copy)
  if (same && keeper != nullptr) view_columns();
  return A;
}

SparseRows SparseRows::of_transpose(const arma::sp_mat& A) {
  if (A.n_rows > UINT32_MAX) Rcpp::stop("a sparse matrix with more than 2^32 - 1 rows is not supported");
  if (A.n_nonzero > UINT32_MAX)
    Rcpp::stop("a sparse matrix with more than %.0f stored entries is not supported", static_cast<double>(UINT32_MAX));
  SparseRows T;
  T.n_rows = A.n_cols;
  T.n_cols = A.n_rows;
  T.row_ptrs.assign(A.col_ptrs, A.col_ptrs + A.n_cols + 1);
  T.col_indices.resize(A.n_nonzero);
  T.values.resize(A.n_nonzero);
  const arma::uword* ri = A.row_indices;
  const double* v = A.values;
  std::uint32_t* ci = T.col_indices.data();
  double* tv = T.values.data();
  for_blocks(A.n_nonzero, [=](arma::uword, arma::uword begin, arma::uword end) {
    for (arma::uword k = begin; k < end; ++k) {
      ci[k] = static_cast<std::uint32_t>(ri[k]);
      tv[k] = v[k];
    }
  });
  return T;
}

SparseRows transpose(const SparseRows& A) {
  SparseRows T;
  T.n_rows = A.n_cols;
  T.n_cols = A.n_rows;
  transpose_compressed(A.n_rows, A.n_cols, A.row_ptrs.data(), A.col_indices.data(), A.values.data(),
                       T.row_ptrs, T.col_indices, T.values, "rows");
  return T;
}

// y = A x, one dot product per row of A, blocks of rows shared between
// threads. With sums > 0 the same sweep also accumulates w'y and, with
// sums = 2, y'y, while y(i) is at hand.
template <int sums>
static std::array<double, 2> multiply_rows(const SparseRows& A, const arma::vec& x, arma::vec& y,
                                           const arma::vec* w) {
  arma::arma_assert_mul_size(A.n_rows, A.n_cols, x.n_rows, x.n_cols, "matrix multiplication");
  if (sums > 0 && A.n_rows != w->n_elem)
    arma::arma_stop_logic_error("dot(): objects must have the same number of elements");
  y.set_size(A.n_rows);
  const std::uint32_t* rp = A.row_ptrs.data();
  const std::uint32_t* ci = A.col_indices.data();
  const double* v = A.values.data();
  const double* in = x.memptr();
  const double* wp = sums > 0 ? w->memptr() : nullptr;
  double* out = y.memptr();
  const auto total = sum_blocks<2>(A.n_rows, [=](arma::uword begin, arma::uword end, double* s) {
    double wy = 0.0, yy = 0.0;
    for (arma::uword i = begin; i < end; ++i) {
      double sum = 0.0;
      for (arma::uword k = rp[i]; k < rp[i + 1]; ++k) sum += v[k] * in[ci[k]];
      out[i] = sum;
      if (sums > 0) wy += wp[i] * sum;
      if (sums > 1) yy += sum * sum;
    }
    s[0] = wy;
    s[1] = yy;
  });
  return {total[0], total[1]};
}

void multiply(const SparseRows& A, const arma::vec& x, arma::vec& y) { multiply_rows<0>(A, x, y, nullptr); }

double residual_of_rows(const SparseRows& A, const double* b, const double* x, double* r) {
  const std::uint32_t* rp = A.row_ptrs.data();
  const std::uint32_t* ci = A.col_indices.data();
  const double* v = A.values.data();
  return sum_blocks<1>(A.n_rows, [=](arma::uword begin, arma::uword end, double* s) {
    double rr = 0.0;
    for (arma::uword i = begin; i < end; ++i) {
      double sum = 0.0;
      for (arma::uword k = rp[i]; k < rp[i + 1]; ++k) sum += v[k] * x[ci[k]];
      r[i] = b[i] - sum;
      rr += r[i] * r[i];
    }
    s[0] = rr;
  })[0];
}

double multiply_dot(const SparseRows& A, const arma::vec& p, arma::vec& q) {
  return multiply_rows<1>(A, p, q, &p)[0];
}
double multiply_dot(const SparseRows& A, const arma::vec& p, arma::vec& q, const arma::vec& w) {
  return multiply_rows<1>(A, p, q, &w)[0];
}
std::array<double, 2> multiply_dots(const SparseRows& A, const arma::vec& p, arma::vec& q, const arma::vec& w) {
  return multiply_rows<2>(A, p, q, &w);
}

}  // namespace itrovax
