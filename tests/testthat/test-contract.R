# The shared solver contract, seen through conjugate gradients: argument
# coercion, every accepted sparse class, and sizes beyond 16-bit indices.

test_that("integer and logical inputs are coerced to double", {
  A <- poisson1d(6)
  ref <- call_solver("cg", A, rep(1, 6), rep(0, 6), 1e-10, 20L, diag(6))
  Ai <- A; storage.mode(Ai) <- "integer"
  res <- .Call("_Itrovax_single_cg", Ai, rep(1L, 6), rep(0L, 6), 0L, 20L, diag(6) == 1,
               PACKAGE = "Itrovax")
  # reltol 0 runs all passes; compare the common prefix of the history
  expect_equal(res$x, ref$x, tolerance = 1e-12)
  expect_equal(as.numeric(res$errors)[1:5], as.numeric(ref$errors)[1:5], tolerance = 1e-12)
})

test_that("every accepted sparse class denotes the matrix it stands for", {
  set.seed(3)
  S <- random_spd(5)                       # symmetric
  L <- S * lower.tri(S, diag = TRUE)       # lower triangular
  Lu <- L; diag(Lu) <- 1                   # unit lower triangular
  P <- diag(5)[c(3, 1, 5, 2, 4), ]         # permutation
  D <- diag(c(1, 2, 0, 4, 5))
  stm <- structure(list(i = row(S)[S != 0], j = col(S)[S != 0], v = S[S != 0], nrow = 5L, ncol = 5L),
                   class = "simple_triplet_matrix")
  upper_only <- new("dsCMatrix", Dim = c(5L, 5L), uplo = "U",
                    p = as(as(Matrix(S * upper.tri(S, diag = TRUE), sparse = TRUE), "generalMatrix"), "CsparseMatrix")@p,
                    i = as(as(Matrix(S * upper.tri(S, diag = TRUE), sparse = TRUE), "generalMatrix"), "CsparseMatrix")@i,
                    x = S[upper.tri(S, diag = TRUE)])
  unit <- as(Matrix(Lu, sparse = TRUE), "CsparseMatrix")
  expect_identical(unit@diag, "N")
  unit_packed <- new("dtCMatrix", Dim = c(5L, 5L), uplo = "L", diag = "U",
                     p = as(as(Matrix(L * lower.tri(L), sparse = TRUE), "generalMatrix"), "CsparseMatrix")@p,
                     i = as(as(Matrix(L * lower.tri(L), sparse = TRUE), "generalMatrix"), "CsparseMatrix")@i,
                     x = L[lower.tri(L)])
  objects <- list(
    dgCMatrix = list(as(as(Matrix(S, sparse = TRUE), "generalMatrix"), "CsparseMatrix"), S),
    dsCMatrix_upper = list(upper_only, S),
    dtCMatrix = list(as(Matrix(L, sparse = TRUE), "CsparseMatrix"), L),
    dtCMatrix_unit = list(unit_packed, Lu),
    dgTMatrix = list(as(as(Matrix(S, sparse = TRUE), "generalMatrix"), "TsparseMatrix"), S),
    dsTMatrix = list(as(Matrix(S, sparse = TRUE), "TsparseMatrix"), S),
    dtTMatrix = list(as(Matrix(L, sparse = TRUE), "TsparseMatrix"), L),
    dgRMatrix = list(as(as(Matrix(S, sparse = TRUE), "generalMatrix"), "RsparseMatrix"), S),
    dsRMatrix = list(as(Matrix(S, sparse = TRUE), "RsparseMatrix"), S),
    dtRMatrix = list(as(Matrix(L, sparse = TRUE), "RsparseMatrix"), L),
    pMatrix = list(as(c(3L, 1L, 5L, 2L, 4L), "pMatrix"), as.matrix(as(c(3L, 1L, 5L, 2L, 4L), "pMatrix"))),
    indMatrix = list(as(c(3L, 1L, 5L, 2L, 4L), "indMatrix"), as.matrix(as(c(3L, 1L, 5L, 2L, 4L), "indMatrix"))),
    ddiMatrix = list(Diagonal(x = diag(D)), D),
    ddiMatrix_unit = list(Diagonal(5), diag(5)),
    simple_triplet_matrix = list(stm, S)
  )
  b <- as.double(1:5)
  for (name in names(objects)) {
    object <- objects[[name]][[1]]; dense <- objects[[name]][[2]]
    if (name %in% c("dgCMatrix", "dtCMatrix")) expect_s4_class(object, name)
    # as the system matrix and as the preconditioner
    ref <- .Call("_Itrovax_single_cg", dense, b, rep(0, 5), 1e-12, 3L, diag(5), PACKAGE = "Itrovax")
    res <- .Call("_Itrovax_single_cg_sparse", object, sparse_rhs(b), rep(0, 5), 1e-12, 3L,
                 sparse_of(diag(5)), PACKAGE = "Itrovax")
    expect_equal(res, ref, tolerance = 1e-12, label = name)
    if (all(diag(dense) != 0)) {
      ref <- .Call("_Itrovax_single_cg", S, b, rep(0, 5), 1e-12, 3L, dense, PACKAGE = "Itrovax")
      res <- .Call("_Itrovax_single_cg_sparse", sparse_of(S), sparse_rhs(b), rep(0, 5), 1e-12, 3L,
                   object, PACKAGE = "Itrovax")
      expect_equal(res, ref, tolerance = 1e-12, label = paste(name, "as M"))
    }
  }
})

test_that("sparse systems beyond 65,535 unknowns work (64-bit index words)", {
  A <- poisson2d_sparse(265)            # 70,225 unknowns
  n <- nrow(A)
  M <- sparse_of(Diagonal(x = Matrix::diag(A)))
  res <- .Call("_Itrovax_single_cg_sparse", A, sparse_rhs(rep(1, n)), numeric(n), 1e-6, 5L, M,
               PACKAGE = "Itrovax")
  expect_equal(dim(res$x), c(n, 1L))
  expect_equal(res$iter, 5L)
  expect_equal(res$errors[1], 1)
  expect_true(all(is.finite(res$errors)) && all(is.finite(res$x)))
})
