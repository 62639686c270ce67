# Conjugate gradients beyond the table of test-reference.R: an exact first
# pass, and a NaN residual that is not taken for convergence.

test_that("M = A solves the system in pass 0", {
  A <- poisson1d(30); b <- rep(1, 30)
  exact <- call_solver("cg", A, b, rep(0, 30), 1e-8, 10L, A)
  expect_equal(exact$iter, 0L)
  expect_equal(as.numeric(exact$errors), 1)
  expect_equal(exact$flag, 0L)
})

test_that("a NaN residual is not convergence", {
  A <- poisson1d(5)
  # reltol = 0 with an exact start: r = 0, alpha = 0/0, so the run ends in NaN
  b <- as.numeric(A %*% (1:5))
  nan_run <- call_solver("cg", A, b, as.double(1:5), 0, 3L, diag(5))
  expect_true(all(is.nan(nan_run$x)))
  expect_equal(nan_run$flag, 1L)
})
