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
