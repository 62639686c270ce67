// The generic Krylov entry point of isolve(): the method by name, A dense,
// sparse or a function, any preconditioner, and the stop rules of the solve.
#include "precond_types.h"

using namespace itrovax;

namespace {

KrylovParameters parameters_of(const Rcpp::List& params) {
  KrylovParameters out;
  const Options options(params);
  out.restart = static_cast<int>(options.number("restart", out.restart));
  out.eigmax = options.number("eigmax", 0.0);
  out.eigmin = options.number("eigmin", 0.0);
  return out;
}

template <typename MatT>
Rcpp::List run_krylov(const std::string& method, const MatT& A, const arma::vec& b,
                      const arma::vec& xinit, double reltol, int maxiter, Preconditioner& M,
                      const KrylovParameters& params) {
  if (method == "cg") return krylov_cg(A, b, xinit, reltol, maxiter, M, params);
  if (method == "bicg") return krylov_bicg(A, b, xinit, reltol, maxiter, M, params);
  if (method == "cgs") return krylov_cgs(A, b, xinit, reltol, maxiter, M, params);
  if (method == "bicgstab") return krylov_bicgstab(A, b, xinit, reltol, maxiter, M, params);
  if (method == "cheby") return krylov_cheby(A, b, xinit, reltol, maxiter, M, params);
  if (method == "gmres") return krylov_gmres(A, b, xinit, reltol, maxiter, M, params);
  if (method == "qmr") return krylov_qmr(A, b, xinit, reltol, maxiter, M, params);
  Rcpp::stop("unknown Krylov method \"%s\"", method.c_str());
}

}  // namespace

// The generic Krylov entry point: method by name, A dense or sparse (a
// dgCMatrix) or a function x -> A x, a dense b, and a built preconditioner,
// a function v -> M^{-1} v, or NULL for the identity. params holds restart
// (gmres), eigmax and eigmin (cheby), and At, the function x -> A' x that
// BiCG and QMR need with a function A; control holds the stop rules (see
// stop_rules). The result is that of the single-system solvers, with
// "stop_reason" when a stop rule other than an interrupt ended the solve.
// [[Rcpp::export(rng = false)]]
Rcpp::List solve_krylov(std::string method, SEXP A, const arma::vec& b, arma::vec& xinit,
                        double reltol, int maxiter, SEXP precond, Rcpp::List params,
                        SEXP control = R_NilValue) {
  const StopRules rules = stop_rules(control, reltol, b.n_elem);
  const ScopedStopRules scope(rules);
  IdentityPreconditioner identity(b.n_elem);
  Preconditioner* M = &identity;
  std::unique_ptr<FunctionPreconditioner> function_precond;
  if (Rf_isFunction(precond)) {
    function_precond.reset(new FunctionPreconditioner(precond, b.n_elem));
    M = function_precond.get();
  } else if (!Rf_isNull(precond)) {
    M = preconditioner_of(precond);
  }
  const KrylovParameters p = parameters_of(params);
  if (Rf_isFunction(A)) {
    const SEXP At = Options(params).get("At");
    return run_krylov(method, FunctionOperator(A, At, b.n_elem, "A", "At"), b, xinit, reltol, maxiter, *M, p);
  }
  if (is_dense_matrix(A)) return run_krylov(method, dense_view(A), b, xinit, reltol, maxiter, *M, p);
  return run_krylov(method, SparseRows(import_sparse(A)), b, xinit, reltol, maxiter, *M, p);
}

