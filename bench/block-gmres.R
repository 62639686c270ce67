# Block GMRES against GMRES column by column, on the upwind
# convection-diffusion matrix (m^2 unknowns), gmres(20) + "ilu0", tol 1e-8:
# for k random right-hand sides and for k columns that lie in a space of
# dimension 4 (linear combinations of 4 random vectors, where one shared
# Krylov space serves them all), the wall time and the Arnoldi steps summed
# over the columns (block: the block steps of each column), at 1 and 4
# threads.
#   Rscript bench/block-gmres.R            (ITROVAX_BENCH_M=300, ITROVAX_BENCH_K=8,
#                                           ITROVAX_BENCH_THREADS=1,4)
source(file.path(dirname(sub("--file=", "", grep("--file=", commandArgs(FALSE), value = TRUE))),
                 "common.R"))
m <- as.integer(Sys.getenv("ITROVAX_BENCH_M", "300"))
ks <- as.integer(strsplit(Sys.getenv("ITROVAX_BENCH_K", "8"), ",")[[1]])
threads <- as.integer(strsplit(Sys.getenv("ITROVAX_BENCH_THREADS", "1,4"), ",")[[1]])
A <- convdiff2d(m)
n <- nrow(A)
M <- preconditioner(A, "ilu0")
load <- function() sub(".*load average: ", "load ", system("uptime", intern = TRUE))
cat(sprintf("convection-diffusion %d^2, gmres(20) + ilu0, tol 1e-8; %d cores, %s\n", m,
            parallel::detectCores(), load()))
for (t in threads) for (k in ks) for (kind in c("random", "rank 4")) {
  set.seed(k)
  B <- if (kind == "random") matrix(runif(n * k), n, k)
       else matrix(runif(n * 4), n, 4) %*% matrix(rnorm(4 * k), 4, k)
  run <- function(block) {
    started <- proc.time()[["elapsed"]]
    fit <- isolve(A, B, "gmres", precond = M, block = block, tol = 1e-8, threads = t)
    list(fit = fit, time = proc.time()[["elapsed"]] - started)
  }
  single <- run(FALSE)
  block <- run(TRUE)
  cat(sprintf(paste("threads %d, k = %3d, %-6s: block %6.2f s, %5d steps; column by column",
                    "%6.2f s, %5d steps; time ratio %.2f; converged %d/%d; %s\n"),
              t, k, kind, block$time, sum(block$fit$iter), single$time, sum(single$fit$iter),
              block$time / single$time, sum(block$fit$converged), k, load()))
}
