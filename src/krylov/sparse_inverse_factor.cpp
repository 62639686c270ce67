// The factorised sparse approximate inverse (FSAI; Kolotilina and
// Yeremin, SIAM J. Matrix Anal. Appl. 14, 1993) of a symmetric positive
// definite A: a lower triangular G with the pattern of A's lower triangle
// that minimises ||I - G L||_F over that pattern (L the Cholesky factor of
// A), scaled so that diag(G A G') = 1. Row i solves the small system
// A(J, J) g = e_i on its pattern J = {j <= i : a_ij != 0}, then g /=
// sqrt(g_i). The rows are independent, and G A G' is a split of A by M =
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

}  // namespace

SparseInverseFactor sparse_inverse_factor(const SparseRows& A) {
  const arma::uword n = A.n_rows;
  // the pattern: row i's columns j <= i with a nonzero entry, in order
  std::vector<arma::uword> start(n + 1, 0);
  for (arma::uword i = 0; i < n; ++i) {
    arma::uword count = 0;
    for (std::uint32_t p = A.row_ptrs[i]; p < A.row_ptrs[i + 1]; ++p)
      count += A.col_indices[p] <= i && A.values[p] != 0.0;
    start[i + 1] = start[i] + count;
  }
  for (arma::uword i = 0; i < n; ++i)
    for (std::uint32_t p = A.row_ptrs[i] + 1; p < A.row_ptrs[i + 1]; ++p)
      if (A.col_indices[p] <= A.col_indices[p - 1]) Rcpp::stop("the rows of 'Q' must have their columns in order");
  const arma::uword nnz = start[n];
  arma::umat locations(2, nnz);
  arma::vec values(nnz);
  std::vector<long long> failed(n, -1);
  for_blocks(n, [&](arma::uword, arma::uword begin, arma::uword end) {
    std::vector<std::uint32_t> J;
    std::vector<double> C, g;
    for (arma::uword i = begin; i < end; ++i) {
      J.clear();
      for (std::uint32_t p = A.row_ptrs[i]; p < A.row_ptrs[i + 1]; ++p)
        if (A.col_indices[p] <= i && A.values[p] != 0.0) J.push_back(A.col_indices[p]);
      const std::size_t m = J.size();
      if (m == 0 || J.back() != i) {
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
        locations(0, start[i] + r) = i;
        locations(1, start[i] + r) = J[r];
        values(start[i] + r) = g[r] * scale;
      }
    }
  });
  for (arma::uword i = 0; i < n; ++i)
    if (failed[i] >= 0)
      Rcpp::stop("'Q' is not positive definite: its principal submatrix on the pattern of row %.0f (the "
                 "columns j <= i with an entry) has no Cholesky factor",
                 static_cast<double>(i + 1));
  const arma::sp_mat G(locations, values, n, n);
  SparseInverseFactor out;
  out.rows = SparseRows(G);
  out.transposed = SparseRows::of_transpose(G);
  return out;
}

}  // namespace itrovax
