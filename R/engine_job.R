# One PETSc job: its checked arguments, its files (the system, PETSc's
# options and run.sh), and the "isolve" object read back from its results.

# The checked arguments of one job, and its PETSc options. A, b and x0 are
# kept in R when given there, else as paths whose headers are checked.
prepare_job <- function(A, b, method, precond, x0, tol, atol, maxiter, omega, sweep, restart,
                        bounds, supplied, nonfinite = FALSE) {
  prepared <- list()
  if (is_path(A)) {
    prepared$A_file <- existing_file(A, "A")
    prepared$n <- petsc_file_rows(prepared$A_file, "A")
    prepared$sparse <- TRUE
  } else {
    if (is.function(A)) fail("the MPI engine needs the matrix 'A', not a function")
    d <- declared_dim(A)
    if (length(d) == 2L && isTRUE(d[1L] == d[2L]) && !is_path(b)) check_columns(b, d[1L], "b", nonfinite)
    prepared$names <- colnames(A)
    A <- check_matrix(A)
    prepared$n <- nrow(A)
    prepared$sparse <- inherits(A, "Matrix")
    prepared[["A"]] <- A
  }
  n <- prepared$n
  A_name <- if (is.null(prepared$A_file)) "'A'" else paste0("'A' ('", prepared$A_file, "')")
  # several right-hand sides: b an n x k matrix, or a file of k vectors
  if (is_path(b)) {
    prepared$b_file <- existing_file(b, "b")
    prepared$columns <- petsc_file_length(prepared$b_file, "b", n, A_name)
  } else {
    # (isolve() ends a column that is not finite alone; a job would fail)
    B <- check_columns(b, n, "b", nonfinite)
    prepared$columns <- ncol(B)
    prepared[["b"]] <- if (ncol(B) == 1L) B[, 1L] else B
    prepared$b_names <- colnames(b)
  }
  k <- prepared$columns
  if (is_path(x0)) {
    prepared$x0_file <- existing_file(x0, "x0")
    if (petsc_file_length(prepared$x0_file, "x0", n, A_name) != k)
      fail("'x0' ('", prepared$x0_file, "') must hold as many vectors as 'b' (", k, ")")
  } else if (!is.null(x0)) {
    X0 <- check_x0(x0, n, k)
    prepared[["x0"]] <- if (k == 1L) X0[, 1L] else X0
  }
  method <- check_method(method)
  if (method == "auto") {
    if (is.null(prepared[["A"]]))
      fail("method \"auto\" inspects 'A' and needs it in R, not as a file")
    choice <- choose_method(prepared[["A"]])
    method <- choice$method
    prepared$reason <- choice$reason
  }
  if (method %in% least_squares_methods)
    fail("method \"", method, "\" is not available in mpi_job(), whose jobs hold square systems; ",
         "isolve(A, b, \"lsqr\", engine = mpi_engine()) runs least squares as PETSc's KSPLSQR")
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
  warn_ignored(method, supplied, precond)
  # A as a file is taken as nonsymmetric: the route that serves both
  structure <- list(symmetric = !is.null(prepared[["A"]]) && Matrix::isSymmetric(prepared[["A"]]),
                    hypre = identical(petsc_build()$hypre, "yes"))
  mapped <- engine_options(method, precond, prepared$tol, prepared$atol, prepared$maxiter, omega,
                           sweep, prepared$restart, bounds, structure)
  if (!is.null(prepared[["A"]])) local_checks(prepared[["A"]], method, mapped$precond)
  if (method == "cheby" && is.null(bounds) && !is.null(prepared[["A"]]) &&
      mapped$precond %in% local_bounds_preconditioners) {
    bounds <- local_bounds(prepared[["A"]], mapped$precond)
    mapped <- engine_options(method, precond, prepared$tol, prepared$atol, prepared$maxiter,
                             omega, sweep, prepared$restart, bounds, structure)
  }
  prepared$options <- mapped$options
  prepared$precond <- mapped$precond
  prepared$route <- mapped$route
  prepared$parameters <- switch(method, jacobi = , sor = , ssor = list(omega = omega),
                            gs = list(sweep = sweep), gmres = list(restart = prepared$restart),
                            cheby = if (!is.null(bounds)) list(bounds = bounds), list())
  prepared
}

# The refusals of a local solve that hold for PETSc's too: the stationary
# methods and the preconditioners that divide by the diagonal of A need one
# without zeros.
local_checks <- function(A, method, precond) {
  if (method %in% stationary_methods) check_diagonal(A, paste0("method \"", method, "\""))
  else if (precond %in% diagonal_types) check_diagonal(A, paste0("precond = \"", precond, "\""))
}

# The preconditioners whose PETSc form is the local one at any np, so that
# the local Lanczos estimate of the bounds of M^{-1} A holds for PETSc's.
local_bounds_preconditioners <- c("none", "jacobi")

local_bounds <- function(A, precond) {
  pre <- krylov_preconditioner(precond, A, "cheby")
  on.exit(if (isTRUE(pre$owned)) precond_free(pre$pointer))
  chebyshev_bounds(A, pre)
}

is_path <- function(x) is.character(x) && length(x) == 1L && !is.na(x)

existing_file <- function(path, name) {
  if (!file.exists(path) || dir.exists(path))
    fail("'", name, "' names the file '", path, "', which does not exist")
  normalizePath(path)
}

# The rows of a PETSc matrix file, read from its checked header.
petsc_file_rows <- function(file, name) {
  header <- petsc_header(file)
  close(header$con)
  if (header$kind != "matrix") fail("'", name, "' is not a PETSc matrix file: '", file, "'")
  if (header$rows != header$cols)
    fail("'", name, "' must be square (it is ", header$rows, " x ", header$cols, ")")
  if (header$size != petsc_index_bits() / 8L)
    fail("'", name, "' has ", 8L * header$size, "-bit indices, but PETSc here uses ",
         petsc_index_bits())
  header$rows
}

# A PETSc vector file of n entries, as the header says; its count of vectors.
petsc_file_length <- function(file, name, n, A_name) {
  header <- petsc_header(file)
  close(header$con)
  if (header$kind != "vector") fail("'", name, "' is not a PETSc vector file: '", file, "'")
  if (header$rows != n)
    fail("'", name, "' ('", file, "') holds ", header$rows, " entries, but ", A_name, " has ",
         n, " rows")
  if (header$size != petsc_index_bits() / 8L)
    fail("'", name, "' has ", 8L * header$size, "-bit indices, but PETSc here uses ",
         petsc_index_bits())
  invisible(header$columns)
}

# The files of a job in its directory, inputs and outputs.
job_files <- c("A.petsc", "b.petsc", "x0.petsc", "options", "run.sh", "job.rds", "x.petsc",
               "result.txt", "result.txt.part", "exit_status", "log", "residuals")

# The job's files. A failed write, such as on a full or read-only disk, is
# an error naming the directory. Files of an earlier job are replaced, and
# said so; an input of this job is never touched.
write_job <- function(prepared, dir, engine, driver, private, threads = 1L, follow = FALSE,
                      stagnation = TRUE) {
  file <- function(name) file.path(dir, name)
  check_job_path(dir, "the job's directory")
  if (file.access(dir, 2L) != 0L)
    fail("cannot write the job's files: directory '", dir, "' is not writable")
  given <- c(A = prepared$A_file, b = prepared$b_file, x0 = prepared$x0_file)
  for (name in names(given)) check_job_path(given[[name]], paste0("the file of '", name, "'"))
  touched <- setdiff(job_files, paste0(names(given), ".petsc"))
  if (is.null(prepared$x0_file) && is.null(prepared[["x0"]])) touched <- setdiff(touched, "x0.petsc")
  clash <- given[given %in% normalizePath(file(touched), mustWork = FALSE)]
  if (length(clash))
    fail("'", names(clash)[1L], "' is the file '", clash[[1L]], "', which a job in '", dir,
         "' writes or removes; move it, or give mpi_job() another 'dir'")
  earlier <- touched[file.exists(file(touched))]
  if (!private && length(earlier))
    message("mpi_job() replaces the files of an earlier job in '", dir, "': ",
            paste(earlier, collapse = ", "))
  unlink(file(c("x.petsc", "result.txt", "result.txt.part", "exit_status", "log", "residuals")))
  inputs <- c(A = if (is.null(prepared$A_file)) file("A.petsc") else prepared$A_file,
              b = if (is.null(prepared$b_file)) file("b.petsc") else prepared$b_file,
              x0 = if (!is.null(prepared$x0_file)) prepared$x0_file
                   else if (!is.null(prepared[["x0"]])) file("x0.petsc"))
  paths <- c("-itrovax_A", inputs[["A"]], "-itrovax_b", inputs[["b"]],
             if (!is.na(inputs["x0"])) c("-itrovax_x0", inputs[["x0"]]),
             if (prepared$columns > 1L) c("-itrovax_columns", prepared$columns),
             "-itrovax_x", file("x.petsc"), "-itrovax_result", file("result.txt"),
             if (follow) c("-itrovax_residuals", file("residuals")))
  command <- c(launcher_command(engine, engine$launcher, local = private), driver,
               "-options_file", file("options"), paths)
  options <- c(prepared$options, paste("-itrovax_stagnation", if (stagnation) "1" else "0"),
               # the driver reports the user's unused options itself
               "-options_left 0", engine$petsc_options)
  script <- job_script(dir, engine$np, command, threads, private)
  saved <- prepared[setdiff(names(prepared), c("A", "b", "system"))]
  saved$dir <- dir
  saved$engine <- engine_description(engine, command, prepared$route, threads)
  saved$inputs <- inputs
  tryCatch({
    if (private) dir.create(file("tmp"), mode = "0700")
    if (is.null(prepared$A_file)) write_petsc(prepared[["A"]], file("A.petsc"))
    if (is.null(prepared$b_file)) write_petsc_columns(as.matrix(prepared[["b"]]), file("b.petsc"))
    if (is.null(prepared$x0_file) && !is.null(prepared[["x0"]]))
      write_petsc_columns(as.matrix(prepared[["x0"]]), file("x0.petsc"))
    write_lines(options, file("options"))
    write_lines(script, file("run.sh"))
    Sys.chmod(file("run.sh"), "0755")
    saveRDS(saved, file("job.rds"))
  }, error = function(e) {
    fail("cannot write the job's files to directory '", dir, "': ", conditionMessage(e),
         if (private) paste0("; it lies in R's temporary directory '", dirname(dir), "' ",
                             "(TMPDIR when R started): free space there, or start R with ",
                             "TMPDIR set to a larger place"))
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

engine_description <- function(engine, command, route, threads) {
  list(type = "PETSc under MPI", np = engine$np, hosts = engine$hosts,
       launcher = engine$launcher, command = paste(shQuote(command), collapse = " "),
       route = route, threads = threads, petsc_options = engine$petsc_options,
       petsc_version = petsc_build()$version)
}

# The driver's result file, complete or not at all, every field checked: x
# is read only from a job whose result file was finished, and must have n
# entries.
read_result <- function(dir, prepared) {
  path <- file.path(dir, "result.txt")
  unreadable <- function(why)
    fail("the MPI job's results in '", dir, "' cannot be read (", why, "); no x is returned")
  if (!file.exists(path)) {
    status <- job_exit_status(dir)
    if (!is.na(status) && status != 0L)
      fail("the MPI job in '", dir, "' failed (exit status ", status, "): ", last_message(dir))
    unreadable(if (is.na(status)) "there is no result.txt: the job has not run, or was stopped"
               else "there is no result.txt, although the job ended with status 0")
  }
  lines <- readLines(path, warn = FALSE)
  if (length(lines) == 0L || lines[length(lines)] != "end") unreadable("result.txt is incomplete")
  words <- strsplit(lines, " ", fixed = TRUE)
  keys <- vapply(words, `[`, "", 1L)
  # the job's fields, then each column's after its line "column c"
  marks <- which(keys == "column")
  group <- cumsum(keys == "column")
  k <- if (is.null(prepared$columns)) 1L else prepared$columns
  if (length(marks) > 0L && (length(marks) != k || !identical(vapply(words[marks], `[`, "", 2L),
                                                               as.character(seq_len(k)))))
    unreadable(paste0("result.txt does not hold the ", k, " columns of the job"))
  if (length(marks) == 0L && k > 1L) unreadable(paste0("result.txt holds no columns"))
  job_fields <- stats::setNames(lapply(words[group == 0L], `[`, -1L), keys[group == 0L])
  columns <- lapply(seq_len(max(1L, length(marks))), function(j) {
    mine <- if (length(marks)) group == j & keys != "column" else group == 0L
    read_fields(c(job_fields, stats::setNames(lapply(words[mine], `[`, -1L), keys[mine])),
                unreadable, prepared)
  })
  x <- tryCatch(read_petsc(file.path(dir, "x.petsc")),
                error = function(e) unreadable(conditionMessage(e)))
  if (!is.numeric(x) || (k == 1L && !is.null(dim(x))) || NROW(x) != prepared$n ||
      NCOL(x) != k)
    unreadable(if (k == 1L) "x.petsc does not hold a vector of the system's length"
               else paste0("x.petsc does not hold ", k, " vectors of the system's length"))
  if (k == 1L) {
    result <- columns[[1L]]
    result$x <- x
    return(result)
  }
  for (j in seq_len(k)) columns[[j]]$x <- x[, j]
  list(columns = columns, x = x, processes = columns[[1L]]$processes)
}

# The fields of one column's result (with those of the whole job), checked.
read_fields <- function(fields, unreadable, prepared) {
  field <- function(name, length = 1L, whole = FALSE, lower = 0, finite = TRUE) {
    w <- fields[[name]]
    v <- suppressWarnings(as.numeric(w))
    v[grepl("^[+-]?nan$", w, ignore.case = TRUE)] <- NaN
    ok <- !is.null(w) && (is.null(length) || length(v) == length) && !anyNA(v[!is.nan(v)]) &&
      (!finite || all(is.finite(v))) && all(is.nan(v) | v >= lower) &&
      (!whole || all(v == round(v)))
    if (!ok) unreadable(paste0("result.txt has no valid '", name, "'"))
    v
  }
  processes <- field("processes", whole = TRUE, lower = 1)
  n <- field("n", whole = TRUE)
  if (n != prepared$n) unreadable(paste0("result.txt is of a system of ", n, " unknowns, not ",
                                         prepared$n))
  iterations <- field("iterations", whole = TRUE)
  segments <- field("segments", length = NULL, whole = TRUE)
  if (length(segments) == 0L || sum(segments) != iterations)
    unreadable("result.txt has no valid 'segments'")
  if (length(fields$reason) != 2L) unreadable("result.txt has no valid 'reason'")
  fields$reason_code <- fields$reason[1L]
  field("reason_code", whole = TRUE, lower = -Inf)
  result <- list(
    iterations = iterations, segments = segments, reason = as.integer(fields$reason[1L]),
    reason_name = fields$reason[2L], processes = processes,
    stopped = fields$stopped,
    rhs_norm = field("rhs_norm"),
    true_residual_norm = field("true_residual_norm", finite = FALSE),
    load_time = field("load_time"), setup_time = field("setup_time"),
    solve_time = field("solve_time"),
    peak_memory = field("peak_memory", length = processes, lower = -1),
    cpus = field("cpus", length = processes, whole = TRUE, lower = -1),
    history = field("history", length = NULL, finite = FALSE),
    # a least-squares column's ||A'r|| / (||A|| ||r||), ||A'r|| and ||A||
    normal_residual = if (!is.null(fields$anorm)) field("normal_residual", finite = FALSE),
    arnorm = if (!is.null(fields$anorm)) field("arnorm", finite = FALSE),
    anorm = if (!is.null(fields$anorm)) field("anorm", finite = FALSE),
    unused = fields$unused, ksp_type = fields$ksp_type, pc_type = fields$pc_type,
    norm_type = fields$norm_type, pc_side = fields$pc_side)
  if (is.na(result$reason)) unreadable("result.txt has no valid 'reason'")
  if (length(result$stopped) != 1L || !result$stopped %in% c("none", "stagnation", "divergence"))
    unreadable("result.txt has no valid 'stopped'")
  result
}

# PETSc's converged reason as a local solve's outcome: the failure it names
# (NULL for none), and the status of a run that ended without one.
petsc_failure <- function(reason, name) {
  if (reason >= 0L || reason == -3L) return(NULL)
  switch(as.character(reason), "-9" = "NaN residual", "-4" = "diverged",
         paste0("breakdown: PETSc ", name))
}

# The "isolve" object of a finished job, certified from ||b - A x|| where
# A and b are at hand, with the statuses of a local solve; a job of several
# right-hand sides gives one of several columns, as a local solve does.
job_fit <- function(prepared, result, system, call, engine, file_time = NULL, time = NULL,
                    runs = NULL, skipped = integer()) {
  columns <- if (is.null(result)) list() else if (is.null(result$columns)) list(result)
             else result$columns
  k <- if (is.null(prepared$columns)) 1L else prepared$columns
  kept <- setdiff(seq_len(k), skipped)
  # (a least-squares job's columns come certified)
  if (is.null(runs)) {
    A <- system$A
    b <- system$b
    if (is.null(A) || is.null(b))
      warning("'A' or 'b' of the job cannot be read here, so 'converged' rests on the ",
              "driver's own residual ||b - A x||", call. = FALSE)
    runs <- vector("list", k)
    runs[kept] <- lapply(seq_along(columns), function(j)
      engine_column(prepared, columns[[j]], A, if (!is.null(b)) as.matrix(b)[, kept[j]]))
    runs[skipped] <- lapply(skipped, function(j)
      nonfinite_column(A, as.matrix(b)[, j], job_x0(prepared, j)))
  }
  if (length(columns)) {
    first <- columns[[1L]]
    warn_unused(first$unused, engine$petsc_options)
    reasons <- rep(NA_character_, k)
    reasons[kept] <- vapply(columns, `[[`, "", "reason_name")
    engine <- c(engine, list(
      processes = as.integer(first$processes), ksp_type = first$ksp_type,
      pc_type = first$pc_type, norm_type = first$norm_type, pc_side = first$pc_side,
      petsc_reason = reasons, load_time = first$load_time, setup_time = first$setup_time,
      solve_time = sum(vapply(columns, `[[`, numeric(1), "solve_time")),
      peak_memory = first$peak_memory, cpus = as.integer(first$cpus), file_time = file_time))
  } else {
    # no column to solve: no job ran
    first <- list(load_time = 0, setup_time = 0)
    engine <- c(engine, list(not_run = TRUE, file_time = file_time))
  }
  solve_time <- if (is.null(engine$solve_time)) 0 else engine$solve_time
  one <- length(runs) == 1L
  pick <- function(name, type) vapply(runs, `[[`, type, name)
  x <- if (one) runs[[1L]]$x else do.call(cbind, lapply(runs, `[[`, "x"))
  r <- if (one) runs[[1L]]$r else if (!is.null(runs[[1L]]$r)) do.call(cbind, lapply(runs, `[[`, "r"))
  if (one) names(x) <- prepared$names
  else if (!is.null(prepared$names) || !is.null(prepared$b_names))
    dimnames(x) <- list(prepared$names, prepared$b_names)
  history <- lapply(runs, `[[`, "history")
  history_iter <- lapply(runs, `[[`, "history_iter")
  engine_fit(prepared, x, r, pick("converged", logical(1)), pick("status", ""),
             flag = pick("flag", integer(1)), iter = pick("iter", integer(1)),
             restarts = pick("restarts", integer(1)),
             history = if (one) history[[1L]] else history,
             history_iter = if (one) history_iter[[1L]] else history_iter,
             true_residual = pick("true_residual", numeric(1)), interrupted = FALSE,
             time = if (is.null(time)) first$load_time + first$setup_time + solve_time
                    else time,
             setup_time = first$setup_time, call = call, engine = engine)
}

# One column of a finished job: its x, certified from ||b - A x|| where A
# and b are at hand (else the driver's residual), its history and status.
engine_column <- function(prepared, result, A, b) {
  x <- result$x
  bnorm <- if (result$rhs_norm > 0) result$rhs_norm else 1
  history <- result$history / bnorm
  tol <- if (is.null(b)) max(prepared$tol, prepared$atol / bnorm)
         else effective_tol(prepared$tol, prepared$atol, b)
  r <- NULL
  if (!is.null(A) && !is.null(b)) {
    r <- residual_vector(A, b, x)
    true_residual <- relative_norm(r, b)
  } else true_residual <- result$true_residual_norm / bnorm
  # each run of KSPSolve records its start and every iteration
  runs <- result$segments
  at <- unlist(Map(function(from, its) from + 0:its, cumsum(c(0, runs))[seq_along(runs)], runs))
  if (length(at) != length(history)) at <- seq_along(history) - 1L
  # KSP_CONVERGED_ITS (4) is a run of all maxit iterations without a test
  petsc_converged <- result$reason > 0 && result$reason != 4L
  start <- if (length(history)) history[1L] else NA_real_
  run <- finish_column(list(
    true_residual = true_residual, interrupted = FALSE, method_converged = petsc_converged,
    failure = if (result$stopped == "none") petsc_failure(result$reason, result$reason_name),
    stopped = if (result$stopped != "none") result$stopped,
    flag = if (petsc_converged) 0L else if (result$reason %in% c(-3L, 4L)) 1L
           else as.integer(result$reason),
    native_status = "iteration limit reached"), prepared$method, start, tol)
  list(x = x, r = r, converged = run$converged, status = run$status, flag = run$flag,
       iter = as.integer(result$iterations), restarts = length(runs) - 1L, history = history,
       history_iter = as.integer(at), true_residual = true_residual)
}

# A column of b that is not finite, not sent to the job: x0, with the
# outcome of a local solve's.
nonfinite_column <- function(A, b, x0) {
  r <- b - as.numeric(A %*% x0)
  list(x = x0, r = r, converged = FALSE, status = "NaN residual", flag = NA_integer_, iter = 0L,
       restarts = 0L, history = NaN, history_iter = 0L, true_residual = NaN)
}

# The initial guess of column j of a job (0 without one).
job_x0 <- function(prepared, j) {
  if (is.null(prepared[["x0"]])) numeric(prepared$n) else as.matrix(prepared[["x0"]])[, j]
}

# The user's options that PETSc did not use, in one warning.
warn_unused <- function(unused, given) {
  names <- sub(" .*", "", given)
  unused <- intersect(names, unused)
  if (length(unused))
    warning("PETSc did not use ", if (length(unused) == 1L) "the option " else "the options ",
            paste(unused, collapse = ", "), " of 'petsc_options' (misspelt, or not read by ",
            "this method and preconditioner)", call. = FALSE)
}

# The result of a job ended by the time limit or an interrupt: x0, as no
# iterate of the job can be read.
stopped_fit <- function(prepared, status, call, engine, time) {
  # a least-squares job's own system, not the scaled one it wrote
  system <- prepared$system
  A <- if (is.null(system)) prepared[["A"]] else system$A
  B <- if (is.null(system)) as.matrix(prepared[["b"]]) else system$B
  X <- if (!is.null(system)) system$X0
       else if (is.null(prepared[["x0"]])) matrix(0, prepared$n, ncol(B))
       else as.matrix(prepared[["x0"]])
  r <- vapply(seq_len(ncol(B)), function(j) residual_vector(A, B[, j], X[, j]), numeric(nrow(A)))
  if (!is.matrix(r)) r <- matrix(r, nrow(A))
  start <- vapply(seq_len(ncol(B)), function(j) relative_norm(r[, j], B[, j]), numeric(1))
  one <- ncol(B) == 1L
  x <- if (one) X[, 1L] else X
  if (one) {
    r <- r[, 1L]
    names(x) <- prepared$names
  }
  k <- ncol(B)
  interrupted <- status == "interrupted"
  what <- paste0("method \"", prepared$method, "\"")
  warning(what, if (interrupted) " was interrupted" else " did not converge: time limit reached",
          "; the job was stopped after about ", format(signif(time, 2)), " s; x is x0 (the ",
          "iterate of a stopped job is not read back)", call. = FALSE)
  engine_fit(prepared, x, r, rep(FALSE, k), rep(status, k), flag = rep(NA_integer_, k),
             iter = integer(k), restarts = integer(k),
             history = if (one) start else as.list(start),
             history_iter = if (one) 0L else as.list(integer(k)), true_residual = start,
             interrupted = interrupted, time = time, setup_time = 0, call = call,
             engine = engine, warn = FALSE)
}

# The "isolve" object of an engine's run, with the fields of a local solve
# (one value per right-hand side); it warns as a local solve does when it
# did not converge.
engine_fit <- function(prepared, x, r, converged, status, flag, iter, restarts, history,
                       history_iter, true_residual, interrupted, time, setup_time, call, engine,
                       warn = TRUE) {
  fit <- structure(list(
    x = x, converged = converged, flag = flag, status = status, iter = iter,
    cycles = if (prepared$method == "gmres") as.integer(ceiling(iter / prepared$restart)),
    restarts = restarts, history = history, history_iter = history_iter,
    true_residual = true_residual, residual_vector = r, method = prepared$method,
    precond = prepared$precond, reason = prepared$reason, parameters = prepared$parameters,
    tol = prepared$tol, maxiter = prepared$maxiter, sparse = prepared$sparse, matrix_free = FALSE,
    n = prepared$n, interrupted = interrupted, time = time, setup_time = setup_time, call = call,
    engine = engine), class = "isolve")
  if (warn) warn_outcome(fit)
  fit
}
