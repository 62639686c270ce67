// The entry points of the "amg" preconditioner beyond the common ones of
// preconditioner(): a rebuild on new values.
#include "multigrid_preconditioner.h"

#include <chrono>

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

