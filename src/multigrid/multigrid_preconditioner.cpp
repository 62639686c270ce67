// The options of "amg" arrive checked from R; this file maps their names
// onto the hierarchy's settings.
#include "multigrid_preconditioner.h"

namespace itrovax {

namespace {

// coarsening = "auto" measures A, unless a near-nullspace or nodes of
// several unknowns ask for aggregation; the strength it measures with is
// aggregation's default.
bool chooses(const Options& options) {
  return options.text("coarsening", "aggregation") == "auto" && !options.has("nullspace") &&
         options.number("block_size", 1) == 1;
}

amg::CoarseningChoice choice_of(const Options& options, const SparseRows& A, double asymmetry) {
  if (!chooses(options)) return amg::CoarseningChoice();
  arma::vec d = diagonal_of_rows(A);
  amg::CoarseningChoice c = amg::choose_coarsening(A, d, amg::Settings().strength, asymmetry);
  c.diagonal = std::move(d);
  return c;
}

amg::Settings settings_of(const Options& options, const amg::CoarseningChoice& choice, double asymmetry) {
  amg::Settings s;
  std::string coarsening = options.text("coarsening", "aggregation");
  if (coarsening == "auto") coarsening = choice.classical ? "classical" : "aggregation";
  if (coarsening == "aggregation") s.coarsening = amg::Coarsening::aggregation;
  else if (coarsening == "classical" || coarsening == "rs") s.coarsening = amg::Coarsening::classical;
  else Rcpp::stop("unknown coarsening \"%s\"", coarsening.c_str());
  const bool classical = s.coarsening == amg::Coarsening::classical;
  // the threshold of classical strength, 0.25, is the one published for
  // two-dimensional problems and hypre's default
  s.strength = options.number("strength", classical ? 0.25 : s.strength);
  const std::string splitting = options.text("splitting", "sequential");
  if (splitting == "sequential") s.splitting = amg::Splitting::sequential;
  else if (splitting == "pmis") s.splitting = amg::Splitting::pmis;
  else if (splitting == "hmis") s.splitting = amg::Splitting::hmis;
  else Rcpp::stop("unknown splitting \"%s\"", splitting.c_str());
  const std::string interpolation = options.text("interpolation", "classical");
  if (interpolation == "classical") s.interpolation = amg::Interpolation::classical;
  else if (interpolation == "direct") s.interpolation = amg::Interpolation::direct;
  else if (interpolation == "ext+i") s.interpolation = amg::Interpolation::extended;
  else Rcpp::stop("unknown interpolation \"%s\"", interpolation.c_str());
  s.max_weights = static_cast<arma::uword>(options.number("p_max", static_cast<double>(s.max_weights)));
  s.truncation = options.number("truncation", s.truncation);
  s.aggressive_levels = classical ? static_cast<int>(options.number("aggressive", s.aggressive_levels)) : 0;
  // the parallel classical coarsenings, sparse and with few interpolation
  // weights, need the stronger smoothing of l1 Gauss-Seidel on a
  // nonsymmetric A (strong upwind convection, 1000^2: 6 BiCGSTAB iterations
  // against SPAI(0)'s 10); on a symmetric one SPAI(0) took as many
  // iterations or one more (anisotropy 1e-3, 1000^2: 8 and 8; jumping
  // coefficients, 1024^2: 9 and 10) at two thirds of the cost of a sweep,
  // since a Gauss-Seidel sweep runs in order within each block of rows
  const bool symmetric = asymmetry <= symmetry_tolerance;
  const std::string smoother =
      options.text("smoother", coarsening == "classical" && !symmetric ? "l1-gs" : "spai0");
  if (smoother == "jacobi") s.smoother = amg::Smoother::jacobi;
  else if (smoother == "spai0") s.smoother = amg::Smoother::spai0;
  else if (smoother == "chebyshev") s.smoother = amg::Smoother::chebyshev;
  else if (smoother == "gauss-seidel") s.smoother = amg::Smoother::gauss_seidel;
  else if (smoother == "l1-jacobi") s.smoother = amg::Smoother::l1_jacobi;
  else if (smoother == "l1-gs") s.smoother = amg::Smoother::l1_gauss_seidel;
  else Rcpp::stop("unknown smoother \"%s\"", smoother.c_str());
  s.pre = static_cast<int>(options.number("pre", s.pre));
  s.post = static_cast<int>(options.number("post", s.post));
  s.degree = static_cast<int>(options.number("degree", s.degree));
  s.cycle = options.text("cycle", "V") == "W" ? 2 : 1;
  s.coarse_size = static_cast<arma::uword>(options.number("coarse_size", static_cast<double>(s.coarse_size)));
  s.max_levels = static_cast<int>(options.number("max_levels", s.max_levels));
  s.block_size = static_cast<arma::uword>(options.number("block_size", 1));
  s.single = options.text("precision", "double") == "single";
  return s;
}

}  // namespace

MultigridPreconditioner::MultigridPreconditioner(SparseRows&& A, const Options& options, const SetupClock& clock,
                                                 double asymmetry)
    : choice(choice_of(options, A, asymmetry)),
      chosen(chooses(options)),
      hierarchy(std::move(A), settings_of(options, choice, asymmetry),
                options.has("nullspace") ? Rcpp::as<arma::mat>(options.get("nullspace")) : arma::mat(), clock,
                std::move(choice.diagonal)) {
  // every smoother sweeps with the adjoint of its pre-smoothing after the
  // coarse correction, so equal sweep counts give a symmetric cycle
  symmetric = hierarchy.settings.pre == hierarchy.settings.post;
  transposable = true;
  describe();
}

MultigridPreconditioner& multigrid_of(SEXP pointer) {
  if (TYPEOF(pointer) != EXTPTRSXP || R_ExternalPtrAddr(pointer) == nullptr)
    Rcpp::stop("'object' has no native set-up: build it again with preconditioner()");
  auto* p = dynamic_cast<MultigridPreconditioner*>(preconditioner_of(pointer));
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

std::unique_ptr<BuiltPreconditioner> build_multigrid(SparseRows&& A, const Options& options,
                                                     const SetupClock& clock, double asymmetry) {
  return std::unique_ptr<BuiltPreconditioner>(new MultigridPreconditioner(std::move(A), options, clock, asymmetry));
}

}  // namespace itrovax
