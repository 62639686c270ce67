# Chebyshev iteration beyond the table: the interval's orientation and
# scale, Richardson as the one-point interval, the Chebyshev bound on the
# passes, an exact first pass and a NaN residual.

cheby <- function(A, b, xinit, reltol, maxiter, M, eigmax, eigmin, sparse = FALSE)
  call_solver("cheby", A, b, xinit, reltol, as.integer(maxiter), M, eigmax, eigmin, sparse = sparse)

test_that("exchanged bounds give the same run; equal bounds L give Richardson with step 1/L", {
  p <- problems[[2]]
  n <- nrow(p$A)
  M <- diag(diag(p$A))
  ev <- spectrum(p$A, M)
  for (sparse in c(FALSE, TRUE)) {
    expect_identical(cheby(p$A, p$b, rep(0, n), 1e-9, 500, M, ev[2], ev[1], sparse = sparse),
                     cheby(p$A, p$b, rep(0, n), 1e-9, 500, M, ev[1], ev[2], sparse = sparse))
    L <- mean(ev)
    x <- rep(0, n)
    errors <- sqrt(sum(p$b^2))
    for (k in 1:5) {
      x <- x + solve(M, p$b - p$A %*% x) / L
      errors <- c(errors, sqrt(sum((p$b - p$A %*% x)^2)))
    }
    res <- cheby(p$A, p$b, rep(0, n), 0, 6, M, L, L, sparse = sparse)
    expect_equal(as.numeric(res$errors), errors / sqrt(sum(p$b^2)), tolerance = 1e-12)
    richardson_6 <- x + solve(M, p$b - p$A %*% x) / L
    expect_equal(as.numeric(res$x), as.numeric(richardson_6), tolerance = 1e-12)
  }
})

test_that("scaling A, b and both bounds by 100 leaves the run unchanged", {
  A <- poisson1d(10)
  ev <- range(eigen(A, only.values = TRUE)$values)
  for (sparse in c(FALSE, TRUE)) {
    one <- cheby(A, rep(1, 10), rep(0, 10), 1e-8, 1000, diag(10), ev[2], ev[1], sparse = sparse)
    hundred <- cheby(100 * A, rep(100, 10), rep(0, 10), 1e-8, 1000, diag(10), 100 * ev[2], 100 * ev[1],
                     sparse = sparse)
    expect_identical(hundred$iter, one$iter)
    expect_equal(hundred$errors, one$errors, tolerance = 1e-12)
    expect_equal(hundred$x, one$x, tolerance = 1e-12)
  }
})

test_that("with exact bounds the passes follow the Chebyshev bound on 1D Poisson", {
  # passes to reduce the residual by reltol: ceiling(0.5 sqrt(kappa) log(2 / reltol))
  for (n in c(10, 50, 200)) {
    A <- poisson1d(n)
    ev <- 2 - 2 * cos(pi * c(1, n) / (n + 1))
    bound <- ceiling(0.5 * sqrt(ev[2] / ev[1]) * log(2 / 1e-8))
    res <- cheby(A, rep(1, n), rep(0, n), 1e-8, 5000, diag(n), ev[2], ev[1], sparse = n > 50)
    passes <- res$iter + 1
    expect_identical(res$flag, 0L)
    expect_lte(passes, bound)
    expect_gte(passes, 0.9 * bound)
  }
})

test_that("cheby's edge cases: an exact pass 0 and a NaN residual", {
  A <- poisson1d(6); b <- as.double(1:6)
  for (sparse in c(FALSE, TRUE)) {
    # M = A with the bounds 1, 1: the first pass is exact
    exact <- cheby(A, b, rep(0, 6), 1e-10, 10, A, 1, 1, sparse = sparse)
    expect_identical(c(exact$iter, exact$flag), c(0L, 0L))
    expect_equal(as.numeric(exact$errors), 1)
    expect_equal(as.numeric(exact$x), as.numeric(solve(A, b)), tolerance = 1e-12)
    # the interval centred at 0 makes alpha infinite and the residual NaN
    nan_run <- cheby(A, b, rep(0, 6), 1e-10, 3, diag(6), 1, -1, sparse = sparse)
    expect_true(is.nan(nan_run$errors[3]))
    expect_identical(c(nan_run$iter, nan_run$flag), c(3L, 1L))
  }
})
