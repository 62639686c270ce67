# Chebyshev iteration against a straightforward R transcription of the method.

cheby <- function(A, b, xinit, reltol, maxiter, M, eigmax, eigmin, sparse = FALSE)
  call_solver("cheby", A, b, xinit, reltol, as.integer(maxiter), M, eigmax, eigmin, sparse = sparse)

# The spectral interval of M^{-1} A for SPD A and M.
spectrum <- function(A, M) range(Re(eigen(solve(M, A), only.values = TRUE)$values))

test_that("cheby matches the reference and solves SPD systems, dense and sparse", {
  for (p in Filter(function(p) p$spd, problems)) {
    n <- nrow(p$A)
    L <- p$A * lower.tri(p$A, diag = TRUE)
    for (M in list(diag(n), diag(diag(p$A)), L %*% t(L))) {
      ev <- spectrum(p$A, M)
      # exact bounds, and an interval wider than the spectrum
      for (bounds in list(ev, c(0.8 * ev[1], 1.3 * ev[2]))) {
        ref <- reference_cheby(p$A, p$b, rep(0, n), 1e-10, 2000, M, bounds[2], bounds[1])
        dense <- cheby(p$A, p$b, rep(0, n), 1e-10, 2000, M, bounds[2], bounds[1])
        sparse <- cheby(p$A, p$b, rep(0, n), 1e-10, 2000, M, bounds[2], bounds[1], sparse = TRUE)
        runs <- list(dense = dense, sparse = sparse)
        for (kind in names(runs)) {
          res <- runs[[kind]]
          label <- paste(p$name, kind, format(bounds[1]), sep = "/")
          expect_identical(names(res), c("x", "iter", "errors", "flag"))
          expect_identical(dim(res$errors), c(res$iter + 1L, 1L))
          expect_identical(res$iter, as.integer(ref$iter), label = label)
          expect_equal(as.numeric(res$errors), ref$errors, tolerance = 1e-10, label = label)
          expect_identical(res$flag, 0L)
          expect_equal(as.numeric(res$x), as.numeric(solve(p$A, p$b)), tolerance = 1e-8, label = label)
        }
        expect_equal(sparse$x, dense$x, tolerance = 1e-12)
      }
    }
  }
  # a run cut off by maxiter: full history, flag 1
  p <- problems[[1]]
  ev <- spectrum(p$A, diag(12))
  ref <- reference_cheby(p$A, p$b, rep(1, 12), 1e-12, 7, diag(12), ev[2], ev[1])
  for (sparse in c(FALSE, TRUE)) {
    res <- cheby(p$A, p$b, rep(1, 12), 1e-12, 7, diag(12), ev[2], ev[1], sparse = sparse)
    expect_identical(c(res$iter, res$flag), c(7L, 1L))
    expect_equal(as.numeric(res$errors), ref$errors, tolerance = 1e-10)
    expect_equal(as.numeric(res$x), as.numeric(ref$x), tolerance = 1e-10)
  }
})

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

test_that("cheby's edge cases: pass 0, maxiter 1, b = 0, a NaN residual", {
  A <- poisson1d(6); b <- as.double(1:6)
  for (sparse in c(FALSE, TRUE)) {
    # M = A with the bounds 1, 1: the first pass is exact
    exact <- cheby(A, b, rep(0, 6), 1e-10, 10, A, 1, 1, sparse = sparse)
    expect_identical(c(exact$iter, exact$flag), c(0L, 0L))
    expect_equal(as.numeric(exact$errors), 1)
    expect_equal(as.numeric(exact$x), as.numeric(solve(A, b)), tolerance = 1e-12)
    one <- cheby(A, b, rep(0, 6), 1e-10, 1, diag(6), 4, 0.1, sparse = sparse)
    expect_identical(c(one$iter, one$flag), c(1L, 1L))
    expect_equal(as.numeric(one$errors), 1)
    # b = 0: absolute residuals
    zero <- cheby(A, rep(0, 6), rep(1, 6), 1e-10, 3, diag(6), 4, 0.1, sparse = sparse)
    expect_equal(zero$errors[1], sqrt(sum((A %*% rep(1, 6))^2)))
    # the interval centred at 0 makes alpha infinite and the residual NaN
    nan_run <- cheby(A, b, rep(0, 6), 1e-10, 3, diag(6), 1, -1, sparse = sparse)
    expect_true(is.nan(nan_run$errors[3]))
    expect_identical(c(nan_run$iter, nan_run$flag), c(3L, 1L))
  }
})

test_that("cheby leaves its arguments untouched and restarts reproducibly", {
  A <- poisson1d(5); b <- as.numeric(A %*% (1:5)); M <- diag(diag(A)); xinit <- as.double(1:5)
  before <- snapshot(A, b, M, xinit)
  set.seed(3); first <- cheby(A, b, xinit, 1e-8, 200, M, 2, 0.1)
  set.seed(3); second <- cheby(A, b, xinit, 1e-8, 200, M, 2, 0.1)
  expect_identical(snapshot(A, b, M, xinit), before)
  expect_identical(first, second)
  # the exact xinit was replaced by random values, then iterated to the solution
  expect_gt(first$errors[1], 1e-3)
  expect_equal(as.numeric(first$x), 1:5, tolerance = 1e-6)
})

test_that("bad sizes end the call with Armadillo's messages", {
  A <- poisson1d(4); b <- rep(1, 4)
  for (sparse in c(FALSE, TRUE)) {
    expect_error(cheby(A, b, rep(0, 4), 1e-8, 0, diag(4), 4, 0.1, sparse = sparse),
                 "Mat::operator(): index out of bounds", fixed = TRUE)
    expect_error(cheby(A, b, rep(0, 4), 1e-8, -1, diag(4), 4, 0.1, sparse = sparse),
                 "arma::memory::acquire(): requested size is too large", fixed = TRUE)
    expect_error(cheby(A, b, rep(0, 3), 1e-8, 5, diag(4), 4, 0.1, sparse = sparse),
                 "matrix multiplication: incompatible matrix dimensions: 4x4 and 3x1", fixed = TRUE)
  }
})
