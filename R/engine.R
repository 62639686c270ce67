#' Solve under MPI with PETSc
#'
#' \code{mpi_engine()} describes where a solve runs when it is handed to
#' \code{isolve(..., engine = )}: PETSc's KSP on \code{np} MPI processes,
#' started by \code{launcher} as a separate job. R writes the system to a
#' private temporary directory in PETSc's binary format
#' (\code{\link{write_petsc}}), starts the launcher as a child process in
#' its own process group, waits, reads \eqn{x} back, certifies
#' \code{converged} from \eqn{\|b - A x\|_2} as a local solve does, and
#' removes the directory. R never calls MPI itself.
#'
#' @param np the number of MPI processes, a whole number >= 1. Run at most
#'   as many as there are free cores: MPI processes waiting for each other
#'   busy-wait, and an oversubscribed job slows down sharply.
#' @param hosts \code{NULL} (the local machine) or the host names passed to
#'   the launcher as \code{--host}.
#' @param launcher the MPI launcher, a command on the PATH or a path;
#'   default \code{"mpirun"}.
#' @param launcher_args further arguments of the launcher, placed before the
#'   driver.
#' @param oversubscribe \code{TRUE} passes \code{--oversubscribe}, which
#'   lets Open MPI start more processes than there are cores.
#' @param petsc_options further PETSc options, such as
#'   \code{c("-pc_hypre_boomeramg_coarsen_type HMIS",
#'   "-pc_hypre_boomeramg_interp_type ext+i")}, one per element, written
#'   after those of the mapping, which they override. They are passed as
#'   they are: the mapping's guarantees hold only without them.
#' @return \code{mpi_engine} returns an object of class
#'   \code{"itrovax_engine"}. \code{petsc_available} returns \code{TRUE}
#'   when the driver \code{itrovax-petsc} was built at installation and the
#'   launcher is on the PATH.
#'
#' @section The mapping to PETSc:
#' Each name maps to PETSc's own method (\code{-ksp_type}) and
#' preconditioner (\code{-pc_type}):
#' \tabular{lll}{
#'   \strong{name} \tab \strong{PETSc} \tab \strong{notes} \cr
#'   \code{"cg"} \tab \code{cg} \tab left preconditioning \cr
#'   \code{"bicg"} \tab \code{bicg} \tab left; applies \eqn{M^{-T}} \cr
#'   \code{"cgs"} \tab \code{cgs} \tab right preconditioning \cr
#'   \code{"bicgstab"} \tab \code{bcgs} \tab right preconditioning \cr
#'   \code{"cheby"} \tab \code{chebyshev} \tab \code{bounds} as
#'     \code{-ksp_chebyshev_eigenvalues}; without them PETSc estimates the
#'     extreme eigenvalues of \eqn{M^{-1} A} and widens them as the local
#'     solve does (\code{-ksp_chebyshev_esteig 0.5,0,0,1.1}) \cr
#'   \code{"gmres"} \tab \code{gmres} \tab \code{-ksp_gmres_restart restart},
#'     right preconditioning; \code{maxiter} counts cycles, as locally \cr
#'   \code{"qmr"} \tab none \tab an error: PETSc has no QMR (its
#'     \code{tfqmr} and \code{qmrcgs} are other methods) \cr
#'   \code{"jacobi"} \tab \code{richardson} + \code{jacobi} \tab
#'     \code{-ksp_richardson_scale omega}: damped Jacobi \cr
#'   \code{"gs"} \tab \code{richardson} + \code{sor} \tab \code{omega = 1},
#'     \code{sweep} as \code{-pc_sor_local_forward}, \code{_backward} or
#'     \code{_symmetric}; per process block \cr
#'   \code{"sor"} \tab \code{richardson} + \code{sor} \tab
#'     \code{-pc_sor_omega omega -pc_sor_local_forward}; per process block \cr
#'   \code{"ssor"} \tab \code{richardson} + \code{sor} \tab
#'     \code{-pc_sor_omega omega -pc_sor_local_symmetric}; per process block \cr
#'   \code{"auto"} \tab as chosen \tab the local choice of method from
#'     \code{A}; needs \code{A} in R \cr
#'   \code{precond = "none"} \tab \code{none} \tab \cr
#'   \code{"jacobi"} \tab \code{jacobi} \tab the same at any \code{np} \cr
#'   \code{"gs"} \tab \code{sor} \tab one forward sweep, \code{omega = 1};
#'     per process block \cr
#'   \code{"ssor"} \tab \code{sor} \tab one symmetric sweep,
#'     \code{omega = 1}; per process block \cr
#'   \code{"ic0"} \tab \code{bjacobi} + \code{icc} \tab IC(0) of each
#'     process's diagonal block \cr
#'   \code{"ilu0"} \tab \code{bjacobi} + \code{ilu} \tab ILU(0) of each
#'     process's diagonal block \cr
#'   \code{"ilut"} \tab none \tab an error: PETSc has no threshold ILU \cr
#'   \code{"amg"} \tab \code{gamg} \tab PETSc's smoothed aggregation, the
#'     same family as the local one, with its own defaults \cr
#'   \code{"boomeramg"} \tab \code{hypre} \tab BoomerAMG with the local
#'     defaults: Falgout coarsening, strength 0.25, classical interpolation
#'     with \code{-pc_hypre_boomeramg_P_max 4}, l1 hybrid Gauss-Seidel
#'     forward down and backward up; the coarsening of the process
#'     boundaries depends on \code{np} \cr
#' }
#' On one process the Gauss-Seidel, SOR and SSOR sweeps and the incomplete
#' factorisations are those of the local solve. On several processes each
#' process sweeps or factorises only its own block of rows and ignores the
#' couplings to the others' rows within the sweep (a block Jacobi method
#' with that inner solver), so the iteration counts grow with \code{np},
#' and a method that converges on one process may not converge on many.
#' Jacobi, CG, BiCGSTAB and the other Krylov methods are the same at any
#' \code{np} up to rounding; AMG hierarchies depend on \code{np} a little.
#' Each process runs one thread (\code{OMP_NUM_THREADS=1}).
#'
#' A name without a faithful counterpart is an error that names what is
#' available, never a substitute. A preconditioner is given by name;
#' a matrix, a function or an object of \code{\link{preconditioner}} is an
#' error, as is a matrix-free \code{A}.
#'
#' @section Tolerances:
#' \code{tol}, \code{atol}, \code{maxiter} and \code{x0} mean what they
#' mean locally: PETSc stops at \eqn{\|b - A x\|_2 \le \max(tol \|b\|_2,
#' atol)} (\eqn{\|b\|_2} taken as 1 when \eqn{b = 0}), on the
#' unpreconditioned residual (\code{-ksp_norm_type unpreconditioned}), with
#' the side of the preconditioner set (\code{-ksp_pc_side}) where PETSc's
#' method can monitor that residual: left for CG, BiCG, Chebyshev and
#' Richardson, right for CGS, BiCGSTAB and GMRES. PETSc's own default would
#' test the preconditioned residual under left preconditioning. PETSc also
#' stops a residual that grows by \eqn{10^5} (status \code{"diverged"}).
#' There is no stagnation test, callback, trace or progress bar.
#'
#' @section The result:
#' \code{isolve(..., engine = mpi_engine())} returns the \code{"isolve"}
#' object of a local solve. \code{iter} is PETSc's iteration count;
#' \code{history} is PETSc's residual history, \eqn{\|b - A x_k\|_2 /
#' \|b\|_2} from the start to the last iteration (GMRES: every Arnoldi step,
#' PETSc's estimate), and \code{history_iter} the iterations;
#' \code{flag} is 0 when PETSc converged, 1 at the iteration limit and
#' PETSc's negative \code{KSPConvergedReason} otherwise. \code{restarts} is
#' 0: a job is not restarted from R. \code{fit$engine} says where and how it
#' ran: the processes, the launcher command, PETSc's method, preconditioner,
#' norm and side, its converged reason, its load, set-up and solve times,
#' the peak memory of each process (its largest resident set) and the time
#' R spent writing and reading the files.
#'
#' \code{time_limit} ends the job (the whole process group of the launcher)
#' when it is spent, and Ctrl-C does the same: the call returns \code{x0}
#' with status \code{"time limit reached"} or \code{"interrupted"}. A job
#' that fails, or is killed from outside, is an R error with the driver's
#' last message. In every case the directory is removed and no process of
#' the job is left running.
#'
#' @seealso \code{\link{mpi_job}} to hand a job to a cluster scheduler,
#'   \code{\link{write_petsc}}.
#' @examples
#' engine <- mpi_engine(np = 2)
#' engine
#' if (petsc_available()) {
#'   n <- 400
#'   A <- Matrix::bandSparse(n, k = -1:1, diagonals = list(rep(-1, n - 1),
#'                           rep(2.5, n), rep(-1, n - 1)))
#'   b <- rep(1, n)
#'   fit <- isolve(A, b, "cg", precond = "jacobi", tol = 1e-8, engine = engine)
#'   fit
#'   fit$engine$processes
#' }
#' @export
mpi_engine <- function(np = 4, hosts = NULL, launcher = "mpirun", launcher_args = character(),
                       oversubscribe = FALSE, petsc_options = character()) {
  np <- check_np(np)
  if (!is.null(hosts) && (!is.character(hosts) || length(hosts) == 0L || anyNA(hosts)))
    fail("'hosts' must be NULL or a character vector of host names")
  if (!is.character(launcher) || length(launcher) != 1L || is.na(launcher) || !nzchar(launcher))
    fail("'launcher' must be a single command name or path")
  if (!is.character(launcher_args) || anyNA(launcher_args))
    fail("'launcher_args' must be a character vector")
  if (!is.logical(oversubscribe) || length(oversubscribe) != 1L || is.na(oversubscribe))
    fail("'oversubscribe' must be TRUE or FALSE")
  if (!is.character(petsc_options) || anyNA(petsc_options) ||
      !all(grepl("^-[A-Za-z]", petsc_options)) || any(grepl("\n", petsc_options)))
    fail("'petsc_options' must be a character vector of PETSc options, each starting with '-'")
  structure(list(np = np, hosts = hosts, launcher = launcher, launcher_args = launcher_args,
                 oversubscribe = oversubscribe, petsc_options = petsc_options),
            class = "itrovax_engine")
}

#' @export
print.itrovax_engine <- function(x, ...) {
  cat("MPI engine: PETSc on ", x$np, if (x$np == 1L) " process" else " processes",
      if (!is.null(x$hosts)) paste0(" on ", paste(x$hosts, collapse = ", ")),
      ", launched by ", x$launcher, if (!petsc_available(x$launcher)) " (not available here)",
      "\n", sep = "")
  invisible(x)
}

#' @rdname mpi_engine
#' @export
petsc_available <- function(launcher = "mpirun") {
  nzchar(driver_path()) && nzchar(Sys.which(launcher))
}

# "ran as PETSc cg + jacobi on 4 MPI processes (solve 0.12 s)" for print().
describe_engine <- function(engine) {
  if (is.null(engine$processes))
    return(paste0("stopped as a job of ", engine$np, " MPI processes"))
  paste0("ran as PETSc ", engine$ksp_type, " + ", engine$pc_type, " on ", engine$processes,
         if (engine$processes == 1L) " MPI process" else " MPI processes",
         sprintf(" (set-up %.3g s, solve %.3g s)", engine$setup_time, engine$solve_time))
}

check_np <- function(np) {
  if (!is.numeric(np) || length(np) != 1L || !is.finite(np) || np != round(np) || np < 1 ||
      np > .Machine$integer.max)
    fail("'np' must be a single whole number >= 1")
  as.integer(np)
}

# The driver installed beside the package, "" when PETSc was not found at
# installation.
driver_path <- function() {
  path <- system.file("bin", "itrovax-petsc", package = "Itrovax")
  if (nzchar(path) && file.access(path, 1L) == 0L) path else ""
}

petsc_driver <- function() {
  path <- driver_path()
  if (!nzchar(path))
    fail("the MPI engine needs PETSc, which was not found when Itrovax was installed. ",
         "Install PETSc (on Debian and Ubuntu: apt-get install libpetsc-real-dev; elsewhere ",
         "set PETSC_DIR, and PETSC_ARCH if needed, to a PETSc build) and then reinstall ",
         "Itrovax")
  path
}

# What the installation recorded of PETSc: its version and index width.
petsc_build <- function() {
  file <- system.file("bin", "itrovax-petsc.conf", package = "Itrovax")
  if (!nzchar(file)) return(list())
  fields <- read.dcf(file)
  as.list(fields[1L, ])
}

#' @rdname write_petsc
#' @export
petsc_index_bits <- function() {
  bits <- petsc_build()$index_bits
  if (is.null(bits)) 32L else as.integer(bits)
}

check_launcher <- function(launcher) {
  path <- Sys.which(launcher)
  if (!nzchar(path))
    fail("the MPI launcher \"", launcher, "\" is not on the PATH; install Open MPI ",
         "(on Debian and Ubuntu: apt-get install openmpi-bin) or give 'launcher'")
  unname(path)
}

# The launcher's command line: -n np, then Open MPI's flags (as root it
# refuses to start without --allow-run-as-root).
launcher_command <- function(launcher, np, hosts, launcher_args, oversubscribe, driver,
                             options_file) {
  c(launcher, "-n", np,
    if (is_root()) "--allow-run-as-root",
    if (oversubscribe) "--oversubscribe",
    if (!is.null(hosts)) c("--host", paste(hosts, collapse = ","), "-x", "OMP_NUM_THREADS"),
    launcher_args, driver, "-options_file", options_file)
}

is_root <- function() {
  uid <- suppressWarnings(system2("id", "-u", stdout = TRUE, stderr = FALSE))
  identical(uid, "0")
}

# Our names and PETSc's: the method with the side of its preconditioner
# where PETSc can monitor the unpreconditioned residual, and the
# preconditioners. NA marks a name with no faithful counterpart.
engine_methods <- list(
  cg = list(ksp = "cg", side = "left"),
  bicg = list(ksp = "bicg", side = "left"),
  cgs = list(ksp = "cgs", side = "right"),
  bicgstab = list(ksp = "bcgs", side = "right"),
  cheby = list(ksp = "chebyshev", side = "left"),
  gmres = list(ksp = "gmres", side = "right"),
  qmr = list(ksp = NA_character_, why = "PETSc has no QMR"),
  jacobi = list(ksp = "richardson", side = "left"),
  gs = list(ksp = "richardson", side = "left"),
  sor = list(ksp = "richardson", side = "left"),
  ssor = list(ksp = "richardson", side = "left"))

engine_preconditioners <- list(
  none = "-pc_type none",
  jacobi = "-pc_type jacobi",
  gs = c("-pc_type sor", "-pc_sor_omega 1", "-pc_sor_local_forward"),
  ssor = c("-pc_type sor", "-pc_sor_omega 1", "-pc_sor_local_symmetric"),
  ic0 = c("-pc_type bjacobi", "-sub_pc_type icc", "-sub_pc_factor_levels 0"),
  ilu0 = c("-pc_type bjacobi", "-sub_pc_type ilu", "-sub_pc_factor_levels 0"),
  ilut = NA_character_,
  amg = "-pc_type gamg",
  # the local BoomerAMG's defaults: PETSc's own would smooth by symmetric SOR
  # both ways and keep every interpolation entry
  boomeramg = c("-pc_type hypre", "-pc_hypre_type boomeramg", "-pc_hypre_boomeramg_P_max 4",
                "-pc_hypre_boomeramg_strong_threshold 0.25",
                "-pc_hypre_boomeramg_coarsen_type Falgout",
                "-pc_hypre_boomeramg_interp_type classical",
                "-pc_hypre_boomeramg_relax_type_down l1-Gauss-Seidel",
                "-pc_hypre_boomeramg_relax_type_up backward-l1-Gauss-Seidel",
                "-pc_hypre_boomeramg_relax_type_coarse Gaussian-elimination"))

engine_method_names <- function() names(engine_methods)[!is.na(vapply(engine_methods,
                                                                  `[[`, "", "ksp"))]
engine_precond_names <- function() names(engine_preconditioners)[!is.na(vapply(
  engine_preconditioners, `[`, "", 1L))]

# The PETSc options of one solve, in the order they are written.
engine_options <- function(method, precond, tol, atol, maxiter, omega, sweep, restart, bounds) {
  entry <- engine_methods[[method]]
  if (is.na(entry$ksp))
    fail("method \"", method, "\" has no counterpart in PETSc (", entry$why, "); the MPI ",
         "engine offers ", quoted(engine_method_names()))
  stationary <- method %in% stationary_methods
  if (stationary && !identical(precond, "none"))
    fail("'precond' applies to the Krylov methods only; method \"", method, "\" takes none")
  if (!stationary) {
    if (!is.character(precond))
      fail("the MPI engine takes 'precond' by name, one of ", quoted(engine_precond_names()),
           "; a matrix, a function or a built preconditioner cannot be sent to PETSc")
    precond <- check_choice(precond, names(engine_preconditioners), "precond")
    if (is.na(engine_preconditioners[[precond]][1L]))
      fail("precond \"", precond, "\" has no faithful counterpart in PETSc (which has no ",
           "threshold ILU); the MPI engine offers ", quoted(engine_precond_names()))
    if (method == "bicg" && precond %in% c("gs", "ssor"))
      fail("method \"bicg\" applies the transpose of the preconditioner, which PETSc's SOR ",
           "sweeps (precond \"", precond, "\") do not provide")
    if (method %in% c("cg", "cheby") && precond == "gs")
      fail("method \"", method, "\" needs a symmetric preconditioner; precond \"gs\" is not ",
           "symmetric (use \"ssor\")")
  }
  ksp <- c(paste("-ksp_type", entry$ksp), paste("-ksp_pc_side", entry$side),
           "-ksp_norm_type unpreconditioned",
           # no early stop for a growing residual, which CGS's passes through
           "-ksp_divtol 1e100",
           sprintf("-ksp_max_it %.0f",
                   if (method == "gmres") as.double(maxiter) * restart else maxiter))
  pc <- switch(method,
    jacobi = c("-pc_type jacobi", paste("-ksp_richardson_scale", num(omega))),
    gs = c("-pc_type sor", "-pc_sor_omega 1", paste0("-pc_sor_local_", sweep)),
    sor = c("-pc_type sor", paste("-pc_sor_omega", num(omega)), "-pc_sor_local_forward"),
    ssor = c("-pc_type sor", paste("-pc_sor_omega", num(omega)), "-pc_sor_local_symmetric"),
    engine_preconditioners[[precond]])
  extra <- switch(method,
    gmres = paste("-ksp_gmres_restart", restart),
    cheby = if (is.null(bounds)) c("-ksp_chebyshev_esteig 0.5,0,0,1.1",
                                   "-ksp_chebyshev_esteig_steps 50")
            else paste0("-ksp_chebyshev_eigenvalues ", num(bounds[1L]), ",", num(bounds[2L])),
    NULL)
  list(options = c(ksp, extra, pc, paste("-itrovax_tol", num(tol)),
                   paste("-itrovax_atol", num(atol))),
       precond = if (stationary) "none" else precond)
}

# A double written so that it reads back exactly.
num <- function(x) sprintf("%.17g", x)

# isolve(..., engine = ): the same checks, the job written to a private
# directory and run as a child process group, x read back and certified.
engine_isolve <- function(engine, args, supplied, call) {
  started <- proc.time()[["elapsed"]]
  if (!inherits(engine, "itrovax_engine"))
    fail("'engine' must be NULL or an engine made by mpi_engine()")
  if (is.function(args$A)) fail("the MPI engine needs the matrix 'A', not a function")
  if (!is.null(args$callback)) fail("'callback' is not available with the MPI engine")
  time_limit <- check_nonnegative(args$time_limit, "time_limit")
  prepared <- prepare_job(args$A, args$b, args$method, args$precond, args$x0, args$tol, args$atol,
                      args$maxiter, args$omega, args$sweep, args$restart, args$bounds,
                      supplied)
  if (!is.null(prepared$A_file) || !is.null(prepared$b_file) || !is.null(prepared$x0_file))
    fail("isolve() takes 'A', 'b' and 'x0' in R; give files to mpi_job()")
  driver <- petsc_driver()
  check_launcher(engine$launcher)

  dir <- tempfile("itrovax-mpi-")
  if (!dir.create(dir, showWarnings = FALSE, mode = "0700"))
    fail("cannot create the job's directory in '", tempdir(), "'")
  on.exit(unlink(dir, recursive = TRUE, force = TRUE))
  written <- proc.time()[["elapsed"]]
  saved <- write_job(prepared, dir, engine, driver, private = TRUE)
  file_time <- proc.time()[["elapsed"]] - written
  job <- start_job(dir)
  on.exit(end_job(job), add = TRUE, after = FALSE)
  outcome <- wait_job(job, started, time_limit)
  description <- c(saved$engine, list(pid = job$pid))
  if (outcome != "finished") {
    end_job(job)
    return(stopped_fit(prepared, if (outcome == "interrupted") "interrupted"
                             else "time limit reached", call, description,
                       proc.time()[["elapsed"]] - started))
  }
  exit_status <- job_exit_status(dir)
  if (!identical(exit_status, 0L))
    fail("the MPI job failed (", if (is.na(exit_status)) "it was killed"
         else paste("exit status", exit_status), "): ", last_message(dir))
  read_started <- proc.time()[["elapsed"]]
  result <- read_result(dir, prepared)
  file_time <- file_time + proc.time()[["elapsed"]] - read_started
  job_fit(prepared, result, list(A = prepared$A, b = prepared$b), call, description, file_time,
          proc.time()[["elapsed"]] - started)
}

# The job's script started in a session of its own (setsid), so that its
# process group holds the launcher and every rank it starts, detached from
# R's terminal; its id is the group's id.
start_job <- function(dir) {
  pid_file <- file.path(dir, "pid")
  command <- paste("setsid sh", shQuote(file.path(dir, "run.sh")),
                   ">", shQuote(file.path(dir, "log")),
                   "2>&1 < /dev/null & echo $! >", shQuote(pid_file))
  status <- system(command)
  pid <- if (status == 0L && file.exists(pid_file))
    suppressWarnings(as.integer(readLines(pid_file)))
  if (length(pid) != 1L || is.na(pid)) fail("the MPI job could not be started")
  list(pid = pid, dir = dir)
}

# Waits for the job: "finished" once its script has ended (or died),
# "time limit" or "interrupted" otherwise.
wait_job <- function(job, started, time_limit) {
  status_file <- file.path(job$dir, "exit_status")
  polls <- 0L
  tryCatch({
    repeat {
      if (file.exists(status_file)) return("finished")
      if (proc.time()[["elapsed"]] - started > time_limit) return("time limit")
      polls <- polls + 1L
      if (polls %% 10L == 0L && !job_running(job$pid)) return("finished")
      Sys.sleep(if (polls < 50L) 0.01 else 0.05)
    }
  }, interrupt = function(e) "interrupted")
}

# Whether the process is there and not a zombie awaiting its parent.
job_running <- function(pid) {
  state <- suppressWarnings(system2("ps", c("-o", "stat=", "-p", pid), stdout = TRUE,
                                    stderr = FALSE))
  length(state) > 0L && !startsWith(trimws(state[1L]), "Z")
}

# The live processes of the job's session: the script, the launcher and the
# ranks, even those that moved to a process group of their own. (A zombie is
# no longer running; reaping it is its parent's business.)
session_processes <- function(sid) {
  table <- suppressWarnings(system2("ps", c("-e", "-o", "pid=,sid=,stat="), stdout = TRUE,
                                    stderr = FALSE))
  fields <- strsplit(trimws(table), " +")
  live <- vapply(fields, function(f) length(f) == 3L && f[2L] == as.character(sid) &&
                   !startsWith(f[3L], "Z"), logical(1))
  as.integer(vapply(fields[live], `[`, "", 1L))
}

# Ends the job: SIGTERM to every process of its session (the ranks sit in
# process groups of their own), then SIGKILL to whatever is left after a
# short grace period. The job's results are discarded either way.
end_job <- function(job) {
  if (is.null(job$pid)) return(invisible())
  for (signal in c(tools::SIGTERM, tools::SIGKILL)) {
    pids <- session_processes(job$pid)
    if (length(pids) == 0L) return(invisible())
    for (pid in pids) tools::pskill(pid, signal)
    for (i in seq_len(20L)) {
      if (length(session_processes(job$pid)) == 0L) return(invisible())
      Sys.sleep(0.025)
    }
  }
  invisible()
}

job_exit_status <- function(dir) {
  file <- file.path(dir, "exit_status")
  if (!file.exists(file)) return(NA_integer_)
  suppressWarnings(as.integer(readLines(file, warn = FALSE)[1L]))
}

# The driver's last words: PETSc's error message where there is one, else
# the last lines of the job's output.
last_message <- function(dir) {
  log <- file.path(dir, "log")
  lines <- if (file.exists(log)) trimws(readLines(log, warn = FALSE)) else character(0)
  lines <- lines[nzchar(lines) & !grepl("^-+$", lines)]
  if (length(lines) == 0L) return("it printed nothing")
  error <- grep("PETSC ERROR: ", lines, value = TRUE)
  error <- sub("^\\[[0-9]+\\]PETSC ERROR: ", "", error)
  noise <- "^(#|-+|See |Configure |Option left|Petsc Release|\\.\\./|.* on a .* named )"
  error <- error[!grepl(noise, error) & nzchar(error)]
  paste(if (length(error)) utils::head(error, 3L) else utils::tail(lines, 4L), collapse = " ")
}
