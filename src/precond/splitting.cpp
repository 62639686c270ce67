// Splittings and incomplete factorisations of A as preconditioners: Jacobi,
// Gauss-Seidel, SSOR, IC(0), ILU(0) and ILUT. Each keeps its triangular
// factors by rows, so that a solve streams through them once.
#include "precond_types.h"

#include <algorithm>
#include <functional>
#include <limits>
#include <queue>

namespace itrovax {

namespace {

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
void scale_rows(TriangularRows& T) {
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

void triangular_solve(const TriangularRows& T, bool lower, bool transposed, double* z) {
  if (T.inv_diag.empty()) triangular_solve<true>(T, lower, transposed, z);
  else triangular_solve<false>(T, lower, transposed, z);
}

void check_length(const arma::vec& v, arma::uword n) {
  if (v.n_elem != n)
    Rcpp::stop("the preconditioner has order %.0f, but the vector has %.0f entries",
               static_cast<double>(n), static_cast<double>(v.n_elem));
}

// A(j, j) by a binary search in each column's sorted row indices (0 where
// nothing is stored), columns shared out between threads.
std::vector<double> diagonal_of(const arma::sp_mat& A) {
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

void require_nonzero_diagonal(const std::vector<double>& d, const std::string& type) {
  for (std::size_t i = 0; i < d.size(); ++i)
    if (d[i] == 0.0)
      Rcpp::stop("precond = \"%s\" needs a diagonal of 'A' without zeros, but A[%.0f, %.0f] is 0",
                 type.c_str(), static_cast<double>(i + 1), static_cast<double>(i + 1));
}

bool is_symmetric(const arma::sp_mat& A) {
  const arma::sp_mat D = A - A.t();
  if (D.n_nonzero == 0) return true;
  double scale = 0.0, gap = 0.0;
  for (arma::uword k = 0; k < A.n_nonzero; ++k) scale = std::max(scale, std::abs(A.values[k]));
  for (arma::uword k = 0; k < D.n_nonzero; ++k) gap = std::max(gap, std::abs(D.values[k]));
  return gap <= 100.0 * std::numeric_limits<double>::epsilon() * scale;
}

// T' by rows from T by rows, with the same diagonal.
void transpose_rows(const TriangularRows& T, TriangularRows& Tt) {
  Tt.n = T.n;
  transpose_compressed(T.n, T.n, T.ptr.data(), T.idx.data(), T.val.data(), Tt.ptr, Tt.idx, Tt.val, "rows");
  Tt.inv_diag = T.inv_diag;
}

// ---------------------------------------------------------------------------

class JacobiPreconditioner : public BuiltPreconditioner {
 public:
  explicit JacobiPreconditioner(const std::vector<double>& d) {
    require_nonzero_diagonal(d, "jacobi");
    diagonal_ = arma::vec(d);
    memory_bytes = sizeof(double) * d.size();
  }
  void solve(const arma::vec& v, arma::vec& z) override {
    check_length(v, diagonal_.n_elem);
    divide(v, diagonal_, z);
  }
  void solve_transposed(const arma::vec& v, arma::vec& z) override { solve(v, z); }
  double solve_dot(const arma::vec& v, arma::vec& z) override {
    check_length(v, diagonal_.n_elem);
    return divide_dot(v, diagonal_, z);
  }
  void solve_dot_block(const Block& V, Block& Z, double* vz) override {
    if (V.n != diagonal_.n_elem) return BuiltPreconditioner::solve_dot_block(V, Z, vz);
    divide_dot(V, diagonal_, Z, vz);
  }
  const arma::vec* diagonal() const override { return &diagonal_; }

 private:
  arma::vec diagonal_;
};

// M = D + L (forward Gauss-Seidel), or with omega given, the symmetric
// SSOR preconditioner M = (D + w L) D^{-1} (D + w U) / (w (2 - w)), which is
// symmetric for a symmetric A (w = 1: symmetric Gauss-Seidel).
class SweepPreconditioner : public BuiltPreconditioner {
 public:
  SweepPreconditioner(const arma::sp_mat& A, bool symmetric_sweep, double omega)
      : symmetric_sweep_(symmetric_sweep) {
    const std::vector<double> d = diagonal_of(A);
    require_nonzero_diagonal(d, symmetric_sweep ? "ssor" : "gs");
    const SparseRows rows(A);
    const double w = symmetric_sweep ? omega : 1.0;
    scale_ = w * (2.0 - w);
    diag_ = d;
    for (arma::uword i = 0; i < rows.n_rows; ++i) {
      for (arma::uword k = rows.row_ptrs[i]; k < rows.row_ptrs[i + 1]; ++k) {
        const arma::uword j = rows.col_indices[k];
        if (j < i) lower_.add(j, w * rows.values[k]);
        else if (j > i && symmetric_sweep) upper_.add(j, w * rows.values[k]);
      }
      lower_.end_row();
      if (symmetric_sweep) upper_.end_row();
      lower_.inv_diag.push_back(1.0 / d[i]);
      if (symmetric_sweep) upper_.inv_diag.push_back(1.0 / d[i]);
    }
    scale_rows(lower_);
    if (symmetric_sweep) scale_rows(upper_);
    symmetric = symmetric_sweep;
    memory_bytes = lower_.bytes() + upper_.bytes() + sizeof(double) * d.size();
  }
  void solve(const arma::vec& v, arma::vec& z) override { apply(v, z, false); }
  void solve_transposed(const arma::vec& v, arma::vec& z) override { apply(v, z, true); }

 private:
  void apply(const arma::vec& v, arma::vec& z, bool transposed) {
    check_length(v, lower_.n);
    z = v;
    double* p = z.memptr();
    if (!symmetric_sweep_) return triangular_solve(lower_, true, transposed, p);
    // (D + w L)^{-1}, then w (2 - w) D, then (D + w U)^{-1}; the transpose
    // takes the triangular solves in the other order, each transposed
    triangular_solve(transposed ? upper_ : lower_, !transposed, transposed, p);
    for (arma::uword i = 0; i < z.n_elem; ++i) p[i] *= scale_ * diag_[i];
    triangular_solve(transposed ? lower_ : upper_, transposed, transposed, p);
  }

  bool symmetric_sweep_;
  double scale_ = 1.0;
  std::vector<double> diag_;
  TriangularRows lower_, upper_;
};

// Shared by the incomplete factorisations: M = L U with L and U by rows
// (IC(0): U = L'). QMR's split is M1 = L, M2 = U.
class TriangularPairPreconditioner : public BuiltPreconditioner {
 public:
  void solve(const arma::vec& v, arma::vec& z) override {
    check_length(v, n);
    z = v;
    solve_lower(false, z.memptr());
    solve_upper(false, z.memptr());
  }
  // the backward solve with U also forms v'z
  double solve_dot(const arma::vec& v, arma::vec& z) override {
    check_length(v, n);
    z = v;
    solve_lower(false, z.memptr());
    return substitute<false, false, true>(upper_, z.memptr(), v.memptr());
  }
  // M' = U' L': solve with U' first, then with L'.
  void solve_transposed(const arma::vec& v, arma::vec& z) override {
    check_length(v, n);
    z = v;
    solve_upper(true, z.memptr());
    solve_lower(true, z.memptr());
  }
  void solve_left(bool transposed, const arma::vec& v, arma::vec& z) override {
    check_length(v, n);
    z = v;
    solve_lower(transposed, z.memptr());
  }
  void solve_right(bool transposed, const arma::vec& v, arma::vec& z) override {
    check_length(v, n);
    z = v;
    solve_upper(transposed, z.memptr());
  }

 protected:
  void solve_lower(bool transposed, double* z) const { triangular_solve(lower_, true, transposed, z); }
  void solve_upper(bool transposed, double* z) const { triangular_solve(upper_, false, transposed, z); }
  // the memory of both factors and the fill ratio: the entries of the
  // factorisation (U = L' counted once) per stored entry of A
  void finish(double factor_entries, double stored_in_A) {
    memory_bytes = lower_.bytes() + upper_.bytes();
    figures.emplace_back("fill_ratio", stored_in_A > 0 ? factor_entries / stored_in_A : 1.0);
  }

  TriangularRows lower_, upper_;
};

// IC(0): L L' = A + shift |diag(A)| on the pattern of the lower triangle of
// A. The factorisation runs on the symmetrically scaled S A S, S =
// |diag(A)|^{-1/2}, whose diagonal is 1; when a pivot is not positive it is
// restarted with the shift 1e-3 (or 1e-3 - min diag(S A S) if that is not
// positive), doubled until it succeeds, as Eigen's IncompleteCholesky does.
class IncompleteCholesky : public TriangularPairPreconditioner {
 public:
  IncompleteCholesky(const arma::sp_mat& A, const SetupClock& clock) {
    if (!is_symmetric(A))
      Rcpp::stop("precond = \"ic0\" needs a symmetric 'A' (it factorises the lower triangle as "
                 "L L'); use \"ilu0\" or \"ilut\" for a nonsymmetric matrix");
    n = A.n_rows;
    const SparseRows rows(A);
    std::vector<double> d = diagonal_of(A);
    std::vector<double> s(n);
    for (arma::uword i = 0; i < n; ++i) s[i] = d[i] == 0.0 ? 1.0 : 1.0 / std::sqrt(std::abs(d[i]));
    // the strictly lower pattern, scaled
    std::vector<arma::uword> ptr(1, 0);
    std::vector<std::uint32_t> idx;
    std::vector<double> scaled;
    double min_diag = std::numeric_limits<double>::infinity();
    for (arma::uword i = 0; i < n; ++i) {
      for (arma::uword k = rows.row_ptrs[i]; k < rows.row_ptrs[i + 1]; ++k)
        if (rows.col_indices[k] < i) {
          idx.push_back(rows.col_indices[k]);
          scaled.push_back(rows.values[k] * s[i] * s[rows.col_indices[k]]);
        }
      ptr.push_back(idx.size());
      min_diag = std::min(min_diag, d[i] * s[i] * s[i]);
    }
    const double beta = 1e-3;
    double shift = (n == 0 || min_diag > 0.0) ? 0.0 : beta - min_diag;
    std::vector<double> L(scaled.size()), pivots(n);
    for (int attempt = 0;; ++attempt) {
      if (attempt == 60) Rcpp::stop("precond = \"ic0\": no diagonal shift up to %g gave positive pivots", shift);
      if (factorise(ptr, idx, scaled, d, s, shift, L, pivots, clock)) break;
      shift = std::max(2.0 * shift, beta);
    }
    // back to A's scale: L = S^{-1} Lhat
    lower_.ptr = ptr;
    lower_.idx = idx;
    lower_.n = n;
    lower_.val.resize(L.size());
    lower_.inv_diag.resize(n);
    for (arma::uword i = 0; i < n; ++i) {
      for (arma::uword k = ptr[i]; k < ptr[i + 1]; ++k) lower_.val[k] = L[k] / s[i];
      lower_.inv_diag[i] = s[i] / pivots[i];
    }
    // U = L' by rows as well, so that both substitutions gather along rows
    transpose_rows(lower_, upper_);
    scale_rows(lower_);
    scale_rows(upper_);
    figures.emplace_back("shift", shift);
    finish(static_cast<double>(idx.size() + n), static_cast<double>(idx.size() + n));
  }
  void solve_transposed(const arma::vec& v, arma::vec& z) override { solve(v, z); }
  // det M = prod L(i, i)^2, and the factor keeps 1 / L(i, i)
  double log_determinant() const override {
    double sum = 0.0;
    for (const double inv : lower_.inv_diag) sum -= 2.0 * std::log(inv);
    return sum;
  }

 private:
  // Row by row: L(i, j) = (a_ij - sum_{k<j} L(i, k) L(j, k)) / L(j, j) and
  // L(i, i) = sqrt(a_ii + shift - sum_k L(i, k)^2); false at a pivot that is
  // not positive.
  bool factorise(const std::vector<arma::uword>& ptr, const std::vector<std::uint32_t>& idx,
                 const std::vector<double>& scaled, const std::vector<double>& d,
                 const std::vector<double>& s, double shift, std::vector<double>& L,
                 std::vector<double>& pivots, const SetupClock& clock) const {
    for (arma::uword i = 0; i < n; ++i) {
      if (i % poll_rows == 0) clock.poll();
      double sumsq = 0.0;
      for (arma::uword k = ptr[i]; k < ptr[i + 1]; ++k) {
        const arma::uword j = idx[k];
        double sum = scaled[k];
        // merge row i (entries before column j) with row j
        arma::uword a = ptr[i], b = ptr[j];
        while (a < k && b < ptr[j + 1]) {
          if (idx[a] == idx[b]) sum -= L[a++] * L[b++];
          else if (idx[a] < idx[b]) ++a;
          else ++b;
        }
        L[k] = sum / pivots[j];
        sumsq += L[k] * L[k];
      }
      const double pivot = d[i] * s[i] * s[i] + shift - sumsq;
      if (!(pivot > 0.0) || !std::isfinite(pivot)) return false;
      pivots[i] = std::sqrt(pivot);
    }
    return true;
  }
};

// Splits a factorised row set (unit L strictly below the diagonal, U with
// its diagonal) into the two factors.
void split_lu(const SparseRows& lu, const std::vector<arma::uword>& diag_pos, TriangularRows& L,
              TriangularRows& U) {
  for (arma::uword i = 0; i < lu.n_rows; ++i) {
    for (arma::uword k = lu.row_ptrs[i]; k < lu.row_ptrs[i + 1]; ++k) {
      const arma::uword j = lu.col_indices[k];
      if (j < i) L.add(j, lu.values[k]);
      else if (j > i) U.add(j, lu.values[k]);
    }
    L.end_row();
    U.end_row();
    U.inv_diag.push_back(1.0 / lu.values[diag_pos[i]]);
  }
}

// ILU(0): L U = A on the pattern of A (Saad, Iterative Methods for Sparse
// Linear Systems, Algorithm 10.4), no pivoting.
class IncompleteLU0 : public TriangularPairPreconditioner {
 public:
  IncompleteLU0(const arma::sp_mat& A, bool symmetric_A, const SetupClock& clock) {
    n = A.n_rows;
    symmetric = symmetric_A;  // the ILU(0) of a symmetric A is L D L'
    SparseRows lu(A);
    std::vector<arma::uword> diag_pos(n);
    std::vector<std::int64_t> where(n, -1);
    for (arma::uword i = 0; i < n; ++i) {
      if (i % poll_rows == 0) clock.poll();
      for (arma::uword k = lu.row_ptrs[i]; k < lu.row_ptrs[i + 1]; ++k) where[lu.col_indices[k]] = static_cast<std::int64_t>(k);
      arma::uword k = lu.row_ptrs[i];
      for (; k < lu.row_ptrs[i + 1] && lu.col_indices[k] < i; ++k) {
        const arma::uword j = lu.col_indices[k];
        const double l = lu.values[k] / lu.values[diag_pos[j]];
        lu.values[k] = l;
        for (arma::uword m = diag_pos[j] + 1; m < lu.row_ptrs[j + 1]; ++m)
          if (where[lu.col_indices[m]] >= 0) lu.values[where[lu.col_indices[m]]] -= l * lu.values[m];
      }
      if (k == lu.row_ptrs[i + 1] || lu.col_indices[k] != i || lu.values[k] == 0.0 || !std::isfinite(lu.values[k]))
        Rcpp::stop("precond = \"ilu0\": zero pivot in row %.0f of the incomplete LU factorisation "
                   "(try \"ilut\")", static_cast<double>(i + 1));
      diag_pos[i] = k;
      for (arma::uword m = lu.row_ptrs[i]; m < lu.row_ptrs[i + 1]; ++m) where[lu.col_indices[m]] = -1;
    }
    split_lu(lu, diag_pos, lower_, upper_);
    scale_rows(upper_);
    finish(lower_.stored() + upper_.stored(), static_cast<double>(A.n_nonzero));
  }
};

// ILUT(droptol, fill): Saad's threshold ILU (Algorithm 10.6). Row i is
// eliminated against the rows of U above it, dropping each multiplier and
// each entry below droptol ||a_i||_2, and keeps at most p = fill nnz(A) / n + 1
// entries in each of its L and U parts, the largest in magnitude (Eigen's
// IncompleteLUT rule). A zero pivot is replaced by (1e-4 + droptol) ||a_i||_2.
class IncompleteLUT : public TriangularPairPreconditioner {
 public:
  IncompleteLUT(const arma::sp_mat& A, double droptol, double fill, const SetupClock& clock) {
    n = A.n_rows;
    symmetric = false;
    const SparseRows rows(A);
    const double per_row = fill * static_cast<double>(A.n_nonzero) / std::max<double>(1.0, n) + 1.0;
    const arma::uword keep = per_row >= static_cast<double>(n) ? n : static_cast<arma::uword>(per_row);
    std::vector<double> w(n, 0.0);
    std::vector<char> present(n, 0);
    std::vector<arma::uword> nonzeros;
    std::vector<std::pair<double, arma::uword>> part;
    std::priority_queue<arma::uword, std::vector<arma::uword>, std::greater<arma::uword>> pending;
    for (arma::uword i = 0; i < n; ++i) {
      if (i % poll_rows == 0) clock.poll();
      double norm = 0.0;
      for (arma::uword k = rows.row_ptrs[i]; k < rows.row_ptrs[i + 1]; ++k) {
        const arma::uword j = rows.col_indices[k];
        w[j] = rows.values[k];
        present[j] = 1;
        nonzeros.push_back(j);
        norm += rows.values[k] * rows.values[k];
        if (j < i) pending.push(j);
      }
      norm = std::sqrt(norm);
      if (norm == 0.0)
        Rcpp::stop("precond = \"ilut\": row %.0f of 'A' is zero", static_cast<double>(i + 1));
      const double tau = droptol * norm;
      while (!pending.empty()) {
        const arma::uword k = pending.top();
        pending.pop();
        const double l = w[k] * upper_.inv_diag[k];
        if (std::abs(l) < tau) {
          w[k] = 0.0;
          continue;
        }
        w[k] = l;
        for (arma::uword m = upper_.ptr[k]; m < upper_.ptr[k + 1]; ++m) {
          const arma::uword j = upper_.idx[m];
          if (!present[j]) {
            present[j] = 1;
            nonzeros.push_back(j);
            if (j < i) pending.push(j);
          }
          w[j] -= l * upper_.val[m];
        }
      }
      keep_largest(nonzeros, w, i, true, tau, keep, part, lower_);
      keep_largest(nonzeros, w, i, false, tau, keep, part, upper_);
      const double pivot = w[i] != 0.0 ? w[i] : (1e-4 + droptol) * norm;
      upper_.inv_diag.push_back(1.0 / pivot);
      for (arma::uword j : nonzeros) {
        w[j] = 0.0;
        present[j] = 0;
      }
      nonzeros.clear();
    }
    scale_rows(upper_);
    finish(lower_.stored() + upper_.stored(), static_cast<double>(A.n_nonzero));
    figures.emplace_back("droptol", droptol);
    figures.emplace_back("fill_factor", fill);
  }

 private:
  static void keep_largest(const std::vector<arma::uword>& nonzeros, const std::vector<double>& w,
                           arma::uword i, bool lower, double tau, arma::uword keep,
                           std::vector<std::pair<double, arma::uword>>& part, TriangularRows& T) {
    part.clear();
    for (arma::uword j : nonzeros)
      if ((lower ? j < i : j > i) && w[j] != 0.0 && std::abs(w[j]) >= tau)
        part.emplace_back(-std::abs(w[j]), j);
    if (part.size() > keep) {
      std::nth_element(part.begin(), part.begin() + keep, part.end());
      part.resize(keep);
    }
    std::sort(part.begin(), part.end(),
              [](const std::pair<double, arma::uword>& a, const std::pair<double, arma::uword>& b) {
                return a.second < b.second;
              });
    for (const auto& e : part) T.add(e.second, w[e.second]);
    T.end_row();
  }
};

}  // namespace

std::unique_ptr<BuiltPreconditioner> build_jacobi(const std::vector<double>& diagonal) {
  return std::unique_ptr<BuiltPreconditioner>(new JacobiPreconditioner(diagonal));
}

std::unique_ptr<BuiltPreconditioner> build_factorisation(const std::string& type,
                                                         const arma::sp_mat& A,
                                                         const Options& options, const SetupClock& clock) {
  if (type == "jacobi") return build_jacobi(diagonal_of(A));
  if (type == "gs") return std::unique_ptr<BuiltPreconditioner>(new SweepPreconditioner(A, false, 1.0));
  if (type == "ssor") {
    const double omega = options.number("omega", 1.0);
    std::unique_ptr<BuiltPreconditioner> p(new SweepPreconditioner(A, true, omega));
    p->figures.emplace_back("omega", omega);
    return p;
  }
  if (type == "ic0") return std::unique_ptr<BuiltPreconditioner>(new IncompleteCholesky(A, clock));
  if (type == "ilu0") return std::unique_ptr<BuiltPreconditioner>(new IncompleteLU0(A, is_symmetric(A), clock));
  if (type == "ilut")
    return std::unique_ptr<BuiltPreconditioner>(
        new IncompleteLUT(A, options.number("droptol", 1e-4), options.number("fill", 10.0), clock));
  Rcpp::stop("unknown preconditioner type \"%s\"", type.c_str());
}

}  // namespace itrovax
