// Shared declarations of the Itrovax solvers: the 22 solver functions, the
// pieces of the solver contract they all use (right-hand-side norm, start
// vector with its random restart, residual history, result lists), the
// factorised preconditioner and the checked import of sparse host matrices.
#ifndef ITROVAX_H
#define ITROVAX_H

#include <RcppArmadillo.h>

#include "parallel.h"

#include <chrono>
#include <climits>
#include <cstdint>
#include <cmath>
#include <string>
#include <vector>

namespace itrovax {

// ---------------------------------------------------------------------------
// Products and residuals
//
// Every kernel below runs on the current thread count; its reductions go
// through sum_blocks, so its result does not depend on that count.

// y = A x for a compressed-sparse-column A into a preallocated y; the
// product with the transpose, A' x, reads the same arrays column by column,
// one dot product per column.
void multiply(const arma::sp_mat& A, const arma::vec& x, arma::vec& y);
void multiply_transposed(const arma::sp_mat& A, const arma::vec& x, arma::vec& y);
// Dense A x and A' x: rows of y shared out between threads (each entry of
// A x sums over the columns in order), A' x one dot product per column.
void multiply(const arma::mat& A, const arma::vec& x, arma::vec& y);
void multiply_transposed(const arma::mat& A, const arma::vec& x, arma::vec& y);

// A sparse A held by its rows (compressed-sparse-row form, 32-bit column
// indices): A x is then a dot product per row, which streams through memory
// faster than the scatter that a column-wise A x needs, and splits into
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
  filled_later<arma::uword> row_ptrs;   // n_rows + 1 offsets
  filled_later<std::uint32_t> col_indices;
  filled_later<double> values;
};

void multiply(const SparseRows& A, const arma::vec& x, arma::vec& y);
// q = A p and the dot product p'q, in one sweep over the rows of A; with w,
// the dot product w'q instead, and multiply_dots gives w'q and q'q.
double multiply_dot(const SparseRows& A, const arma::vec& p, arma::vec& q);
double multiply_dot(const arma::mat& A, const arma::vec& p, arma::vec& q);
double multiply_dot(const SparseRows& A, const arma::vec& p, arma::vec& q, const arma::vec& w);
double multiply_dot(const arma::mat& A, const arma::vec& p, arma::vec& q, const arma::vec& w);
std::array<double, 2> multiply_dots(const SparseRows& A, const arma::vec& p, arma::vec& q, const arma::vec& w);
// w'q and q'q of a product q formed beforehand, accumulated row by row as
// the sweep over the rows of a sparse A does, so that a dense A, a sparse A
// and an operator give the same numbers.
std::array<double, 2> product_sums(const arma::vec& q, const arma::vec& w);
std::array<double, 2> multiply_dots(const arma::mat& A, const arma::vec& p, arma::vec& q, const arma::vec& w);

// The rows of A' from the rows of A, by a counting sort.
SparseRows transpose(const SparseRows& A);
// The rows of the n_rows x n_cols matrix whose compressed columns are the
// pointers p, row indices i and values x of a checked host matrix.
SparseRows rows_of_columns(arma::uword n_rows, arma::uword n_cols, const int* p, const int* i,
                           const double* x);

// A sparse A by its rows together with the rows of A', for the methods that
// multiply by both: A' x is then a race-free dot product per row as well,
// at the price of a second copy of A.
struct SparseRowsBoth {
  SparseRowsBoth(const SparseRows& A, SparseRows&& At)
      : rows(A), transposed_rows(std::move(At)), n_rows(A.n_rows), n_cols(A.n_cols) {}
  const SparseRows& rows;
  SparseRows transposed_rows;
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
// rows of A'. A dense A forms A x first.
template <int N, typename Body>
std::array<double, N> sweep_rows(const SparseRows& A, const arma::vec& x, Body body) {
  arma::arma_assert_mul_size(A.n_rows, A.n_cols, x.n_rows, x.n_cols, "matrix multiplication");
  const arma::uword* rp = A.row_ptrs.data();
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
// body(i, y_i, sums) for a product y formed beforehand.
template <int N, typename Body>
std::array<double, N> sweep_entries(const arma::vec& y, Body body) {
  const double* py = y.memptr();
  return sum_blocks<N>(y.n_elem, [=](arma::uword begin, arma::uword end, double* s) {
    for (arma::uword i = begin; i < end; ++i) body(i, py[i], s);
  });
}
template <int N, typename Body>
std::array<double, N> sweep_rows(const arma::mat& A, const arma::vec& x, Body body) {
  arma::vec Ax;
  multiply(A, x, Ax);
  return sweep_entries<N>(Ax, body);
}
template <int N, typename Body>
std::array<double, N> sweep_rows_transposed(const SparseRowsBoth& A, const arma::vec& x, Body body) {
  arma::arma_assert_mul_size(A.n_cols, A.n_rows, x.n_rows, x.n_cols, "matrix multiplication");
  return sweep_rows<N>(A.transposed_rows, x, body);
}
template <int N, typename Body>
std::array<double, N> sweep_rows_transposed(const arma::mat& A, const arma::vec& x, Body body) {
  arma::vec Atx;
  multiply_transposed(A, x, Atx);
  return sweep_entries<N>(Atx, body);
}

// Vector kernels for the passes of the Krylov solvers: one sweep over memory
// each, where the equivalent Armadillo expression would need two or a
// temporary.

inline void check_same_size(const arma::vec& a, const arma::vec& b, const char* operation) {
  arma::arma_assert_same_size(a.n_rows, 1, b.n_rows, 1, operation);
}
inline void check_dot_size(const arma::vec& a, const arma::vec& b) {
  if (a.n_elem != b.n_elem) arma::arma_stop_logic_error("dot(): objects must have the same number of elements");
}

// p = z + beta p, in place.
inline void xpby(const arma::vec& z, double beta, arma::vec& p) {
  check_same_size(p, z, "addition");
  double* pp = p.memptr();
  const double* zp = z.memptr();
  for_blocks(p.n_elem, [=](arma::uword, arma::uword begin, arma::uword end) {
    for (arma::uword i = begin; i < end; ++i) pp[i] = zp[i] + beta * pp[i];
  });
}

// Dot product and Euclidean norm of dense columns. norm_from_squares turns
// a sum of squares (one formed inside a fused update, say) into the norm of
// a, and falls back to Armadillo's scaled norm when that sum may have under-
// or overflowed.
inline double dot_product(const arma::vec& a, const arma::vec& b) {
  check_dot_size(a, b);
  const double* pa = a.memptr();
  const double* pb = b.memptr();
  return sum_blocks<1>(a.n_elem, [=](arma::uword begin, arma::uword end, double* s) {
    s[0] = dot_range(pa, pb, begin, end);
  })[0];
}
inline double norm_from_squares(double sumsq, const arma::vec& a) {
  if (sumsq >= 1e-280 && sumsq <= 1e280) return std::sqrt(sumsq);
  return arma::norm(a, 2);
}
// The largest |a_i| (0 for an empty a), at any thread count the same.
double max_abs(const arma::vec& a);
inline double norm_2(const arma::vec& a) { return norm_from_squares(dot_product(a, a), a); }

// x += alpha p and r -= alpha q in one sweep; returns the new ||r||.
inline double update_iterate(arma::vec& x, arma::vec& r, const arma::vec& p, const arma::vec& q,
                             double alpha) {
  check_same_size(x, p, "addition");
  check_same_size(r, q, "subtraction");
  check_same_size(x, r, "subtraction");
  double* px = x.memptr();
  double* pr = r.memptr();
  const double* pp = p.memptr();
  const double* pq = q.memptr();
  const double sumsq = sum_blocks<1>(x.n_elem, [=](arma::uword begin, arma::uword end, double* s) {
    double s0 = 0.0, s1 = 0.0;
    arma::uword i = begin;
    for (; i + 2 <= end; i += 2) {
      px[i] += alpha * pp[i];
      px[i + 1] += alpha * pp[i + 1];
      pr[i] -= alpha * pq[i];
      pr[i + 1] -= alpha * pq[i + 1];
      s0 += pr[i] * pr[i];
      s1 += pr[i + 1] * pr[i + 1];
    }
    for (; i < end; ++i) {
      px[i] += alpha * pp[i];
      pr[i] -= alpha * pq[i];
      s0 += pr[i] * pr[i];
    }
    s[0] = s0 + s1;
  })[0];
  return norm_from_squares(sumsq, r);
}

// The Gram-Schmidt steps of GMRES: w -= h v; and a dot product and a norm
// whose blocks sum with two interleaved partial sums, as Armadillo's own
// loop for short vectors does, so that a system of one block is
// orthogonalised to the same numbers as by Armadillo's dot() and norm().
inline void axpy(arma::vec& w, double h, const arma::vec& v) {
  check_same_size(w, v, "subtraction");
  double* pw = w.memptr();
  const double* pv = v.memptr();
  for_blocks(w.n_elem, [=](arma::uword, arma::uword begin, arma::uword end) {
    for (arma::uword i = begin; i < end; ++i) pw[i] -= pv[i] * h;
  });
}
inline double pairwise_dot(const arma::vec& a, const arma::vec& b) {
  check_dot_size(a, b);
  const double* pa = a.memptr();
  const double* pb = b.memptr();
  return sum_blocks<1>(a.n_elem, [=](arma::uword begin, arma::uword end, double* s) {
    double s0 = 0.0, s1 = 0.0;
    arma::uword i = begin;
    for (; i + 1 < end; i += 2) {
      s0 += pa[i] * pb[i];
      s1 += pa[i + 1] * pb[i + 1];
    }
    if (i < end) s0 += pa[i] * pb[i];
    s[0] = s0 + s1;
  })[0];
}
inline double pairwise_norm(const arma::vec& a) {
  const double nrm = std::sqrt(pairwise_dot(a, a));
  return (nrm != 0.0 && std::isfinite(nrm)) ? nrm : arma::norm(a, 2);
}

// z = v / d entry by entry (a diagonal preconditioner's solve), and the same
// returning v'z.
inline void divide(const arma::vec& v, const arma::vec& d, arma::vec& z) {
  z.set_size(v.n_elem);
  const double* in = v.memptr();
  const double* dp = d.memptr();
  double* out = z.memptr();
  for_blocks(v.n_elem, [=](arma::uword, arma::uword begin, arma::uword end) {
    for (arma::uword i = begin; i < end; ++i) out[i] = in[i] / dp[i];
  });
}
inline double divide_dot(const arma::vec& v, const arma::vec& d, arma::vec& z) {
  z.set_size(v.n_elem);
  const double* in = v.memptr();
  const double* dp = d.memptr();
  double* out = z.memptr();
  return sum_blocks<1>(v.n_elem, [=](arma::uword begin, arma::uword end, double* s) {
    double sum = 0.0;
    for (arma::uword i = begin; i < end; ++i) {
      out[i] = in[i] / dp[i];
      sum += in[i] * out[i];
    }
    s[0] = sum;
  })[0];
}

// A linear operator given by R functions, for a matrix-free solve: y = A x
// is apply(x), and y = A' x is apply_transposed(x) when that function is
// given. It serves the solver templates through the same products as a
// matrix. Each product copies x into a fresh R vector (the function may keep
// it) and checks what comes back: a numeric vector, or anything that
// as.numeric() turns into one, of length n. An error inside the function
// leaves the solve as that R error; the solve's storage is freed on the way.
class FunctionOperator {
 public:
  FunctionOperator(SEXP apply, SEXP apply_transposed, arma::uword n, std::string name,
                   std::string transposed_name);
  arma::uword n_rows, n_cols;
  void apply(const arma::vec& x, arma::vec& y) const { call(apply_, name_, x, y); }
  void apply_transposed(const arma::vec& x, arma::vec& y) const;

 private:
  void call(SEXP f, const std::string& name, const arma::vec& x, arma::vec& y) const;
  SEXP apply_, apply_transposed_;
  std::string name_, transposed_name_;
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

// ---------------------------------------------------------------------------
// Solver contract

// bnrm2: the norm of the right-hand side, 1 when it is 0 (a NaN stays NaN).
// For a sparse b, arma::norm gives the norm of the stored values of a
// vector-shaped b and the matrix 2-norm otherwise.
inline double rhs_norm(const arma::vec& b) {
  const double nrm = arma::norm(b, 2);
  return nrm == 0.0 ? 1.0 : nrm;
}
inline double rhs_norm(const arma::sp_mat& b) {
  const double nrm = b.n_nonzero == 0 ? 0.0 : arma::norm(b, 2);
  return nrm == 0.0 ? 1.0 : nrm;
}

// Standard-normal draws from R's generator. The generator's state is loaded
// and written back only around the draws, so a solve that does not restart
// leaves R's random-number state as it was.
arma::vec random_start(arma::uword n);

// The start vector: a copy of xinit, replaced by n standard-normal draws when
// xinit already meets the tolerance in absolute terms, ||b - A xinit|| < reltol
// (a NaN residual never restarts). Each solver passes its own n.
template <typename MatT, typename RhsT>
arma::vec start_vector(const MatT& A, const RhsT& b, const arma::vec& xinit,
                       double reltol, arma::uword n) {
  if (reltol > arma::norm(residual(A, b, xinit), 2)) return random_start(n);
  return xinit;
}

// The relative-residual history: maxiter slots, indexed from 0. Storage grows
// with the entries actually written, so a huge maxiter costs nothing up front;
// a negative maxiter and a store past the end fail as an Armadillo column of
// maxiter entries would.
class History {
 public:
  explicit History(int maxiter);
  void store(arma::uword k, double value);
  // Entries 0..iter when iter < maxiter, otherwise all maxiter entries.
  arma::vec trimmed(int iter) const;

 private:
  arma::uword length_;
  std::vector<double> values_;
};

// What may end a solve before convergence or the iteration limit, and what
// it shows while it runs. A user interrupt (Ctrl-C in R) is always honoured;
// the rest applies only to a solve started while a ScopedStopRules is alive.
struct StopRules {
  double time_limit = R_PosInf;       // seconds from the start of the solve
  bool stagnation = false;
  SEXP callback = R_NilValue;         // an R function(iter, residual), or R_NilValue
  int callback_every = 1;
  bool verbose = false;
  int trace_every = 0;                // 0: a line about every half second
  int progress = 0;                   // 0 off, 1 on, 2 once the solve has run 2 s
  double target = 0.0;                // the loop's threshold, the right end of the bar
  double iteration_offset = 0.0;      // iterations done before this solve, for the counts shown
  arma::uword order = 0;              // the order n of the system, for the stagnation window
  double measure_scale = 1.0;         // turns the loop's measure into the one shown
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
};

// Makes rules the ones of the next solve that starts while it lives. The
// solve takes them over, so a solve started from inside a callback runs
// with the default controller.
class ScopedStopRules {
 public:
  explicit ScopedStopRules(const StopRules& rules);
  ~ScopedStopRules();
  ScopedStopRules(const ScopedStopRules&) = delete;
  ScopedStopRules& operator=(const ScopedStopRules&) = delete;

 private:
  const StopRules* previous_;
};

// The rules a control list from R asks for (NULL: interrupt only): entries
// time_limit, stagnation, callback, callback_every, verbose, trace_every,
// progress, iteration_offset and measure_scale; target is the threshold the
// loop tests and order the order of the system.
StopRules stop_rules(SEXP control, double target, arma::uword order);

// The stop controller of one solve. The loop asks requested() once per pass
// (GMRES once per Arnoldi step) and reports each new residual measure to
// observe(), which counts the iterations. R is polled for an interrupt at
// most every 25 ms, and the time limit is read from the same clock, so the
// default controller costs nothing measurable per pass; without a callback
// no R code runs inside the loop.
class StopControl {
 public:
  enum class Reason { none, interrupt, time_limit, stagnation, callback };

  StopControl();
  ~StopControl();
  StopControl(const StopControl&) = delete;
  StopControl& operator=(const StopControl&) = delete;

  bool requested();
  void observe(double error) {
    if (rules_ != nullptr) record(error);
  }
  // A user interrupt ended the solve.
  bool fired() const { return reason_ == Reason::interrupt; }
  // The rule that ended the solve, "" when none did.
  const char* reason() const;
  // Iterations (GMRES: Arnoldi steps) observed so far.
  arma::uword observed() const { return count_; }
  // Ends the display: erases the progress bar, prints the last trace line.
  void finish();

 private:
  void record(double error);
  bool stagnated(double error);
  void trace(double seconds, double error);
  void draw_bar(double seconds, double error);
  void erase_bar();
  double seconds(std::chrono::steady_clock::time_point now) const;
  double shown_count() const { return rules_->iteration_offset + static_cast<double>(count_); }

  const StopRules* rules_;
  std::chrono::steady_clock::time_point started_;
  std::chrono::steady_clock::time_point last_poll_;
  Reason reason_ = Reason::none;
  Reason pending_ = Reason::none;
  arma::uword count_ = 0;
  std::vector<double> best_;          // best_[k]: the smallest measure of iterations 1..k+1
  double first_ = R_NaN, last_ = R_NaN;
  arma::uword traced_ = 0;            // the iteration of the last trace line
  double last_trace_ = 0.0, last_draw_ = -1.0;
  int bar_width_ = 0;                 // characters of the bar on the console, 0 if none
};

// The name the solver loops declare their controller by.
using InterruptCheck = StopControl;

// The result lists: "x", "iter", "errors" and, for Krylov solvers, "flag";
// "x" and "errors" as one-column double matrices. A solve that a user
// interrupt ended carries the attribute "interrupted" = TRUE; one that
// another stop rule ended carries "stop_reason" ("time_limit", "stagnation"
// or "callback").
Rcpp::List stationary_result(const arma::vec& x, int iter, const History& errors,
                             InterruptCheck& interrupt);
Rcpp::List krylov_result(const arma::vec& x, int iter, const History& errors, int flag,
                         InterruptCheck& interrupt);

// Memory that can still be allocated without swapping, in bytes (Linux's
// MemAvailable estimate, else the physical memory, else infinity), and the
// check that fails with a clear error instead of letting an allocation that
// will be filled exhaust it; what names the storage in the message.
double available_memory();
void require_memory(double bytes, const std::string& what);

// ---------------------------------------------------------------------------
// Preconditioners

// The one interface through which every Krylov method applies its
// preconditioner: z = M^{-1} v into a caller-owned z (which keeps its memory
// from pass to pass), the same with M', and QMR's solves with the two
// factors of M = M1 M2. The methods never ask which kind of M they hold.
class LinearPreconditioner {
 public:
  virtual ~LinearPreconditioner() = default;
  virtual void solve(const arma::vec& v, arma::vec& z) = 0;
  virtual void solve_transposed(const arma::vec& v, arma::vec& z) = 0;
  // z = M^{-1} v and returns v'z, in one sweep where M allows it.
  virtual double solve_dot(const arma::vec& v, arma::vec& z) {
    solve(v, z);
    return dot_product(v, z);
  }
  // The diagonal d of a diagonal M, whose application is z = v / d and can
  // be fused into a vector update; nullptr for any other M (and for a matrix
  // M not yet analysed by a first application).
  virtual const arma::vec* diagonal() const { return nullptr; }
  // Solves with factor 1 or 2 of M = M1 M2, or with its transpose. Unless a
  // kind has factors of its own, M1 = M and M2 = I.
  virtual void solve_factor(int factor, bool transposed, const arma::vec& v, arma::vec& z) {
    if (factor == 2) z = v;
    else if (transposed) solve_transposed(v, z);
    else solve(v, z);
  }

  arma::vec solve(const arma::vec& v) {
    arma::vec z;
    solve(v, z);
    return z;
  }
  arma::vec solve_transposed(const arma::vec& v) {
    arma::vec z;
    solve_transposed(v, z);
    return z;
  }
};

// M = I: no matrix at all. It reports its diagonal of ones, so that the
// passes take their fused updates instead of copying z = v.
class IdentityPreconditioner : public LinearPreconditioner {
 public:
  explicit IdentityPreconditioner(arma::uword n) : ones_(n, arma::fill::ones) {}
  const arma::vec* diagonal() const override { return &ones_; }
  void solve(const arma::vec& v, arma::vec& z) override { z = v; }
  void solve_transposed(const arma::vec& v, arma::vec& z) override { z = v; }
  double solve_dot(const arma::vec& v, arma::vec& z) override {
    z = v;
    return dot_product(v, v);
  }

 private:
  arma::vec ones_;
};

// One factor of another preconditioner's split M = M1 M2, seen as a
// preconditioner of its own (QMR applies the two separately).
class FactorPreconditioner : public LinearPreconditioner {
 public:
  FactorPreconditioner(LinearPreconditioner& whole, int factor) : whole_(whole), factor_(factor) {}
  void solve(const arma::vec& v, arma::vec& z) override { whole_.solve_factor(factor_, false, v, z); }
  void solve_transposed(const arma::vec& v, arma::vec& z) override {
    whole_.solve_factor(factor_, true, v, z);
  }
  // A diagonal M has no factors of its own: M1 = M, and M2 = I, whose
  // diagonal of ones is formed here.
  const arma::vec* diagonal() const override {
    const arma::vec* d = whole_.diagonal();
    if (d == nullptr || factor_ == 1) return d;
    if (ones_.n_elem != d->n_elem) ones_.ones(d->n_elem);
    return &ones_;
  }

 private:
  LinearPreconditioner& whole_;
  int factor_;
  mutable arma::vec ones_;
};

// Applies z = M^{-1} v (and z = M^{-T} v) for the preconditioner matrix M
// itself, never its inverse. M is analysed and factorised once, at the first
// application (or at prepare()), so that its errors arrive where a solve
// with M would raise them: a diagonal M is divided by, a triangular M solved
// by substitution, a general dense M by one LU factorisation and a general
// sparse M by one sparse LU factorisation (UMFPACK). A singular or badly
// conditioned M gets Armadillo's warning once and its minimum-norm
// least-squares solution, prepared once from an SVD; for a sparse M that
// needs a dense copy, so beyond dense_fallback_limit rows a singular sparse
// M is an error. M itself is referenced, not copied: it must outlive this.
class Preconditioner : public LinearPreconditioner {
 public:
  explicit Preconditioner(const arma::mat& M);
  explicit Preconditioner(const arma::sp_mat& M);
  ~Preconditioner() override;
  Preconditioner(const Preconditioner&) = delete;
  Preconditioner& operator=(const Preconditioner&) = delete;

  using LinearPreconditioner::solve;
  using LinearPreconditioner::solve_transposed;
  void solve(const arma::vec& v, arma::vec& z) override { apply(v, z, false); }
  void solve_transposed(const arma::vec& v, arma::vec& z) override { apply(v, z, true); }
  double solve_dot(const arma::vec& v, arma::vec& z) override;
  const arma::vec* diagonal() const override {
    return kind_ == Kind::diagonal ? &diagonal_ : nullptr;
  }
  // Analyses and factorises M now rather than at the first application.
  void prepare() {
    if (kind_ == Kind::unanalysed) analyse();
  }

  static const arma::uword dense_fallback_limit = 4000;

 private:
  enum class Kind { unanalysed, rectangular, diagonal, lower, upper, dense_lu, sparse_lu, least_squares };

  void apply(const arma::vec& v, arma::vec& z, bool transposed);
  void analyse();
  void analyse_dense(const arma::mat& M);
  void analyse_sparse(const arma::sp_mat& M);
  void prepare_least_squares(const arma::mat& M, double rcond);

  const arma::mat* dense_;
  const arma::sp_mat* sparse_;
  Kind kind_ = Kind::unanalysed;
  arma::mat dense_copy_;              // dense copy of a small singular sparse M
  const arma::mat* dense_M_ = nullptr;  // the dense matrix the dense kinds read
  arma::vec diagonal_;
  arma::mat lu_;                      // LU factors (dense_lu)
  std::vector<arma::blas_int> pivots_;
  arma::mat U_, V_;                   // truncated SVD M = U diag(s) V' (least_squares)
  arma::vec s_;
  void* umfpack_numeric_ = nullptr;   // UMFPACK factors (sparse_lu)
};

// The inverse 1 / d of the diagonal of a diagonal preconditioner for
// vectors of n entries, so that a pass can fuse z = M^{-1} v = v / d into
// its vector updates as a product; empty for any other (or a not yet
// analysed) preconditioner, which is applied by its solves.
template <typename PrecT>
arma::vec fusable_inverse_diagonal(const PrecT& precond, arma::uword n) {
  const arma::vec* d = precond.diagonal();
  if (d == nullptr || d->n_elem != n || n == 0) return arma::vec();
  return 1.0 / *d;
}
// A preconditioner given as an R function v -> M^{-1} v: the function
// applies the inverse itself, where a matrix M is solved with. There is no
// transpose to apply.
class FunctionPreconditioner : public LinearPreconditioner {
 public:
  FunctionPreconditioner(SEXP apply, arma::uword n) : apply_(apply, R_NilValue, n, "precond", "precond") {}
  void solve(const arma::vec& v, arma::vec& z) override { apply_.apply(v, z); }
  void solve_transposed(const arma::vec& v, arma::vec& z) override;

 private:
  FunctionOperator apply_;
};

// A Lanczos run for the Chebyshev bounds: the diagonal alpha and the
// off-diagonal beta of its tridiagonal matrix, and why it ended early:
// "" (it ran to its end), "not_positive" (r' M^{-1} r < 0 or not finite),
// "time_limit" or "interrupt". At most max_steps steps; every check_every
// steps it stops once both extreme Ritz values moved by less than 1%.
struct LanczosRun {
  std::vector<double> alpha, beta;
  std::string outcome;
};
LanczosRun lanczos_bounds(const arma::mat& A, LinearPreconditioner& M, int max_steps, int check_every);
LanczosRun lanczos_bounds(const SparseRows& A, LinearPreconditioner& M, int max_steps, int check_every);

// The parameters of the generic Krylov entry point that only some methods read.
struct KrylovParameters {
  int restart = 20;       // gmres
  double eigmax = 0.0;    // cheby
  double eigmin = 0.0;
};

// ---------------------------------------------------------------------------
// Sparse arguments from R

// Builds the compressed-sparse-column matrix that a sparse host argument
// denotes, after checking that its slots (or, for a "simple_triplet_matrix",
// its elements) are consistent, so that nothing reads outside them.
arma::sp_mat import_sparse(SEXP x);
// The same matrix held by its rows, converted straight from the slots of a
// "dgCMatrix" (the form isolve() passes) without the column copy.
SparseRows import_sparse_rows(SEXP x);
// Only the diagonal (0 where nothing is stored) and the dimensions.
std::vector<double> import_sparse_diagonal(SEXP x, arma::uword& n_rows, arma::uword& n_cols);
// The rows of a sparse A that the R front door converted once for a whole
// call (an external pointer from native_rows()), or nullptr when x is not
// such a pointer.
const SparseRows* held_rows(SEXP x);

// The conversion that the generated entry points use for every arma::sp_mat
// parameter: checked import, then handed to the solver's by-value parameter
// without a further copy.
class SparseArgument {
 public:
  explicit SparseArgument(SEXP x) : value_(import_sparse(x)) {}
  operator arma::sp_mat() { return std::move(value_); }

 private:
  arma::sp_mat value_;
};

}  // namespace itrovax

namespace Rcpp {
namespace traits {
template <>
struct input_parameter<arma::sp_mat> {
  typedef itrovax::SparseArgument type;
};
}  // namespace traits
}  // namespace Rcpp

// ---------------------------------------------------------------------------
// The solvers, one file per method, dense variant first.

Rcpp::List single_bicg(const arma::mat& A, const arma::vec& b, arma::vec& xinit, double reltol, int maxiter, const arma::mat& M);
Rcpp::List single_bicg_sparse(arma::sp_mat A, arma::sp_mat b, arma::vec& xinit, double reltol, int maxiter, arma::sp_mat M);
Rcpp::List single_bicgstab(const arma::mat& A, const arma::vec& b, arma::vec& xinit, double reltol, int maxiter, const arma::mat& M);
Rcpp::List single_bicgstab_sparse(arma::sp_mat A, arma::sp_mat b, arma::vec& xinit, double reltol, int maxiter, arma::sp_mat M);
Rcpp::List single_cg(const arma::mat& A, const arma::vec& b, arma::vec& xinit, double reltol, int maxiter, const arma::mat& M);
Rcpp::List single_cg_sparse(arma::sp_mat A, arma::sp_mat b, arma::vec& xinit, double reltol, int maxiter, arma::sp_mat M);
Rcpp::List single_cgs(const arma::mat& A, const arma::vec& b, arma::vec& xinit, double reltol, int maxiter, const arma::mat& M);
Rcpp::List single_cgs_sparse(arma::sp_mat A, arma::sp_mat b, arma::vec& xinit, double reltol, int maxiter, arma::sp_mat M);
Rcpp::List single_cheby(const arma::mat& A, const arma::vec& b, arma::vec& xinit, double reltol, int maxiter, arma::mat& M, double eigmax, double eigmin);
Rcpp::List single_cheby_sparse(arma::sp_mat A, arma::sp_mat b, arma::vec& xinit, double reltol, int maxiter, arma::sp_mat M, double eigmax, double eigmin);
Rcpp::List single_gmres(const arma::mat& A, const arma::vec& b, arma::vec& xinit, double reltol, int maxiter, arma::mat& M, int restart);
Rcpp::List single_gmres_sparse(arma::sp_mat A, arma::sp_mat b, arma::vec& xinit, double reltol, int maxiter, arma::sp_mat M, int restart);
Rcpp::List single_qmr(const arma::mat& A, const arma::vec& b, arma::vec& xinit, double reltol, int maxiter, const arma::mat& M);
Rcpp::List single_qmr_sparse(arma::sp_mat A, arma::sp_mat b, arma::vec& xinit, double reltol, int maxiter, arma::sp_mat M, arma::sp_mat M1, arma::sp_mat M2);
Rcpp::List single_gs(const arma::mat& A, const arma::vec& b, arma::vec& xinit, double reltol, int maxiter, int sweep);
Rcpp::List single_gs_sparse(arma::sp_mat A, arma::sp_mat b, arma::vec& xinit, double reltol, int maxiter, int sweep);
Rcpp::List single_jacobi(const arma::mat& A, const arma::vec& b, arma::vec& xinit, double reltol, int maxiter, double omega);
Rcpp::List single_jacobi_sparse(arma::sp_mat A, arma::sp_mat b, arma::vec& xinit, double reltol, int maxiter, double omega);
Rcpp::List single_sor(const arma::mat& A, const arma::vec& b, arma::vec& xinit, double reltol, int maxiter, double omega);
Rcpp::List single_sor_sparse(arma::sp_mat A, arma::sp_mat b, arma::vec& xinit, double reltol, int maxiter, double omega);
Rcpp::List single_ssor(const arma::mat& A, const arma::vec& b, arma::vec& xinit, double reltol, int maxiter, double omega);
Rcpp::List single_ssor_sparse(arma::sp_mat A, arma::sp_mat b, arma::vec& xinit, double reltol, int maxiter, double omega);


// The same methods behind the generic entry point, for a dense, a
// row-sparse or a function-defined A and a dense b, with any preconditioner.
#define ITROVAX_KRYLOV(name)                                                                   \
  Rcpp::List name(const arma::mat& A, const arma::vec& b, const arma::vec& xinit, double reltol, \
                  int maxiter, itrovax::LinearPreconditioner& M, const itrovax::KrylovParameters& params); \
  Rcpp::List name(const itrovax::SparseRows& A, const arma::vec& b, const arma::vec& xinit,        \
                  double reltol, int maxiter, itrovax::LinearPreconditioner& M,                  \
                  const itrovax::KrylovParameters& params);                                      \
  Rcpp::List name(const itrovax::FunctionOperator& A, const arma::vec& b, const arma::vec& xinit,  \
                  double reltol, int maxiter, itrovax::LinearPreconditioner& M,                  \
                  const itrovax::KrylovParameters& params);
ITROVAX_KRYLOV(krylov_cg)
ITROVAX_KRYLOV(krylov_bicg)
ITROVAX_KRYLOV(krylov_cgs)
ITROVAX_KRYLOV(krylov_bicgstab)
ITROVAX_KRYLOV(krylov_cheby)
ITROVAX_KRYLOV(krylov_gmres)
ITROVAX_KRYLOV(krylov_qmr)
#undef ITROVAX_KRYLOV

#endif
