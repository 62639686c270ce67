// The incomplete factorisations of A as preconditioners, IC(0), ILU(0) and
// ILUT: M = L U with both factors kept by rows, so that a solve streams
// through them once.
#include "triangular.h"

#include <algorithm>
#include <functional>
#include <limits>
#include <queue>

namespace itrovax {

namespace {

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
  // k columns at once, each row of L and of U read once for all of them,
  // each column with the bits of solve_dot on it alone
  void solve_dot_block(const Block& V, Block& Z, double* vz) override {
    if (V.n != n) return BuiltPreconditioner::solve_dot_block(V, Z, vz);
    Z = V;
    triangular_solve_block(lower_, true, V.k, Z.data.data());
    substitute_block<false, false, true>(upper_, V.k, Z.data.data(), V.data.data(), vz);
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

std::unique_ptr<BuiltPreconditioner> build_incomplete(const std::string& type, const arma::sp_mat& A,
                                                      const Options& options, const SetupClock& clock) {
  if (type == "ic0") return std::unique_ptr<BuiltPreconditioner>(new IncompleteCholesky(A, clock));
  if (type == "ilu0") return std::unique_ptr<BuiltPreconditioner>(new IncompleteLU0(A, is_symmetric(A), clock));
  if (type == "ilut")
    return std::unique_ptr<BuiltPreconditioner>(
        new IncompleteLUT(A, options.number("droptol", 1e-4), options.number("fill", 10.0), clock));
  Rcpp::stop("unknown preconditioner type \"%s\"", type.c_str());
}

}  // namespace itrovax
