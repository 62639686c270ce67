/*
 * itrovax-petsc: one solve of A x = b by PETSc's KSP under MPI.
 *
 *   mpirun -n P itrovax-petsc -options_file OPTIONS -itrovax_A FILE ...
 *
 * The options file sets the solver in PETSc's own options (-ksp_type,
 * -pc_type, ...) and the driver's stopping rules; the files come on the
 * command line, where the shell that starts the job has quoted them:
 *   -itrovax_A FILE, -itrovax_b FILE   the system in PETSc's binary format
 *   -itrovax_columns K                 b holds K right-hand sides, one vector
 *                                      after another (default 1)
 *   -itrovax_x0 FILE                   an initial guess (optional; K vectors)
 *   -itrovax_x FILE                    where x is written (K vectors)
 *   -itrovax_result FILE               the plain-text result
 *   -itrovax_residuals FILE            each residual as it is reached, after a
 *                                      line "column c" for each column (optional)
 *   -itrovax_tol T, -itrovax_atol A    stop at ||b - A x|| <= max(T ||b||, A),
 *                                      with ||b|| taken as 1 when b = 0
 *   -itrovax_stagnation BOOL           stop a frozen residual (default true)
 *   -itrovax_least_squares BOOL        A is m x n, and KSPLSQR solves
 *                                      min ||b - A x|| (default false)
 * MatLoad and VecLoad distribute the rows over the processes. The
 * preconditioner is set up once, and the K columns are solved one after
 * another with it by KSPSolve: PETSc 3.18's KSPMatSolve runs the same loop
 * for every KSP but its HPDDM block methods, and the loop keeps each
 * column's restarts and certificate below. The result file holds the
 * fields of the whole job, and those of each column after its line
 * "column c"; it is written last, through a temporary name, so that its
 * presence means that x is complete.
 *
 * When KSP's own test passes but the true residual ||b - A x|| misses the
 * threshold (the recurrence has drifted from it), KSPSolve runs again from
 * the iterate it returned, its threshold lowered by the factor it fell
 * short, until the true residual meets it, the method fails, a restart
 * gains nothing or the iterations are spent; the best iterate is kept.
 *
 * A least-squares job (m x n A of either shape, b of m entries, x and x0 of
 * n) runs KSPLSQR without a preconditioner, on the system as it is written
 * (any damping rows and column scaling are in A already), and stops it by
 * the rules of Paige and Saunders with their atol and btol both T:
 * "consistent" (KSP_CONVERGED_RTOL) when ||r|| <= T ||b|| + T ||A|| ||x||
 * or ||r|| <= A, "least squares" (KSP_CONVERGED_RTOL_NORMAL) when ||A'r||
 * <= T ||A|| ||r||, with ||r||, ||A'r|| and the Frobenius estimate ||A|| of
 * KSPLSQR's bidiagonalisation. The rule a run reports is then certified
 * with ||b - A x|| and ||A'(b - A x)|| recomputed; a run whose rule fails
 * goes on from its x with the tolerance lowered by the factor it fell
 * short (at least a hundredfold), until the rule holds, a run gains
 * nothing or the iterations are spent.
 */
#define _GNU_SOURCE
#include <petscksp.h>
#include <float.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>

#define PATH_LENGTH 4096

/* A stall is a residual frozen over the last max(50, 5% of the iterations
   of the run so far, 2 sqrt(n)) iterations: its largest and smallest value
   there differ by less than a millionth. The window is judged every eighth
   of its length. Slow progress is never taken for a stall. */
#define STALL_WINDOW 50
#define STALL_SPREAD 1e-6

/* Divergence: a residual ||b - A x|| / ||b|| that stays above
   DIVERGENCE_HEIGHT times max(1, its start) for DIVERGENCE_WINDOW
   iterations in a row has lost the digits of its iterate and does not
   come back (BiCGSTAB and CGS on convection-dominated matrices may peak
   far above their start and still converge, but not that far for that
   long); the solve stops there. */
#define DIVERGENCE_HEIGHT 1e10
#define DIVERGENCE_WINDOW 50

typedef enum { STOPPED_NONE, STOPPED_STAGNATION, STOPPED_DIVERGENCE } Stop;
static const char *stop_names[] = {"none", "stagnation", "divergence"};

typedef struct {
  PetscReal *norms;           /* every residual norm of every run, from its start */
  PetscReal *watched;         /* the measure the stall rule follows, one per norm */
  PetscInt   count, capacity;
  PetscInt   run_start;       /* the first entry of the current run */
  PetscInt   offset;          /* the iterations of the runs before this one */
  PetscInt   order;           /* n, for the stall window */
  PetscBool  stagnation;
  Stop       stopped;         /* the rule that ended the solve early */
  PetscReal  scale;           /* ||b||, 1 for b = 0 */
  PetscReal  bnorm;           /* ||b|| */
  PetscBool  least_squares;   /* KSPLSQR, stopped by the rules above */
  PetscReal  tol, atol;       /* its rules' tolerances in the current run */
  PetscInt   high;            /* iterations in a row above the divergence height */
  FILE      *residuals;       /* rank 0's live copy of the norms, or NULL */
  void      *default_test;
} Monitor;

static PetscErrorCode record(Monitor *m, PetscReal rnorm, PetscReal watched)
{
  PetscFunctionBeginUser;
  if (m->count == m->capacity) {
    m->capacity = 2 * m->capacity + 64;
    PetscCall(PetscRealloc(m->capacity * sizeof(PetscReal), &m->norms));
    PetscCall(PetscRealloc(m->capacity * sizeof(PetscReal), &m->watched));
  }
  m->watched[m->count] = watched;
  m->norms[m->count++] = rnorm;
  PetscFunctionReturn(0);
}

/* KSPLSQR's ||A'r|| and estimate of ||A||, taken as 0 before its first
   step (it reports -1 there: a zero b ends it at once). */
static PetscErrorCode lsqr_norms(KSP ksp, PetscReal *arnorm, PetscReal *anorm)
{
  PetscReal a, an;

  PetscFunctionBeginUser;
  PetscCall(KSPLSQRGetNorms(ksp, &a, &an));
  if (arnorm) *arnorm = PetscMax(a, 0.0);
  *anorm = PetscMax(an, 0.0);
  PetscFunctionReturn(0);
}

/* ||A'r|| / (||A|| ||r||), KSPLSQR's measure of a least-squares solution
   (0 for r = 0). */
static PetscErrorCode normal_measure(KSP ksp, PetscReal rnorm, PetscReal *measure, PetscReal *arnorm,
                                     PetscReal *anorm)
{
  PetscFunctionBeginUser;
  PetscCall(lsqr_norms(ksp, arnorm, anorm));
  *measure = rnorm > 0 && *anorm > 0 ? *arnorm / (*anorm * rnorm) : 0.0;
  PetscFunctionReturn(0);
}

static PetscBool stalled(const Monitor *m)
{
  PetscInt  seen = m->count - m->run_start - 1; /* iterations of this run */
  PetscInt  crossing = (PetscInt)PetscCeilReal(2.0 * PetscSqrtReal((PetscReal)m->order));
  PetscInt  window = PetscMax(PetscMax(STALL_WINDOW, seen / 20), crossing);
  PetscReal low, high;

  if (seen <= window || seen % PetscMax(window / 8, 1) != 0) return PETSC_FALSE;
  low = high = m->watched[m->count - 1];
  for (PetscInt k = m->count - window - 1; k < m->count; k++) {
    low = PetscMin(low, m->watched[k]);
    high = PetscMax(high, m->watched[k]);
  }
  /* (a NaN norm is never frozen) */
  return (PetscBool)(low > 0 && high <= low * (1.0 + STALL_SPREAD));
}

/* The residual norm of every iteration, from the start. Being a monitor, it
   also keeps Richardson from its fused sweeps, which skip the convergence
   test (SOR's would run all maxit sweeps). */
static PetscErrorCode monitor(KSP ksp, PetscInt it, PetscReal rnorm, void *ctx)
{
  Monitor  *m = (Monitor *)ctx;
  PetscReal watched = rnorm, measure, arnorm, anorm;

  PetscFunctionBeginUser;
  /* a least-squares residual levels off at ||r*||: the stall rule follows
     the smaller of ||r|| / ||b|| and ||A'r|| / (||A|| ||r||), as the local
     methods' does */
  if (m->least_squares) {
    watched = rnorm / m->scale;
    /* (||A'r|| is known from the first step on) */
    if (it > 0) {
      PetscCall(normal_measure(ksp, rnorm, &measure, &arnorm, &anorm));
      watched = PetscMin(watched, measure);
    }
  }
  PetscCall(record(m, rnorm, watched));
  /* (R shows a least-squares solve's measure, scaled back by ||b||) */
  if (m->residuals) {
    fprintf(m->residuals, "%lld %.17g\n", (long long)(m->offset + it),
            (double)(m->least_squares ? watched * m->scale : rnorm));
    fflush(m->residuals);
  }
  PetscFunctionReturn(0);
}

/* PETSc's own test, then the divergence and stall rules on the norms the
   monitor recorded; the start is that of the whole solve, restarts
   included. */
static PetscErrorCode converged(KSP ksp, PetscInt it, PetscReal rnorm, KSPConvergedReason *reason,
                                void *ctx)
{
  Monitor  *m = (Monitor *)ctx;
  PetscReal start = m->count > 0 ? m->norms[0] / m->scale : rnorm / m->scale;

  PetscFunctionBeginUser;
  if (m->least_squares) {
    PetscReal measure, arnorm, anorm, xnorm;
    Vec       xk;
    PetscCall(normal_measure(ksp, rnorm, &measure, &arnorm, &anorm));
    PetscCall(KSPGetSolution(ksp, &xk));
    PetscCall(VecNorm(xk, NORM_2, &xnorm));
    *reason = KSP_CONVERGED_ITERATING;
    if (rnorm <= m->tol * m->bnorm + m->tol * anorm * xnorm || rnorm <= m->atol)
      *reason = KSP_CONVERGED_RTOL;
    else if (it > 0 && measure <= m->tol) *reason = KSP_CONVERGED_RTOL_NORMAL;
  } else PetscCall(KSPConvergedDefault(ksp, it, rnorm, reason, m->default_test));
  if (*reason != KSP_CONVERGED_ITERATING) PetscFunctionReturn(0);
  m->high = rnorm / m->scale > DIVERGENCE_HEIGHT * PetscMax(1.0, start) ? m->high + 1 : 0;
  if (m->high >= DIVERGENCE_WINDOW) {
    m->stopped = STOPPED_DIVERGENCE;
    *reason = KSP_DIVERGED_DTOL;
  } else if (m->stagnation && it > 0 && stalled(m)) {
    m->stopped = STOPPED_STAGNATION;
    *reason = KSP_DIVERGED_BREAKDOWN;
  }
  PetscFunctionReturn(0);
}

static PetscErrorCode load_vector(const char *path, Vec v)
{
  PetscViewer viewer;

  PetscFunctionBeginUser;
  PetscCall(PetscViewerBinaryOpen(PETSC_COMM_WORLD, path, FILE_MODE_READ, &viewer));
  PetscCall(VecLoad(v, viewer));
  PetscCall(PetscViewerDestroy(&viewer));
  PetscFunctionReturn(0);
}

static PetscErrorCode required_path(const char *option, char *path)
{
  PetscBool given;

  PetscFunctionBeginUser;
  PetscCall(PetscOptionsGetString(NULL, NULL, option, path, PATH_LENGTH, &given));
  PetscCheck(given, PETSC_COMM_WORLD, PETSC_ERR_USER, "itrovax-petsc: option %s is missing", option);
  PetscFunctionReturn(0);
}

/* ||b - A x||, with r as the work vector. */
static PetscErrorCode true_residual(Mat A, Vec b, Vec x, Vec r, PetscReal *rnorm)
{
  PetscFunctionBeginUser;
  PetscCall(MatMult(A, x, r));
  PetscCall(VecAYPX(r, -1.0, b));
  PetscCall(VecNorm(r, NORM_2, rnorm));
  PetscFunctionReturn(0);
}

/* The largest resident set of this process so far, in bytes. */
static double peak_memory(void)
{
  struct rusage usage;
  if (getrusage(RUSAGE_SELF, &usage) != 0) return -1.0;
  return 1024.0 * (double)usage.ru_maxrss;
}

/* The options that PETSc was given and nothing read, on one line. */
static void write_unused(FILE *out)
{
  PetscInt N = 0;
  char   **names = NULL, **values = NULL;

  fprintf(out, "unused");
  if (PetscOptionsLeftGet(NULL, &N, &names, &values) == 0) {
    for (PetscInt k = 0; k < N; k++) fprintf(out, " -%s", names[k]);
    PetscOptionsLeftRestore(NULL, &N, &names, &values);
  }
  fprintf(out, "\n");
}

/* The rule a least-squares run reports, checked with r = b - A x and A'r
   recomputed: whether it holds, the factor by which its measure missed the
   threshold, and the recomputed ||r|| and ||A'r|| / (||A|| ||r||). */
static PetscErrorCode certify_least_squares(KSP ksp, Mat A, Vec b, Vec x, Vec r, Vec s,
                                            KSPConvergedReason reason, PetscReal tol, PetscReal atol,
                                            PetscReal bnorm, PetscBool *holds, PetscReal *shortfall,
                                            PetscReal *rnorm, PetscReal *normal, PetscReal *arnorm,
                                            PetscReal *anorm)
{
  PetscReal xnorm, bound;

  PetscFunctionBeginUser;
  PetscCall(true_residual(A, b, x, r, rnorm));
  PetscCall(MatMultTranspose(A, r, s));
  PetscCall(VecNorm(s, NORM_2, arnorm));
  PetscCall(VecNorm(x, NORM_2, &xnorm));
  PetscCall(lsqr_norms(ksp, NULL, anorm));
  *normal = *rnorm > 0 && *anorm > 0 ? *arnorm / (*anorm * *rnorm) : 0.0;
  *holds = PETSC_FALSE;
  *shortfall = 1.0;
  if (reason == KSP_CONVERGED_RTOL) {
    bound = PetscMax(tol * bnorm + tol * *anorm * xnorm, atol);
    *holds = (PetscBool)(*rnorm <= bound);
    *shortfall = *rnorm > 0 ? bound / *rnorm : 1.0;
  } else if (reason == KSP_CONVERGED_RTOL_NORMAL) {
    *holds = (PetscBool)(*normal <= tol);
    *shortfall = *normal > 0 ? tol / *normal : 1.0;
  }
  PetscFunctionReturn(0);
}

/* One column's solve from the x it holds, with the restarts described at
   the top; its fields go to out (rank 0's, NULL elsewhere). s is a work
   vector of x's length, for a least-squares job. */
static PetscErrorCode solve_column(KSP ksp, Mat A, Vec b, Vec x, Vec r, Vec s, Vec xbest, Monitor *m,
                                   PetscReal tol, PetscReal atol, PetscBool nonzero_start,
                                   PetscInt maxit, KSPConvergedReason *last, FILE *out)
{
  PetscReal          bnorm, rnorm, best, threshold, target;
  PetscReal          normal = 0, arnorm = 0, anorm = 0, shortfall = 1;
  PetscReal          best_normal = PETSC_MAX_REAL, best_arnorm = 0, best_anorm = 0;
  PetscInt           its, budget, segments = 0, capacity = 0, total = 0, *segment_its = NULL;
  KSPConvergedReason reason = KSP_CONVERGED_ITERATING, best_reason = KSP_CONVERGED_ITERATING;
  PetscBool          holds = PETSC_FALSE, gained;
  PetscLogDouble     t0, t1;

  PetscFunctionBeginUser;
  PetscCall(PetscTime(&t0));
  /* the local rule: ||b - A x|| <= max(tol ||b||, atol), ||b|| = 1 for b = 0 */
  PetscCall(VecNorm(b, NORM_2, &bnorm));
  threshold = PetscMax(tol * (bnorm > 0 ? bnorm : 1.0), atol);
  m->scale = bnorm > 0 ? bnorm : 1.0;
  m->bnorm = bnorm;
  m->tol = tol;
  m->atol = atol;
  m->count = 0;
  m->stopped = STOPPED_NONE;
  PetscCall(true_residual(A, b, x, r, &best));
  PetscCall(VecCopy(x, xbest));
  budget = maxit;
  target = threshold;
  for (;;) {
    m->run_start = m->count;
    m->offset = total;
    m->high = 0;
    /* an absolute threshold: rtol 0 (a least-squares run applies its own rules) */
    PetscCall(KSPSetTolerances(ksp, 0.0, target, PETSC_DEFAULT, budget));
    PetscCall(KSPSetInitialGuessNonzero(ksp, (PetscBool)(nonzero_start || segments > 0)));
    PetscCall(KSPSolve(ksp, b, x));
    PetscCall(KSPGetIterationNumber(ksp, &its));
    PetscCall(KSPGetConvergedReason(ksp, &reason));
    if (segments == capacity) {
      capacity = 2 * capacity + 4;
      PetscCall(PetscRealloc(capacity * sizeof(PetscInt), &segment_its));
    }
    segment_its[segments++] = its;
    total += its;
    budget -= its;
    if (m->least_squares) {
      PetscCall(certify_least_squares(ksp, A, b, x, r, s, reason, tol, atol, bnorm, &holds, &shortfall,
                                      &rnorm, &normal, &arnorm, &anorm));
      gained = (PetscBool)(segments == 1 || rnorm < best || normal < best_normal);
    } else {
      PetscCall(true_residual(A, b, x, r, &rnorm));
      gained = (PetscBool)(segments == 1 || rnorm < best);
      holds = (PetscBool)(rnorm <= threshold);
    }
    if (gained) {
      PetscCall(VecCopy(x, xbest));
      best = rnorm;
      best_normal = normal;
      best_arnorm = arnorm;
      best_anorm = anorm;
      best_reason = reason;
    }
    /* KSP_CONVERGED_ITS is a run of all maxit iterations without a test */
    if (reason <= 0 || reason == KSP_CONVERGED_ITS || holds || budget <= 0 || !gained) break;
    if (m->least_squares) m->tol = PetscMax(m->tol * PetscMin(shortfall, 1e-2), DBL_EPSILON);
    else target = PetscMax(target * threshold / rnorm, DBL_MIN);
  }
  PetscCall(VecCopy(xbest, x));
  /* the best run's outcome (the last one's when it gained) */
  if (m->least_squares) reason = best_reason;
  PetscCall(PetscTime(&t1));
  if (out) {
    fprintf(out, "iterations %lld\n", (long long)total);
    fprintf(out, "segments");
    for (PetscInt k = 0; k < segments; k++) fprintf(out, " %lld", (long long)segment_its[k]);
    fprintf(out, "\nreason %d %s\n", (int)reason, KSPConvergedReasons[reason]);
    fprintf(out, "stopped %s\n", stop_names[m->stopped]);
    fprintf(out, "rhs_norm %.17g\n", (double)bnorm);
    fprintf(out, "true_residual_norm %.17g\n", (double)best);
    if (m->least_squares)
      fprintf(out, "normal_residual %.17g\narnorm %.17g\nanorm %.17g\n", (double)best_normal,
              (double)best_arnorm, (double)best_anorm);
    fprintf(out, "solve_time %.6f\n", t1 - t0);
    fprintf(out, "history");
    for (PetscInt k = 0; k < m->count; k++) fprintf(out, " %.17g", (double)m->norms[k]);
    fprintf(out, "\n");
  }
  *last = reason;
  PetscCall(PetscFree(segment_its));
  PetscFunctionReturn(0);
}

int main(int argc, char **argv)
{
  char               path_A[PATH_LENGTH], path_b[PATH_LENGTH], path_x0[PATH_LENGTH];
  char               path_x[PATH_LENGTH], path_result[PATH_LENGTH], path_partial[PATH_LENGTH + 8];
  char               path_residuals[PATH_LENGTH];
  PetscBool          has_x0, has_residuals;
  PetscReal          tol = 1e-6, atol = 0.0;
  PetscInt           maxit, n, columns = 1;
  Monitor            m = {NULL, NULL, 0, 0, 0, 0, 0, PETSC_TRUE, STOPPED_NONE, 1.0, 0.0, PETSC_FALSE, 0.0, 0.0,
                          0, NULL, NULL};
  PetscMPIInt        size, rank;
  Mat                A;
  Vec                b, x, r, s = NULL, xbest;
  KSP                ksp;
  KSPConvergedReason reason = KSP_CONVERGED_ITERATING;
  PetscViewer        viewer, b_viewer, x0_viewer = NULL, x_viewer;
  PetscLogDouble     t0, t1, t2, t3;
  char              *column_text = NULL;
  size_t             column_length = 0;
  FILE              *column_out = NULL;

  PetscCall(PetscInitialize(&argc, &argv, NULL, "itrovax-petsc: KSP solves of A x = b\n"));
  PetscCallMPI(MPI_Comm_size(PETSC_COMM_WORLD, &size));
  PetscCallMPI(MPI_Comm_rank(PETSC_COMM_WORLD, &rank));
  PetscCall(required_path("-itrovax_A", path_A));
  PetscCall(required_path("-itrovax_b", path_b));
  PetscCall(required_path("-itrovax_x", path_x));
  PetscCall(required_path("-itrovax_result", path_result));
  PetscCall(PetscOptionsGetString(NULL, NULL, "-itrovax_x0", path_x0, PATH_LENGTH, &has_x0));
  PetscCall(PetscOptionsGetString(NULL, NULL, "-itrovax_residuals", path_residuals, PATH_LENGTH, &has_residuals));
  PetscCall(PetscOptionsGetReal(NULL, NULL, "-itrovax_tol", &tol, NULL));
  PetscCall(PetscOptionsGetReal(NULL, NULL, "-itrovax_atol", &atol, NULL));
  PetscCall(PetscOptionsGetInt(NULL, NULL, "-itrovax_columns", &columns, NULL));
  PetscCheck(columns >= 1, PETSC_COMM_WORLD, PETSC_ERR_USER, "itrovax-petsc: -itrovax_columns must be at least 1");
  PetscCall(PetscOptionsGetBool(NULL, NULL, "-itrovax_stagnation", &m.stagnation, NULL));
  PetscCall(PetscOptionsGetBool(NULL, NULL, "-itrovax_least_squares", &m.least_squares, NULL));
  if (rank == 0 && has_residuals) {
    m.residuals = fopen(path_residuals, "w");
    PetscCheck(m.residuals, PETSC_COMM_SELF, PETSC_ERR_FILE_OPEN, "itrovax-petsc: cannot write %s", path_residuals);
  }

  PetscCall(PetscTime(&t0));
  PetscCall(PetscPrintf(PETSC_COMM_WORLD, "itrovax-petsc: reading %s on %d processes\n", path_A, size));
  PetscCall(MatCreate(PETSC_COMM_WORLD, &A));
  PetscCall(MatSetType(A, MATAIJ));
  PetscCall(PetscViewerBinaryOpen(PETSC_COMM_WORLD, path_A, FILE_MODE_READ, &viewer));
  PetscCall(MatLoad(A, viewer));
  PetscCall(PetscViewerDestroy(&viewer));
  /* n unknowns: the columns of A; x is of n entries, b of A's rows */
  PetscCall(MatGetSize(A, NULL, &n));
  m.order = n;
  PetscCall(MatCreateVecs(A, &x, &b));
  PetscCall(VecDuplicate(b, &r));
  PetscCall(VecDuplicate(x, &xbest));
  if (m.least_squares) PetscCall(VecDuplicate(x, &s));
  PetscCall(PetscViewerBinaryOpen(PETSC_COMM_WORLD, path_b, FILE_MODE_READ, &b_viewer));
  if (has_x0) PetscCall(PetscViewerBinaryOpen(PETSC_COMM_WORLD, path_x0, FILE_MODE_READ, &x0_viewer));

  PetscCall(KSPCreate(PETSC_COMM_WORLD, &ksp));
  PetscCall(KSPSetOperators(ksp, A, A));
  PetscCall(KSPSetFromOptions(ksp));
  PetscCall(KSPGetTolerances(ksp, NULL, NULL, NULL, &maxit));
  PetscCall(KSPMonitorSet(ksp, monitor, &m, NULL));
  PetscCall(KSPConvergedDefaultCreate(&m.default_test));
  PetscCall(KSPSetConvergenceTest(ksp, converged, &m, NULL));
  PetscCall(PetscTime(&t1));
  PetscCall(PetscPrintf(PETSC_COMM_WORLD, "itrovax-petsc: setting up %s\n", path_A));
  PetscCall(KSPSetUp(ksp));
  PetscCall(PetscTime(&t2));
  PetscCall(PetscPrintf(PETSC_COMM_WORLD, "itrovax-petsc: solving\n"));
  PetscCall(PetscViewerBinaryOpen(PETSC_COMM_WORLD, path_x, FILE_MODE_WRITE, &x_viewer));
  PetscCall(PetscViewerBinarySetSkipInfo(x_viewer, PETSC_TRUE));
  if (rank == 0) {
    column_out = open_memstream(&column_text, &column_length);
    PetscCheck(column_out, PETSC_COMM_SELF, PETSC_ERR_MEM, "itrovax-petsc: no memory for the results");
  }
  for (PetscInt c = 0; c < columns; c++) {
    PetscCall(VecLoad(b, b_viewer));
    if (has_x0) PetscCall(VecLoad(x, x0_viewer));
    else PetscCall(VecSet(x, 0.0));
    if (column_out) fprintf(column_out, "column %lld\n", (long long)(c + 1));
    /* the live residuals mark where each column's begin */
    if (m.residuals) {
      fprintf(m.residuals, "column %lld\n", (long long)(c + 1));
      fflush(m.residuals);
    }
    PetscCall(solve_column(ksp, A, b, x, r, s, xbest, &m, tol, atol, has_x0, maxit, &reason, column_out));
    PetscCall(VecView(x, x_viewer));
  }
  PetscCall(PetscViewerDestroy(&x_viewer));
  PetscCall(PetscViewerDestroy(&b_viewer));
  if (x0_viewer) PetscCall(PetscViewerDestroy(&x0_viewer));
  if (column_out) fclose(column_out);
  PetscCall(PetscTime(&t3));

  double memory = peak_memory(), *memories = NULL;
  int    cpu = sched_getcpu(), *cpus = NULL;
  if (rank == 0) PetscCall(PetscMalloc1(size, &memories));
  if (rank == 0) PetscCall(PetscMalloc1(size, &cpus));
  PetscCallMPI(MPI_Gather(&memory, 1, MPI_DOUBLE, memories, 1, MPI_DOUBLE, 0, PETSC_COMM_WORLD));
  PetscCallMPI(MPI_Gather(&cpu, 1, MPI_INT, cpus, 1, MPI_INT, 0, PETSC_COMM_WORLD));

  if (rank == 0) {
    const char *ksp_type, *pc_type;
    PC          pc;
    KSPNormType norm_type;
    PCSide      side;
    PetscCall(KSPGetType(ksp, &ksp_type));
    PetscCall(KSPGetPC(ksp, &pc));
    PetscCall(PCGetType(pc, &pc_type));
    PetscCall(KSPGetNormType(ksp, &norm_type));
    PetscCall(KSPGetPCSide(ksp, &side));
    PetscCall(PetscSNPrintf(path_partial, sizeof(path_partial), "%s.part", path_result));
    FILE *out = fopen(path_partial, "w");
    PetscCheck(out, PETSC_COMM_SELF, PETSC_ERR_FILE_OPEN, "itrovax-petsc: cannot write %s", path_partial);
    fprintf(out, "processes %d\n", (int)size);
    fprintf(out, "n %lld\n", (long long)n);
    fprintf(out, "ksp_type %s\npc_type %s\n", ksp_type, pc_type);
    fprintf(out, "norm_type %s\npc_side %s\n", KSPNormTypes[norm_type], PCSides[side]);
    fprintf(out, "load_time %.6f\nsetup_time %.6f\nsolves_time %.6f\n", t1 - t0, t2 - t1, t3 - t2);
    fprintf(out, "peak_memory");
    for (int p = 0; p < size; p++) fprintf(out, " %.0f", memories[p]);
    fprintf(out, "\ncpus");
    for (int p = 0; p < size; p++) fprintf(out, " %d", cpus[p]);
    fprintf(out, "\n");
    write_unused(out);
    fprintf(out, "columns %lld\n", (long long)columns);
    fwrite(column_text, 1, column_length, out);
    fprintf(out, "end\n");
    PetscCheck(fclose(out) == 0, PETSC_COMM_SELF, PETSC_ERR_FILE_WRITE, "itrovax-petsc: cannot write %s", path_partial);
    PetscCheck(rename(path_partial, path_result) == 0, PETSC_COMM_SELF, PETSC_ERR_FILE_WRITE,
               "itrovax-petsc: cannot write %s", path_result);
    PetscCall(PetscFree(memories));
    PetscCall(PetscFree(cpus));
    free(column_text);
  }
  PetscCall(PetscPrintf(PETSC_COMM_WORLD, "itrovax-petsc: %s (the last of %lld columns)\n",
                        KSPConvergedReasons[reason], (long long)columns));

  if (m.residuals) fclose(m.residuals);
  PetscCall(PetscFree(m.norms));
  PetscCall(PetscFree(m.watched));
  PetscCall(KSPConvergedDefaultDestroy(m.default_test));
  PetscCall(KSPDestroy(&ksp));
  PetscCall(VecDestroy(&r));
  if (s) PetscCall(VecDestroy(&s));
  PetscCall(VecDestroy(&x));
  PetscCall(VecDestroy(&xbest));
  PetscCall(VecDestroy(&b));
  PetscCall(MatDestroy(&A));
  PetscCall(PetscFinalize());
  return 0;
}
