# Preconditioners. Every Krylov solver receives the preconditioner matrix M
# itself (never its inverse) and solves M z = r with it; QMR on a sparse
# system receives two factors with M = M1 M2 instead.

identity_like <- function(n, sparse) {
  if (sparse) methods::as(Matrix::Diagonal(n), "CsparseMatrix") else diag(n)
}

# The lower triangle of A with its diagonal (the Gauss-Seidel splitting).
lower_triangle <- function(A, sparse) {
  if (sparse) methods::as(Matrix::tril(A), "generalMatrix") else A * lower.tri(A, diag = TRUE)
}

as_dgc <- function(M) {
  methods::as(methods::as(methods::as(M, "CsparseMatrix"), "generalMatrix"), "dMatrix")
}

# The preconditioner matrix for A in A's own form (dense or sparse), with
# the label that the result reports.
build_precond <- function(precond, A, sparse) {
  n <- nrow(A)
  if (is.character(precond)) {
    if (precond != "none") check_diagonal(A, paste0("precond = \"", precond, "\""))
    M <- switch(precond,
      none = identity_like(n, sparse),
      jacobi = if (sparse) methods::as(Matrix::Diagonal(x = Matrix::diag(A)), "CsparseMatrix")
               else diag(diag(A), n),
      gs = lower_triangle(A, sparse))
    return(list(M = M, label = precond, kind = precond))
  }
  M <- if (sparse) as_dgc(precond) else as.matrix(precond)
  list(M = M, label = "matrix", kind = "matrix")
}

# QMR factors M = M1 M2 for a sparse system. The diagonal and the lower
# triangle are applied whole from the left (M2 the identity); a general M is
# split by a sparse LU factorisation with partial pivoting in the natural
# column order, P M = L U, M1 = P' L and M2 = U, the split that the dense
# QMR solver makes itself.
qmr_factors <- function(pre, n) {
  if (pre$kind != "matrix")
    return(list(M1 = pre$M, M2 = identity_like(n, TRUE)))
  f <- tryCatch(Matrix::expand(Matrix::lu(pre$M, order = FALSE, tol = 1)),
                error = function(e) fail("'precond' could not be factorised for method ",
                                         "\"qmr\": ", conditionMessage(e)))
  list(M1 = as_dgc(Matrix::t(f$P) %*% f$L), M2 = as_dgc(f$U))
}

# A function v -> M^{-1} v for the Lanczos run of the Chebyshev bounds,
# with M symmetric positive definite and factorised once by Cholesky.
spd_precond_solver <- function(pre) {
  M <- pre$M
  if (pre$kind == "none") return(function(v) v)
  if (pre$kind == "jacobi") {
    d <- Matrix::diag(M)
    if (any(d < 0)) stop("the diagonal of 'A' is not positive")
    return(function(v) v / d)
  }
  if (!isSymmetric(M)) stop("the preconditioner is not symmetric")
  if (inherits(M, "Matrix")) {
    f <- Matrix::Cholesky(Matrix::forceSymmetric(M), LDL = FALSE, perm = TRUE)
    return(function(v) as.numeric(Matrix::solve(f, v, system = "A")))
  }
  R <- chol(M)
  function(v) backsolve(R, backsolve(R, v, transpose = TRUE))
}
