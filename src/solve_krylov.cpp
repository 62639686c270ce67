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

// The preconditioner a solve was given: a built one, a function
// v -> M^{-1} v, or NULL for the identity.
class GivenPreconditioner {
 public:
  GivenPreconditioner(SEXP precond, arma::uword n) : identity_(n), chosen_(&identity_) {
    if (Rf_isFunction(precond)) {
      function_.reset(new FunctionPreconditioner(precond, n));
      chosen_ = function_.get();
    } else if (!Rf_isNull(precond)) {
      chosen_ = preconditioner_of(precond);
    }
  }
  Preconditioner& get() { return *chosen_; }

 private:
  IdentityPreconditioner identity_;
  std::unique_ptr<FunctionPreconditioner> function_;
  Preconditioner* chosen_;
};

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
// dgCMatrix, or its rows from native_rows()) or a function x -> A x, a dense b, and a built preconditioner,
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
  GivenPreconditioner given(precond, b.n_elem);
  Preconditioner* M = &given.get();
  const KrylovParameters p = parameters_of(params);
  if (Rf_isFunction(A)) {
    const SEXP At = Options(params).get("At");
    return run_krylov(method, FunctionOperator(A, At, b.n_elem, "A", "At"), b, xinit, reltol, maxiter, *M, p);
  }
  if (is_dense_matrix(A)) return run_krylov(method, dense_view(A), b, xinit, reltol, maxiter, *M, p);
  if (const SparseRows* rows = held_rows(A)) return run_krylov(method, *rows, b, xinit, reltol, maxiter, *M, p);
  return run_krylov(method, import_sparse_rows(A), b, xinit, reltol, maxiter, *M, p);
}

// The Lanczos run of the Chebyshev bounds for A (dense, sparse, or its rows
// from native_rows()) and a built preconditioner, a function v -> M^{-1} v
// or NULL; control holds the stop rules (time_limit). Returns alpha, beta
// and the outcome (see LanczosRun).
// [[Rcpp::export(rng = false)]]
Rcpp::List chebyshev_lanczos(SEXP A, SEXP precond, int max_steps, int check_every,
                             SEXP control = R_NilValue) {
  const SparseRows* rows = held_rows(A);
  SparseRows imported;
  if (rows == nullptr && !is_dense_matrix(A)) {
    imported = import_sparse_rows(A);
    rows = &imported;
  }
  const arma::uword n = rows != nullptr ? rows->n_rows : static_cast<arma::uword>(Rf_nrows(A));
  const StopRules rules = stop_rules(control, 0.0, n);
  const ScopedStopRules scope(rules);
  GivenPreconditioner given(precond, n);
  const LanczosRun run = rows != nullptr ? lanczos_bounds(*rows, given.get(), max_steps, check_every)
                                         : lanczos_bounds(dense_view(A), given.get(), max_steps, check_every);
  return Rcpp::List::create(Rcpp::Named("alpha") = run.alpha, Rcpp::Named("beta") = run.beta,
                            Rcpp::Named("outcome") = run.outcome);
}

