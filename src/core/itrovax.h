// The solver contract shared by every method: the right-hand-side norm, the
// start vector with its random restart, the residual history and the result
// lists; the checked import of sparse host matrices; and the declarations
// of the solver entry points.
#ifndef ITROVAX_H
#define ITROVAX_H

#include <RcppArmadillo.h>

#include "block_kernels.h"
#include "kernels.h"
#include "operators.h"
#include "preconditioner.h"
#include "stop_control.h"

#include <climits>
#include <cstdint>
#include <string>
#include <vector>

namespace itrovax {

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
// random_restart is set and xinit already meets the tolerance in absolute
// terms, ||b - A xinit|| < reltol (a NaN residual never restarts). Each
// solver passes its own n.
template <typename MatT, typename RhsT>
arma::vec start_vector(const MatT& A, const RhsT& b, const arma::vec& xinit, double reltol,
                       arma::uword n, bool random_restart) {
  if (random_restart && reltol > arma::norm(residual(A, b, xinit), 2)) return random_start(n);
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


// b as a dense column.
inline const arma::vec& dense_column(const arma::vec& b) { return b; }
inline arma::vec dense_column(const arma::sp_mat& b) { return arma::vec(arma::mat(b)); }
// ... checked first as the start's residual b - A x0 would check it, so that
// a b or an x0 of the wrong shape fails with the same error as a dense b.
template <typename Operator>
arma::vec dense_rhs(const arma::sp_mat& b, const Operator& A, const arma::vec& x0) {
  arma::arma_assert_mul_size(A.n_rows, A.n_cols, x0.n_rows, x0.n_cols, "matrix multiplication");
  arma::arma_assert_same_size(b.n_rows, b.n_cols, A.n_rows, arma::uword(1), "subtraction");
  return dense_column(b);
}

// ---------------------------------------------------------------------------
// The Krylov solver contract

// The method's parameters that only some methods read.
struct KrylovParameters {
  int restart = 20;       // gmres
  bool right = false;     // gmres: precondition from the right, A M^{-1} u = b, x = M^{-1} u
  double eigmax = 0.0;    // cheby
  double eigmin = 0.0;
  int s = 4;              // idrs: the dimension of the shadow space
  int block_width = 32;   // block cg: the most columns solved as one block
  double trancond = 1e7;  // minres-qlp: QLP steps once the estimate of cond(A) exceeds it
  // bicgstab: the half-step residual s measured as ||s|| / ||b||, as every
  // other test measures its residual; false keeps the native entry points'
  // absolute ||s||
  bool relative_half_step = false;
};

// What a Krylov solve is given besides its operator A: the right-hand side
// and its norm (a sparse b's own, 1 for b = 0), the start x0, the tolerance
// on ||b - A x|| / ||b||, the iteration limit, the preconditioner and the
// method's parameters. With random_restart, an x0 that already meets the
// tolerance in absolute terms is replaced by random numbers (see
// start_vector); the front door turns that off.
struct KrylovCall {
  KrylovCall(const arma::vec& b, double b_norm, const arma::vec& x0, double tolerance, int maxiter,
             Preconditioner& M, KrylovParameters parameters = KrylovParameters(),
             bool random_restart = true)
      : b(b), b_norm(b_norm), x0(x0), tolerance(tolerance), maxiter(maxiter), M(M),
        parameters(parameters), random_restart(random_restart) {}
  const arma::vec& b;
  double b_norm;
  const arma::vec& x0;
  double tolerance;
  int maxiter;
  Preconditioner& M;
  KrylovParameters parameters;
  bool random_restart;
};

// The start vector of a Krylov solve (see start_vector).
template <typename Operator>
arma::vec start_vector(const Operator& A, const KrylovCall& call, arma::uword n) {
  return start_vector(A, call.b, call.x0, call.tolerance, n, call.random_restart);
}

// How a solve ended: the flag of the result list and the status in words.
// Every method ends converged (flag 0) or at its iteration limit (flag 1,
// also for a NaN residual); its breakdowns, named beside its banner, have
// negative flags.
struct Outcome {
  int flag;
  const char* status;
};
const Outcome converged{0, "converged"};
const Outcome iteration_limit{1, "iteration limit reached"};

// A finished Krylov solve: the iterate, the iteration count and residual
// history of the result list, the outcome, and the work done: steps, the
// iterations performed (GMRES: Arnoldi steps), and cycles, the units of the
// iteration limit they used (passes; GMRES: cycles begun). GMRES also keeps
// estimates: the relative residual of the start and, after every Arnoldi
// step, the residual estimate of that step, in the measure it minimises.
struct KrylovResult {
  arma::vec x;
  int iter;
  History errors;
  Outcome outcome;
  int steps;
  int cycles;
  std::vector<double> estimates = {};
};

// The Krylov methods, each in its file krylov_<method>.cpp, instantiated
// there for a dense A, a sparse A by rows and an operator of R functions
// (BiCG and QMR also for a sparse A with the rows of A').
#define ITROVAX_KRYLOV(name) \
  template <typename Operator> \
  KrylovResult name(const Operator& A, const KrylovCall& call, StopControl& stop);
ITROVAX_KRYLOV(krylov_cg)
ITROVAX_KRYLOV(krylov_bicg)
ITROVAX_KRYLOV(krylov_cgs)
ITROVAX_KRYLOV(krylov_bicgstab)
ITROVAX_KRYLOV(krylov_cheby)
ITROVAX_KRYLOV(krylov_gmres)
ITROVAX_KRYLOV(krylov_qmr)
ITROVAX_KRYLOV(krylov_minres)
ITROVAX_KRYLOV(krylov_minres_qlp)
ITROVAX_KRYLOV(krylov_idrs)
#undef ITROVAX_KRYLOV

// The result lists: "x", "iter", "errors" and, for Krylov solvers, "flag";
// "x" and "errors" as one-column double matrices. A solve that a user
// interrupt ended carries the attribute "interrupted" = TRUE; one that
// another stop rule ended carries "stop_reason" ("time_limit", "stagnation"
// or "callback").
Rcpp::List stationary_result(const arma::vec& x, int iter, const History& errors, StopControl& stop);
// With with_work, the Krylov list also holds "status" (the outcome in words),
// "steps" and "cycles", and for GMRES "estimates" (see KrylovResult).
Rcpp::List krylov_result(const KrylovResult& result, StopControl& stop, bool with_work = false);
// Ends the display of stop and marks the list with the stop rule that
// ended the solve, as the two lists above are marked.
Rcpp::List mark(Rcpp::List result, StopControl& stop);

// Memory that can still be allocated without swapping, in bytes (Linux's
// MemAvailable estimate, else the physical memory, else infinity), and the
// check that fails with a clear error instead of letting an allocation that
// will be filled exhaust it; what names the storage in the message.
double available_memory();
// The address space this process may still map under its limit
// (ulimit -v), infinite without one.
double address_space_left();
void require_memory(double bytes, const std::string& what);


// A Lanczos run for the Chebyshev bounds: the diagonal alpha and the
// off-diagonal beta of its tridiagonal matrix, and why it ended early:
// "" (it ran to its end), "not_positive" (r' M^{-1} r < 0 or not finite),
// "time_limit" or "interrupt". At most max_steps steps; every check_every
// steps it stops once both extreme Ritz values moved by less than 1%.
struct LanczosRun {
  std::vector<double> alpha, beta;
  std::string outcome;
};
// The run polls stop (time limit, interrupt) at every step.
LanczosRun lanczos_bounds(const arma::mat& A, Preconditioner& M, int max_steps, int check_every,
                          StopControl& stop);
LanczosRun lanczos_bounds(const SparseRows& A, Preconditioner& M, int max_steps, int check_every,
                          StopControl& stop);


// ---------------------------------------------------------------------------
// Sparse arguments from R

// Builds the compressed-sparse-column matrix that a sparse host argument
// denotes, after checking that its slots (or, for a "simple_triplet_matrix",
// its elements) are consistent, so that nothing reads outside them.
arma::sp_mat import_sparse(SEXP x);
// The same matrix held by its rows, converted straight from the slots of a
// "dgCMatrix" (the form isolve() passes) without the column copy; with
// `symmetric`, whether that A was found symmetric bit for bit on the way
// (false for the other classes, which are not checked).
SparseRows import_sparse_rows(SEXP x, bool* symmetric = nullptr);
// Checks the slots of a sparse matrix of a class that the import reads;
// FALSE for an object of another class.
bool check_sparse_slots(SEXP x);
// Only the diagonal (0 where nothing is stored) and the dimensions.
std::vector<double> import_sparse_diagonal(SEXP x, arma::uword& n_rows, arma::uword& n_cols);

// The plain "dgCMatrix" that a set-up was built from, told apart from any
// other matrix cheaply. It keeps a 64-bit hash of the slots p, i and x,
// formed once, and, when asked to hold them, the three slot vectors
// themselves: a held vector is shared, so R copies it before any change,
// and the very same three vectors then mean the same matrix without
// reading them. Any other object is the same matrix when its dimensions,
// lengths and hash agree. An empty fingerprint matches nothing.
class SourceMatrix {
 public:
  SourceMatrix() = default;
  // Empty unless A is a plain "dgCMatrix" (double values).
  SourceMatrix(SEXP A, bool hold);
  bool empty() const { return !valid_; }
  // Never true for a matrix that differs from the source.
  bool same_as(SEXP A) const;

 private:
  bool valid_ = false;
  int n_rows_ = 0, n_cols_ = 0;
  R_xlen_t nnz_ = 0;
  std::uint64_t hash_ = 0;
  Rcpp::List held_;  // p, i and x of the source, or empty
};

// A dense double matrix from R, and such a matrix seen in place, without a copy.
inline bool is_dense_matrix(SEXP A) { return Rf_isMatrix(A) && TYPEOF(A) == REALSXP; }
inline arma::mat dense_view(SEXP A) {
  const int* dim = INTEGER(Rf_getAttrib(A, R_DimSymbol));
  return arma::mat(REAL(A), dim[0], dim[1], false, true);
}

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

#endif
