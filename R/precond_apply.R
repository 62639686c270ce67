# Helpers of the preconditioners that isolve() sets up (R/preconditioner.R):
# QMR's split of a user matrix M and the application M^{-1} v that the
# Lanczos estimate of the Chebyshev bounds needs.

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

# A function v -> M^{-1} v for the Lanczos run of the Chebyshev bounds, with
# M symmetric positive definite: the built preconditioner where there is one,
# else M factorised once by Cholesky.
spd_precond_solver <- function(pre) {
  if (pre$kind == "none") return(function(v) v)
  M <- pre$M
  if (!is.null(M) && !Matrix::isSymmetric(M)) stop("the preconditioner is not symmetric")
  if (!is.null(pre$pointer)) {
    pointer <- pre$pointer
    return(function(v) as.numeric(precond_apply(pointer, as.double(v))))
  }
  if (pre$kind == "jacobi") {
    d <- Matrix::diag(M)
    if (any(d < 0)) stop("the diagonal of 'A' is not positive")
    return(function(v) v / d)
  }
  if (inherits(M, "Matrix")) {
    f <- Matrix::Cholesky(Matrix::forceSymmetric(M), LDL = FALSE, perm = TRUE)
    return(function(v) as.numeric(Matrix::solve(f, v, system = "A")))
  }
  R <- chol(M)
  function(v) backsolve(R, backsolve(R, v, transpose = TRUE))
}
