# Restarted GMRES beyond the table: the history of one preconditioned
# residual per cycle, a test independent of the scale of M, the Givens
# rotations, exact breakdown, and restart 0.

gmres <- function(A, b, xinit, reltol, maxiter, M, restart, sparse = FALSE)
  call_solver("gmres", A, b, xinit, reltol, as.integer(maxiter), M, as.integer(restart), sparse = sparse)

test_that("the history holds the start residual, then one preconditioned residual per cycle", {
  A <- convdiff1d(15); b <- cos(1:15); M <- diag(diag(A) + 1:15)
  for (sparse in c(FALSE, TRUE)) {
    # cut off after 3 cycles of one step: flag 1, all 3 entries
    cut <- gmres(A, b, rep(1, 15), 1e-12, 3, M, 1, sparse = sparse)
    expect_identical(c(cut$iter, cut$flag), c(3L, 1L))
    ref <- reference_gmres(A, b, rep(1, 15), 1e-12, 3, M, 1)
    expect_equal(as.numeric(cut$errors), ref$errors, tolerance = 1e-12)
    expect_equal(cut$errors[1], sqrt(sum((b - A %*% rep(1, 15))^2)) / sqrt(sum(b^2)))
    x1 <- gmres(A, b, rep(1, 15), 1e-12, 1, M, 1, sparse = sparse)$x
    expect_equal(cut$errors[2], sqrt(sum(solve(M, b - A %*% x1)^2)) / sqrt(sum(solve(M, b)^2)))
    # converged in the last step of cycle k: iter = k, entries 0..k, the last above reltol
    done <- gmres(A, b, rep(0, 15), 1e-8, 500, M, 2, sparse = sparse)
    expect_identical(done$flag, 0L)
    expect_gt(done$iter, 1L)
    expect_length(done$errors, done$iter + 1)
    expect_gt(min(done$errors), 1e-8)
    # converged within the first cycle: the start residual alone
    inside <- gmres(A, b, rep(0, 15), 1e-8, 5, M, 40, sparse = sparse)
    expect_identical(c(inside$iter, inside$flag), c(0L, 0L))
    expect_equal(as.numeric(inside$errors), 1)
  }
})

test_that("the convergence test does not depend on the scale of M", {
  # diagonal from 1e5 to 1.5e8: preconditioned residuals are tiny against ||b||
  n <- 12
  A <- diag(10^seq(5, log10(1.5e8), length.out = n)) + 1e4 * convdiff1d(n)
  b <- rep(1, n)
  M <- diag(diag(A))
  for (sparse in c(FALSE, TRUE)) {
    run <- gmres(A, b, rep(0, n), 1e-6, 50, M, 2, sparse = sparse)
    scaled <- gmres(A, b, rep(0, n), 1e-6, 50, 1e-6 * M, 2, sparse = sparse)
    expect_identical(scaled$iter, run$iter)
    expect_equal(scaled$errors, run$errors, tolerance = 1e-10)
    expect_equal(scaled$x, run$x, tolerance = 1e-10)
    expect_gt(run$iter, 0L)
    expect_lt(sqrt(sum((b - A %*% run$x)^2)) / sqrt(sum(b^2)), 1e-4)
  }
})

test_that("Givens rotations of the first Arnoldi step, seen through GMRES(1)", {
  # A e1 = (a, b'), b = e1, x0 = 0, M = I: one step rotates (a, b') into
  # (sqrt(a^2 + b'^2), 0), with residual estimate |b'| / sqrt(a^2 + b'^2) and
  # update x = a / (a^2 + b'^2) e1; reltol 0.7 separates the estimates
  rotations <- rbind(c(3, 4), c(4, 3), c(5, 0), c(0, 2), c(1, 1), c(-4, 3))
  for (k in seq_len(nrow(rotations))) {
    a <- rotations[k, 1]; bb <- rotations[k, 2]
    cs <- reference_rotmat(a, bb)
    expect_equal(cs[1] * bb - cs[2] * a, 0)
    A <- matrix(c(a, bb, 0, 1), 2)
    for (sparse in c(FALSE, TRUE)) {
      res <- gmres(A, c(1, 0), c(0, 0), 0.7, 1, diag(2), 1, sparse = sparse)
      expect_equal(as.numeric(res$x), c(a / (a^2 + bb^2), 0), tolerance = 1e-14, label = paste(a, bb))
      expect_identical(res$flag, if (abs(bb) / sqrt(a^2 + bb^2) <= 0.7) 0L else 1L, label = paste(a, bb))
    }
  }
})

test_that("n = 1 and exact breakdown end in the first Arnoldi step", {
  for (sparse in c(FALSE, TRUE)) {
    for (restart in c(1, 5)) {
      one <- gmres(matrix(3), 2, 0, 1e-10, 5, matrix(2), restart, sparse = sparse)
      expect_identical(c(one$iter, one$flag), c(0L, 0L))
      expect_equal(as.numeric(one$x), 2 / 3)
      expect_equal(as.numeric(one$errors), 1)
    }
    # b is an eigenvector of A: ||w|| = 0 after one step
    A <- diag(c(2, 3, 4)); b <- c(1, 0, 0)
    res <- gmres(A, b, rep(0, 3), 0, 5, diag(3), 3, sparse = sparse)
    expect_identical(c(res$iter, res$flag), c(0L, 0L))
    expect_equal(as.numeric(res$x), c(0.5, 0, 0))
  }
})

test_that("restart 0 takes no step", {
  A <- convdiff1d(6); M <- diag(diag(A))
  for (sparse in c(FALSE, TRUE)) {
    # restart 0 takes no step: a start within reltol is returned unchanged
    start <- gmres(A, 1000 * (1:6), rep(1, 6), 2, 3, M, 0, sparse = sparse)
    expect_identical(c(start$iter, start$flag), c(0L, 0L))
    expect_equal(as.numeric(start$x), rep(1, 6))
    expect_error(gmres(A, as.double(1:6), rep(1, 6), 1e-8, 3, M, 0, sparse = sparse),
                 "Col::subvec(): indices out of bounds or incorrectly used", fixed = TRUE)
  }
})
