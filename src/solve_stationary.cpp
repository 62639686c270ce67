// The entry point of isolve() for the stationary methods: the method by
// name, the system dense or sparse, and the stop rules of the solve.
#include "itrovax.h"

using namespace itrovax;

// [[Rcpp::export(rng = false)]]
Rcpp::List solve_stationary(std::string method, SEXP A, arma::vec b, arma::vec xinit, double reltol,
                            int maxiter, Rcpp::List params, SEXP control) {
  const StopRules rules = stop_rules(control, reltol, b.n_elem);
  // Named, so that it lives until the solver has returned; an unnamed temporary would be destroyed
  // at the end of this line, before the solve.
  const ScopedStopRules scope(rules);
  // Without an omega entry the weight is 1, where Jacobi is unweighted and SOR reduces to forward
  // Gauss-Seidel.
  const double omega = params.containsElementNamed("omega") ? Rcpp::as<double>(params["omega"]) : 1.0;
  const int sweep = params.containsElementNamed("sweep") ? Rcpp::as<int>(params["sweep"]) : 1;
  if (is_dense_matrix(A)) {
    const arma::mat dense = dense_view(A);
    if (method == "jacobi") return single_jacobi(dense, b, xinit, reltol, maxiter, omega);
    if (method == "gs") return single_gs(dense, b, xinit, reltol, maxiter, sweep);
    if (method == "sor") return single_sor(dense, b, xinit, reltol, maxiter, omega);
    if (method == "ssor") return single_ssor(dense, b, xinit, reltol, maxiter, omega);
  } else {
    // Not const, so that the one branch taken can move it into its solver; each branch returns at
    // once, so nothing reads it after the move.
    arma::sp_mat sparse = import_sparse(A);
    const arma::sp_mat rhs(b);
    if (method == "jacobi") return single_jacobi_sparse(std::move(sparse), rhs, xinit, reltol, maxiter, omega);
    if (method == "gs") return single_gs_sparse(std::move(sparse), rhs, xinit, reltol, maxiter, sweep);
    if (method == "sor") return single_sor_sparse(std::move(sparse), rhs, xinit, reltol, maxiter, omega);
    if (method == "ssor") return single_ssor_sparse(std::move(sparse), rhs, xinit, reltol, maxiter, omega);
  }
  // Reached from both branches when no name matched; the comparison is case-sensitive, so "SOR"
  // ends here.
  Rcpp::stop("unknown stationary method \"%s\"", method);
}
