# The main job: the sparse 2D 5-point Poisson system on a 512 x 512 grid
# (262,144 unknowns) solved by Jacobi-preconditioned conjugate gradients;
# then a comparison of several methods on a 128 x 128 grid, printed as a
# table and drawn as a convergence plot in a PNG file.
suppressPackageStartupMessages({
  library(Matrix)
  library(Itrovax)
})

poisson2d <- function(m) {
  T <- bandSparse(m, k = c(-1, 0, 1), diagonals = list(rep(-1, m - 1), rep(2, m), rep(-1, m - 1)))
  I <- Diagonal(m)
  as(kronecker(I, T) + kronecker(T, I), "generalMatrix")
}

args <- commandArgs(trailingOnly = TRUE)
png_file <- if (length(args) >= 1) args[1] else "convergence.png"

A <- poisson2d(512)
fit <- isolve(A, rep(1, nrow(A)), "cg", precond = "jacobi", tol = 1e-8, maxiter = 5000)
cat(sprintf("2D Poisson, %d unknowns, conjugate gradients with a Jacobi preconditioner\n", nrow(A)))
print(fit)
cat(sprintf("iterations %d, true relative residual %.2e, time %.2f s\n\n",
            fit$iter, fit$true_residual, fit$time))

m <- 128
A <- poisson2d(m)
b <- rep(1, nrow(A))
cat(sprintf("Comparison on a %d x %d grid (%d unknowns), tol 1e-8\n", m, m, nrow(A)))
cmp <- isolve_compare(A, b, methods = c("cg", "cheby", "bicgstab", "gmres", "qmr"),
                      preconds = "jacobi", tol = 1e-8, maxiter = 10000, restart = 50)
table <- data.frame(method = cmp$method, precond = cmp$precond, status = cmp$status,
                    iterations = cmp$iter,
                    residual = formatC(cmp$true_residual, format = "e", digits = 2),
                    seconds = round(cmp$time, 2))
print(table, row.names = FALSE)

png(png_file, width = 900, height = 600)
plot(cmp, main = sprintf("2D Poisson, %d unknowns", nrow(A)))
invisible(dev.off())
cat(sprintf("\nconvergence plot written to %s\n", png_file))
