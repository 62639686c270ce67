// The entry points of the "amg" preconditioner beyond the common ones of
// preconditioner(): a rebuild on new values.
#include "multigrid_preconditioner.h"

using namespace itrovax;

// New values for the hierarchy of an "amg" preconditioner, on the pattern
// it was built for; returns the seconds the rebuild took.
// [[Rcpp::export(rng = false)]]
double precond_update(SEXP pointer, SEXP A) {
  MultigridPreconditioner& pc = multigrid_of(pointer);
  const SetupClock clock;
  pc.update(import_sparse_rows(A), clock);
  pc.setup_seconds = clock.elapsed();
  ++setups_run;
  return pc.setup_seconds;
}

