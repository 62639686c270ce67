// Products and transposes of compressed rows, and the room for their
// entries. Only the prefix sums are sequential.
#include "sparse_products.h"

#include <atomic>

namespace itrovax {
namespace amg {

namespace {

std::atomic<unsigned long> product_calls{0};

// Runs body(c, begin, end) for `chunks` contiguous runs of [0, n), one
// run per thread. Used only where the result is the same whatever the cut.
template <typename Body>
void for_chunks(arma::uword n, arma::uword chunks, Body body) {
  const long long count = static_cast<long long>(chunks);
#pragma omp parallel for schedule(static, 1) num_threads(thread_count()) if (chunks > 1)
  for (long long c = 0; c < count; ++c) {
    const arma::uword cc = static_cast<arma::uword>(c);
    body(cc, n * cc / chunks, n * (cc + 1) / chunks);
  }
}

}  // namespace

unsigned long next_product_call() { return ++product_calls; }

RowScratch& row_scratch(arma::uword n_cols, unsigned long call) {
  thread_local RowScratch s;
  if (s.call != call || s.mark.size() != n_cols) {
    s.mark.assign(n_cols, -1);
    s.call = call;
  }
  return s;
}

// Sorts the entries of one row by column: by insertion while the row is
// short, as the rows of these products are, else through a scratch list.
void sort_row(std::uint32_t* cols, double* vals, arma::uword length,
              std::vector<std::pair<std::uint32_t, double>>& scratch) {
  if (length <= 32) {
    for (arma::uword k = 1; k < length; ++k) {
      const std::uint32_t c = cols[k];
      const double v = vals[k];
      arma::uword j = k;
      for (; j > 0 && cols[j - 1] > c; --j) {
        cols[j] = cols[j - 1];
        vals[j] = vals[j - 1];
      }
      cols[j] = c;
      vals[j] = v;
    }
    return;
  }
  scratch.clear();
  for (arma::uword k = 0; k < length; ++k) scratch.emplace_back(cols[k], vals[k]);
  std::sort(scratch.begin(), scratch.end(),
            [](const std::pair<std::uint32_t, double>& a, const std::pair<std::uint32_t, double>& b) {
              return a.first < b.first;
            });
  for (arma::uword k = 0; k < length; ++k) {
    cols[k] = scratch[k].first;
    vals[k] = scratch[k].second;
  }
}

void reserve_entries(SparseRows& C, const char* what) {
  const double entries = static_cast<double>(C.row_ptrs.back());
  require_memory(entries * (sizeof(double) + sizeof(std::uint32_t)),
                 std::string("the ") + what + " of precond = \"amg\"");
  C.col_indices.resize(C.row_ptrs.back());
  C.values.resize(C.row_ptrs.back());
}

double memory_of(const SparseRows& A) {
  return static_cast<double>(A.values.size()) * sizeof(double) +
         static_cast<double>(A.col_indices.size()) * sizeof(std::uint32_t) +
         static_cast<double>(A.row_ptrs.size()) * sizeof(std::uint32_t);
}

SparseRows multiply(const SparseRows& A, const SparseRows& B, const SetupClock& clock, double max_entries) {
  if (A.n_cols != B.n_rows) Rcpp::stop("multiply(): nonconformant sparse operands");
  const double terms = static_cast<double>(A.values.size()) * static_cast<double>(B.values.size()) /
                       std::max<double>(1.0, static_cast<double>(B.n_rows));
  return product_rows(A.n_rows, B.n_cols, terms, [&](arma::uword i, auto&& emit) {
    for (arma::uword k = A.row_ptrs[i]; k < A.row_ptrs[i + 1]; ++k) {
      const arma::uword j = A.col_indices[k];
      const double a = A.values[k];
      for (arma::uword m = B.row_ptrs[j]; m < B.row_ptrs[j + 1]; ++m) emit(B.col_indices[m], a * B.values[m]);
    }
  }, "sparse products", clock, max_entries);
}

// The rows of A' by a counting sort per run of rows of A: each run counts
// its entries per column, the runs' offsets follow in run order, and each
// run then places its entries. A column's entries end up in row order
// however the rows are cut, so the result is the same at any thread count.
SparseRows transpose_rows(const SparseRows& A) {
  SparseRows T;
  T.n_rows = A.n_cols;
  T.n_cols = A.n_rows;
  const arma::uword m = A.n_cols;
  const arma::uword chunks =
      std::max<arma::uword>(1, std::min<arma::uword>(thread_count(), A.n_rows / block_size));
  require_memory(static_cast<double>(chunks) * m * sizeof(arma::uword), "the transpose of precond = \"amg\"");
  filled_later<arma::uword> offset(chunks * m);
  for_chunks(A.n_rows, chunks, [&](arma::uword c, arma::uword begin, arma::uword end) {
    arma::uword* count = offset.data() + c * m;
    std::fill(count, count + m, 0);
    for (arma::uword k = A.row_ptrs[begin]; k < A.row_ptrs[end]; ++k) ++count[A.col_indices[k]];
  });
  T.row_ptrs.assign(m + 1, 0);
  for_blocks(m, [&](arma::uword, arma::uword begin, arma::uword end) {
    for (arma::uword j = begin; j < end; ++j)
      for (arma::uword c = 0; c < chunks; ++c) T.row_ptrs[j + 1] += offset[c * m + j];
  });
  prefix_sum(T.row_ptrs);
  for_blocks(m, [&](arma::uword, arma::uword begin, arma::uword end) {
    for (arma::uword j = begin; j < end; ++j) {
      arma::uword at = T.row_ptrs[j];
      for (arma::uword c = 0; c < chunks; ++c) {
        const arma::uword here = offset[c * m + j];
        offset[c * m + j] = at;
        at += here;
      }
    }
  });
  reserve_entries(T, "transposes");
  for_chunks(A.n_rows, chunks, [&](arma::uword c, arma::uword begin, arma::uword end) {
    arma::uword* next = offset.data() + c * m;
    for (arma::uword i = begin; i < end; ++i)
      for (arma::uword k = A.row_ptrs[i]; k < A.row_ptrs[i + 1]; ++k) {
        const arma::uword dest = next[A.col_indices[k]]++;
        T.col_indices[dest] = static_cast<std::uint32_t>(i);
        T.values[dest] = A.values[k];
      }
  });
  return T;
}

}  // namespace amg
}  // namespace itrovax
