# The single-precision cycle of "amg": the same preconditioner as the double
# one to float accuracy, for every route through the cycle, with the Krylov
# method still reaching a double-precision tolerance; less memory; the same
# bits at any thread count; and update() and the level matrices on float
# storage.

test_that("the single-precision cycle is the double one to float accuracy, on every route", {
  A <- poisson2d_sparse(90)  # 8,100 rows: two blocks for Gauss-Seidel
  N <- upwind2d(90)
  set.seed(7)
  D <- Matrix::Diagonal(x = 10^runif(nrow(A), -2, 2))  # unknowns in mixed units: the finest level scaled
  cases <- list(
    spai0 = list(A = A, args = list()),
    classical = list(A = A, args = list(coarsening = "classical")),
    rs_nonsymmetric = list(A = N, args = list(coarsening = "rs"), method = "bicgstab"),
    chebyshev = list(A = A, args = list(smoother = "chebyshev")),
    jacobi_W = list(A = A, args = list(smoother = "jacobi", cycle = "W", pre = 2, post = 2)),
    gauss_seidel = list(A = N, args = list(smoother = "gauss-seidel", pre = 2, post = 1), method = "bicgstab"),
    scaled = list(A = methods::as(D %*% A %*% D, "generalMatrix"), args = list()),
    coarsest_smoothed = list(A = A, args = list(max_levels = 2, coarse_size = 100)))
  v <- rnorm(nrow(A))
  w <- rnorm(nrow(A))
  for (name in names(cases)) {
    k <- cases[[name]]
    build <- function(precision)
      suppressWarnings(do.call(preconditioner, c(list(k$A, "amg", precision = precision), k$args)))
    pd <- build("double")
    ps <- build("single")
    expect_identical(c(pd$figures$single, ps$figures$single), c(0, 1), label = name)
    expect_lt(ps$memory, pd$memory, label = name)
    for (transposed in c(FALSE, TRUE)) {
      zd <- amg_apply(pd, v, transposed)
      zs <- amg_apply(ps, v, transposed)
      gap <- max(abs(zs - zd)) / max(abs(zd))
      # float rounding, not double: a cycle that stayed in double would agree to 1e-15
      expect_lt(gap, 1e-4, label = paste(name, transposed))
      expect_gt(gap, 1e-10, label = paste(name, transposed))
    }
    # the transpose is the adjoint of the single cycle too, to float accuracy
    expect_lt(abs(sum(amg_apply(ps, v) * w) - sum(v * amg_apply(ps, w, TRUE))) /
                sqrt(sum(amg_apply(ps, v)^2) * sum(w^2)), 1e-5, label = name)
    method <- k$method %||% "cg"
    b <- as.numeric(k$A %*% rep(1, nrow(A)))
    fd <- isolve(k$A, b, method, precond = pd, tol = 1e-10)
    fs <- isolve(k$A, b, method, precond = ps, tol = 1e-10)
    expect_true(fs$converged, label = name)
    expect_lt(sqrt(sum((b - k$A %*% fs$x)^2)) / sqrt(sum(b^2)), 1e-10, label = name)
    expect_lte(fs$iter, fd$iter + 2, label = name)
  }
})

test_that("single precision gives the same bits at one and at two threads, through a block of columns too", {
  A <- poisson2d_sparse(160)
  set.seed(3)
  B <- matrix(rnorm(2 * nrow(A)), ncol = 2)
  run <- function(threads) {
    pc <- preconditioner(A, "amg", precision = "single", threads = threads)
    fit <- isolve(A, B, "cg", precond = pc, tol = 1e-10, threads = threads)
    list(fit$x, fit$iter, amg_apply(pc, B[, 1]))
  }
  one <- run(1)
  expect_identical(one, run(2))
  expect_lt(max(abs(one[[1]][, 1] - isolve(A, B[, 1], "cg", precond = "amg", tol = 1e-10)$x)), 1e-6)
})

test_that("the level matrices and the restriction on float storage are the double ones, rounded", {
  set.seed(4)
  A <- poisson2d_sparse(120)
  scattered <- sample(nrow(A))  # a stored P' rather than windows
  for (M in list(A, A[scattered, scattered])) {
    pd <- preconditioner(M, "amg", coarse_size = 200)
    ps <- preconditioner(M, "amg", coarse_size = 200, precision = "single")
    for (level in seq_len(ps$figures$levels - 1)) {
      Ld <- Itrovax:::amg_level_matrices(pd$pointer, level)
      Ls <- Itrovax:::amg_level_matrices(ps$pointer, level)
      expect_lt(max(abs(Ls$P - Ld$P)), 1e-7 * max(abs(Ld$P)))
      expect_lt(max(abs(Ls$A - Ld$A)), 1e-6 * max(abs(Ld$A)))
      v <- rnorm(nrow(Ld$P))
      reference <- as.numeric(Matrix::crossprod(Ld$P, v))
      expect_lt(max(abs(Itrovax:::amg_restrict(ps$pointer, level, v)$y - reference)),
                1e-5 * max(abs(reference)))
    }
  }
})

test_that("update() of a single-precision hierarchy keeps it in single precision", {
  A <- poisson2d_sparse(100)
  set.seed(6)
  v <- rnorm(nrow(A))
  for (reuse in c("transfer", "coarsening")) {
    ps <- preconditioner(A, "amg", precision = "single", coarse_size = 200)
    before <- amg_apply(ps, v)
    ps <- update(ps, 4 * A, reuse = reuse)
    expect_identical(ps$figures$single, 1, label = reuse)
    # the cycle of 4 A is a quarter of the cycle of A
    expect_lt(max(abs(4 * amg_apply(ps, v) - before)) / max(abs(before)), 1e-5, label = reuse)
  }
})

test_that("'precision' is checked and read only by \"amg\"", {
  A <- poisson2d_sparse(10)
  expect_error(preconditioner(A, "amg", precision = "half"),
               "'precision' must be one of \"double\", \"single\"", fixed = TRUE)
  expect_warning(preconditioner(A, "ic0", precision = "single"),
                 "argument 'precision' is ignored by type \"ic0\"", fixed = TRUE)
  # one level is a direct solve: nothing to store in float
  expect_identical(preconditioner(A, "amg", precision = "single")$figures$single, 0)
})
