# Batched CG and block CG give the same bits at 1, 2, 4, 8 and 15 threads,
# and every column of the batch the bits of its solve alone.
#
#   Rscript tools/batch-threads.R
suppressPackageStartupMessages({
  library(Matrix)
  library(Itrovax)
})
m <- 160
T1 <- bandSparse(m, k = -1:1, diagonals = list(rep(-1, m - 1), rep(2, m), rep(-1, m - 1)))
A <- as(kronecker(Diagonal(m), T1) + kronecker(T1, Diagonal(m)), "generalMatrix")
n <- nrow(A)
set.seed(5)
B <- cbind(rnorm(n), sin(seq_len(n)), 1e-4 * rnorm(n), 0, rnorm(n), rnorm(n) + 1)
counts <- c(1L, 2L, 4L, 8L, 15L)
failures <- 0L
for (pre in list("none", "jacobi", "ilu0", preconditioner(A, "amg"))) {
  label <- if (is.character(pre)) pre else "amg"
  for (block in c(FALSE, TRUE)) {
    fits <- lapply(counts, function(t) isolve(A, B, "cg", precond = pre, tol = 1e-9, threads = t,
                                              block = block))
    same <- vapply(fits, function(f) identical(f[c("x", "iter", "history", "status")],
                                               fits[[1L]][c("x", "iter", "history", "status")]), logical(1))
    alone <- if (block) NA else all(vapply(seq_len(ncol(B)), function(j) {
      one <- isolve(A, B[, j], "cg", precond = pre, tol = 1e-9, threads = 15L)
      identical(unname(fits[[5L]]$x[, j]), unname(one$x)) && identical(fits[[5L]]$history[[j]], one$history)
    }, logical(1)))
    failures <- failures + sum(!same) + isFALSE(alone)
    cat(sprintf("%-7s %-7s threads %s identical: %s   each column as alone: %s\n", label,
                if (block) "block" else "batched", paste(counts, collapse = ","),
                paste(same, collapse = ","), alone))
  }
}
if (failures > 0L) stop(failures, " comparisons differ")
