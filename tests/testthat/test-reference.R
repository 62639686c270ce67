# Every solver against its R transcription on the table of problems and
# preconditioners, dense and sparse: the same passes, history and flag, and
# an x that solves the system.

cases <- solver_cases()
methods_in_table <- unique(vapply(cases, function(case) case$solver$method, ""))

for (method in methods_in_table) test_that(paste(method, "matches its reference on every problem and",
                                                 "preconditioner of the table, dense and sparse"), {
  for (case in Filter(function(case) case$solver$method == method, cases)) {
    n <- nrow(case$A)
    stationary <- case$solver$stationary
    ref <- reference_run(case$solver, case$A, case$b, case$xinit, case$reltol, case$maxiter, case$M)
    expect_lt(ref$iter, case$maxiter, label = case$label)
    runs <- list()
    for (sparse in c(FALSE, TRUE)) {
      label <- paste(case$label, storage(sparse), sep = "/")
      res <- runs[[storage(sparse)]] <- run_case(case, sparse)
      expect_identical(names(res), c("x", "iter", "errors", if (!stationary) "flag"), label = label)
      expect_identical(dim(res$x), c(n, 1L), label = label)
      expect_identical(dim(res$errors), c(res$iter + 1L, 1L), label = label)
      expect_identical(dim(res$errors), c(length(ref$errors), 1L), label = label)
      expect_type(res$iter, "integer")
      expect_identical(res$iter, as.integer(ref$iter), label = label)
      expect_equal(as.numeric(res$errors), ref$errors, tolerance = 1e-10, label = label)
      if (!stationary) {
        expect_type(res$flag, "integer")
        expect_identical(res$flag, ref$flag, label = label)
        expect_identical(res$flag, 0L, label = label)
      }
      if (!is.null(case$x_tol))
        expect_equal(as.numeric(res$x), as.numeric(solve(case$A, case$b)), tolerance = case$x_tol, label = label)
      if (!is.null(case$ref_tol))
        expect_equal(as.numeric(res$x), as.numeric(ref$x), tolerance = case$ref_tol, label = label)
      if (!is.null(case$residual_tol))
        expect_lt(norm2(case$b - case$A %*% res$x), case$residual_tol, label = label)
      if (!is.null(case$converged_tol))
        expect_lt(tail(as.numeric(res$errors), 1), case$converged_tol, label = label)
    }
    if (!is.null(case$sparse_tol))
      expect_equal(runs$sparse$x, runs$dense$x, tolerance = case$sparse_tol, label = case$label)
    # a Krylov space of dimension n is exhausted within the first cycle
    if (isTRUE(case$iter0)) expect_identical(runs$dense$iter, 0L, label = case$label)
  }
})
