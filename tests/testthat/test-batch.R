# Several right-hand sides in one call: every column of the result is, to
# the bit, the result of solving that column alone -- x, iterations,
# history, flag, status, restarts and certificate -- whether the method runs
# the columns as one batch (cg, bicgstab) or one after another.

# What a fit reports of its column j, and the expectation that column j of
# a fit of B repeats the fit of that column alone.
column_of <- function(fit, j) {
  of <- function(h) if (is.list(h)) h[[j]] else h
  c(list(x = unname(as.matrix(fit$x)[, j]), r = unname(as.matrix(fit$residual_vector)[, j]),
         history = of(fit$history), history_iter = of(fit$history_iter)),
    lapply(fit[c("iter", "flag", "status", "converged", "restarts", "true_residual")], `[`, j))
}
expect_column_alone <- function(fit, j, alone, label) {
  expect_identical(column_of(fit, j), column_of(alone, 1L), label = paste0(label, ", column ", j))
}

# Right-hand sides that converge after different numbers of iterations: a
# random one, a smooth one, one of tiny norm, a multiple of a column of A,
# and, from the fourth on, a NaN column and a zero column among them.
batch_rhs <- function(A, k, seed = 7) {
  n <- nrow(A)
  set.seed(seed)
  smooth <- sin(seq_len(n) / n * pi)
  columns <- list(rnorm(n), smooth, 1e-3 * rnorm(n), as.numeric(A[, 1L]), rep(NaN, n), numeric(n))
  B <- vapply(seq_len(k), function(j) {
    if (j <= length(columns)) columns[[j]] else runif(1) * rnorm(n) + smooth * j
  }, numeric(n))
  matrix(B, n, k)
}

test_that("every column of a multi-column solve is identical to its solve alone", {
  A_sparse <- poisson2d_sparse(12)
  A_dense <- as.matrix(A_sparse)
  built <- list(none = "none", jacobi = preconditioner(A_sparse, "jacobi"),
                ilu0 = preconditioner(A_sparse, "ilu0"),
                amg = preconditioner(A_sparse, "amg", coarse_size = 20))
  for (method in isolve_methods) {
    preconds <- if (method %in% stationary_methods) "none" else names(built)
    for (pre in preconds) for (sparse in c(FALSE, TRUE)) for (k in c(1L, 3L, 17L)) {
      A <- if (sparse) A_sparse else A_dense
      B <- batch_rhs(A_sparse, k)
      label <- paste(method, pre, storage(sparse), paste0("k=", k), sep = "/")
      run <- function(b) suppressWarnings(isolve(A, b, method, precond = built[[pre]], tol = 1e-8,
                                                 maxiter = 150))
      fit <- run(B)
      expect_false(fit$block, label = label)
      for (j in seq_len(k)) {
        if (anyNA(B[, j])) {
          expect_identical(fit$status[j], "NaN residual", label = label)
          expect_identical(fit$flag[j], NA_integer_, label = label)
          expect_identical(unname(fit$x[, j]), numeric(nrow(A)), label = label)
        } else {
          expect_column_alone(fit, j, run(B[, j]), label)
        }
      }
    }
  }
})

test_that("a batch gives the same bits at 1 and 2 threads, and each column its solve alone", {
  # enough rows that two threads share the blocks of every sweep; CG on
  # Poisson, BiCGSTAB on upwind convection-diffusion
  for (method in c("cg", "bicgstab")) {
    A <- if (method == "cg") poisson2d_sparse(100) else convdiff2d_sparse(100)
    B <- batch_rhs(A, 3L)
    # the default multigrid, l1-Jacobi, the Gauss-Seidel sweeps of classical
    # coarsening, the W-cycle and a smoothed coarsest level, each one cycle
    # for all columns
    amg <- list(preconditioner(A, "amg"), preconditioner(A, "amg", smoother = "l1-jacobi"),
                preconditioner(A, "amg", coarsening = "classical"),
                preconditioner(A, "amg", smoother = "gauss-seidel"),
                preconditioner(A, "amg", cycle = "W"),
                suppressWarnings(preconditioner(A, "amg", max_levels = 2, coarse_size = 50)))
    for (p in c(list("none", "jacobi"), amg)) {
      one <- isolve(A, B, method, precond = p, tol = 1e-9, threads = 1)
      two <- isolve(A, B, method, precond = p, tol = 1e-9, threads = 2)
      expect_identical(two$x, one$x)
      expect_identical(two$history, one$history)
      for (j in 1:3) expect_column_alone(two, j, isolve(A, B[, j], method, precond = p, tol = 1e-9,
                                                        threads = 2), paste(method, "threads"))
    }
  }
})

test_that("the block cycle gives each column its solve alone, in double and in single precision", {
  # 10,000 rows: three blocks of rows for the Gauss-Seidel sweeps; every
  # smoother, sweep counts other than one, the W-cycle, a stored restriction
  # (a scattered numbering), a smoothed coarsest level
  A <- poisson2d_sparse(100)
  N <- convdiff2d_sparse(100)
  set.seed(11)
  scattered <- sample(nrow(A))
  B <- batch_rhs(A, 6L)  # its fifth column NaN, its sixth zero
  cases <- list(
    list(smoother = "chebyshev"), list(smoother = "chebyshev", cycle = "W", pre = 2, post = 2),
    list(smoother = "jacobi", pre = 2, post = 2), list(smoother = "l1-jacobi", cycle = "W"),
    list(smoother = "gauss-seidel", pre = 2, post = 2), list(coarsening = "classical"),
    list(max_levels = 2, coarse_size = 50),
    list(A = A[scattered, scattered], coarse_size = 200),
    list(A = N, method = "bicgstab", smoother = "gauss-seidel", pre = 2, post = 1),
    list(A = N, method = "bicgstab", smoother = "chebyshev", pre = 0, post = 2))
  for (precision in c("double", "single")) for (case in cases) {
    M <- case$A %||% A
    method <- case$method %||% "cg"
    args <- case[setdiff(names(case), c("A", "method"))]
    label <- paste(precision, method, paste(names(args), args, collapse = " "))
    pc <- suppressWarnings(do.call(preconditioner, c(list(M, "amg", precision = precision), args)))
    expect_identical(pc$figures$single, if (precision == "single") 1 else 0, label = label)
    run <- function(b, threads) isolve(M, b, method, precond = pc, tol = 1e-9, threads = threads)
    fit <- suppressWarnings(run(B, 2))
    expect_true(all(fit$converged[-5]), label = label)
    expect_identical(fit$status[5], "NaN residual", label = label)
    for (j in c(1:4, 6)) expect_column_alone(fit, j, run(B[, j], 1), label)
  }
})

test_that("an n x k x0 starts each column, and one of the wrong shape is refused by name", {
  A <- poisson2d_sparse(10)
  B <- batch_rhs(A, 3L)
  X0 <- cbind(0, 1, B[, 3L])
  fit <- isolve(A, B, "cg", x0 = X0, tol = 1e-8)
  for (j in 1:3) expect_column_alone(fit, j, isolve(A, B[, j], "cg", x0 = X0[, j], tol = 1e-8), "x0")
  expect_error(isolve(A, B, "cg", x0 = X0[, 1:2]),
               "'x0' must have one column or as many columns as 'b' (3), not 2", fixed = TRUE)
  expect_error(isolve(A, B, "cg", x0 = X0[-1, ]), "'x0'", fixed = TRUE)
})

test_that("columns restarted by the certificate after the batch end as their solves alone", {
  # near the rounding floor CG's recurrence residual drifts from the true one:
  # the front door restarts some columns from their own iterate
  A <- poisson2d_sparse(30)
  set.seed(3)
  B <- cbind(rnorm(900), sin(1:900), 1e8 * rnorm(900), 1)
  run <- function(b) suppressWarnings(isolve(A, b, "cg", tol = 3e-15, maxiter = 2000))
  fit <- run(B)
  expect_true(any(fit$restarts > 0L))
  for (j in 1:4) expect_column_alone(fit, j, run(B[, j]), "restarts")
})

test_that("the callback of a batch sees the active columns' residuals, and FALSE stops them all", {
  A <- poisson2d_sparse(12)
  B <- batch_rhs(A, 4L)
  seen <- list()
  fit <- isolve(A, B, "cg", tol = 1e-8, callback = function(iter, residual) {
    seen[[iter]] <<- residual
    TRUE
  })
  expect_identical(length(seen), max(fit$iter))
  # column j is active in iterations 1 .. iter[j]; its residuals are its history
  for (j in 1:4) {
    mine <- vapply(seen[seq_len(fit$iter[j])], function(r) r[[as.character(j)]], numeric(1))
    expect_equal(mine[-length(mine)], fit$history[[j]][2:fit$iter[j]], tolerance = 1e-12)
  }
  expect_identical(names(seen[[max(fit$iter)]]), as.character(which(fit$iter == max(fit$iter))))

  expect_warning(stopped <- isolve(A, B, "cg", tol = 1e-8,
                                   callback = function(iter, residual) iter < 5),
                 "stopped by callback after 5 iterations (4 of the 4 right-hand sides, the first 1)",
                 fixed = TRUE)
  expect_identical(stopped$status, rep("stopped by callback", 4))
  expect_identical(stopped$iter, rep(5L, 4))
})

test_that("a column that breaks down inside the batch ends as its solve alone, and the rest go on", {
  # on this indefinite A, b = (1, 1, 0, 0) gives p'Ap = 0 at the first step
  A <- diag(c(1, -1, 2, 3))
  B <- cbind(c(1, 1, 0, 0), c(1, 2, 3, 4), c(0, 0, 1, 1))
  for (a in list(A, sparse_of(A))) {
    run <- function(b) suppressWarnings(isolve(a, b, "cg", tol = 1e-10))
    fit <- run(B)
    expect_false(fit$converged[1L])
    expect_true(fit$converged[3L])
    for (j in 1:3) expect_column_alone(fit, j, run(B[, j]), "breakdown")
  }
})
