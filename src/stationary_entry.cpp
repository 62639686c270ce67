// The entry points of the stationary methods: one pair per method, dense
// and sparse, whose only stop rule is the iteration limit, and the entry
// point of isolve(), with the method by name and the stop rules of the solve.
#include "stationary.h"

using namespace itrovax;

// [[Rcpp::export(rng = false)]]
Rcpp::List single_gs(const arma::mat& A, const arma::vec& b, arma::vec& xinit, double reltol, int maxiter,
                     int sweep) {
  StopControl stop;
  return stationary::gs(A, b, xinit, reltol, maxiter, sweep, stop, true);
}

// [[Rcpp::export(rng = false)]]
Rcpp::List single_gs_sparse(arma::sp_mat A, arma::sp_mat b, arma::vec& xinit, double reltol, int maxiter,
                            int sweep) {
  StopControl stop;
  return stationary::gs(std::move(A), std::move(b), xinit, reltol, maxiter, sweep, stop, true);
}

// [[Rcpp::export(rng = false)]]
Rcpp::List single_jacobi(const arma::mat& A, const arma::vec& b, arma::vec& xinit, double reltol, int maxiter,
                     double omega) {
  StopControl stop;
  return stationary::jacobi(A, b, xinit, reltol, maxiter, omega, stop, true);
}

// [[Rcpp::export(rng = false)]]
Rcpp::List single_jacobi_sparse(arma::sp_mat A, arma::sp_mat b, arma::vec& xinit, double reltol, int maxiter,
                            double omega) {
  StopControl stop;
  return stationary::jacobi(std::move(A), std::move(b), xinit, reltol, maxiter, omega, stop, true);
}

// [[Rcpp::export(rng = false)]]
Rcpp::List single_sor(const arma::mat& A, const arma::vec& b, arma::vec& xinit, double reltol, int maxiter,
                     double omega) {
  StopControl stop;
  return stationary::sor(A, b, xinit, reltol, maxiter, omega, stop, true);
}

// [[Rcpp::export(rng = false)]]
Rcpp::List single_sor_sparse(arma::sp_mat A, arma::sp_mat b, arma::vec& xinit, double reltol, int maxiter,
                            double omega) {
  StopControl stop;
  return stationary::sor(std::move(A), std::move(b), xinit, reltol, maxiter, omega, stop, true);
}

// [[Rcpp::export(rng = false)]]
Rcpp::List single_ssor(const arma::mat& A, const arma::vec& b, arma::vec& xinit, double reltol, int maxiter,
                     double omega) {
  StopControl stop;
  return stationary::ssor(A, b, xinit, reltol, maxiter, omega, stop, true);
}

// [[Rcpp::export(rng = false)]]
Rcpp::List single_ssor_sparse(arma::sp_mat A, arma::sp_mat b, arma::vec& xinit, double reltol, int maxiter,
                            double omega) {
  StopControl stop;
  return stationary::ssor(std::move(A), std::move(b), xinit, reltol, maxiter, omega, stop, true);
}

// params holds omega (jacobi, sor, ssor), sweep (gs) and random_restart
// (default TRUE: FALSE starts from xinit even where it already meets the
// tolerance); control holds the stop rules (see stop_rules).
// [[Rcpp::export(rng = false)]]
Rcpp::List solve_stationary(std::string method, SEXP A, arma::vec b, arma::vec xinit, double reltol,
                            int maxiter, Rcpp::List params, SEXP control) {
  const StopRules rules = stop_rules(control, reltol, b.n_elem);
  StopControl stop(rules);
  const double omega = params.containsElementNamed("omega") ? Rcpp::as<double>(params["omega"]) : 1.0;
  const int sweep = params.containsElementNamed("sweep") ? Rcpp::as<int>(params["sweep"]) : 1;
  const bool random_restart =
      !params.containsElementNamed("random_restart") || Rcpp::as<bool>(params["random_restart"]);
  if (is_dense_matrix(A)) {
    const arma::mat dense = dense_view(A);
    if (method == "jacobi") return stationary::jacobi(dense, b, xinit, reltol, maxiter, omega, stop, random_restart);
    if (method == "gs") return stationary::gs(dense, b, xinit, reltol, maxiter, sweep, stop, random_restart);
    if (method == "sor") return stationary::sor(dense, b, xinit, reltol, maxiter, omega, stop, random_restart);
    if (method == "ssor") return stationary::ssor(dense, b, xinit, reltol, maxiter, omega, stop, random_restart);
  } else {
    arma::sp_mat sparse = import_sparse(A);
    arma::sp_mat rhs(b);
    if (method == "jacobi")
      return stationary::jacobi(std::move(sparse), std::move(rhs), xinit, reltol, maxiter, omega, stop, random_restart);
    if (method == "gs")
      return stationary::gs(std::move(sparse), std::move(rhs), xinit, reltol, maxiter, sweep, stop, random_restart);
    if (method == "sor")
      return stationary::sor(std::move(sparse), std::move(rhs), xinit, reltol, maxiter, omega, stop, random_restart);
    if (method == "ssor")
      return stationary::ssor(std::move(sparse), std::move(rhs), xinit, reltol, maxiter, omega, stop, random_restart);
  }
  Rcpp::stop("unknown stationary method \"%s\"", method);
}
