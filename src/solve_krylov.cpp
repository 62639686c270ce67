// The generic Krylov entry point of isolve(): the method by name, A dense,
// sparse or a function, any preconditioner, and the stop rules of the solve.
#include "batch.h"
#include "precond_types.h"

#include <algorithm>
#include <cstdio>
#include <new>

using namespace itrovax;

namespace {

KrylovParameters parameters_of(const Options& options) {
  KrylovParameters out;
  out.restart = static_cast<int>(options.number("restart", out.restart));
  out.right = options.text("side", "left") == "right";
  out.eigmax = options.number("eigmax", 0.0);
  out.eigmin = options.number("eigmin", 0.0);
  out.s = static_cast<int>(options.number("s", out.s));
  out.block_width = static_cast<int>(options.number("block_width", out.block_width));
  out.trancond = options.number("trancond", out.trancond);
  out.relative_half_step = true;
  return out;
}

// The preconditioner a solve was given: a built one, a function
// v -> M^{-1} v (which reports a caught interrupt to stop), or NULL for the
// identity.
class GivenPreconditioner {
 public:
  GivenPreconditioner(SEXP precond, arma::uword n, StopControl& stop)
      : identity_(n), chosen_(&identity_) {
    if (Rf_isFunction(precond)) {
      function_.reset(new FunctionPreconditioner(precond, n));
      function_->report_to(stop);
      chosen_ = function_.get();
    } else if (!Rf_isNull(precond)) {
      chosen_ = preconditioner_of(precond);
    }
  }
  Preconditioner& get() { return *chosen_; }
  // a function preconditioner that takes n x k blocks
  void take_blocks() {
    if (function_) function_->take_blocks();
  }

 private:
  IdentityPreconditioner identity_;
  std::unique_ptr<FunctionPreconditioner> function_;
  Preconditioner* chosen_;
};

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
  if (method == "minres") return krylov_minres(A, call, stop);
  if (method == "minres-qlp") return krylov_minres_qlp(A, call, stop);
  if (method == "idrs") return krylov_idrs(A, call, stop);
  Rcpp::stop("unknown Krylov method \"%s\"", method.c_str());
}

// The list of the single-system solvers with the outcome in words and the
// work done.
template <typename Operator>
Rcpp::List solve(const std::string& method, const Operator& A, const KrylovCall& call, StopControl& stop) {
  try {
    return krylov_result(run_krylov(method, A, call, stop), stop, true);
  } catch (const std::bad_alloc&) {
    Rcpp::stop("method \"%s\" ran out of memory for its working vectors of %.0f entries",
               method.c_str(), static_cast<double>(call.b.n_elem));
  }
}

// The working vectors of a method of order n, an upper count: GMRES holds
// its basis of restart + 1 vectors besides them.
double workspace_vectors(const std::string& method, int restart) {
  if (method == "gmres") return restart + 6.0;
  if (method == "qmr") return 16.0;
  if (method == "cg" || method == "cheby") return 6.0;
  return 10.0;
}

template <typename Operator>
std::vector<KrylovResult> run_batch(const std::string& method, const Operator& A, const BatchCall& call,
                                    BatchControl& stop) {
  if (method == "cg") return krylov_cg_batch(A, call, stop);
  if (method == "bicgstab") return krylov_bicgstab_batch(A, call, stop);
  if (method == "gmres") return krylov_gmres_batch(A, call, stop);
  if (method == "cheby") return krylov_cheby_batch(A, call, stop);
  if (method == "minres") return krylov_minres_batch(A, call, stop);
  if (method == "cgs") return krylov_cgs_batch(A, call, stop);
  if (method == "block_cg") return krylov_block_cg(A, call, stop);
  if (method == "block_gmres") return krylov_block_gmres(A, call, stop);
  Rcpp::stop("method \"%s\" has no batched solve", method.c_str());
}

template <typename Operator>
Rcpp::List solve_batch(const std::string& method, const Operator& A, const BatchCall& call,
                       BatchControl& stop) {
  const std::vector<KrylovResult> results = run_batch(method, A, call, stop);
  Rcpp::List out(results.size());
  for (std::size_t c = 0; c < results.size(); ++c) out[c] = stop.result(c, results[c]);
  stop.finish();
  return out;
}

}  // namespace

// The generic Krylov entry point: method by name, A dense or sparse (a
// dgCMatrix, or its rows from native_rows()) or a function x -> A x, a dense b, and a built preconditioner,
// a function v -> M^{-1} v, or NULL for the identity. params holds restart
// (gmres), side (gmres, idrs), s (idrs), trancond (minres-qlp), eigmax and eigmin (cheby), At, the function x -> A' x that BiCG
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
  GivenPreconditioner given(precond, b.n_elem, stop);
  Preconditioner* M = &given.get();
  const Options options(params);
  const bool random_restart = !options.has("random_restart") || Rcpp::as<bool>(options.get("random_restart"));
  const KrylovParameters parameters = parameters_of(options);
  // the working vectors are checked before they are allocated, and the
  // kept iterate of a function A or precond counts as one more
  const double vectors = workspace_vectors(method, parameters.restart) + 1.0;
  char what[160];
  std::snprintf(what, sizeof what, "method \"%s\" with its working vectors (%.0f of %.0f entries)",
                method.c_str(), vectors, static_cast<double>(b.n_elem));
  require_memory(vectors * sizeof(double) * b.n_elem + sizeof(double) * std::max(maxiter, 0), what);
  const KrylovCall call(b, rhs_norm(b), xinit, reltol, maxiter, *M, parameters, random_restart);
  if (Rf_isFunction(A) || Rf_isFunction(precond)) stop.keep_iterates();
  if (Rf_isFunction(A)) {
    FunctionOperator products(A, options.get("At"), b.n_elem, "A", "At");
    products.report_to(stop);
    return solve(method, products, call, stop);
  }
  if (is_dense_matrix(A)) return solve(method, dense_view(A), call, stop);
  if (const SparseRows* rows = held_rows(A)) return solve(method, *rows, call, stop);
  return solve(method, import_sparse_rows(A), call, stop);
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
  StopControl stop(rules);
  GivenPreconditioner given(precond, n, stop);
  const LanczosRun run = rows != nullptr ? lanczos_bounds(*rows, given.get(), max_steps, check_every, stop)
                                         : lanczos_bounds(dense_view(A), given.get(), max_steps, check_every, stop);
  return Rcpp::List::create(Rcpp::Named("alpha") = run.alpha, Rcpp::Named("beta") = run.beta,
                            Rcpp::Named("outcome") = run.outcome);
}

// The fraction of the progress bar for a measure now on the way from `from`
// down to `to`, never less than `before`.
// [[Rcpp::export(rng = false)]]
double native_progress(double from, double to, double now, double before) {
  return progress_fraction(from, to, now, before);
}

// The batched Krylov entry point ("cg", "bicgstab", "cgs", "gmres", "cheby", "minres"; "block_cg" and "block_gmres" for
// block CG and block GMRES, whose columns share one Krylov space): the k
// columns of B solved together from the columns of X0, column c to the
// tolerance reltol[c], with A and the preconditioner as for solve_krylov().
// params as for solve_krylov(), and columns, the labels of the columns in
// the residuals the callback receives; starts, their relative residuals at
// X0 (see BatchControl); scales, powers of two that the columns of B and X0
// are divided by before the solve (as native_segment() scales a single b);
// and block_operator: TRUE calls a function A or precond once with an
// n x k matrix for a block product, FALSE (the default) once per column.
// The result is a list of k results of solve_krylov(), each the one that
// the solve of its column alone returns.
// [[Rcpp::export(rng = false)]]
Rcpp::List solve_krylov_batch(std::string method, SEXP A, const arma::mat& B, const arma::mat& X0,
                              std::vector<double> reltol, int maxiter, SEXP precond, Rcpp::List params,
                              SEXP control = R_NilValue) {
  const arma::uword n = B.n_rows, k = B.n_cols;
  if (X0.n_rows != n || X0.n_cols != k || reltol.size() != k)
    Rcpp::stop("'X0' and 'reltol' must fit the %.0f x %.0f block B", static_cast<double>(n), static_cast<double>(k));
  const double target = reltol.empty() ? 0.0 : *std::max_element(reltol.begin(), reltol.end());
  const StopRules rules = stop_rules(control, target, n);
  const Options options(params);
  std::vector<int> labels;
  if (options.has("columns")) labels = Rcpp::as<std::vector<int>>(options.get("columns"));
  std::vector<double> starts;
  if (options.has("starts")) starts = Rcpp::as<std::vector<double>>(options.get("starts"));
  // each column and its start divided by the column's scale (a power of
  // two, so exactly), in one threaded pass rather than two sweeps in R
  arma::mat B_scaled, X0_scaled;
  if (options.has("scales")) {
    const std::vector<double> scales = Rcpp::as<std::vector<double>>(options.get("scales"));
    if (scales.size() != k) Rcpp::stop("'scales' must have one entry per column of B");
    B_scaled.set_size(n, k);
    X0_scaled.set_size(n, k);
    const int threads = region_threads(n * k);
#pragma omp parallel for schedule(static) num_threads(threads) if (threads > 1)
    for (long long c = 0; c < static_cast<long long>(k); ++c) {
      const double* b = B.colptr(c);
      const double* x = X0.colptr(c);
      double* bs = B_scaled.colptr(c);
      double* xs = X0_scaled.colptr(c);
      for (arma::uword i = 0; i < n; ++i) {
        bs[i] = b[i] / scales[c];
        xs[i] = x[i] / scales[c];
      }
    }
  }
  const arma::mat& B_call = options.has("scales") ? B_scaled : B;
  const arma::mat& X0_call = options.has("scales") ? X0_scaled : X0;
  BatchControl stop(rules, k, labels, starts);
  StopControl interrupts;
  GivenPreconditioner given(precond, n, interrupts);
  if (Rf_isFunction(A) || Rf_isFunction(precond)) stop.keep_iterates();
  const bool blocks = options.has("block_operator") && Rcpp::as<bool>(options.get("block_operator"));
  if (blocks) given.take_blocks();
  const bool random_restart = !options.has("random_restart") || Rcpp::as<bool>(options.get("random_restart"));
  std::vector<double> b_norms(k);
  for (arma::uword c = 0; c < k; ++c)
    b_norms[c] = rhs_norm(arma::vec(const_cast<double*>(B_call.colptr(c)), n, false, true));
  const BatchCall call{B_call, b_norms, X0_call, reltol, maxiter, given.get(), parameters_of(options), random_restart};
  if (Rf_isFunction(A)) {
    FunctionOperator products(A, options.get("At"), n, "A", "At");
    if (blocks) products.take_blocks();
    return solve_batch(method, products, call, stop);
  }
  if (is_dense_matrix(A)) return solve_batch(method, dense_view(A), call, stop);
  if (const SparseRows* rows = held_rows(A)) return solve_batch(method, *rows, call, stop);
  return solve_batch(method, import_sparse_rows(A), call, stop);
}
