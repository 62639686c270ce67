// The entry point of the least-squares methods LSQR and LSMR: A dense or
// sparse (a dgCMatrix, or its rows from native_rows()), m x n of either
// shape, the right-hand side of the scaled system [b - A x0; -damp x0],
// the right preconditioner as a column scaling or a built preconditioner,
// and the stop rules of the solve.
#include "least_squares.h"
#include "precond_types.h"

using namespace itrovax;

namespace {

template <typename Operator>
Rcpp::List solve(const std::string& method, const Operator& A, const LeastSquaresCall& call, double damp,
                 const arma::vec* scale, Preconditioner* right, StopControl& stop) {
  const ScaledSystem<Operator> system(A, damp, scale, right);
  if (call.b.n_elem != system.n_rows)
    Rcpp::stop("the right-hand side has %.0f entries, the scaled system %.0f rows",
               static_cast<double>(call.b.n_elem), static_cast<double>(system.n_rows));
  const LeastSquaresResult result =
      method == "lsqr" ? krylov_lsqr(system, call, stop) : krylov_lsmr(system, call, stop);
  const arma::vec x = system.solution(result.y);
  Rcpp::List list = Rcpp::List::create(
      Rcpp::Named("x") = Rcpp::NumericVector(x.begin(), x.end()),
      Rcpp::Named("y_norm") = result.ynorm, Rcpp::Named("iter") = result.iter,
      Rcpp::Named("flag") = result.outcome.flag, Rcpp::Named("status") = result.outcome.status,
      Rcpp::Named("residuals") = result.residuals, Rcpp::Named("normal_residuals") = result.normal_residuals,
      Rcpp::Named("rnorm") = result.rnorm, Rcpp::Named("arnorm") = result.arnorm,
      Rcpp::Named("anorm") = result.anorm, Rcpp::Named("acond") = result.acond,
      Rcpp::Named("backward_error") = result.backward_error);
  return mark(list, stop);
}

}  // namespace

// LSQR or LSMR by name on min ||[b; 0] - [A; damp I] N y||, x = N y: b the
// right-hand side of that system (m + n entries when damp > 0), tol the
// atol and btol of the stopping rules, rnorm_bound an absolute bound on
// ||r|| that counts as consistent, scale the diagonal of N (or NULL), and
// precond a built preconditioner M, N = M^{-1} (or NULL). Returns x = N y,
// ||y||, the iterations, flag and status, the estimates after each
// iteration of ||r|| / ||b|| and ||A'r|| / (||A|| ||r||), and the last
// estimates of ||r||, ||A'r||, ||A||, cond(A) and (LSMR) ||A'r|| / ||r||.
// [[Rcpp::export(rng = false)]]
Rcpp::List solve_least_squares(std::string method, SEXP A, const arma::vec& b, double tol,
                               double rnorm_bound, double conlim, int maxiter, double damp, SEXP scale,
                               SEXP precond, SEXP control = R_NilValue) {
  if (method != "lsqr" && method != "lsmr") Rcpp::stop("unknown least-squares method \"%s\"", method.c_str());
  const StopRules rules = stop_rules(control, tol, b.n_elem);
  StopControl stop(rules);
  const LeastSquaresCall call{b, tol, tol, conlim, rnorm_bound, maxiter};
  arma::vec diagonal;
  const arma::vec* scaling = nullptr;
  if (!Rf_isNull(scale)) {
    diagonal = Rcpp::as<arma::vec>(scale);
    scaling = &diagonal;
  }
  Preconditioner* right = Rf_isNull(precond) ? nullptr : preconditioner_of(precond);
  if (is_dense_matrix(A)) return solve(method, dense_view(A), call, damp, scaling, right, stop);
  // rows the front door holds keep their transpose across the solves of a call
  if (const SparseRows* rows = held_rows(A))
    return solve(method, SparseRowsBoth(*rows, held_transposed_rows(A)), call, damp, scaling, right, stop);
  const SparseRows imported = import_sparse_rows(A);
  return solve(method, with_transpose(imported), call, damp, scaling, right, stop);
}
