// The generic Krylov entry point of isolve(): the method by name, A dense,
// sparse or a function, any preconditioner, and the stop rules of the solve.
#include "precond_types.h"

using namespace itrovax;

namespace {

KrylovParameters parameters_of(const Options& options) {
  KrylovParameters out;
  out.restart = static_cast<int>(options.number("restart", out.restart));
  out.eigmax = options.number("eigmax", 0.0);
  out.eigmin = options.number("eigmin", 0.0);
  return out;
}

template <typename Operator>
KrylovResult run_krylov(const std::string& method, const Operator& A, const KrylovCall& call,
                        StopControl& stop) {
  if (method == "cg") return krylov_cg(A, call, stop);
  if (method == "bicg") return krylov_bicg(A, call, stop);
  if (method == "cgs") return krylov_cgs(A, call, stop);
  if (method == "bicgstab") return krylov_bicgstab(A, call, stop);
  if (method == "cheby") return krylov_cheby(A, call, stop);
  if (method == "gmres") return krylov_gmres(A, call, stop);
  if (method == "qmr") return krylov_qmr(A, call, stop);
  Rcpp::stop("unknown Krylov method \"%s\"", method.c_str());
}

// The list of the single-system solvers with the outcome in words and the
// work done.
template <typename Operator>
Rcpp::List solve(const std::string& method, const Operator& A, const KrylovCall& call, StopControl& stop) {
  return krylov_result(run_krylov(method, A, call, stop), stop, true);
}

}  // namespace

// The generic Krylov entry point: method by name, A dense or sparse (a
// dgCMatrix) or a function x -> A x, a dense b, and a built preconditioner,
// a function v -> M^{-1} v, or NULL for the identity. params holds restart
// (gmres), eigmax and eigmin (cheby), At, the function x -> A' x that BiCG
// and QMR need with a function A, and random_restart (default TRUE): FALSE
// starts from xinit even where it already meets reltol. control holds the
// stop rules (see stop_rules). The result is that of the single-system
// solvers with "status", "steps" and "cycles", and "stop_reason" when a stop
// rule other than an interrupt ended the solve.
// [[Rcpp::export(rng = false)]]
Rcpp::List solve_krylov(std::string method, SEXP A, const arma::vec& b, arma::vec& xinit,
                        double reltol, int maxiter, SEXP precond, Rcpp::List params,
                        SEXP control = R_NilValue) {
  const StopRules rules = stop_rules(control, reltol, b.n_elem);
  StopControl stop(rules);
  IdentityPreconditioner identity(b.n_elem);
  Preconditioner* M = &identity;
  std::unique_ptr<FunctionPreconditioner> function_precond;
  if (Rf_isFunction(precond)) {
    function_precond.reset(new FunctionPreconditioner(precond, b.n_elem));
    M = function_precond.get();
  } else if (!Rf_isNull(precond)) {
    M = preconditioner_of(precond);
  }
  const Options options(params);
  const bool random_restart = !options.has("random_restart") || Rcpp::as<bool>(options.get("random_restart"));
  const KrylovCall call(b, rhs_norm(b), xinit, reltol, maxiter, *M, parameters_of(options), random_restart);
  if (Rf_isFunction(A)) return solve(method, FunctionOperator(A, options.get("At"), b.n_elem, "A", "At"), call, stop);
  if (is_dense_matrix(A)) return solve(method, dense_view(A), call, stop);
  return solve(method, SparseRows(import_sparse(A)), call, stop);
}
