# Test problems shared by every solver test, and small utilities.
suppressPackageStartupMessages(library(Matrix))

poisson1d <- function(n) {
  A <- diag(2, n)
  A[cbind(1:(n - 1), 2:n)] <- -1
  A[cbind(2:n, 1:(n - 1))] <- -1
  A
}

poisson2d_sparse <- function(m) {
  T <- Matrix::bandSparse(m, k = c(-1, 0, 1),
                          diagonals = list(rep(-1, m - 1), rep(2, m), rep(-1, m - 1)))
  I <- Matrix::Diagonal(m)
  methods::as(kronecker(I, T) + kronecker(T, I), "generalMatrix")
}

# A nonsymmetric, diagonally dominant matrix (convection-diffusion in 1D).
convdiff1d <- function(n, peclet = 0.5) {
  A <- diag(2, n)
  A[cbind(1:(n - 1), 2:n)] <- -1 + peclet
  A[cbind(2:n, 1:(n - 1))] <- -1 - peclet
  A
}

# A nonsymmetric 2D convection-diffusion matrix on an m x m grid.
convdiff2d_sparse <- function(m, beta = 0.3) {
  T <- Matrix::bandSparse(m, k = c(-1, 0, 1),
                          diagonals = list(rep(-1 - beta, m - 1), rep(2 + beta, m), rep(-1, m - 1)))
  I <- Matrix::Diagonal(m)
  methods::as(kronecker(I, T) + kronecker(T, I), "generalMatrix")
}

random_spd <- function(n, seed = 1) {
  set.seed(seed)
  Q <- qr.Q(qr(matrix(rnorm(n * n), n)))
  Q %*% diag(seq(1, 10, length.out = n)) %*% t(Q)
}

# The problem table: name, A, b and the properties that decide which solvers apply.
problems <- list(
  list(name = "poisson1d", A = poisson1d(12), b = sin(1:12), spd = TRUE, dd = TRUE, sym = TRUE),
  list(name = "spd_dense", A = random_spd(8), b = as.double(1:8), spd = TRUE, dd = FALSE, sym = TRUE),
  list(name = "convdiff", A = convdiff1d(15), b = cos(1:15), spd = FALSE, dd = TRUE, sym = FALSE)
)

sparse_of <- function(A) methods::as(methods::as(A, "CsparseMatrix"), "generalMatrix")
sparse_rhs <- function(b) Matrix::Matrix(b, ncol = 1, sparse = TRUE)

# Calls a registered entry point with the dense or the sparse form of A, b
# and every matrix argument (M, M1, M2) after the first five.
call_solver <- function(name, A, b, xinit, reltol, maxiter, ..., sparse = FALSE) {
  extra <- list(...)
  if (sparse) {
    A <- sparse_of(A)
    b <- sparse_rhs(b)
    extra <- lapply(extra, function(e) if (is.matrix(e)) sparse_of(e) else e)
    name <- paste0(name, "_sparse")
  }
  do.call(.Call, c(list(paste0("_Itrovax_single_", name), A, b, xinit, reltol, maxiter),
                   extra, list(PACKAGE = "Itrovax")))
}

# Deep copies of the arguments before a call, to prove nothing was written.
snapshot <- function(...) lapply(list(...), function(v) unserialize(serialize(v, NULL)))

# Runs QMR dense (M split inside) or sparse (M1, M2 given; M is a 1 x 1
# placeholder, since the sparse variant never reads it).
run_qmr <- function(A, b, xinit, reltol, maxiter, M, sparse, M1 = NULL, M2 = NULL) {
  if (!sparse) return(call_solver("qmr", A, b, xinit, reltol, maxiter, M))
  if (is.null(M1)) { f <- lu_split(M); M1 <- f$M1; M2 <- f$M2 }
  call_solver("qmr", A, b, xinit, reltol, maxiter, matrix(7), M1, M2, sparse = TRUE)
}

# Everything the call writes to the console's error stream (Armadillo's
# warnings), and the call's value.
with_stderr <- function(expr) {
  value <- NULL
  text <- capture.output(value <- expr, type = "message")
  list(value = value, text = text)
}
