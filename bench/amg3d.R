# 3D Poisson at moderate sizes: the whole solve (set-up included) of cg with
# the default "amg" against cg with "jacobi", tol 1e-8, random b, best of 3,
# with the set-up, the iterations and the ratio amg / jacobi. Targets at 8
# threads: <= 0.8 at 64^3, <= 0.5 at 100^3. Then the memory of a prebuilt
# hierarchy against object.size(A) (target <= 2.5 in 3D).
# Run: Rscript bench/amg3d.R [threads...]   (default 4 8; with the package installed)
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))), "common.R"))

poisson3d <- function(m) {
  T <- bandSparse(m, k = c(-1, 0, 1), diagonals = list(rep(-1, m - 1), rep(2, m), rep(-1, m - 1)))
  I <- Diagonal(m)
  as(kronecker(kronecker(I, I), T) + kronecker(kronecker(I, T), I) + kronecker(kronecker(T, I), I),
     "generalMatrix")
}
thread_counts <- as.integer(commandArgs(TRUE))
if (length(thread_counts) == 0L) thread_counts <- c(4L, 8L)
cat("load before:", system("uptime", intern = TRUE), "\n")
for (m in c(64L, 100L)) {
  A <- poisson3d(m)
  set.seed(1)
  b <- runif(nrow(A))
  for (threads in thread_counts) {
    best <- lapply(c("jacobi", "amg"), function(pre) {
      runs <- lapply(1:3, function(i) {
        gc()
        t <- system.time(fit <- isolve(A, b, "cg", precond = pre, tol = 1e-8, maxiter = 5000,
                                       threads = threads))[["elapsed"]]
        list(total = t, setup = fit$setup_time, iter = fit$iter)
      })
      runs[[which.min(vapply(runs, `[[`, 0, "total"))]]
    })
    cat(sprintf("%d^3, %d threads: jacobi %.3f s (%d its); amg %.3f s (set-up %.3f, %d its); ratio %.2f\n",
                m, threads, best[[1]]$total, best[[1]]$iter, best[[2]]$total, best[[2]]$setup,
                best[[2]]$iter, best[[2]]$total / best[[1]]$total))
  }
  pc <- preconditioner(A, "amg", threads = max(thread_counts))
  cat(sprintf("%d^3: hierarchy %.1f MB, object.size(A) %.1f MB, ratio %.2f\n", m, pc$memory / 1e6,
              as.numeric(object.size(A)) / 1e6, pc$memory / as.numeric(object.size(A))))
}
cat("load after:", system("uptime", intern = TRUE), "\n")
