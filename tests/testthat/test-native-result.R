# The result list of every native entry point carries its names and nothing
# else, on a converging solve, at the iteration limit and after a breakdown.
test_that("the 22 entry points return a list whose only attribute is its names", {
  A <- convdiff1d(8)
  b <- cos(1:8)
  M <- diag(diag(A))
  extras <- list(cg = list(M), bicg = list(M), cgs = list(M), bicgstab = list(M),
                 cheby = list(M, 1.2, 0.2), gmres = list(M, 3L), qmr = list(M),
                 jacobi = list(1), gs = list(1L), sor = list(1.1), ssor = list(1.1))
  for (method in names(extras)) for (sparse in c(FALSE, TRUE)) for (maxiter in c(2L, 200L)) {
    args <- extras[[method]]
    if (method == "qmr" && sparse) args <- list(M, M, diag(8))
    res <- do.call(call_solver, c(list(method, A, b, numeric(8), 1e-10, maxiter), args,
                                  list(sparse = sparse)))
    label <- paste(method, if (sparse) "sparse" else "dense", maxiter)
    expect_identical(names(attributes(res)), "names", label = label)
    expected <- c("x", "iter", "errors", if (!method %in% c("jacobi", "gs", "sor", "ssor")) "flag")
    expect_identical(names(res), expected, label = label)
  }
  # a breakdown (epsilon = q' A p = 0 of QMR on a skew system) ends with the same shape
  skew <- matrix(c(0, 1, -1, 0), 2)
  res <- call_solver("qmr", skew, c(1, 0), numeric(2), 1e-10, 10L, diag(2))
  expect_identical(res$flag, -5L)
  expect_identical(names(attributes(res)), "names")
})

test_that("the generic entry point names each outcome and counts the work done", {
  solve <- function(method, A, b, maxiter, params = list())
    Itrovax:::solve_krylov(method, A, b, numeric(length(b)), 1e-10, maxiter, NULL, params)
  # the iteration limit: every pass counted
  limit <- solve("cg", poisson1d(12), sin(1:12), 3L)
  expect_identical(c(limit$flag, limit$iter, limit$steps, limit$cycles), c(1L, 3L, 3L, 3L))
  expect_identical(limit$status, "iteration limit reached")
  # convergence: the converging pass counts too
  done <- solve("cg", poisson1d(12), sin(1:12), 100L)
  expect_identical(done$status, "converged")
  expect_identical(done$steps, done$iter + 1L)
  # QMR on a skew system: q' A p = 0
  skew <- solve("qmr", matrix(c(0, 1, -1, 0), 2), c(1, 0), 10L)
  expect_identical(c(skew$flag, skew$status), c("-5", "breakdown: epsilon = 0"))
  # GMRES on a singular, inconsistent system ends on its singular Hessenberg block
  singular <- suppressMessages(solve("gmres", matrix(1, 5, 5), 1:5, 50L, list(restart = 5L)))
  expect_identical(singular$status, "breakdown: singular Hessenberg matrix")
  expect_identical(singular$cycles, 2L)
})
