// The entry points through which R asks whether "boomeramg" was built, and
// starts MPI for it.
#include "precond_types.h"

// TRUE when the package was built with hypre and MPI.
// [[Rcpp::export(rng = false)]]
bool boomeramg_built() { return itrovax::boomeramg_available(); }

// TRUE while MPI runs in this process (started here or by a launcher).
// [[Rcpp::export(rng = false)]]
bool boomeramg_mpi_running() { return itrovax::mpi_is_running(); }

// Starts MPI and hypre for "boomeramg"; returns the number of environment
// variables that MPI's start-up set or changed and that were put back (-1
// when MPI was running already).
// [[Rcpp::export(rng = false)]]
int boomeramg_start() { return itrovax::start_boomeramg(); }
