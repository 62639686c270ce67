# lsqr on the MPI engine (PETSc's KSPLSQR on an m x n job) against the
# local lsqr and dense references, the certificate of the rule it reports,
# and what the engine refuses.

engine_ls_design <- function(m, n, seed = 1, spread = 2) {
  set.seed(seed)
  matrix(rnorm(m * n), m, n) %*% diag(10^seq(0, spread, length.out = n))
}

test_that("the engine's lsqr agrees with the local lsqr and with QR and SVD references", {
  skip_without_engine()
  full <- engine_ls_design(60, 12)
  deficient <- full[, c(1:8, 1:4)]                 # rank 8
  wide <- t(engine_ls_design(40, 15, seed = 2))    # 15 x 40
  set.seed(4)
  b60 <- rnorm(60)
  b15 <- rnorm(15)
  cases <- list(
    list(name = "overdetermined", A = full, b = b60, sparse = TRUE, args = list(),
         x = qr.solve(full, b60), status = "converged: least-squares solution"),
    list(name = "consistent", A = full, b = as.numeric(full %*% (1:12)), sparse = FALSE,
         args = list(), x = 1:12, status = "converged: consistent"),
    list(name = "rank-deficient", A = deficient, b = b60, sparse = FALSE,
         args = list(precond = "none"), x = pinv_solve(deficient, b60),
         status = "converged: least-squares solution"),
    list(name = "underdetermined", A = wide, b = b15, sparse = TRUE, args = list(),
         x = pinv_solve(wide, b15), status = "converged: consistent"),
    list(name = "ridge", A = full, b = b60, sparse = TRUE, args = list(damp = 3),
         x = solve(crossprod(full) + 9 * diag(12), crossprod(full, b60)),
         status = "converged: least-squares solution"))
  engine <- mpi_engine(np = 2)
  for (case in cases) {
    A <- as_input(case$A, case$sparse)
    run <- function(...) do.call(isolve, c(list(A, case$b, "lsqr", tol = 1e-10, maxiter = 500),
                                           case$args, list(...)))
    fit <- run(engine = engine)
    local <- run()
    expect_identical(fit$status, case$status, label = case$name)
    expect_true(fit$converged, label = case$name)
    expect_identical(fit$precond, local$precond, label = case$name)
    expect_equal(as.numeric(fit$x), as.numeric(case$x), tolerance = 1e-7, label = case$name)
    expect_equal(as.numeric(fit$x), as.numeric(local$x), tolerance = 1e-8, label = case$name)
    # the same Golub-Kahan process: the iterations of the local lsqr, give or take one
    expect_lte(abs(fit$iter - local$iter), 1L, label = case$name)
    # the certificate, recomputed here from x for the rule reported
    x <- as.numeric(fit$x)
    damp <- if (is.null(case$args$damp)) 0 else case$args$damp
    r <- case$b - as.numeric(case$A %*% x)
    rbar <- sqrt(sum(r^2) + damp^2 * sum(x^2))
    expect_equal(fit$least_squares$rnorm, rbar, tolerance = 1e-10, label = case$name)
    expect_equal(fit$least_squares$arnorm, sqrt(sum((crossprod(case$A, r) - damp^2 * x)^2)),
                 tolerance = 1e-8, label = case$name)
    expect_equal(fit$residual_vector, r, tolerance = 1e-10, label = case$name)
    expect_identical(fit$m, nrow(case$A), label = case$name)
    if (case$status == "converged: least-squares solution")
      expect_lte(fit$least_squares$normal_residual, 1e-10)
    else expect_lte(rbar, 1e-9 * sqrt(sum(case$b^2)))
  }
  expect_length(job_dirs(), 0L)
})

test_that("an inconsistent system ends at a certified least-squares solution, also from x0", {
  skip_without_engine()
  set.seed(9)
  A <- Matrix::rsparsematrix(200, 30, 0.1, rand.x = function(k) runif(k, 1, 2))
  A[, 7] <- 0
  b <- rnorm(200)
  engine <- mpi_engine(np = 3)
  fit <- isolve(A, b, "lsqr", tol = 1e-9, engine = engine)
  expect_identical(fit$status, paste("converged: least-squares solution; not unique: column 7",
                                     "of A is zero and its coefficient is 0"))
  expect_gt(fit$true_residual, 0.5)                 # far from consistent
  r <- b - as.numeric(A %*% fit$x)
  normal <- sqrt(sum(as.numeric(Matrix::crossprod(A, r))^2))
  expect_equal(fit$least_squares$arnorm, normal, tolerance = 1e-8)
  expect_lt(normal, 1e-9 * fit$least_squares$anorm * sqrt(sum(r^2)) * max(sqrt(Matrix::colSums(A^2))))
  expect_identical(fit$x[[7]], 0)
  expect_match(fit$engine$route, "lsqr + none (columns scaled by their norms in R)", fixed = TRUE)
  expect_match(capture.output(print(fit))[2L], "ran as PETSc lsqr \\+ none .* on 3 MPI processes")
  # a zero column of b: x = 0 at once, "consistent", as locally
  zero <- isolve(A, cbind(b, 0), "lsqr", tol = 1e-9, engine = engine)
  expect_identical(unname(zero$x[, 2]), numeric(30))
  expect_identical(zero$iter[2], 0L)
  expect_identical(zero$status[2], isolve(A, cbind(b, 0), "lsqr", tol = 1e-9)$status[2])
  # from an x0, and stopped by the iteration limit
  again <- isolve(A, b, "lsqr", tol = 1e-9, x0 = fit$x * 1.001, engine = engine)
  expect_true(again$converged)
  expect_equal(again$x, fit$x, tolerance = 1e-6)
  expect_warning(short <- isolve(A, b, "lsqr", maxiter = 3, engine = engine),
                 "iteration limit reached after 3 iterations")
  expect_identical(c(short$status, short$flag, short$iter), c("iteration limit reached", "1", "3"))
})

test_that("the engine's lsqr refuses what PETSc's LSQR cannot do, naming the argument", {
  skip_without_engine()
  set.seed(10)
  A <- Matrix::rsparsematrix(30, 10, 0.3)
  b <- rnorm(30)
  e <- mpi_engine(np = 1)
  refusals <- list(
    list(quote(isolve(A, b, "lsmr", engine = e)),
         "method \"lsmr\" has no counterpart in PETSc (PETSc has no LSMR; \"lsqr\" runs as its KSPLSQR)"),
    list(quote(isolve(A, b, "lsqr", precond = "ilu0", engine = e)),
         paste0("method \"lsqr\" with the MPI engine takes precond = \"jacobi\" (the column scaling, ",
                "the default, applied to the job's matrix in R) or \"none\", not \"ilu0\"; for another ",
                "preconditioner solve locally (engine = NULL)")),
    list(quote(isolve(A, b, "lsqr", precond = diag(10), engine = e)),
         "method \"lsqr\" with the MPI engine takes precond = \"jacobi\""),
    list(quote(isolve(A, b, "lsqr", conlim = 1e6, engine = e)),
         paste0("'conlim' is not available for method \"lsqr\" with the MPI engine: PETSc's LSQR ",
                "keeps no estimate of cond(A), so the engine has no \"ill-conditioned\" rule")),
    list(quote(isolve(A, b, "lsqr", damp = -1, engine = e)), "'damp' must be a single finite number >= 0"),
    list(quote(isolve(A, b[-1], "lsqr", engine = e)),
         "'b' must have length 30, the rows of the 30 x 10 'A' (it has 29)"),
    list(quote(mpi_job(A[1:10, ], b[1:10], "lsqr", dir = tempfile())),
         "method \"lsqr\" is not available in mpi_job(), whose jobs hold square systems"))
  for (case in refusals) expect_error(eval(case[[1L]]), case[[2L]], fixed = TRUE)
  expect_length(job_dirs(), 0L)
  # "auto" with an A that is not square takes lsqr on the engine, and says so
  fit <- isolve(A, b, "auto", engine = e)
  expect_identical(fit$method, "lsqr")
  expect_match(fit$reason, "A is 30 x 10, not square: LSQR (PETSc's KSPLSQR", fixed = TRUE)
})
