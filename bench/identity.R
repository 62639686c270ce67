# The cost of a pass without a preconditioner in the methods that fuse a
# diagonal M into their vector updates (BiCG, CGS, BiCGSTAB, Chebyshev,
# MINRES), through isolve() on the 2D convection-diffusion matrix (the
# Poisson matrix for Chebyshev and MINRES) with 10^6 unknowns. A pass is
# timed as the difference between runs of `long` and `short` iterations;
# each figure is the best of several rounds. Run it once per build and
# alternate the builds:
#   R_LIBS=LIB Rscript bench/identity.R [threads]
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))), "common.R"))
threads <- as.integer(commandArgs(trailingOnly = TRUE)[1L])
if (is.na(threads)) threads <- 2L
m <- 1000
nonsym <- convdiff2d(m)
T <- bandSparse(m, k = -1:1, diagonals = list(rep(-1, m - 1), rep(2, m), rep(-1, m - 1)))
spd <- as(kronecker(Diagonal(m), T) + kronecker(T, Diagonal(m)), "generalMatrix")
b <- rep(1, m^2)
short <- 5L
long <- 55L
rounds <- 3
methods <- c("bicg", "cgs", "bicgstab", "cheby", "minres")
best <- matrix(Inf, 2, length(methods), dimnames = list(c("short", "long"), methods))
elapsed <- function(method, k) {
  A <- if (method %in% c("cheby", "minres")) spd else nonsym
  args <- list(A, b, method, precond = "none", tol = 1e-300, maxiter = k, stagnation = FALSE,
               threads = threads)
  if (method == "cheby") args$bounds <- c(1e-5, 8)
  system.time(fit <- suppressWarnings(do.call(isolve, args)))[["elapsed"]]
}
for (round in seq_len(rounds)) for (method in methods) {
  best["short", method] <- min(best["short", method], elapsed(method, short))
  best["long", method] <- min(best["long", method], elapsed(method, long))
}
per_pass <- (best["long", ] - best["short", ]) / (long - short)
cat(sprintf("%-9s %.2f ms per pass\n", methods, 1e3 * per_pass), sep = "")
cat("threads:", threads, " load:", system("uptime", intern = TRUE), "\n")
