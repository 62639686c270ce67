// The entry points of the stationary methods: one pair per method, dense
// and sparse, whose only stop rule is the iteration limit, and the entry
// point of isolve(), with the method by name and the stop rules of the solve.
#include "stationary.h"

using namespace itrovax;
using stationary::StationaryCall;
using stationary::StationaryParameters;

namespace {

// One solve by the stationary method `method` with the stop rules of stop,
// for the call as the entry points and the front door give it.
template <typename MatT, typename RhsT>
using StationaryMethod = Rcpp::List (*)(const MatT&, const StationaryCall<RhsT>&, StopControl&);

template <typename MatT, typename RhsT>
Rcpp::List solve(StationaryMethod<MatT, RhsT> method, const MatT& A, const StationaryCall<RhsT>& call) {
  StopControl stop;
  return method(A, call, stop);
}

// The method by its name in isolve().
template <typename MatT, typename RhsT>
Rcpp::List by_name(const std::string& method, const MatT& A, const StationaryCall<RhsT>& call, StopControl& stop) {
  if (method == "jacobi") return stationary::jacobi(A, call, stop);
  if (method == "gs") return stationary::gs(A, call, stop);
  if (method == "sor") return stationary::sor(A, call, stop);
  if (method == "ssor") return stationary::ssor(A, call, stop);
  Rcpp::stop("unknown stationary method \"%s\"", method);
}

StationaryParameters omega_of(double omega) {
  StationaryParameters parameters;
  parameters.omega = omega;
  return parameters;
}

StationaryParameters sweep_of(int sweep) {
  StationaryParameters parameters;
  parameters.sweep = sweep;
  return parameters;
}

}  // namespace

// [[Rcpp::export(rng = false)]]
Rcpp::List single_gs(const arma::mat& A, const arma::vec& b, arma::vec& xinit, double reltol, int maxiter,
                     int sweep) {
  return solve(stationary::gs, A, StationaryCall<arma::vec>(b, xinit, reltol, maxiter, sweep_of(sweep)));
}

// [[Rcpp::export(rng = false)]]
Rcpp::List single_gs_sparse(arma::sp_mat A, arma::sp_mat b, arma::vec& xinit, double reltol, int maxiter,
                            int sweep) {
  return solve(stationary::gs, A, StationaryCall<arma::sp_mat>(b, xinit, reltol, maxiter, sweep_of(sweep)));
}

// [[Rcpp::export(rng = false)]]
Rcpp::List single_jacobi(const arma::mat& A, const arma::vec& b, arma::vec& xinit, double reltol, int maxiter,
                         double omega) {
  return solve(stationary::jacobi, A, StationaryCall<arma::vec>(b, xinit, reltol, maxiter, omega_of(omega)));
}

// [[Rcpp::export(rng = false)]]
Rcpp::List single_jacobi_sparse(arma::sp_mat A, arma::sp_mat b, arma::vec& xinit, double reltol, int maxiter,
                                double omega) {
  return solve(stationary::jacobi, A, StationaryCall<arma::sp_mat>(b, xinit, reltol, maxiter, omega_of(omega)));
}

// [[Rcpp::export(rng = false)]]
Rcpp::List single_sor(const arma::mat& A, const arma::vec& b, arma::vec& xinit, double reltol, int maxiter,
                      double omega) {
  return solve(stationary::sor, A, StationaryCall<arma::vec>(b, xinit, reltol, maxiter, omega_of(omega)));
}

// [[Rcpp::export(rng = false)]]
Rcpp::List single_sor_sparse(arma::sp_mat A, arma::sp_mat b, arma::vec& xinit, double reltol, int maxiter,
                             double omega) {
  return solve(stationary::sor, A, StationaryCall<arma::sp_mat>(b, xinit, reltol, maxiter, omega_of(omega)));
}

// [[Rcpp::export(rng = false)]]
Rcpp::List single_ssor(const arma::mat& A, const arma::vec& b, arma::vec& xinit, double reltol, int maxiter,
                       double omega) {
  return solve(stationary::ssor, A, StationaryCall<arma::vec>(b, xinit, reltol, maxiter, omega_of(omega)));
}

// [[Rcpp::export(rng = false)]]
Rcpp::List single_ssor_sparse(arma::sp_mat A, arma::sp_mat b, arma::vec& xinit, double reltol, int maxiter,
                              double omega) {
  return solve(stationary::ssor, A, StationaryCall<arma::sp_mat>(b, xinit, reltol, maxiter, omega_of(omega)));
}

// params holds omega (jacobi, sor, ssor), sweep (gs) and random_restart
// (default TRUE: FALSE starts from xinit even where it already meets the
// tolerance); control holds the stop rules (see stop_rules).
// [[Rcpp::export(rng = false)]]
Rcpp::List solve_stationary(std::string method, SEXP A, arma::vec b, arma::vec xinit, double reltol,
                            int maxiter, Rcpp::List params, SEXP control) {
  const StopRules rules = stop_rules(control, reltol, b.n_elem);
  StopControl stop(rules);
  StationaryParameters parameters;
  if (params.containsElementNamed("omega")) parameters.omega = Rcpp::as<double>(params["omega"]);
  if (params.containsElementNamed("sweep")) parameters.sweep = Rcpp::as<int>(params["sweep"]);
  const bool random_restart =
      !params.containsElementNamed("random_restart") || Rcpp::as<bool>(params["random_restart"]);
  if (is_dense_matrix(A))
    return by_name(method, dense_view(A), StationaryCall<arma::vec>(b, xinit, reltol, maxiter, parameters,
                                                                    random_restart), stop);
  const arma::sp_mat sparse = import_sparse(A);
  const arma::sp_mat rhs(b);
  return by_name(method, sparse, StationaryCall<arma::sp_mat>(rhs, xinit, reltol, maxiter, parameters,
                                                                        random_restart), stop);
}
