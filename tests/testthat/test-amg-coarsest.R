# The coarsest level of "amg": a level that the coarsening cannot reduce, or
# that max_levels leaves above coarse_size, or whose LU factors would be too
# large, is smoothed instead of factorised, and the set-up says why.

# A random SPD matrix with ten weak couplings of -0.01 per row: nothing is
# strong, and the matrix is nearly its diagonal.
weakly_coupled <- function(n, seed = 3) {
  set.seed(seed)
  i <- rep(seq_len(n), each = 10)
  j <- sample.int(n, 10 * n, replace = TRUE)
  W <- Matrix::sparseMatrix(i[i != j], j[i != j], x = -0.01, dims = c(n, n))
  methods::as((W + Matrix::t(W)) / 2 + Matrix::Diagonal(n), "generalMatrix")
}

test_that("a coarsest level above coarse_size or too large to factorise is smoothed, with the reason", {
  poisson <- poisson2d_sparse(40)
  cases <- list(
    list("weak, aggregation", weakly_coupled(5000), list(),
         "5,000 rows, more than coarse_size = 3,000, because no strong connections were found at strength = 0.08"),
    list("weak, rs", weakly_coupled(5000), list(coarsening = "rs"),
         "5,000 rows, more than coarse_size = 3,000, because no strong connections were found at strength = 0.25"),
    # its couplings are all alike, so strong relative to one another, but
    # they sum to a tenth of the diagonal: no row depends on any other
    list("weak, classical", weakly_coupled(5000), list(coarsening = "classical"),
         "5,000 rows, more than coarse_size = 3,000, because no strong connections were found at strength = 0.25"),
    # the same graph with couplings 8 times larger: the splitting finds C
    # points, but P' A P would be denser than A
    list("random graph, classical", 8 * weakly_coupled(5000) - 7 * Matrix::Diagonal(5000), list(coarsening = "classical"),
         "5,000 rows, more than coarse_size = 3,000, because its coarse operator would hold more than twice"),
    list("strength 1", poisson, list(strength = 1, coarse_size = 500),
         "1,600 rows, more than coarse_size = 500, because no strong connections were found at strength = 1"),
    list("max_levels 1", poisson, list(max_levels = 1, coarse_size = 500),
         "1,600 rows, more than coarse_size = 500, because max_levels = 1 stopped"),
    list("max_levels 2", poisson2d_sparse(80), list(max_levels = 2, coarse_size = 100),
         "more than coarse_size = 100, because max_levels = 2 stopped"),
    # at most coarse_size rows, but a random graph's LU fills in far beyond
    # 4 times the storage of A (and 16 MB)
    list("fill", weakly_coupled(3000), list(),
         "3,000 rows, because the LU factors of that level would take more than 4 times"))
  for (case in cases) {
    A <- case[[2]]
    b <- rnorm(nrow(A))
    expect_warning(pc <- do.call(preconditioner, c(list(A, "amg"), case[[3]])), case[[4]], fixed = TRUE,
                   label = case[[1]])
    expect_identical(pc$figures$coarsest_smoothed, 1, label = case[[1]])
    # (a hierarchy of one level has nothing to store in float)
    expect_output(print(pc), paste("coarsest level smoothed (not solved), precision",
                                   if (pc$figures$levels > 1) "single" else "double"), fixed = TRUE)
    # nothing is factorised: the hierarchy is its levels and their smoothers
    expect_lt(pc$memory, 3 * as.numeric(object.size(A)), label = case[[1]])
    fit <- isolve(A, b, "cg", precond = pc, tol = 1e-8, maxiter = 2000)
    expect_true(fit$converged, label = case[[1]])
    expect_lt(sqrt(sum((b - A %*% fit$x)^2)) / sqrt(sum(b^2)), 1e-7, label = case[[1]])
    if (startsWith(case[[1]], "weak") || case[[1]] == "fill")
      expect_lte(fit$iter, 4, label = case[[1]])
  }
  # a small level is still solved directly, silently
  expect_silent(pc <- preconditioner(poisson, "amg", coarse_size = 100))
  expect_identical(pc$figures$coarsest_smoothed, 0)
  for (shown in list(pc, summary(pc)))
    expect_output(print(shown), "coarsest level solved directly, precision single", fixed = TRUE)
})

test_that("the smoothed coarsest level keeps the cycle symmetric, and its transpose is M^-T", {
  set.seed(11)
  A <- poisson2d_sparse(30)
  N <- convdiff2d_sparse(30, beta = 0.5)
  u <- rnorm(900)
  v <- rnorm(900)
  for (smoother in c("spai0", "jacobi", "gauss-seidel", "chebyshev")) {
    pc <- suppressWarnings(preconditioner(A, "amg", smoother = smoother, max_levels = 2, coarse_size = 10,
                                          precision = "double"))
    expect_identical(pc$figures$coarsest_smoothed, 1)
    expect_equal(sum(u * Itrovax:::precond_apply(pc$pointer, v)),
                 sum(v * Itrovax:::precond_apply(pc$pointer, u)), tolerance = 1e-12, label = smoother)
    pn <- suppressWarnings(preconditioner(N, "amg", smoother = smoother, max_levels = 2, coarse_size = 10,
                                          precision = "double"))
    expect_equal(sum(u * Itrovax:::precond_apply(pn$pointer, v)),
                 sum(v * Itrovax:::precond_apply(pn$pointer, u, TRUE)), tolerance = 1e-12, label = smoother)
  }
})

test_that("update() keeps a smoothed coarsest level smoothed", {
  A <- weakly_coupled(4000)
  pc <- suppressWarnings(preconditioner(A, "amg"))
  expect_warning(pc <- update(pc, A + Matrix::Diagonal(4000, 0.5)), "no strong connections")
  expect_identical(pc$figures$coarsest_smoothed, 1)
  expect_true(isolve(A + Matrix::Diagonal(4000, 0.5), rep(1, 4000), "cg", precond = pc)$converged)
})

test_that("a zero or dependent nullspace is an error, and summary() shows the nullspace", {
  A <- poisson2d_sparse(20)
  n <- nrow(A)
  expect_error(preconditioner(A, "amg", nullspace = cbind(rep(1, n), 0)), "'nullspace' has a zero column (column 2)",
               fixed = TRUE)
  expect_error(preconditioner(A, "amg", nullspace = cbind(rep(1, n), 1, 1)),
               "'nullspace' is rank-deficient: its 3 columns span only 1 dimensions", fixed = TRUE)
  expect_error(preconditioner(A, "amg", nullspace = cbind(1, seq_len(n), 2 * seq_len(n) + 1)),
               "span only 2 dimensions", fixed = TRUE)
  pc <- preconditioner(A, "amg", coarsening = "aggregation", nullspace = cbind(1, seq_len(n) / n),
                       coarse_size = 50)
  expect_output(print(summary(pc)), "nullspace   2 columns given (400 x 2)", fixed = TRUE)
  expect_output(print(summary(preconditioner(A, "amg", coarsening = "aggregation"))), "nullspace   the constants",
                fixed = TRUE)
  expect_warning(preconditioner(A, "amg", coarsening = "aggregation", interpolation = "direct"),
                 "argument 'interpolation' is read only with coarsening = \"classical\" or \"rs\"", fixed = TRUE)
})

test_that("update(reuse = \"transfer\") keeps every P and forms the Galerkin products of the new A", {
  set.seed(31)
  A <- poisson2d_sparse(50)
  B <- A + Matrix::Diagonal(nrow(A), 0.05)
  b <- rnorm(nrow(A))
  for (coarsening in c("aggregation", "classical")) {
    pc <- preconditioner(A, "amg", coarsening = coarsening, coarse_size = 100, precision = "double")
    P <- Itrovax:::amg_level_matrices(pc$pointer, 1)$P
    pc <- update(pc, B, reuse = "transfer")
    expect_identical(pc$figures$reused_levels, pc$figures$levels - 1, label = coarsening)
    level1 <- Itrovax:::amg_level_matrices(pc$pointer, 1)
    expect_identical(as.matrix(level1$P), as.matrix(P), label = coarsening)
    coarse <- Itrovax:::amg_level_matrices(pc$pointer, 2)$A
    expect_lt(max(abs(as.matrix(coarse - Matrix::t(P) %*% B %*% P))), 1e-12, label = coarsening)
    fit <- isolve(B, b, "cg", precond = pc, tol = 1e-8)
    expect_true(fit$converged, label = coarsening)
    expect_lte(fit$iter, isolve(B, b, "cg", precond = preconditioner(B, "amg", coarsening = coarsening,
                                                                     coarse_size = 100), tol = 1e-8)$iter + 2)
  }
  expect_error(update(pc, B, reuse = "levels"), "'reuse' must be")
})
