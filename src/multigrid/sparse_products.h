// Sparse products and transposes on compressed rows, the building blocks of
// the Galerkin operator P' A P, and the prefix sum that turns row counts
// into offsets. A row of a product is counted, then filled, by one thread,
// and its sums run in the order of the rows of the operands, so that the
// result does not depend on the thread count.
#ifndef ITROVAX_SPARSE_PRODUCTS_H
#define ITROVAX_SPARSE_PRODUCTS_H

#include "itrovax.h"
#include "setup_control.h"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <limits>
#include <utility>
#include <vector>

namespace itrovax {
namespace amg {

// Counts into offsets, in place. The offsets of compressed rows are 32-bit:
// a matrix of the hierarchy with more entries is refused, not wrapped.
template <typename Offsets>
void prefix_sum(Offsets& ptr) {
  using Offset = typename Offsets::value_type;
  for (arma::uword i = 1; i < ptr.size(); ++i) {
    const std::uint64_t total = static_cast<std::uint64_t>(ptr[i - 1]) + ptr[i];
    if (total > std::numeric_limits<Offset>::max())
      Rcpp::stop("precond = \"amg\" would need a matrix of more than %.0f entries",
                 static_cast<double>(std::numeric_limits<Offset>::max()));
    ptr[i] = static_cast<Offset>(total);
  }
}

// Room for the entries that C's offsets count, or an R error naming `what`
// and the memory it needs when that is more than the machine has.
void reserve_entries(SparseRows& C, const char* what);

// Thrown by a product whose first pass counts more than its max_entries.
struct ProductTooLarge {};

// A B, polling `clock` between the two passes.
SparseRows multiply(const SparseRows& A, const SparseRows& B, const SetupClock& clock,
                    double max_entries = std::numeric_limits<double>::infinity());
SparseRows transpose_rows(const SparseRows& A);
// The Galerkin operator R A P with R = P', formed row by row without A P:
// row I is (row I of R A) P, each row by one thread in a fixed order, so
// the result is the same at any thread count. More than max_entries
// entries throw ProductTooLarge as soon as the rows formed reach that many.
SparseRows galerkin_product(const SparseRows& A, const SparseRows& P, const SetupClock& clock,
                            double max_entries = std::numeric_limits<double>::infinity());
double memory_of(const SparseRows& A);

// A marker and an accumulator over the columns of a product, one per
// thread, valid for one product call; the marker of column c holds the
// position of c in the row being formed, or anything before that row.
struct RowScratch {
  std::vector<std::int64_t> mark;
  std::vector<std::pair<std::uint32_t, double>> row;
  unsigned long call = 0;
};

// A number for each pass of a product, so that a thread's scratch knows
// when it must be cleared.
unsigned long next_product_call();
RowScratch& row_scratch(arma::uword n_cols, unsigned long call);

// Sorts the entries of one row by column.
void sort_row(std::uint32_t* cols, double* vals, arma::uword length,
              std::vector<std::pair<std::uint32_t, double>>& scratch);

// Runs body(begin, end) over runs of rows of a product, shared out between
// threads as they come free: the rows of a product differ in cost, and
// each is formed by one thread whatever the cut, so the cut does not
// change the result. The team is sized by the product's terms, not by its
// rows: a coarse product has few rows, each with many terms.
const arma::uword product_run = 256;
template <typename Body>
void for_product_rows(arma::uword n_rows, double terms, Body body, arma::uword run = product_run) {
  const long long runs = static_cast<long long>((n_rows + run - 1) / run);
  const int threads = region_threads(static_cast<arma::uword>(std::min(terms, 1e18)));
  std::exception_ptr failure = nullptr;
#pragma omp parallel for schedule(dynamic, 1) num_threads(threads) if (threads > 1)
  for (long long r = 0; r < runs; ++r) {
    try {
      const arma::uword begin = static_cast<arma::uword>(r) * run;
      body(begin, std::min(n_rows, begin + run));
    } catch (...) {
#pragma omp critical(itrovax_failure)
      if (failure == nullptr) failure = std::current_exception();
    }
  }
  if (failure != nullptr) std::rethrow_exception(failure);
}

// The rows of a sparse product, each formed by one thread in two passes:
// terms(i, emit) calls emit(column, value) for every term of row i, in a
// fixed order; the first pass counts the distinct columns, the second sums
// the terms of each column in that order. Each row ends in increasing
// column order. `clock` is polled between the passes; a product of more
// than max_entries entries throws ProductTooLarge before its second.
template <typename RowTerms>
SparseRows product_rows(arma::uword n_rows, arma::uword n_cols, double n_terms, RowTerms terms,
                        const char* what, const SetupClock& clock,
                        double max_entries = std::numeric_limits<double>::infinity()) {
  SparseRows C;
  C.n_rows = n_rows;
  C.n_cols = n_cols;
  C.row_ptrs.assign(n_rows + 1, 0);
  const unsigned long count_call = next_product_call();
  for_product_rows(n_rows, n_terms, [&](arma::uword begin, arma::uword end) {
    RowScratch& s = row_scratch(n_cols, count_call);
    for (arma::uword i = begin; i < end; ++i) {
      const std::int64_t row = static_cast<std::int64_t>(i);
      arma::uword count = 0;
      terms(i, [&](std::uint32_t c, double) {
        if (s.mark[c] != row) {
          s.mark[c] = row;
          ++count;
        }
      });
      C.row_ptrs[i + 1] = count;
    }
  });
  prefix_sum(C.row_ptrs);
  if (static_cast<double>(C.row_ptrs.back()) > max_entries) throw ProductTooLarge();
  clock.poll();
  reserve_entries(C, what);
  const unsigned long fill_call = next_product_call();
  for_product_rows(n_rows, n_terms, [&](arma::uword begin, arma::uword end) {
    RowScratch& s = row_scratch(n_cols, fill_call);
    std::uint32_t* cols = C.col_indices.data();
    double* vals = C.values.data();
    for (arma::uword i = begin; i < end; ++i) {
      const std::int64_t start = static_cast<std::int64_t>(C.row_ptrs[i]);
      std::int64_t next = start;
      terms(i, [&](std::uint32_t c, double v) {
        if (s.mark[c] < start) {
          s.mark[c] = next;
          cols[next] = c;
          vals[next++] = v;
        } else {
          vals[s.mark[c]] += v;
        }
      });
      sort_row(cols + start, vals + start, static_cast<arma::uword>(next - start), s.row);
    }
  });
  return C;
}

}  // namespace amg
}  // namespace itrovax

#endif
