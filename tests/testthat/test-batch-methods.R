# The batched GMRES, CGS, Chebyshev and MINRES iterations, and the preconditioners that
# solve a block of columns at once (IC(0), ILU(0), ILUT, SSOR, Jacobi): every
# column of a batch is, to the bit, its solve alone -- x, iterations,
# history, flag, status, restarts and certificate -- for a dense, a sparse
# and a function A, with the function called per column or per block.

column_result <- function(fit, j) {
  of <- function(h) if (is.list(h)) h[[j]] else h
  c(list(x = unname(as.matrix(fit$x)[, j]), history = of(fit$history),
         history_iter = of(fit$history_iter)),
    lapply(fit[c("iter", "flag", "status", "converged", "restarts", "true_residual")], `[`, j))
}
expect_columns_alone <- function(fit, B, run, label) {
  for (j in seq_len(ncol(B)))
    expect_identical(column_result(fit, j), column_result(run(B[, j]), 1L),
                     label = paste0(label, ", column ", j))
}

# The spectral bounds that Chebyshev estimates for A and precond.
cheby_bounds <- function(A, precond) {
  suppressWarnings(isolve(A, rep(1, nrow(A)), "cheby", precond = precond, maxiter = 1))$parameters$bounds
}

# Columns that converge after different numbers of iterations, and a zero column.
method_rhs <- function(A, k = 4L) {
  n <- nrow(A)
  set.seed(11)
  B <- cbind(rnorm(n), sin(seq_len(n) / n * pi), 1e-3 * rnorm(n), numeric(n))
  B[, seq_len(k), drop = FALSE]
}

test_that("batched GMRES, CGS, Chebyshev and MINRES give every column the bits of its solve alone", {
  # (GMRES on upwind convection-diffusion, Chebyshev on Poisson; a short
  # restart so that GMRES cycles and its columns leave in different cycles)
  problems <- list(gmres = convdiff2d_sparse(14), cgs = convdiff2d_sparse(14),
                   cheby = poisson2d_sparse(14), minres = poisson2d_sparse(14))
  preconds <- list(gmres = c("none", "jacobi", "ilu0", "ilut", "ssor", "amg"),
                   cgs = c("none", "jacobi", "ilu0", "ssor", "amg"),
                   cheby = c("none", "jacobi", "ic0", "ssor", "amg"),
                   minres = c("none", "jacobi", "ic0", "ssor", "amg"))
  for (method in names(problems)) {
    A_sparse <- problems[[method]]
    A_dense <- as.matrix(A_sparse)
    B <- method_rhs(A_sparse)
    operators <- list(dense = A_dense, sparse = A_sparse,
                      `function` = function(x) as.matrix(A_sparse %*% x))
    for (pre in preconds[[method]]) {
      p <- if (pre == "none") "none" else preconditioner(A_sparse, pre)
      # (a function A has no matrix to estimate Chebyshev's bounds from: the
      # estimate from the matrix is given to every run)
      bounds <- if (method == "cheby") cheby_bounds(A_sparse, p)
      for (side in if (method == "gmres") c("right", "left") else "right") {
        old <- options(Itrovax.gmres_side = side)
        for (op in names(operators)) for (blocks in if (op == "function") c(FALSE, TRUE) else FALSE) {
          A <- operators[[op]]
          label <- paste(method, pre, side, op, if (blocks) "blocks", sep = "/")
          run <- function(b, ...) suppressWarnings(
            isolve(A, b, method, precond = p, tol = 1e-9, maxiter = 400, restart = 7, bounds = bounds, ...))
          fit <- run(B, block_operator = blocks)
          expect_true(all(fit$converged[1:3]), label = label)
          expect_identical(fit$iter[4], 0L, label = label)
          expect_columns_alone(fit, B, run, label)
        }
        options(old)
      }
    }
  }
})

test_that("a batch with a block preconditioner gives the same bits at 1 and 2 threads", {
  # enough rows that two threads share the blocks of every sweep
  A <- convdiff2d_sparse(100)
  S <- poisson2d_sparse(100)
  B <- method_rhs(A, 3L)
  cases <- list(list("bicgstab", A, "ilu0"), list("gmres", A, "ilut"), list("gmres", A, "ssor"),
                list("cgs", A, "ilu0"), list("cgs", A, "jacobi"),
                list("cg", S, "ic0"), list("cg", S, "ssor"), list("cheby", S, "ic0"),
                list("cheby", S, "jacobi"), list("minres", S, "ic0"))
  for (case in cases) {
    method <- case[[1]]
    A <- case[[2]]
    p <- preconditioner(A, case[[3]])
    label <- paste(method, case[[3]], sep = "/")
    run <- function(b, threads) isolve(A, b, method, precond = p, tol = 1e-9, maxiter = 3000,
                                       threads = threads)
    one <- run(B, 1)
    two <- run(B, 2)
    expect_true(all(one$converged), label = label)
    expect_identical(two$x, one$x, label = label)
    expect_identical(two$history, one$history, label = label)
    expect_columns_alone(two, B, function(b) run(b, 2), label)
  }
})

test_that("a column that breaks down in the batch ends as its solve alone, and the rest converge", {
  # A e1 = 0 and b = e1 + e2 for the second column: GMRES's Krylov space
  # span{b, e2} is invariant with a singular rotated Hessenberg block, and
  # MINRES finds the least-squares solution of a system that has none; the
  # other columns avoid e1
  A <- diag(c(0, 1, 2, 3, 4, 5))
  B <- cbind(c(0, 1, 2, 3, 4, 5), c(1, 1, 0, 0, 0, 0), c(0, 0, 0, 1, 1, 1))
  status <- c(gmres = "breakdown: singular Hessenberg matrix",
              minres = "singular: a least-squares solution, A x = b has none")
  for (method in names(status)) for (a in list(A, sparse_of(A))) {
    run <- function(b) suppressWarnings(isolve(a, b, method, tol = 1e-10))
    fit <- run(B)
    expect_identical(fit$status[2], status[[method]])
    expect_identical(fit$converged, c(TRUE, FALSE, TRUE))
    expect_columns_alone(fit, B, run, method)
  }
})

test_that("a column whose products turn NaN mid-batch ends alone with its solve's status", {
  # A = diag(M, M) in two blocks: the second column lives in the second block
  # and so do all its vectors, while the others hold exact zeros there. The
  # products turn NaN in the columns that reach the second block from their
  # fourth such product on, whether the function gets a column or a block.
  poisoned <- function(M) {
    second <- nrow(M) / 2 + seq_len(nrow(M) / 2)
    hits <- 0
    function(x) {
      x <- as.matrix(x)
      y <- as.matrix(M %*% x)
      tail <- x[second, , drop = FALSE]
      hot <- colSums(is.na(tail) | tail != 0) > 0
      if (any(hot)) {
        hits <<- hits + 1
        if (hits > 3) y[, hot] <- NaN
      }
      if (ncol(y) == 1L) drop(y) else y
    }
  }
  block_diagonal <- function(M) as(Matrix::bdiag(M, M), "generalMatrix")
  cases <- list(gmres = convdiff2d_sparse(10), cgs = convdiff2d_sparse(10), cheby = poisson2d_sparse(10),
                minres = poisson2d_sparse(10), cg = poisson2d_sparse(10),
                bicgstab = convdiff2d_sparse(10))
  zero <- numeric(100)
  B <- cbind(c(sin(1:100), zero), c(zero, cos(1:100)), c(rep(1, 100), zero))
  for (method in names(cases)) {
    M <- block_diagonal(cases[[method]])
    bounds <- if (method == "cheby") cheby_bounds(M, "none")
    run <- function(b) suppressWarnings(isolve(poisoned(M), b, method, tol = 1e-8, maxiter = 300,
                                               bounds = bounds, block_operator = TRUE))
    fit <- run(B)
    expect_identical(fit$status[2], "NaN residual", label = method)
    expect_identical(fit$converged, c(TRUE, FALSE, TRUE), label = method)
    expect_columns_alone(fit, B, run, paste(method, "NaN"))
  }
})
