# Argument checks of isolve(): every bad argument stops before any native
# call, with a message that names it.

test_that("bad arguments give errors that name them", {
  A <- poisson1d(4)
  b <- rep(1, 4)
  Z <- A
  Z[2, 2] <- 0
  bad <- list(
    list(list(A = A[, 1:3], b = b), "'A' must be square (it is 4 x 3)"),
    list(list(A = matrix(0, 0, 0), b = numeric(0)), "'A' must have at least one row"),
    list(list(A = as.data.frame(A), b = b),
         "'A' must be a numeric matrix, a sparse matrix of package Matrix or a \"simple_triplet_matrix\""),
    list(list(A = A > 0, b = b), "'A' must be numeric, not logical"),
    list(list(A = "A", b = b), "'A' must be a numeric matrix"),
    list(list(A = replace(A, 3, NA), b = b), "'A' contains NA, NaN or infinite values"),
    list(list(A = sparse_of(replace(A, 3, Inf)), b = b), "'A' contains NA, NaN or infinite values"),
    list(list(A = A, b = 1:3), "'b' must have length 4 to match 'A' (it has 3)"),
    list(list(A = A, b = matrix(1, 3, 2)), "'b' must have 4 rows to match 'A' (it has 3)"),
    list(list(A = A, b = c(1, NaN, 1, 1)), "'b' contains NA, NaN or infinite values"),
    list(list(A = A, b = letters[1:4]), "'b' must be a numeric vector or matrix"),
    list(list(A = A, b = b, x0 = 1:5), "'x0' must have length 4 to match 'A' (it has 5)"),
    list(list(A = A, b = cbind(b, b), x0 = matrix(0, 4, 3)),
         "'x0' must have one column or as many columns as 'b' (2), not 3"),
    list(list(A = A, b = b, x0 = c(0, 0, Inf, 0)), "'x0' contains NA, NaN or infinite values"),
    list(list(A = A, b = b, precond = diag(3)), "'precond' must be 4 x 4 to match 'A' (it is 3 x 3)"),
    list(list(A = A, b = b, precond = replace(diag(4), 2, NA)),
         "'precond' contains NA, NaN or infinite values"),
    list(list(A = A, b = b, precond = "ilu"),
         "'precond' must be one of \"none\", \"jacobi\", \"gs\""),
    list(list(A = A, b = b, precond = 2),
         "'precond' must be one of \"none\", \"jacobi\", \"gs\", \"ssor\", \"ic0\", \"ilu0\", \"ilut\", \"amg\", \"boomeramg\", a square matrix M"),
    list(list(A = A, b = b, method = "lu"),
         "'method' must be one of \"jacobi\", \"gs\", \"sor\", \"ssor\", \"cg\", \"bicg\", \"cgs\", \"bicgstab\", \"cheby\", \"gmres\", \"qmr\", \"minres\", \"minres-qlp\", \"lsqr\", \"lsmr\", \"idrs\", \"auto\""),
    list(list(A = A, b = b, tol = 0), "'tol' must be a single positive finite number"),
    list(list(A = A, b = b, tol = c(1e-6, 1e-8)), "'tol' must be a single positive finite number"),
    list(list(A = A, b = b, tol = Inf), "'tol' must be a single positive finite number"),
    list(list(A = A, b = b, maxiter = 0), "'maxiter' must be a single whole number >= 1"),
    list(list(A = A, b = b, maxiter = 2.5), "'maxiter' must be a single whole number >= 1"),
    list(list(A = A, b = b, maxiter = NA), "'maxiter' must be a single whole number >= 1"),
    list(list(A = A, b = b, restart = 0), "'restart' must be a single whole number >= 1"),
    list(list(A = A, b = b, omega = NaN), "'omega' must be a single finite number"),
    list(list(A = A, b = b, sweep = "sideways"),
         "'sweep' must be one of \"forward\", \"backward\", \"symmetric\""),
    list(list(A = A, b = b, method = "cheby", bounds = c(2, 1)),
         "'bounds' must be two finite numbers c(eigmin, eigmax) with eigmin < eigmax"),
    list(list(A = A, b = b, method = "gs", precond = "jacobi"),
         "'precond' applies to the Krylov methods only; method \"gs\" takes none"),
    list(list(A = Z, b = b, precond = "jacobi"),
         "precond = \"jacobi\" needs a diagonal of 'A' without zeros, but A[2, 2] is 0"),
    list(list(A = sparse_of(Z), b = b, precond = "gs"),
         "precond = \"gs\" needs a diagonal of 'A' without zeros, but A[2, 2] is 0"),
    list(list(A = Z, b = b, method = "jacobi"),
         "method \"jacobi\" needs a diagonal of 'A' without zeros, but A[2, 2] is 0")
  )
  for (case in bad)
    expect_error(do.call(isolve, case[[1]]), case[[2]], fixed = TRUE, label = case[[2]])
})

test_that("whole numbers and integer input are accepted", {
  A <- poisson1d(4)
  fit <- isolve(A, 1:4, "gmres", maxiter = 50L, restart = 3)
  expect_true(fit$converged)
  expect_equal(fit$x, solve(A, 1:4), tolerance = 1e-6)
})
