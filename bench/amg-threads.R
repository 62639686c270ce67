# The native multigrid "amg" at 1, 2, 4, 8 and 15 threads: for each
# smoother with aggregation, and for classical coarsening (the sequential
# "rs", and "classical" with its HMIS and PMIS splittings, and with one
# aggressive level), and for aggregation and HMIS in single precision, the
# set-up and solve times, and whether x, the iterations and
# the residual history are identical to those at 1 thread, on 2D Poisson
# 512^2 with CG and 2D upwind convection-diffusion 512^2 with BiCGSTAB.
# Run: Rscript bench/amg-threads.R   (with the package installed)
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))), "common.R"))

counts <- c(1, 2, 4, 8, 15)
cases <- list(poisson2d = list(A = poisson2d(512), method = "cg"),
              convdiff2d = list(A = convdiff2d(512), method = "bicgstab"))
cat("load before:", system("uptime", intern = TRUE), "\n")
all_identical <- TRUE
for (name in names(cases)) {
  A <- cases[[name]]$A
  set.seed(1)
  b <- rnorm(nrow(A))
  variants <- c(lapply(c(spai0 = "spai0", jacobi = "jacobi", `gauss-seidel` = "gauss-seidel",
                           chebyshev = "chebyshev", `l1-gs` = "l1-gs", `l1-jacobi` = "l1-jacobi"),
                         function(s) list(coarsening = "aggregation", smoother = s)),
                  list(rs = list(coarsening = "rs"), hmis = list(coarsening = "classical"),
                       pmis = list(coarsening = "classical", splitting = "pmis"),
                       aggressive = list(coarsening = "classical", aggressive = 1),
                       `single spai0` = list(coarsening = "aggregation", precision = "single"),
                       `single hmis` = list(coarsening = "classical", precision = "single")))
  for (smoother in names(variants)) {
    reference <- NULL
    for (threads in counts) {
      setup <- system.time(pc <- do.call(preconditioner, c(list(A, "amg", threads = threads),
                                                           variants[[smoother]])))[["elapsed"]]
      solve <- system.time(fit <- isolve(A, b, cases[[name]]$method, precond = pc, tol = 1e-8,
                                         threads = threads))[["elapsed"]]
      result <- list(fit$x, fit$iter, fit$residuals)
      if (is.null(reference)) reference <- result
      same <- identical(result, reference)
      all_identical <- all_identical && same
      cat(sprintf("%-10s %-12s threads %2d  set-up %6.3f s  solve %6.3f s  iter %3d  identical to 1 thread: %s\n",
                  name, smoother, threads, setup, solve, fit$iter, same))
    }
  }
}
cat("all identical:", all_identical, "\n")
cat("load after:", system("uptime", intern = TRUE), "\n")
