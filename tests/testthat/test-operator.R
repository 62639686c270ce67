# Matrix-free isolve(): A (and At) as functions, the preconditioner as a
# function returning M^{-1} v.

operator_cases <- list(
  list(method = "cg", A = poisson2d_sparse(6), b = sin(1:36)),
  list(method = "cheby", A = poisson2d_sparse(6), b = sin(1:36), args = list(bounds = c(0.2, 8))),
  list(method = "bicg", A = convdiff1d(20, peclet = 0.8), b = cos(1:20)),
  list(method = "cgs", A = convdiff1d(20, peclet = 0.8), b = cos(1:20)),
  list(method = "bicgstab", A = convdiff1d(20, peclet = 0.8), b = cos(1:20)),
  list(method = "gmres", A = convdiff1d(20, peclet = 0.8), b = cos(1:20), args = list(restart = 5)),
  list(method = "qmr", A = convdiff1d(20, peclet = 0.8), b = cos(1:20))
)

test_that("every Krylov method runs the same iterates on a matrix and on the function wrapping it", {
  for (case in operator_cases) for (sparse in c(FALSE, TRUE)) {
    A <- if (sparse) sparse_of(case$A) else as.matrix(case$A)
    label <- paste(case$method, if (sparse) "sparse" else "dense", sep = "/")
    At <- Matrix::t(A)
    products <- 0L
    f <- function(x) { products <<- products + 1L; A %*% x }
    args <- c(list(tol = 1e-10, maxiter = 500), case$args)
    ref <- do.call(isolve, c(list(A, case$b, case$method), args))
    # (only the methods that apply A' read At)
    transpose <- if (case$method %in% c("bicg", "qmr")) list(At = function(x) At %*% x)
    fit <- do.call(isolve, c(list(f, case$b, case$method, n = length(case$b)), transpose,
                             args))
    expect_true(fit$converged, label = label)
    expect_identical(fit$iter, ref$iter, label = label)
    expect_equal(fit$history, ref$history, tolerance = 1e-12, label = label)
    expect_equal(fit$x, ref$x, tolerance = 1e-10, label = label)
    expect_gt(products, fit$iter)
  }
})

test_that("a function preconditioner returning M^{-1} v matches the matrix M", {
  A <- convdiff1d(30, peclet = 0.8)
  # the lower bidiagonal of A: a Gauss-Seidel preconditioner
  M <- A * (row(A) - col(A) >= 0 & row(A) - col(A) <= 1)
  b <- cos(1:30)
  for (method in c("cg", "bicgstab", "gmres", "cgs")) {
    S <- if (method == "cg") poisson1d(30) else A
    P <- if (method == "cg") diag(diag(S)) else M
    ref <- isolve(S, b, method, precond = P, tol = 1e-10)
    fit <- isolve(S, b, method, precond = function(v) solve(P, v), tol = 1e-10)
    expect_identical(fit$iter, ref$iter, label = method)
    expect_equal(fit$history, ref$history, tolerance = 1e-10, label = method)
    # and with A a function too
    both <- isolve(function(x) S %*% x, b, method, precond = function(v) solve(P, v), tol = 1e-10)
    expect_identical(both$iter, ref$iter, label = method)
  }
})

test_that("bad returns and unsupported uses of a function give clear errors", {
  A <- poisson1d(10)
  b <- rep(1, 10)
  f <- function(x) A %*% x
  bad <- list(
    list(A = function(x) x[-1], msg = "'A' must return a numeric vector of length 10; it returned 9 values"),
    list(A = function(x) as.character(x), msg = "'A' must return a numeric vector of length 10; it returned a value of type character"),
    list(A = function(x) NULL, msg = "'A' must return a numeric vector of length 10; it returned a value of type NULL"),
    list(A = function(x) factor(x), msg = "'A' must return a numeric vector of length 10; it returned an object of class \"factor\""),
    list(precond = function(v) v[1:3], msg = "'precond' must return a numeric vector of length 10; it returned 3 values"),
    list(method = "bicg", At = function(x) "a", msg = "'At' must return a numeric vector of length 10; it returned a value of type character"),
    list(method = "bicg", msg = "method \"bicg\" needs products with the transpose of 'A': give 'At', a function returning t(A) %*% x"),
    list(method = "qmr", msg = "method \"qmr\" needs products with the transpose of 'A'"),
    list(method = "jacobi", msg = "method \"jacobi\" needs the matrix 'A'; a function 'A' serves the Krylov methods only"),
    list(method = "auto", msg = "method = \"auto\" inspects the matrix 'A'; with a function 'A' choose the method"),
    list(precond = "jacobi", msg = "precond = \"jacobi\" is built from the entries of 'A'"),
    list(method = "bicg", At = function(x) t(A) %*% x, precond = function(v) v,
         msg = "method \"bicg\" also applies the transpose of the preconditioner"),
    list(n = 9, msg = "'b' must have length 9 to match 'A' (it has 10)")
  )
  for (case in bad) {
    args <- list(A = f, b = b, method = "cg")
    args[names(case)] <- case
    args$msg <- NULL
    expect_error(do.call(isolve, args), case$msg, fixed = TRUE, label = case$msg)
  }
  # an error inside the function ends the solve with that error
  expect_error(isolve(function(x) stop("operator failed"), b, "cg"), "operator failed")
  calls <- 0L
  expect_error(isolve(function(x) { calls <<- calls + 1L; if (calls > 3L) stop("late failure"); A %*% x },
                      b, "gmres"), "late failure")
})
