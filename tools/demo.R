# The main job: the sparse 2D 5-point Poisson system on a 1000 x 1000 grid
# (10^6 unknowns) solved by conjugate gradients with the package's own
# algebraic multigrid (and hypre's where it is built), timed beside Matrix's
# supernodal Cholesky factorisation of the same system; then a comparison of
# methods and preconditioners on a 128 x 128 grid, printed as a table and
# drawn as a convergence plot in a PNG file.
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

# the package's own multigrid; hypre's BoomerAMG beside it where it is built
solve_with <- function(type) {
  elapsed({
    pc <- preconditioner(A, type)
    list(pc = pc, fit = isolve(A, b, "cg", precond = pc, tol = 1e-8))
  })
}
amg <- solve_with("amg")
pc <- amg$value$pc
fit <- amg$value$fit
print(pc)
print(fit)
hypre <- tryCatch(solve_with("boomeramg"), error = function(e) NULL)

S <- as(A, "symmetricMatrix")
direct <- elapsed(solve(Cholesky(S, super = TRUE), b))
x_direct <- as.numeric(direct$value)
relres <- function(x) sqrt(sum((b - as.numeric(A %*% x))^2)) / sqrt(sum(b^2))

runs <- c(list(amg), if (!is.null(hypre)) list(hypre))
table <- data.frame(
  route = c("isolve: cg + \"amg\" (set-up included)",
            if (!is.null(hypre)) "isolve: cg + \"boomeramg\" (set-up included)",
            "Matrix: Cholesky(super = TRUE) + solve"),
  iterations = c(vapply(runs, function(r) sum(r$value$fit$iter), numeric(1)), NA),
  residual = formatC(c(vapply(runs, function(r) r$value$fit$true_residual, numeric(1)),
                       relres(x_direct)), format = "e", digits = 2),
  seconds = round(c(vapply(runs, function(r) r$time, numeric(1)), direct$time), 2))
print(table, row.names = FALSE)
cat(sprintf("\ncg + amg takes %.2f x the time of the supernodal Cholesky (set-up %.2f s)\n",
            amg$time / direct$time, pc$setup_time))
cat(sprintf("largest difference between the two solutions: %.2e\n\n", max(abs(fit$x - x_direct))))
rm(A, S, pc, fit, amg, hypre, runs, direct, x_direct)
invisible(gc())

m <- 128
A <- poisson2d(m)
b <- rep(1, nrow(A))
cat(sprintf("Comparison on a %d x %d grid (%d unknowns), tol 1e-8\n", m, m, nrow(A)))
cmp <- isolve_compare(A, b, methods = c("cg", "bicgstab", "gmres"),
                      preconds = c("jacobi", "ssor", "ic0", "amg"), tol = 1e-8,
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
