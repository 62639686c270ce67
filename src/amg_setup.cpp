// The set-up steps of smoothed-aggregation multigrid (Vanek, Mandel and
// Brezina, 1996), each a function over compressed rows: strength of
// connection, greedy aggregation, the tentative prolongation, its smoothing
// with the filtered matrix, the sparse products of the Galerkin operator
// P' A P, and the direct solve of the coarsest level.
//
// Products and transposes work row by row: a row of the result is counted,
// then filled, by one thread, and its sums run in the order of the rows of
// the operands, so that the result does not depend on the thread count.
// Only the aggregation and the prefix sums are sequential.
#include "amg.h"
#include "precond_types.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <exception>
#include <stdexcept>
#include <utility>

#include <umfpack.h>

namespace itrovax {
namespace amg {

namespace {

// A marker and an accumulator over the columns of a product, one per
// thread, valid for one product call; the marker of column c holds the
// position of c in the row being formed, or anything before that row.
std::atomic<unsigned long> product_calls{0};

struct RowScratch {
  std::vector<std::int64_t> mark;
  std::vector<std::pair<std::uint32_t, double>> row;
  unsigned long call = 0;
};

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

// Runs body(begin, end) over runs of rows of a product, shared out between
// threads as they come free: the rows of a product differ in cost, and
// each is formed by one thread whatever the cut, so the cut does not
// change the result. The team is sized by the product's terms, not by its
// rows: a coarse product has few rows, each with many terms.
template <typename Body>
void for_product_rows(arma::uword n_rows, double terms, Body body) {
  const arma::uword run = 256;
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
// column order.
template <typename RowTerms>
SparseRows product_rows(arma::uword n_rows, arma::uword n_cols, double n_terms, RowTerms terms,
                        const char* what) {
  SparseRows C;
  C.n_rows = n_rows;
  C.n_cols = n_cols;
  C.row_ptrs.assign(n_rows + 1, 0);
  const unsigned long count_call = ++product_calls;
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
  poll_interrupt();
  reserve_entries(C, what);
  const unsigned long fill_call = ++product_calls;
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

}  // namespace

void reserve_entries(SparseRows& C, const char* what) {
  const double entries = static_cast<double>(C.row_ptrs.back());
  require_memory(entries * (sizeof(double) + sizeof(std::uint32_t)),
                 std::string("the ") + what + " of precond = \"amg\"");
  C.col_indices.resize(C.row_ptrs.back());
  C.values.resize(C.row_ptrs.back());
}

double memory_of(const SparseRows& A) {
  return static_cast<double>(A.values.size()) * (sizeof(double) + sizeof(std::uint32_t)) +
         static_cast<double>(A.row_ptrs.size()) * sizeof(std::uint32_t);
}

SparseRows multiply(const SparseRows& A, const SparseRows& B) {
  if (A.n_cols != B.n_rows) Rcpp::stop("multiply(): nonconformant sparse operands");
  const double terms = static_cast<double>(A.values.size()) * static_cast<double>(B.values.size()) /
                       std::max<double>(1.0, static_cast<double>(B.n_rows));
  return product_rows(A.n_rows, B.n_cols, terms, [&](arma::uword i, auto&& emit) {
    for (arma::uword k = A.row_ptrs[i]; k < A.row_ptrs[i + 1]; ++k) {
      const arma::uword j = A.col_indices[k];
      const double a = A.values[k];
      for (arma::uword m = B.row_ptrs[j]; m < B.row_ptrs[j + 1]; ++m) emit(B.col_indices[m], a * B.values[m]);
    }
  }, "sparse products");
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

std::vector<std::uint8_t> strong_connections(const SparseRows& A, const arma::vec& d, double eps) {
  std::vector<std::uint8_t> strong(A.values.size(), 0);
  const double eps2 = eps * eps;
  for_blocks(A.n_rows, [&](arma::uword, arma::uword begin, arma::uword end) {
    for (arma::uword i = begin; i < end; ++i)
      for (arma::uword k = A.row_ptrs[i]; k < A.row_ptrs[i + 1]; ++k) {
        const arma::uword j = A.col_indices[k];
        const double a = A.values[k];
        strong[k] = j != i && a * a > eps2 * std::abs(d[i] * d[j]);
      }
  });
  return strong;
}

// Three greedy passes in row order (Vanek, Mandel and Brezina): a row whose
// strong neighbours are all free starts an aggregate with them; a row left
// over joins the aggregate of a neighbour from the first pass; what remains
// forms aggregates of its own with its free neighbours.
arma::uword aggregate_rows(const SparseRows& A, const std::vector<std::uint8_t>& strong,
                           std::vector<std::int32_t>& aggregate, arma::uword& first_pass) {
  const arma::uword n = A.n_rows;
  const std::int32_t free = -2, excluded = -1;
  aggregate.assign(n, free);
  for (arma::uword i = 0; i < n; ++i) {
    bool any = false;
    for (arma::uword k = A.row_ptrs[i]; k < A.row_ptrs[i + 1] && !any; ++k) any = strong[k] != 0;
    if (!any) aggregate[i] = excluded;
  }
  std::int32_t count = 0;
  for (arma::uword i = 0; i < n; ++i) {
    if (aggregate[i] != free) continue;
    bool all_free = true;
    for (arma::uword k = A.row_ptrs[i]; k < A.row_ptrs[i + 1] && all_free; ++k)
      if (strong[k]) all_free = aggregate[A.col_indices[k]] == free;
    if (!all_free) continue;
    aggregate[i] = count;
    for (arma::uword k = A.row_ptrs[i]; k < A.row_ptrs[i + 1]; ++k)
      if (strong[k]) aggregate[A.col_indices[k]] = count;
    ++count;
  }
  // second pass: joins are marked tentatively (below -2), so that a row
  // joins only aggregates of the first pass
  for (arma::uword i = 0; i < n; ++i) {
    if (aggregate[i] != free) continue;
    for (arma::uword k = A.row_ptrs[i]; k < A.row_ptrs[i + 1]; ++k)
      if (strong[k] && aggregate[A.col_indices[k]] >= 0) {
        aggregate[i] = -3 - aggregate[A.col_indices[k]];
        break;
      }
  }
  for (arma::uword i = 0; i < n; ++i)
    if (aggregate[i] <= -3) aggregate[i] = -3 - aggregate[i];
  first_pass = static_cast<arma::uword>(count);
  for (arma::uword i = 0; i < n; ++i) {
    if (aggregate[i] != free) continue;
    aggregate[i] = count;
    for (arma::uword k = A.row_ptrs[i]; k < A.row_ptrs[i + 1]; ++k)
      if (strong[k] && aggregate[A.col_indices[k]] == free) aggregate[A.col_indices[k]] = count;
    ++count;
  }
  return static_cast<arma::uword>(count);
}

SparseRows tentative_prolongation(const std::vector<std::int32_t>& aggregate, arma::uword n_aggregates,
                                  const arma::mat& B, arma::mat& B_coarse) {
  const arma::uword n = aggregate.size(), k = B.n_cols;
  // the rows of each aggregate, in row order
  std::vector<arma::uword> first(n_aggregates + 1, 0), rows;
  for (arma::uword i = 0; i < n; ++i)
    if (aggregate[i] >= 0) ++first[aggregate[i] + 1];
  prefix_sum(first);
  rows.resize(first.back());
  std::vector<arma::uword> next(first.begin(), first.end() - 1);
  for (arma::uword i = 0; i < n; ++i)
    if (aggregate[i] >= 0) rows[next[aggregate[i]]++] = i;
  SparseRows P;
  P.n_rows = n;
  P.n_cols = n_aggregates * k;
  P.row_ptrs.assign(n + 1, 0);
  for (arma::uword i = 0; i < n; ++i) P.row_ptrs[i + 1] = aggregate[i] >= 0 ? k : 0;
  prefix_sum(P.row_ptrs);
  reserve_entries(P, "tentative prolongation");
  B_coarse.zeros(n_aggregates * k, k);
  for_blocks(n_aggregates, [&](arma::uword, arma::uword begin, arma::uword end) {
    for (arma::uword a = begin; a < end; ++a) {
      const arma::uword m = first[a + 1] - first[a];
      arma::mat Ba(m, k), Q, R;
      for (arma::uword r = 0; r < m; ++r) Ba.row(r) = B.row(rows[first[a] + r]);
      if (!arma::qr_econ(Q, R, Ba))
        throw std::runtime_error("precond = \"amg\": the QR factorisation of an aggregate of 'nullspace' failed");
      for (arma::uword r = 0; r < m; ++r) {
        const arma::uword at = P.row_ptrs[rows[first[a] + r]];
        for (arma::uword c = 0; c < k; ++c) {
          P.col_indices[at + c] = static_cast<std::uint32_t>(a * k + c);
          P.values[at + c] = c < Q.n_cols ? Q(r, c) : 0.0;
        }
      }
      B_coarse.submat(a * k, 0, a * k + R.n_rows - 1, k - 1) = R;
    }
  });
  return P;
}

// N = E' (A .* A) E with E the sum over the unknowns of each node, then the
// square root of each entry.
SparseRows node_matrix(const SparseRows& A, arma::uword block) {
  SparseRows squares = A;
  for (double& v : squares.values) v *= v;
  SparseRows E;
  E.n_rows = A.n_rows;
  E.n_cols = A.n_rows / block;
  E.row_ptrs.resize(A.n_rows + 1);
  for (arma::uword i = 0; i <= A.n_rows; ++i) E.row_ptrs[i] = i;
  E.col_indices.resize(A.n_rows);
  for (arma::uword i = 0; i < A.n_rows; ++i) E.col_indices[i] = static_cast<std::uint32_t>(i / block);
  E.values.assign(A.n_rows, 1.0);
  SparseRows N = multiply(transpose_rows(E), multiply(squares, E));
  for (double& v : N.values) v = std::sqrt(v);
  return N;
}

std::vector<std::uint8_t> node_strong_connections(const SparseRows& A, const SparseRows& N,
                                                  const std::vector<std::uint8_t>& node_strong,
                                                  arma::uword block) {
  std::vector<std::uint8_t> strong(A.values.size(), 0);
  for_blocks(A.n_rows, [&](arma::uword, arma::uword begin, arma::uword end) {
    for (arma::uword i = begin; i < end; ++i) {
      const arma::uword I = i / block;
      const std::uint32_t* row = N.col_indices.data() + N.row_ptrs[I];
      const arma::uword length = N.row_ptrs[I + 1] - N.row_ptrs[I];
      for (arma::uword k = A.row_ptrs[i]; k < A.row_ptrs[i + 1]; ++k) {
        const arma::uword j = A.col_indices[k], J = j / block;
        if (J == I) {
          strong[k] = j != i;
        } else {
          const arma::uword at = std::lower_bound(row, row + length, static_cast<std::uint32_t>(J)) - row;
          strong[k] = node_strong[N.row_ptrs[I] + at];
        }
      }
    }
  });
  return strong;
}

// Row i of P is row i of P_tent less omega / d_i times the combination of
// the rows of P_tent by the strong entries and the lumped diagonal of row i
// of A, so that S = I - omega D_F^{-1} A_F is never formed. tentative(j,
// emit) gives the entries of row j of P_tent, of which there are about
// `entries` in all.
template <typename TentativeRow>
SparseRows smooth_tentative(const SparseRows& A, const std::vector<std::uint8_t>& strong, arma::uword n_coarse,
                            double entries, TentativeRow tentative) {
  const arma::uword n = A.n_rows;
  arma::vec dF(n), bound(n);
  for_blocks(n, [&](arma::uword, arma::uword begin, arma::uword end) {
    for (arma::uword i = begin; i < end; ++i) {
      double d = 0.0, off = 0.0;
      for (arma::uword k = A.row_ptrs[i]; k < A.row_ptrs[i + 1]; ++k) {
        if (strong[k]) off += std::abs(A.values[k]);
        else d += A.values[k];  // the diagonal and the weak entries, lumped
      }
      dF[i] = d;
      bound[i] = d != 0.0 ? 1.0 + off / std::abs(d) : 1.0;
    }
  });
  const double omega = (4.0 / 3.0) / bound.max();
  const double terms = static_cast<double>(A.values.size()) * entries / std::max<double>(1.0, static_cast<double>(n));
  return product_rows(n, n_coarse, terms, [&](arma::uword i, auto&& emit) {
    const double scale = dF[i] != 0.0 ? omega / dF[i] : 0.0;
    for (arma::uword k = A.row_ptrs[i]; k < A.row_ptrs[i + 1]; ++k) {
      const arma::uword j = A.col_indices[k];
      double s;
      if (j == i) s = 1.0 - scale * dF[i];
      else if (strong[k]) s = -scale * A.values[k];
      else continue;
      tentative(j, [&](std::uint32_t c, double v) { emit(c, s * v); });
    }
  }, "smoothed prolongation");
}

SparseRows smoothed_prolongation(const SparseRows& A, const std::vector<std::uint8_t>& strong,
                                 const SparseRows& P_tent) {
  return smooth_tentative(A, strong, P_tent.n_cols, static_cast<double>(P_tent.values.size()),
                          [&](arma::uword j, auto&& emit) {
                            for (arma::uword m = P_tent.row_ptrs[j]; m < P_tent.row_ptrs[j + 1]; ++m)
                              emit(P_tent.col_indices[m], P_tent.values[m]);
                          });
}

// The piecewise-constant P_tent has the entry 1 in column aggregate[j] of
// row j, and none in a row left out.
SparseRows smoothed_prolongation(const SparseRows& A, const std::vector<std::uint8_t>& strong,
                                 const std::vector<std::int32_t>& aggregate, arma::uword n_aggregates) {
  return smooth_tentative(A, strong, n_aggregates, static_cast<double>(aggregate.size()),
                          [&](arma::uword j, auto&& emit) {
                            if (aggregate[j] >= 0) emit(static_cast<std::uint32_t>(aggregate[j]), 1.0);
                          });
}

// ---------------------------------------------------------------------------
// The coarsest level

namespace {
const double singular_rcond = 1e-11;
}

CoarseSolver::~CoarseSolver() { release(); }

void CoarseSolver::release() {
  if (numeric_ != nullptr) umfpack_dl_free_numeric(&numeric_);
  numeric_ = nullptr;
  pinv_.reset();
}

// The compressed rows of A are the compressed columns of A', which UMFPACK
// factorises; a solve with A is then its solve with the transpose.
bool CoarseSolver::factorise(const SparseRows& A, bool allow_dense) {
  release();
  n_ = A.n_rows;
  ptr_.assign(A.row_ptrs.begin(), A.row_ptrs.end());
  idx_.assign(A.col_indices.begin(), A.col_indices.end());
  val_.assign(A.values.begin(), A.values.end());
  double control[UMFPACK_CONTROL], info[UMFPACK_INFO];
  umfpack_dl_defaults(control);
  control[UMFPACK_IRSTEP] = 0;
  void* symbolic = nullptr;
  const SuiteSparse_long nn = static_cast<SuiteSparse_long>(n_);
  const SuiteSparse_long* p = reinterpret_cast<const SuiteSparse_long*>(ptr_.data());
  const SuiteSparse_long* i = reinterpret_cast<const SuiteSparse_long*>(idx_.data());
  SuiteSparse_long status = umfpack_dl_symbolic(nn, nn, p, i, val_.data(), &symbolic, control, info);
  if (status == UMFPACK_OK) status = umfpack_dl_numeric(p, i, val_.data(), symbolic, &numeric_, control, info);
  if (symbolic != nullptr) umfpack_dl_free_symbolic(&symbolic);
  if (status == UMFPACK_ERROR_out_of_memory)
    Rcpp::stop("precond = \"amg\": not enough memory for the LU factorisation of the coarsest level "
               "(%.0f rows)", static_cast<double>(n_));
  if (status == UMFPACK_OK && info[UMFPACK_RCOND] >= singular_rcond) return true;
  if (numeric_ != nullptr) umfpack_dl_free_numeric(&numeric_);
  numeric_ = nullptr;
  if (!allow_dense) return false;
  require_memory(3.0 * n_ * n_ * sizeof(double), "the dense coarsest solve of precond = \"amg\"");
  arma::mat dense(n_, n_, arma::fill::zeros);
  for (arma::uword r = 0; r < n_; ++r)
    for (arma::uword k = A.row_ptrs[r]; k < A.row_ptrs[r + 1]; ++k) dense(r, A.col_indices[k]) += A.values[k];
  if (dense.is_symmetric(1e-12 * arma::abs(dense).max())) {
    arma::vec lambda;
    arma::mat V;
    arma::eig_sym(lambda, V, arma::symmatu(dense));
    const double cut = n_ * std::numeric_limits<double>::epsilon() * arma::abs(lambda).max();
    arma::vec inv(lambda.n_elem, arma::fill::zeros);
    for (arma::uword k = 0; k < lambda.n_elem; ++k)
      if (std::abs(lambda[k]) > cut) inv[k] = 1.0 / lambda[k];
    pinv_ = V * arma::diagmat(inv) * V.t();
  } else {
    pinv_ = arma::pinv(dense);
  }
  if (pinv_.is_empty()) pinv_.zeros(n_, n_);
  return true;
}

void CoarseSolver::solve(const arma::vec& b, arma::vec& x, bool transposed) const {
  x.set_size(n_);
  if (n_ == 0) return;
  if (!pinv_.is_empty()) {
    x = transposed ? arma::vec(pinv_.t() * b) : arma::vec(pinv_ * b);
    return;
  }
  double control[UMFPACK_CONTROL], info[UMFPACK_INFO];
  umfpack_dl_defaults(control);
  control[UMFPACK_IRSTEP] = 0;
  umfpack_dl_solve(transposed ? UMFPACK_A : UMFPACK_At, reinterpret_cast<const SuiteSparse_long*>(ptr_.data()),
                   reinterpret_cast<const SuiteSparse_long*>(idx_.data()), val_.data(), x.memptr(),
                   b.memptr(), numeric_, control, info);
}

double CoarseSolver::memory() const {
  double bytes = static_cast<double>(pinv_.n_elem) * sizeof(double) +
                 static_cast<double>(val_.size()) * (sizeof(double) + sizeof(std::int64_t)) +
                 static_cast<double>(ptr_.size()) * sizeof(std::int64_t);
  if (numeric_ != nullptr) {
    SuiteSparse_long lnz = 0, unz = 0, nr = 0, nc = 0, nz_udiag = 0;
    umfpack_dl_get_lunz(&lnz, &unz, &nr, &nc, &nz_udiag, numeric_);
    bytes += static_cast<double>(lnz + unz) * (sizeof(double) + sizeof(SuiteSparse_long));
  }
  return bytes;
}

// ---------------------------------------------------------------------------
// The hierarchy

void check_positive_diagonal(const SparseRows& A, const arma::vec& d, int level) {
  const double nonpositive = sum_blocks<1>(d.n_elem, [&](arma::uword begin, arma::uword end, double* count) {
    for (arma::uword i = begin; i < end; ++i) count[0] += d[i] > 0.0 ? 0.0 : 1.0;
  })[0];
  if (nonpositive == 0.0) return;
  for (arma::uword i = 0; i < d.n_elem; ++i) {
    if (d[i] > 0.0) continue;
    if (level > 0 && d[i] == 0.0 &&
        std::all_of(A.values.begin() + A.row_ptrs[i], A.values.begin() + A.row_ptrs[i + 1],
                    [](double v) { return v == 0.0; }))
      continue;
    if (level == 0 && d[i] == 0.0)
      Rcpp::stop("precond = \"amg\" needs a diagonal of 'A' without zeros, but A[%.0f, %.0f] is 0",
                 static_cast<double>(i + 1), static_cast<double>(i + 1));
    if (level == 0)
      Rcpp::stop("precond = \"amg\" needs a positive diagonal of 'A', but A[%.0f, %.0f] is %g",
                 static_cast<double>(i + 1), static_cast<double>(i + 1), d[i]);
    Rcpp::stop("precond = \"amg\": the coarse operator of level %d has the diagonal entry %g in row %.0f; "
               "A is far from positive definite, try another preconditioner",
               level + 1, d[i], static_cast<double>(i + 1));
  }
}

namespace {
void check_interrupt(void*) { R_CheckUserInterrupt(); }
}  // namespace

void poll_interrupt() {
  if (R_ToplevelExec(check_interrupt, nullptr) == FALSE) throw Rcpp::internal::InterruptedException();
  check_setup_time();
}

namespace {

void require_finite(const SparseRows& A) {
  const double* v = A.values.data();
  const double bad = sum_blocks<1>(A.values.size(), [=](arma::uword begin, arma::uword end, double* s) {
    for (arma::uword k = begin; k < end; ++k)
      if (!std::isfinite(v[k])) s[0] = 1.0;
  })[0];
  if (bad != 0.0) Rcpp::stop("'A' contains NA, NaN or infinite values");
}

}  // namespace

Hierarchy::Hierarchy(SparseRows&& A, const Settings& s, const arma::mat& nullspace) : settings(s) {
  require_finite(A);
  const arma::uword n = A.n_rows;
  // room for every level up front: a growing vector would copy the levels
  // built so far, matrices and all, since Armadillo's moves may throw
  levels.reserve(static_cast<arma::uword>(settings.max_levels));
  levels.emplace_back();
  levels[0].A = std::move(A);
  levels[0].block = settings.block_size;
  arma::mat B = nullspace;
  if (B.is_empty() && settings.block_size > 1) {
    B.zeros(n, settings.block_size);
    for (arma::uword i = 0; i < n; ++i) B(i, i % settings.block_size) = 1.0;
  }
  build(false, B);
}

void Hierarchy::update(SparseRows&& rows) {
  const SparseRows& old = levels[0].A;
  if (rows.n_rows != old.n_rows || rows.row_ptrs != old.row_ptrs || rows.col_indices != old.col_indices)
    Rcpp::stop("'A' must have the sparsity pattern of the matrix the preconditioner was built for");
  require_finite(rows);
  levels[0].A = std::move(rows);
  complete_ = false;
  build(true, arma::mat());
  complete_ = true;
}

// The strong connections of a level, by unknowns or by nodes; with N and
// node_strong, the node matrix and its flags are handed back for the
// aggregation.
std::vector<std::uint8_t> Hierarchy::strength_of(const Level& L, const arma::vec& d, double eps, SparseRows* N,
                                                 std::vector<std::uint8_t>* node_strong) const {
  if (L.block == 1) return strong_connections(L.A, d, eps);
  SparseRows nodes = node_matrix(L.A, L.block);
  std::vector<std::uint8_t> flags = strong_connections(nodes, diagonal_of_rows(nodes), eps);
  std::vector<std::uint8_t> strong = node_strong_connections(L.A, nodes, flags, L.block);
  if (N != nullptr) *N = std::move(nodes);
  if (node_strong != nullptr) *node_strong = std::move(flags);
  return strong;
}

// Coarsens level by level until a level is small enough for the direct
// solve, polling for an interrupt between the phases of each level and
// between the passes of its products, so that the longest stretch without
// a poll is one pass of a product. A singular level (a pure Neumann
// problem) is coarsened further, to a size where a dense decomposition is
// cheap. With reuse, the levels,
// aggregates and tentative prolongations of the last build are kept.
void Hierarchy::build(bool reuse, arma::mat B) {
  const arma::uword dense_size = 400;
  arma::uword target = settings.coarse_size;
  reused_levels = 0;
  transposes_ready_ = false;
  for (arma::uword l = 0;; ++l) {
    poll_interrupt();
    Level& L = levels[l];
    L.At = SparseRows();
    const arma::vec d = diagonal_of_rows(L.A);
    check_positive_diagonal(L.A, d, static_cast<int>(l));
    const arma::uword n = L.A.n_rows;
    const bool last_allowed = l + 1 >= static_cast<arma::uword>(settings.max_levels);
    if (reuse ? l + 1 == levels.size() : (n <= target || last_allowed)) {
      if (coarse.factorise(L.A, reuse || n <= dense_size || last_allowed)) break;
      target = dense_size;
    }
    const bool classical = settings.coarsening == Coarsening::classical;
    const double eps = classical ? settings.strength : settings.strength * std::pow(0.5, static_cast<double>(l));
    SparseRows N;
    std::vector<std::uint8_t> node_strong;
    const std::vector<std::uint8_t> strong =
        classical ? classical_strength(L.A, eps) : strength_of(L, d, eps, &N, &node_strong);
    poll_interrupt();
    arma::mat B_coarse;
    arma::uword n_coarse;
    if (reuse) {
      ++reused_levels;
      n_coarse = levels[l + 1].A.n_rows;
    } else if (classical) {
      n_coarse = split_coarse_fine(L.A, strong, L.aggregate);
      L.first_pass_columns = n_coarse;
      if (n_coarse == 0 || n_coarse >= n) {
        L.aggregate.clear();
        coarse.factorise(L.A, true);
        break;
      }
    } else {
      arma::uword n_aggregates, first_pass;
      if (L.block == 1) {
        n_aggregates = aggregate_rows(L.A, strong, L.aggregate, first_pass);
      } else {
        std::vector<std::int32_t> node_aggregate;
        n_aggregates = aggregate_rows(N, node_strong, node_aggregate, first_pass);
        L.aggregate.resize(n);
        for (arma::uword i = 0; i < n; ++i) L.aggregate[i] = node_aggregate[i / L.block];
      }
      n_coarse = n_aggregates * (B.is_empty() ? 1 : B.n_cols);
      L.first_pass_columns = first_pass * (B.is_empty() ? 1 : B.n_cols);
      if (n_aggregates == 0 || n_coarse >= n) {
        L.aggregate.clear();
        coarse.factorise(L.A, true);
        break;
      }
      if (!B.is_empty()) L.P_tent = tentative_prolongation(L.aggregate, n_aggregates, B, B_coarse);
    }
    poll_interrupt();
    if (classical)
      L.P = classical_interpolation(L.A, d, strong, L.aggregate, n_coarse, settings.direct_interpolation);
    else
      L.P = L.P_tent.n_rows > 0 ? smoothed_prolongation(L.A, strong, L.P_tent)
                                : smoothed_prolongation(L.A, strong, L.aggregate, n_coarse);
    poll_interrupt();
    SparseRows coarse_A;
    {
      const SparseRows AP = multiply(L.A, L.P);
      poll_interrupt();
      coarse_A = multiply(transpose_rows(L.P), AP);
    }
    L.restriction.build(L.P, L.first_pass_columns);
    if (!reuse) {
      levels.emplace_back();
      levels[l + 1].block = B.is_empty() ? 1 : B.n_cols;
      B = std::move(B_coarse);
    }
    levels[l + 1].A = std::move(coarse_A);
  }
  for (arma::uword l = 0; l + 1 < levels.size(); ++l) {
    poll_interrupt();
    levels[l].smoother = setup_smoother(levels[l].A, settings.smoother, static_cast<int>(l));
  }
  allocate_vectors();
}

void Hierarchy::allocate_vectors() {
  for (arma::uword l = 0; l < levels.size(); ++l) {
    Level& L = levels[l];
    const arma::uword n = L.A.n_rows;
    const bool coarsest = l + 1 == levels.size();
    if (l > 0) {
      L.b.zeros(n);
      L.x.zeros(n);
    }
    L.s1.reset();
    L.s2.reset();
    L.e.reset();
    L.w.reset();
    if (!coarsest) L.s1.zeros(n);
    if (!coarsest && settings.smoother == Smoother::chebyshev) L.s2.zeros(n);
    if (l > 0 && !coarsest && settings.cycle == 2) {
      L.e.zeros(n);
      L.w.zeros(n);
    }
  }
}

double Hierarchy::memory() const {
  double bytes = coarse.memory();
  for (const Level& L : levels) {
    bytes += memory_of(L.A) + memory_of(L.At) + memory_of(L.P) + L.restriction.memory() + memory_of(L.P_tent);
    bytes += static_cast<double>(L.aggregate.size()) * sizeof(std::int32_t);
    bytes += sizeof(double) * static_cast<double>(L.smoother.weights.n_elem +
                                                  L.smoother.inverse_diagonal.n_elem + L.b.n_elem +
                                                  L.x.n_elem + L.s1.n_elem + L.s2.n_elem + L.e.n_elem +
                                                  L.w.n_elem);
  }
  return bytes;
}

double Hierarchy::grid_complexity() const {
  double rows = 0.0;
  for (const Level& L : levels) rows += static_cast<double>(L.A.n_rows);
  return rows / std::max(1.0, static_cast<double>(levels[0].A.n_rows));
}

double Hierarchy::operator_complexity() const {
  double entries = 0.0;
  for (const Level& L : levels) entries += static_cast<double>(L.A.values.size());
  return entries / std::max(1.0, static_cast<double>(levels[0].A.values.size()));
}

}  // namespace amg
}  // namespace itrovax
