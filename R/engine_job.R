# One PETSc job: its checked arguments, its files (the system, PETSc's
# options and run.sh), the driver and launcher that run it, and the
# "isolve" object read back from its results.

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
