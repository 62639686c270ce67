#' Hand a solve to a cluster as an MPI job
#'
#' \code{mpi_job()} writes everything a PETSc solve of \eqn{A x = b} needs
#' into \code{dir}: the system in PETSc's binary format, PETSc's options and
#' a shell script \code{run.sh} that a scheduler takes (\code{sbatch
#' dir/run.sh}) or that runs anywhere (\code{bash dir/run.sh}).
#' \code{read_mpi_job()} reads the finished job back as the \code{"isolve"}
#' object of \code{\link{isolve}}, certified from \eqn{\|b - A x\|_2}.
#'
#' @param A the system matrix, checked as by \code{isolve()}, or the path of
#'   a PETSc binary matrix file written elsewhere: a matrix too large for R
#'   then never passes through it.
#' @param b the right-hand side, a numeric vector, or the path of a PETSc
#'   binary vector file; several right-hand sides as a matrix of \eqn{k}
#'   columns, or a file of \eqn{k} vectors one after another. The job sets
#'   up the preconditioner once and solves the columns one after another
#'   with it (PETSc's KSPMatSolve does the same for its methods but the
#'   block methods of HPDDM), and writes x as a file of \eqn{k} vectors;
#'   the result has one value per column, as a local solve's.
#' @param method,precond,x0,tol,atol,maxiter,omega,sweep,restart,bounds as
#'   for \code{\link{isolve}}, mapped to PETSc as \code{\link{mpi_engine}}
#'   tabulates; \code{x0} may also be the path of a PETSc vector file.
#' @param dir the job's directory, created if needed; its path may not hold
#'   a newline. The files of an earlier job there (\code{A.petsc},
#'   \code{b.petsc}, \code{x0.petsc}, \code{options}, \code{run.sh},
#'   \code{job.rds} and the results) are replaced, with a message naming
#'   them; an input of this job stored there under one of those names is an
#'   error, never overwritten.
#' @param np the number of MPI processes.
#' @param launcher,launcher_args,hosts,oversubscribe,petsc_options as for
#'   \code{\link{mpi_engine}}: how \code{run.sh} starts the driver.
#' @return \code{mpi_job} returns the path of \code{run.sh} invisibly.
#'   \code{read_mpi_job} returns an object of class \code{"isolve"}, as
#'   \code{isolve(..., engine = mpi_engine())} does. When \code{A} or
#'   \code{b} were given as files that cannot be read back here,
#'   \code{converged} rests on the driver's own \eqn{\|b - A x\|_2}, with a
#'   warning saying so, and \code{residual_vector} is \code{NULL}.
#' @details \code{run.sh} changes to \code{dir} and runs \code{launcher -n
#'   np ... itrovax-petsc -options_file dir/options -itrovax_A ...}, with
#'   every path quoted for the shell; its output goes to \code{dir/log}, and
#'   it writes the launcher's exit status to \code{dir/exit_status}. The
#'   driver writes \code{x.petsc} and then \code{result.txt}: the
#'   iterations of each run of the method (its restarts), PETSc's converged
#'   reason, the residual history, the times, the processes, their peak
#'   memory and CPUs, \eqn{\|b - A x\|_2} and the unused options.
#'   \code{read_mpi_job()} checks every field, and reports a failed job by its
#'   exit status and the last lines of its log. The paths are absolute, so
#'   the directory must be visible at the same path where the job runs, and
#'   the installed driver (\code{system.file("bin", "itrovax-petsc", package
#'   = "Itrovax")}) too. \code{A}, \code{b} and \code{x0} given as files
#'   are checked by their headers: \code{A} square, the others of its
#'   length.
#' @seealso \code{\link{mpi_engine}} to run the same job from R and wait
#'   for it.
#' @examples
#' if (petsc_available()) {
#'   n <- 200
#'   A <- Matrix::bandSparse(n, k = -1:1, diagonals = list(rep(-1, n - 1),
#'                           rep(2.5, n), rep(-1, n - 1)))
#'   dir <- file.path(tempdir(), "job")
#'   script <- mpi_job(A, rep(1, n), "cg", precond = "jacobi", dir = dir, np = 2)
#'   system2("bash", script)
#'   fit <- read_mpi_job(dir)
#'   print(fit)
#'   unlink(dir, recursive = TRUE)
#' }
#' @export
mpi_job <- function(A, b, method = "cg", precond = "none", x0 = NULL, tol = 1e-6,
                    maxiter = 1000, omega = 1, sweep = "forward", restart = 20, bounds = NULL,
                    atol = 0, dir, np = 4, launcher = "mpirun", launcher_args = character(),
                    hosts = NULL, oversubscribe = FALSE, petsc_options = character()) {
  supplied <- c(omega = !missing(omega), sweep = !missing(sweep), restart = !missing(restart),
                bounds = !missing(bounds))
  engine <- mpi_engine(np, hosts, launcher, launcher_args, oversubscribe, petsc_options)
  if (missing(dir) || !is.character(dir) || length(dir) != 1L || is.na(dir) || !nzchar(dir))
    fail("'dir' must be the path of the job's directory")
  prepared <- prepare_job(A, b, method, precond, x0, tol, atol, maxiter, omega, sweep, restart,
                      bounds, supplied)
  prepared$call <- match.call()
  driver <- petsc_driver()
  check_job_path(dir, "the job's directory")
  if (!dir.exists(dir) && !dir.create(dir, recursive = TRUE, showWarnings = FALSE))
    fail("cannot create the job's directory '", dir, "'")
  dir <- normalizePath(dir)
  write_job(prepared, dir, engine, driver, private = FALSE)
  invisible(file.path(dir, "run.sh"))
}

#' @rdname mpi_job
#' @export
read_mpi_job <- function(dir) {
  if (!is.character(dir) || length(dir) != 1L || is.na(dir) ||
      !file.exists(file.path(dir, "job.rds")))
    fail("'dir' must be a directory written by mpi_job()")
  prepared <- readRDS(file.path(dir, "job.rds"))
  result <- read_result(dir, prepared)
  system <- reread_system(prepared)
  job_fit(prepared, result, system, prepared$call, prepared$engine)
}

# A and b of a job given as files, read back for the certificate; NULL for
# one that cannot be read here.
reread_system <- function(prepared) {
  read <- function(file) tryCatch(read_petsc(file), error = function(e) NULL)
  A <- read(prepared$inputs[["A"]])
  b <- read(prepared$inputs[["b"]])
  x0 <- if (!is.na(prepared$inputs["x0"])) read(prepared$inputs[["x0"]])
  list(A = A, b = b, x0 = x0)
}
