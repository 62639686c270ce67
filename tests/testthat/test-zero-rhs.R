# b = 0: the Krylov methods divide by 1 in place of ||b|| (and GMRES by 1 in
# place of ||M^{-1} b||), so the history holds absolute residuals.

test_that("b = 0 gives absolute residuals, as the reference computes them", {
  rows <- c(lapply(krylov_solvers, function(s) list(solver = s, n = 6, maxiter = 3)),
            list(list(solver = solvers$gmres, n = 6, maxiter = 100), list(solver = solvers$cg, n = 5, maxiter = 3)),
            lapply(solvers[c("bicg", "cgs", "bicgstab")], function(s) list(solver = s, n = 5, maxiter = 3)))
  for (row in rows) for (sparse in c(FALSE, TRUE)) {
    n <- row$n
    A <- contract_matrix(row$solver, n); M <- diag(diag(A))
    label <- sprintf("%s/n %d/maxiter %d/%s", row$solver$name, n, row$maxiter, storage(sparse))
    res <- run_solver(row$solver, A, rep(0, n), rep(1, n), 1e-10, row$maxiter, M, sparse = sparse)
    ref <- reference_run(row$solver, A, rep(0, n), rep(1, n), 1e-10, row$maxiter, M)
    expect_equal(res$errors[1], norm2(A %*% rep(1, n)), label = label)
    expect_equal(as.numeric(res$errors), ref$errors, tolerance = 1e-12, label = label)
  }
})
