# Quasi-minimal residual beyond the table: the sparse variant with factors
# M1 = P L, M2 = U, convergence on a 2D system, each breakdown flag, and the
# tolerance boundary.

nonsym_problems <- Filter(function(p) !p$sym, problems)

test_that("sparse qmr with M1 = P L and M2 = U agrees with the dense LU split, run for run", {
  p <- pivoted
  for (maxiter in c(1L, 3L, 40L)) {
    dense <- run_qmr(p$A, p$b, rep(0, 12), 1e-12, maxiter, p$M, sparse = FALSE)
    sparse <- run_qmr(p$A, p$b, rep(0, 12), 1e-12, maxiter, p$M, sparse = TRUE)
    expect_equal(sparse$iter, dense$iter)
    expect_equal(sparse$flag, dense$flag)
    expect_equal(sparse$errors, dense$errors, tolerance = 1e-10)
    expect_equal(sparse$x, dense$x, tolerance = 1e-10)
  }
  expect_true(any(lu_split(pivoted$M)$M1[upper.tri(pivoted$M)] != 0))
})

test_that("qmr converges on a nonsymmetric 2D system with and without a preconditioner", {
  A <- as.matrix(poisson2d_sparse(8)) + diag(0.4, 64)[, c(2:64, 1)]  # a shifted band makes it nonsymmetric
  b <- sin(1:64)
  ident <- call_solver("qmr", A, b, rep(0, 64), 1e-10, 200L, diag(64), diag(64), diag(64), sparse = TRUE)
  jacobi <- call_solver("qmr", A, b, rep(0, 64), 1e-10, 200L, diag(64), diag(diag(A)), diag(64), sparse = TRUE)
  dense <- call_solver("qmr", A, b, rep(0, 64), 1e-10, 200L, diag(diag(A)))
  # the LU split of a diagonal M is M1 = I, M2 = M
  split <- call_solver("qmr", A, b, rep(0, 64), 1e-10, 200L, diag(64), diag(64), diag(diag(A)), sparse = TRUE)
  for (res in list(ident, jacobi, dense, split)) {
    expect_equal(res$flag, 0L)
    expect_lt(sqrt(sum((b - A %*% res$x)^2)) / sqrt(sum(b^2)), 1e-9)
    expect_equal(as.numeric(res$x), solve(A, b), tolerance = 1e-8)
  }
  expect_equal(split$errors, dense$errors, tolerance = 1e-10)
})

# Each breakdown, built so that the scalar is exactly 0. The flag names the
# scalar that broke down, also in the first pass, before beta exists.
breakdowns <- list(
  # reltol 0 and an exact start: r = 0 so rho = 0, but the residual meets reltol
  list(name = "exact start", A = diag(c(2, 3)), b = c(2, 3), xinit = c(1, 1), reltol = 0,
       M = diag(2), flag = 0L, iter = 0L, errors = 0),
  # M1 singular with r in the null space of M1': its least-squares y is 0
  list(name = "rho, first pass", A = diag(2), b = c(0, 1), M1 = diag(c(1, 0)), M2 = diag(2),
       flag = -1L, iter = 0L, errors = 1, warns = TRUE),
  # A = 2 I: the first pass reaches the solution and ends the Lanczos
  # sequence; a negative tolerance keeps the exact residual from converging
  list(name = "rho, second pass", A = diag(2, 2), b = c(1, 0), reltol = -1, M = diag(2),
       flag = -1L, iter = 1L, errors = c(1, 0)),
  # M = diag(1, 0): M1 = I, M2 singular, and z = M2'^+ r = 0
  list(name = "xi, first pass", A = diag(2), b = c(0, 1), M = diag(c(1, 0)), M1 = diag(2), M2 = diag(c(1, 0)),
       flag = -6L, iter = 0L, errors = 1, warns = TRUE),
  list(name = "xi, second pass", A = matrix(c(-1, -2, -1, 2, 1, -2, 0, 1, -2), 3), b = c(1, 0, 1),
       M = diag(3), flag = -6L, iter = 1L),
  # M = [1 2; 0 1], r = (1, 1): y is along (1, 1) and z = M' \ r along (1, -1)
  list(name = "delta, first pass", A = diag(2, 2), b = c(1, 1), M = matrix(c(1, 0, 2, 1), 2),
       flag = -4L, iter = 0L, errors = 1),
  list(name = "delta, second pass", A = matrix(c(1, -1, 1, -2, -1, 2, -2, 0, -2), 3), b = c(-1, 0, -1),
       M = diag(3), flag = -4L, iter = 1L),
  # skew-symmetric A: q' A p = 0 for p = q
  list(name = "epsilon, first pass", A = matrix(c(0, -1, 1, 0), 2), b = c(1, 0), M = diag(2),
       flag = -5L, iter = 0L, errors = 1),
  list(name = "epsilon, second pass",
       A = matrix(c(-1, 0, -2, -1, 1, -1, -1, 1, -1, 1, -1, -1, 0, 2, 2, 2), 4), b = c(1, 0, 0, 0),
       M = diag(4), flag = -5L, iter = 1L),
  # epsilon = beta = 1e-300 while rho_new = 1: theta^2 overflows and gamma = 0
  list(name = "gamma", A = matrix(c(1e-300, -1, 1, 0), 2), b = c(1, 0), M = diag(2),
       flag = -3L, iter = 0L, errors = 1)
)

test_that("each breakdown leaves the loop with the flag of the scalar that broke down", {
  for (case in breakdowns) {
    n <- length(case$b)
    xinit <- if (is.null(case$xinit)) rep(0, n) else case$xinit
    reltol <- if (is.null(case$reltol)) 1e-10 else case$reltol
    variants <- if (is.null(case$M)) "sparse" else c("dense", "sparse")
    for (v in variants) {
      label <- paste(case$name, v, sep = "/")
      out <- capture.output(type = "message", res <- run_qmr(case$A, case$b, xinit, reltol, 10L, case$M,
                                                             sparse = v == "sparse", M1 = case$M1, M2 = case$M2))
      if (isTRUE(case$warns))
        expect_match(out, "warning: solve(): system is singular; attempting approx solution",
                     fixed = TRUE, all = FALSE, label = label)
      expect_equal(res$flag, case$flag, label = label)
      expect_equal(res$iter, case$iter, label = label)
      expect_equal(dim(res$errors), c(case$iter + 1L, 1L), label = label)
      if (!is.null(case$errors)) expect_equal(as.numeric(res$errors), case$errors, label = label)
      if (!isTRUE(case$warns)) {
        f <- lu_split(case$M)
        expect_equal(res$flag, reference_qmr(case$A, case$b, xinit, reltol, 10, f$M1, f$M2)$flag, label = label)
      }
    }
  }
  # the exact start returns x = xinit untouched
  res <- call_solver("qmr", diag(c(2, 3)), c(2, 3), c(1, 1), 0, 5L, diag(2))
  expect_equal(as.numeric(res$x), c(1, 1))
})

test_that("a residual exactly at reltol does not stop the loop but counts as converged", {
  p <- nonsym_problems[[1]]
  n <- nrow(p$A)
  first <- call_solver("qmr", p$A, p$b, rep(0, n), 1e-12, 5L, diag(n))
  at <- first$errors[2]  # the residual after pass 0
  for (sparse in c(FALSE, TRUE)) {
    # one pass allowed: it ends with error = reltol, flag 0
    one <- run_qmr(p$A, p$b, rep(0, n), at, 1L, diag(n), sparse)
    expect_equal(one$iter, 1L)
    expect_equal(one$flag, 0L)
    # more passes: pass 0 does not stop the loop, a later one does
    more <- run_qmr(p$A, p$b, rep(0, n), at, 5L, diag(n), sparse)
    expect_equal(more$iter, 1L)
    expect_equal(more$flag, 0L)
    expect_equal(as.numeric(more$errors), as.numeric(first$errors[1:2]))
  }
})
