// The solver contract shared by every method: products with a sparse A,
// the random restart, the residual history and the result lists.
#include "itrovax.h"

#include <unistd.h>

#ifdef _OPENMP
#include <omp.h>
#endif

#include <cstdio>
#include <limits>

namespace itrovax {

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

// The largest |a_i|, block maxima combined in block order.
double max_abs(const arma::vec& a) {
  thread_local std::vector<double> block_max;
  block_max.assign(block_count(a.n_elem), 0.0);
  double* out = block_max.data();
  const double* pa = a.memptr();
  for_blocks(a.n_elem, [=](arma::uword blk, arma::uword begin, arma::uword end) {
    double m = 0.0;
    for (arma::uword i = begin; i < end; ++i) m = std::max(m, std::abs(pa[i]));
    out[blk] = m;
  });
  double m = 0.0;
  for (double b : block_max) m = std::max(m, b);
  return m;
}

// The compressed form of the transpose of a compressed matrix: from the
// n_in segments of (ptr, idx, val) with indices below n_out, the n_out
// segments of T (each holding the segments' numbers in order), by a
// counting sort. Threads take contiguous runs of segments; each counts its
// entries per output segment, the counts become per-thread offsets inside
// each output segment, and each thread then places its entries there. An
// output segment lists the entries of thread 0's runs before thread 1's,
// each run in order, so T is the same at any thread count.
template <typename Ptr, typename Index>
static void compress_transposed(arma::uword n_in, arma::uword n_out, const Ptr* ptr,
                                const Index* idx, const double* val, SparseRows& T) {
  const arma::uword nnz = static_cast<arma::uword>(ptr[n_in]);
  T.row_ptrs.resize(n_out + 1);
  T.row_ptrs[0] = 0;
  T.col_indices.resize(nnz);
  T.values.resize(nnz);
  const int threads = region_threads(nnz);
  // offset[t * n_out + r]: entries of thread t in output segment r, then their first slot in it
  filled_later<std::uint32_t> offset(static_cast<std::size_t>(threads) * n_out);
  arma::uword* row_ptrs = T.row_ptrs.data();
  std::uint32_t* out_idx = T.col_indices.data();
  double* out_val = T.values.data();
  std::uint32_t* off = offset.data();
  const auto run_of = [=](int t) {
    return std::make_pair(n_in * t / threads, n_in * (t + 1) / threads);
  };
#pragma omp parallel num_threads(threads) if (threads > 1)
  {
#ifdef _OPENMP
    const int t = omp_get_thread_num();
#else
    const int t = 0;
#endif
    const auto run = run_of(t);
    std::uint32_t* mine = off + static_cast<std::size_t>(t) * n_out;
    std::fill(mine, mine + n_out, 0u);
    for (arma::uword j = run.first; j < run.second; ++j)
      for (arma::uword k = static_cast<arma::uword>(ptr[j]); k < static_cast<arma::uword>(ptr[j + 1]); ++k)
        ++mine[idx[k]];
#pragma omp barrier
#pragma omp for schedule(static)
    for (long long r = 0; r < static_cast<long long>(n_out); ++r) {
      std::uint32_t total = 0;
      for (int u = 0; u < threads; ++u) {
        std::uint32_t& c = off[static_cast<std::size_t>(u) * n_out + r];
        const std::uint32_t count = c;
        c = total;
        total += count;
      }
      row_ptrs[r + 1] = total;
    }
#pragma omp single
    for (arma::uword r = 0; r < n_out; ++r) row_ptrs[r + 1] += row_ptrs[r];
    for (arma::uword j = run.first; j < run.second; ++j)
      for (arma::uword k = static_cast<arma::uword>(ptr[j]); k < static_cast<arma::uword>(ptr[j + 1]); ++k) {
        const arma::uword r = static_cast<arma::uword>(idx[k]);
        const arma::uword dest = row_ptrs[r] + mine[r]++;
        out_idx[dest] = static_cast<std::uint32_t>(j);
        out_val[dest] = val[k];
      }
  }
}

// The compressed rows of A from its compressed columns.
SparseRows::SparseRows(const arma::sp_mat& A) : n_rows(A.n_rows), n_cols(A.n_cols) {
  if (A.n_cols > UINT32_MAX) Rcpp::stop("a sparse matrix with more than 2^32 - 1 columns is not supported");
  compress_transposed(A.n_cols, A.n_rows, A.col_ptrs, A.row_indices, A.values, *this);
}

SparseRows::SparseRows(arma::sp_mat&& A) : SparseRows(static_cast<const arma::sp_mat&>(A)) { A.reset(); }

SparseRows rows_of_columns(arma::uword n_rows, arma::uword n_cols, const int* p, const int* i,
                           const double* x) {
  SparseRows A;
  A.n_rows = n_rows;
  A.n_cols = n_cols;
  compress_transposed(n_cols, n_rows, p, i, x, A);
  return A;
}

SparseRows SparseRows::of_transpose(const arma::sp_mat& A) {
  if (A.n_rows > UINT32_MAX) Rcpp::stop("a sparse matrix with more than 2^32 - 1 rows is not supported");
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
  if (A.n_rows > UINT32_MAX) Rcpp::stop("a sparse matrix with more than 2^32 - 1 rows is not supported");
  SparseRows T;
  T.n_rows = A.n_cols;
  T.n_cols = A.n_rows;
  compress_transposed(A.n_rows, A.n_cols, A.row_ptrs.data(), A.col_indices.data(), A.values.data(), T);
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
  const arma::uword* rp = A.row_ptrs.data();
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

double multiply_dot(const SparseRows& A, const arma::vec& p, arma::vec& q) {
  return multiply_rows<1>(A, p, q, &p)[0];
}
double multiply_dot(const SparseRows& A, const arma::vec& p, arma::vec& q, const arma::vec& w) {
  return multiply_rows<1>(A, p, q, &w)[0];
}
std::array<double, 2> multiply_dots(const SparseRows& A, const arma::vec& p, arma::vec& q, const arma::vec& w) {
  return multiply_rows<2>(A, p, q, &w);
}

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

arma::vec random_start(arma::uword n) {
  Rcpp::RNGScope scope;
  return arma::randn<arma::vec>(n);
}

History::History(int maxiter) : length_(static_cast<arma::uword>(maxiter)) {
  // The initialiser has already wrapped a negative maxiter to a huge unsigned length, so the sign
  // must be tested on the int itself. A maxiter of 0 passes, and then every store fails its bounds
  // check.
  if (maxiter < 0) arma::arma_stop_logic_error("arma::memory::acquire(): requested size is too large");
}

void History::store(arma::uword k, double value) {
  if (k >= length_) arma::arma_stop_bounds_error("Mat::operator(): index out of bounds");
  // Slots skipped over are filled with zero: storing at 0 and then at 3 leaves 0 in slots 1 and 2.
  if (k >= values_.size()) values_.resize(k + 1, 0.0);
  values_[k] = value;
}

arma::vec History::trimmed(int iter) const {
  // With maxiter 10, iter 3 gives 4 entries, while iter 10 gives 10 because there is no slot for
  // an eleventh. A negative iter also gives the full length.
  const arma::uword n = (iter >= 0 && static_cast<arma::uword>(iter) < length_)
                            ? static_cast<arma::uword>(iter) + 1
                            : length_;
  arma::vec out(n, arma::fill::zeros);
  // Fewer values may have been stored than are returned; the copy stops at the last stored one and
  // the tail stays zero.
  const arma::uword stored = std::min<arma::uword>(n, values_.size());
  std::copy(values_.begin(), values_.begin() + stored, out.begin());
  return out;
}

// R's matrices have int dimensions; a longer column cannot be returned.
static SEXP column_matrix(const arma::vec& v) {
  if (v.n_elem > static_cast<arma::uword>(INT_MAX))
    Rcpp::stop("result has %.0f entries, more than an R matrix can hold", static_cast<double>(v.n_elem));
  return Rcpp::wrap(v);
}

double available_memory() {
  std::FILE* meminfo = std::fopen("/proc/meminfo", "r");
  if (meminfo != nullptr) {
    char line[256];
    // Stays negative if no line matches, which sends the function on to the physical memory
    // figure.
    double kb = -1.0;
    while (std::fgets(line, sizeof line, meminfo) != nullptr)
      if (std::sscanf(line, "MemAvailable: %lf kB", &kb) == 1) break;
    std::fclose(meminfo);
    if (kb >= 0.0) return kb * 1024.0;
  }
#if defined(_SC_PHYS_PAGES) && defined(_SC_PAGESIZE)
  const long pages = sysconf(_SC_PHYS_PAGES), page_size = sysconf(_SC_PAGESIZE);
  // Each factor is converted before multiplying, so the product cannot overflow a long.
  if (pages > 0 && page_size > 0) return static_cast<double>(pages) * static_cast<double>(page_size);
#endif
  // With infinity, require_memory refuses no finite request.
  return std::numeric_limits<double>::infinity();
}

void require_memory(double bytes, const std::string& what) {
  const double available = available_memory();
  // A request equal to the available amount passes. The message counts in units of 1e9 bytes, so
  // 16 * 1024^3 bytes prints as 17.2 GB.
  if (bytes > available)
    Rcpp::stop("%s needs %.1f GB of memory, more than the %.1f GB available", what.c_str(),
               bytes / 1e9, available / 1e9);
}

static Rcpp::List base_result(const arma::vec& x, int iter, const History& errors) {
  Rcpp::List result;
  result["x"] = column_matrix(x);
  result["iter"] = iter;
  result["errors"] = column_matrix(errors.trimmed(iter));
  return result;
}

static Rcpp::List mark(Rcpp::List result, InterruptCheck& interrupt) {
  interrupt.finish();
  if (interrupt.fired()) result.attr("interrupted") = true;
  // an interrupt keeps the one attribute it always had
  if (*interrupt.reason() != '\0' && !interrupt.fired()) result.attr("stop_reason") = interrupt.reason();
  return result;
}

Rcpp::List stationary_result(const arma::vec& x, int iter, const History& errors,
                             InterruptCheck& interrupt) {
  return mark(base_result(x, iter, errors), interrupt);
}

Rcpp::List krylov_result(const arma::vec& x, int iter, const History& errors, int flag,
                         InterruptCheck& interrupt) {
  Rcpp::List result = base_result(x, iter, errors);
  result["flag"] = flag;
  return mark(result, interrupt);
}

}  // namespace itrovax
