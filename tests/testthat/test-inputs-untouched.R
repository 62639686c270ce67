# No solver writes its arguments (the dense ones are views of R's own
# memory): not on any case of the table, not when it restarts from random
# values, not when the call fails.

test_that("every case of the table leaves A, b, xinit and M untouched, dense and sparse", {
  for (case in solver_cases()) for (sparse in c(FALSE, TRUE)) {
    before <- snapshot(case$A, case$b, case$xinit, case$M)
    run_case(case, sparse)
    expect_identical(snapshot(case$A, case$b, case$xinit, case$M), before,
                     label = paste(case$label, storage(sparse), sep = "/"))
  }
})

test_that("no solver writes its inputs when it restarts from random values or when the call fails", {
  for (s in solvers) for (sparse in c(FALSE, TRUE)) {
    A <- contract_matrix(s, 5); b <- as.double(1:5); exact <- as.numeric(A %*% (1:5))
    x0 <- c(1, 2, 3, 4, 5) + 0; M <- diag(diag(A))
    before <- snapshot(A, b, exact, x0, M)
    run_solver(s, A, b, x0, 1e-10, 20, M, sparse = sparse)
    # x0 solves A x = exact: the run starts from random values
    run_solver(s, A, exact, x0, 1e-8, 20, M, sparse = sparse)
    # no pass budget: an error for the Krylov methods
    try(run_solver(s, A, b, x0, 1e-10, if (s$stationary) -1 else 0, M, sparse = sparse), silent = TRUE)
    expect_identical(snapshot(A, b, exact, x0, M), before, label = paste(s$name, storage(sparse), sep = "/"))
  }
})
