# The main job: a sparse 2D 5-point Poisson system solved by conjugate
# gradients with a diagonal (Jacobi) preconditioner.
library(Matrix)
library(Itrovax)

poisson2d <- function(m) {
  T <- bandSparse(m, k = c(-1, 0, 1), diagonals = list(rep(-1, m - 1), rep(2, m), rep(-1, m - 1)))
  I <- Diagonal(m)
  as(kronecker(I, T) + kronecker(T, I), "generalMatrix")
}

m <- 512
A <- poisson2d(m)
n <- nrow(A)
b <- Matrix(rep(1, n), ncol = 1, sparse = TRUE)
M <- Diagonal(x = diag(A))
timing <- system.time(
  res <- .Call("_Itrovax_single_cg_sparse", A, b, numeric(n), 1e-8, 5000L, as(M, "CsparseMatrix"),
               PACKAGE = "Itrovax")
)
true_residual <- sqrt(sum((as.numeric(b) - as.numeric(A %*% res$x))^2)) / sqrt(n)
cat(sprintf("2D Poisson, %d unknowns, CG with Jacobi preconditioner\n", n))
cat(sprintf("  iterations:             %d\n", res$iter))
cat(sprintf("  flag:                   %d\n", res$flag))
cat(sprintf("  final relative residual %.3e (history) / %.3e (recomputed)\n",
            res$errors[length(res$errors)], true_residual))
cat(sprintf("  time:                   %.2f s\n", timing[["elapsed"]]))
