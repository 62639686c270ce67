# The MPI engine: PETSc's KSP as a child MPI job, the job files for a
# scheduler, and PETSc's binary format.

test_that("PETSc's solve agrees with the local one at 1, 2 and 4 processes", {
  skip_without_engine()
  A <- engine_poisson(12)
  N <- engine_convection(12)
  set.seed(7)
  b <- runif(nrow(A))
  cases <- list(list(A = A, method = "cg", precond = "jacobi", ksp = "cg"),
                list(A = N, method = "bicgstab", precond = "none", ksp = "bcgs"),
                list(A = N, method = "gmres", precond = "none", ksp = "gmres", restart = 10),
                list(A = N, method = "gs", precond = "none", ksp = "richardson"))
  before <- Sys.getenv()
  for (case in cases) {
    args <- list(case$A, b, case$method, tol = 1e-10, maxiter = 5000)
    if (case$precond != "none") args$precond <- case$precond
    if (!is.null(case$restart)) args$restart <- case$restart
    local <- do.call(isolve, args)
    for (np in c(1, 2, 4)) {
      fit <- do.call(isolve, c(args, list(engine = mpi_engine(np = np, oversubscribe = TRUE))))
      label <- paste(case$method, "np =", np)
      expect_s3_class(fit, "isolve")
      expect_true(fit$converged, label = label)
      expect_lte(fit$true_residual, 1e-10)
      expect_equal(sqrt(sum(residuals(fit)^2)) / sqrt(sum(b^2)), fit$true_residual)
      expect_lt(relative_difference(fit$x, local$x), 1e-7, label = label)
      expect_identical(fit$engine$ksp_type, case$ksp)
      expect_identical(fit$engine$processes, as.integer(np))
      expect_identical(fit$engine$norm_type, "UNPRECONDITIONED")
      # PETSc's own count: one history entry per iteration and the start;
      # the last is PETSc's residual, close to the certified one
      expect_length(fit$history, fit$iter + 1L)
      expect_equal(fit$history[length(fit$history)], fit$true_residual, tolerance = 1e-3)
      expect_lte(fit$history[length(fit$history)], 1e-10)
      # the Krylov methods do not depend on the process count; the
      # Gauss-Seidel sweep is local to each process's rows
      if (case$method != "gs" || np == 1) expect_equal(fit$iter, local$iter, label = label)
      if (case$method == "gmres") expect_identical(fit$cycles, as.integer(ceiling(fit$iter / 10)))
      expect_length(fit$engine$peak_memory, np)
    }
  }
  expect_identical(Sys.getenv(), before)
  expect_length(job_dirs(), 0L)
  out <- capture.output(print(fit), print(summary(fit)))
  expect_match(out[1L], "converged after")
  expect_true(any(grepl("^Engine: ran as PETSc richardson \\+ sor on 4 MPI processes \\(set-up", out)))
})

test_that("the mapping refuses names without a faithful counterpart before writing", {
  skip_without_engine()
  A <- engine_poisson(6)
  b <- rep(1, 36)
  e <- mpi_engine(np = 1)
  expect_error(isolve(A, b, "qmr", engine = e), "no counterpart in PETSc.*\"cg\"")
  expect_error(isolve(A, b, "idrs", engine = e),
               "PETSc has no IDR(s); BiCGstab(L) (KSPBCGSL) is another method", fixed = TRUE)
  expect_error(isolve(A, b, "lsmr", engine = e), "PETSc has no LSMR; \"lsqr\" runs as its KSPLSQR",
               fixed = TRUE)
  expect_error(isolve(A, b, "cg", precond = "ilut", engine = e),
               "\"ilut\" has no faithful counterpart.*\"boomeramg\"")
  expect_error(isolve(A, b, "cg", precond = diag(36), engine = e), "by name")
  expect_error(isolve(A, b, "bicg", precond = "gs", engine = e), "transpose")
  expect_error(isolve(A, b, "jacobi", precond = "jacobi", engine = e), "Krylov methods only")
  expect_error(isolve(A[, -1], b, "cg", engine = e), "must be square")
  B <- A
  B[1, 1] <- NaN
  expect_error(isolve(B, b, "cg", engine = e), "NA, NaN or infinite")
  expect_error(isolve(A, b[-1], "cg", engine = e), "length 36")
  expect_error(isolve(A, cbind(b, b), "cg", block = TRUE, engine = e),
               "'block = TRUE' is not available with the MPI engine", fixed = TRUE)
  expect_error(isolve(function(x) x, b, "cg", engine = e), "not a function")
  expect_error(isolve(A, b, "cg", engine = mpi_engine(1, launcher = "no-such-launcher")),
               "launcher \"no-such-launcher\" is not on the PATH")
  for (np in list(0, 1.5, -2, NA, "4")) expect_error(mpi_engine(np = np), "'np' must be")
  expect_error(isolve(A, b, "cg", engine = list(np = 2)), "mpi_engine")
  expect_length(job_dirs(), 0L)
  # the same options as the local solve: omega, sweep, restart and bounds
  fit <- isolve(A, b, "ssor", omega = 1.3, tol = 1e-8, engine = e)
  local <- isolve(A, b, "ssor", omega = 1.3, tol = 1e-8)
  expect_lte(abs(fit$iter - local$iter), 1L)
  expect_identical(fit$parameters$omega, 1.3)
  fit <- isolve(A, b, "cheby", bounds = c(0.3, 8), tol = 1e-8, engine = e)
  local <- isolve(A, b, "cheby", bounds = c(0.3, 8), tol = 1e-8)
  expect_lte(abs(fit$iter - local$iter), 1L)
  expect_lt(relative_difference(fit$x, local$x), 1e-6)
})

test_that("x0, atol, maxiter and b = 0 mean what they mean locally", {
  skip_without_engine()
  A <- engine_poisson(8)
  set.seed(3)
  b <- runif(64)
  e <- mpi_engine(np = 2)
  x0 <- isolve(A, b, "cg", tol = 1e-3)$x
  fit <- isolve(A, b, "cg", x0 = x0, tol = 1e-8, engine = e)
  local <- isolve(A, b, "cg", x0 = x0, tol = 1e-8)
  expect_identical(fit$iter, local$iter)
  expect_equal(fit$history[1L], local$history[1L])
  fit <- isolve(A, b, "cg", tol = 1e-14, atol = 1e-4, engine = e)
  expect_true(fit$converged)
  expect_lte(sqrt(sum(residuals(fit)^2)), 1e-4)
  expect_warning(fit <- isolve(A, b, "cg", tol = 1e-12, maxiter = 3, engine = e),
                 "iteration limit reached")
  expect_identical(fit$iter, 3L)
  expect_identical(fit$flag, 1L)
  expect_false(fit$converged)
  fit <- isolve(A, numeric(64), "cg", engine = e)
  expect_true(fit$converged)
  expect_identical(fit$x, numeric(64))
})

test_that("mpi_job, bash run.sh and read_mpi_job give the engine's result", {
  skip_without_engine()
  A <- engine_convection(10)
  set.seed(5)
  b <- runif(100)
  dir <- tempfile("job-")
  on.exit(unlink(dir, recursive = TRUE))
  script <- mpi_job(A, b, "bicgstab", precond = "ilu0", tol = 1e-9, dir = dir, np = 2)
  expect_true(all(file.exists(file.path(dir, c("run.sh", "options", "A.petsc", "b.petsc")))))
  expect_match(readLines(script)[1L], "^#!/bin/sh")
  expect_true(any(grepl("^#SBATCH --ntasks=2$", readLines(script))))
  expect_error(read_mpi_job(dir), "cannot be read")
  dir3 <- tempfile("job-")
  on.exit(unlink(dir3, recursive = TRUE), add = TRUE)
  mpi_job(A, b, "gmres", dir = dir3, np = 1, petsc_options = "-ksp_gmres_modifiedgramschmidt")
  options <- readLines(file.path(dir3, "options"))
  expect_identical(options[length(options)], "-ksp_gmres_modifiedgramschmidt")
  expect_true("-ksp_gmres_restart 20" %in% options)
  expect_error(mpi_engine(petsc_options = "ksp_type cg"), "each starting with '-'")
  expect_identical(system2("bash", script, stdout = FALSE, stderr = FALSE), 0L)
  fit <- read_mpi_job(dir)
  live <- isolve(A, b, "bicgstab", precond = "ilu0", tol = 1e-9, engine = mpi_engine(np = 2))
  expect_identical(fit$x, live$x)
  expect_identical(fit$iter, live$iter)
  expect_identical(fit$history, live$history)
  expect_true(fit$converged)
  expect_equal(fit$residual_vector, as.numeric(b - A %*% fit$x))

  # A and b as files written elsewhere: read back for the certificate
  files <- tempfile(c("A-", "b-"), fileext = ".petsc")
  on.exit(unlink(files), add = TRUE)
  write_petsc(A, files[1L])
  write_petsc(b, files[2L])
  dir2 <- tempfile("job-")
  on.exit(unlink(dir2, recursive = TRUE), add = TRUE)
  script <- mpi_job(files[1L], files[2L], "bicgstab", precond = "ilu0", tol = 1e-9, dir = dir2,
                    np = 2)
  expect_false(file.exists(file.path(dir2, "A.petsc")))
  system2("bash", script, stdout = FALSE, stderr = FALSE)
  from_files <- read_mpi_job(dir2)
  expect_identical(from_files$x, fit$x)
  expect_true(from_files$converged)
  unlink(files[1L])
  expect_warning(uncertified <- read_mpi_job(dir2), "cannot be read here")
  expect_null(uncertified$residual_vector)
  expect_equal(uncertified$true_residual, fit$true_residual, tolerance = 1e-6)

  # results that cannot be read back: an error, never a partial x
  result <- file.path(dir, "result.txt")
  writeLines(utils::head(readLines(result), -1L), result)
  expect_error(read_mpi_job(dir), "incomplete.*no x is returned")
  system2("bash", file.path(dir, "run.sh"), stdout = FALSE, stderr = FALSE)
  x_file <- file.path(dir, "x.petsc")
  writeBin(utils::head(readBin(x_file, "raw", 1e6), -8L), x_file)
  expect_error(read_mpi_job(dir), "truncated")
  expect_error(mpi_job(A, b, "cg", dir = "/proc/itrovax-job", np = 1), "/proc/itrovax-job")
  expect_error(mpi_job(A, b, "cg", np = 1), "'dir'")
  expect_error(mpi_job("no-such-file.petsc", b, "cg", dir = dir, np = 1), "does not exist")
})

test_that("PETSc's binary format round trips exactly", {
  file <- tempfile(fileext = ".petsc")
  on.exit(unlink(file))
  set.seed(11)
  A <- Matrix::rsparsematrix(30, 20, 0.2)
  A[3, ] <- 0 # an empty row
  A@x[2] <- 0 # an explicit zero stays in the pattern
  for (bits in c(32, 64)) {
    write_petsc(A, file, index_bits = bits)
    expect_identical(file.size(file), (bits / 8) * (4 + 30 + length(A@x)) + 8 * length(A@x))
    expect_identical(read_petsc(file), A)
    expect_identical(read_petsc(file, index_bits = bits), A)
    v <- c(rnorm(50), 0, -0, .Machine$double.xmax, .Machine$double.xmin)
    write_petsc(v, file, index_bits = bits)
    expect_identical(read_petsc(file), v)
  }
  write_petsc(as.matrix(A), file)
  expect_identical(read_petsc(file), Matrix::drop0(A))
  expect_error(write_petsc(c(1, NA), file), "NA, NaN")
  expect_error(write_petsc(A, file, index_bits = 16), "32 or 64")
  writeBin(readBin(file, "raw", 40L), file)
  expect_error(read_petsc(file), "truncated")
  writeBin(1:4, file)
  expect_error(read_petsc(file), "not a PETSc")
  expect_identical(petsc_index_bits() %in% c(32L, 64L), TRUE)
})

test_that("faults end the job and leave no process, file or variable behind", {
  skip_without_engine()
  A <- engine_poisson(40)
  b <- rep(1, 1600)
  before <- Sys.getenv()
  # a launcher that fails: its message in the error
  failing <- fake_launcher(c("echo 'launcher: no slots available' >&2", "exit 1"))
  expect_error(isolve(A, b, "cg", engine = mpi_engine(1, launcher = failing)),
               "exit status 1.*no slots available")
  # a rank killed by a signal while it iterates: Jacobi far below its reach
  mpirun <- Sys.which("mpirun")
  killing <- fake_launcher(c(paste(shQuote(mpirun), "\"$@\" &"), "launched=$!", "sleep 1",
                             "kill -KILL $(pgrep -P $launched)", "wait $launched"))
  expect_error(isolve(A, b, "jacobi", tol = 1e-15, maxiter = 1e8,
                      engine = mpi_engine(1, launcher = killing)),
               "MPI job failed.*(signal|Killed|killed)")
  # the time limit ends the whole process group
  expect_warning(fit <- isolve(A, b, "jacobi", tol = 1e-15, maxiter = 1e8, time_limit = 1.5,
                               engine = mpi_engine(2)), "time limit reached")
  expect_identical(fit$status, "time limit reached")
  expect_identical(fit$x, numeric(1600))
  expect_false(fit$converged)
  expect_length(Itrovax:::session_processes(fit$engine$pid), 0L)
  expect_length(job_dirs(), 0L)
  expect_identical(Sys.getenv(), before)
  # Ctrl-C: SIGINT to R while it waits for the job
  system(sprintf("sh -c 'sleep 2; kill -INT %d' &", Sys.getpid()))
  expect_warning(fit <- isolve(A, b, "jacobi", tol = 1e-15, maxiter = 1e8,
                               engine = mpi_engine(2)), "interrupted")
  expect_identical(fit$status, "interrupted")
  expect_true(fit$interrupted)
  expect_length(Itrovax:::session_processes(fit$engine$pid), 0L)
  expect_length(job_dirs(), 0L)
  running <- system2("ps", c("-e", "-o", "args="), stdout = TRUE)
  expect_false(any(grepl(tempdir(), running, fixed = TRUE)))
  unlink(dirname(c(failing, killing)), recursive = TRUE)
})

test_that("the engine stops, restarts and converges where the local solve does", {
  skip_without_engine()
  # above the local multigrid's direct coarse size (3,000)
  P <- engine_poisson(60)
  N <- engine_convection(80, 20)
  S <- methods::as(Matrix::bandSparse(40, k = c(-1, 1), diagonals = list(rep(-1, 39), rep(1, 39))),
                   "CsparseMatrix")
  D <- engine_convection(60, 5)
  # factor: the most engine iterations per local one
  cases <- list(
    list(A = P, method = "cg", precond = "amg", factor = 1.5, route = "gamg: smoothed aggregation"),
    list(A = N, method = "gmres", precond = "amg", factor = 2, route = "BoomerAMG|plain aggregation"),
    list(A = N, method = "bicgstab", precond = "amg", factor = 2, route = "BoomerAMG|plain aggregation"),
    list(A = P, method = "cheby", precond = "jacobi", factor = 1.05),
    # a skew-symmetric A, on which GMRES(1) cannot move: stalled at once
    list(A = S, method = "gmres", restart = 1, maxiter = 500, b = c(1, numeric(39)),
         status = "stagnated: the method might still converge", factor = 1),
    list(A = S, method = "gmres", restart = 1, maxiter = 300, b = c(1, numeric(39)),
         stagnation = FALSE, status = "iteration limit reached", factor = 1),
    # its recurrence drifts from the true residual: one restart, as locally
    list(A = D, method = "bicgstab", tol = 1e-10, restarts = 1L, factor = 1.05),
    list(A = D, method = "cgs", maxiter = 300, status = "diverged", factor = 1))
  for (case in cases) {
    b <- if (is.null(case$b)) rep(1, nrow(case$A)) else case$b
    args <- list(case$A, b, case$method, precond = case$precond %||% "none",
                 tol = case$tol %||% 1e-8, maxiter = case$maxiter %||% 1000,
                 stagnation = case$stagnation %||% TRUE)
    if (!is.null(case$restart)) args$restart <- case$restart
    local <- suppressWarnings(do.call(isolve, args))
    for (np in 1:2) {
      label <- paste(case$method, args$precond, "np", np)
      fit <- suppressWarnings(do.call(isolve, c(args, list(engine = mpi_engine(np)))))
      expect_identical(fit$status, local$status, label = label)
      expect_lte(fit$iter, ceiling(case$factor * local$iter), label = label)
      if (!is.null(case$restarts)) expect_identical(c(fit$restarts, local$restarts),
                                                    rep(case$restarts, 2L), label = label)
      if (!is.null(case$status)) expect_identical(fit$status, case$status, label = label)
      if (!is.null(case$route)) expect_match(fit$engine$route, case$route, label = label)
      if (fit$converged) expect_lte(sqrt(sum((b - case$A %*% fit$x)^2)) / sqrt(sum(b^2)), args$tol)
      expect_length(fit$history_iter, length(fit$history))
      expect_false(is.unsorted(fit$history_iter))
      expect_lte(fit$history_iter[length(fit$history_iter)], fit$iter)
    }
  }
  expect_length(job_dirs(), 0L)
})

test_that("verbose and progress show the driver's residuals as it iterates", {
  skip_without_engine()
  A <- engine_poisson(20)
  b <- rep(1, 400)
  out <- capture.output(fit <- isolve(A, b, "cg", precond = "jacobi", verbose = TRUE,
                                      trace_every = 10, engine = mpi_engine(2)))
  its <- as.numeric(sub("^iteration +([0-9]+) .*", "\\1", out))
  expect_identical(its, c(seq(0, fit$iter - 1, by = 10), fit$iter))
  residuals <- as.numeric(sub(".*residual ([^ ]+) .*", "\\1", out))
  expect_equal(residuals, fit$history[its + 1L], tolerance = 1e-4)
  out <- capture.output(fit <- isolve(A, b, "cg", precond = "jacobi", progress = TRUE,
                                      engine = mpi_engine(1)))
  bar <- paste(out, collapse = "")
  expect_match(bar, "\\[=* *\\] iteration [0-9]+, residual")
  # erased when the solve ends
  expect_match(bar, "\r *\r$")
  expect_warning(isolve(A, b, "cg", trace_every = 5, engine = mpi_engine(1)),
                 "'trace_every' is ignored without verbose = TRUE")
})
