// The entry points of the "amg" preconditioner beyond the common ones of
// preconditioner(): a rebuild on new values.
#include "multigrid_preconditioner.h"

using namespace itrovax;

// New values for the hierarchy of an "amg" preconditioner, on the pattern
// it was built for, keeping its coarse maps or (keep_transfer) its
// prolongations; returns the seconds the rebuild took. A becomes the
// source matrix of the kept rows, held as precond_build() holds it.
// [[Rcpp::export(rng = false)]]
double precond_update(SEXP pointer, SEXP A, bool keep_transfer = false, bool hold = false) {
  MultigridPreconditioner& pc = multigrid_of(pointer);
  const SetupClock clock;
  bool symmetric = false;
  SparseRows rows = import_sparse_rows(A, &symmetric);
  // the cycle's symmetry follows the new A, as at set-up
  const double asymmetry = symmetric ? 0.0 : relative_asymmetry(rows);
  const bool symmetric_A = asymmetry <= symmetry_tolerance;
  // rows lent to a solve before now stay those of the old A only while
  // that solve runs: its preconditioner changes under it as well
  pc.source = SourceMatrix();
  try {
    pc.update(std::move(rows), clock, keep_transfer);
  } catch (const std::bad_alloc&) {
    Rcpp::stop("update() of precond = \"amg\" ran out of memory while %s (order %.0f); free memory, or "
               "build a preconditioner that needs less", clock.phase().c_str(), static_cast<double>(pc.n));
  }
  pc.symmetric = pc.hierarchy.settings.pre == pc.hierarchy.settings.post && symmetric_A;
  pc.source = SourceMatrix(A, hold);
  pc.source_asymmetry = asymmetry;
  pc.setup_seconds = clock.elapsed();
  ++setups_run;
  return pc.setup_seconds;
}


// Why the coarsest level of an "amg" hierarchy is smoothed rather than
// solved directly: "no_coarsening", "max_levels", "dense_coarse" or
// "too_large"; "" when it is solved directly.
// [[Rcpp::export(rng = false)]]
std::string precond_coarsest_cause(SEXP pointer) {
  const amg::Hierarchy& h = multigrid_of(pointer).hierarchy;
  if (!h.coarsest_smoothed) return "";
  switch (h.coarsest_cause) {
    case amg::CoarsestCause::no_coarsening: return "no_coarsening";
    case amg::CoarsestCause::max_levels: return "max_levels";
    case amg::CoarsestCause::dense_coarse: return "dense_coarse";
    case amg::CoarsestCause::too_large: return "too_large";
    case amg::CoarsestCause::small_enough: break;
  }
  return "no_coarsening";
}
