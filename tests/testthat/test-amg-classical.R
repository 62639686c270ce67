# Classical coarsening's aggressive levels: two splittings, the second over
# the distance-two graph of the first one's C points, and the two-stage
# interpolation P = P1 P2.

amg_apply <- function(pc, v) as.numeric(Itrovax:::precond_apply(pc$pointer, v))

poisson3d_sparse <- function(m) {
  T <- Matrix::bandSparse(m, k = -1:1, diagonals = list(rep(-1, m - 1), rep(2, m), rep(-1, m - 1)))
  I <- Matrix::Diagonal(m)
  methods::as(kronecker(kronecker(I, I), T) + kronecker(kronecker(I, T), I) + kronecker(kronecker(T, I), I),
              "generalMatrix")
}

test_that("aggressive levels coarsen faster and keep the hierarchy a Galerkin one that solves", {
  A <- poisson3d_sparse(20)
  set.seed(5)
  b <- rnorm(nrow(A))
  solve_with <- function(...) {
    pc <- preconditioner(A, "amg", coarsening = "classical", coarse_size = 100, precision = "double", ...)
    fit <- isolve(A, b, "cg", precond = pc, tol = 1e-8)
    expect_true(fit$converged)
    expect_lt(sqrt(sum((b - A %*% fit$x)^2)) / sqrt(sum(b^2)), 1e-8)
    list(pc = pc, iter = fit$iter)
  }
  plain <- solve_with()
  for (splitting in c("hmis", "pmis")) {
    once <- solve_with(aggressive = 1, splitting = splitting)
    # the first coarse level keeps at most a quarter of the unknowns, and
    # the whole hierarchy holds fewer entries
    expect_lt(once$pc$levels$rows[2], nrow(A) / 4, label = splitting)
    expect_lt(once$pc$figures$operator_complexity, plain$pc$figures$operator_complexity, label = splitting)
    expect_lte(once$iter, 2 * plain$iter + 2, label = splitting)
    fine <- Itrovax:::amg_level_matrices(once$pc$pointer, 1)
    coarse <- Itrovax:::amg_level_matrices(once$pc$pointer, 2)$A
    P <- if (is.null(fine$scale)) fine$P else Matrix::Diagonal(x = 1 / fine$scale) %*% fine$P
    galerkin <- as.matrix(Matrix::t(fine$P) %*% fine$A %*% fine$P)
    expect_lt(max(abs(as.matrix(coarse) - galerkin)), 1e-13 * max(abs(galerkin)), label = splitting)
    # a C point of the second splitting keeps its value; every row keeps at
    # most p_max weights; an interior F point far from the boundary
    # interpolates the constants exactly
    C <- which(fine$coarse_map > 0)
    expect_identical(as.matrix(P[C, ]), as.matrix(Matrix::sparseMatrix(seq_along(C), fine$coarse_map[C], x = 1,
                                                                       dims = c(length(C), ncol(P)))))
    expect_lte(max(diff(methods::as(P, "RsparseMatrix")@p)), 4, label = splitting)
    xyz <- arrayInd(seq_len(nrow(A)), c(20, 20, 20))
    deep <- apply(xyz, 1, function(p) all(p > 5 & p < 16))
    expect_lt(max(abs(as.numeric(P %*% rep(1, ncol(P)))[deep] - 1)), 1e-12, label = splitting)
  }
  # two aggressive levels coarsen the second level as fast
  twice <- solve_with(aggressive = 2)
  expect_lt(twice$pc$levels$rows[3], twice$pc$levels$rows[2] / 4)
})

test_that("aggressive levels give the same bits at one and two threads, and update() forms them again", {
  A <- poisson3d_sparse(18)
  set.seed(6)
  b <- rnorm(nrow(A))
  run <- function(threads) {
    pc <- preconditioner(A, "amg", coarsening = "classical", aggressive = 2, coarse_size = 50, threads = threads)
    fit <- isolve(A, b, "cg", precond = pc, tol = 1e-10, threads = threads)
    list(fit$x, fit$iter, Itrovax:::amg_level_matrices(pc$pointer, 1)$P, Itrovax:::amg_level_matrices(pc$pointer, 2)$P)
  }
  expect_identical(run(1), run(2))
  pc <- preconditioner(A, "amg", coarsening = "classical", aggressive = 1, coarse_size = 50)
  # "coarsening" forms both stages again from the kept splittings
  for (reuse in c("coarsening", "transfer")) {
    again <- update(pc, A, reuse = reuse)
    expect_identical(again$levels, pc$levels, label = reuse)
    expect_identical(amg_apply(again, b), amg_apply(pc, b), label = reuse)
  }
})

test_that("'aggressive' is checked, and read only by classical coarsening", {
  A <- poisson2d_sparse(20)
  expect_error(preconditioner(A, "amg", coarsening = "classical", aggressive = 11),
               "'aggressive' must be a whole number from 0 to 10 (it is 11)", fixed = TRUE)
  expect_error(preconditioner(A, "amg", coarsening = "rs", aggressive = 1),
               "'aggressive' applies to coarsening = \"classical\"; \"rs\" is the sequential route", fixed = TRUE)
  expect_warning(preconditioner(A, "amg", coarsening = "aggregation", aggressive = 1), "aggressive")
  # auto applies it when it picks classical coarsening
  anisotropic <- grid2d_sparse(30, c(-1, 2, -1), c(-1e-3, 2e-3, -1e-3))
  pc <- preconditioner(anisotropic, "amg", aggressive = 1, coarse_size = 50)
  expect_identical(pc$figures$classical, 1)
  expect_identical(pc$levels, preconditioner(anisotropic, "amg", coarsening = "classical", aggressive = 1,
                                             coarse_size = 50)$levels)
})
