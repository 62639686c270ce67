#' Solve under MPI with PETSc
#'
#' \code{mpi_engine()} describes where a solve runs when it is handed to
#' \code{isolve(..., engine = )}: PETSc's KSP on \code{np} MPI processes,
#' started by \code{launcher} as a separate job. R writes the system to a
#' private temporary directory in PETSc's binary format
#' (\code{\link{write_petsc}}), starts the launcher as a child process in
#' its own process group, waits, reads \eqn{x} back, certifies
#' \code{converged} from \eqn{\|b - A x\|_2} as a local solve does, and
#' removes the directory. R never calls MPI itself. A \code{b} of several
#' columns is one job: PETSc loads \eqn{A} and sets up the preconditioner
#' once and solves the columns one after another with it, each with the
#' restarts and certificate of a job of its own, and the result has one
#' value per column, as a local solve's (\code{block = TRUE} is an error).
#' \code{verbose} and \code{progress} follow the columns in turn, each
#' column's trace after a line \code{"right-hand side j:"}, as a local solve
#' column by column. A column of \code{b} that is not finite is not sent to
#' the job: it ends alone with status \code{"NaN residual"} and \code{x0},
#' as in a local solve, and the other columns run.
#'
#' @param np the number of MPI processes, a whole number >= 1. On this
#'   machine it may not exceed the cores that R may use (its affinity mask,
#'   as \code{taskset} or a cpuset set it) unless \code{oversubscribe =
#'   TRUE}: MPI processes waiting for each other busy-wait, and an
#'   oversubscribed job slows down sharply. The ranks run on those cores
#'   (\code{--bind-to none}: they inherit R's mask).
#' @param hosts \code{NULL} (the local machine) or the host names passed to
#'   the launcher as \code{--host}.
#' @param launcher the MPI launcher, a command on the PATH or a path;
#'   default \code{"mpirun"}.
#' @param launcher_args further arguments of the launcher, placed before the
#'   driver.
#' @param oversubscribe \code{TRUE} passes \code{--oversubscribe}, which
#'   lets Open MPI start more processes than there are cores, and lifts the
#'   limit of \code{np} to R's cores.
#' @param petsc_options further PETSc options, such as
#'   \code{c("-pc_hypre_boomeramg_coarsen_type HMIS",
#'   "-pc_hypre_boomeramg_interp_type ext+i")}, written after those of the
#'   mapping, which they override. A string holding several options is
#'   split on whitespace at each option name; each option takes at most one
#'   value. The options that the mapping fixes are an error here:
#'   \code{-ksp_type} and \code{-pc_type} (give \code{method} and
#'   \code{precond}), \code{-ksp_norm_type} and \code{-ksp_pc_side} (on
#'   which the meaning of \code{tol} rests), \code{-ksp_rtol},
#'   \code{-ksp_atol}, \code{-ksp_max_it} and \code{-ksp_divtol} (give
#'   \code{tol}, \code{atol} and \code{maxiter}), \code{-options_left},
#'   \code{-options_file}, and the driver's own \code{-itrovax_*}, which
#'   name its files. Options that PETSc does not use (misspelt, or not read
#'   by the method and preconditioner) come back as one warning naming
#'   them. Beyond these checks they are passed as they are: the mapping's
#'   guarantees hold only without them.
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
#'     \code{-ksp_chebyshev_eigenvalues}; without them, for \code{precond =
#'     "none"} or \code{"jacobi"} (the same at any \code{np}) the bounds
#'     that a local solve estimates, computed in R before the job; for the
#'     other preconditioners, and for \code{A} given as a file, PETSc
#'     estimates the extreme eigenvalues of \eqn{M^{-1} A} and widens them
#'     as the local solve does (\code{-ksp_chebyshev_esteig 0.5,0,0,1.1}) \cr
#'   \code{"gmres"} \tab \code{gmres} \tab \code{-ksp_gmres_restart restart},
#'     right preconditioning; \code{maxiter} counts cycles, as locally \cr
#'   \code{"qmr"} \tab none \tab an error: PETSc has no QMR (its
#'     \code{tfqmr} and \code{qmrcgs} are other methods) \cr
#'   \code{"minres"} \tab \code{minres} \tab left preconditioning;
#'     PETSc's MINRES tests the residual in the norm of \eqn{M^{-1}} only
#'     (\code{-ksp_norm_type preconditioned}), as the local one does, and
#'     the driver's restarts and the certificate then hold \eqn{\|b - A
#'     x\|} to \code{tol} \cr
#'   \code{"minres-qlp"} \tab none \tab an error: PETSc has no MINRES-QLP \cr
#'   \code{"lsqr"} \tab \code{lsqr} \tab an m x n job without a
#'     preconditioner; see Least squares below \cr
#'   \code{"lsmr"} \tab none \tab an error: PETSc has no LSMR \cr
#'   \code{"idrs"} \tab none \tab an error: PETSc has no IDR(s) (its
#'     \code{bcgsl} is BiCGstab(L), another method) \cr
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
#'   \code{"amg"} \tab \code{gamg} or \code{hypre} \tab for a symmetric
#'     \code{A}: gamg's smoothed aggregation with the local defaults (one
#'     smoothing of the tentative prolongator, strength 0.08 halved on each
#'     coarser level, levels of at most 3,000 rows solved directly,
#'     Chebyshev/Jacobi smoothing). For a nonsymmetric \code{A}, on which
#'     gamg's smoothed aggregation fails, BoomerAMG as \code{"boomeramg"}
#'     where PETSc has hypre, else gamg's plain aggregation
#'     (\code{-pc_gamg_agg_nsmooths 0}) with SOR smoothing; an \code{A}
#'     given as a file is taken as nonsymmetric. \code{fit$engine$route}
#'     says which ran \cr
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
#' Each process runs one thread (\code{OMP_NUM_THREADS=1}), or
#' \code{threads} of \code{isolve()}.
#'
#' On 2D and 3D Poisson matrices (up to 40,000 unknowns, at 1, 2 and 4
#' processes, tol 1e-8) \code{"cg"} with \code{"amg"} took 0.85 to 1 times
#' the local iterations; on an upwind convection-diffusion matrix of
#' 40,000 unknowns, \code{"gmres"} and \code{"bicgstab"} with \code{"amg"}
#' (BoomerAMG) took a tenth of them (8 and 4 against 79 and 46); gamg's
#' plain aggregation, the route without hypre, took 0.1 to 0.6 times them
#' on that matrix and on a milder one.
#'
#' A name without a faithful counterpart is an error that names what is
#' available, never a substitute. A preconditioner is given by name;
#' a matrix, a function or an object of \code{\link{preconditioner}} is an
#' error, as is a matrix-free \code{A}.
#'
#' @section Least squares:
#' \code{isolve(A, b, "lsqr", engine = mpi_engine())}, for an m x n
#' \code{A} of either shape (and \code{method = "auto"} for an \code{A}
#' that is not square), runs PETSc's LSQR (\code{KSPLSQR}) on the system
#' that the local \code{"lsqr"} runs on. The job holds \eqn{[A; damp\,
#' I] N}: \code{damp > 0} adds its n rows to the job's matrix (and n zeros
#' to b), and the column scaling N = \eqn{D^{-1}} of the local default
#' (\code{precond = "jacobi"}, D the column norms of \eqn{[A; damp\, I]})
#' is applied to the job's columns in R, so that PETSc's LSQR runs without
#' a preconditioner (PETSc's preconditioned LSQR applies a preconditioner
#' of \eqn{A'A} from the left, another method), and x = N y comes back.
#' \code{precond = "none"} (the default for m < n, whose solution from 0 is
#' the minimum-norm one) writes A as it is; any other \code{precond} is an
#' error. The driver stops LSQR by the local rules, with \code{tol} as
#' both tolerances of Paige and Saunders: \code{"converged: consistent"}
#' when \eqn{\|r\| \le tol \|b\| + tol \|A\| \|y\|} (or \eqn{\|r\|
#' \le} \code{atol}), \code{"converged: least-squares solution"} when
#' \eqn{\|A' r\| \le tol \|A\| \|r\|}, with PETSc's estimates of
#' \eqn{\|r\|}, \eqn{\|A' r\|} and the Frobenius norm \eqn{\|A\|}. The
#' rule a run reports is certified in the driver from \eqn{b - A x} and
#' \eqn{A'(b - A x)} recomputed (a run whose rule fails goes on from its x
#' with a lower tolerance, as locally), and again in R from the returned x,
#' as for a local solve. PETSc keeps no estimate of cond(A): the
#' \code{"ill-conditioned"} rule is not applied, \code{conlim} is an error,
#' and \code{least_squares$acond} is NA. Weights are row scalings, as
#' locally. On this package's test systems the engine's lsqr took the
#' local one's iterations, give or take one, and its x agreed with the local
#' x within 1e-8 at \code{tol = 1e-10}. \code{mpi_job()} writes square
#' systems only.
#'
#' @section Tolerances:
#' \code{tol}, \code{atol}, \code{maxiter} and \code{x0} mean what they
#' mean locally: PETSc stops at \eqn{\|b - A x\|_2 \le \max(tol \|b\|_2,
#' atol)} (\eqn{\|b\|_2} taken as 1 when \eqn{b = 0}), on the
#' unpreconditioned residual (\code{-ksp_norm_type unpreconditioned}), with
#' the side of the preconditioner set (\code{-ksp_pc_side}) where PETSc's
#' method can monitor that residual: left for CG, BiCG, Chebyshev and
#' Richardson, right for CGS, BiCGSTAB and GMRES. PETSc's own default would
#' test the preconditioned residual under left preconditioning. MINRES is
#' the exception: PETSc's tests \eqn{\sqrt{r' M^{-1} r}} against
#' \eqn{tol \|b\|_2}, which is \eqn{\|b - A x\|} only without a
#' preconditioner, and the driver's restarts then tighten that threshold
#' until \eqn{\|b - A x\|} meets it.
#'
#' The other rules of a local solve hold in the driver too. When PETSc's
#' test passes but the true residual misses \code{tol}, the driver restarts
#' the method from its iterate with the threshold lowered by the factor it
#' fell short, until the true residual meets it, a restart gains nothing
#' or \code{maxiter} is spent (\code{restarts} counts them). The stall
#' rule of \code{stagnation} runs in the driver's convergence test
#' (\code{stagnation = FALSE} turns it off), and so does the local rule for
#' divergence: a residual above \eqn{10^{10}} times max(1, its start) for 50
#' iterations in a row stops the solve with status \code{"diverged"}
#' (PETSc's own test, \code{-ksp_divtol}, is off). \code{verbose},
#' \code{trace_every} and \code{progress} show the residuals that the
#' driver writes as it iterates, which R follows while it waits.
#' \code{callback} is an error: the solve runs in other processes, which
#' cannot call R.
#'
#' Each call starts an MPI job and passes the system through files: about
#' 0.5 to 1 s for a small system on this package's test machine, more on a
#' loaded one, and the time to write and read the files (\code{file_time})
#' grows with the size of \code{A}. The engine pays off for large systems.
#'
#' @section The result:
#' \code{isolve(..., engine = mpi_engine())} returns the \code{"isolve"}
#' object of a local solve. \code{iter} is PETSc's iteration count;
#' \code{history} is PETSc's residual history, \eqn{\|b - A x_k\|_2 /
#' \|b\|_2} from the start to the last iteration (GMRES: every Arnoldi step,
#' PETSc's estimate), and \code{history_iter} the iterations;
#' \code{flag} is 0 when PETSc converged, 1 at the iteration limit and
#' PETSc's negative \code{KSPConvergedReason} otherwise; \code{status}
#' uses the words of a local solve. \code{restarts} counts the driver's
#' restarts. \code{fit$engine} says where and how it ran: the processes, the
#' launcher command, the route (PETSc's method and preconditioner, and for
#' \code{"amg"} which multigrid), norm and side, its converged reason, its
#' load, set-up and solve times, the peak memory of each process (its
#' largest resident set), the CPU each process ended on, and the time R
#' spent writing and reading the files. \code{summary(fit)} shows it in its
#' \code{Engine:} line, and \code{plot(fit)} is titled with the route.
#'
#' \code{time_limit} ends the job (the whole process group of the launcher)
#' when it is spent, and Ctrl-C does the same: the call returns \code{x0}
#' with status \code{"time limit reached"} or \code{"interrupted"}, and a
#' warning that says so (the iterate of a stopped job is not read back). A
#' job that fails, or is killed from outside, is an R error with the
#' driver's last message. In every case the directory is removed and no
#' process of the job is left running; should R itself die, the job's
#' script sees it within a second and ends the job, and removes its
#' directory, within a few seconds (5 to 7 s in this package's tests).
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
#'   print(fit)
#'   print(fit$engine$processes)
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
  petsc_options <- check_petsc_options(petsc_options)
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

# "ran as PETSc cg + jacobi on 4 MPI processes (set-up 0.01 s, solve 0.12 s,
# peak memory 40 MB per process)" for print() and summary().
describe_engine <- function(engine) {
  if (isTRUE(engine$not_run))
    return(paste0("not run as a job of ", engine$np, " MPI processes: no right-hand side ",
                  "is finite"))
  if (is.null(engine$processes))
    return(paste0("stopped as a job of ", engine$np, " MPI processes"))
  memory <- engine$peak_memory[engine$peak_memory >= 0]
  paste0("ran as PETSc ", engine$route %||% paste(engine$ksp_type, "+", engine$pc_type), " on ",
         engine$processes, if (engine$processes == 1L) " MPI process" else " MPI processes",
         sprintf(" (set-up %.3g s, solve %.3g s", engine$setup_time, engine$solve_time),
         if (length(memory)) sprintf(", peak memory %.0f MB per process", max(memory) / 2^20),
         ")")
}

check_np <- function(np) {
  if (!is.numeric(np) || length(np) != 1L || !is.finite(np) || np != round(np) || np < 1 ||
      np > .Machine$integer.max)
    fail("'np' must be a single whole number >= 1")
  as.integer(np)
}

# isolve(..., engine = ): the same checks, the job written to a private
# directory and run as a child process group, x read back and certified.
engine_isolve <- function(engine, args, supplied, call, precond_given = TRUE) {
  started <- proc.time()[["elapsed"]]
  if (!inherits(engine, "itrovax_engine"))
    fail("'engine' must be NULL or an engine made by mpi_engine()")
  if (is.function(args$A)) fail("the MPI engine needs the matrix 'A', not a function")
  if (!is.null(args$callback))
    fail("'callback' is not available with the MPI engine: the solve runs in other ",
         "processes, which cannot call R; 'verbose' and 'progress' show its residuals, and ",
         "'time_limit' stops it")
  if (isTRUE(args$block)) fail("'block = TRUE' is not available with the MPI engine")
  stopping <- check_stopping(args$atol, args$time_limit, args$stagnation, NULL, 1, args$verbose,
                             args$trace_every, args$progress)
  warn_unread(args$A, args$method, args$At, args$n, args$verbose, args$trace_every)
  threads <- if (is.null(args$threads)) 1L else check_whole(args$threads, "threads")
  # least squares, or "auto" with an A that is not square: an m x n job
  least_squares <- !is.null(least_squares_route(args$method, args$A))
  prepared <- if (least_squares) prepare_least_squares_job(args, supplied, precond_given)
              else prepare_job(args$A, args$b, args$method, args$precond, args$x0, args$tol,
                               args$atol, args$maxiter, args$omega, args$sweep, args$restart,
                               args$bounds, supplied, nonfinite = TRUE)
  if (!is.null(prepared$A_file) || !is.null(prepared$b_file) || !is.null(prepared$x0_file))
    fail("isolve() takes 'A', 'b' and 'x0' in R; give files to mpi_job()")
  driver <- petsc_driver()
  engine$launcher <- check_launcher(engine$launcher)
  check_placement(engine)
  # a column of b that is not finite is not sent, and ends alone as a
  # local solve's does
  skipped <- which(!is.finite(colSums(abs(as.matrix(prepared[["b"]])))))
  finish <- function(result, description, file_time) {
    time <- proc.time()[["elapsed"]] - started
    if (least_squares)
      least_squares_job_fit(prepared, result, call, description, file_time, time, skipped)
    else job_fit(prepared, result, list(A = prepared[["A"]], b = prepared[["b"]]), call,
                 description, file_time, time, skipped = skipped)
  }
  if (length(skipped) == prepared$columns)
    return(finish(NULL, engine_description(engine, character(), prepared$route, threads), 0))
  sent <- without_columns(prepared, skipped)

  dir <- tempfile("itrovax-mpi-")
  if (!dir.create(dir, showWarnings = FALSE, mode = "0700"))
    fail("cannot create the job's directory in '", tempdir(), "'")
  on.exit(unlink(dir, recursive = TRUE, force = TRUE))
  written <- proc.time()[["elapsed"]]
  follow <- stopping$verbose || stopping$progress > 0L
  saved <- write_job(sent, dir, engine, driver, private = TRUE, threads = threads,
                     follow = follow, stagnation = stopping$stagnation)
  file_time <- proc.time()[["elapsed"]] - written
  job <- start_job(dir)
  on.exit(end_job(job), add = TRUE, after = FALSE)
  shown <- if (follow) {
    B <- as.matrix(sent[["b"]])
    residual_follower(file.path(dir, "residuals"), stopping, apply(B, 2L, norm2),
                      apply(B, 2L, function(b) effective_tol(sent$tol, sent$atol, b)), started,
                      setdiff(seq_len(prepared$columns), skipped), prepared$columns)
  }
  outcome <- wait_job(job, started, stopping$time_limit,
                      if (follow) function() shown$poll() else function() NULL)
  if (follow) shown$finish()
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
         else paste("exit status", exit_status), "): ", last_message(dir, engine$hosts))
  read_started <- proc.time()[["elapsed"]]
  result <- read_result(dir, sent)
  finish(result, description, file_time + proc.time()[["elapsed"]] - read_started)
}

# The job of the columns of b not in skipped.
without_columns <- function(prepared, skipped) {
  if (length(skipped) == 0L) return(prepared)
  kept <- setdiff(seq_len(prepared$columns), skipped)
  pick <- function(X) if (is.null(X)) NULL else as.matrix(X)[, kept, drop = length(kept) == 1L]
  prepared[["b"]] <- pick(prepared[["b"]])
  if (!is.null(prepared[["x0"]])) prepared[["x0"]] <- pick(prepared[["x0"]])
  prepared$columns <- length(kept)
  prepared
}

# The residuals that the driver writes as it iterates, shown as a local
# solve shows its own: a trace line every trace_every iterations (about
# every half second without it) and one for the last (verbose), and a bar on
# the log-residual scale from the first residual to tol (progress). The
# driver marks the start of each right-hand side with a line "column c";
# with several, each column's trace follows a line "right-hand side j:", as
# a local solve's column by column, and the bar names the column. bnorms
# and tols are those of the job's columns, columns their places among the
# total right-hand sides of the call.
residual_follower <- function(path, stopping, bnorms, tols, started, columns = 1L, total = 1L) {
  state <- new.env(parent = emptyenv())
  state$offset <- 0
  state$bar <- 0L
  start_column <- function(c) {
    state$column <- c
    state$first <- NULL
    state$last <- NULL
    state$traced <- NA_real_
    state$last_trace <- -Inf
  }
  start_column(1L)
  scale <- function() if (bnorms[state$column] > 0) bnorms[state$column] else 1
  erase <- function() {
    if (state$bar > 0L) cat("\r", strrep(" ", state$bar), "\r", sep = "")
    state$bar <- 0L
  }
  trace <- function(it, residual, now) {
    erase()
    cat(sprintf("iteration %8.0f   residual %.4e   %8.2f s\n", it, residual, now))
    state$traced <- it
    state$last_trace <- now
  }
  draw <- function(now) {
    first <- state$first
    reached <- state$last[2L]
    tol <- tols[state$column]
    done <- if (is.finite(first) && first > tol && reached > 0)
      min(max(log(first / reached) / log(first / tol), 0), 1) else 0
    width <- 30L
    filled <- round(done * width)
    line <- sprintf("[%s%s] %siteration %.0f, residual %.2e, %.1f s", strrep("=", filled),
                    strrep(" ", width - filled),
                    if (total > 1L) sprintf("right-hand side %d of %d, ", columns[state$column], total)
                    else "", state$last[1L], reached, now)
    cat("\r", line, sep = "")
    state$bar <- nchar(line)
    utils::flush.console()
  }
  showing_bar <- function(now) stopping$progress == 1L || (stopping$progress == 2L && now >= 2)
  # the last trace line of a column that its trace left out
  close_trace <- function(now) {
    if (stopping$verbose && !is.null(state$last) && !identical(state$traced, state$last[1L]))
      trace(state$last[1L], state$last[2L], now)
  }
  poll <- function() {
    size <- file.size(path)
    if (is.na(size) || size <= state$offset) return(invisible())
    con <- file(path, "rb")
    on.exit(close(con))
    seek(con, state$offset)
    bytes <- readBin(con, "raw", size - state$offset)
    ends <- which(bytes == as.raw(10L))
    if (length(ends) == 0L) return(invisible())
    state$offset <- state$offset + ends[length(ends)]
    lines <- strsplit(rawToChar(bytes[seq_len(ends[length(ends)])]), "\n", fixed = TRUE)[[1L]]
    now <- proc.time()[["elapsed"]] - started
    for (line in strsplit(lines, " ", fixed = TRUE)) {
      if (identical(line[1L], "column")) {
        c <- as.integer(line[2L])
        if (is.na(c) || c < 1L || c > length(bnorms)) next
        # the bar and trace of the column just ended, before the next one's
        if (c != state$column) {
          if (!is.null(state$last) && showing_bar(now)) draw(now)
          close_trace(now)
        }
        start_column(c)
        if (stopping$verbose && total > 1L) {
          erase()
          cat("right-hand side ", columns[c], ":\n", sep = "")
        }
        next
      }
      it <- suppressWarnings(as.numeric(line[1L]))
      residual <- suppressWarnings(as.numeric(line[2L])) / scale()
      if (is.null(state$first)) state$first <- residual
      state$last <- c(it, residual)
      if (stopping$verbose) {
        due <- if (stopping$trace_every > 0L) it %% stopping$trace_every == 0
               else is.na(state$traced) || now - state$last_trace >= 0.5
        if (due) trace(it, residual, now)
      }
    }
    if (!is.null(state$last) && showing_bar(now)) draw(now)
    invisible()
  }
  finish <- function() {
    poll()
    erase()
    close_trace(proc.time()[["elapsed"]] - started)
  }
  list(poll = poll, finish = finish)
}
