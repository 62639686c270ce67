# Conjugate gradient against a straightforward R transcription of the method.

test_that("cg matches the reference, dense and sparse, with and without a preconditioner", {
  for (p in Filter(function(p) p$spd, problems)) {
    n <- nrow(p$A)
    L <- p$A * lower.tri(p$A, diag = TRUE)
    # identity, diagonal, and a general SPD preconditioner (L L')
    for (M in list(diag(n), diag(diag(p$A)), L %*% t(L))) {
      ref <- reference_cg(p$A, p$b, rep(0, n), 1e-10, 50, M)
      for (sparse in c(FALSE, TRUE)) {
        label <- paste(p$name, if (sparse) "sparse" else "dense", sep = "/")
        res <- call_solver("cg", p$A, p$b, rep(0, n), 1e-10, 50L, M, sparse = sparse)
        expect_identical(names(res), c("x", "iter", "errors", "flag"), label = label)
        expect_identical(dim(res$x), c(n, 1L))
        expect_identical(dim(res$errors), c(res$iter + 1L, 1L))
        expect_type(res$iter, "integer")
        expect_type(res$flag, "integer")
        expect_equal(res$iter, ref$iter, label = label)
        expect_equal(as.numeric(res$errors), ref$errors, tolerance = 1e-10, label = label)
        expect_equal(res$flag, 0L)
        expect_equal(as.numeric(res$x), as.numeric(solve(p$A, p$b)), tolerance = 1e-8, label = label)
      }
    }
  }
})

test_that("the history is trimmed as the passes were used", {
  A <- poisson1d(30); b <- rep(1, 30)
  res <- call_solver("cg", A, b, rep(0, 30), 1e-12, 4L, diag(30))
  expect_equal(res$iter, 4L)
  expect_equal(dim(res$errors), c(4L, 1L))
  expect_equal(res$flag, 1L)
  one <- call_solver("cg", A, b, rep(0, 30), 1e-12, 1L, diag(30))
  expect_equal(one$iter, 1L)
  expect_equal(as.numeric(one$errors), 1)
  # convergence in pass 0: M = A solves the system in one step
  exact <- call_solver("cg", A, b, rep(0, 30), 1e-8, 10L, A)
  expect_equal(exact$iter, 0L)
  expect_equal(as.numeric(exact$errors), 1)
  expect_equal(exact$flag, 0L)
})

test_that("b = 0 gives absolute residuals and a NaN residual is not convergence", {
  A <- poisson1d(5)
  res <- call_solver("cg", A, rep(0, 5), rep(1, 5), 1e-10, 3L, diag(5))
  expect_equal(res$errors[1], sqrt(sum((A %*% rep(1, 5))^2)))
  # reltol = 0 with an exact start: r = 0, alpha = 0/0, so the run ends in NaN
  b <- as.numeric(A %*% (1:5))
  nan_run <- call_solver("cg", A, b, as.double(1:5), 0, 3L, diag(5))
  expect_true(all(is.nan(nan_run$x)))
  expect_equal(nan_run$flag, 1L)
})

test_that("maxiter 0 and negative maxiter end the call with Armadillo's messages", {
  A <- poisson1d(4)
  for (sparse in c(FALSE, TRUE)) {
    expect_error(call_solver("cg", A, rep(1, 4), rep(0, 4), 1e-8, 0L, diag(4), sparse = sparse),
                 "Mat::operator(): index out of bounds", fixed = TRUE)
    expect_error(call_solver("cg", A, rep(1, 4), rep(0, 4), 1e-8, -1L, diag(4), sparse = sparse),
                 "arma::memory::acquire(): requested size is too large", fixed = TRUE)
  }
})

test_that("size mismatches end the call with the library's dimension errors", {
  A <- poisson1d(4)
  expect_error(call_solver("cg", A, rep(1, 3), rep(0, 4), 1e-8, 5L, diag(4)),
               "subtraction: incompatible matrix dimensions: 3x1 and 4x1", fixed = TRUE)
  expect_error(call_solver("cg", A, rep(1, 4), rep(0, 3), 1e-8, 5L, diag(4)),
               "matrix multiplication: incompatible matrix dimensions: 4x4 and 3x1", fixed = TRUE)
  expect_error(call_solver("cg", A, rep(1, 4), rep(0, 3), 1e-8, 5L, diag(4), sparse = TRUE),
               "matrix multiplication: incompatible matrix dimensions: 4x4 and 3x1", fixed = TRUE)
  expect_error(call_solver("cg", A, rep(1, 4), rep(0, 4), 1e-8, 5L, diag(3)),
               "solve(): number of rows in given matrices must be the same", fixed = TRUE)
  expect_error(.Call("_Itrovax_single_cg_sparse", sparse_of(A), sparse_of(cbind(1:4, 1:4)),
                     rep(0, 4), 1e-8, 5L, sparse_of(diag(4)), PACKAGE = "Itrovax"),
               "subtraction: incompatible matrix dimensions", fixed = TRUE)
})
