# Block CG (isolve(block = TRUE)): the columns share one Krylov space.

test_that("block CG solves SPD systems with dependent columns, certified per column, in fewer iterations", {
  A <- poisson2d_sparse(30)
  n <- nrow(A)
  set.seed(11)
  B <- matrix(rnorm(n * 8), n, 8)
  B[, 7] <- B[, 1]                    # a duplicate
  B[, 8] <- B[, 2] - 3 * B[, 3]       # a combination of two others
  for (a in list(A, as.matrix(A))) {
    fit <- isolve(a, B, "cg", block = TRUE, tol = 1e-10)
    expect_true(fit$block)
    expect_true(all(fit$converged))
    relative <- sqrt(colSums(as.matrix(B - a %*% fit$x)^2)) / sqrt(colSums(B^2))
    expect_true(all(relative <= 1e-10))
    expect_equal(fit$true_residual, relative, tolerance = 1e-12)
    # eight columns of rank six share a Krylov space of dimension up to 6 per step
    single <- isolve(a, B, "cg", tol = 1e-10)
    expect_lt(sum(fit$iter), 0.8 * sum(single$iter))
  }
  # dense and sparse agree
  expect_equal(isolve(A, B, "cg", block = TRUE, tol = 1e-10)$x,
               isolve(as.matrix(A), B, "cg", block = TRUE, tol = 1e-10)$x, tolerance = 1e-8)
})

test_that("block CG with more columns than rows, preconditioned, and at 1 and 2 threads", {
  small <- as.matrix(poisson2d_sparse(5))
  set.seed(2)
  wide <- matrix(rnorm(25 * 40), 25, 40)
  fit <- isolve(small, wide, "cg", block = TRUE, tol = 1e-10)
  expect_true(all(fit$converged))
  expect_equal(fit$x, solve(small, wide), tolerance = 1e-8)

  A <- poisson2d_sparse(100)
  B <- cbind(1, sin(seq_len(1e4)), rnorm(1e4))
  for (p in list("none", "jacobi", preconditioner(A, "amg"))) {
    one <- isolve(A, B, "cg", precond = p, block = TRUE, tol = 1e-9, threads = 1)
    two <- isolve(A, B, "cg", precond = p, block = TRUE, tol = 1e-9, threads = 2)
    expect_true(all(two$converged))
    expect_identical(two$x, one$x)
    expect_identical(two$history, one$history)
  }
})

test_that("block = TRUE for a method without a block variant names the ones that have it", {
  A <- poisson2d_sparse(4)
  B <- cbind(1, 1:16)
  for (method in c("bicgstab", "qmr", "jacobi"))
    expect_error(isolve(A, B, method, block = TRUE),
                 paste0("'block = TRUE' needs a method with a block variant, \"cg\", \"gmres\"; method \"",
                        method, "\" has none"), fixed = TRUE)
  expect_error(isolve(A, B, "cg", block = NA), "'block' must be TRUE or FALSE", fixed = TRUE)
})

test_that("block CG in groups of block_width columns: each group solves its columns, one column is CG", {
  A <- poisson2d_sparse(20)
  n <- nrow(A)
  set.seed(4)
  B <- matrix(rnorm(n * 7), n, 7)
  B[, 2] <- B[, 1]                   # a duplicate in the same group of three
  B[, 7] <- B[, 3] + B[, 4]          # a combination across the groups (3, 2, 2 columns)
  reference <- solve(as.matrix(A), B)
  withr::with_options(list(Itrovax.block_width = 3), {
    one <- isolve(A, B, "cg", precond = "jacobi", block = TRUE, tol = 1e-10, threads = 1)
    two <- isolve(A, B, "cg", precond = "jacobi", block = TRUE, tol = 1e-10, threads = 2)
  })
  expect_true(all(one$converged))
  expect_true(all(sqrt(colSums(as.matrix(B - A %*% one$x)^2)) / sqrt(colSums(B^2)) <= 1e-10))
  expect_equal(one$x, reference, tolerance = 1e-8, ignore_attr = TRUE)
  # the columns leave at different iterations, group by group
  expect_gt(length(unique(one$iter)), 1L)
  expect_identical(two$x, one$x)
  expect_identical(two$history, one$history)
  # a group of one column is CG: the same iteration counts as the single solves
  single <- isolve(A, B, "cg", precond = "jacobi", tol = 1e-10)
  alone <- withr::with_options(list(Itrovax.block_width = 1),
                               isolve(A, B, "cg", precond = "jacobi", block = TRUE, tol = 1e-10))
  expect_equal(alone$iter, single$iter)
  expect_equal(alone$x, single$x, tolerance = 1e-8)
  for (bad in list(0, 2.5, NA, "8"))
    withr::with_options(list(Itrovax.block_width = bad),
                        expect_error(isolve(A, B, "cg", block = TRUE),
                                     "option 'Itrovax.block_width' must be a whole number >= 1", fixed = TRUE))
})
