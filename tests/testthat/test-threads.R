# The thread count: where it comes from, its limits, and that the native
# count is set for a call only.

cores <- Itrovax:::native_cores()

test_that("the count is resolved from argument, option, environment, then half the cores", {
  resolve <- Itrovax:::resolve_threads
  unset <- c(ITROVAX_NUM_THREADS = NA, OMP_THREAD_LIMIT = NA)
  cases <- list(
    list(arg = 1, opt = 2, env = "2", expect = 1),
    list(arg = NULL, opt = 1, env = "2", expect = 1),
    list(arg = NULL, opt = NULL, env = " 1 ", expect = 1),
    list(arg = NULL, opt = NULL, env = NA, expect = max(1, cores %/% 2))
  )
  for (case in cases) {
    env <- unset
    env[["ITROVAX_NUM_THREADS"]] <- case$env
    got <- with_settings(resolve(case$arg), list(Itrovax.threads = case$opt), env)
    # the default is cut to the cores left idle, which varies with the load
    if (is.null(case$opt) && is.na(case$env)) expect_true(got >= 1L && got <= case$expect)
    else expect_identical(got, as.integer(case$expect))
  }
  # capped by OMP_THREAD_LIMIT (an invalid limit is ignored, as OpenMP does)
  # and by the cores
  expect_identical(with_settings(resolve(cores + 5), env = c(OMP_THREAD_LIMIT = "1")), 1L)
  expect_identical(with_settings(resolve(cores + 5), env = c(OMP_THREAD_LIMIT = "x")), cores)
  expect_identical(with_settings(resolve(2^20), env = c(OMP_THREAD_LIMIT = NA)), cores)
})

test_that("a bad count is an error naming where it came from", {
  resolve <- Itrovax:::resolve_threads
  for (bad in list(0, -1, 1.5, NA, "2", c(1, 2), Inf, TRUE)) {
    expect_error(resolve(bad), "'threads' must be a single whole number >= 1", fixed = TRUE)
  }
  expect_error(with_settings(resolve(), list(Itrovax.threads = "many")),
               "option 'Itrovax.threads' must be a single whole number >= 1", fixed = TRUE)
  expect_error(with_settings(resolve(), list(Itrovax.threads = NULL),
                             c(ITROVAX_NUM_THREADS = "0")),
               "environment variable ITROVAX_NUM_THREADS (\"0\") must be a single whole number >= 1",
               fixed = TRUE)
  expect_error(isolve(diag(2), c(1, 1), threads = 0), "'threads'", fixed = TRUE)
  expect_error(preconditioner(diag(2), "jacobi", threads = 1.5), "'threads'", fixed = TRUE)
})

test_that("isolve() and isolve_compare() set the count for the call and restore it", {
  before <- Itrovax:::native_thread_count()
  fit <- isolve(diag(2, 3), c(1, 2, 3), threads = 1)
  expect_identical(fit$parameters$threads, 1L)
  expect_identical(Itrovax:::native_thread_count(), before)
  # (the count reported is the one the kernels used: 3 unknowns feed one thread)
  fit <- with_settings(isolve(diag(2, 3), c(1, 2, 3)), list(Itrovax.threads = 2))
  expect_identical(fit$parameters$threads, 1L)
  # restored after an error inside the call as well
  expect_error(isolve(diag(2, 3), c(1, 2, 3), "cheby", bounds = c(2, 1), threads = 2))
  expect_identical(Itrovax:::native_thread_count(), before)
  expect_s3_class(preconditioner(diag(2, 3), "jacobi", threads = 2), "isolve_preconditioner")
  expect_identical(Itrovax:::native_thread_count(), before)
  cmp <- isolve_compare(diag(2, 3), c(1, 2, 3), "cg", "none", threads = 1)
  expect_identical(attr(cmp, "runs")[[1]]$parameters$threads, 1L)
  expect_error(isolve_compare(diag(2, 3), c(1, 2, 3), "cg", "none", threads = "x"),
               "'threads' must be a single whole number >= 1", fixed = TRUE)
})

# The 2D convection-diffusion matrix kron(I, tridiag(-1.5, 2.5, -1)) +
# kron(tridiag(-1, 2, -1), I) on an m x m grid: nonsymmetric and weakly
# diagonally dominant, so that every method runs on it.
weak_convdiff2d <- function(m) grid2d_sparse(m, c(-1.5, 2.5, -1), c(-1, 2, -1))

# Each method for a fixed number of passes (tol = 1e-300 is never met), with a
# Jacobi preconditioner for the Krylov methods.
fixed_run <- function(case, A, b, threads) {
  krylov <- !case$method %in% c("jacobi", "gs", "sor", "ssor")
  args <- c(list(A, b, case$method, tol = 1e-300, maxiter = if (case$method == "gmres") 3 else 25,
                 threads = threads),
            if (krylov) list(precond = "jacobi"),
            if (case$method == "cheby") list(bounds = c(0.2, 1.8)),
            case$args)
  suppressWarnings(do.call(isolve, args))
}

expect_same_fit <- function(one, other, label) {
  for (field in c("x", "iter", "flag", "residuals"))
    expect_identical(one[[field]], other[[field]], label = paste(label, field))
}

test_that("every method gives the same x, iter, flag and history on 1 and 2 threads", {
  skip_if(cores < 2, "a single core")
  # small systems (one block) and ones spanning several blocks of the
  # reductions (22,500 unknowns) or a threaded dense product (600 unknowns)
  large <- weak_convdiff2d(150)
  systems <- list(
    list(label = "small/dense", A = dd_problem$A, b = dd_problem$b),
    list(label = "small/sparse", A = sparse_of(dd_problem$A), b = dd_problem$b),
    list(label = "600/dense", A = as.matrix(weak_convdiff2d(25))[1:600, 1:600],
         b = cos(1:600)),
    list(label = "22500/sparse", A = large, b = sin(seq_len(nrow(large))))
  )
  for (system in systems) for (case in method_cases) {
    one <- fixed_run(case, system$A, system$b, 1)
    two <- fixed_run(case, system$A, system$b, 2)
    label <- paste(system$label, case_label(case, FALSE))
    # the kernels take a second thread from 2 x 8192 unknowns on
    fed <- if (length(system$b) >= 2 * 8192) 2L else 1L
    expect_identical(c(one$parameters$threads, two$parameters$threads), c(1L, fed), label = label)
    expect_gt(length(one$residuals), 1L)
    expect_same_fit(one, two, label)
  }
})

test_that("the entry points run at the current count with the same results", {
  skip_if(cores < 2, "a single core")
  A <- weak_convdiff2d(150)
  n <- nrow(A)
  b <- sparse_rhs(sin(seq_len(n)))
  M <- sparse_of(Matrix::Diagonal(x = Matrix::diag(A)))
  I <- sparse_of(Matrix::Diagonal(n))
  extras <- list(cg = list(M), bicg = list(M), cgs = list(M), bicgstab = list(M),
                 cheby = list(M, 1.8, 0.2), gmres = list(M, 10L), qmr = list(M, M, I),
                 jacobi = list(0.9), gs = list(3L), sor = list(1.1), ssor = list(1.1))
  before <- Itrovax:::native_thread_count()
  on.exit(Itrovax:::native_threads(before))
  for (method in names(extras)) {
    run <- function(threads) {
      Itrovax:::native_threads(threads)
      do.call(.Call, c(list(paste0("_Itrovax_single_", method, "_sparse"), A, b, numeric(n), 0,
                            if (method == "gmres") 3L else 25L),
                       extras[[method]], list(PACKAGE = "Itrovax")))
    }
    expect_identical(run(1), run(2), label = method)
  }
})

test_that("a failed or interrupted threaded run leaves the next one unaffected", {
  skip_if(cores < 2, "a single core")
  A <- weak_convdiff2d(150)
  b <- sin(seq_len(nrow(A)))
  before <- Itrovax:::native_thread_count()
  reference <- isolve(A, b, "bicgstab", precond = "jacobi", tol = 1e-8, threads = 1)
  # an error raised inside a threaded solve (a preconditioner of the wrong order)
  expect_error(isolve(A, b, "bicgstab", precond = Matrix::Diagonal(10), threads = 2))
  expect_identical(Itrovax:::native_thread_count(), before)
  again <- isolve(A, b, "bicgstab", precond = "jacobi", tol = 1e-8, threads = 2)
  expect_same_fit(reference, again, "after an error")
  # an interrupt (SIGINT) ends a long threaded solve in another R process,
  # which returns its iterate, then solves again on two threads
  skip_on_os("windows")
  skip_if(Sys.which("timeout") == "", "no timeout command")
  script <- tempfile(fileext = ".R")
  on.exit(unlink(script))
  writeLines(c(
    "suppressPackageStartupMessages(library(Itrovax))",
    "m <- 300; T <- Matrix::bandSparse(m, k = -1:1, diagonals = list(rep(-1, m - 1), rep(2, m), rep(-1, m - 1)))",
    "A <- methods::as(kronecker(Matrix::Diagonal(m), T) + kronecker(T, Matrix::Diagonal(m)), 'generalMatrix')",
    "b <- rep(1, nrow(A))",
    "cat('started\\n')",
    "fit <- suppressWarnings(isolve(A, b, 'cg', tol = 1e-300, maxiter = 1e8, threads = 2))",
    "cat('interrupted', fit$interrupted, fit$iter > 0, '\\n')",
    "again <- isolve(A, b, 'cg', precond = 'jacobi', tol = 1e-6, threads = 2)",
    "cat('again', again$converged, '\\n')"
  ), script)
  rscript <- file.path(R.home("bin"), "Rscript")
  out <- suppressWarnings(system2("timeout", c("-s", "INT", "-k", "60", "10", rscript, script),
                                  stdout = TRUE, stderr = TRUE,
                                  env = paste0("R_LIBS=", paste(.libPaths(), collapse = ":"))))
  expect_true("interrupted TRUE TRUE " %in% out, label = paste(out, collapse = "\n"))
  expect_true("again TRUE " %in% out, label = paste(out, collapse = "\n"))
})
