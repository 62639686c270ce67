# MINRES-QLP: the minimum-length solution of singular symmetric systems,
# with or without a solution, and MINRES's iterates on nonsingular ones.

# The Laplacian of a connected random graph: singular, null space the
# constants, eigenvalues spread enough that the Lanczos process captures
# the null vector well before it has run n steps.
graph_laplacian <- function(n, extra, seed) {
  set.seed(seed)
  i <- c(seq_len(n - 1), sample(n, extra, TRUE))
  j <- c(2:n, sample(n, extra, TRUE))
  keep <- i != j
  W <- Matrix::sparseMatrix(i[keep], j[keep], x = 1, dims = c(n, n))
  W <- W + Matrix::t(W)
  as.matrix(Matrix::Diagonal(x = Matrix::rowSums(W)) - W)
}

# A symmetric matrix with the eigenvalues given and random eigenvectors; R's
# stream is left at the seed's state after them.
with_spectrum <- function(eigenvalues, seed) {
  set.seed(seed)
  n <- length(eigenvalues)
  Q <- qr.Q(qr(matrix(rnorm(n * n), n)))
  A <- Q %*% (eigenvalues * t(Q))
  (A + t(A)) / 2
}

test_that("minres-qlp gives the minimum-length solution of singular systems, with a solution or none", {
  L <- graph_laplacian(60, 30, seed = 2)
  set.seed(5)
  cases <- list(
    list(name = "consistent", b = as.numeric(L %*% rnorm(60)), status = "converged"),
    list(name = "inconsistent", b = rnorm(60),
         status = "singular: the minimum-length least-squares solution, A x = b has none")
  )
  for (case in cases) {
    xdagger <- pinv_solve(L, case$b)
    for (sparse in c(FALSE, TRUE)) {
      label <- paste(case$name, if (sparse) "sparse" else "dense")
      fit <- suppressWarnings(isolve(as_input(L, sparse), case$b, "minres-qlp", tol = 1e-10))
      expect_identical(fit$status, case$status, label = label)
      expect_identical(fit$flag, if (case$name == "consistent") 0L else -1L, label = label)
      expect_equal(as.numeric(fit$x), xdagger, tolerance = 1e-6, label = label)
      # a least-squares solution: L r = 0
      r <- case$b - as.numeric(L %*% fit$x)
      expect_lt(max(abs(L %*% r)), 1e-6 * max(abs(case$b)), label = label)
    }
  }
  # MINRES on the inconsistent system stops at a least-squares solution
  # that carries a large multiple of the null vector
  b <- cases[[2]]$b
  plain <- suppressWarnings(isolve(L, b, "minres", tol = 1e-10))
  expect_gt(max(abs(plain$x - pinv_solve(L, b))), 1)
})

test_that("minres-qlp takes MINRES's iterates on nonsingular systems, at any switch", {
  # indefinite, eigenvalues from about -3 to 3 and about 1e-3 at the
  # smallest, so that the estimate of cond(A) passes 100 in a few steps
  A <- with_spectrum(c(1e-3, -2e-3, seq(-3, 3, length.out = 48)), seed = 7)
  b <- rnorm(50)
  for (k in c(2, 5, 12, 30)) {
    minres <- suppressWarnings(isolve(A, b, "minres", tol = 1e-15, maxiter = k))
    for (switch_at in c(1, 100, 1e7)) {
      qlp <- with_settings(suppressWarnings(isolve(A, b, "minres-qlp", tol = 1e-15, maxiter = k)),
                           options = list(Itrovax.qlp_switch = switch_at))
      expect_identical(qlp$parameters$trancond, switch_at)
      expect_equal(qlp$x, minres$x, tolerance = 1e-10,
                   label = paste("iteration", k, "switch", switch_at))
    }
  }
  # to convergence in QLP steps, unpreconditioned and with the SPD M = D^2
  # that undoes the scaling of D A D, against solve()
  D <- diag(seq(1, 4, length.out = 50))
  A2 <- D %*% A %*% D
  for (precond in list("none", D %*% D)) {
    label <- if (is.character(precond)) "none" else "M = D^2"
    fit <- with_settings(isolve(A2, b, "minres-qlp", precond = precond, tol = 1e-8, maxiter = 2000),
                         options = list(Itrovax.qlp_switch = 1))
    expect_identical(fit$status, "converged", label = label)
    expect_equal(fit$x, solve(A2, b), tolerance = 1e-5, label = label)
  }
})

test_that("minres-qlp converges on a consistent system whose smallest singular value is below tol ||A||", {
  # sigma_min = 1e-8 against ||A|| = 3 and tol 1e-6, with b along the
  # smallest singular vectors as along all others: their directions carry
  # most of the late residual, so they are kept, not dropped as null ones
  A <- with_spectrum(c(1e-8, -3e-8, seq(-3, 3, length.out = 78)), seed = 11)
  b <- rnorm(80)
  fit <- isolve(A, b, "minres-qlp", tol = 1e-6, maxiter = 2000)
  expect_identical(fit$status, "converged")
  expect_lte(fit$true_residual, 1e-6)
})

test_that("minres-qlp gives the same bits at 1 and 2 threads, and refuses what minres refuses", {
  A <- grid2d_sparse(150) - 0.05 * Matrix::Diagonal(150^2)
  b <- sin(seq_len(nrow(A)))
  runs <- lapply(1:2, function(t) with_settings(
    suppressWarnings(isolve(A, b, "minres-qlp", tol = 1e-8, maxiter = 100, threads = t)),
    options = list(Itrovax.qlp_switch = 1)))
  expect_identical(runs[[2]]$parameters$threads, 2L)
  expect_identical(runs[[1]]$x, runs[[2]]$x)
  expect_identical(runs[[1]]$history, runs[[2]]$history)
  expect_error(isolve(nonsym_problem$A, nonsym_problem$b, "minres-qlp"),
               "method \"minres-qlp\" needs a symmetric 'A', and 'A' is not symmetric", fixed = TRUE)
  expect_error(isolve(spd_problem$A, spd_problem$b, "minres-qlp", precond = "gs"),
               "method \"minres-qlp\" needs a symmetric preconditioner", fixed = TRUE)
  expect_error(with_settings(isolve(spd_problem$A, spd_problem$b, "minres-qlp"),
                             options = list(Itrovax.qlp_switch = 0.5)),
               "option 'Itrovax.qlp_switch' must be a single number >= 1", fixed = TRUE)
  # "minres" is a method of its own, not a prefix of "minres-qlp"
  expect_identical(isolve(spd_problem$A, spd_problem$b, "minres")$method, "minres")
  expect_identical(isolve(spd_problem$A, spd_problem$b, "minres-q")$method, "minres-qlp")
})
