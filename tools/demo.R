# The main job: the sparse 2D 5-point Poisson system on a 1000 x 1000 grid
# (10^6 unknowns) solved by conjugate gradients with the package's own
# algebraic multigrid (and hypre's where it is built), timed beside Matrix's
# supernodal Cholesky factorisation of the same system, and where PETSc is
# available the same solve once more through the MPI engine on 2 processes;
# then a comparison of methods and preconditioners on a 128 x 128 grid,
# printed as a table and drawn as a convergence plot in a PNG file. Every
# number is printed with three significant digits, counts in full.
suppressPackageStartupMessages({
  library(Matrix)
  library(Itrovax)
})

poisson2d <- function(m) {
  T <- bandSparse(m, k = c(-1, 0, 1), diagonals = list(rep(-1, m - 1), rep(2, m), rep(-1, m - 1)))
  I <- Diagonal(m)
  as(kronecker(I, T) + kronecker(T, I), "generalMatrix")
}

# the one number format of the demo: three significant digits, and counts
# written out
num <- function(x) {
  whole <- !is.na(x) & x == round(x) & abs(x) < 1e9
  ifelse(is.na(x), "-", ifelse(whole, formatC(x, format = "d", big.mark = ","),
                               formatC(x, format = "g", digits = 3)))
}

args <- commandArgs(trailingOnly = TRUE)
png_file <- if (length(args) >= 1) args[1] else "convergence.png"

m <- 1000
A <- poisson2d(m)
set.seed(1)
b <- runif(nrow(A))
cat("2D Poisson, ", format(nrow(A), big.mark = ","), " unknowns, tol 1e-8\n\n", sep = "")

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

# the same solve as a PETSc job on 2 processes, where PETSc is built
engine <- if (petsc_available())
  tryCatch(elapsed(isolve(A, b, "cg", precond = "amg", tol = 1e-8, engine = mpi_engine(np = 2))),
           error = function(e) {
             cat("the MPI engine could not run:", conditionMessage(e), "\n")
             NULL
           })

runs <- c(list(amg), if (!is.null(hypre)) list(hypre))
fits <- c(lapply(runs, function(r) r$value$fit), if (!is.null(engine)) list(engine$value))
table <- data.frame(
  route = c("isolve: cg + \"amg\" (set-up included)",
            if (!is.null(hypre)) "isolve: cg + \"boomeramg\" (set-up included)",
            if (!is.null(engine)) "isolve, mpi_engine(np = 2): cg + PETSc's GAMG",
            "Matrix: Cholesky(super = TRUE) + solve"),
  iterations = num(c(vapply(fits, function(f) sum(f$iter), numeric(1)), NA)),
  residual = num(c(vapply(fits, function(f) f$true_residual, numeric(1)), relres(x_direct))),
  seconds = num(c(vapply(runs, function(r) r$time, numeric(1)),
                  if (!is.null(engine)) engine$time, direct$time)))
print(table, row.names = FALSE)
cat("\ncg + amg takes ", num(amg$time / direct$time), " times the time of the supernodal ",
    "Cholesky (set-up ", num(pc$setup_time), " s)\n", sep = "")
cat("largest difference between the two solutions: ", num(max(abs(fit$x - x_direct))), "\n",
    sep = "")
if (!is.null(engine))
  cat("largest difference between the local and the engine's solution: ",
      num(max(abs(fit$x - engine$value$x))), "\n", sep = "")
cat("\n")
rm(A, S, pc, fit, amg, hypre, engine, runs, fits, direct, x_direct)
invisible(gc())

m <- 128
A <- poisson2d(m)
b <- rep(1, nrow(A))
cat("Comparison on a ", m, " x ", m, " grid (", format(nrow(A), big.mark = ","),
    " unknowns), tol 1e-8\n", sep = "")
cmp <- isolve_compare(A, b, methods = c("cg", "bicgstab", "gmres"),
                      preconds = c("jacobi", "ssor", "ic0", "amg"), tol = 1e-8,
                      maxiter = 10000, restart = 50)
table <- data.frame(method = cmp$method, precond = cmp$precond, status = cmp$status,
                    iterations = num(cmp$iter), residual = num(cmp$true_residual),
                    seconds = num(cmp$time))
print(table, row.names = FALSE)

# the slow runs take 100 times the iterations of the multigrid ones: the
# iteration axis is logarithmic, so that the multigrid curves stay apart
png(png_file, width = 900, height = 600)
plot(cmp, main = paste0("2D Poisson, ", format(nrow(A), big.mark = ","), " unknowns"))
invisible(dev.off())
cat("\nconvergence plot written to ", png_file, "\n", sep = "")
