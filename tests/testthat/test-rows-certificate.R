# The rows a call converts a sparse A to, and the certificate b - A x formed
# from them, against Matrix's own products.

rows_cases <- function() {
  set.seed(7)
  P <- as(as(Matrix(poisson1d(12), sparse = TRUE), "generalMatrix"), "CsparseMatrix")
  N <- P
  N[3, 4] <- -0.5                    # same pattern, unequal values
  U <- P
  U[1, 12] <- 0.25                   # an entry whose mirror is missing
  L <- P
  L[12, 1] <- 0.25                   # the same below the diagonal
  Z <- P
  Z[2, 7] <- 0                       # explicit zero, mirrored by a signed zero
  Z[7, 2] <- -0
  Z <- as(Z, "CsparseMatrix")
  R <- rsparsematrix(12, 12, 0.3) + Diagonal(12, 4)
  list(symmetric = P, values = N, pattern = U, pattern_below = L, signed_zero = Z, random = as(R, "generalMatrix"))
}

test_that("the rows of A give A x for symmetric and nonsymmetric matrices", {
  x <- seq(-1, 1, length.out = 12)^3
  for (name in names(rows_cases())) {
    A <- rows_cases()[[name]]
    rows <- Itrovax:::native_rows(A)
    expect_equal(Itrovax:::native_rows_product(rows, x), as.numeric(A %*% x), tolerance = 1e-15,
                 label = name)
    expect_equal(Itrovax:::native_first_zero_diagonal(rows), 0, label = name)
  }
})

test_that("the certificate is b - A x and its relative norm, with r = b for x = 0", {
  b <- sin(1:12)
  for (name in names(rows_cases())) {
    A <- rows_cases()[[name]]
    rows <- Itrovax:::native_rows(A)
    x <- cos(1:12)
    got <- Itrovax:::native_certify(rows, b, x, sqrt(sum(b^2)))
    r <- as.numeric(b - A %*% x)
    expect_equal(got$r, r, tolerance = 1e-15, label = name)
    expect_equal(got$relative, sqrt(sum(r^2)) / sqrt(sum(b^2)), tolerance = 1e-14, label = name)
    zero <- Itrovax:::native_certify(rows, b, numeric(12), 2)
    expect_identical(zero$r, b)
    expect_equal(zero$relative, sqrt(sum(b^2)) / 2, tolerance = 1e-15)
    # b = 0 is measured absolutely
    expect_equal(Itrovax:::native_certify(rows, numeric(12), x, 0)$relative,
                 sqrt(sum(as.numeric(A %*% x)^2)), tolerance = 1e-14)
  }
  rows <- Itrovax:::native_rows(rows_cases()$random)
  expect_error(Itrovax:::native_certify(rows, b[-1], b, 1), "must be double vectors matching")
  expect_error(Itrovax:::native_certify(rows, 1:12, b, 1), "must be double vectors matching")
  expect_true(is.nan(Itrovax:::native_certify(rows, b, replace(b, 3, NaN), 1)$relative))
})

test_that("a zero on the diagonal is found in the rows, and named by isolve", {
  A <- rows_cases()$random
  A[5, 5] <- 0
  A <- as(A, "CsparseMatrix")
  expect_equal(Itrovax:::native_first_zero_diagonal(Itrovax:::native_rows(A)), 5)
  expect_error(isolve(A, rep(1, 12), "bicgstab", precond = "jacobi"),
               "precond = \"jacobi\" needs a diagonal of 'A' without zeros, but A[5, 5] is 0",
               fixed = TRUE)
  A[5, 5] <- 1
  fit <- isolve(A, rep(1, 12), "bicgstab", precond = "jacobi", tol = 1e-10)
  expect_true(fit$converged)
  expect_lt(sqrt(sum((1 - A %*% fit$x)^2)) / sqrt(12), 1e-10)
})
