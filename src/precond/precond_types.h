// Preconditioners that are set up once from a matrix and then applied any
// number of times: Jacobi, Gauss-Seidel, SSOR, the incomplete factorisations
// IC(0), ILU(0) and ILUT, hypre's BoomerAMG, and a user matrix M. Each is
// built from the compressed columns of A (a dense A is converted once).
#ifndef ITROVAX_PRECOND_TYPES_H
#define ITROVAX_PRECOND_TYPES_H

#include "itrovax.h"
#include "setup_control.h"

#include <memory>
#include <utility>

namespace itrovax {

// A set-up preconditioner with what its print method reports: the type, the
// order n, the set-up time and memory, figures of its own (fill ratio,
// levels and complexities, diagonal shift) and, for a multigrid, the rows
// and stored entries of each level, finest first.
class BuiltPreconditioner : public Preconditioner {
 public:
  BuiltPreconditioner() { ++live_setups; }
  ~BuiltPreconditioner() override { --live_setups; }
  BuiltPreconditioner(const BuiltPreconditioner&) = delete;
  BuiltPreconditioner& operator=(const BuiltPreconditioner&) = delete;

  // The set-ups that exist now, by every type together.
  static long live_setups;

  std::string type;
  arma::uword n = 0;
  double setup_seconds = 0.0;
  double memory_bytes = 0.0;
  // symmetric: M' = M whenever A is symmetric, so that CG and Chebyshev may
  // use it; transposable: M' can be applied (BiCG and QMR need it).
  bool symmetric = true;
  bool transposable = true;
  std::vector<std::pair<std::string, double>> figures;
  std::vector<double> level_rows, level_nonzeros;

  // log det M, for the kinds whose factors give it exactly (IC(0)); NA
  // for the others.
  virtual double log_determinant() const { return NA_REAL; }

  // The rows of A that a kind keeps for its own products (the finest level
  // of a multigrid), or nullptr; a solve of the source matrix multiplies by
  // them instead of converting A again (see rows_lent_by()).
  virtual const SparseRows* rows_of_A() const { return nullptr; }
  // The host matrix the kept rows are of, and its ||A - A'||_F / ||A||_F.
  SourceMatrix source;
  double source_asymmetry = NA_REAL;
};

// The set-ups below poll `clock` between their phases, or every few
// thousand rows.
std::unique_ptr<BuiltPreconditioner> build_factorisation(const std::string& type,
                                                         const arma::sp_mat& A,
                                                         const Options& options, const SetupClock& clock);
// Jacobi needs A's diagonal alone, read without importing A.
std::unique_ptr<BuiltPreconditioner> build_jacobi(const std::vector<double>& diagonal);
std::unique_ptr<BuiltPreconditioner> build_boomeramg(const arma::sp_mat& A, const Options& options,
                                                     const SetupClock& clock);
// Whether the package was built with hypre and MPI; whether MPI runs in this
// process; MPI and hypre started for "boomeramg", returning the number of
// environment variables that MPI's start-up changed and that were put back
// (-1 when MPI was running already).
bool boomeramg_available();
bool mpi_is_running();
int start_boomeramg();
// The package's own algebraic multigrid (type "amg"); asymmetry: ||A - A'||_F
// / ||A||_F, measured by the caller.
std::unique_ptr<BuiltPreconditioner> build_multigrid(SparseRows&& A, const Options& options,
                                                     const SetupClock& clock, double asymmetry);
std::unique_ptr<BuiltPreconditioner> build_matrix_preconditioner(SEXP M, const Options& options);

// The set-up behind an external pointer from preconditioner(); an error for
// anything else, and for a pointer restored without its set-up.
BuiltPreconditioner* preconditioner_of(SEXP pointer);
// The rows of A that the set-up behind `precond` keeps, shared with it
// (they live as long as either holds them), when A is its source matrix;
// nullptr otherwise. asymmetry gets the source's ||A - A'||_F / ||A||_F.
std::shared_ptr<const SparseRows> rows_lent_by(SEXP precond, SEXP A, double& asymmetry);

// The number of set-ups run in this session, by every type together.
extern long setups_run;

}  // namespace itrovax

#endif
