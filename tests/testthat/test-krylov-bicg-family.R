# BiCG, CGS and BiCGSTAB beyond the table: convergence on a 2D
# convection-diffusion system, the exits on constructed systems (breakdowns,
# BiCGSTAB's half step) and where each puts the tolerance boundary.

test_that("the methods converge on a nonsymmetric 2D convection-diffusion system", {
  A <- convdiff2d_sparse(12)
  n <- nrow(A)
  b <- sin(seq_len(n))
  x_true <- as.numeric(solve(A, b))
  # none, Jacobi, and Gauss-Seidel (lower triangle) preconditioning
  precs <- list(Matrix::Diagonal(n), Matrix::Diagonal(x = Matrix::diag(A)), Matrix::tril(A))
  for (method in names(bicg_family)) {
    iters <- integer(0)
    for (M in precs) {
      M <- methods::as(methods::as(M, "CsparseMatrix"), "generalMatrix")
      res <- .Call(paste0("_Itrovax_single_", method, "_sparse"), A, sparse_rhs(b), rep(0, n),
                   1e-10, 500L, M, PACKAGE = "Itrovax")
      dense <- call_solver(method, as.matrix(A), b, rep(0, n), 1e-10, 500L, as.matrix(M))
      expect_equal(res$flag, 0L, label = method)
      expect_equal(as.numeric(res$x), x_true, tolerance = 1e-8, label = method)
      expect_identical(res$iter, dense$iter, label = method)
      expect_equal(res$errors, dense$errors, tolerance = 1e-9, label = method)
      iters <- c(iters, res$iter)
    }
    # Gauss-Seidel preconditioning needs fewer passes than none
    expect_lt(iters[3], iters[1], label = method)
  }
})

test_that("an exact start with reltol = 0 breaks down at once with flag 0", {
  A <- convdiff1d(6)
  x <- as.double(1:6)
  for (method in names(bicg_family)) for (sparse in c(FALSE, TRUE)) {
    res <- call_solver(method, A, as.numeric(A %*% x), x, 0, 10L, diag(6), sparse = sparse)
    expect_identical(res$iter, 0L)
    expect_identical(res$flag, 0L)
    expect_identical(as.numeric(res$errors), 0)
    expect_identical(as.numeric(res$x), x)
  }
})

test_that("a relative residual equal to reltol does not stop BiCG or BiCGSTAB but gives flag 0; it stops CGS", {
  p <- problems[[3]]
  n <- nrow(p$A)
  b <- 1e3 * p$b
  M <- diag(diag(p$A))
  for (method in names(bicg_family)) for (sparse in c(FALSE, TRUE)) {
    label <- paste(method, sparse)
    # the residual after pass 0, as the solver computes it
    e1 <- call_solver(method, p$A, b, rep(0, n), 0, 2L, M, sparse = sparse)$errors[2]
    last <- call_solver(method, p$A, b, rep(0, n), e1, 1L, M, sparse = sparse)
    on <- call_solver(method, p$A, b, rep(0, n), e1, 3L, M, sparse = sparse)
    if (method == "cgs") {
      expect_identical(c(last$iter, last$flag, on$iter, on$flag), c(0L, 0L, 0L, 0L), label = label)
    } else {
      # strict inside the loop: the run goes on; at the end the residual counts as converged
      expect_identical(c(last$iter, last$flag), c(1L, 0L), label = label)
      expect_gte(on$iter, 1L, label = label)
      expect_identical(on$errors[2], e1, label = label)
    }
  }
  # reltol = 0 and a BiCG residual that becomes exactly 0: A = M = I solves
  # in one pass; the next pass breaks down on rho = 0
  b <- c(3, 4)
  limit <- call_solver("bicg", diag(2), b, c(0, 0), 0, 1L, diag(2))
  expect_identical(c(limit$iter, limit$flag), c(1L, 0L))
  broke <- call_solver("bicg", diag(2), b, c(0, 0), 0, 5L, diag(2))
  expect_identical(c(broke$iter, broke$flag), c(1L, 0L))
  expect_identical(as.numeric(broke$errors), c(1, 0))
  expect_identical(as.numeric(broke$x), b)
})

# Exits on small systems that floating point computes exactly.
exit_cases <- list(
  # rho = z' rtilde = 0 in pass 0: an indefinite M with r = (1, 1)
  list(method = "bicg", A = diag(2), b = c(1, 1), M = diag(c(1, -1)),
       iter = 0L, flag = -1L, errors = 1, x = c(0, 0)),
  # r after pass 0 is (0, 1), orthogonal to rtilde = (1, 0)
  list(method = "cgs", A = rbind(c(1, 0), c(1, 2)), b = c(1, 0), M = diag(2),
       iter = 1L, flag = -1L, errors = c(1, 1), x = c(1, -1)),
  # pass 0 leaves r = (0, -1/2, 1/2), orthogonal to rtilde = e1
  list(method = "bicgstab", A = rbind(c(1, 0, 0), c(1, 1, 0), c(0, 1, 1)), b = c(1, 0, 0), M = diag(3),
       iter = 1L, flag = -1L, errors = c(1, sqrt(0.5)), x = c(1, -0.5, 0)),
  # t = A s is orthogonal to s = (0, -1): omega = 0
  list(method = "bicgstab", A = rbind(c(1, 1), c(1, 0)), b = c(1, 0), M = diag(2),
       iter = 0L, flag = -2L, errors = 1, x = c(1, 0)),
  # the same with large entries: the last s = (0, -1e6) has no entry above
  # reltol but a large norm, so the run has not converged
  list(method = "bicgstab", A = rbind(c(1, 1), c(1, 0)), b = c(1e6, 0), M = diag(2),
       iter = 0L, flag = -2L, errors = 1, x = c(1e6, 0)),
  # s = r - alpha v = 0 in pass 0: the half step ends the run, x moves by alpha phat
  list(method = "bicgstab", A = diag(c(2, 2)), b = c(2, 4), M = diag(2),
       iter = 0L, flag = 0L, errors = 1, x = c(1, 2))
)

test_that("breakdown and half-step exits return their iter, history and flag", {
  for (case in exit_cases) for (sparse in c(FALSE, TRUE)) {
    label <- paste(case$method, case$flag, case$b[1], sparse)
    n <- nrow(case$A)
    res <- call_solver(case$method, case$A, case$b, rep(0, n), 1e-8, 10L, case$M, sparse = sparse)
    expect_identical(res$iter, case$iter, label = label)
    expect_identical(res$flag, case$flag, label = label)
    expect_equal(as.numeric(res$errors), case$errors, label = label)
    expect_equal(as.numeric(res$x), case$x, label = label)
    expect_same_run(res, bicg_family[[case$method]](case$A, case$b, rep(0, n), 1e-8, 10, case$M), label)
  }
})

test_that("BiCGSTAB judges the last half-step residual by its norm at the iteration limit", {
  # pass 0 gives s = (0, -5e5): every entry below reltol, its norm far above
  A <- rbind(c(2, 1), c(1, 3))
  res <- call_solver("bicgstab", A, c(1e6, 0), c(0, 0), 1e-8, 1L, diag(2))
  expect_identical(c(res$iter, res$flag), c(1L, 1L))
  expect_equal(as.numeric(res$x), c(5e5, 0) + 0.3 * c(0, -5e5))
})
