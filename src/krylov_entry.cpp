// The native entry points of the Krylov methods: A dense, or sparse with a
// sparse b; M the preconditioner matrix itself, factorised once per call; an
// x0 that already meets the tolerance replaced by random numbers; a user
// interrupt the only stop rule. Each returns the list of krylov_result().
#include "itrovax.h"

using namespace itrovax;

namespace {

template <typename Operator>
using KrylovMethod = KrylovResult (*)(const Operator&, const KrylovCall&, StopControl&);

template <typename Operator>
Rcpp::List solve(KrylovMethod<Operator> method, const Operator& A, const arma::vec& b,
                 const arma::vec& x0, double reltol, int maxiter, Preconditioner& M,
                 KrylovParameters parameters = KrylovParameters()) {
  StopControl stop;
  const KrylovCall call(b, rhs_norm(b), x0, reltol, maxiter, M, parameters);
  return krylov_result(method(A, call, stop), stop);
}

// A sparse b is measured as it is given, and iterated as a dense column.
template <typename Operator>
Rcpp::List solve(KrylovMethod<Operator> method, const Operator& A, const arma::sp_mat& b,
                 const arma::vec& x0, double reltol, int maxiter, Preconditioner& M,
                 KrylovParameters parameters = KrylovParameters()) {
  StopControl stop;
  const double b_norm = rhs_norm(b);
  const arma::vec rhs = dense_rhs(b, A, x0);
  const KrylovCall call(rhs, b_norm, x0, reltol, maxiter, M, parameters);
  return krylov_result(method(A, call, stop), stop);
}

// A sparse A by its rows, and with the rows of A' (its compressed columns
// as they stand) for the methods that multiply by both.
SparseRowsBoth rows_and_transpose(arma::sp_mat& A, SparseRows& rows) {
  SparseRows At = SparseRows::of_transpose(A);
  rows = SparseRows(std::move(A));
  return SparseRowsBoth(rows, std::move(At));
}

KrylovParameters restart_of(int restart) {
  KrylovParameters parameters;
  parameters.restart = restart;
  return parameters;
}

KrylovParameters bounds_of(double eigmax, double eigmin) {
  KrylovParameters parameters;
  parameters.eigmax = eigmax;
  parameters.eigmin = eigmin;
  return parameters;
}

}  // namespace

// [[Rcpp::export(rng = false)]]
Rcpp::List single_bicg(const arma::mat& A, const arma::vec& b, arma::vec& xinit, double reltol,
                       int maxiter, const arma::mat& M) {
  FactoredMatrix precond(M);
  return solve(krylov_bicg<arma::mat>, A, b, xinit, reltol, maxiter, precond);
}

// [[Rcpp::export(rng = false)]]
Rcpp::List single_bicg_sparse(arma::sp_mat A, arma::sp_mat b, arma::vec& xinit, double reltol,
                              int maxiter, arma::sp_mat M) {
  FactoredMatrix precond(M);
  SparseRows rows;
  return solve(krylov_bicg<SparseRowsBoth>, rows_and_transpose(A, rows), b, xinit, reltol, maxiter, precond);
}

// [[Rcpp::export(rng = false)]]
Rcpp::List single_bicgstab(const arma::mat& A, const arma::vec& b, arma::vec& xinit,
                           double reltol, int maxiter, const arma::mat& M) {
  FactoredMatrix precond(M);
  return solve(krylov_bicgstab<arma::mat>, A, b, xinit, reltol, maxiter, precond);
}

// [[Rcpp::export(rng = false)]]
Rcpp::List single_bicgstab_sparse(arma::sp_mat A, arma::sp_mat b, arma::vec& xinit,
                                  double reltol, int maxiter, arma::sp_mat M) {
  FactoredMatrix precond(M);
  return solve(krylov_bicgstab<SparseRows>, SparseRows(std::move(A)), b, xinit, reltol, maxiter, precond);
}

// [[Rcpp::export(rng = false)]]
Rcpp::List single_cg(const arma::mat& A, const arma::vec& b, arma::vec& xinit, double reltol,
                     int maxiter, const arma::mat& M) {
  FactoredMatrix precond(M);
  return solve(krylov_cg<arma::mat>, A, b, xinit, reltol, maxiter, precond);
}

// [[Rcpp::export(rng = false)]]
Rcpp::List single_cg_sparse(arma::sp_mat A, arma::sp_mat b, arma::vec& xinit, double reltol,
                            int maxiter, arma::sp_mat M) {
  FactoredMatrix precond(M);
  return solve(krylov_cg<SparseRows>, SparseRows(std::move(A)), b, xinit, reltol, maxiter, precond);
}

// [[Rcpp::export(rng = false)]]
Rcpp::List single_cgs(const arma::mat& A, const arma::vec& b, arma::vec& xinit, double reltol,
                      int maxiter, const arma::mat& M) {
  FactoredMatrix precond(M);
  return solve(krylov_cgs<arma::mat>, A, b, xinit, reltol, maxiter, precond);
}

// [[Rcpp::export(rng = false)]]
Rcpp::List single_cgs_sparse(arma::sp_mat A, arma::sp_mat b, arma::vec& xinit, double reltol,
                             int maxiter, arma::sp_mat M) {
  FactoredMatrix precond(M);
  return solve(krylov_cgs<SparseRows>, SparseRows(std::move(A)), b, xinit, reltol, maxiter, precond);
}

// [[Rcpp::export(rng = false)]]
Rcpp::List single_cheby(const arma::mat& A, const arma::vec& b, arma::vec& xinit, double reltol,
                        int maxiter, arma::mat& M, double eigmax, double eigmin) {
  FactoredMatrix precond(static_cast<const arma::mat&>(M));
  return solve(krylov_cheby<arma::mat>, A, b, xinit, reltol, maxiter, precond, bounds_of(eigmax, eigmin));
}

// [[Rcpp::export(rng = false)]]
Rcpp::List single_cheby_sparse(arma::sp_mat A, arma::sp_mat b, arma::vec& xinit, double reltol,
                               int maxiter, arma::sp_mat M, double eigmax, double eigmin) {
  FactoredMatrix precond(M);
  return solve(krylov_cheby<SparseRows>, SparseRows(std::move(A)), b, xinit, reltol, maxiter, precond,
               bounds_of(eigmax, eigmin));
}

// [[Rcpp::export(rng = false)]]
Rcpp::List single_gmres(const arma::mat& A, const arma::vec& b, arma::vec& xinit, double reltol,
                        int maxiter, arma::mat& M, int restart) {
  FactoredMatrix precond(static_cast<const arma::mat&>(M));
  return solve(krylov_gmres<arma::mat>, A, b, xinit, reltol, maxiter, precond, restart_of(restart));
}

// [[Rcpp::export(rng = false)]]
Rcpp::List single_gmres_sparse(arma::sp_mat A, arma::sp_mat b, arma::vec& xinit, double reltol,
                               int maxiter, arma::sp_mat M, int restart) {
  FactoredMatrix precond(M);
  return solve(krylov_gmres<SparseRows>, SparseRows(std::move(A)), b, xinit, reltol, maxiter, precond,
               restart_of(restart));
}

// [[Rcpp::export(rng = false)]]
Rcpp::List single_qmr(const arma::mat& A, const arma::vec& b, arma::vec& xinit, double reltol,
                      int maxiter, const arma::mat& M) {
  // M = M1 M2 with M1 the row-permuted unit lower and M2 the upper LU factor.
  // Armadillo empties both factors when the decomposition fails, and the
  // first solve with M1 then reports the mismatch of sizes.
  // A diagonal M (the identity of "none", say) factorises as L = I, U = M
  // without pivoting, which is what lu() would return: no O(n^3) work.
  arma::mat M1, M2;
  if (M.is_square() && M.is_diagmat()) {
    M1.eye(M.n_rows, M.n_cols);
    M2 = M;
  } else if (!arma::lu(M1, M2, M)) {
    arma::arma_warn_level(2, "lu(): decomposition failed");
  }
  FactoredMatrix precond1(M1), precond2(M2);
  FactorPair precond(precond1, precond2);
  return solve(krylov_qmr<arma::mat>, A, b, xinit, reltol, maxiter, precond);
}

// The sparse variant takes M1 and M2 as given; M is not read.
// [[Rcpp::export(rng = false)]]
Rcpp::List single_qmr_sparse(arma::sp_mat A, arma::sp_mat b, arma::vec& xinit, double reltol,
                             int maxiter, arma::sp_mat M, arma::sp_mat M1, arma::sp_mat M2) {
  FactoredMatrix precond1(M1), precond2(M2);
  FactorPair precond(precond1, precond2);
  SparseRows rows;
  return solve(krylov_qmr<SparseRowsBoth>, rows_and_transpose(A, rows), b, xinit, reltol, maxiter, precond);
}
