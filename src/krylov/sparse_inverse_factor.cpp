// The factorised sparse approximate inverse (FSAI; Kolotilina and
// Yeremin, SIAM J. Matrix Anal. Appl. 14, 1993) of a symmetric positive
// definite A: a lower triangular G on a given pattern that minimises
// ||I - G L||_F over it (L the Cholesky factor of A), scaled so that
// diag(G A G') = 1. Row i solves the small system A(J, J) g = e_i on its
// pattern J = {j <= i within `levels` edges of i in the graph of A} (one
// level: the lower triangle of A; two: that of A^2), then g /= sqrt(g_i). The rows are independent, and G A G' is a split of A by M =
// G^{-1} G^{-T} whose products are three sparse products on the kernels'
// threads, with none of the sequential triangular solves of IC(0).
#include "statistics.h"

#include <algorithm>
#include <cmath>

namespace itrovax {

namespace {

// a_jl from row j of A (its indices sorted), 0 where absent
double entry(const SparseRows& A, std::uint32_t j, std::uint32_t l) {
  const std::uint32_t* first = A.col_indices.data() + A.row_ptrs[j];
  const std::uint32_t* last = A.col_indices.data() + A.row_ptrs[j + 1];
  const std::uint32_t* at = std::lower_bound(first, last, l);
  return at != last && *at == l ? A.values[at - A.col_indices.data()] : 0.0;
}

// Row i's pattern into J: the columns j <= i within `levels` edges of i in
// the graph of A (levels 1: the entries of row i), in order, with i itself.
void row_pattern(const SparseRows& A, arma::uword i, int levels, std::vector<std::uint32_t>& J) {
  J.assign(1, static_cast<std::uint32_t>(i));
  std::size_t from = 0;
  for (int level = 0; level < levels; ++level) {
    const std::size_t to = J.size();
    for (std::size_t q = from; q < to; ++q) {
      const std::uint32_t r = J[q];
      for (std::uint32_t p = A.row_ptrs[r]; p < A.row_ptrs[r + 1]; ++p)
        if (A.values[p] != 0.0 && (level + 1 < levels || A.col_indices[p] <= i)) J.push_back(A.col_indices[p]);
    }
    from = to;
  }
  std::sort(J.begin(), J.end());
  J.erase(std::unique(J.begin(), J.end()), J.end());
  J.erase(std::upper_bound(J.begin(), J.end(), static_cast<std::uint32_t>(i)), J.end());
}

}  // namespace

SparseInverseFactor sparse_inverse_factor(const SparseRows& A, int levels, double most_per_row) {
  const arma::uword n = A.n_rows;
  for (arma::uword i = 0; i < n; ++i)
    for (std::uint32_t p = A.row_ptrs[i] + 1; p < A.row_ptrs[i + 1]; ++p)
      if (A.col_indices[p] <= A.col_indices[p - 1]) Rcpp::stop("the rows of 'Q' must have their columns in order");
  // the pattern's sizes, then its offsets; a pattern of A^levels above
  // most_per_row entries a row on average falls back to fewer levels
  std::vector<arma::uword> start(n + 1, 0);
  for (;; --levels) {
    for_blocks(n, [&](arma::uword, arma::uword begin, arma::uword end) {
      std::vector<std::uint32_t> J;
      for (arma::uword i = begin; i < end; ++i) {
        row_pattern(A, i, levels, J);
        start[i + 1] = J.size();
      }
    });
    for (arma::uword i = 0; i < n; ++i) start[i + 1] += start[i];
    if (levels == 1 || static_cast<double>(start[n]) <= most_per_row * static_cast<double>(n)) break;
  }
  const arma::uword nnz = start[n];
  // row i of G by the compressed columns of G' (its entries in order)
  arma::uvec columns(nnz), offsets(n + 1);
  arma::vec values(nnz);
  for (arma::uword i = 0; i <= n; ++i) offsets(i) = start[i];
  std::vector<long long> failed(n, -1);
  for_blocks(n, [&](arma::uword, arma::uword begin, arma::uword end) {
    std::vector<std::uint32_t> J;
    std::vector<double> C, g;
    for (arma::uword i = begin; i < end; ++i) {
      row_pattern(A, i, levels, J);
      const std::size_t m = J.size();
      if (entry(A, static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(i)) == 0.0) {
        failed[i] = static_cast<long long>(i);
        continue;
      }
      // the Cholesky factor C of A(J, J), lower, by rows
      C.assign(m * m, 0.0);
      bool positive = true;
      for (std::size_t r = 0; r < m && positive; ++r)
        for (std::size_t c = 0; c <= r; ++c) {
          double sum = entry(A, J[r], J[c]);
          for (std::size_t t = 0; t < c; ++t) sum -= C[r * m + t] * C[c * m + t];
          if (c == r) {
            if (!(sum > 0.0)) {
              positive = false;
              break;
            }
            C[r * m + r] = std::sqrt(sum);
          } else {
            C[r * m + c] = sum / C[c * m + c];
          }
        }
      if (!positive) {
        failed[i] = static_cast<long long>(i);
        continue;
      }
      // A(J, J) g = e_m: C y = e_m gives y = e_m / C_mm, then C' g = y
      g.assign(m, 0.0);
      g[m - 1] = 1.0 / C[(m - 1) * m + m - 1];
      for (std::size_t r = m; r-- > 0;) {
        double sum = g[r];
        for (std::size_t t = r + 1; t < m; ++t) sum -= C[t * m + r] * g[t];
        g[r] = sum / C[r * m + r];
      }
      const double scale = 1.0 / std::sqrt(g[m - 1]);
      for (std::size_t r = 0; r < m; ++r) {
        columns(start[i] + r) = J[r];
        values(start[i] + r) = g[r] * scale;
      }
    }
  });
  for (arma::uword i = 0; i < n; ++i)
    if (failed[i] >= 0)
      Rcpp::stop("'Q' is not positive definite: its principal submatrix on the pattern of row %.0f of the sparse "
                 "approximate inverse factor has no Cholesky factor",
                 static_cast<double>(i + 1));
  const arma::sp_mat Gt(columns, offsets, values, n, n);
  SparseInverseFactor out;
  out.levels = levels;
  out.rows = SparseRows::of_transpose(Gt);
  out.transposed = SparseRows(Gt);
  return out;
}

}  // namespace itrovax
