// The native algebraic multigrid behind the preconditioner interface: one
// cycle of the hierarchy from a zero start per application, and its
// transpose. The options arrive checked from R; this file only maps their
// names. It also holds the small entry points through which the tests
// compare the set-up's steps with Matrix.
#include "amg.h"
#include "precond_types.h"

namespace itrovax {

namespace {

amg::Settings settings_of(const Options& options) {
  amg::Settings s;
  const std::string coarsening = options.text("coarsening", "aggregation");
  if (coarsening == "aggregation") s.coarsening = amg::Coarsening::aggregation;
  else if (coarsening == "rs") s.coarsening = amg::Coarsening::classical;
  else Rcpp::stop("unknown coarsening \"%s\"", coarsening.c_str());
  s.strength = options.number("strength", s.strength);
  s.direct_interpolation = options.text("interpolation", "classical") == "direct";
  const std::string smoother = options.text("smoother", "spai0");
  if (smoother == "jacobi") s.smoother = amg::Smoother::jacobi;
  else if (smoother == "spai0") s.smoother = amg::Smoother::spai0;
  else if (smoother == "chebyshev") s.smoother = amg::Smoother::chebyshev;
  else if (smoother == "gauss-seidel") s.smoother = amg::Smoother::gauss_seidel;
  else Rcpp::stop("unknown smoother \"%s\"", smoother.c_str());
  s.pre = static_cast<int>(options.number("pre", s.pre));
  s.post = static_cast<int>(options.number("post", s.post));
  s.degree = static_cast<int>(options.number("degree", s.degree));
  s.cycle = options.text("cycle", "V") == "W" ? 2 : 1;
  s.coarse_size = static_cast<arma::uword>(options.number("coarse_size", static_cast<double>(s.coarse_size)));
  s.max_levels = static_cast<int>(options.number("max_levels", s.max_levels));
  s.block_size = static_cast<arma::uword>(options.number("block_size", 1));
  return s;
}

class MultigridPreconditioner : public BuiltPreconditioner {
 public:
  MultigridPreconditioner(SparseRows&& A, const Options& options)
      : hierarchy(std::move(A), settings_of(options),
                  options.has("nullspace") ? Rcpp::as<arma::mat>(options.get("nullspace")) : arma::mat()) {
    // every smoother sweeps with the adjoint of its pre-smoothing after the
    // coarse correction, so equal sweep counts give a symmetric cycle
    symmetric = hierarchy.settings.pre == hierarchy.settings.post;
    transposable = true;
    describe();
  }
  void solve(const arma::vec& v, arma::vec& z) override { hierarchy.apply(v, z, false); }
  void solve_transposed(const arma::vec& v, arma::vec& z) override { hierarchy.apply(v, z, true); }

  void update(SparseRows&& A) {
    hierarchy.update(std::move(A));
    describe();
  }
  void describe() {
    memory_bytes = hierarchy.memory();
    figures.clear();
    figures.emplace_back("levels", static_cast<double>(hierarchy.levels.size()));
    figures.emplace_back("grid_complexity", hierarchy.grid_complexity());
    figures.emplace_back("operator_complexity", hierarchy.operator_complexity());
    figures.emplace_back("reused_levels", hierarchy.reused_levels);
    level_rows.clear();
    level_nonzeros.clear();
    for (const amg::Level& L : hierarchy.levels) {
      level_rows.push_back(static_cast<double>(L.A.n_rows));
      level_nonzeros.push_back(static_cast<double>(L.A.values.size()));
    }
  }

  amg::Hierarchy hierarchy;
};

MultigridPreconditioner& multigrid_of(SEXP pointer) {
  if (TYPEOF(pointer) != EXTPTRSXP || R_ExternalPtrAddr(pointer) == nullptr)
    Rcpp::stop("'object' has no native set-up: build it again with preconditioner()");
  auto* p = dynamic_cast<MultigridPreconditioner*>(static_cast<BuiltPreconditioner*>(R_ExternalPtrAddr(pointer)));
  if (p == nullptr) Rcpp::stop("'object' is not a preconditioner of type \"amg\"");
  return *p;
}

arma::sp_mat sparse_of_rows(const SparseRows& A) {
  const arma::uword nnz = A.values.size();
  arma::uvec idx(nnz), ptr(A.n_rows + 1);
  for (arma::uword k = 0; k < nnz; ++k) idx[k] = A.col_indices[k];
  for (arma::uword i = 0; i <= A.n_rows; ++i) ptr[i] = A.row_ptrs[i];
  const arma::sp_mat At(idx, ptr, arma::vec(A.values.data(), nnz), A.n_cols, A.n_rows);
  return At.t();
}

}  // namespace

std::unique_ptr<BuiltPreconditioner> build_multigrid(SparseRows&& A, const Options& options) {
  return std::unique_ptr<BuiltPreconditioner>(new MultigridPreconditioner(std::move(A), options));
}

}  // namespace itrovax

using namespace itrovax;

// New values for the hierarchy of an "amg" preconditioner, on the pattern
// it was built for; returns the seconds the rebuild took.
// [[Rcpp::export(rng = false)]]
double precond_update(SEXP pointer, SEXP A) {
  MultigridPreconditioner& pc = multigrid_of(pointer);
  const auto started = std::chrono::steady_clock::now();
  pc.update(import_sparse_rows(A));
  pc.setup_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  ++setups_run;
  return pc.setup_seconds;
}

// The operators of level `level` (from 1) of an "amg" hierarchy: A, and to
// the next level P, R and the aggregate of each row (0 for a row left out).
// [[Rcpp::export(rng = false)]]
Rcpp::List amg_level_matrices(SEXP pointer, int level) {
  const amg::Hierarchy& h = multigrid_of(pointer).hierarchy;
  if (level < 1 || level > static_cast<int>(h.levels.size())) Rcpp::stop("no level %d", level);
  const amg::Level& L = h.levels[level - 1];
  Rcpp::List out = Rcpp::List::create(Rcpp::Named("A") = sparse_of_rows(L.A));
  if (level < static_cast<int>(h.levels.size())) {
    Rcpp::NumericVector aggregate(L.aggregate.size());
    for (arma::uword i = 0; i < L.aggregate.size(); ++i) aggregate[i] = static_cast<double>(L.aggregate[i] + 1);
    out["P"] = sparse_of_rows(L.P);
    out["R"] = sparse_of_rows(amg::transpose_rows(L.P));
    out["aggregate"] = aggregate;
  }
  return out;
}

// The restriction P' v of level `level` (from 1) of an "amg" hierarchy as
// the cycle applies it, and whether it holds P' (rather than windows of P).
// [[Rcpp::export(rng = false)]]
Rcpp::List amg_restrict(SEXP pointer, int level, const arma::vec& v) {
  const amg::Hierarchy& h = multigrid_of(pointer).hierarchy;
  if (level < 1 || level >= static_cast<int>(h.levels.size())) Rcpp::stop("no restriction from level %d", level);
  const amg::Level& L = h.levels[level - 1];
  if (v.n_elem != L.P.n_rows) Rcpp::stop("'v' must have %.0f entries", static_cast<double>(L.P.n_rows));
  arma::vec y;
  L.restriction.apply(L.P, v, y);
  return Rcpp::List::create(Rcpp::Named("y") = Rcpp::NumericVector(y.begin(), y.end()),
                            Rcpp::Named("stored") = L.restriction.stored());
}

// The sparse product A B and the transpose A' of the multigrid set-up, on
// compressed rows.
// [[Rcpp::export(rng = false)]]
arma::sp_mat amg_product(arma::sp_mat A, arma::sp_mat B) {
  return sparse_of_rows(amg::multiply(SparseRows(A), SparseRows(B)));
}
// [[Rcpp::export(rng = false)]]
arma::sp_mat amg_transpose(arma::sp_mat A) { return sparse_of_rows(amg::transpose_rows(SparseRows(A))); }
