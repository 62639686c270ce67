/*
 * itrovax-petsc: one solve of A x = b by PETSc's KSP under MPI.
 *
 *   mpirun -n P itrovax-petsc -options_file DIR/options
 *
 * The options file names the files and sets the solver in PETSc's own
 * options (-ksp_type, -pc_type, ...), plus these of the driver:
 *   -itrovax_A FILE, -itrovax_b FILE   the system in PETSc's binary format
 *   -itrovax_x0 FILE                   an initial guess (optional)
 *   -itrovax_x FILE                    where x is written
 *   -itrovax_result FILE               the plain-text result
 *   -itrovax_tol T, -itrovax_atol A    stop at ||b - A x|| <= max(T ||b||, A),
 *                                      with ||b|| taken as 1 when b = 0
 * MatLoad and VecLoad distribute the rows over the processes. The result
 * file is written last, through a temporary name, so that its presence
 * means that x is complete.
 */
#include <petscksp.h>
#include <stdio.h>
#include <sys/resource.h>

#define PATH_LENGTH 4096

typedef struct {
  PetscReal *norms;
  PetscInt   count, capacity;
} History;

/* The residual norm of every iteration, from the start. Being a monitor, it
   also keeps Richardson from its fused sweeps, which skip the convergence
   test (SOR's would run all maxit sweeps). */
static PetscErrorCode record_history(KSP ksp, PetscInt it, PetscReal rnorm, void *ctx)
{
  History *history = (History *)ctx;

  PetscFunctionBeginUser;
  (void)ksp;
  (void)it;
  if (history->count == history->capacity) {
    history->capacity = 2 * history->capacity + 64;
    PetscCall(PetscRealloc(history->capacity * sizeof(PetscReal), &history->norms));
  }
  history->norms[history->count++] = rnorm;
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

/* The largest resident set of this process so far, in bytes. */
static double peak_memory(void)
{
  struct rusage usage;
  if (getrusage(RUSAGE_SELF, &usage) != 0) return -1.0;
  return 1024.0 * (double)usage.ru_maxrss;
}

int main(int argc, char **argv)
{
  char               path_A[PATH_LENGTH], path_b[PATH_LENGTH], path_x0[PATH_LENGTH];
  char               path_x[PATH_LENGTH], path_result[PATH_LENGTH], path_partial[PATH_LENGTH + 8];
  PetscBool          has_x0;
  PetscReal          tol = 1e-6, atol = 0.0, bnorm, rnorm, threshold;
  PetscInt           its, maxit, n;
  History            history = {NULL, 0, 0};
  PetscMPIInt        size, rank;
  Mat                A;
  Vec                b, x, r;
  KSP                ksp;
  KSPConvergedReason reason;
  PetscViewer        viewer;
  PetscLogDouble     t0, t1, t2, t3;

  PetscCall(PetscInitialize(&argc, &argv, NULL, "itrovax-petsc: one KSP solve of A x = b\n"));
  PetscCallMPI(MPI_Comm_size(PETSC_COMM_WORLD, &size));
  PetscCallMPI(MPI_Comm_rank(PETSC_COMM_WORLD, &rank));
  PetscCall(required_path("-itrovax_A", path_A));
  PetscCall(required_path("-itrovax_b", path_b));
  PetscCall(required_path("-itrovax_x", path_x));
  PetscCall(required_path("-itrovax_result", path_result));
  PetscCall(PetscOptionsGetString(NULL, NULL, "-itrovax_x0", path_x0, PATH_LENGTH, &has_x0));
  PetscCall(PetscOptionsGetReal(NULL, NULL, "-itrovax_tol", &tol, NULL));
  PetscCall(PetscOptionsGetReal(NULL, NULL, "-itrovax_atol", &atol, NULL));

  PetscCall(PetscTime(&t0));
  PetscCall(PetscPrintf(PETSC_COMM_WORLD, "itrovax-petsc: reading %s on %d processes\n", path_A, size));
  PetscCall(MatCreate(PETSC_COMM_WORLD, &A));
  PetscCall(MatSetType(A, MATAIJ));
  PetscCall(PetscViewerBinaryOpen(PETSC_COMM_WORLD, path_A, FILE_MODE_READ, &viewer));
  PetscCall(MatLoad(A, viewer));
  PetscCall(PetscViewerDestroy(&viewer));
  PetscCall(MatGetSize(A, &n, NULL));
  PetscCall(MatCreateVecs(A, &x, &b));
  PetscCall(load_vector(path_b, b));
  PetscCall(VecDuplicate(b, &r));
  if (has_x0) PetscCall(load_vector(path_x0, x));
  else PetscCall(VecSet(x, 0.0));

  /* the local rule: ||b - A x|| <= max(tol ||b||, atol), ||b|| = 1 for b = 0 */
  PetscCall(VecNorm(b, NORM_2, &bnorm));
  threshold = PetscMax(tol * (bnorm > 0 ? bnorm : 1.0), atol);

  PetscCall(KSPCreate(PETSC_COMM_WORLD, &ksp));
  PetscCall(KSPSetOperators(ksp, A, A));
  PetscCall(KSPSetFromOptions(ksp));
  PetscCall(KSPGetTolerances(ksp, NULL, NULL, NULL, &maxit));
  PetscCall(KSPSetTolerances(ksp, tol, bnorm > 0 ? atol : threshold, PETSC_DEFAULT, maxit));
  PetscCall(KSPSetInitialGuessNonzero(ksp, has_x0));
  PetscCall(KSPMonitorSet(ksp, record_history, &history, NULL));
  PetscCall(PetscTime(&t1));
  PetscCall(PetscPrintf(PETSC_COMM_WORLD, "itrovax-petsc: setting up %s\n", path_A));
  PetscCall(KSPSetUp(ksp));
  PetscCall(PetscTime(&t2));
  PetscCall(PetscPrintf(PETSC_COMM_WORLD, "itrovax-petsc: solving\n"));
  PetscCall(KSPSolve(ksp, b, x));
  PetscCall(PetscTime(&t3));
  PetscCall(KSPGetIterationNumber(ksp, &its));
  PetscCall(KSPGetConvergedReason(ksp, &reason));

  PetscCall(MatMult(A, x, r));
  PetscCall(VecAYPX(r, -1.0, b));
  PetscCall(VecNorm(r, NORM_2, &rnorm));

  PetscCall(PetscViewerBinaryOpen(PETSC_COMM_WORLD, path_x, FILE_MODE_WRITE, &viewer));
  PetscCall(PetscViewerBinarySetSkipInfo(viewer, PETSC_TRUE));
  PetscCall(VecView(x, viewer));
  PetscCall(PetscViewerDestroy(&viewer));

  double  memory = peak_memory(), *memories = NULL;
  if (rank == 0) PetscCall(PetscMalloc1(size, &memories));
  PetscCallMPI(MPI_Gather(&memory, 1, MPI_DOUBLE, memories, 1, MPI_DOUBLE, 0, PETSC_COMM_WORLD));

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
    fprintf(out, "iterations %lld\n", (long long)its);
    fprintf(out, "reason %d %s\n", (int)reason, KSPConvergedReasons[reason]);
    fprintf(out, "rhs_norm %.17g\n", (double)bnorm);
    fprintf(out, "true_residual_norm %.17g\n", (double)rnorm);
    fprintf(out, "load_time %.6f\nsetup_time %.6f\nsolve_time %.6f\n", t1 - t0, t2 - t1, t3 - t2);
    fprintf(out, "peak_memory");
    for (int p = 0; p < size; p++) fprintf(out, " %.0f", memories[p]);
    fprintf(out, "\nhistory");
    for (PetscInt k = 0; k < history.count; k++) fprintf(out, " %.17g", (double)history.norms[k]);
    fprintf(out, "\nend\n");
    PetscCheck(fclose(out) == 0, PETSC_COMM_SELF, PETSC_ERR_FILE_WRITE, "itrovax-petsc: cannot write %s", path_partial);
    PetscCheck(rename(path_partial, path_result) == 0, PETSC_COMM_SELF, PETSC_ERR_FILE_WRITE,
               "itrovax-petsc: cannot write %s", path_result);
    PetscCall(PetscFree(memories));
  }
  PetscCall(PetscPrintf(PETSC_COMM_WORLD, "itrovax-petsc: %s after %lld iterations\n",
                        KSPConvergedReasons[reason], (long long)its));

  PetscCall(PetscFree(history.norms));
  PetscCall(KSPDestroy(&ksp));
  PetscCall(VecDestroy(&r));
  PetscCall(VecDestroy(&x));
  PetscCall(VecDestroy(&b));
  PetscCall(MatDestroy(&A));
  PetscCall(PetscFinalize());
  return 0;
}
