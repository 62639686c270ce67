# block_operator = TRUE: a function A or precond takes an n x k block in one call.

test_that("block calls of a function A and precond give the per-column results, in fewer calls", {
  A <- convdiff2d_sparse(30)
  S <- poisson2d_sparse(30)
  n <- nrow(A)
  set.seed(4)
  B <- matrix(rnorm(n * 4), n, 4)
  B[, 4] <- B[, 1]
  calls <- c(A = 0, precond = 0)
  counted <- function(M) {
    d <- Matrix::diag(M)
    list(A = function(X) {
      calls[["A"]] <<- calls[["A"]] + 1
      as.matrix(M %*% X)
    }, precond = function(V) {
      calls[["precond"]] <<- calls[["precond"]] + 1
      V / d
    })
  }
  cases <- list(list(S, "cg", FALSE), list(S, "cg", TRUE), list(A, "gmres", TRUE))
  for (case in cases) {
    f <- counted(case[[1]])
    run <- function(block_operator) {
      calls[] <<- 0
      fit <- isolve(f$A, B, case[[2]], precond = f$precond, block = case[[3]], tol = 1e-10,
                    block_operator = block_operator)
      list(fit = fit, calls = calls)
    }
    column <- run(FALSE)
    block <- run(TRUE)
    expect_true(all(block$fit$converged))
    for (field in c("x", "iter", "history", "status", "true_residual"))
      expect_identical(block$fit[[field]], column$fit[[field]])
    expect_lt(block$calls[["A"]], 0.5 * column$calls[["A"]])
    expect_lt(block$calls[["precond"]], 0.5 * column$calls[["precond"]])
  }
})

test_that("a block call that returns the wrong shape or type is an error naming the function", {
  A <- poisson2d_sparse(10)
  B <- cbind(1, seq_len(100))
  wrong <- function(value) function(X) if (is.matrix(X)) value(X) else as.numeric(A %*% X)
  expect_error(isolve(wrong(function(X) X[-1, ]), B, "cg", block_operator = TRUE),
               "'A' must return a numeric 100 x 2 matrix (block_operator = TRUE); it returned 198 values",
               fixed = TRUE)
  expect_error(isolve(wrong(function(X) "a"), B, "cg", block_operator = TRUE),
               "'A' must return a numeric 100 x 2 matrix (block_operator = TRUE); it returned a value of type character",
               fixed = TRUE)
  expect_error(isolve(A, B, "cg", block_operator = NA), "'block_operator' must be TRUE or FALSE",
               fixed = TRUE)
})
