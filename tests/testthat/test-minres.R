# MINRES on symmetric systems that CG cannot take: indefinite, saddle
# points, singular ones with and without a solution.

shifted_laplacian <- function(n, shift) as.matrix(poisson1d(n)) - diag(shift, n)

saddle_point <- function(n, k, seed = 3) {
  set.seed(seed)
  B <- matrix(rnorm(k * n), k, n)
  rbind(cbind(diag(3, n) + as.matrix(poisson1d(n)), t(B)), cbind(B, matrix(0, k, k)))
}

test_that("minres agrees with solve() on indefinite systems, dense and sparse", {
  cases <- list(
    list(name = "shifted-laplacian", A = shifted_laplacian(40, 0.5), precond = "none"),
    list(name = "saddle-point", A = saddle_point(30, 8), precond = "none"),
    # an SPD M that is not A: the Laplacian for its shifted self
    list(name = "shifted/laplacian-M", A = shifted_laplacian(40, 0.5),
         precond = as.matrix(poisson1d(40)))
  )
  for (case in cases) {
    b <- sin(seq_len(nrow(case$A)))
    exact <- solve(case$A, b)
    fits <- lapply(c(FALSE, TRUE), function(sparse)
      isolve(as_input(case$A, sparse), b, "minres", precond = case$precond, tol = 1e-10))
    for (fit in fits) {
      expect_identical(fit$status, "converged", label = case$name)
      expect_equal(as.numeric(fit$x), exact, tolerance = 1e-7, label = case$name)
      expect_lte(fit$true_residual, 1e-10)
    }
    # the dense and the sparse solve take the same steps
    expect_identical(fits[[1]]$iter, fits[[2]]$iter, label = case$name)
    # (a matrix M is factorised by LAPACK dense, by UMFPACK sparse)
    expect_equal(fits[[1]]$x, fits[[2]]$x, tolerance = 1e-9, label = case$name)
  }
  # without preconditioning, the history is the true residual, and falls
  # monotonically (MINRES minimises it over a growing space)
  A <- shifted_laplacian(40, 0.5)
  fit <- isolve(A, sin(1:40), "minres", tol = 1e-10)
  expect_true(all(diff(fit$history) <= 1e-12))
  # where CG breaks down: p'A p = 0 in its first pass, and its residual
  # leaps to 1e16 (only a restart from that iterate recovers it)
  K <- kronecker(diag(20), matrix(c(1, 2, 2, 1), 2))
  b <- rep(c(1 + sqrt(3), 1 - sqrt(3)), 20)
  cg <- suppressWarnings(isolve(K, b, "cg"))
  expect_gt(max(cg$history), 1e15)
  expect_gte(cg$restarts, 1L)
  fit <- isolve(K, b, "minres", tol = 1e-10)
  expect_true(fit$converged)
  expect_equal(as.numeric(fit$x), solve(K, b), tolerance = 1e-9)
})

test_that("minres on singular systems: a solution when consistent, 'singular' when not", {
  # the Neumann Laplacian: null space the constants
  n <- 30
  L <- as.matrix(poisson1d(n))
  L[1, 1] <- L[n, n] <- 1
  b <- cos(seq_len(n))
  consistent <- isolve(L, b - mean(b), "minres", tol = 1e-10)
  expect_true(consistent$converged)
  expect_equal(as.numeric(L %*% consistent$x), b - mean(b), tolerance = 1e-8)
  expect_warning(fit <- isolve(L, b, "minres", tol = 1e-8), "singular", fixed = TRUE)
  expect_identical(fit$status, "singular: a least-squares solution, A x = b has none")
  expect_identical(fit$flag, -1L)
  # a least-squares solution: A r = 0 (A is symmetric), r the mean of b
  r <- b - as.numeric(L %*% fit$x)
  expect_lt(max(abs(L %*% r)), 1e-7)
  expect_equal(r, rep(mean(b), n), tolerance = 1e-6)
})

test_that("minres refuses a nonsymmetric A and reports an indefinite preconditioner", {
  expect_error(isolve(nonsym_problem$A, nonsym_problem$b, "minres"),
               paste0("method \"minres\" needs a symmetric 'A', and 'A' is not symmetric; ",
                      "\"cg\" and \"minres\" are methods for symmetric matrices: use \"gmres\" ",
                      "or \"bicgstab\" for a nonsymmetric one"), fixed = TRUE)
  expect_error(isolve(spd_problem$A, spd_problem$b, "minres", precond = "gs"),
               "method \"minres\" needs a symmetric preconditioner", fixed = TRUE)
  # Jacobi on a diagonal of both signs is symmetric but indefinite
  A <- diag(c(1, -1, 2, -2)) + 0.1
  fit <- suppressWarnings(isolve(A, 1:4, "minres", precond = "jacobi"))
  expect_identical(fit$status, "breakdown: the preconditioner is not positive definite")
  expect_identical(fit$flag, -2L)
})

test_that("\"auto\" takes minres for a symmetric A with a non-positive diagonal entry", {
  K <- saddle_point(20, 5)
  fit <- isolve(K, rep(1, 25), "auto", tol = 1e-10)
  expect_identical(fit$method, "minres")
  expect_match(fit$reason, "zero or negative diagonal entry", fixed = TRUE)
  expect_true(fit$converged)
})

test_that("minres gives the same bits at 1 and 2 threads, and stops at a NaN", {
  A <- grid2d_sparse(150) - 0.05 * Matrix::Diagonal(150^2)
  b <- sin(seq_len(nrow(A)))
  one <- suppressWarnings(isolve(A, b, "minres", tol = 1e-8, maxiter = 100, threads = 1))
  two <- suppressWarnings(isolve(A, b, "minres", tol = 1e-8, maxiter = 100, threads = 2))
  expect_identical(two$parameters$threads, 2L)
  expect_identical(one$x, two$x)
  expect_identical(one$history, two$history)
  # an operator that turns NaN after ten products: the last finite iterate
  K <- shifted_laplacian(40, 0.5)
  calls <- 0
  turns_nan <- function(x) {
    calls <<- calls + 1
    if (calls > 10) rep(NaN, 40) else as.numeric(K %*% x)
  }
  fit <- suppressWarnings(isolve(turns_nan, sin(1:40), "minres", n = 40, tol = 1e-12))
  expect_identical(fit$status, "NaN residual")
  expect_true(all(is.finite(fit$x)))
})

test_that("the MPI engine runs minres as PETSc's MINRES, certified by ||b - A x||", {
  skip_without_engine()
  # indefinite: the 2D Laplacian shifted past its smallest eigenvalues
  A <- engine_poisson(20) - 0.3 * Matrix::Diagonal(400)
  b <- sin(seq_len(400))
  e <- mpi_engine(np = 2)
  for (precond in c("none", "ic0")) {
    fit <- isolve(A, b, "minres", precond = precond, tol = 1e-8, engine = e)
    expect_identical(fit$status, "converged", label = precond)
    expect_lte(fit$true_residual, 1e-8)
    expect_equal(fit$x, as.numeric(Matrix::solve(A, b)), tolerance = 1e-6, label = precond)
  }
  expect_match(fit$engine$route, "^minres \\+ bjacobi")
  expect_error(isolve(A, b, "minres-qlp", engine = e), "PETSc has no MINRES-QLP", fixed = TRUE)
})
