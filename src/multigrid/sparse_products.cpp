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

namespace {

// A row being summed over n columns, with the marker of each column: its
// slot among the entries summed so far in this call, the current row
// holding the slots from `start` on. The loops that fill it hold its
// arrays by pointer, sized beforehand by the terms they add.
struct MarkedRow {
  std::vector<std::int64_t> mark;
  std::vector<std::uint32_t> cols;
  std::vector<double> vals;
  std::int64_t start = 0;
  arma::uword length = 0;
  void reset(arma::uword n) {
    mark.assign(n, -1);
    start = 0;
    length = 0;
  }
  // a new row of at most `terms` entries
  void begin(arma::uword terms) {
    start += static_cast<std::int64_t>(length);
    length = 0;
    if (cols.size() < terms) {
      cols.resize(terms);
      vals.resize(terms);
    }
  }
  // adds the terms that each(add) gives, add(c, v) adding v to column c
  template <typename Terms>
  void sum(Terms each) {
    std::int64_t* marks = mark.data();
    std::uint32_t* c_out = cols.data();
    double* v_out = vals.data();
    const std::int64_t first = start;
    arma::uword n = 0;
    each([&](std::uint32_t c, double v) {
      const std::int64_t at = marks[c];
      if (at < first) {
        marks[c] = first + static_cast<std::int64_t>(n);
        c_out[n] = c;
        v_out[n++] = v;
      } else {
        v_out[at - first] += v;
      }
    });
    length = n;
  }
};
// The two rows of a Galerkin product, one pair per thread: row I of R A
// over the fine columns, and row I of R A P over the coarse ones.
struct GalerkinScratch {
  MarkedRow fine, coarse;
  std::vector<std::pair<std::uint32_t, double>> sort;
  unsigned long call = 0;
};

GalerkinScratch& galerkin_scratch(arma::uword n_fine, arma::uword n_coarse, unsigned long call) {
  thread_local GalerkinScratch s;
  if (s.call != call || s.fine.mark.size() != n_fine || s.coarse.mark.size() != n_coarse) {
    s.fine.reset(n_fine);
    s.coarse.reset(n_coarse);
    s.call = call;
  }
  return s;
}

// The rows of a run of a product, formed before their place is known.
struct RunRows {
  std::vector<std::uint32_t> cols;
  std::vector<double> vals;
};

}  // namespace

// Row I of P' A P as (row I of P' A) P: the row of P' A over the fine
// columns is summed first, in the order of the fine rows of column I of P
// and of the entries of A in each, then each of its entries times a row
// of P, in that order, into the coarse row. Summing a_ij p_jc for every
// term instead would form row i of A P again for each coarse column of
// row i of P, which on 3D aggregation levels costs more than the two
// products. One pass: each run of coarse rows goes to a buffer of its own,
// copied into place once the row lengths are summed. Against P' (A P) this
// forms no A P, whose rows (a dozen to sixty entries on 3D stencils) were
// counted, filled, sorted and read again, and sorts only the coarse rows.
// At one thread (load 14) the whole set-up went from 0.639 to 0.520 s on
// 3D Poisson 100^3 with aggregation, 2.82 to 2.44 s with classical, and
// 0.165 to 0.131 s at 64^3.
SparseRows galerkin_product(const SparseRows& A, const SparseRows& P, const SetupClock& clock,
                            double max_entries) {
  if (A.n_cols != P.n_rows || A.n_rows != P.n_rows) Rcpp::stop("galerkin_product(): nonconformant sparse operands");
  const SparseRows R = transpose_rows(P);
  const arma::uword n = R.n_rows;
  const double per_row_P = static_cast<double>(P.values.size()) / std::max<double>(1.0, static_cast<double>(P.n_rows));
  const double per_row_A = static_cast<double>(A.values.size()) / std::max<double>(1.0, static_cast<double>(A.n_rows));
  const double terms = static_cast<double>(R.values.size()) * per_row_A * per_row_P;
  SparseRows C;
  C.n_rows = n;
  C.n_cols = P.n_cols;
  C.row_ptrs.assign(n + 1, 0);
  // runs of 16 to 256 rows, at least 128 of them where there are rows
  // enough: the rows of a coarse level are few and costly (2288 rows of
  // 63 entries at 64^3), and 256 to a run left 9 runs to share
  const arma::uword run = std::max<arma::uword>(16, std::min<arma::uword>(product_run, n / 128));
  std::vector<RunRows> runs((n + run - 1) / run);
  // the entries formed so far, so that a product past max_entries stops early
  std::atomic<unsigned long long> formed{0};
  const double cap = std::min(max_entries, 1.8e19);
  const unsigned long call = next_product_call();
  for_product_rows(n, terms, [&](arma::uword begin, arma::uword end) {
    if (static_cast<double>(formed.load(std::memory_order_relaxed)) > cap) return;
    GalerkinScratch& s = galerkin_scratch(A.n_cols, P.n_cols, call);
    RunRows& out = runs[begin / run];
    for (arma::uword I = begin; I < end; ++I) {
      MarkedRow& ra = s.fine;
      MarkedRow& rap = s.coarse;
      arma::uword terms = 0;
      for (arma::uword k = R.row_ptrs[I]; k < R.row_ptrs[I + 1]; ++k) {
        const arma::uword i = R.col_indices[k];
        terms += A.row_ptrs[i + 1] - A.row_ptrs[i];
      }
      ra.begin(terms);
      ra.sum([&](auto&& add) {
        for (arma::uword k = R.row_ptrs[I]; k < R.row_ptrs[I + 1]; ++k) {
          const arma::uword i = R.col_indices[k];
          const double r = R.values[k];
          for (arma::uword m = A.row_ptrs[i]; m < A.row_ptrs[i + 1]; ++m) add(A.col_indices[m], r * A.values[m]);
        }
      });
      terms = 0;
      for (arma::uword e = 0; e < ra.length; ++e) terms += P.row_ptrs[ra.cols[e] + 1] - P.row_ptrs[ra.cols[e]];
      rap.begin(terms);
      rap.sum([&](auto&& add) {
        for (arma::uword e = 0; e < ra.length; ++e) {
          const arma::uword j = ra.cols[e];
          const double v = ra.vals[e];
          for (arma::uword q = P.row_ptrs[j]; q < P.row_ptrs[j + 1]; ++q) add(P.col_indices[q], v * P.values[q]);
        }
      });
      const arma::uword length = rap.length;
      sort_row(rap.cols.data(), rap.vals.data(), length, s.sort);
      out.cols.insert(out.cols.end(), rap.cols.begin(), rap.cols.begin() + length);
      out.vals.insert(out.vals.end(), rap.vals.begin(), rap.vals.begin() + length);
      C.row_ptrs[I + 1] = static_cast<std::uint32_t>(length);
    }
    formed.fetch_add(out.cols.size(), std::memory_order_relaxed);
  }, run);
  if (static_cast<double>(formed.load()) > cap) throw ProductTooLarge();
  prefix_sum(C.row_ptrs);
  clock.poll();
  reserve_entries(C, "sparse products");
  for_product_rows(n, static_cast<double>(C.row_ptrs.back()), [&](arma::uword begin, arma::uword end) {
    const RunRows& in = runs[begin / run];
    std::copy(in.cols.begin(), in.cols.end(), C.col_indices.begin() + C.row_ptrs[begin]);
    std::copy(in.vals.begin(), in.vals.end(), C.values.begin() + C.row_ptrs[begin]);
    (void)end;
  }, run);
  return C;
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
