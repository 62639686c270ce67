// Products with a dense and with a compressed-sparse-column A, and the
// measure of A's asymmetry.
#include "kernels.h"
#include "operators.h"

#include <algorithm>

namespace itrovax {

namespace {

// Each stored a_ij of compressed rows (or columns: A' has the asymmetry of
// A) meets its mirror a_ji, found by bisection in row j: a pair stored on
// both sides adds (a_ij - a_ji)^2 from each side, an entry without a stored
// mirror adds 2 a_ij^2 (the entries (i, j) and (j, i) of A - A'), so that
// the sum is ||A - A'||_F^2.
template <typename Offset, typename Index>
double compressed_asymmetry(arma::uword n, const Offset* ptr, const Index* idx, const double* val) {
  const auto sums = sum_blocks<2>(n, [&](arma::uword begin, arma::uword end, double* out) {
    double gap = 0.0, size = 0.0;
    for (arma::uword i = begin; i < end; ++i)
      for (Offset k = ptr[i]; k < ptr[i + 1]; ++k) {
        const Index j = idx[k];
        size += val[k] * val[k];
        const Index* first = idx + ptr[j];
        const Index* last = idx + ptr[j + 1];
        const Index* mirror = std::lower_bound(first, last, static_cast<Index>(i));
        if (mirror != last && *mirror == static_cast<Index>(i)) {
          const double d = val[k] - val[mirror - idx];
          gap += d * d;
        } else {
          gap += 2.0 * val[k] * val[k];
        }
      }
    out[0] = gap;
    out[1] = size;
  });
  return sums[1] > 0.0 ? std::sqrt(sums[0] / sums[1]) : 0.0;
}

}  // namespace

double relative_asymmetry(const SparseRows& A) {
  if (A.n_rows != A.n_cols) Rcpp::stop("'A' must be square");
  return compressed_asymmetry(A.n_rows, A.row_ptrs.data(), A.col_indices.data(), A.values.data());
}

double relative_asymmetry(const arma::sp_mat& A) {
  if (A.n_rows != A.n_cols) Rcpp::stop("'A' must be square");
  A.sync();
  return compressed_asymmetry(A.n_cols, A.col_ptrs, A.row_indices, A.values);
}

double relative_asymmetry(const arma::mat& A) {
  if (A.n_rows != A.n_cols) Rcpp::stop("'A' must be square");
  const arma::uword n = A.n_rows;
  const auto sums = sum_blocks<2>(n, [&](arma::uword begin, arma::uword end, double* out) {
    double gap = 0.0, size = 0.0;
    for (arma::uword j = begin; j < end; ++j)
      for (arma::uword i = 0; i < n; ++i) {
        const double a = A.at(i, j), d = a - A.at(j, i);
        gap += d * d;
        size += a * a;
      }
    out[0] = gap;
    out[1] = size;
  });
  return sums[1] > 0.0 ? std::sqrt(sums[0] / sums[1]) : 0.0;
}

// Column-oriented y = A x: one pass over the stored entries of A. The
// scatter into y is sequential (threads would race on its entries).
void multiply(const arma::sp_mat& A, const arma::vec& x, arma::vec& y) {
  arma::arma_assert_mul_size(A.n_rows, A.n_cols, x.n_rows, x.n_cols, "matrix multiplication");
  y.zeros(A.n_rows);
  const arma::uword* col_ptrs = A.col_ptrs;
  const arma::uword* row_indices = A.row_indices;
  const double* values = A.values;
  double* out = y.memptr();
  const double* in = x.memptr();
  for (arma::uword j = 0; j < A.n_cols; ++j) {
    const double xj = in[j];
    for (arma::uword k = col_ptrs[j]; k < col_ptrs[j + 1]; ++k) out[row_indices[k]] += values[k] * xj;
  }
}

// y = A' x: column j of A gives entry j of y as a dot product.
void multiply_transposed(const arma::sp_mat& A, const arma::vec& x, arma::vec& y) {
  arma::arma_assert_mul_size(A.n_cols, A.n_rows, x.n_rows, x.n_cols, "matrix multiplication");
  y.set_size(A.n_cols);
  const arma::uword* col_ptrs = A.col_ptrs;
  const arma::uword* row_indices = A.row_indices;
  const double* values = A.values;
  const double* in = x.memptr();
  double* out = y.memptr();
  for_blocks(A.n_cols, [=](arma::uword, arma::uword begin, arma::uword end) {
    for (arma::uword j = begin; j < end; ++j) {
      double sum = 0.0;
      for (arma::uword k = col_ptrs[j]; k < col_ptrs[j + 1]; ++k) sum += values[k] * in[row_indices[k]];
      out[j] = sum;
    }
  });
}

// Dense products: blocks of rows of y, each summing A(i, j) x(j) over the
// columns in order (so a block reads A column by column in contiguous
// runs); A' x one dot product per column.
void multiply(const arma::mat& A, const arma::vec& x, arma::vec& y) {
  arma::arma_assert_mul_size(A.n_rows, A.n_cols, x.n_rows, x.n_cols, "matrix multiplication");
  y.zeros(A.n_rows);
  const arma::uword n = A.n_rows, m = A.n_cols;
  const double* a = A.memptr();
  const double* in = x.memptr();
  double* out = y.memptr();
  // rows per task: enough entries of A per task to pay for a thread
  const arma::uword rows = 256;
  const long long tasks = static_cast<long long>((n + rows - 1) / rows);
  const int threads = std::min(region_threads(n * m), static_cast<int>(std::max(tasks, 1LL)));
#pragma omp parallel for schedule(static) num_threads(threads) if (threads > 1)
  for (long long t = 0; t < tasks; ++t) {
    const arma::uword begin = static_cast<arma::uword>(t) * rows, end = std::min(n, begin + rows);
    for (arma::uword j = 0; j < m; ++j) {
      const double xj = in[j];
      const double* col = a + j * n;
      for (arma::uword i = begin; i < end; ++i) out[i] += col[i] * xj;
    }
  }
}

void multiply_transposed(const arma::mat& A, const arma::vec& x, arma::vec& y) {
  arma::arma_assert_mul_size(A.n_cols, A.n_rows, x.n_rows, x.n_cols, "matrix multiplication");
  y.set_size(A.n_cols);
  const arma::uword n = A.n_rows, m = A.n_cols;
  const double* a = A.memptr();
  const double* in = x.memptr();
  double* out = y.memptr();
  const int threads = region_threads(n * m);
#pragma omp parallel for schedule(static) num_threads(threads) if (threads > 1)
  for (long long j = 0; j < static_cast<long long>(m); ++j) {
    // summed in order, as the rows of A' of a sparse A are
    const double* col = a + j * n;
    double sum = 0.0;
    for (arma::uword i = 0; i < n; ++i) sum += col[i] * in[i];
    out[j] = sum;
  }
}

double multiply_dot(const arma::mat& A, const arma::vec& p, arma::vec& q) { return multiply_dot(A, p, q, p); }

std::array<double, 2> multiply_dots(const arma::mat& A, const arma::vec& p, arma::vec& q, const arma::vec& w) {
  multiply(A, p, q);
  return product_sums(q, w);
}

std::array<double, 2> product_sums(const arma::vec& q, const arma::vec& w) {
  check_dot_size(w, q);
  const double* wp = w.memptr();
  const double* qp = q.memptr();
  return sum_blocks<2>(q.n_elem, [=](arma::uword begin, arma::uword end, double* s) {
    double wq = 0.0, qq = 0.0;
    for (arma::uword i = begin; i < end; ++i) {
      wq += wp[i] * qp[i];
      qq += qp[i] * qp[i];
    }
    s[0] = wq;
    s[1] = qq;
  });
}
double multiply_dot(const arma::mat& A, const arma::vec& p, arma::vec& q, const arma::vec& w) {
  return multiply_dots(A, p, q, w)[0];
}

// The largest |a_i|, block maxima combined in block order.
double max_abs(const arma::vec& a) {
  thread_local std::vector<double> block_max;
  block_max.assign(block_count(a.n_elem), 0.0);
  double* out = block_max.data();
  const double* pa = a.memptr();
  for_blocks(a.n_elem, [=](arma::uword blk, arma::uword begin, arma::uword end) {
    double m = 0.0;
    bool nan = false;
    for (arma::uword i = begin; i < end; ++i) {
      m = std::max(m, std::abs(pa[i]));
      nan = nan || std::isnan(pa[i]);
    }
    out[blk] = nan ? R_NaN : m;
  });
  double m = 0.0;
  for (double b : block_max) {
    if (std::isnan(b)) return b;
    m = std::max(m, b);
  }
  return m;
}

double scaled_norm(const arma::vec& a) {
  const double big = max_abs(a);
  if (big == 0.0 || !std::isfinite(big)) return big;
  const UnitScale unit(big);
  const double* pa = a.memptr();
  const double sum = sum_blocks<1>(a.n_elem, [=](arma::uword begin, arma::uword end, double* s) {
    double s0 = 0.0;
    for (arma::uword i = begin; i < end; ++i) {
      const double t = unit.apply(pa[i]);
      s0 += t * t;
    }
    s[0] = s0;
  })[0];
  return unit.undo(std::sqrt(sum));
}

}  // namespace itrovax
