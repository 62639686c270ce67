// The native algebraic multigrid behind the preconditioner interface: one
// cycle of the hierarchy from a zero start per application, and its
// transpose.
#ifndef ITROVAX_MULTIGRID_PRECONDITIONER_H
#define ITROVAX_MULTIGRID_PRECONDITIONER_H

#include "amg.h"
#include "precond_types.h"

namespace itrovax {

class MultigridPreconditioner : public BuiltPreconditioner {
 public:
  // asymmetry: ||A - A'||_F / ||A||_F, which coarsening = "auto" reads
  MultigridPreconditioner(SparseRows&& A, const Options& options, const SetupClock& clock, double asymmetry);
  void solve(const arma::vec& v, arma::vec& z) override { hierarchy.apply(v, z, false); }
  double solve_dot(const arma::vec& v, arma::vec& z) override { return hierarchy.apply_dot(v, z); }
  void solve_transposed(const arma::vec& v, arma::vec& z) override { hierarchy.apply(v, z, true); }
  // one cycle for all columns of the block (block_cycle.cpp)
  void solve_dot_block(const Block& V, Block& Z, double* vz) override;

  // the finest level holds A itself once the set-up is done
  const SparseRows* rows_of_A() const override { return &hierarchy.levels[0].A; }

  // keep_transfer: every P kept (reuse = "transfer"), else the coarse maps
  void update(SparseRows&& A, const SetupClock& clock, bool keep_transfer = false) {
    if (keep_transfer) hierarchy.update_values(std::move(A), clock);
    else hierarchy.update(std::move(A), clock);
    describe();
  }
  void describe() {
    memory_bytes = hierarchy.memory();
    figures.clear();
    figures.emplace_back("levels", static_cast<double>(hierarchy.levels.size()));
    figures.emplace_back("grid_complexity", hierarchy.grid_complexity());
    figures.emplace_back("operator_complexity", hierarchy.operator_complexity());
    figures.emplace_back("reused_levels", hierarchy.reused_levels);
    // 1 when the coarsest level is smoothed rather than solved directly
    figures.emplace_back("coarsest_smoothed", hierarchy.coarsest_smoothed ? 1.0 : 0.0);
    // 1 when the cycle runs in single precision
    figures.emplace_back("single", hierarchy.single() ? 1.0 : 0.0);
    if (chosen) {
      figures.emplace_back("classical", choice.classical ? 1.0 : 0.0);
      figures.emplace_back("skew", choice.skew);
      figures.emplace_back("weak_share", choice.weak_share);
    }
    level_rows.clear();
    level_nonzeros.clear();
    for (const amg::Level& L : hierarchy.levels) {
      level_rows.push_back(static_cast<double>(L.A.n_rows));
      level_nonzeros.push_back(static_cast<double>(L.A.col_indices.size()));
    }
  }

  // what coarsening = "auto" measured and chose (chosen false: not asked)
  amg::CoarseningChoice choice;  // its diagonal moves on to the hierarchy
  const bool chosen;
  amg::Hierarchy hierarchy;
};

// The multigrid behind an R external pointer, or an R error.
MultigridPreconditioner& multigrid_of(SEXP pointer);
// Compressed rows as an Armadillo sparse matrix.
arma::sp_mat sparse_of_rows(const SparseRows& A);

}  // namespace itrovax

#endif
