# The main job: the sparse 2D 5-point Poisson system on a 1000 x 1000 grid
# (10^6 unknowns) solved by conjugate gradients with an algebraic-multigrid
# preconditioner, timed beside Matrix's supernodal Cholesky factorisation of
# the same system; then a comparison of methods and preconditioners on a
# 128 x 128 grid, printed as a table and drawn as a convergence plot in a
# PNG file.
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

m <- 1000
A <- poisson2d(m)
set.seed(1)
b <- runif(nrow(A))
cat(sprintf("2D Poisson, %s unknowns, tol 1e-8\n\n", format(nrow(A), big.mark = ",")))

elapsed <- function(expr) {
  started <- proc.time()[["elapsed"]]
  value <- expr
  list(value = value, time = proc.time()[["elapsed"]] - started)
}

amg <- elapsed({
  pc <- preconditioner(A, "boomeramg")
  isolve(A, b, "cg", precond = pc, tol = 1e-8)
})
fit <- amg$value
print(pc)
print(fit)

S <- as(A, "symmetricMatrix")
direct <- elapsed(solve(Cholesky(S, super = TRUE), b))
x_direct <- as.numeric(direct$value)
relres <- function(x) sqrt(sum((b - as.numeric(A %*% x))^2)) / sqrt(sum(b^2))

table <- data.frame(
  route = c("isolve: cg + \"boomeramg\" (set-up included)", "Matrix: Cholesky(super = TRUE) + solve"),
  iterations = c(sum(fit$iter), NA),
  residual = formatC(c(fit$true_residual, relres(x_direct)), format = "e", digits = 2),
  seconds = round(c(amg$time, direct$time), 2))
print(table, row.names = FALSE)
cat(sprintf("\ncg + boomeramg takes %.2f x the time of the supernodal Cholesky (set-up %.2f s)\n",
            amg$time / direct$time, pc$setup_time))
cat(sprintf("largest difference between the two solutions: %.2e\n\n", max(abs(fit$x - x_direct))))
rm(A, S, pc, fit, direct, x_direct)
invisible(gc())

m <- 128
A <- poisson2d(m)
b <- rep(1, nrow(A))
cat(sprintf("Comparison on a %d x %d grid (%d unknowns), tol 1e-8\n", m, m, nrow(A)))
cmp <- isolve_compare(A, b, methods = c("cg", "bicgstab", "gmres"),
                      preconds = c("jacobi", "ssor", "ic0", "boomeramg"), tol = 1e-8,
                      maxiter = 10000, restart = 50)
table <- data.frame(method = cmp$method, precond = cmp$precond, status = cmp$status,
                    iterations = cmp$iter,
                    residual = formatC(cmp$true_residual, format = "e", digits = 2),
                    seconds = round(cmp$time, 2))
print(table, row.names = FALSE)

png(png_file, width = 900, height = 600)
plot(cmp, main = sprintf("2D Poisson, %d unknowns", nrow(A)))
invisible(dev.off())
cat(sprintf("\nconvergence plot written to %s\n", png_file))
