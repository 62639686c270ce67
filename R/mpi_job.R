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
#'   binary vector file.
#' @param method,precond,x0,tol,atol,maxiter,omega,sweep,restart,bounds as
#'   for \code{\link{isolve}}, mapped to PETSc as \code{\link{mpi_engine}}
#'   tabulates; \code{x0} may also be the path of a PETSc vector file.
#' @param dir the job's directory, created if needed; its files
#'   \code{A.petsc}, \code{b.petsc}, \code{x0.petsc}, \code{options},
#'   \code{run.sh} and \code{job.rds} are overwritten.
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
#'   np ... itrovax-petsc -options_file dir/options}; its output goes to
#'   \code{dir/log} under a scheduler, and it writes the launcher's exit
#'   status to \code{dir/exit_status}. The driver writes \code{x.petsc} and
#'   then \code{result.txt}: the iterations, PETSc's converged reason, the
#'   residual history, the times, the processes and their peak memory, and
#'   \eqn{\|b - A x\|_2}. The paths are absolute, so the directory must be
#'   visible at the same path where the job runs, and the installed driver
#'   (\code{system.file("bin", "itrovax-petsc", package = "Itrovax")}) too.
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
#'   fit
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

# The checked arguments of one job, and its PETSc options. A, b and x0 are
# kept in R when given there, else as paths.
prepare_job <- function(A, b, method, precond, x0, tol, atol, maxiter, omega, sweep, restart,
                        bounds, supplied) {
  prepared <- list()
  if (is_path(A)) {
    prepared$A_file <- existing_file(A, "A")
    prepared$n <- petsc_file_rows(prepared$A_file, "A")
    prepared$sparse <- TRUE
  } else {
    if (is.function(A)) fail("the MPI engine needs the matrix 'A', not a function")
    d <- declared_dim(A)
    if (length(d) == 2L && isTRUE(d[1L] == d[2L]) && !is_path(b)) check_columns(b, d[1L], "b")
    prepared$names <- colnames(A)
    A <- check_matrix(A)
    prepared$n <- nrow(A)
    prepared$sparse <- inherits(A, "Matrix")
    prepared$A <- A
  }
  n <- prepared$n
  prepared$b_file <- if (is_path(b)) existing_file(b, "b")
  if (is.null(prepared$b_file)) prepared$b <- one_column(check_columns(b, n, "b"), "b")
  if (is_path(x0)) prepared$x0_file <- existing_file(x0, "x0")
  else if (!is.null(x0)) prepared$x0 <- one_column(check_columns(x0, n, "x0"), "x0")
  method <- check_method(method)
  if (method == "auto") {
    if (is.null(prepared$A))
      fail("method \"auto\" inspects 'A' and needs it in R, not as a file")
    choice <- choose_method(prepared$A)
    method <- choice$method
    prepared$reason <- choice$reason
  }
  prepared$method <- method
  prepared$tol <- check_tol(tol)
  if (!is.numeric(atol) || length(atol) != 1L || !is.finite(atol) || atol < 0)
    fail("'atol' must be a single finite non-negative number")
  prepared$atol <- as.double(atol)
  prepared$maxiter <- check_whole(maxiter, "maxiter")
  omega <- check_omega(omega, method)
  sweep <- check_choice(sweep, sweep_names, "sweep")
  prepared$restart <- min(check_whole(restart, "restart"), n)
  bounds <- check_bounds(bounds)
  warn_ignored(method, supplied)
  mapped <- engine_options(method, precond, prepared$tol, prepared$atol, prepared$maxiter, omega, sweep,
                           prepared$restart, bounds)
  prepared$options <- mapped$options
  prepared$precond <- mapped$precond
  prepared$parameters <- switch(method, jacobi = , sor = , ssor = list(omega = omega),
                            gs = list(sweep = sweep), gmres = list(restart = prepared$restart),
                            cheby = if (!is.null(bounds)) list(bounds = bounds), list())
  prepared
}

is_path <- function(x) is.character(x) && length(x) == 1L && !is.na(x)

existing_file <- function(path, name) {
  if (!file.exists(path) || dir.exists(path))
    fail("'", name, "' names the file '", path, "', which does not exist")
  normalizePath(path)
}

# The rows of a PETSc matrix file, read from its header.
petsc_file_rows <- function(file, name) {
  con <- open_binary(file, "rb")
  on.exit(close(con))
  size <- detect_index_size(con)
  head <- read_ints(con, 4L, size, file)
  if (head[1L] != petsc_matrix_id) fail("'", name, "' is not a PETSc matrix file: '", file, "'")
  if (head[2L] != head[3L])
    fail("'", name, "' must be square (it is ", head[2L], " x ", head[3L], ")")
  if (size != petsc_index_bits() / 8L)
    fail("'", name, "' has ", 8L * size, "-bit indices, but PETSc here uses ",
         petsc_index_bits())
  head[2L]
}

one_column <- function(v, name) {
  if (ncol(v) != 1L)
    fail("the MPI engine solves one right-hand side at a time; '", name, "' has ", ncol(v),
         " columns")
  v[, 1L]
}

# The job's files. A failed write, such as on a full or read-only disk, is
# an error naming the directory.
write_job <- function(prepared, dir, engine, driver, private) {
  file <- function(name) file.path(dir, name)
  if (file.access(dir, 2L) != 0L)
    fail("cannot write the job's files: directory '", dir, "' is not writable")
  unlink(file(c("x.petsc", "result.txt", "exit_status", "log")))
  inputs <- c(A = if (is.null(prepared$A_file)) file("A.petsc") else prepared$A_file,
              b = if (is.null(prepared$b_file)) file("b.petsc") else prepared$b_file,
              x0 = if (!is.null(prepared$x0_file)) prepared$x0_file
                   else if (!is.null(prepared$x0)) file("x0.petsc"))
  command <- launcher_command(engine$launcher, engine$np, engine$hosts, engine$launcher_args,
                              engine$oversubscribe, driver, file("options"))
  options <- c(paste("-itrovax_A", inputs[["A"]]), paste("-itrovax_b", inputs[["b"]]),
               if (!is.na(inputs["x0"])) paste("-itrovax_x0", inputs[["x0"]]),
               paste("-itrovax_x", file("x.petsc")),
               paste("-itrovax_result", file("result.txt")), prepared$options, engine$petsc_options)
  script <- c("#!/bin/sh",
              "#SBATCH --job-name=itrovax",
              paste0("#SBATCH --ntasks=", engine$np),
              paste0("#SBATCH --output=", file("log")),
              paste("cd", shQuote(dir), "|| exit 1"),
              # an MPI singleton started in the calling process (by hypre in R)
              # leaves variables that make the launcher fail
              "if [ \"${OMPI_MCA_ess:-}\" = singleton ]; then",
              paste("  for v in $(env | sed -n 's/^\\(\\(OMPI\\|PMIX\\)_[A-Za-z0-9_]*\\)=.*/\\1/p');",
                    "do unset \"$v\"; done"),
              "fi",
              # one thread per process: hypre's OpenMP would otherwise take every core
              "OMP_NUM_THREADS=1", "export OMP_NUM_THREADS",
              # Open MPI's session files go with the job's own, and go when it goes
              if (private) c(paste0("TMPDIR=", shQuote(file("tmp"))), "export TMPDIR"),
              # the launcher forwards its standard input to rank 0: not the caller's
              paste(paste(shQuote(command), collapse = " "), "< /dev/null"),
              "status=$?",
              paste("echo \"$status\" >", shQuote(file("exit_status"))),
              "exit \"$status\"")
  saved <- prepared[setdiff(names(prepared), c("A", "b"))]
  saved$dir <- dir
  saved$engine <- engine_description(engine, command)
  saved$inputs <- inputs
  tryCatch({
    if (private) dir.create(file("tmp"), mode = "0700")
    if (is.null(prepared$A_file)) write_petsc(prepared$A, file("A.petsc"))
    if (is.null(prepared$b_file)) write_petsc(prepared$b, file("b.petsc"))
    if (is.null(prepared$x0_file) && !is.null(prepared$x0)) write_petsc(prepared$x0, file("x0.petsc"))
    write_lines(options, file("options"))
    write_lines(script, file("run.sh"))
    Sys.chmod(file("run.sh"), "0755")
    saveRDS(saved, file("job.rds"))
  }, error = function(e) {
    fail("cannot write the job's files to directory '", dir, "': ", conditionMessage(e))
  })
  saved
}

# writeLines that fails on a full disk instead of warning.
write_lines <- function(text, path) {
  con <- file(path, "w")
  on.exit(close(con))
  withCallingHandlers(writeLines(text, con), warning = function(w) stop(conditionMessage(w)))
  flush(con)
}

engine_description <- function(engine, command) {
  list(type = "PETSc under MPI", np = engine$np, hosts = engine$hosts,
       launcher = engine$launcher, command = paste(command, collapse = " "),
       petsc_version = petsc_build()$version)
}

# The driver's result file, complete or not at all: x is read only from a
# job whose result file was finished, and must have n entries.
read_result <- function(dir, prepared) {
  path <- file.path(dir, "result.txt")
  unreadable <- function(why)
    fail("the MPI job's results in '", dir, "' cannot be read (", why, "); no x is returned")
  if (!file.exists(path)) unreadable("there is no result.txt: the job has not run or failed")
  lines <- readLines(path, warn = FALSE)
  if (length(lines) == 0L || lines[length(lines)] != "end") unreadable("result.txt is incomplete")
  words <- strsplit(lines, " ", fixed = TRUE)
  fields <- stats::setNames(lapply(words, `[`, -1L), vapply(words, `[`, "", 1L))
  number <- function(name) {
    words <- fields[[name]]
    v <- ifelse(grepl("nan", words, ignore.case = TRUE), NaN, suppressWarnings(as.numeric(words)))
    if (length(v) == 0L || any(is.na(v) & !is.nan(v)))
      unreadable(paste0("result.txt has no valid '", name, "'"))
    v
  }
  x <- tryCatch(read_petsc(file.path(dir, "x.petsc")),
                error = function(e) unreadable(conditionMessage(e)))
  if (!is.numeric(x) || !is.null(dim(x)) || length(x) != prepared$n)
    unreadable("x.petsc does not hold a vector of the system's length")
  reason <- suppressWarnings(as.integer(fields$reason[1L]))
  if (length(reason) != 1L || is.na(reason)) unreadable("result.txt has no valid 'reason'")
  list(x = x, iterations = number("iterations"), reason = reason,
       reason_name = fields$reason[2L], processes = number("processes"),
       rhs_norm = number("rhs_norm"), true_residual_norm = number("true_residual_norm"),
       load_time = number("load_time"), setup_time = number("setup_time"),
       solve_time = number("solve_time"), peak_memory = number("peak_memory"),
       history = if (length(fields$history)) number("history") else numeric(0),
       ksp_type = fields$ksp_type, pc_type = fields$pc_type, norm_type = fields$norm_type,
       pc_side = fields$pc_side)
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

# What PETSc's converged reason says, in the words of a local solve.
petsc_status <- function(reason, name) {
  if (reason > 0 && reason != 4L) return("converged")
  switch(as.character(reason),
    "4" = "iteration limit reached",
    "-3" = "iteration limit reached",
    "-4" = "diverged",
    "-9" = "NaN residual",
    paste0("breakdown: PETSc ", name))
}

# The "isolve" object of a finished job, certified from ||b - A x|| where
# A and b are at hand.
job_fit <- function(prepared, result, system, call, engine, file_time = NULL, time = NULL) {
  A <- system$A
  b <- system$b
  x <- result$x
  bnorm <- if (result$rhs_norm > 0) result$rhs_norm else 1
  iter <- as.integer(result$iterations)
  history <- result$history / bnorm
  tol <- if (is.null(b)) max(prepared$tol, prepared$atol / bnorm) else effective_tol(prepared$tol, prepared$atol, b)
  if (!is.null(A) && !is.null(b)) {
    r <- residual_vector(A, b, x)
    true_residual <- relative_norm(r, b)
  } else {
    warning("'A' or 'b' of the job cannot be read here, so 'converged' rests on the ",
            "driver's own residual ||b - A x||", call. = FALSE)
    r <- NULL
    true_residual <- result$true_residual_norm / bnorm
  }
  # KSP_CONVERGED_ITS (4) is a run of all maxit iterations without a test
  petsc_converged <- result$reason > 0 && result$reason != 4L
  start <- if (length(history)) history[1L] else NA_real_
  converged <- petsc_converged && true_residual <= tol
  status <- if (petsc_converged && !converged) certificate_failed
            else if (!petsc_converged && isTRUE(true_residual > divergence_factor * max(start, 1)))
              "diverged"
            else petsc_status(result$reason, result$reason_name)
  names(x) <- prepared$names
  engine <- c(engine, list(
    processes = as.integer(result$processes), ksp_type = result$ksp_type,
    pc_type = result$pc_type, norm_type = result$norm_type, pc_side = result$pc_side,
    petsc_reason = result$reason_name, load_time = result$load_time,
    setup_time = result$setup_time, solve_time = result$solve_time,
    peak_memory = result$peak_memory, file_time = file_time))
  engine_fit(prepared, x, r, converged, status,
             flag = if (petsc_converged) 0L else if (result$reason %in% c(-3L, 4L)) 1L
                    else as.integer(result$reason),
             iter = iter, history = history, true_residual = true_residual,
             interrupted = FALSE,
             time = if (is.null(time)) result$load_time + result$setup_time + result$solve_time
                    else time,
             setup_time = result$setup_time, call = call, engine = engine)
}

# The result of a job ended by the time limit or an interrupt: x0, as no
# iterate of the job can be read.
stopped_fit <- function(prepared, status, call, engine, time) {
  x <- if (is.null(prepared$x0)) numeric(prepared$n) else prepared$x0
  r <- residual_vector(prepared$A, prepared$b, x)
  start <- relative_norm(r, prepared$b)
  names(x) <- prepared$names
  engine_fit(prepared, x, r, FALSE, status, flag = NA_integer_, iter = 0L, history = start,
             true_residual = start, interrupted = status == "interrupted", time = time,
             setup_time = 0, call = call, engine = engine)
}

# The "isolve" object of an engine's run, with the fields of a local solve
# (one right-hand side, never restarted from R); it warns as a local solve
# does when it did not converge.
engine_fit <- function(prepared, x, r, converged, status, flag, iter, history, true_residual,
                       interrupted, time, setup_time, call, engine) {
  fit <- structure(list(
    x = x, converged = converged, flag = flag, status = status, iter = iter,
    cycles = if (prepared$method == "gmres") as.integer(ceiling(iter / prepared$restart)),
    restarts = 0L, history = history, history_iter = seq_along(history) - 1L,
    true_residual = true_residual, residual_vector = r, method = prepared$method,
    precond = prepared$precond, reason = prepared$reason, parameters = prepared$parameters,
    tol = prepared$tol, maxiter = prepared$maxiter, sparse = prepared$sparse, matrix_free = FALSE,
    n = prepared$n, interrupted = interrupted, time = time, setup_time = setup_time, call = call,
    engine = engine), class = "isolve")
  warn_outcome(fit)
  fit
}
