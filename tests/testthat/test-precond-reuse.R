# A solve with a built "amg" preconditioner multiplies by the rows that the
# preconditioner keeps when A is its source matrix, and converts A again
# for any other matrix, however close.

lent <- function(A, pc) Itrovax:::native_rows_lent(Itrovax:::native_rows(A, pc$pointer))

test_that("the kept rows are lent for the source matrix and for nothing else", {
  A <- poisson2d_sparse(30)
  pc <- preconditioner(A, "amg", threads = 1)
  nudged <- A
  nudged@x[7] <- nudged@x[7] + 1e-13
  moved <- A
  moved@x[c(2, 3)] <- moved@x[c(3, 2)] * c(1, 1.5)
  # (each as isolve() sees it, after its checks)
  cases <- list(
    "the same object" = list(A, TRUE),
    "an equal copy" = list(A + 0, TRUE),
    "its symmetric form" = list(methods::as(A, "symmetricMatrix"), TRUE),
    "one value nudged" = list(nudged, FALSE),
    "two values moved" = list(moved, FALSE),
    "another order" = list(poisson2d_sparse(29), FALSE))
  for (name in names(cases))
    expect_identical(lent(Itrovax:::check_matrix(cases[[name]][[1L]]), pc), cases[[name]][[2L]],
                     info = name)
  # a preconditioner built from a converted matrix knows it by its values
  S <- preconditioner(methods::as(A, "symmetricMatrix"), "amg", threads = 1)
  expect_true(lent(Itrovax:::check_matrix(methods::as(A, "symmetricMatrix")), S))
  expect_true(lent(A, S))
})

test_that("a matrix changed in place after the set-up is not taken for its source", {
  A <- convdiff2d_sparse(20)
  expect_s4_class(A, "dgCMatrix")
  pc <- preconditioner(A, "amg", threads = 1)
  b <- sin(seq_len(nrow(A)))
  # A is the only binding of its slots: R copies them only because the
  # preconditioner holds them
  A@x[1] <- A@x[1] + 3
  expect_false(lent(A, pc))
  fit <- isolve(A, b, "bicgstab", precond = pc, tol = 1e-10, threads = 1)
  expect_true(fit$converged)
  expect_equal(as.numeric(fit$residual_vector), as.numeric(b - A %*% fit$x), tolerance = 1e-12)
  expect_lt(sqrt(sum((b - A %*% fit$x)^2)) / sqrt(sum(b^2)), 1e-10)
})

test_that("a solve on lent rows gives the bits of one on converted rows", {
  A <- poisson2d_sparse(40)
  b <- cos(seq_len(nrow(A)))
  pc <- preconditioner(A, "amg", threads = 2)
  lent_fit <- isolve(A, b, "cg", precond = pc, tol = 1e-10, threads = 2)
  # a matrix of other class converts A anew, to the same rows
  other <- isolve(methods::as(A, "TsparseMatrix"), b, "cg", precond = pc, tol = 1e-10, threads = 2)
  expect_identical(lent_fit$x, other$x)
  expect_identical(lent_fit$iter, other$iter)
  expect_lt(sqrt(sum((b - A %*% lent_fit$x)^2)) / sqrt(sum(b^2)), 1e-10)
})

test_that("lent rows outlive the preconditioner, and update() lends the new matrix", {
  A <- poisson2d_sparse(25)
  x <- sin(seq_len(nrow(A)))
  pc <- preconditioner(A, "amg", threads = 1)
  rows <- Itrovax:::native_rows(A, pc$pointer)
  expect_true(Itrovax:::native_rows_lent(rows))
  free_preconditioner(pc)
  gc()
  expect_equal(Itrovax:::native_rows_product(rows, x), as.numeric(A %*% x))

  pc <- preconditioner(A, "amg", threads = 1)
  shifted <- A + Matrix::Diagonal(nrow(A), 0.5)
  for (reuse in c("transfer", "coarsening")) {
    pc2 <- update(pc, shifted, reuse = reuse)
    expect_true(lent(shifted, pc2), info = reuse)
    expect_false(lent(A, pc2), info = reuse)
    rows <- Itrovax:::native_rows(shifted, pc2$pointer)
    expect_equal(Itrovax:::native_rows_product(rows, x), as.numeric(shifted %*% x), info = reuse)
    pc <- update(pc2, A, reuse = reuse)
  }
})

test_that("a symmetric A, whose rows are views of its own slots, is never written", {
  # jumping coefficients: the multigrid coarsens S A S and carries S back;
  # Poisson: unscaled; both with aggregation and classical coarsening
  jumps <- grid2d_sparse(24) + Matrix::Diagonal(24^2, rep(c(1, 1e3), length.out = 24^2))
  for (A in list(poisson2d_sparse(24), methods::as(jumps, "generalMatrix"))) {
    before <- snapshot(A)
    b <- sin(seq_len(nrow(A)))
    for (coarsening in c("aggregation", "classical")) {
      pc <- preconditioner(A, "amg", coarsening = coarsening)
      isolve(A, b, "cg", precond = pc)
      pc <- update(pc, A, reuse = "coarsening")
      pc <- update(pc, A, reuse = "transfer")
    }
    isolve(A, b, "cg", precond = "amg")
    isolve(A, b, "cg", precond = "jacobi")
    logdet(A, precond = "jacobi", probes = 5, tol = 0.5)
    rnorm_precision(2, A, seed = 1)
    expect_identical(snapshot(A), before)
  }
})
