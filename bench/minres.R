# MINRES on a symmetric indefinite saddle-point system of about 10^6
# unknowns, against GMRES(50) and BiCGSTAB with the same preconditioner.
# The system: a 2D Stokes-like problem by finite differences on an m x m
# grid, K = [L 0 Dx'; 0 L Dy'; Dx Dy 0], L the 5-point Laplacian of each
# velocity component and (Dx, Dy) the forward-difference divergence; n =
# 3 m^2. The preconditioner is block diagonal and positive definite:
# diag(L) on the velocities, the identity on the pressure, given as a
# sparse diagonal matrix M. The right-hand side is K x* for a random x*, so
# the system is consistent.
# MINRES-QLP runs beside them twice: with the published switch (1e7), and
# with QLP steps from the first (options(Itrovax.qlp_switch = 1)), the
# price of those steps.
# Run: Rscript bench/minres.R [threads] [m]   (with the package installed;
# m = 577 by default, n = 3 m^2)
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))), "common.R"))
args <- commandArgs(TRUE)
threads <- if (length(args) >= 1L) as.integer(args[1L]) else 8L
cat("load before:", system("uptime", intern = TRUE), "\n")

stokes2d <- function(m) {
  T <- bandSparse(m, k = c(-1, 0, 1), diagonals = list(rep(-1, m - 1), rep(2, m), rep(-1, m - 1)))
  I <- Diagonal(m)
  L <- kronecker(I, T) + kronecker(T, I)
  D <- bandSparse(m, k = c(0, 1), diagonals = list(rep(-1, m), rep(1, m - 1)))
  Dx <- kronecker(I, D)
  Dy <- kronecker(D, I)
  Z <- Matrix(0, m^2, m^2, sparse = TRUE)
  K <- rbind(cbind(L, Z, t(Dx)), cbind(Z, L, t(Dy)), cbind(Dx, Dy, Z))
  as(as(K, "generalMatrix"), "CsparseMatrix")
}

row <- function(label, fit, time, vectors) {
  # one product a step for MINRES and IDR(s), two an iteration for
  # BiCGSTAB, one an Arnoldi step and one a cycle for GMRES
  products <- if (fit$method == "bicgstab") 2L * fit$iter
              else fit$iter + if (is.null(fit$cycles)) 0L else fit$cycles
  cat(sprintf("%-44s %8.2f s  %6d products  %-28s residual %.2e  %3d vectors of n\n", label, time,
              products, fit$status, fit$true_residual, vectors))
}

m <- if (length(args) >= 2L) as.integer(args[2L]) else 577L
K <- stokes2d(m)
n <- nrow(K)
set.seed(1)
b <- as.numeric(K %*% rnorm(n))
M <- Diagonal(x = c(diag(K)[seq_len(2 * m^2)], rep(1, m^2)))
cat(sprintf("\nsaddle point: n = %d, %d stored entries, %d threads\n", n, length(K@x), threads))
routes <- list(list("minres", "minres"), list("minres-qlp", "minres-qlp"),
               list("minres-qlp", "minres-qlp, QLP throughout", 1), list("gmres", "gmres(50)"),
               list("bicgstab", "bicgstab"))
for (route in routes) {
  method <- route[[1L]]
  old <- options(Itrovax.qlp_switch = if (length(route) > 2L) route[[3L]] else 1e7)
  t <- system.time(fit <- suppressWarnings(isolve(K, b, method, precond = M, tol = 1e-6,
                                                   maxiter = if (method == "gmres") 400 else 20000,
                                                   restart = 50, threads = threads)))[["elapsed"]]
  options(old)
  row(paste(route[[2L]], "+ block diagonal"), fit, t,
      switch(method, minres = 9, "minres-qlp" = 9, gmres = 51 + 5, bicgstab = 9))
}

cat("load after:", system("uptime", intern = TRUE), "\n")
