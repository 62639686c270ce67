# Helpers of the preconditioners that isolve() sets up (R/preconditioner.R):
# QMR's split of a user matrix M.

as_dgc <- function(M) {
  methods::as(methods::as(methods::as(M, "CsparseMatrix"), "generalMatrix"), "dMatrix")
}

# QMR's factors M = M1 M2 of a user matrix M, dense or sparse as M: a sparse
# LU factorisation with partial pivoting in the natural column order,
# P M = L U, M1 = P' L and M2 = U, the split that the dense single-system
# QMR solver makes itself.
qmr_factors <- function(M, sparse) {
  f <- tryCatch(Matrix::expand(Matrix::lu(as_dgc(M), order = FALSE, tol = 1)),
                error = function(e) fail("'precond' could not be factorised for method ",
                                         "\"qmr\": ", conditionMessage(e)))
  M1 <- as_dgc(Matrix::t(f$P) %*% f$L)
  M2 <- as_dgc(f$U)
  if (sparse) list(M1 = M1, M2 = M2) else list(M1 = as.matrix(M1), M2 = as.matrix(M2))
}
