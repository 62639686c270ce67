// Algebraic multigrid as a preconditioner: one V-cycle of hypre's BoomerAMG
// from a zero initial guess per application, on a single process.
//
// hypre needs MPI, which is fragile inside R: a failed start-up ends the
// process, MPI_Finalize can run once per process and any MPI call after it
// aborts, and Open MPI's singleton start-up leaves variables in the
// environment that make a later mpirun fail. So MPI is started here only,
// at the first "boomeramg" set-up (R first runs the same start-up in a
// child process, so that a start-up that would end the process fails
// there); the environment is put back as it was right after MPI_Init; MPI
// is finalised only when the process that started it exits, never in a
// forked child. Every hypre object lives on MPI_COMM_SELF, so an R process
// that is one rank of a larger MPI job still sets up its own serial
// hierarchy.
//
// Built without hypre (configure found no hypre or MPI), "boomeramg" is an
// error that says what to install.
#include "precond_types.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#ifdef ITROVAX_HAVE_HYPRE
#include <mpi.h>

#include <HYPRE.h>
#include <HYPRE_parcsr_ls.h>
#include <_hypre_parcsr_ls.h>
#endif

extern char** environ;

namespace itrovax {

namespace {

#ifdef ITROVAX_HAVE_HYPRE

// The process that loaded the package; a forked child has another pid.
const pid_t loading_process = getpid();

// The process that started MPI, 0 until one has.
pid_t mpi_process = 0;
bool hypre_started = false;

void finalize_mpi_at_exit() {
  if (getpid() != mpi_process) return;  // a forked child leaves MPI to its parent
  int finalized = 0;
  MPI_Finalized(&finalized);
  if (!finalized) {
    HYPRE_Finalize();
    MPI_Finalize();
  }
}

std::map<std::string, std::string> environment_now() {
  std::map<std::string, std::string> variables;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry(*e);
    const std::size_t eq = entry.find('=');
    if (eq != std::string::npos) variables[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  return variables;
}

// Puts the environment back to `before`; returns the number of variables
// that had been added, changed or removed.
int restore_environment(const std::map<std::string, std::string>& before) {
  int changed = 0;
  for (const auto& v : environment_now()) {
    const auto old = before.find(v.first);
    if (old == before.end()) {
      unsetenv(v.first.c_str());
      ++changed;
    } else if (old->second != v.second) {
      setenv(v.first.c_str(), old->second.c_str(), 1);
      ++changed;
    }
  }
  const auto now = environment_now();
  for (const auto& v : before)
    if (now.find(v.first) == now.end()) {
      setenv(v.first.c_str(), v.second.c_str(), 1);
      ++changed;
    }
  return changed;
}

// Open MPI's singleton start-up, kept quiet and self-contained: no daemon
// (an isolated singleton), no warnings about network interfaces that a
// single process never uses or about fork(). A value the user set wins.
void quiet_mpi_defaults() {
  setenv("OMPI_MCA_ess_singleton_isolated", "1", 0);
  setenv("OMPI_MCA_btl", "self,vader", 0);
  setenv("OMPI_MCA_btl_base_warn_component_unused", "0", 0);
  setenv("OMPI_MCA_mpi_warn_on_fork", "0", 0);
  setenv("OMPI_MCA_rmaps_base_oversubscribe", "1", 0);
}

// Starts MPI and hypre unless they run already. Returns the number of
// environment variables that the start-up changed and that were put back,
// or -1 when MPI was running before.
int start_mpi() {
  int finalized = 0, initialized = 0;
  MPI_Finalized(&finalized);
  if (finalized)
    Rcpp::stop("precond = \"boomeramg\" needs MPI, which has already been finalised in this R process; "
               "start a new R session to use it");
  MPI_Initialized(&initialized);
  if (initialized) {
    if (!hypre_started) HYPRE_Init();
    hypre_started = true;
    return -1;
  }
  if (getpid() != loading_process)
    Rcpp::stop("precond = \"boomeramg\" cannot start MPI in a forked child process (as under "
               "parallel::mclapply), which would leave MPI's session files behind; use it once "
               "in the parent R process before forking");
  const auto before = environment_now();
  quiet_mpi_defaults();
  int provided = 0;
  const int status = MPI_Init_thread(nullptr, nullptr, MPI_THREAD_FUNNELED, &provided);
  const int restored = restore_environment(before);
  if (status != MPI_SUCCESS) Rcpp::stop("precond = \"boomeramg\": MPI could not be initialised");
  mpi_process = getpid();
  HYPRE_Init();
  hypre_started = true;
  std::atexit(finalize_mpi_at_exit);
  return restored;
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
    start_mpi();
    n = A.n_rows;
    if (n > static_cast<arma::uword>(INT32_MAX))
      Rcpp::stop("precond = \"boomeramg\" supports at most 2^31 - 1 unknowns");
    if (A.n_nonzero > static_cast<arma::uword>(INT32_MAX))
      Rcpp::stop("precond = \"boomeramg\" supports at most 2^31 - 1 stored entries");
    symmetric = options.text("smoother", "hybrid-gs") != "forward-gs";
    transposable = false;
    const arma::vec d(A.diag());
    for (arma::uword i = 0; i < n; ++i)
      if (d[i] == 0.0)
        Rcpp::stop("precond = \"boomeramg\" needs a diagonal of 'A' without zeros, but A[%.0f, %.0f] is 0",
                   static_cast<double>(i + 1), static_cast<double>(i + 1));
    const int max_levels = static_cast<int>(options.number("max_levels", 25));
    require_hierarchy_memory(A, max_levels);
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
    HYPRE_BoomerAMGSetMaxLevels(solver_, max_levels);
    HYPRE_BoomerAMGSetAggNumLevels(solver_, static_cast<int>(options.number("aggressive", 0)));
    const HYPRE_Int status =
        HYPRE_BoomerAMGSetup(solver_, reinterpret_cast<HYPRE_ParCSRMatrix>(parcsr_), b_, x_);
    const bool out_of_memory = status != 0 && HYPRE_CheckError(status, HYPRE_ERROR_MEMORY);
    HYPRE_ClearAllErrors();
    if (out_of_memory) {
      release();
      Rcpp::stop("precond = \"boomeramg\": hypre ran out of memory while setting up the multigrid "
                 "hierarchy of a matrix of order %.0f with %.0f stored entries",
                 static_cast<double>(n), static_cast<double>(A.n_nonzero));
    }
    describe();
  }

  ~BoomerAMG() override { release(); }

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
  void release() {
    if (solver_ != nullptr) HYPRE_BoomerAMGDestroy(solver_);
    if (bij_ != nullptr) HYPRE_IJVectorDestroy(bij_);
    if (xij_ != nullptr) HYPRE_IJVectorDestroy(xij_);
    if (parcsr_ != nullptr) hypre_ParCSRMatrixDestroy(parcsr_);
    solver_ = nullptr;
    bij_ = xij_ = nullptr;
    parcsr_ = nullptr;
  }

  // hypre does not survive an allocation that fails (it goes on with a null
  // pointer), so the memory is checked before the set-up: the copy of A, a
  // hierarchy of operator complexity up to 4 with interpolations of at most
  // 4 entries a row, and the dense Gaussian elimination of the coarsest
  // level, which max_levels caps at n / 2^(max_levels - 1) rows at worst
  // (coarsening at least halves each level; it usually does better).
  void require_hierarchy_memory(const arma::sp_mat& A, int max_levels) {
    const double entry = sizeof(double) + sizeof(HYPRE_Int);
    const double rows = static_cast<double>(A.n_rows), entries = static_cast<double>(A.n_nonzero);
    const double coarsest = std::ceil(rows / std::ldexp(1.0, std::min(max_levels - 1, 60)));
    const double bytes = entry * (5.0 * entries + 2.0 * 4.0 * rows) + 8.0 * sizeof(double) * rows +
                         sizeof(double) * coarsest * coarsest;
    require_memory(bytes, "precond = \"boomeramg\" (multigrid hierarchy of a matrix of order " +
                              std::to_string(A.n_rows) + ", max_levels = " +
                              std::to_string(max_levels) + ")");
  }

  // A as hypre's single-process compressed rows, built in place: each row
  // with its diagonal entry first, where the smoothers look for it.
  void build_matrix(const arma::sp_mat& A) {
    HYPRE_BigInt starts[2] = {0, static_cast<HYPRE_BigInt>(n)};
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

  // Levels (their rows and stored entries), grid and operator complexity,
  // and the memory of the hierarchy:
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
      level_rows.push_back(static_cast<double>(hypre_ParCSRMatrixGlobalNumRows(As[l])));
      level_nonzeros.push_back(static_cast<double>(stored_entries(As[l])));
      rows += level_rows.back();
      entries += level_nonzeros.back();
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

#endif  // ITROVAX_HAVE_HYPRE

const char* const not_built =
    "precond = \"boomeramg\" needs hypre and MPI, and this build of Itrovax was installed without "
    "them; install them (on Debian: libhypre-dev, libopenmpi-dev and openmpi-bin) and reinstall "
    "Itrovax, or use another preconditioner";

}  // namespace

// hypre's set-up cannot be stopped from outside: the clock is read before
// and after it.
std::unique_ptr<BuiltPreconditioner> build_boomeramg(const arma::sp_mat& A, const Options& options,
                                                     const SetupClock& clock) {
#ifdef ITROVAX_HAVE_HYPRE
  clock.poll();
  clock.phase("setting up hypre's hierarchy");
  std::unique_ptr<BuiltPreconditioner> p(new BoomerAMG(A, options));
  clock.poll();
  return p;
#else
  (void)A;
  (void)options;
  (void)clock;
  Rcpp::stop(not_built);
#endif
}

// TRUE when the package was built with hypre and MPI.
bool boomeramg_available() {
#ifdef ITROVAX_HAVE_HYPRE
  return true;
#else
  return false;
#endif
}

// TRUE while MPI runs in this process (started here or by a launcher).
bool mpi_is_running() {
#ifdef ITROVAX_HAVE_HYPRE
  int initialized = 0, finalized = 0;
  MPI_Initialized(&initialized);
  MPI_Finalized(&finalized);
  return initialized && !finalized;
#else
  return false;
#endif
}

// Starts MPI and hypre for "boomeramg"; returns the number of environment
// variables that MPI's start-up set or changed and that were put back (-1
// when MPI was running already).
int start_boomeramg() {
#ifdef ITROVAX_HAVE_HYPRE
  return start_mpi();
#else
  Rcpp::stop(not_built);
#endif
}

}  // namespace itrovax
