// The native side of preconditioner objects: a preconditioner is set up once
// into an external pointer, which any number of solves then apply.
#include "precond_types.h"

#include <cstdio>
#include <new>

namespace itrovax {

namespace {

arma::sp_mat sparse_of(SEXP A) {
  if (is_dense_matrix(A)) return arma::sp_mat(dense_view(A));
  return import_sparse(A);
}

// M itself (never its inverse), factorised once at set-up by the same
// analysis that the single-system solvers make at their first application;
// QMR's split M = M1 M2, when given, is factorised likewise.
class MatrixPreconditioner : public BuiltPreconditioner {
 public:
  MatrixPreconditioner(SEXP M, const Options& options) {
    dense_ = is_dense_matrix(M);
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
  const arma::vec* inverse_diagonal() const override {
    return factors_[0] ? nullptr : whole_->inverse_diagonal();
  }
  void solve_left(bool transposed, const arma::vec& v, arma::vec& z) override {
    if (factors_[0] == nullptr) return Preconditioner::solve_left(transposed, v, z);
    factors_[0]->solve_left(transposed, v, z);
  }
  void solve_right(bool transposed, const arma::vec& v, arma::vec& z) override {
    if (factors_[0] == nullptr) return Preconditioner::solve_right(transposed, v, z);
    factors_[1]->solve_left(transposed, v, z);
  }

 private:
  std::unique_ptr<FactoredMatrix> hold(SEXP M, int k) {
    if (dense_) {
      dense_matrices_[k] = arma::mat(REAL(M), Rf_nrows(M), Rf_ncols(M));
      return std::unique_ptr<FactoredMatrix>(new FactoredMatrix(dense_matrices_[k]));
    }
    sparse_matrices_[k] = import_sparse(M);
    return std::unique_ptr<FactoredMatrix>(new FactoredMatrix(sparse_matrices_[k]));
  }

  bool dense_;
  arma::mat dense_matrices_[3];
  arma::sp_mat sparse_matrices_[3];
  std::unique_ptr<FactoredMatrix> whole_, factors_[2];
};

// An external pointer holds its set-up by a shared pointer, so that rows
// lent to a solve (rows_lent_by()) keep the set-up alive after the object
// is freed or collected.
using Handle = std::shared_ptr<BuiltPreconditioner>;

void finalize_preconditioner(SEXP pointer) {
  auto* handle = static_cast<Handle*>(R_ExternalPtrAddr(pointer));
  if (handle == nullptr) return;
  R_ClearExternalPtr(pointer);
  delete handle;
}

const char* const restored_message =
    "this preconditioner has no native set-up: it was restored from a saved session or "
    "copied from another process; build it again with preconditioner()";
const char* const freed_message =
    "this preconditioner has been freed by free_preconditioner(); build it again with "
    "preconditioner()";

// A pointer whose set-up was freed on purpose carries this tag, so that
// its use says so rather than blaming a saved session.
SEXP freed_tag() { return Rf_install("freed"); }

bool was_freed(SEXP pointer) { return R_ExternalPtrTag(pointer) == freed_tag(); }

}  // namespace

BuiltPreconditioner* preconditioner_of(SEXP pointer) {
  if (TYPEOF(pointer) != EXTPTRSXP) Rcpp::stop("'precond' must be a preconditioner built by preconditioner()");
  auto* handle = static_cast<Handle*>(R_ExternalPtrAddr(pointer));
  if (handle == nullptr) Rcpp::stop(was_freed(pointer) ? freed_message : restored_message);
  return handle->get();
}

std::shared_ptr<const SparseRows> rows_lent_by(SEXP precond, SEXP A, double& asymmetry) {
  if (TYPEOF(precond) != EXTPTRSXP || R_ExternalPtrTag(precond) != R_NilValue) return nullptr;
  auto* handle = static_cast<Handle*>(R_ExternalPtrAddr(precond));
  if (handle == nullptr) return nullptr;
  const BuiltPreconditioner& p = **handle;
  const SparseRows* rows = p.rows_of_A();
  if (rows == nullptr || !p.source.same_as(A)) return nullptr;
  asymmetry = p.source_asymmetry;
  return std::shared_ptr<const SparseRows>(*handle, rows);
}

}  // namespace itrovax

using namespace itrovax;

namespace {

// precond = "amg" ran out of memory while <phase> (a matrix of order n with
// nnz stored entries): the message of a std::bad_alloc in a set-up.
std::string out_of_memory_message(const std::string& type, SEXP A, const SetupClock& clock) {
  double n = Rf_isMatrix(A) ? Rf_nrows(A) : 0.0, stored = 0.0;
  if (is_dense_matrix(A)) {
    stored = n * n;
  } else if (Rf_isS4(A) && R_has_slot(A, Rf_install("Dim"))) {
    n = INTEGER(R_do_slot(A, Rf_install("Dim")))[0];
    if (R_has_slot(A, Rf_install("x"))) stored = Rf_xlength(R_do_slot(A, Rf_install("x")));
  }
  char figures[160];
  std::snprintf(figures, sizeof figures, " (a matrix of order %.0f with %.0f stored entries)", n, stored);
  return "precond = \"" + type + "\" ran out of memory while " + clock.phase() + figures +
         "; free memory, or use a preconditioner that needs less (\"jacobi\", \"ilu0\")";
}

}  // namespace

// Sets up a preconditioner of the given type for A (a dense matrix or a
// sparse one) and returns it behind an external pointer with a finalizer.
// hold: A is the caller's own matrix, whose slots "amg" may then hold to
// know it again at no cost (see SourceMatrix).
// [[Rcpp::export(rng = false)]]
SEXP precond_build(std::string type, SEXP A, Rcpp::List options, bool hold = false) {
  const Options opts(options);
  // option time_limit: the seconds the set-up may take, from a solve's time limit
  const SetupClock clock(opts.number("time_limit", R_PosInf));
  std::unique_ptr<BuiltPreconditioner> p;
  try {
  if (type == "matrix") {
    p = build_matrix_preconditioner(A, opts);
  } else if (type == "jacobi" && held_rows(A) != nullptr) {
    const SparseRows& rows = *held_rows(A);
    if (rows.n_rows != rows.n_cols) Rcpp::stop("'A' must be square");
    p = build_jacobi(arma::conv_to<std::vector<double>>::from(diagonal_of_rows(rows)));
    p->n = rows.n_rows;
  } else if (type == "jacobi" && !is_dense_matrix(A)) {
    arma::uword rows = 0, cols = 0;
    const std::vector<double> d = import_sparse_diagonal(A, rows, cols);
    if (rows != cols) Rcpp::stop("'A' must be square");
    p = build_jacobi(d);
    p->n = rows;
  } else if (type == "amg") {
    // the hierarchy keeps A by rows: a copy of the rows a solve converted
    // (lent back to it below), or converted straight from A's columns
    clock.phase("converting A to compressed rows");
    // an A that the conversion found symmetric bit for bit is not measured again
    const SparseRows* held = held_rows(A);
    bool symmetric = false;
    SparseRows rows = held != nullptr        ? copy_of_rows(*held)
                      : is_dense_matrix(A) ? SparseRows(arma::sp_mat(dense_view(A)))
                                           : import_sparse_rows(A, &symmetric);
    if (rows.n_rows != rows.n_cols) Rcpp::stop("'A' must be square");
    const arma::uword n = rows.n_rows;
    const double asymmetry = held != nullptr ? held_asymmetry(A) : symmetric ? 0.0 : relative_asymmetry(rows);
    p = build_multigrid(std::move(rows), opts, clock, asymmetry);
    p->n = n;
    p->symmetric = p->symmetric && asymmetry <= symmetry_tolerance;
    p->source = SourceMatrix(A, hold);
    p->source_asymmetry = asymmetry;
  } else {
    const arma::sp_mat S = sparse_of(A);
    if (S.n_rows != S.n_cols) Rcpp::stop("'A' must be square");
    if (type == "boomeramg") p = build_boomeramg(S, opts, clock);
    else p = build_factorisation(type, S, opts, clock);
    p->n = S.n_rows;
    // the SSOR splitting and a multigrid cycle are symmetric only for a
    // symmetric A: M' = M needs L' = U and R = P' of the Galerkin hierarchy
    if (type == "ssor" || type == "boomeramg")
      p->symmetric = p->symmetric && relative_asymmetry(S) <= symmetry_tolerance;
  }
  } catch (const SetupTimeUp&) {
    return R_NilValue;
  } catch (const std::bad_alloc&) {
    // what the set-up held is released by now; name what ran out
    Rcpp::stop(out_of_memory_message(type, A, clock));
  }
  p->type = type;
  p->setup_seconds = clock.elapsed();
  ++setups_run;
  std::unique_ptr<Handle> handle(new Handle(std::move(p)));
  // the solve whose rows were copied multiplies by the finest level from now on
  if (const SparseRows* kept = (*handle)->rows_of_A())
    if (held_rows(A) != nullptr) lend_rows(A, std::shared_ptr<const SparseRows>(*handle, kept));
  SEXP pointer = PROTECT(R_MakeExternalPtr(handle.release(), R_NilValue, R_NilValue));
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
  SEXP levels = R_NilValue;
  if (!p->level_rows.empty())
    levels = Rcpp::DataFrame::create(Rcpp::Named("rows") = p->level_rows,
                                     Rcpp::Named("nonzeros") = p->level_nonzeros);
  return Rcpp::List::create(Rcpp::Named("type") = p->type, Rcpp::Named("n") = static_cast<double>(p->n),
                            Rcpp::Named("setup_time") = p->setup_seconds,
                            Rcpp::Named("memory") = p->memory_bytes,
                            Rcpp::Named("symmetric") = p->symmetric,
                            Rcpp::Named("transposable") = p->transposable,
                            Rcpp::Named("figures") = figures, Rcpp::Named("levels") = levels);
}

// Frees the set-up behind the pointer now, rather than when the garbage
// collector runs; FALSE when there was none to free.
// [[Rcpp::export(rng = false)]]
bool precond_free(SEXP pointer) {
  if (TYPEOF(pointer) != EXTPTRSXP || R_ExternalPtrAddr(pointer) == nullptr) return false;
  finalize_preconditioner(pointer);
  R_SetExternalPtrTag(pointer, freed_tag());
  return true;
}

// TRUE when the set-up was freed by precond_free().
// [[Rcpp::export(rng = false)]]
bool precond_freed(SEXP pointer) { return TYPEOF(pointer) == EXTPTRSXP && was_freed(pointer); }

// The number of set-ups that exist now, by every type together.
// [[Rcpp::export(rng = false)]]
double precond_live() { return static_cast<double>(BuiltPreconditioner::live_setups); }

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

namespace itrovax {
std::unique_ptr<BuiltPreconditioner> build_matrix_preconditioner(SEXP M, const Options& options) {
  return std::unique_ptr<BuiltPreconditioner>(new MatrixPreconditioner(M, options));
}
}  // namespace itrovax
