# LSQR and LSMR against dense references: full rank (qr.solve), rank
# deficient and underdetermined (the minimum-norm solution by the SVD),
# ridge (the closed form), and the rule each run reports, certified.

ls_design <- function(m, n, seed = 1, spread = 2) {
  set.seed(seed)
  matrix(rnorm(m * n), m, n) %*% diag(10^seq(0, spread, length.out = n))
}

test_that("lsqr and lsmr agree with dense references, dense and sparse", {
  full <- ls_design(60, 12)
  deficient <- full[, c(1:8, 1:4)]           # 12 columns of rank 8
  wide <- t(ls_design(40, 15, seed = 2))     # 15 x 40, underdetermined
  set.seed(4)
  b60 <- rnorm(60)
  b15 <- rnorm(15)
  lambda <- 3
  cases <- list(
    list(name = "full-rank", A = full, b = b60, args = list(), x = qr.solve(full, b60),
         status = "converged: least-squares solution"),
    list(name = "consistent", A = full, b = as.numeric(full %*% (1:12)), args = list(),
         x = 1:12, status = "converged: consistent"),
    list(name = "rank-deficient", A = deficient, b = b60, args = list(precond = "none"),
         x = pinv_solve(deficient, b60), status = "converged: least-squares solution"),
    list(name = "underdetermined", A = wide, b = b15, args = list(), x = pinv_solve(wide, b15),
         status = "converged: consistent"),
    list(name = "ridge", A = full, b = b60, args = list(damp = lambda),
         x = solve(crossprod(full) + lambda^2 * diag(12), crossprod(full, b60)),
         status = "converged: least-squares solution"),
    list(name = "ridge/precond-M", A = full, b = b60,
         args = list(damp = lambda, precond = diag(sqrt(colSums(full^2)))),
         x = solve(crossprod(full) + lambda^2 * diag(12), crossprod(full, b60)),
         status = "converged: least-squares solution")
  )
  for (case in cases) for (method in c("lsqr", "lsmr")) for (sparse in c(FALSE, TRUE)) {
    label <- paste(case$name, method, storage(sparse), sep = "/")
    A <- as_input(case$A, sparse)
    fit <- do.call(isolve, c(list(A, case$b, method, tol = 1e-10, maxiter = 500), case$args))
    expect_identical(fit$status, case$status, label = label)
    expect_true(fit$converged, label = label)
    expect_equal(as.numeric(fit$x), as.numeric(case$x), tolerance = 1e-7, label = label)
    # the certificate, recomputed here from x for the rule reported
    x <- as.numeric(fit$x)
    damp <- if (is.null(case$args$damp)) 0 else case$args$damp
    r <- case$b - as.numeric(case$A %*% x)
    rbar <- sqrt(sum(r^2) + damp^2 * sum(x^2))
    expect_equal(fit$least_squares$rnorm, rbar, tolerance = 1e-10, label = label)
    expect_equal(fit$least_squares$arnorm,
                 sqrt(sum((crossprod(case$A, r) - damp^2 * x)^2)), tolerance = 1e-8, label = label)
    if (case$status == "converged: least-squares solution")
      expect_lte(fit$least_squares$normal_residual, 1e-10)
    else expect_lte(rbar, 1e-8 * sqrt(sum(case$b^2)))
  }
})

test_that("the estimates follow the recomputed residuals, and LSMR's backward error", {
  A <- ls_design(80, 20, spread = 3)
  set.seed(5)
  b <- rnorm(80)
  for (method in c("lsqr", "lsmr")) {
    fit <- suppressWarnings(isolve(A, b, method, precond = "none", maxiter = 8))
    expect_identical(fit$status, "iteration limit reached")
    expect_identical(fit$iter, 8L)
    # the history's last entry is the true ||r|| / ||b||, the one before the estimate
    h <- fit$history
    expect_equal(h[length(h) - 1L], h[length(h)], tolerance = 0.5)
    expect_gt(fit$least_squares$acond, 1)
    expect_lte(fit$least_squares$anorm, sqrt(sum(A^2)) * (1 + 1e-12))
  }
  fit <- suppressWarnings(isolve(A, b, "lsmr", precond = "none", maxiter = 8))
  r <- b - as.numeric(A %*% fit$x)
  expect_equal(fit$least_squares$backward_error, sqrt(sum(crossprod(A, r)^2)) / sqrt(sum(r^2)),
               tolerance = 1e-6)
  # LSMR's ||A'r|| falls monotonically: a longer run has a smaller one
  longer <- suppressWarnings(isolve(A, b, "lsmr", precond = "none", maxiter = 12))
  expect_lt(longer$least_squares$arnorm, fit$least_squares$arnorm)
  expect_identical(isolve(A, b, "lsqr")$least_squares$backward_error, NA_real_)
})

test_that("ill-conditioning, zero columns, overflow and the front door's choices", {
  A <- ls_design(50, 10, spread = 4)
  b <- cos(1:50)
  fit <- suppressWarnings(isolve(A, b, "lsqr", precond = "none", conlim = 10, tol = 1e-12))
  expect_identical(fit$status, "ill-conditioned")
  expect_identical(fit$flag, -1L)
  expect_false(fit$converged)
  # a zero column: coefficient 0 and the solution not unique
  A0 <- A
  A0[, 3] <- 0
  fit <- isolve(A0, b, "lsmr", tol = 1e-10)
  expect_identical(fit$x[[3]], 0)
  expect_identical(fit$status, paste0("converged: least-squares solution; not unique: column 3 ",
                                      "of A is zero and its coefficient is 0"))
  # products that overflow stop at once, keeping the (finite) start
  huge <- cbind(rep(1e308, 4), 1:4)
  fit <- suppressWarnings(isolve(huge, rep(1, 4), "lsqr", precond = "none"))
  expect_identical(fit$status, "NaN residual")
  expect_true(all(is.finite(fit$x)))
  # "auto" with a matrix that is not square
  fit <- isolve(Matrix::Matrix(A, sparse = TRUE), b, "auto", tol = 1e-10)
  expect_identical(fit$method, "lsmr")
  expect_match(fit$reason, "A is 50 x 10, not square", fixed = TRUE)
  expect_equal(as.numeric(fit$x), qr.solve(A, b), tolerance = 1e-7)
  bad <- list(
    list(quote(isolve(A, b[-1], "lsqr")), "'b' must have length 50, the rows of the 50 x 10 'A' (it has 49)"),
    list(quote(isolve(A, b, "lsmr", damp = -1)), "'damp' must be a single finite number >= 0"),
    list(quote(isolve(A, b, "lsmr", damp = NaN)), "'damp' must be a single finite number >= 0"),
    list(quote(isolve(A, b, "lsqr", conlim = 1)), "'conlim' must be a single number > 1"),
    list(quote(isolve(A, b, "lsqr", precond = "amg")), "methods \"lsqr\" and \"lsmr\" take precond"),
    list(quote(isolve(A, b, "lsqr", precond = diag(3))), "'precond' must be 10 x 10 to match the columns of 'A'"),
    list(quote(isolve(A, b, "cg")), "'A' must be square (it is 50 x 10)"))
  for (case in bad) expect_error(eval(case[[1]]), case[[2]], fixed = TRUE, label = deparse(case[[1]]))
  expect_warning(isolve(A, b, "lsqr", restart = 5), "argument 'restart' is ignored by method \"lsqr\"",
                 fixed = TRUE)
})

test_that("lsqr and lsmr give the same bits at 1 and 2 threads", {
  set.seed(6)
  A <- Matrix::rsparsematrix(40000, 300, density = 0.01)
  b <- rnorm(40000)
  for (method in c("lsqr", "lsmr")) {
    one <- isolve(A, b, method, tol = 1e-8, threads = 1)
    two <- isolve(A, b, method, tol = 1e-8, threads = 2)
    expect_identical(two$parameters$threads, 2L)
    expect_true(one$converged)
    expect_identical(one$x, two$x)
    expect_identical(one$history, two$history)
  }
})
