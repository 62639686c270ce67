// The native side of preconditioner objects and of the generic Krylov entry
// point: a preconditioner is set up once into an external pointer, which
// any number of solves then apply.
#include "precond_types.h"

#include <chrono>

namespace itrovax {

long setups_run = 0;

bool Options::has(const char* name) const {
  return list_.containsElementNamed(name) && !Rf_isNull(list_[name]);
}
SEXP Options::get(const char* name) const { return has(name) ? SEXP(list_[name]) : R_NilValue; }
double Options::number(const char* name, double fallback) const {
  return has(name) ? Rcpp::as<double>(list_[name]) : fallback;
}
std::string Options::text(const char* name, const std::string& fallback) const {
  return has(name) ? Rcpp::as<std::string>(list_[name]) : fallback;
}

namespace {

bool is_dense(SEXP A) { return Rf_isMatrix(A) && TYPEOF(A) == REALSXP; }

// A dense base matrix seen in place, without a copy.
arma::mat dense_view(SEXP A) {
  const int* dim = INTEGER(Rf_getAttrib(A, R_DimSymbol));
  return arma::mat(REAL(A), dim[0], dim[1], false, true);
}

arma::sp_mat sparse_of(SEXP A) {
  if (is_dense(A)) return arma::sp_mat(dense_view(A));
  return import_sparse(A);
}

// M itself (never its inverse), factorised once at set-up by the same
// analysis that the single-system solvers make at their first application;
// QMR's split M = M1 M2, when given, is factorised likewise.
class MatrixPreconditioner : public BuiltPreconditioner {
 public:
  MatrixPreconditioner(SEXP M, const Options& options) {
    dense_ = is_dense(M);
    whole_ = hold(M, 0);
    n = dense_ ? dense_matrices_[0].n_rows : sparse_matrices_[0].n_rows;
    if (options.has("M1") && options.has("M2")) {
      factors_[0] = hold(options.get("M1"), 1);
      factors_[1] = hold(options.get("M2"), 2);
    }
    for (auto& p : {whole_.get(), factors_[0].get(), factors_[1].get()})
      if (p != nullptr) p->prepare();
    symmetric = true;  // a user's M is taken as given
    memory_bytes = 0.0;
    for (int k = 0; k < 3; ++k)
      memory_bytes += dense_ ? sizeof(double) * dense_matrices_[k].n_elem
                             : (sizeof(double) + sizeof(arma::uword)) * sparse_matrices_[k].n_nonzero;
  }
  void solve(const arma::vec& v, arma::vec& z) override { whole_->solve(v, z); }
  void solve_transposed(const arma::vec& v, arma::vec& z) override { whole_->solve_transposed(v, z); }
  double solve_dot(const arma::vec& v, arma::vec& z) override { return whole_->solve_dot(v, z); }
  // with a split of its own, M is not applied as its diagonal: QMR uses the split
  const arma::vec* diagonal() const override { return factors_[0] ? nullptr : whole_->diagonal(); }
  void solve_factor(int factor, bool transposed, const arma::vec& v, arma::vec& z) override {
    if (factors_[0] == nullptr) return LinearPreconditioner::solve_factor(factor, transposed, v, z);
    Preconditioner& f = *factors_[factor - 1];
    if (transposed) f.solve_transposed(v, z);
    else f.solve(v, z);
  }

 private:
  std::unique_ptr<Preconditioner> hold(SEXP M, int k) {
    if (dense_) {
      dense_matrices_[k] = arma::mat(REAL(M), Rf_nrows(M), Rf_ncols(M));
      return std::unique_ptr<Preconditioner>(new Preconditioner(dense_matrices_[k]));
    }
    sparse_matrices_[k] = import_sparse(M);
    return std::unique_ptr<Preconditioner>(new Preconditioner(sparse_matrices_[k]));
  }

  bool dense_;
  arma::mat dense_matrices_[3];
  arma::sp_mat sparse_matrices_[3];
  std::unique_ptr<Preconditioner> whole_, factors_[2];
};

void finalize_preconditioner(SEXP pointer) {
  auto* p = static_cast<BuiltPreconditioner*>(R_ExternalPtrAddr(pointer));
  if (p == nullptr) return;
  R_ClearExternalPtr(pointer);
  delete p;
}

const char* const restored_message =
    "this preconditioner has no native set-up: it was restored from a saved session or "
    "copied from another process; build it again with preconditioner()";

BuiltPreconditioner* preconditioner_of(SEXP pointer) {
  if (TYPEOF(pointer) != EXTPTRSXP) Rcpp::stop("'precond' must be a preconditioner built by preconditioner()");
  auto* p = static_cast<BuiltPreconditioner*>(R_ExternalPtrAddr(pointer));
  if (p == nullptr) Rcpp::stop(restored_message);
  return p;
}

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
  LinearPreconditioner& get() { return *chosen_; }

 private:
  IdentityPreconditioner identity_;
  std::unique_ptr<FunctionPreconditioner> function_;
  LinearPreconditioner* chosen_;
};

template <typename MatT>
Rcpp::List run_krylov(const std::string& method, const MatT& A, const arma::vec& b,
                      const arma::vec& xinit, double reltol, int maxiter, LinearPreconditioner& M,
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

}  // namespace itrovax

using namespace itrovax;

// Sets up a preconditioner of the given type for A (a dense matrix or a
// sparse one) and returns it behind an external pointer with a finalizer.
// [[Rcpp::export(rng = false)]]
SEXP precond_build(std::string type, SEXP A, Rcpp::List options) {
  const Options opts(options);
  const auto started = std::chrono::steady_clock::now();
  std::unique_ptr<BuiltPreconditioner> p;
  if (type == "matrix") {
    p = build_matrix_preconditioner(A, opts);
  } else if (type == "jacobi" && !is_dense(A)) {
    arma::uword rows = 0, cols = 0;
    const std::vector<double> d = import_sparse_diagonal(A, rows, cols);
    if (rows != cols) Rcpp::stop("'A' must be square");
    p = build_jacobi(d);
    p->n = rows;
  } else {
    const arma::sp_mat S = sparse_of(A);
    if (S.n_rows != S.n_cols) Rcpp::stop("'A' must be square");
    p = (type == "amg") ? build_amg(S, opts) : build_factorisation(type, S, opts);
    p->n = S.n_rows;
  }
  p->type = type;
  p->setup_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  ++setups_run;
  SEXP pointer = PROTECT(R_MakeExternalPtr(p.release(), R_NilValue, R_NilValue));
  R_RegisterCFinalizerEx(pointer, finalize_preconditioner, TRUE);
  UNPROTECT(1);
  return pointer;
}

// What a built preconditioner reports of itself.
// [[Rcpp::export(rng = false)]]
Rcpp::List precond_info(SEXP pointer) {
  const BuiltPreconditioner* p = preconditioner_of(pointer);
  Rcpp::List figures;
  for (const auto& f : p->figures) figures[f.first] = f.second;
  return Rcpp::List::create(Rcpp::Named("type") = p->type, Rcpp::Named("n") = static_cast<double>(p->n),
                            Rcpp::Named("setup_time") = p->setup_seconds,
                            Rcpp::Named("memory") = p->memory_bytes,
                            Rcpp::Named("symmetric") = p->symmetric,
                            Rcpp::Named("transposable") = p->transposable,
                            Rcpp::Named("figures") = figures);
}

// TRUE while the pointer still holds a set-up (FALSE after a save and restore).
// [[Rcpp::export(rng = false)]]
bool precond_alive(SEXP pointer) {
  return TYPEOF(pointer) == EXTPTRSXP && R_ExternalPtrAddr(pointer) != nullptr;
}

// z = M^{-1} v (or M^{-T} v).
// [[Rcpp::export(rng = false)]]
arma::vec precond_apply(SEXP pointer, const arma::vec& v, bool transposed = false) {
  BuiltPreconditioner* p = preconditioner_of(pointer);
  arma::vec z;
  if (transposed) p->solve_transposed(v, z);
  else p->solve(v, z);
  return z;
}

// The number of preconditioner set-ups run in this session.
// [[Rcpp::export(rng = false)]]
double precond_setups() { return static_cast<double>(setups_run); }

// The generic Krylov entry point: method by name, A dense or sparse (a
// dgCMatrix, or its rows from native_rows()) or a function x -> A x, a
// dense b, and a built preconditioner, a function v -> M^{-1} v, or NULL
// for the identity. params holds restart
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
  LinearPreconditioner* M = &given.get();
  const KrylovParameters p = parameters_of(params);
  if (Rf_isFunction(A)) {
    const SEXP At = Options(params).get("At");
    return run_krylov(method, FunctionOperator(A, At, b.n_elem, "A", "At"), b, xinit, reltol, maxiter, *M, p);
  }
  if (is_dense(A)) return run_krylov(method, dense_view(A), b, xinit, reltol, maxiter, *M, p);
  if (const SparseRows* rows = held_rows(A)) return run_krylov(method, *rows, b, xinit, reltol, maxiter, *M, p);
  return run_krylov(method, import_sparse_rows(A), b, xinit, reltol, maxiter, *M, p);
}

namespace itrovax {
std::unique_ptr<BuiltPreconditioner> build_matrix_preconditioner(SEXP M, const Options& options) {
  return std::unique_ptr<BuiltPreconditioner>(new MatrixPreconditioner(M, options));
}
}  // namespace itrovax

// The Lanczos run of the Chebyshev bounds for A (dense, sparse, or its rows
// from native_rows()) and a built preconditioner, a function v -> M^{-1} v
// or NULL; control holds the stop rules (time_limit). Returns alpha, beta
// and the outcome (see LanczosRun).
// [[Rcpp::export(rng = false)]]
Rcpp::List chebyshev_lanczos(SEXP A, SEXP precond, int max_steps, int check_every,
                             SEXP control = R_NilValue) {
  const SparseRows* rows = held_rows(A);
  SparseRows imported;
  if (rows == nullptr && !is_dense(A)) {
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
