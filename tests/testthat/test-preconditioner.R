# Preconditioners set up once by preconditioner(): exact cases, factors
# against plain R transcriptions, every Krylov method with every type, reuse
# without a second set-up, and the errors of invalid uses.

apply_pc <- function(pc, v, transposed = FALSE)
  as.numeric(Itrovax:::precond_apply(pc$pointer, v, transposed))

# a 2D convection-diffusion matrix on an m x m grid (nonsymmetric 5-point)
convdiff2d <- function(m, c = 0.4) grid2d_sparse(m, c(-1 - c, 2, -1 + c), c(-1, 2, -1))

test_that("exact cases: IC(0) and ILU(0) of a tridiagonal matrix and ILUT without dropping are exact", {
  n <- 12
  T <- poisson1d(n)
  N <- convdiff1d(n, 0.7)
  set.seed(5)
  G <- matrix(rnorm(n * n), n) + diag(8, n)
  V <- matrix(rnorm(n * 3), n)
  cases <- list(
    list(A = T, type = "ic0"), list(A = N, type = "ilu0"),
    list(A = G, type = "ilut", args = list(droptol = 0, fill = Inf)),
    list(A = N, type = "ilut", args = list(droptol = 0, fill = Inf)))
  for (case in cases) for (sparse in c(FALSE, TRUE)) {
    A <- if (sparse) sparse_of(case$A) else case$A
    pc <- do.call(preconditioner, c(list(A, case$type), case$args))
    label <- paste(case$type, sparse)
    for (k in 1:3) {
      expect_equal(apply_pc(pc, V[, k]), solve(case$A, V[, k]), tolerance = 1e-12, label = label)
      expect_equal(apply_pc(pc, V[, k], TRUE), solve(t(case$A), V[, k]), tolerance = 1e-12,
                   label = label)
    }
  }
  # M = A: CG converges in its first pass
  pc <- preconditioner(T, "ic0")
  res <- Itrovax:::solve_krylov("cg", T, V[, 1], numeric(n), 1e-10, 50L, pc$pointer, list())
  expect_identical(res$iter, 0L)
  expect_equal(as.numeric(res$x), solve(T, V[, 1]), tolerance = 1e-12)
  expect_identical(pc$figures$shift, 0)
})

test_that("IC(0) and ILU(0) on a 5-point grid agree with the textbook algorithms", {
  S <- poisson2d_sparse(5)
  N <- convdiff2d(5)
  L <- ic0_reference(as.matrix(S))
  f <- ilu0_reference(as.matrix(N))
  set.seed(6)
  V <- matrix(rnorm(25 * 4), 25)
  ic <- preconditioner(S, "ic0")
  ilu <- preconditioner(N, "ilu0")
  for (k in 1:4) {
    expect_equal(apply_pc(ic, V[, k]), backsolve(t(L), forwardsolve(L, V[, k])), tolerance = 1e-12)
    expect_equal(apply_pc(ilu, V[, k]), backsolve(f$U, forwardsolve(f$L, V[, k])), tolerance = 1e-12)
    expect_equal(apply_pc(ilu, V[, k], TRUE),
                 backsolve(t(f$L), forwardsolve(t(f$U), V[, k]), upper.tri = TRUE), tolerance = 1e-12)
  }
  # incomplete: neither is A's inverse
  expect_gt(max(abs(apply_pc(ic, V[, 1]) - solve(as.matrix(S), V[, 1]))), 1e-4)
  expect_equal(ic$figures$fill_ratio, 1)
})

test_that("every Krylov method converges with every valid type, and invalid pairs are refused", {
  methods <- c("cg", "cheby", "bicg", "cgs", "bicgstab", "gmres", "qmr")
  types <- c("jacobi", "gs", "ssor", "ic0", "ilu0", "ilut", if (Itrovax:::boomeramg_built()) "boomeramg")
  spd <- list(A = poisson2d_sparse(6), b = sin(1:36), sym = TRUE)
  nonsym <- list(A = convdiff2d(6), b = cos(1:36), sym = FALSE)
  for (problem in list(spd, nonsym)) for (type in types) {
    if (type == "ic0" && !problem$sym) {
      expect_error(isolve(problem$A, problem$b, "gmres", precond = "ic0"),
                   "precond = \"ic0\" needs a symmetric 'A'", fixed = TRUE)
      next
    }
    for (sparse in c(TRUE, FALSE)) {
      A <- if (sparse) problem$A else as.matrix(problem$A)
      pc <- preconditioner(A, type)
      exact <- solve(as.matrix(problem$A), problem$b)
      for (method in methods) {
        label <- paste(method, type, if (sparse) "sparse" else "dense", if (problem$sym) "spd" else "nonsym")
        if (!problem$sym && method %in% c("cg", "cheby")) next
        run <- function() isolve(A, problem$b, method, precond = pc, tol = 1e-10, maxiter = 2000)
        if (method %in% c("cg", "cheby") && type %in% c("gs", "ilut")) {
          expect_error(run(), paste0("method \"", method, "\" needs a symmetric preconditioner, and ",
                                     "precond = \"", type, "\" is not symmetric"), fixed = TRUE,
                       label = label)
        } else if (method %in% c("bicg", "qmr") && type == "boomeramg") {
          expect_error(run(), "use it with method \"cg\", \"cheby\", \"cgs\", \"bicgstab\" or \"gmres\"",
                       fixed = TRUE, label = label)
        } else {
          # GMRES tests its left-preconditioned residual, which can meet tol
          # while the true one is a little above it
          fit <- if (method == "gmres") suppressWarnings(run()) else run()
          expect_true(all(fit$converged) || method == "gmres", label = label)
          expect_equal(fit$x, exact, tolerance = 1e-7, label = label)
          expect_identical(fit$precond, type, label = label)
        }
      }
    }
  }
})

test_that("algebraic multigrid keeps its iteration count flat as the grid is refined", {
  skip_if_not(Itrovax:::boomeramg_built(), "Itrovax was built without hypre and MPI")
  iters <- vapply(c(64, 256), function(m) {
    A <- poisson2d_sparse(m)
    set.seed(1)
    fit <- isolve(A, runif(m^2), "cg", precond = "boomeramg", tol = 1e-8)
    expect_true(fit$converged)
    as.numeric(sum(fit$iter))
  }, numeric(1))
  expect_lt(iters[2], 30)
  expect_lte(iters[2], 1.3 * iters[1])
  pc <- preconditioner(poisson2d_sparse(64), "boomeramg", strength = 0.5, coarsening = "hmis",
                       interpolation = "ext+i", aggressive = 1, smoother = "symmetric-gs", sweeps = 2)
  expect_gt(pc$figures$levels, 2)
  expect_gt(pc$figures$operator_complexity, 1)
  expect_true(pc$symmetric && !pc$transposable)
  expect_false(preconditioner(poisson2d_sparse(8), "boomeramg", smoother = "forward-gs")$symmetric)
  expect_error(preconditioner(poisson2d_sparse(8), "boomeramg", coarsening = "random"),
               "'coarsening' must be one of \"falgout\", \"hmis\"", fixed = TRUE)
})

test_that("a preconditioner is set up once per isolve() call, or once for all calls", {
  A <- poisson2d_sparse(8)
  B <- cbind(1, sin(1:64), cos(1:64))
  setups <- function() Itrovax:::precond_setups()
  pc <- preconditioner(A, "ic0")
  expect_identical(pc$setups, 1L)
  before <- setups()
  fit <- isolve(A, B, "cg", precond = pc, tol = 1e-10)
  fit2 <- isolve(A, B[, 1], "bicgstab", precond = pc, tol = 1e-10)
  expect_identical(setups(), before)
  expect_true(all(fit$converged) && fit2$converged)
  expect_identical(fit$setup_time, 0)
  expect_identical(fit$parameters$preconditioner$setup_time, pc$setup_time)
  M <- as.matrix(A) + diag(0.5, 64)
  for (precond in list(M, "ilu0", "jacobi")) {
    before <- setups()
    fit <- isolve(A, B, "qmr", precond = precond, tol = 1e-10)
    expect_identical(setups(), before + 1)
    expect_true(all(fit$converged))
  }
  expect_identical(fit$parameters$preconditioner$type, "jacobi")
  expect_gte(fit$setup_time, 0)
  before <- setups()
  isolve(A, B, "cg", tol = 1e-10)
  expect_identical(setups(), before)
})

test_that("size mismatch, restored objects, zero pivots and bad options give clear errors", {
  A <- poisson2d_sparse(4)
  pc <- preconditioner(A, "ilu0")
  expect_error(isolve(poisson2d_sparse(5), rep(1, 25), "gmres", precond = pc),
               "'precond' was built for a matrix of order 16, but 'A' has order 25", fixed = TRUE)
  file <- tempfile(fileext = ".rds")
  saveRDS(pc, file)
  restored <- readRDS(file)
  unlink(file)
  expect_error(isolve(A, rep(1, 16), "gmres", precond = restored),
               "build it again with preconditioner()", fixed = TRUE)
  expect_output(print(restored), "build it again")
  expect_output(print(pc), "<isolve preconditioner> \"ilu0\" of order 16")
  expect_output(print(pc), "fill ratio 1")
  expect_error(preconditioner(matrix(c(0, 1, 1, 0), 2), "ilu0"),
               "precond = \"ilu0\": zero pivot in row 1", fixed = TRUE)
  expect_error(preconditioner(convdiff1d(5), "ic0"), "needs a symmetric 'A'", fixed = TRUE)
  expect_error(preconditioner(A, "ssor", omega = 2), "'omega' must be a single number in (0, 2)",
               fixed = TRUE)
  expect_error(preconditioner(A, "ichol"), "'type' must be one of", fixed = TRUE)
  expect_error(isolve(A, rep(1, 16), "cg", precond = "gs"),
               "use \"ssor\" (symmetric Gauss-Seidel) instead", fixed = TRUE)
})

test_that("IC(0) restarts with a growing diagonal shift when a pivot is not positive", {
  # symmetric with a positive diagonal but indefinite: the second pivot is 1 - 4
  A <- matrix(c(1, 2, 2, 1), 2)
  pc <- preconditioner(A, "ic0")
  shift <- pc$figures$shift
  expect_gt(shift, 0)
  # with a full pattern the factorisation is exact for A + shift |diag(A)|
  v <- c(1, -2)
  expect_equal(apply_pc(pc, v), solve(A + shift * diag(2), v), tolerance = 1e-12)
  # the shift doubles from 1e-3 until (1 + shift)^2 > 4: 1e-3 * 2^10
  expect_equal(shift, 1.024)
  # a non-positive diagonal starts from a shift that makes it positive
  D <- diag(c(2, -1, 3))
  expect_gt(preconditioner(D, "ic0")$figures$shift, 1)
})
