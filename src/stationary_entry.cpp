// The entry points of the stationary methods: one pair per method, dense
// and sparse, whose only stop rule is the iteration limit, and the entry
// point of isolve(), with the method by name and the stop rules of the solve.
#include "stationary.h"

#include <cstdio>
#include <new>

using namespace itrovax;
using stationary::StationaryCall;
using stationary::StationaryParameters;

namespace {

// The working memory of a stationary solve besides A and b, an upper count
// checked before any of it is allocated: for a dense A, the dense matrices
// of A's size that its splitting holds (Jacobi: A without its diagonal;
// Gauss-Seidel and SOR: D, L, U and two triangles or products; SSOR: four);
// for a sparse A, its copy by rows; and, for both, the working vectors of
// n entries. The history grows as the solve goes and is not counted.
const double working_vectors = 8.0;

double dense_matrices(const std::string& method) {
  if (method == "jacobi") return 1.0;
  if (method == "ssor") return 7.0;
  return 5.0;
}

void require_workspace(const std::string& method, const arma::mat& A) {
  const double n = static_cast<double>(A.n_rows), size = n * static_cast<double>(A.n_cols);
  const double matrices = dense_matrices(method);
  char what[200];
  std::snprintf(what, sizeof what,
                "method \"%s\" with its splitting (%.0f dense matrices of %.0f x %.0f) and working vectors",
                method.c_str(), matrices, n, static_cast<double>(A.n_cols));
  require_memory(sizeof(double) * (matrices * size + working_vectors * n), what);
}

void require_workspace(const std::string& method, const arma::sp_mat& A) {
  const double n = static_cast<double>(A.n_rows), stored = static_cast<double>(A.n_nonzero);
  char what[200];
  std::snprintf(what, sizeof what,
                "method \"%s\" with its copy of A by rows (%.0f stored entries) and working vectors (%.0f of "
                "%.0f entries)", method.c_str(), stored, working_vectors, n);
  const double rows = stored * (sizeof(double) + sizeof(arma::uword)) + 4.0 * n * sizeof(arma::uword);
  require_memory(rows + sizeof(double) * working_vectors * n, what);
}

// The method of this name.
template <typename MatT, typename RhsT>
Rcpp::List by_name(const std::string& method, const MatT& A, const StationaryCall<RhsT>& call, StopControl& stop) {
  if (method == "jacobi") return stationary::jacobi(A, call, stop);
  if (method == "gs") return stationary::gs(A, call, stop);
  if (method == "sor") return stationary::sor(A, call, stop);
  if (method == "ssor") return stationary::ssor(A, call, stop);
  Rcpp::stop("unknown stationary method \"%s\"", method);
}

// One solve by the stationary method of this name with the stop rules of
// stop, for the call as the entry points and the front door give it, its
// working memory checked first; an allocation that fails all the same is
// an R error naming the method.
template <typename MatT, typename RhsT>
Rcpp::List run(const std::string& method, const MatT& A, const StationaryCall<RhsT>& call, StopControl& stop) {
  require_workspace(method, A);
  try {
    return by_name(method, A, call, stop);
  } catch (const std::bad_alloc&) {
    Rcpp::stop("method \"%s\" ran out of memory for its working copies of a matrix of order %.0f",
               method.c_str(), static_cast<double>(A.n_rows));
  }
}

// The same whose only stop rule is the iteration limit.
template <typename MatT, typename RhsT>
Rcpp::List run(const std::string& method, const MatT& A, const StationaryCall<RhsT>& call) {
  StopControl stop;
  return run(method, A, call, stop);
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
  return run("gs", A, StationaryCall<arma::vec>(b, xinit, reltol, maxiter, sweep_of(sweep)));
}

// [[Rcpp::export(rng = false)]]
Rcpp::List single_gs_sparse(arma::sp_mat A, arma::sp_mat b, arma::vec& xinit, double reltol, int maxiter,
                            int sweep) {
  return run("gs", A, StationaryCall<arma::sp_mat>(b, xinit, reltol, maxiter, sweep_of(sweep)));
}

// [[Rcpp::export(rng = false)]]
Rcpp::List single_jacobi(const arma::mat& A, const arma::vec& b, arma::vec& xinit, double reltol, int maxiter,
                         double omega) {
  return run("jacobi", A, StationaryCall<arma::vec>(b, xinit, reltol, maxiter, omega_of(omega)));
}

// [[Rcpp::export(rng = false)]]
Rcpp::List single_jacobi_sparse(arma::sp_mat A, arma::sp_mat b, arma::vec& xinit, double reltol, int maxiter,
                                double omega) {
  return run("jacobi", A, StationaryCall<arma::sp_mat>(b, xinit, reltol, maxiter, omega_of(omega)));
}

// [[Rcpp::export(rng = false)]]
Rcpp::List single_sor(const arma::mat& A, const arma::vec& b, arma::vec& xinit, double reltol, int maxiter,
                      double omega) {
  return run("sor", A, StationaryCall<arma::vec>(b, xinit, reltol, maxiter, omega_of(omega)));
}

// [[Rcpp::export(rng = false)]]
Rcpp::List single_sor_sparse(arma::sp_mat A, arma::sp_mat b, arma::vec& xinit, double reltol, int maxiter,
                             double omega) {
  return run("sor", A, StationaryCall<arma::sp_mat>(b, xinit, reltol, maxiter, omega_of(omega)));
}

// [[Rcpp::export(rng = false)]]
Rcpp::List single_ssor(const arma::mat& A, const arma::vec& b, arma::vec& xinit, double reltol, int maxiter,
                       double omega) {
  return run("ssor", A, StationaryCall<arma::vec>(b, xinit, reltol, maxiter, omega_of(omega)));
}

// [[Rcpp::export(rng = false)]]
Rcpp::List single_ssor_sparse(arma::sp_mat A, arma::sp_mat b, arma::vec& xinit, double reltol, int maxiter,
                              double omega) {
  return run("ssor", A, StationaryCall<arma::sp_mat>(b, xinit, reltol, maxiter, omega_of(omega)));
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
    return run(method, dense_view(A), StationaryCall<arma::vec>(b, xinit, reltol, maxiter, parameters,
                                                                    random_restart), stop);
  const arma::sp_mat sparse = import_sparse(A);
  const arma::sp_mat rhs(b);
  return run(method, sparse, StationaryCall<arma::sp_mat>(rhs, xinit, reltol, maxiter, parameters,
                                                                        random_restart), stop);
}
