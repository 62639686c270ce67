// Pieces shared by the stationary solvers (Jacobi, Gauss-Seidel, SOR, SSOR):
// the diagonal and strictly triangular parts of A, and, for a sparse A, its
// rows in compressed-row form with the sweeps that walk them.
//
// A sparse pass is one sweep over the rows of A: each row reads the stored
// entries of that row once. The residual b - A x_new of the pass is formed
// behind the sweep: row k's residual is taken as soon as the sweep has
// finished every unknown that row k touches, while the row is still in
// cache. The numbers are those of the triangular solve followed by the
// product with A, up to rounding.
#ifndef ITROVAX_STATIONARY_H
#define ITROVAX_STATIONARY_H

#include "itrovax.h"

#include <algorithm>
#include <limits>
#include <memory>
#include <string>

namespace itrovax {
namespace stationary {

// The diagonal of A, read element by element as A(i, i) for i < n = rows of
// A: an A with fewer columns than rows fails with Armadillo's bounds error
// when i reaches the number of columns.
inline arma::vec diagonal(const arma::mat& A) {
  arma::vec d(A.n_rows);
  for (arma::uword i = 0; i < A.n_rows; ++i) d[i] = A(i, i);
  return d;
}

inline arma::vec diagonal(const arma::sp_mat& A) {
  if (A.n_cols < A.n_rows) arma::arma_stop_bounds_error("SpMat::operator(): out of bounds");
  arma::vec d(A.n_rows, arma::fill::zeros);
  for (arma::uword j = 0; j < A.n_rows; ++j)
    for (arma::uword k = A.col_ptrs[j]; k < A.col_ptrs[j + 1] && A.row_indices[k] <= j; ++k)
      if (A.row_indices[k] == j) d[j] = A.values[k];
  return d;
}

// The arguments of a stationary solve besides A: b (a dense column, or a
// sparse one-column matrix beside a sparse A), x0, the tolerance on
// ||b - A x|| relative to ||b - A x0||, the iteration limit, the method's
// parameter (omega; or sweep: 1 forward, 3 symmetric, any other value
// backward), and whether an x0 that meets the tolerance in absolute terms
// is replaced by random numbers (see start_vector).
struct StationaryParameters {
  double omega = 1.0;
  int sweep = 1;
};

template <typename RhsT>
struct StationaryCall {
  StationaryCall(const RhsT& b, const arma::vec& x0, double tolerance, int maxiter,
                 StationaryParameters parameters, bool random_restart = true)
      : b(b), x0(x0), tolerance(tolerance), maxiter(maxiter), parameters(parameters),
        random_restart(random_restart) {}
  const RhsT& b;
  const arma::vec& x0;
  double tolerance;
  int maxiter;
  StationaryParameters parameters;
  bool random_restart;
};

// The start vector of a stationary solve (see start_vector).
template <typename MatT, typename RhsT>
arma::vec start_vector(const MatT& A, const StationaryCall<RhsT>& call) {
  return itrovax::start_vector(A, call.b, call.x0, call.tolerance, A.n_rows, call.random_restart);
}

// The splitting A = D + L + U into the diagonal and the strictly lower and
// strictly upper parts, held as matrices.
template <typename MatT>
struct Splitting {
  MatT D, L, U;
};

// A dense A. Armadillo refuses a non-square A ("trimatl(): given matrix must
// be square sized"); a 1 x 1 A has zero triangles.
inline Splitting<arma::mat> split(const arma::mat& A) {
  Splitting<arma::mat> s{arma::diagmat(A.diag()), arma::mat(), arma::mat()};
  if (A.n_rows == 1 && A.n_cols == 1) {
    s.L.zeros(1, 1);
    s.U.zeros(1, 1);
  } else {
    s.L = arma::trimatl(A, -1);
    s.U = arma::trimatu(A, 1);
  }
  return s;
}

// A square sparse A with its diagonal d: the triangles from its stored
// entries; zero values are not stored, neither in them nor in D.
inline arma::sp_mat strict_triangle(const arma::sp_mat& A, bool lower) {
  std::vector<arma::uword> rows, cols;
  std::vector<double> vals;
  for (arma::uword j = 0; j < A.n_cols; ++j)
    for (arma::uword k = A.col_ptrs[j]; k < A.col_ptrs[j + 1]; ++k) {
      const arma::uword i = A.row_indices[k];
      const double v = A.values[k];
      if ((lower ? i > j : i < j) && v != 0.0) {
        rows.push_back(i);
        cols.push_back(j);
        vals.push_back(v);
      }
    }
  arma::umat locations(2, rows.size());
  for (arma::uword k = 0; k < rows.size(); ++k) {
    locations(0, k) = rows[k];
    locations(1, k) = cols[k];
  }
  return arma::sp_mat(locations, arma::vec(vals), A.n_rows, A.n_cols, false, false);
}

inline Splitting<arma::sp_mat> split(const arma::sp_mat& A, const arma::vec& d) {
  Splitting<arma::sp_mat> s{arma::sp_mat(d.n_elem, d.n_elem), strict_triangle(A, true),
                            strict_triangle(A, false)};
  s.D.diag() = d;
  return s;
}

// A triangle of the splitting with this diagonal is solved by substitution
// when the diagonal is well away from singular (the test the preconditioner
// solve applies to a sparse triangle); otherwise its solves need
// Armadillo's least-squares fallback on a dense copy, affordable up to
// FactoredMatrix::dense_fallback_limit rows.
inline bool singular_diagonal(const arma::vec& d) {
  if (d.n_elem == 0) return false;
  if (d.has_nan()) return true;
  const arma::vec mag = arma::abs(d);
  const double largest = mag.max();
  return !(largest > 0.0 && mag.min() / largest >= std::numeric_limits<double>::epsilon());
}

// Beyond the dense fallback's size a singular triangle ends the call; the
// message names the diagonal entry of A that makes it singular.
inline void check_fallback_size(const arma::vec& d) {
  const arma::uword n = d.n_elem;
  if (n <= FactoredMatrix::dense_fallback_limit) return;
  arma::uword i = 0;
  std::string what = "a zero";
  if (d.has_nan()) {
    while (!std::isnan(d[i])) ++i;
    what = "a NaN";
  } else {
    i = arma::index_min(arma::abs(d));
    if (d[i] != 0.0) what = "a negligible";
  }
  Rcpp::stop("A has %s diagonal entry at row %.0f: the triangular sweeps of the splitting are "
             "singular, and with %.0f rows the system is too large for the dense least-squares "
             "fallback (at most %.0f rows)",
             what, static_cast<double>(i + 1), static_cast<double>(n),
             static_cast<double>(FactoredMatrix::dense_fallback_limit));
}

// Whether a sparse A with diagonal d is solved through the matrices of its
// splitting, for the least-squares fallback of a singular triangle, rather
// than by the row sweeps; the fallback's size limit is checked here.
inline bool needs_fallback(const arma::sp_mat& A, const arma::vec& d) {
  if (!(singular_diagonal(d) && A.is_square())) return false;
  check_fallback_size(d);
  return true;
}

// The rows of a square sparse A in compressed-row form, the diagonal kept
// apart: row i's off-diagonal entries are cols/vals[row_ptr[i] .. row_ptr[i+1]),
// those left of the diagonal before upper[i], those right of it from there.
// forward_ready[k] is the last row a forward sweep must finish before row k's
// residual can be taken (the largest column among rows 0..k), and
// backward_ready[k] the row a backward sweep must reach (the smallest column
// among rows k..n-1).
class Rows {
 public:
  Rows(const arma::sp_mat& A, const arma::vec& d)
      : n(A.n_rows), row_ptr(n + 2, 0), upper(n), forward_ready(n), backward_ready(n), d_(d.memptr()) {
    const arma::uword* cp = A.col_ptrs;
    const arma::uword* ri = A.row_indices;
    // entries per row, counted two places on, so that the prefix sums leave
    // row_ptr[i + 1] at the start of row i: the fill cursor of that row
    for (arma::uword k = 0; k < A.n_nonzero; ++k) ++row_ptr[ri[k] + 2];
    for (arma::uword j = 0; j < n && j < A.n_cols; ++j)
      for (arma::uword k = cp[j]; k < cp[j + 1] && ri[k] <= j; ++k)
        if (ri[k] == j) --row_ptr[j + 2];
    for (arma::uword i = 0; i < n; ++i) row_ptr[i + 2] += row_ptr[i + 1];
    cols.reset(new arma::uword[row_ptr[n + 1]]);
    vals.reset(new double[row_ptr[n + 1]]);
    // columns are visited in increasing order, so each row comes out sorted
    for (arma::uword j = 0; j < A.n_cols; ++j) {
      for (arma::uword k = cp[j]; k < cp[j + 1]; ++k) {
        const arma::uword i = ri[k];
        if (i == j) continue;
        const arma::uword at = row_ptr[i + 1]++;
        cols[at] = j;
        vals[at] = A.values[k];
      }
      // every entry left of row j's diagonal has been placed
      if (j < n) upper[j] = row_ptr[j + 1];
    }
    row_ptr.pop_back();
    arma::uword reach = 0;
    for (arma::uword i = 0; i < n; ++i) {
      reach = std::max(reach, row_ptr[i + 1] > row_ptr[i] ? std::max(i, cols[row_ptr[i + 1] - 1]) : i);
      forward_ready[i] = reach;
    }
    reach = n;
    for (arma::uword i = n; i-- > 0;) {
      reach = std::min(reach, row_ptr[i + 1] > row_ptr[i] ? std::min(i, cols[row_ptr[i]]) : i);
      backward_ready[i] = reach;
    }
  }

  // sum of a_ij v_j over the off-diagonal entries of row i
  double offdiag(arma::uword i, const double* v) const {
    double s = 0.0;
    for (arma::uword k = row_ptr[i]; k < row_ptr[i + 1]; ++k) s += vals[k] * v[cols[k]];
    return s;
  }
  // the same over the entries left (lower) or right (upper_part) of the
  // diagonal. Both end with the entry next to the diagonal, the unknown a
  // sweep has just found, so that a sweep's chain of dependent operations
  // from one row to the next stays short.
  double lower(arma::uword i, const double* v) const {
    double s = 0.0;
    for (arma::uword k = row_ptr[i]; k < upper[i]; ++k) s += vals[k] * v[cols[k]];
    return s;
  }
  double upper_part(arma::uword i, const double* v) const {
    double s = 0.0;
    for (arma::uword k = row_ptr[i + 1]; k-- > upper[i];) s += vals[k] * v[cols[k]];
    return s;
  }
  // substitution in row i of a triangle: s minus its lower (upper) entries
  // times v, the entry next to the diagonal last
  double minus_lower(arma::uword i, double s, const double* v) const {
    for (arma::uword k = row_ptr[i]; k < upper[i]; ++k) s -= vals[k] * v[cols[k]];
    return s;
  }
  double minus_upper(arma::uword i, double s, const double* v) const {
    for (arma::uword k = row_ptr[i + 1]; k-- > upper[i];) s -= vals[k] * v[cols[k]];
    return s;
  }
  // (b - A x)_k
  double residual(arma::uword k, const double* b, const double* x) const {
    return b[k] - (d_[k] * x[k] + offdiag(k, x));
  }

  // One sweep over the rows, forward or backward, calling update(i) for
  // each row; with b and x given, the squared norm of b - A x for the x the
  // sweep writes, each row's residual taken once the sweep has passed it.
  template <typename Update>
  double sweep(bool forward, Update update, const double* b = nullptr, const double* x = nullptr) const {
    double sum = 0.0;
    if (forward) {
      arma::uword next = 0;
      for (arma::uword i = 0; i < n; ++i) {
        update(i);
        if (b == nullptr) continue;
        for (; next < n && forward_ready[next] <= i; ++next) {
          const double r = residual(next, b, x);
          sum += r * r;
        }
      }
    } else {
      arma::uword next = n;
      for (arma::uword i = n; i-- > 0;) {
        update(i);
        if (b == nullptr) continue;
        for (; next > 0 && backward_ready[next - 1] >= i; --next) {
          const double r = residual(next - 1, b, x);
          sum += r * r;
        }
      }
    }
    return sum;
  }

  const arma::uword n;
  std::vector<arma::uword> row_ptr, upper, forward_ready, backward_ready;
  std::unique_ptr<arma::uword[]> cols;
  std::unique_ptr<double[]> vals;

 private:
  const double* d_;
};

// ||b - A x||_2 from the squared sum a sweep accumulated; where that sum may
// have lost range, the residual is formed again for the scaled norm.
inline double residual_norm(double sum, const arma::sp_mat& A, const arma::sp_mat& b, const arma::vec& x) {
  return norm_from_squares(sum, [&] { return arma::norm(residual(A, b, x), 2); });
}

// The residual norm of the dense and the splitting-matrix passes.
template <typename MatT, typename RhsT>
inline double residual_norm(const MatT& A, const RhsT& b, const arma::vec& x) {
  return arma::norm(residual(A, b, x), 2);
}

// A wider than tall fails where the splitting forms its first triangle.
inline void check_square(const arma::sp_mat& A, const char* operation) {
  if (A.n_cols != A.n_rows)
    arma::arma_stop_logic_error(arma::arma_incompat_size_string(A.n_rows, A.n_cols, A.n_rows, A.n_rows, operation));
}

// What every method starts from: the start vector x (see start_vector),
// the history of its relative residuals, and the starting residual's norm,
// which they are relative to.
struct Start {
  template <typename MatT, typename RhsT>
  Start(const MatT& A, const StationaryCall<RhsT>& call)
      : x(start_vector(A, call)), errors(call.maxiter), r0norm(residual_norm(A, call.b, x)) {}
  arma::vec x;
  History errors;
  double r0norm;
};

// The loop every method shares: pass(x) advances x by one pass of the
// method and returns ||b - A x||_2 for the new x; the history holds that
// norm relative to the starting residual's after each pass.
template <typename RhsT, typename Pass>
Rcpp::List iterate(Start& start, const StationaryCall<RhsT>& call, StopControl& stop, Pass pass) {
  int iter = 0;
  while (iter < call.maxiter && !stop.requested()) {
    const double error = pass(start.x) / start.r0norm;
    start.errors.store(iter, error);
    stop.observe(error);
    if (error < call.tolerance) break;
    ++iter;
  }
  return stationary_result(start.x, iter, start.errors, stop);
}

// The same loop for a method held as the matrices of its splitting:
// step(x, x_new) forms the next iterate, whose residual is then formed by a
// product with A.
template <typename MatT, typename RhsT, typename Step>
Rcpp::List iterate_matrices(const MatT& A, const StationaryCall<RhsT>& call, Start& start, StopControl& stop,
                            Step step) {
  arma::vec x_new(A.n_rows, arma::fill::zeros);
  return iterate(start, call, stop, [&](arma::vec& x) {
    step(x, x_new);
    const double norm = residual_norm(A, call.b, x_new);
    x = x_new;
    return norm;
  });
}

// What the row sweeps of a sparse A start from besides the start: A, its
// diagonal d, its rows and b as a dense column.
struct SweepSetup {
  SweepSetup(const arma::sp_mat& A, const arma::vec& d, const arma::sp_mat& b)
      : A(A), d(d), rows(A, d), b(dense_column(b)) {}
  const arma::sp_mat& A;
  const arma::vec& d;
  const Rows rows;
  const arma::vec b;
};

// The two ways to run a method of the splitting (Gauss-Seidel, SOR, SSOR),
// each from the start of the solve: Method::by_matrices(A, call, stop, s,
// start) through the matrices of the splitting s, for every dense A and
// for a sparse A whose triangles need the least-squares fallback; and
// Method::by_rows(setup, call, stop, start), sweeps over the rows of a
// sparse A, which must be square (the error names Method::operation, as
// Armadillo's check of the matrices' sizes would).
template <typename Method>
Rcpp::List by_splitting(const arma::mat& A, const StationaryCall<arma::vec>& call, StopControl& stop) {
  const Splitting<arma::mat> s = split(A);
  Start start(A, call);
  return Method::by_matrices(A, call, stop, s, start);
}
template <typename Method>
Rcpp::List by_splitting(const arma::sp_mat& A, const StationaryCall<arma::sp_mat>& call, StopControl& stop) {
  const arma::vec d = diagonal(A);
  if (needs_fallback(A, d)) {
    const Splitting<arma::sp_mat> s = split(A, d);
    Start start(A, call);
    return Method::by_matrices(A, call, stop, s, start);
  }
  Start start(A, call);
  check_square(A, Method::operation);
  const SweepSetup setup(A, d, call.b);
  return Method::by_rows(setup, call, stop, start);
}

// The methods, each in its file <method>.cpp, for a dense A and b and for a
// sparse A and b.
#define ITROVAX_STATIONARY(name) \
  Rcpp::List name(const arma::mat& A, const StationaryCall<arma::vec>& call, StopControl& stop); \
  Rcpp::List name(const arma::sp_mat& A, const StationaryCall<arma::sp_mat>& call, StopControl& stop);
ITROVAX_STATIONARY(jacobi)
ITROVAX_STATIONARY(gs)
ITROVAX_STATIONARY(sor)
ITROVAX_STATIONARY(ssor)
#undef ITROVAX_STATIONARY

// The definitions of a method of the splitting from its struct (see
// by_splitting).
#define ITROVAX_BY_SPLITTING(name, Method)                                                                    \
  Rcpp::List itrovax::stationary::name(const arma::mat& A, const StationaryCall<arma::vec>& call,          \
                                       StopControl& stop) {                                                \
    return by_splitting<Method>(A, call, stop);                                                            \
  }                                                                                                        \
  Rcpp::List itrovax::stationary::name(const arma::sp_mat& A, const StationaryCall<arma::sp_mat>& call,    \
                                       StopControl& stop) {                                                \
    return by_splitting<Method>(A, call, stop);                                                            \
  }

}  // namespace stationary
}  // namespace itrovax

#endif
