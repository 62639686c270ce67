# Sparse host objects whose slots disagree are refused before anything reads them.

test_that("malformed sparse objects end the call with an error that names the problem", {
  S <- as(as(Matrix(poisson1d(4), sparse = TRUE), "generalMatrix"), "CsparseMatrix")
  Tm <- as(S, "TsparseMatrix")
  Rm <- as(S, "RsparseMatrix")
  P <- as(c(2L, 1L, 4L, 3L), "pMatrix")
  I <- as(c(2L, 1L, 4L, 3L), "indMatrix")
  D <- Diagonal(x = c(1, 2, 3, 4))
  set_slot <- function(object, name, value) { attr(object, name) <- value; object }
  stm <- structure(list(i = 1:4, j = 1:4, v = rep(2, 4), nrow = 4L, ncol = 4L),
                   class = "simple_triplet_matrix")
  cases <- list(
    list(set_slot(S, "p", c(0L, 2L, 1L, 7L, 10L)), "invalid dgCMatrix: slot 'p' decreases"),
    list(set_slot(S, "p", c(0L, 2L, 5L, 8L)), "invalid dgCMatrix: slot 'p' must have 5 entries, not 4"),
    list(set_slot(S, "p", c(0L, 2L, 5L, 8L, 9L)), "invalid dgCMatrix: slot 'p' must end at the number of stored entries"),
    list(set_slot(S, "p", c(1L, 2L, 5L, 8L, 10L)), "invalid dgCMatrix: slot 'p' must start at 0"),
    list(set_slot(S, "i", c(0L, 1L, 0L, 1L, 2L, 1L, 2L, 3L, 2L, 9L)), "invalid dgCMatrix: slot 'i' holds index 9 outside 0..3"),
    list(set_slot(S, "i", c(1L, 0L, 0L, 1L, 2L, 1L, 2L, 3L, 2L, 3L)), "invalid dgCMatrix: slot 'i' is not strictly increasing"),
    list(set_slot(S, "i", 0:3), "invalid dgCMatrix: slot 'i' must have 10 entries, not 4"),
    list(set_slot(S, "x", letters[1:10]), "invalid dgCMatrix: slot 'x' must be numeric"),
    list(set_slot(S, "Dim", c(-4L, 4L)), "invalid dgCMatrix: negative dimension in slot 'Dim'"),
    list(set_slot(S, "Dim", c(4L, 4L, 1L)), "invalid dgCMatrix: slot 'Dim' must have 2 entries, not 3"),
    list(set_slot(S, "Dim", c(4, 4)), "invalid dgCMatrix: slot 'Dim' must be of type integer"),
    list(set_slot(Tm, "i", c(Tm@i[-1], 7L)), "invalid dgTMatrix: slot 'i' holds index 7 outside 0..3"),
    list(set_slot(Tm, "j", Tm@j[-1]), "invalid dgTMatrix: slot 'j' must have 10 entries, not 9"),
    list(set_slot(Rm, "j", c(Rm@j[-10], -1L)), "invalid dgRMatrix: slot 'j' holds index -1 outside 0..3"),
    list(set_slot(P, "perm", c(2L, 0L, 4L, 3L)), "invalid indMatrix: slot 'perm' holds index 0 outside 1..4"),
    list(set_slot(I, "perm", c(2L, 1L, 5L, 3L)), "invalid indMatrix: slot 'perm' holds index 5 outside 1..4"),
    list(set_slot(D, "x", c(1, 2)), "invalid ddiMatrix: slot 'x' must have 4 entries, not 2"),
    list(set_slot(as(Matrix(poisson1d(4), sparse = TRUE), "CsparseMatrix"), "uplo", "X"),
         "invalid dsCMatrix: slot 'uplo' must be \"U\" or \"L\""),
    list(modifyList(stm, list(i = c(1L, 2L, 3L, 5L))), "invalid simple_triplet_matrix: element 'i' holds an index outside 1..4"),
    list(modifyList(stm, list(j = 1:3)), "invalid simple_triplet_matrix: element 'j' must have as many entries as 'v'"),
    list(modifyList(stm, list(v = letters[1:4])), "invalid simple_triplet_matrix: element 'v' must be numeric"),
    list(modifyList(stm, list(nrow = -1L)), "invalid simple_triplet_matrix: element 'nrow' must be a whole number")
  )
  b <- sparse_rhs(rep(1, 4))
  for (case in cases)
    expect_error(.Call("_Itrovax_single_cg_sparse", case[[1]], b, rep(0, 4), 1e-8, 5L, S, PACKAGE = "Itrovax"),
                 case[[2]], fixed = TRUE)
  # valid objects of the same kinds are accepted
  for (ok in list(S, Tm, Rm, stm))
    expect_type(.Call("_Itrovax_single_cg_sparse", ok, b, rep(0, 4), 1e-8, 5L, S, PACKAGE = "Itrovax"), "list")
})

test_that("a matrix is taken as symmetric only when every entry has its mirror, bit for bit", {
  base <- methods::as(poisson2d_sparse(30), "generalMatrix")
  set.seed(8)
  b <- stats::rnorm(nrow(base))
  # one entry off its mirror by 0.1%, and one by a unit in the last place,
  # away from the entries that are sampled first; and the symmetric matrix
  one_off <- base
  one_off[437, 438] <- -0.999
  ulp_off <- base
  at <- ulp_off@p[439] + which(ulp_off@i[(ulp_off@p[439] + 1):ulp_off@p[440]] == 437L)
  ulp_off@x[at] <- ulp_off@x[at] * (1 + 2^-52)
  cases <- list(one_off = one_off, ulp_off = ulp_off, symmetric = base)
  for (name in names(cases)) {
    A <- cases[[name]]
    # the rows multiply as A's own, to the bit, where A' differs in one entry
    rows <- Itrovax:::native_rows(A)
    for (j in c(438L, 439L)) {
      e <- numeric(nrow(A))
      e[j] <- 1
      expect_identical(Itrovax:::native_rows_product(rows, e), as.numeric(A %*% e), label = name)
    }
    fit <- isolve(A, b, "bicgstab", precond = preconditioner(A, "amg"), tol = 1e-10)
    # x solves A x = b, not A' x = b
    expect_lt(sqrt(sum((b - as.numeric(A %*% fit$x))^2)) / sqrt(sum(b^2)), 1e-9, label = name)
  }
  expect_false(summary(preconditioner(one_off, "amg"))$symmetric)
  expect_true(summary(preconditioner(base, "amg"))$symmetric)
})
