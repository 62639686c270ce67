# The pass budget: maxiter 0 and negative maxiter, and runs cut off by
# maxiter (flag 1, maxiter history entries, the reference to the last one).

test_that("maxiter 0 and negative maxiter end a Krylov call with Armadillo's messages", {
  for (s in krylov_solvers) for (sparse in c(FALSE, TRUE)) {
    label <- paste(s$name, storage(sparse), sep = "/")
    A <- contract_matrix(s, 4)
    expect_error(run_solver(s, A, rep(1, 4), rep(0, 4), 1e-8, 0, sparse = sparse),
                 "Mat::operator(): index out of bounds", fixed = TRUE, label = label)
    expect_error(run_solver(s, A, rep(1, 4), rep(0, 4), 1e-8, -1, sparse = sparse),
                 "arma::memory::acquire(): requested size is too large", fixed = TRUE, label = label)
  }
})

test_that("a stationary call with maxiter 0 takes no pass; a negative maxiter ends it with Armadillo's message", {
  A <- poisson1d(6); b <- as.numeric(A %*% (1:6)); x0 <- rep(0.5, 6)
  for (s in stationary_solvers) for (sparse in c(FALSE, TRUE)) {
    label <- paste(s$name, storage(sparse), sep = "/")
    # no pass, an empty history, the start vector back
    none <- run_solver(s, A, b, x0, 1e-8, 0, sparse = sparse)
    expect_identical(none$iter, 0L, label = label)
    expect_identical(dim(none$errors), c(0L, 1L), label = label)
    expect_equal(as.numeric(none$x), x0, label = label)
  }
  for (s in stationary_solvers)
    expect_error(run_solver(s, poisson1d(4), rep(1, 4), rep(0, 4), 1e-8, -1),
                 "arma::memory::acquire(): requested size is too large", fixed = TRUE, label = s$name)
})

# Runs cut off by maxiter: solver row, system, start, preconditioner and the
# budgets tried; the first rows are the contract system of every Krylov
# method, the others the systems the methods were first checked on.
cutoff_rows <- c(
  lapply(krylov_solvers, function(s) {
    A <- contract_matrix(s, 20)
    list(solver = s, A = A, b = cos(1:20), xinit = rep(0, 20), M = diag(diag(A)), maxiter = c(1, 4, 7))
  }),
  list(
    list(solver = solvers$cg, A = poisson1d(30), b = rep(1, 30), xinit = rep(0, 30), M = diag(30),
         maxiter = c(1, 4)),
    list(solver = with_params(solvers$cheby, bounds = spectrum(problems[[1]]$A, diag(12))),
         A = problems[[1]]$A, b = problems[[1]]$b, xinit = rep(1, 12), M = diag(12), maxiter = 7),
    list(solver = solvers$cheby, A = poisson1d(6), b = as.double(1:6), xinit = rep(0, 6), M = diag(6),
         maxiter = 1),
    list(solver = solvers$qmr, A = problems[[3]]$A, b = problems[[3]]$b, xinit = rep(0, 15), M = diag(15),
         maxiter = c(1, 4))),
  lapply(solvers[c("bicg", "cgs", "bicgstab")], function(s)
    list(solver = s, A = problems[[3]]$A, b = problems[[3]]$b, xinit = rep(0, 15),
         M = diag(diag(problems[[3]]$A)), maxiter = 4)),
  lapply(solvers[c("bicg", "cgs", "bicgstab")], function(s)
    list(solver = s, A = convdiff1d(20), b = rep(1, 20), xinit = rep(0, 20), M = diag(20), maxiter = c(1, 4)))
)

test_that("a run cut off by maxiter gives flag 1, maxiter history entries and the reference's numbers", {
  for (row in cutoff_rows) for (maxiter in row$maxiter) {
    ref <- reference_run(row$solver, row$A, row$b, row$xinit, 1e-12, maxiter, row$M)
    expect_identical(ref$flag, 1L)
    for (sparse in c(FALSE, TRUE)) {
      label <- sprintf("%s/n %d/maxiter %d/%s", row$solver$name, nrow(row$A), maxiter, storage(sparse))
      res <- run_solver(row$solver, row$A, row$b, row$xinit, 1e-12, maxiter, row$M, sparse = sparse)
      expect_identical(c(res$iter, res$flag), c(as.integer(maxiter), 1L), label = label)
      expect_identical(dim(res$errors), c(as.integer(maxiter), 1L), label = label)
      expect_same_run(res, ref, label)
      # a single pass from x0 = 0 stores only the start residual, r = b
      # (exactly 1 for the BiCG family; QMR rounds it to 1 + eps)
      if (maxiter == 1 && all(row$xinit == 0)) {
        expect_equal(as.numeric(res$errors), 1, label = label)
        if (row$solver$method %in% c("bicg", "cgs", "bicgstab"))
          expect_identical(as.numeric(res$errors), 1, label = label)
      }
    }
  }
})
