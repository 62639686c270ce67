# Block CG against 32 single solves and the batched solve, with the
# preconditioner set up once for every route, on the problems of
# bench/many-rhs.R: 2D Poisson 1000^2 and 3D Poisson 100^3 with cg + "amg",
# and 3D Poisson 100^3 with cg + "jacobi", k random right-hand sides, tol
# 1e-8. Block CG runs once for every group width given: the columns are
# solved as independent block CG groups of at most that many columns
# (options(Itrovax.block_width =)), the groups in lockstep through one
# product with A and one preconditioner pass per iteration.
#
#   Rscript bench/block-cg.R [scale] [k]
#
# Environment: BLOCK_CG_THREADS (default 4), BLOCK_CG_WIDTHS (default
# "4,8,16,32"), BLOCK_CG_ONLY (a regular expression on "name method+precond").
# Every line reports the machine's load.
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))), "common.R"))

args <- commandArgs(TRUE)
scale <- if (length(args) >= 1L) as.numeric(args[1L]) else 1
k <- if (length(args) >= 2L) as.integer(args[2L]) else 32L
threads <- as.integer(Sys.getenv("BLOCK_CG_THREADS", "4"))
widths <- as.integer(strsplit(Sys.getenv("BLOCK_CG_WIDTHS", "4,8,16,32"), ",")[[1L]])
only <- Sys.getenv("BLOCK_CG_ONLY")
tol <- 1e-8

side <- function(m) max(10L, as.integer(round(m * scale)))
problems <- list(
  list(name = sprintf("poisson2d %d^2", side(1000)), A = function() poisson2d(side(1000)), precond = "amg"),
  list(name = sprintf("poisson3d %d^3", side(100)), A = function() poisson3d(side(100)), precond = "amg"),
  list(name = sprintf("poisson3d %d^3", side(100)), A = function() poisson3d(side(100)), precond = "jacobi")
)
load_now <- function() strsplit(readLines("/proc/loadavg", n = 1L), " ")[[1L]][1L]

cat(sprintf("block-cg: scale %g, k = %d, tol %g, %d threads, %d cores, load %s\n", scale, k, tol, threads,
            parallel::detectCores(), load_now()))
for (problem in problems) {
  label <- paste(problem$name, paste0("cg+", problem$precond))
  if (nzchar(only) && !grepl(only, label)) next
  A <- problem$A()
  n <- nrow(A)
  pre <- preconditioner(A, problem$precond, threads = threads)
  set.seed(k)
  B <- matrix(rnorm(n * k), n, k)
  run <- function(b, ...) suppressWarnings(isolve(A, b, "cg", precond = pre, tol = tol, threads = threads, ...))
  line <- function(route, seconds, fit, singles) {
    residual <- max(fit$true_residual)
    cat(sprintf("%-28s %-10s %8.2f s  x%5.2f of singles  iterations %4d-%4d (sum %6d)  max residual %.1e  conv %d/%d  load %s\n",
                label, route, seconds, seconds / singles, min(fit$iter), max(fit$iter), sum(fit$iter),
                residual, sum(fit$converged), k, load_now()))
  }
  single <- system.time(fits <- lapply(seq_len(k), function(j) run(B[, j])))[["elapsed"]]
  line("singles", single, list(iter = vapply(fits, `[[`, integer(1), "iter"),
                               true_residual = vapply(fits, `[[`, numeric(1), "true_residual"),
                               converged = vapply(fits, `[[`, logical(1), "converged")), single)
  seconds <- system.time(fit <- run(B))[["elapsed"]]
  line("batched", seconds, fit, single)
  for (w in widths) {
    old <- options(Itrovax.block_width = w)
    seconds <- system.time(fit <- run(B, block = TRUE))[["elapsed"]]
    options(old)
    line(sprintf("block w=%d", w), seconds, fit, single)
  }
  rm(B, fits, fit)
  invisible(gc())
}
