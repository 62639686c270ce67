// The operators A that the solvers multiply by, besides a dense matrix: a
// sparse A held by its rows (with the rows of A' where a method needs A'
// too), and a matrix-free operator given by R functions. Each offers the
// same products and row sweeps as a dense matrix (kernels.h), so that one
// solver template serves them all.
#ifndef ITROVAX_OPERATORS_H
#define ITROVAX_OPERATORS_H

#include "kernels.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace itrovax {

class StopControl;

// One array of a SparseRows: entries of its own, or a view of entries that
// another owner keeps (the slots of a symmetric host matrix, whose columns
// are its rows), kept alive by `keeper` as long as a view of them lives.
// A view is read, never written: a copy of it has entries of its own (so
// a copy may be changed freely), share() gives another view, resize(),
// assign() and clear() replace the entries, and no code writes through
// operator[] or data() into the rows of a matrix it was given.
template <typename T>
class RowArray {
 public:
  using value_type = T;
  RowArray() = default;
  RowArray(const T* entries, std::size_t n, std::shared_ptr<const void> keeper)
      : data_(const_cast<T*>(entries)), size_(n), keeper_(std::move(keeper)) {}
  RowArray(const RowArray& other) { *this = other; }
  RowArray(RowArray&& other) noexcept { *this = std::move(other); }
  RowArray& operator=(const RowArray& other) {
    if (this != &other) assign(other.begin(), other.end());
    return *this;
  }
  // another view of the same entries (a copy when they are this array's own)
  RowArray share() const { return keeper_ != nullptr ? RowArray(data_, size_, keeper_) : *this; }
  RowArray& operator=(RowArray&& other) noexcept {
    own_ = std::move(other.own_);
    keeper_ = std::move(other.keeper_);
    data_ = other.data_;
    size_ = other.size_;
    if (keeper_ == nullptr) sync();
    other.keeper_.reset();
    other.own_ = filled_later<T>();
    other.sync();
    return *this;
  }

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // true for a view of another owner's entries
  bool borrowed() const { return keeper_ != nullptr; }
  const T* data() const { return data_; }
  T* data() { return data_; }
  const T& operator[](std::size_t k) const { return data_[k]; }
  T& operator[](std::size_t k) { return data_[k]; }
  const T* begin() const { return data_; }
  const T* end() const { return data_ + size_; }
  T* begin() { return data_; }
  T* end() { return data_ + size_; }
  const T& back() const { return data_[size_ - 1]; }
  T& back() { return data_[size_ - 1]; }

  void resize(std::size_t n) {
    if (keeper_ != nullptr) {
      own_.assign(data_, data_ + std::min(n, size_));
      keeper_.reset();
    }
    own_.resize(n);
    sync();
  }
  template <typename It>
  void assign(It first, It last) {
    filled_later<T> fresh(first, last);  // (first may point into the view)
    keeper_.reset();
    own_ = std::move(fresh);
    sync();
  }
  void assign(std::size_t n, const T& value) {
    keeper_.reset();
    own_.assign(n, value);
    sync();
  }
  void clear() {
    keeper_.reset();
    own_ = filled_later<T>();
    sync();
  }
  void swap(RowArray& other) noexcept {
    RowArray held(std::move(other));
    other = std::move(*this);
    *this = std::move(held);
  }
  bool operator==(const RowArray& other) const {
    return size_ == other.size_ && (data_ == other.data_ || std::equal(begin(), end(), other.begin()));
  }
  bool operator!=(const RowArray& other) const { return !(*this == other); }

 private:
  void sync() {
    data_ = own_.data();
    size_ = own_.size();
  }
  filled_later<T> own_;
  T* data_ = nullptr;
  std::size_t size_ = 0;
  std::shared_ptr<const void> keeper_;
};

// A sparse A held by its rows (compressed-sparse-row form, 32-bit row
// offsets and column indices, so at most 2^32 - 1 entries): A x is then a
// dot product per row, which streams through memory faster than the
// scatter that a column-wise A x needs, and splits into
// independent blocks of rows. Solvers whose passes are dominated by products
// with A take their sparse A in this form; the moving constructor replaces A
// rather than copying it.
class SparseRows {
 public:
  SparseRows() = default;
  explicit SparseRows(const arma::sp_mat& A);
  explicit SparseRows(arma::sp_mat&& A);
  // The rows of A', which are the compressed columns of A as they stand.
  static SparseRows of_transpose(const arma::sp_mat& A);
  arma::uword n_rows = 0, n_cols = 0;
  RowArray<std::uint32_t> row_ptrs;   // n_rows + 1 offsets
  RowArray<std::uint32_t> col_indices;
  RowArray<double> values;
  // true when the entries are a view of the host matrix's own
  bool borrowed() const { return values.borrowed(); }
  // another view of a borrowed A, a copy of any other
  SparseRows share() const {
    SparseRows S;
    S.n_rows = n_rows;
    S.n_cols = n_cols;
    S.row_ptrs = row_ptrs.share();
    S.col_indices = col_indices.share();
    S.values = values.share();
    return S;
  }
};

void multiply(const SparseRows& A, const arma::vec& x, arma::vec& y);
// r = b - A x in one sweep, each row summed as multiply() sums it; returns
// r'r. r must already have the size of b.
double residual_of_rows(const SparseRows& A, const double* b, const double* x, double* r);
// q = A p and the dot product p'q, in one sweep over the rows of A; with w,
// the dot product w'q instead, and multiply_dots gives w'q and q'q.
double multiply_dot(const SparseRows& A, const arma::vec& p, arma::vec& q);
double multiply_dot(const SparseRows& A, const arma::vec& p, arma::vec& q, const arma::vec& w);
std::array<double, 2> multiply_dots(const SparseRows& A, const arma::vec& p, arma::vec& q, const arma::vec& w);

// A sparse A by its rows together with the rows of A', for the methods that
// multiply by both: A' x is then a race-free dot product per row as well,
// at the price of a second copy of A.
// The rows of A' are its own, or shared with whoever built them once for
// several solves.
struct SparseRowsBoth {
  SparseRowsBoth(const SparseRows& A, SparseRows&& At)
      : SparseRowsBoth(A, std::make_shared<const SparseRows>(std::move(At))) {}
  SparseRowsBoth(const SparseRows& A, std::shared_ptr<const SparseRows> At)
      : rows(A), transposed_(std::move(At)), transposed_rows(*transposed_), n_rows(A.n_rows),
        n_cols(A.n_cols) {}
  const SparseRows& rows;

 private:
  std::shared_ptr<const SparseRows> transposed_;

 public:
  const SparseRows& transposed_rows;
  arma::uword n_rows, n_cols;
};
inline void multiply(const SparseRowsBoth& A, const arma::vec& x, arma::vec& y) { multiply(A.rows, x, y); }
inline double multiply_dot(const SparseRowsBoth& A, const arma::vec& p, arma::vec& q, const arma::vec& w) {
  return multiply_dot(A.rows, p, q, w);
}
inline void multiply_transposed(const SparseRowsBoth& A, const arma::vec& x, arma::vec& y) {
  arma::arma_assert_mul_size(A.n_cols, A.n_rows, x.n_rows, x.n_cols, "matrix multiplication");
  multiply(A.transposed_rows, x, y);
}

// For each row i of A, body(i, (A x)_i, sums) with N partial sums per block
// of rows, in one sweep over A; sweep_rows_transposed does the same for the
// rows of A'.
template <int N, typename Body>
std::array<double, N> sweep_rows(const SparseRows& A, const arma::vec& x, Body body) {
  arma::arma_assert_mul_size(A.n_rows, A.n_cols, x.n_rows, x.n_cols, "matrix multiplication");
  const std::uint32_t* rp = A.row_ptrs.data();
  const std::uint32_t* ci = A.col_indices.data();
  const double* v = A.values.data();
  const double* in = x.memptr();
  return sum_blocks<N>(A.n_rows, [=](arma::uword begin, arma::uword end, double* s) {
    for (arma::uword i = begin; i < end; ++i) {
      double sum = 0.0;
      for (arma::uword k = rp[i]; k < rp[i + 1]; ++k) sum += v[k] * in[ci[k]];
      body(i, sum, s);
    }
  });
}
template <int N, typename Body>
std::array<double, N> sweep_rows_transposed(const SparseRowsBoth& A, const arma::vec& x, Body body) {
  arma::arma_assert_mul_size(A.n_cols, A.n_rows, x.n_rows, x.n_cols, "matrix multiplication");
  return sweep_rows<N>(A.transposed_rows, x, body);
}

// The compressed form of a matrix by the other index: given the offsets ptr
// (n_major + 1) of its major index, the minor indices idx and the values val,
// the offsets, indices and values by the minor index (n_minor of them), each
// run in increasing major order, by a counting sort. The major indices
// become 32-bit indices; major names them ("rows", "columns") in the error.
// Threads take contiguous runs of the major index and each counts its
// entries per minor index. An output run lists thread 0's entries before
// thread 1's, each in major order, so the result is the same at any thread
// count, and the same by either way of placing them:
// - directly, each entry to its slot, when the output runs that one run of
//   the major index reaches fit in cache (a banded matrix);
// - else by buckets of transpose_bucket_rows output runs: each thread first
//   appends its entries to their bucket's stretch of the output (a few
//   hundred write streams, where one per output run would miss the cache
//   on nearly every entry of a large unstructured matrix), then each bucket
//   is placed run by run inside its own stretch, which the cache holds. On
//   a random graph of 10^6 rows and 21 million entries, where the counting
//   sort was about half of the set-up of "amg" (aggregation) at one thread,
//   that set-up went from 0.48 to 0.38 s; a 2D Poisson matrix, whose
//   stencil keeps the runs reached within a few thousand, stays direct.
const arma::uword transpose_bucket_rows = 16384;
template <typename Ptr, typename Index, typename PtrVec, typename IdxVec, typename ValVec>
void transpose_compressed(arma::uword n_major, arma::uword n_minor, const Ptr* ptr, const Index* idx,
                          const double* val, PtrVec& out_ptr, IdxVec& out_idx, ValVec& out_val,
                          const char* major) {
  if (n_major > UINT32_MAX) Rcpp::stop("a sparse matrix with more than 2^32 - 1 %s is not supported", major);
  const arma::uword nnz = static_cast<arma::uword>(ptr[n_major]);
  using Offset = typename PtrVec::value_type;
  if (nnz > std::numeric_limits<Offset>::max())
    Rcpp::stop("a sparse matrix with more than %.0f stored entries is not supported",
               static_cast<double>(std::numeric_limits<Offset>::max()));
  out_ptr.resize(n_minor + 1);
  out_ptr[0] = 0;
  out_idx.resize(nnz);
  out_val.resize(nnz);
  const int threads = region_threads(nnz);
  // offset[t * n_minor + r]: entries of thread t in output run r, then (placed
  // directly) their first slot in it; at[t * buckets + b]: the next slot of
  // thread t in the stretch of bucket b; the run of each placed entry inside
  // its bucket; spread[t]: the widest |minor - major| of thread t's entries
  filled_later<std::uint32_t> offset(static_cast<std::size_t>(threads) * n_minor);
  filled_later<arma::uword> at;
  filled_later<std::uint16_t> run_in_bucket;
  std::vector<arma::uword> spread(threads, 0);
  bool bucketed = false;
  arma::uword buckets = 0;
  Offset* row_ptrs = out_ptr.data();
  std::uint32_t* oi = out_idx.data();
  double* ov = out_val.data();
  std::uint32_t* off = offset.data();
#pragma omp parallel num_threads(threads) if (threads > 1)
  {
    const int t = thread_number();
    const arma::uword first = n_major * t / threads, last = n_major * (t + 1) / threads;
    std::uint32_t* mine = off + static_cast<std::size_t>(t) * n_minor;
    std::fill(mine, mine + n_minor, 0u);
    arma::uword widest = 0;
    for (arma::uword j = first; j < last; ++j)
      for (arma::uword k = static_cast<arma::uword>(ptr[j]); k < static_cast<arma::uword>(ptr[j + 1]); ++k) {
        const arma::uword r = static_cast<arma::uword>(idx[k]);
        ++mine[r];
        widest = std::max(widest, r > j ? r - j : j - r);
      }
    spread[t] = widest;
#pragma omp barrier
#pragma omp single
    {
      // the output runs that the entries of a stretch of the major index
      // reach, by their bytes: beyond 4 MB, buckets
      const arma::uword band = *std::max_element(spread.begin(), spread.end());
      const double per_run = static_cast<double>(nnz) / std::max<double>(1.0, static_cast<double>(n_minor));
      bucketed = n_minor > 4 * transpose_bucket_rows &&
                 2.0 * static_cast<double>(band) * per_run * (sizeof(std::uint32_t) + sizeof(double)) > 4e6;
      if (bucketed) {
        buckets = (n_minor + transpose_bucket_rows - 1) / transpose_bucket_rows;
        at.resize(static_cast<std::size_t>(threads) * buckets);
        run_in_bucket.resize(nnz);
      }
    }
#pragma omp for schedule(static)
    for (long long r = 0; r < static_cast<long long>(n_minor); ++r) {
      std::uint32_t total = 0;
      for (int u = 0; u < threads; ++u) {
        std::uint32_t& c = off[static_cast<std::size_t>(u) * n_minor + r];
        const std::uint32_t count = c;
        if (!bucketed) c = total;
        total += count;
      }
      row_ptrs[r + 1] = total;
    }
#pragma omp single
    for (arma::uword r = 0; r < n_minor; ++r) row_ptrs[r + 1] += row_ptrs[r];
    if (!bucketed) {
      for (arma::uword j = first; j < last; ++j)
        for (arma::uword k = static_cast<arma::uword>(ptr[j]); k < static_cast<arma::uword>(ptr[j + 1]); ++k) {
          const arma::uword r = static_cast<arma::uword>(idx[k]);
          const arma::uword dest = row_ptrs[r] + mine[r]++;
          oi[dest] = static_cast<std::uint32_t>(j);
          ov[dest] = val[k];
        }
    } else {
#pragma omp for schedule(static)
      for (long long b = 0; b < static_cast<long long>(buckets); ++b) {
        const arma::uword r0 = static_cast<arma::uword>(b) * transpose_bucket_rows;
        const arma::uword r1 = std::min(n_minor, r0 + transpose_bucket_rows);
        arma::uword next = row_ptrs[r0];
        for (int u = 0; u < threads; ++u) {
          at[static_cast<std::size_t>(u) * buckets + b] = next;
          const std::uint32_t* counts = off + static_cast<std::size_t>(u) * n_minor;
          for (arma::uword r = r0; r < r1; ++r) next += counts[r];
        }
      }
      arma::uword* my_at = at.data() + static_cast<std::size_t>(t) * buckets;
      std::uint16_t* local = run_in_bucket.data();
      for (arma::uword j = first; j < last; ++j)
        for (arma::uword k = static_cast<arma::uword>(ptr[j]); k < static_cast<arma::uword>(ptr[j + 1]); ++k) {
          const arma::uword r = static_cast<arma::uword>(idx[k]);
          const arma::uword dest = my_at[r / transpose_bucket_rows]++;
          oi[dest] = static_cast<std::uint32_t>(j);
          ov[dest] = val[k];
          local[dest] = static_cast<std::uint16_t>(r % transpose_bucket_rows);
        }
#pragma omp barrier
      std::vector<std::uint32_t> bucket_idx;
      std::vector<double> bucket_val;
      std::vector<arma::uword> cursor(transpose_bucket_rows);
#pragma omp for schedule(static)
      for (long long b = 0; b < static_cast<long long>(buckets); ++b) {
        const arma::uword r0 = static_cast<arma::uword>(b) * transpose_bucket_rows;
        const arma::uword r1 = std::min(n_minor, r0 + transpose_bucket_rows);
        const arma::uword begin = row_ptrs[r0], end = row_ptrs[r1];
        bucket_idx.assign(oi + begin, oi + end);
        bucket_val.assign(ov + begin, ov + end);
        for (arma::uword r = r0; r < r1; ++r) cursor[r - r0] = row_ptrs[r];
        for (arma::uword e = 0; e < end - begin; ++e) {
          const arma::uword dest = cursor[local[begin + e]]++;
          oi[dest] = bucket_idx[e];
          ov[dest] = bucket_val[e];
        }
      }
    }
  }
}

// The rows of the n_rows x n_cols matrix whose compressed columns are the
// pointers p, row indices i and values x of a checked host matrix;
// *symmetric, when given, says whether A was found symmetric bit for bit.
// With a keeper of those arrays, the rows of a symmetric matrix are a view
// of its columns rather than a copy.
SparseRows rows_of_columns(arma::uword n_rows, arma::uword n_cols, const int* p, const int* i,
                           const double* x, bool* symmetric = nullptr,
                           std::shared_ptr<const void> keeper = nullptr);
// The rows of a sparse A that the R front door converted once for a whole
// call (an external pointer from native_rows()), or nullptr when x is not
// such a pointer.
const SparseRows* held_rows(SEXP x);
// Makes such a pointer hold `rows` instead, the same matrix kept elsewhere
// (the finest level of a preconditioner set up from it).
void lend_rows(SEXP x, std::shared_ptr<const SparseRows> rows);
// A copy of A on the kernels' threads.
SparseRows copy_of_rows(const SparseRows& A);
// ||A - A'||_F / ||A||_F of such rows, formed once per pointer.
double held_asymmetry(SEXP x);
// The rows of A' for rows that the front door holds: formed on the first
// call and kept with them, so that every solve of the call shares one
// transpose.
std::shared_ptr<const SparseRows> held_transposed_rows(SEXP x);
// The diagonal of A by rows; a missing entry is 0.
arma::vec diagonal_of_rows(const SparseRows& A);

// A linear operator given by R functions, for a matrix-free solve: y = A x
// is apply(x), and y = A' x is apply_transposed(x) when that function is
// given. It serves the solver templates through the same products as a
// matrix. Each product copies x into a fresh R vector (the function may keep
// it) and checks what comes back: a numeric vector, or anything that
// as.numeric() turns into one, of length n. An error inside the function
// leaves the solve as that R error; the solve's storage is freed on the way.
// A product that isolve() marks because a user interrupt landed while it
// ran (and was resumed) asks the solve's controller, if one was given, to
// stop the loop at its next check.
struct Block;

class FunctionOperator {
 public:
  FunctionOperator(SEXP apply, SEXP apply_transposed, arma::uword n, std::string name,
                   std::string transposed_name);
  arma::uword n_rows, n_cols;
  void apply(const arma::vec& x, arma::vec& y) const { call(apply_, name_, x, y); }
  void apply_transposed(const arma::vec& x, arma::vec& y) const;
  void report_to(StopControl& stop) { stop_ = &stop; }
  // The user has said that the function takes an n x k matrix X and returns
  // A X: a block product is then one call, not k.
  void take_blocks() { blocks_ = true; }
  bool takes_blocks() const { return blocks_; }
  // Y = A X in one call for the n x k block X (block_kernels.h).
  void apply_block(const Block& X, Block& Y) const;

 private:
  void call(SEXP f, const std::string& name, const arma::vec& x, arma::vec& y) const;
  // value as numbers, checked to be `length` of them: what the user's
  // function must return is described by wanted, "a numeric vector of length n"
  SEXP checked(SEXP value, const std::string& name, R_xlen_t length, const std::string& wanted) const;
  SEXP apply_, apply_transposed_;
  std::string name_, transposed_name_;
  StopControl* stop_ = nullptr;
  bool blocks_ = false;
};

inline void multiply(const FunctionOperator& A, const arma::vec& x, arma::vec& y) { A.apply(x, y); }
inline void multiply_transposed(const FunctionOperator& A, const arma::vec& x, arma::vec& y) {
  A.apply_transposed(x, y);
}
inline double multiply_dot(const FunctionOperator& A, const arma::vec& p, arma::vec& q) {
  A.apply(p, q);
  return product_sums(q, p)[0];
}
inline std::array<double, 2> multiply_dots(const FunctionOperator& A, const arma::vec& p, arma::vec& q,
                                           const arma::vec& w) {
  A.apply(p, q);
  return product_sums(q, w);
}
inline double multiply_dot(const FunctionOperator& A, const arma::vec& p, arma::vec& q, const arma::vec& w) {
  return multiply_dots(A, p, q, w)[0];
}
template <int N, typename Body>
std::array<double, N> sweep_rows(const FunctionOperator& A, const arma::vec& x, Body body) {
  arma::vec Ax;
  A.apply(x, Ax);
  return sweep_entries<N>(Ax, body);
}
template <int N, typename Body>
std::array<double, N> sweep_rows_transposed(const FunctionOperator& A, const arma::vec& x, Body body) {
  arma::vec Atx;
  A.apply_transposed(x, Atx);
  return sweep_entries<N>(Atx, body);
}

// ---------------------------------------------------------------------------
// Residuals and transposes

// b - A x as a dense column (b sparse in the sparse solvers).
inline arma::vec residual(const arma::mat& A, const arma::vec& b, const arma::vec& x) {
  arma::vec Ax;
  multiply(A, x, Ax);
  return b - Ax;
}
inline arma::vec residual(const FunctionOperator& A, const arma::vec& b, const arma::vec& x) {
  arma::vec Ax;
  multiply(A, x, Ax);
  return b - Ax;
}
template <typename SparseT>
arma::vec residual(const SparseT& A, const arma::sp_mat& b, const arma::vec& x) {
  arma::vec Ax;
  multiply(A, x, Ax);
  return b - Ax;
}
template <typename SparseT>
arma::vec residual(const SparseT& A, const arma::vec& b, const arma::vec& x) {
  arma::vec Ax;
  multiply(A, x, Ax);
  return b - Ax;
}

// The rows of A' from the rows of A.
SparseRows transpose(const SparseRows& A);

// A together with what its products with A' need: for a sparse A by rows,
// the rows of A' as well; a dense A and an operator multiply by A' as they
// stand.
inline SparseRowsBoth with_transpose(const SparseRows& A) { return SparseRowsBoth(A, transpose(A)); }
inline const SparseRowsBoth& with_transpose(const SparseRowsBoth& A) { return A; }
inline const arma::mat& with_transpose(const arma::mat& A) { return A; }
inline const FunctionOperator& with_transpose(const FunctionOperator& A) { return A; }

}  // namespace itrovax

#endif
