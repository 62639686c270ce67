// The pieces that the splittings and the incomplete factorisations share:
// triangular factors held by rows with their substitutions, the diagonal of
// a sparse A, and the checks of their set-ups.
#ifndef ITROVAX_TRIANGULAR_H
#define ITROVAX_TRIANGULAR_H

#include "precond_types.h"

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

namespace itrovax {

// The factorisations poll their set-up's clock once per this many rows.
const arma::uword poll_rows = 1024;

// A triangular factor by rows: the strictly triangular entries in
// compressed-sparse-row form and the reciprocals of the diagonal (none for a
// unit diagonal).
struct TriangularRows {
  arma::uword n = 0;
  std::vector<arma::uword> ptr{0};
  std::vector<std::uint32_t> idx;
  std::vector<double> val;
  std::vector<double> inv_diag;

  void add(arma::uword j, double v) {
    idx.push_back(static_cast<std::uint32_t>(j));
    val.push_back(v);
  }
  void end_row() { ptr.push_back(idx.size()); ++n; }
  double bytes() const {
    return sizeof(arma::uword) * ptr.size() + (sizeof(std::uint32_t) + sizeof(double)) * idx.size() +
           sizeof(double) * inv_diag.size();
  }
  double stored() const { return static_cast<double>(idx.size() + inv_diag.size()); }
};

// T z = v in place (z holds v on entry): forward for a lower T, backward for
// an upper one. The rows of a T with a diagonal are stored scaled by its
// reciprocal (see scale_rows), so that each unknown costs one multiply-add
// chain. The loop is latency-bound: each unknown waits for the one before,
// so the neighbour's entry (column i - 1 forward, i + 1 backward), when
// stored, is taken last and from a register.
// With dot, it also returns v'z for the v given.
template <bool unit, bool lower, bool dot = false>
double substitute(const TriangularRows& T, double* __restrict z, const double* __restrict v = nullptr) {
  const arma::uword* __restrict ptr = T.ptr.data();
  const std::uint32_t* __restrict idx = T.idx.data();
  const double* __restrict val = T.val.data();
  const double* __restrict inv = T.inv_diag.data();
  const arma::uword n = T.n;
  double previous = 0.0, sum = 0.0;
  for (arma::uword step = 0; step < n; ++step) {
    const arma::uword i = lower ? step : n - 1 - step;
    const arma::uword neighbour = lower ? i - 1 : i + 1;
    arma::uword k = ptr[i], end = ptr[i + 1];
    double s = unit ? z[i] : z[i] * inv[i];
    double neighbour_value = 0.0;
    if (lower && end > k && idx[end - 1] == neighbour) neighbour_value = val[--end];
    if (!lower && end > k && idx[k] == neighbour) neighbour_value = val[k++];
    for (; k < end; ++k) s -= val[k] * z[idx[k]];
    s -= neighbour_value * previous;
    z[i] = s;
    previous = s;
    if (dot) sum += v[i] * s;
  }
  return sum;
}

// T Z = V in place for the k columns of a row-interleaved block Z (entry
// (i, c) at i * k + c, holding V on entry), each column through the very
// operations that substitute() does on it alone, so with the same bits:
// each row of T is read once for all k columns, and the k independent
// chains fill the latency that one column's chain leaves idle. With dot,
// vz[c] gets column c's v'z, summed in the order of the substitution.
template <bool unit, bool lower, bool dot = false>
void substitute_block(const TriangularRows& T, arma::uword k, double* __restrict z,
                      const double* __restrict v = nullptr, double* __restrict vz = nullptr) {
  const arma::uword* __restrict ptr = T.ptr.data();
  const std::uint32_t* __restrict idx = T.idx.data();
  const double* __restrict val = T.val.data();
  const double* __restrict inv = T.inv_diag.data();
  const arma::uword n = T.n;
  thread_local std::vector<double> sums;
  sums.assign(k, 0.0);
  double* __restrict s = sums.data();
  if (dot) std::fill(vz, vz + k, 0.0);
  for (arma::uword step = 0; step < n; ++step) {
    const arma::uword i = lower ? step : n - 1 - step;
    const arma::uword neighbour = lower ? i - 1 : i + 1;
    arma::uword e = ptr[i], end = ptr[i + 1];
    double* __restrict zi = z + i * k;
#pragma omp simd
    for (arma::uword c = 0; c < k; ++c) s[c] = unit ? zi[c] : zi[c] * inv[i];
    double neighbour_value = 0.0;
    if (lower && end > e && idx[end - 1] == neighbour) neighbour_value = val[--end];
    if (!lower && end > e && idx[e] == neighbour) neighbour_value = val[e++];
    for (; e < end; ++e) {
      const double a = val[e];
      const double* __restrict zj = z + static_cast<arma::uword>(idx[e]) * k;
#pragma omp simd
      for (arma::uword c = 0; c < k; ++c) s[c] -= a * zj[c];
    }
    // (the first unknown has no previous one, which substitute() takes as 0)
    const double* __restrict previous = step > 0 ? z + neighbour * k : nullptr;
#pragma omp simd
    for (arma::uword c = 0; c < k; ++c) {
      const double value = s[c] - neighbour_value * (previous != nullptr ? previous[c] : 0.0);
      zi[c] = value;
      if (dot) vz[c] += v[i * k + c] * value;
    }
  }
}

// T' z = v in place: row i of T is column i of T', so each unknown, once
// found, is eliminated from the rest (with the scaled rows, by its value
// before the diagonal is divided out).
template <bool unit, bool lower>
void substitute_transposed(const TriangularRows& T, double* __restrict z) {
  const arma::uword* __restrict ptr = T.ptr.data();
  const std::uint32_t* __restrict idx = T.idx.data();
  const double* __restrict val = T.val.data();
  const double* __restrict inv = T.inv_diag.data();
  const arma::uword n = T.n;
  for (arma::uword step = 0; step < n; ++step) {
    const arma::uword i = lower ? n - 1 - step : step;
    const double w = z[i];
    z[i] = unit ? w : w * inv[i];
    for (arma::uword k = ptr[i]; k < ptr[i + 1]; ++k) z[idx[k]] -= val[k] * w;
  }
}

// Scales row i of a T with a diagonal by 1 / T(i, i), the form that the
// substitutions read.
inline void scale_rows(TriangularRows& T) {
  for (arma::uword i = 0; i < T.n; ++i)
    for (arma::uword k = T.ptr[i]; k < T.ptr[i + 1]; ++k) T.val[k] *= T.inv_diag[i];
}

template <bool unit>
void triangular_solve(const TriangularRows& T, bool lower, bool transposed, double* z) {
  if (transposed) {
    if (lower) substitute_transposed<unit, true>(T, z);
    else substitute_transposed<unit, false>(T, z);
  } else {
    if (lower) substitute<unit, true>(T, z);
    else substitute<unit, false>(T, z);
  }
}

inline void triangular_solve(const TriangularRows& T, bool lower, bool transposed, double* z) {
  if (T.inv_diag.empty()) triangular_solve<true>(T, lower, transposed, z);
  else triangular_solve<false>(T, lower, transposed, z);
}

// The same for the block of k columns, forward and backward (no
// transposed block solve: the batched methods apply M alone).
template <bool unit>
void triangular_solve_block(const TriangularRows& T, bool lower, arma::uword k, double* z) {
  if (lower) substitute_block<unit, true>(T, k, z);
  else substitute_block<unit, false>(T, k, z);
}
inline void triangular_solve_block(const TriangularRows& T, bool lower, arma::uword k, double* z) {
  if (T.inv_diag.empty()) triangular_solve_block<true>(T, lower, k, z);
  else triangular_solve_block<false>(T, lower, k, z);
}

inline void check_length(const arma::vec& v, arma::uword n) {
  if (v.n_elem != n)
    Rcpp::stop("the preconditioner has order %.0f, but the vector has %.0f entries",
               static_cast<double>(n), static_cast<double>(v.n_elem));
}

// A(j, j) by a binary search in each column's sorted row indices (0 where
// nothing is stored), columns shared out between threads.
inline std::vector<double> diagonal_of(const arma::sp_mat& A) {
  std::vector<double> d(std::min(A.n_rows, A.n_cols), 0.0);
  const arma::uword* col_ptrs = A.col_ptrs;
  const arma::uword* row_indices = A.row_indices;
  const double* values = A.values;
  double* out = d.data();
  for_blocks(d.size(), [=](arma::uword, arma::uword begin, arma::uword end) {
    for (arma::uword j = begin; j < end; ++j) {
      const arma::uword* first = row_indices + col_ptrs[j];
      const arma::uword* last = row_indices + col_ptrs[j + 1];
      const arma::uword* at = std::lower_bound(first, last, j);
      if (at != last && *at == j) out[j] = values[at - row_indices];
    }
  });
  return d;
}

inline void require_nonzero_diagonal(const std::vector<double>& d, const std::string& type) {
  for (std::size_t i = 0; i < d.size(); ++i)
    if (d[i] == 0.0)
      Rcpp::stop("precond = \"%s\" needs a diagonal of 'A' without zeros, but A[%.0f, %.0f] is 0",
                 type.c_str(), static_cast<double>(i + 1), static_cast<double>(i + 1));
}

inline bool is_symmetric(const arma::sp_mat& A) {
  const arma::sp_mat D = A - A.t();
  if (D.n_nonzero == 0) return true;
  double scale = 0.0, gap = 0.0;
  for (arma::uword k = 0; k < A.n_nonzero; ++k) scale = std::max(scale, std::abs(A.values[k]));
  for (arma::uword k = 0; k < D.n_nonzero; ++k) gap = std::max(gap, std::abs(D.values[k]));
  return gap <= 100.0 * std::numeric_limits<double>::epsilon() * scale;
}

// T' by rows from T by rows, with the same diagonal.
inline void transpose_rows(const TriangularRows& T, TriangularRows& Tt) {
  Tt.n = T.n;
  transpose_compressed(T.n, T.n, T.ptr.data(), T.idx.data(), T.val.data(), Tt.ptr, Tt.idx, Tt.val, "rows");
  Tt.inv_diag = T.inv_diag;
}

// The incomplete factorisations "ic0", "ilu0" and "ilut" (incomplete.cpp),
// polling clock as build_factorisation() does.
std::unique_ptr<BuiltPreconditioner> build_incomplete(const std::string& type, const arma::sp_mat& A,
                                                      const Options& options, const SetupClock& clock);

}  // namespace itrovax

#endif
