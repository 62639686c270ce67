# The native multigrid "amg" (and, on the nonsymmetric systems, "amg" with
# classical coarsening, "amg-rs") beside hypre's "boomeramg", "ic0" ("ilu0"
# on the nonsymmetric systems), "jacobi" and Matrix's supernodal Cholesky,
# at 8 threads and at 1, on four systems of 10^6 unknowns: 2D Poisson
# 1000^2 and 3D Poisson 100^3 with CG, and 2D upwind convection-diffusion
# 1000^2, mild and strong, with BiCGSTAB (tol 1e-8, random b).
# Each line gives the set-up, the solve, the total, the iterations, the
# true relative residual and the memory of the preconditioner; then the
# ratios the targets are stated in. The machine's load is printed before
# and after: on a shared machine, repeat a run whose figures look noisy.
# Run: Rscript bench/amg.R [problems...]   (with the package installed)
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))), "common.R"))

poisson3d <- function(m) {
  T <- bandSparse(m, k = c(-1, 0, 1), diagonals = list(rep(-1, m - 1), rep(2, m), rep(-1, m - 1)))
  I <- Diagonal(m)
  as(kronecker(kronecker(I, I), T) + kronecker(kronecker(I, T), I) + kronecker(kronecker(T, I), I),
     "generalMatrix")
}

problems <- list(
  poisson2d = list(A = function() poisson2d(1000), method = "cg", cholesky = TRUE, ic = "ic0"),
  poisson3d = list(A = function() poisson3d(100), method = "cg", cholesky = FALSE, ic = "ic0"),
  convdiff2d = list(A = function() convdiff2d(1000), method = "bicgstab", cholesky = FALSE, ic = "ilu0",
                    rs = TRUE),
  # convection about 15 times stronger, where classical coarsening pays
  convdiff2d_strong = list(A = function() convdiff2d(1000, beta = 5), method = "bicgstab",
                           cholesky = FALSE, ic = "ilu0", rs = TRUE))
# "amg-rs": "amg" with classical coarsening
chosen <- commandArgs(TRUE)
if (length(chosen) > 0L) problems <- problems[chosen]

# A as compressed rows with 64-bit offsets, and as R holds it (32-bit offsets)
matrix_bytes <- function(A) 12 * length(A@x) + 8 * (nrow(A) + 1)
r_bytes <- function(A) as.numeric(object.size(A))

run_preconditioned <- function(A, b, method, type, threads) {
  gc()
  setup <- system.time(pc <- if (type == "amg-rs") preconditioner(A, "amg", coarsening = "rs", threads = threads)
                             else preconditioner(A, type, threads = threads))[["elapsed"]]
  solve <- system.time(fit <- isolve(A, b, method, precond = pc, tol = 1e-8, maxiter = 5000,
                                     threads = threads))[["elapsed"]]
  data.frame(type = type, threads = threads, setup = setup, solve = solve, total = setup + solve,
             iter = sum(fit$iter), residual = sqrt(sum((b - A %*% fit$x)^2)) / sqrt(sum(b^2)),
             memory_MB = pc$memory / 1e6,
             op_complexity = if (is.null(pc$figures$operator_complexity)) NA else
               pc$figures$operator_complexity)
}

run_cholesky <- function(A, b) {
  gc()
  setup <- system.time(L <- Cholesky(as(A, "symmetricMatrix"), super = TRUE))[["elapsed"]]
  solve <- system.time(x <- solve(L, b))[["elapsed"]]
  data.frame(type = "cholesky", threads = 1, setup = setup, solve = solve, total = setup + solve,
             iter = NA, residual = sqrt(sum((b - A %*% x)^2)) / sqrt(sum(b^2)),
             memory_MB = NA, op_complexity = NA)
}

cat("load before:", system("uptime", intern = TRUE), "\n")
for (name in names(problems)) {
  p <- problems[[name]]
  A <- p$A()
  set.seed(1)
  b <- rnorm(nrow(A))
  rows <- list()
  for (threads in c(8, 1)) for (type in c("amg", if (isTRUE(p$rs)) "amg-rs", "boomeramg", p$ic, "jacobi"))
    rows[[length(rows) + 1L]] <- run_preconditioned(A, b, p$method, type, threads)
  if (p$cholesky) rows[[length(rows) + 1L]] <- run_cholesky(A, b)
  table <- do.call(rbind, rows)
  cat(sprintf("\n%s (%s, n = %d, A %.1f MB with 64-bit offsets, object.size(A) %.1f MB)\n", name,
              p$method, nrow(A), matrix_bytes(A) / 1e6, r_bytes(A) / 1e6))
  print(format(table, digits = 3), row.names = FALSE)
  at8 <- function(type) table$total[table$type == type & table$threads == 8]
  amg8 <- at8("amg")
  ratios <- c(`amg / boomeramg` = amg8 / at8("boomeramg"), `amg / jacobi` = amg8 / at8("jacobi"),
              `amg / incomplete factorisation` = amg8 / at8(p$ic),
              `amg set-up 1 thread / 8 threads` =
                table$setup[table$type == "amg" & table$threads == 1] /
                table$setup[table$type == "amg" & table$threads == 8],
              `amg memory / A with 64-bit offsets` =
                1e6 * table$memory_MB[table$type == "amg"][1] / matrix_bytes(A),
              `amg memory / object.size(A)` = 1e6 * table$memory_MB[table$type == "amg"][1] / r_bytes(A))
  if (p$cholesky) ratios <- c(ratios, `amg / cholesky` = amg8 / table$total[table$type == "cholesky"])
  if (isTRUE(p$rs)) ratios <- c(ratios, `amg-rs / boomeramg` = at8("amg-rs") / at8("boomeramg"),
                                `amg-rs / amg` = at8("amg-rs") / amg8)
  print(round(ratios, 3))
}
cat("\nload after:", system("uptime", intern = TRUE), "\n")
