# IDR(4) against GMRES(30) and BiCGSTAB on the 2D upwind
# convection-diffusion matrix of 1000^2 unknowns, with "amg" and with
# "ilu0" built once for all three: products with A (GMRES: one per Arnoldi
# step and one per cycle), time, and the working vectors of n entries each
# method keeps (IDR(s): 3 s + 7; GMRES(m): m + 1 for the basis and 5
# more; BiCGSTAB: 9), which set their memory.
# Run: Rscript bench/idrs.R [threads]   (with the package installed)
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))), "common.R"))
args <- commandArgs(TRUE)
threads <- if (length(args) >= 1L) as.integer(args[1L]) else 8L
cat("load before:", system("uptime", intern = TRUE), "\n")

row <- function(label, fit, time, vectors) {
  # one product a step for MINRES and IDR(s), two an iteration for
  # BiCGSTAB, one an Arnoldi step and one a cycle for GMRES
  products <- if (fit$method == "bicgstab") 2L * fit$iter
              else fit$iter + if (is.null(fit$cycles)) 0L else fit$cycles
  cat(sprintf("%-24s %8.2f s  %6d products  %-26s residual %.2e  %3d vectors of n (%.0f MB)\n", label,
              time, products, fit$status, fit$true_residual, vectors, vectors * 8 * fit$n / 2^20))
}

A <- convdiff2d(1000)
b <- rep(1, nrow(A))
cat(sprintf("\nconvection-diffusion: n = %d, %d threads\n", nrow(A), threads))
for (pre in c("amg", "ilu0")) {
  P <- preconditioner(A, pre, threads = threads)
  for (method in c("idrs", "gmres", "bicgstab")) {
    t <- system.time(fit <- suppressWarnings(isolve(A, b, method, precond = P, tol = 1e-8,
                                                     restart = 30, s = 4, maxiter = 5000,
                                                     threads = threads)))[["elapsed"]]
    row(paste(method, switch(method, idrs = "(4)", gmres = "(30)", bicgstab = ""), "+", pre), fit, t,
        switch(method, idrs = 3 * 4 + 7, gmres = 31 + 5, bicgstab = 9))
  }
}
cat("load after:", system("uptime", intern = TRUE), "\n")
