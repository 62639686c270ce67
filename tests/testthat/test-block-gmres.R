# Block GMRES (isolve(block = TRUE) with "gmres"): the columns share one
# block Krylov space per cycle, with deflation.

# Each column's true relative residual, recomputed here.
column_residuals <- function(A, B, X) sqrt(colSums(as.matrix(B - A %*% X)^2)) / sqrt(colSums(B^2))

test_that("block GMRES solves nonsymmetric systems with dependent columns, certified per column", {
  A <- convdiff2d_sparse(30)
  n <- nrow(A)
  set.seed(5)
  B <- matrix(rnorm(n * 6), n, 6)
  B[, 5] <- B[, 1]                    # a duplicate
  B[, 6] <- B[, 2] - 2 * B[, 3]       # a combination of two others
  reference <- solve(as.matrix(A), B)
  for (p in list("none", "ilu0", function(v) v / 4.3)) {
    for (a in list(A, as.matrix(A))) {
      fit <- isolve(a, B, "gmres", precond = p, block = TRUE, tol = 1e-10)
      expect_true(fit$block)
      expect_true(all(fit$converged))
      relative <- column_residuals(a, B, fit$x)
      expect_true(all(relative <= 1e-10))
      expect_equal(fit$true_residual, relative, tolerance = 1e-6)
      expect_equal(fit$x, reference, tolerance = 1e-7, ignore_attr = TRUE)
    }
  }
  # preconditioned from the left, the cycles measure M^{-1} r and the certificate still holds
  withr::with_options(list(Itrovax.gmres_side = "left"), {
    fit <- isolve(A, B, "gmres", precond = "ilu0", block = TRUE, tol = 1e-9)
  })
  expect_true(all(fit$converged))
  expect_true(all(column_residuals(A, B, fit$x) <= 1e-9))
})

test_that("block GMRES needs fewer steps and products where the columns share an invariant subspace", {
  # the first six coordinates are an invariant subspace of A, and every column
  # of B lies in it: one block step spans it, one column alone needs six
  A <- convdiff2d_sparse(20)
  set.seed(3)
  A[1:6, ] <- 0
  A[, 1:6] <- 0
  A[1:6, 1:6] <- matrix(rnorm(36), 6) + 5 * diag(6)
  B <- matrix(0, nrow(A), 8)
  B[1:6, ] <- rnorm(48)
  products <- 0
  apply_A <- function(x) {
    products <<- products + 1
    as.numeric(A %*% x)
  }
  block <- isolve(apply_A, B, "gmres", block = TRUE, tol = 1e-10)
  block_products <- products
  products <- 0
  single <- isolve(apply_A, B, "gmres", tol = 1e-10)
  expect_true(all(block$converged))
  expect_equal(block$iter, rep(1L, 8))
  expect_equal(single$iter, rep(6L, 8))
  expect_lt(block_products, 0.6 * products)
  expect_equal(block$x, single$x, tolerance = 1e-9)
})

test_that("block GMRES with more columns than rows, at the cycle limit, and at 1 and 2 threads", {
  small <- as.matrix(convdiff2d_sparse(5))
  set.seed(2)
  wide <- matrix(rnorm(25 * 40), 25, 40)
  fit <- isolve(small, wide, "gmres", block = TRUE, tol = 1e-10)
  expect_true(all(fit$converged))
  expect_equal(fit$x, solve(small, wide), tolerance = 1e-8)

  A <- convdiff2d_sparse(100)
  B <- cbind(1, sin(seq_len(1e4)), rnorm(1e4))
  expect_warning(short <- isolve(A, B, "gmres", block = TRUE, tol = 1e-9, maxiter = 2),
                 "did not converge for 3 of 3")
  expect_equal(short$status, rep("iteration limit reached", 3))
  expect_equal(short$cycles, rep(2L, 3))
  expect_equal(short$true_residual, column_residuals(A, B, short$x), tolerance = 1e-6)
  for (p in list("none", "ilu0", preconditioner(A, "amg"))) {
    one <- isolve(A, B, "gmres", precond = p, block = TRUE, tol = 1e-9, threads = 1)
    two <- isolve(A, B, "gmres", precond = p, block = TRUE, tol = 1e-9, threads = 2)
    expect_true(all(two$converged))
    expect_identical(two$x, one$x)
    expect_identical(two$history, one$history)
  }
})

test_that("block GMRES's callback sees the active columns, and FALSE stops them all", {
  A <- convdiff2d_sparse(30)
  B <- cbind(1, sin(seq_len(900)))
  seen <- list()
  fit <- suppressWarnings(isolve(A, B, "gmres", block = TRUE, tol = 1e-9,
                                 callback = function(iter, residual) {
                                   seen[[iter]] <<- residual
                                   iter < 3
                                 }))
  expect_equal(fit$status, rep("stopped by callback", 2))
  expect_length(seen, 3)
  expect_named(seen[[3]], c("1", "2"))
  expect_equal(fit$iter, c(3L, 3L))
  expect_equal(vapply(fit$history, `[`, numeric(1), 4), unname(seen[[3]]), tolerance = 1e-6)
})
