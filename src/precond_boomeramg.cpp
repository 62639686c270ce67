// Algebraic multigrid as a preconditioner: one V-cycle of hypre's BoomerAMG
// from a zero initial guess per application, on a single process.
//
// hypre needs MPI. It is initialised at the first set-up unless something
// else (an MPI launcher, another package) already has, and then only
// finalised at process exit; MPI_Finalize can run once per process, and any
// MPI call after it aborts, so it never runs per solve. Every hypre object
// lives on MPI_COMM_SELF, so an R process that is one rank of a larger MPI
// job still sets up its own serial hierarchy.
#include "precond_types.h"

#include <cstdlib>

#include <mpi.h>

#include <HYPRE.h>
#include <HYPRE_parcsr_ls.h>
#include <_hypre_parcsr_ls.h>

namespace itrovax {

namespace {

bool mpi_started_here = false;

void finalize_mpi_at_exit() {
  int finalized = 0;
  MPI_Finalized(&finalized);
  if (!finalized) {
    HYPRE_Finalize();
    MPI_Finalize();
  }
}

// Open MPI's singleton start-up, kept quiet: no warnings about network
// interfaces that a single process never uses. A value the user set wins.
void quiet_mpi_defaults() {
  setenv("OMPI_MCA_btl", "self,vader", 0);
  setenv("OMPI_MCA_btl_base_warn_component_unused", "0", 0);
  setenv("OMPI_MCA_mpi_warn_on_fork", "0", 0);
  setenv("OMPI_MCA_rmaps_base_oversubscribe", "1", 0);
}

void ensure_mpi() {
  int finalized = 0, initialized = 0;
  MPI_Finalized(&finalized);
  if (finalized)
    Rcpp::stop("precond = \"boomeramg\" needs MPI, which has already been finalised in this R process; "
               "start a new R session to use it");
  MPI_Initialized(&initialized);
  if (initialized) {
    if (!mpi_started_here) {
      static bool hypre_started = false;
      if (!hypre_started) HYPRE_Init();
      hypre_started = true;
    }
    return;
  }
  quiet_mpi_defaults();
  int provided = 0;
  if (MPI_Init_thread(nullptr, nullptr, MPI_THREAD_FUNNELED, &provided) != MPI_SUCCESS)
    Rcpp::stop("precond = \"boomeramg\": MPI could not be initialised");
  mpi_started_here = true;
  HYPRE_Init();
  std::atexit(finalize_mpi_at_exit);
}

struct Choice {
  const char* name;
  int code;
};

int choose(const Options& options, const char* option, const std::string& fallback,
           std::initializer_list<Choice> choices) {
  const std::string value = options.text(option, fallback);
  std::string names;
  for (const Choice& c : choices) {
    if (value == c.name) return c.code;
    names += std::string(names.empty() ? "\"" : ", \"") + c.name + "\"";
  }
  Rcpp::stop("'%s' of precond = \"boomeramg\" must be one of %s", option, names.c_str());
}

HYPRE_Int stored_entries(hypre_ParCSRMatrix* M) {
  return hypre_CSRMatrixNumNonzeros(hypre_ParCSRMatrixDiag(M)) +
         hypre_CSRMatrixNumNonzeros(hypre_ParCSRMatrixOffd(M));
}

class BoomerAMG : public BuiltPreconditioner {
 public:
  BoomerAMG(const arma::sp_mat& A, const Options& options) {
    ensure_mpi();
    n = A.n_rows;
    if (n > static_cast<arma::uword>(INT32_MAX))
      Rcpp::stop("precond = \"boomeramg\" supports at most 2^31 - 1 unknowns");
    symmetric = options.text("smoother", "hybrid-gs") != "forward-gs";
    transposable = false;
    const arma::vec d(A.diag());
    for (arma::uword i = 0; i < n; ++i)
      if (d[i] == 0.0)
        Rcpp::stop("precond = \"boomeramg\" needs a diagonal of 'A' without zeros, but A[%.0f, %.0f] is 0",
                   static_cast<double>(i + 1), static_cast<double>(i + 1));
    build_matrix(A);
    build_vectors();

    HYPRE_BoomerAMGCreate(&solver_);
    HYPRE_BoomerAMGSetPrintLevel(solver_, 0);
    HYPRE_BoomerAMGSetMaxIter(solver_, 1);
    HYPRE_BoomerAMGSetTol(solver_, 0.0);
    HYPRE_BoomerAMGSetStrongThreshold(solver_, options.number("strength", 0.25));
    HYPRE_BoomerAMGSetCoarsenType(solver_, choose(options, "coarsening", "falgout",
        {{"falgout", 6}, {"hmis", 10}, {"pmis", 8}, {"ruge-stuben", 3}, {"cljp", 0}}));
    HYPRE_BoomerAMGSetInterpType(solver_, choose(options, "interpolation", "classical",
        {{"classical", 0}, {"ext+i", 6}, {"extended", 14}, {"standard", 8}, {"direct", 3}}));
    HYPRE_BoomerAMGSetPMaxElmts(solver_, 4);
    // hybrid Gauss-Seidel by default: forward sweeps on the way down and
    // backward ones on the way up, so that the V-cycle is symmetric
    const int smoother = choose(options, "smoother", "hybrid-gs",
        {{"hybrid-gs", 1314}, {"symmetric-gs", 606}, {"l1-gs", 808}, {"jacobi", 707},
         {"chebyshev", 1616}, {"forward-gs", 303}});
    HYPRE_BoomerAMGSetCycleRelaxType(solver_, smoother / 100, 1);
    HYPRE_BoomerAMGSetCycleRelaxType(solver_, smoother % 100, 2);
    HYPRE_BoomerAMGSetCycleRelaxType(solver_, 9, 3);
    HYPRE_BoomerAMGSetNumSweeps(solver_, static_cast<int>(options.number("sweeps", 1)));
    HYPRE_BoomerAMGSetMaxLevels(solver_, static_cast<int>(options.number("max_levels", 25)));
    HYPRE_BoomerAMGSetAggNumLevels(solver_, static_cast<int>(options.number("aggressive", 0)));
    const HYPRE_Int status =
        HYPRE_BoomerAMGSetup(solver_, reinterpret_cast<HYPRE_ParCSRMatrix>(parcsr_), b_, x_);
    if (status != 0 && HYPRE_CheckError(status, HYPRE_ERROR_MEMORY)) {
      HYPRE_ClearAllErrors();
      Rcpp::stop("precond = \"boomeramg\": not enough memory for the multigrid hierarchy");
    }
    HYPRE_ClearAllErrors();
    describe();
  }

  ~BoomerAMG() override {
    if (solver_ != nullptr) HYPRE_BoomerAMGDestroy(solver_);
    if (bij_ != nullptr) HYPRE_IJVectorDestroy(bij_);
    if (xij_ != nullptr) HYPRE_IJVectorDestroy(xij_);
    if (parcsr_ != nullptr) hypre_ParCSRMatrixDestroy(parcsr_);
  }

  void solve(const arma::vec& v, arma::vec& z) override {
    if (v.n_elem != n)
      Rcpp::stop("the preconditioner has order %.0f, but the vector has %.0f entries",
                 static_cast<double>(n), static_cast<double>(v.n_elem));
    std::copy(v.begin(), v.end(), b_data_);
    std::fill(x_data_, x_data_ + n, 0.0);
    HYPRE_BoomerAMGSolve(solver_, reinterpret_cast<HYPRE_ParCSRMatrix>(parcsr_), b_, x_);
    HYPRE_ClearAllErrors();
    z.set_size(n);
    std::copy(x_data_, x_data_ + n, z.memptr());
  }
  void solve_transposed(const arma::vec&, arma::vec&) override {
    Rcpp::stop("precond = \"boomeramg\" cannot be applied transposed; use it with methods \"cg\", "
               "\"cheby\", \"cgs\", \"bicgstab\" or \"gmres\"");
  }

 private:
  // A as hypre's single-process compressed rows, built in place: each row
  // with its diagonal entry first, where the smoothers look for it.
  void build_matrix(const arma::sp_mat& A) {
    HYPRE_BigInt starts[2] = {0, static_cast<HYPRE_BigInt>(n)};
    if (A.n_nonzero > static_cast<arma::uword>(INT32_MAX))
      Rcpp::stop("precond = \"boomeramg\" supports at most 2^31 - 1 stored entries");
    parcsr_ = hypre_ParCSRMatrixCreate(MPI_COMM_SELF, starts[1], starts[1], starts, starts, 0,
                                       static_cast<HYPRE_Int>(A.n_nonzero), 0);
    hypre_ParCSRMatrixInitialize(parcsr_);
    hypre_CSRMatrix* diag = hypre_ParCSRMatrixDiag(parcsr_);
    HYPRE_Int* ptr = hypre_CSRMatrixI(diag);
    HYPRE_Int* col = hypre_CSRMatrixJ(diag);
    double* val = hypre_CSRMatrixData(diag);
    std::fill(ptr, ptr + n + 1, 0);
    for (arma::uword k = 0; k < A.n_nonzero; ++k) ++ptr[A.row_indices[k] + 1];
    for (arma::uword i = 0; i < n; ++i) ptr[i + 1] += ptr[i];
    std::vector<HYPRE_Int> next(ptr, ptr + n);
    for (arma::uword i = 0; i < n; ++i) ++next[i];  // slot ptr[i] holds the diagonal
    for (arma::uword j = 0; j < n; ++j)
      for (arma::uword k = A.col_ptrs[j]; k < A.col_ptrs[j + 1]; ++k) {
        const arma::uword i = A.row_indices[k];
        const HYPRE_Int dest = (i == j) ? ptr[i] : next[i]++;
        col[dest] = static_cast<HYPRE_Int>(j);
        val[dest] = A.values[k];
      }
    hypre_ParCSRMatrixSetNumNonzeros(parcsr_);
    hypre_ParCSRMatrixSetDNumNonzeros(parcsr_);
    hypre_CSRMatrixSetRownnz(diag);
  }

  HYPRE_IJVector make_vector(HYPRE_ParVector& par, double*& data) {
    HYPRE_IJVector v;
    const HYPRE_BigInt last = static_cast<HYPRE_BigInt>(n) - 1;
    HYPRE_IJVectorCreate(MPI_COMM_SELF, 0, last, &v);
    HYPRE_IJVectorSetObjectType(v, HYPRE_PARCSR);
    HYPRE_IJVectorInitialize(v);
    HYPRE_IJVectorAssemble(v);
    HYPRE_IJVectorGetObject(v, reinterpret_cast<void**>(&par));
    data = hypre_VectorData(hypre_ParVectorLocalVector(reinterpret_cast<hypre_ParVector*>(par)));
    return v;
  }
  void build_vectors() {
    bij_ = make_vector(b_, b_data_);
    xij_ = make_vector(x_, x_data_);
  }

  // Levels, grid and operator complexity, and the memory of the hierarchy:
  // the operators and interpolations of every level (the finest operator,
  // a copy of A, included) and two vectors per level.
  void describe() {
    auto* data = static_cast<hypre_ParAMGData*>(static_cast<void*>(solver_));
    const int levels = hypre_ParAMGDataNumLevels(data);
    hypre_ParCSRMatrix** As = hypre_ParAMGDataAArray(data);
    hypre_ParCSRMatrix** Ps = hypre_ParAMGDataPArray(data);
    double rows = 0.0, entries = 0.0, interp = 0.0;
    const double rows0 = static_cast<double>(hypre_ParCSRMatrixGlobalNumRows(As[0]));
    const double entries0 = static_cast<double>(stored_entries(As[0]));
    for (int l = 0; l < levels; ++l) {
      rows += static_cast<double>(hypre_ParCSRMatrixGlobalNumRows(As[l]));
      entries += static_cast<double>(stored_entries(As[l]));
      if (l + 1 < levels && Ps[l] != nullptr) interp += static_cast<double>(stored_entries(Ps[l]));
    }
    const double per_entry = sizeof(double) + sizeof(HYPRE_Int);
    memory_bytes = per_entry * (entries + interp) + (sizeof(HYPRE_Int) * 2.0 + 2.0 * sizeof(double)) * rows;
    figures.emplace_back("levels", levels);
    figures.emplace_back("grid_complexity", rows0 > 0 ? rows / rows0 : 1.0);
    figures.emplace_back("operator_complexity", entries0 > 0 ? entries / entries0 : 1.0);
  }

  hypre_ParCSRMatrix* parcsr_ = nullptr;
  HYPRE_IJVector bij_ = nullptr, xij_ = nullptr;
  HYPRE_ParVector b_ = nullptr, x_ = nullptr;
  double* b_data_ = nullptr;
  double* x_data_ = nullptr;
  HYPRE_Solver solver_ = nullptr;
};

}  // namespace

std::unique_ptr<BuiltPreconditioner> build_boomeramg(const arma::sp_mat& A, const Options& options) {
  return std::unique_ptr<BuiltPreconditioner>(new BoomerAMG(A, options));
}

}  // namespace itrovax
