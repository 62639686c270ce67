# The shared solver contract, for every solver of the table: argument
# coercion, every accepted sparse class, and sizes beyond 16-bit indices.

# A sparse entry point called with A, b and M exactly as given (no
# conversion to dgCMatrix): QMR's with M1 = M and M2 = I.
call_sparse <- function(solver, A, b, xinit, reltol, maxiter, M) {
  n <- length(b)
  extra <- switch(solver$method,
    cheby = list(M, solver$bounds[2], solver$bounds[1]),
    gmres = list(M, as.integer(solver$restart)),
    qmr = list(M, M, sparse_of(Diagonal(n))),
    jacobi = , gs = , sor = , ssor = list(solver$param),
    list(M))
  do.call(.Call, c(list(paste0("_Itrovax_single_", solver$method, "_sparse"), A, sparse_rhs(b), xinit,
                        reltol, as.integer(maxiter)), extra, list(PACKAGE = "Itrovax")))
}

test_that("integer and logical inputs are coerced to double, in every solver", {
  for (s in solvers) {
    # whole entries, so that the integer copy holds the same matrix
    A <- round(contract_matrix(s, 6))
    Ai <- A
    storage.mode(Ai) <- "integer"
    # the stationary methods' omega and sweep, given as the other type
    coerced <- if (s$stationary && s$param == 1) with_params(s, param = if (is.integer(s$param)) 1 else 1L) else s
    ref <- run_solver(s, A, rep(1, 6), rep(0, 6), 0, 20L, diag(6))
    res <- run_solver(coerced, Ai, rep(1L, 6), rep(0L, 6), 0L, 20L, diag(6) == 1)
    # reltol 0 runs every pass: the same numbers throughout
    expect_identical(res, ref, label = s$name)
  }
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
    for (s in solvers) {
      label <- paste(name, s$name, sep = "/")
      # as the system matrix (the stationary methods on a nonzero diagonal:
      # a zero one takes the least-squares sweeps) and as the preconditioner
      if (!s$stationary || all(diag(dense) != 0)) {
        ref <- run_solver(s, dense, b, rep(0, 5), 1e-12, 3L)
        res <- call_sparse(s, object, b, rep(0, 5), 1e-12, 3L, sparse_of(diag(5)))
        expect_equal(res, ref, tolerance = 1e-12, label = label)
      }
      if (!s$stationary && all(diag(dense) != 0)) {
        ref <- if (s$method == "qmr") run_qmr(S, b, rep(0, 5), 1e-12, 3L, dense, TRUE, dense, diag(5))
               else run_solver(s, S, b, rep(0, 5), 1e-12, 3L, dense, sparse = TRUE)
        res <- call_sparse(s, sparse_of(S), b, rep(0, 5), 1e-12, 3L, object)
        expect_equal(res, ref, tolerance = 1e-12, label = paste(label, "as M"))
      }
    }
  }
})

test_that("sparse systems beyond 65,535 unknowns work in every solver (64-bit index words)", {
  A <- poisson2d_sparse(265)            # 70,225 unknowns
  n <- nrow(A)
  M <- sparse_of(Diagonal(x = Matrix::diag(A)))
  for (s in solvers) {
    res <- call_sparse(with_params(s, bounds = c(0.01, 8)), A, rep(1, n), numeric(n), 1e-6, 5L, M)
    expect_equal(dim(res$x), c(n, 1L), label = s$name)
    expect_identical(res$iter, 5L, label = s$name)
    if (!s$stationary) expect_equal(res$errors[1], 1, label = s$name)
    expect_true(all(is.finite(res$errors)) && all(is.finite(res$x)), label = s$name)
  }
})
