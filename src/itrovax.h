// The solver contract shared by every method: the right-hand-side norm, the
// start vector with its random restart, the residual history and the result
// lists; the checked import of sparse host matrices; and the declarations
// of the solver entry points.
#ifndef ITROVAX_H
#define ITROVAX_H

#include <RcppArmadillo.h>

#include "kernels.h"
#include "operators.h"
#include "preconditioner.h"
#include "stop_control.h"

#include <climits>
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


// b as a dense column.
inline const arma::vec& dense_column(const arma::vec& b) { return b; }
inline arma::vec dense_column(const arma::sp_mat& b) { return arma::vec(arma::mat(b)); }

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


// A Lanczos run for the Chebyshev bounds: the diagonal alpha and the
// off-diagonal beta of its tridiagonal matrix, and why it ended early:
// "" (it ran to its end), "not_positive" (r' M^{-1} r < 0 or not finite),
// "time_limit" or "interrupt". At most max_steps steps; every check_every
// steps it stops once both extreme Ritz values moved by less than 1%.
struct LanczosRun {
  std::vector<double> alpha, beta;
  std::string outcome;
};
LanczosRun lanczos_bounds(const arma::mat& A, Preconditioner& M, int max_steps, int check_every);
LanczosRun lanczos_bounds(const SparseRows& A, Preconditioner& M, int max_steps, int check_every);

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
                  int maxiter, itrovax::Preconditioner& M, const itrovax::KrylovParameters& params); \
  Rcpp::List name(const itrovax::SparseRows& A, const arma::vec& b, const arma::vec& xinit,        \
                  double reltol, int maxiter, itrovax::Preconditioner& M,                  \
                  const itrovax::KrylovParameters& params);                                      \
  Rcpp::List name(const itrovax::FunctionOperator& A, const arma::vec& b, const arma::vec& xinit,  \
                  double reltol, int maxiter, itrovax::Preconditioner& M,                  \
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
