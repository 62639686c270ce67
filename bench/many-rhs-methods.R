# Many right-hand sides, method by method: k columns of random B solved by
# k single solves and by one call isolve(A, B), which batches the methods
# that have a batched solve (cg, bicgstab, cgs, gmres, cheby, minres) and solves the
# columns of the others one after another. The preconditioner is set up
# once for every route. Each line gives the wall time of the call against
# that of the k single solves (the better of two rounds of each, taken in
# turn, so that a change of the machine's load strikes both routes), the
# iterations, and the machine's load; a
# ratio near 1 for a method that is not batched is the cost of the front
# door's loop over the columns.
#
#   Rscript bench/many-rhs-methods.R [scale] [k]
#
# scale 1 (the default) runs the 2D upwind convection-diffusion 300^2 and
# the 2D Poisson 300^2 at k = 32; a scale s multiplies every grid side by s.
# Threads: 4 (MANY_RHS_THREADS, say "1,4", for others). MANY_RHS_ONLY, a
# regular expression, keeps the cases whose "problem method+precond" it
# matches.
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))), "common.R"))

args <- commandArgs(TRUE)
scale <- if (length(args) >= 1L) as.numeric(args[1L]) else 1
k <- if (length(args) >= 2L) as.integer(args[2L]) else 32L
threads <- 4L
if (nzchar(Sys.getenv("MANY_RHS_THREADS")))
  threads <- as.integer(strsplit(Sys.getenv("MANY_RHS_THREADS"), ",")[[1L]])
tol <- 1e-8
side <- max(10L, as.integer(round(300 * scale)))

load_now <- function() strsplit(readLines("/proc/loadavg", n = 1L), " ")[[1L]][1L]

# (method, preconditioner) on each problem: the nonsymmetric methods on the
# convection-diffusion matrix, the symmetric ones on Poisson
cases <- list(
  convdiff2d = list(c("gmres", "ilu0"), c("gmres", "amg"), c("gmres", "ssor"),
                    c("bicgstab", "ilu0"), c("bicgstab", "ilut"), c("cgs", "ilu0"), c("cgs", "amg"),
                    c("bicg", "ilu0"),
                    c("qmr", "ilu0"), c("idrs", "ilu0")),
  poisson2d = list(c("cg", "ic0"), c("cg", "ssor"), c("cg", "jacobi"), c("cheby", "amg"),
                   c("cheby", "ic0"), c("minres", "ic0"), c("minres", "amg"))
)
matrices <- list(convdiff2d = function() convdiff2d(side), poisson2d = function() poisson2d(side))

cat(sprintf("many-rhs-methods: %d^2 grids, k = %d, tol %g, threads %s, cores %d, load %s\n", side, k, tol,
            paste(threads, collapse = ","), parallel::detectCores(), load_now()))
only <- Sys.getenv("MANY_RHS_ONLY")
for (problem in names(cases)) {
  A <- matrices[[problem]]()
  n <- nrow(A)
  set.seed(k)
  B <- matrix(rnorm(n * k), n, k)
  built <- list()
  for (case in cases[[problem]]) {
    method <- case[1L]
    pre <- case[2L]
    label <- sprintf("%s %d^2 %s+%s", problem, side, method, pre)
    if (nzchar(only) && !grepl(only, label)) next
    if (is.null(built[[pre]])) built[[pre]] <- preconditioner(A, pre, threads = max(threads))
    # Chebyshev's bounds estimated once, as the preconditioner is set up once
    bounds <- if (method == "cheby")
      suppressWarnings(isolve(A, B[, 1L], "cheby", precond = built[[pre]], maxiter = 1))$parameters$bounds
    for (t in threads) {
      run <- function(b) suppressWarnings(isolve(A, b, method, precond = built[[pre]], tol = tol,
                                                 maxiter = 5000, threads = t, bounds = bounds))
      single <- together <- Inf
      for (round in 1:2) {
        single <- min(single, system.time(fits <- lapply(seq_len(k), function(j) run(B[, j])))[["elapsed"]])
        together <- min(together, system.time(fit <- run(B))[["elapsed"]])
      }
      iters <- vapply(fits, `[[`, integer(1), "iter")
      # (the batched columns repeat their single solves to the bit)
      same <- identical(unname(fit$x), unname(vapply(fits, function(f) f$x, numeric(n))))
      cat(sprintf("%-34s %-8s threads=%d  singles %7.2f s  together %7.2f s  x%5.2f  iters %4d-%4d  conv %d/%d  identical %s  load %s\n",
                  label, if (method %in% Itrovax:::batched_methods) "batched" else "columns", t,
                  single, together, together / single, min(iters), max(iters), sum(fit$converged), k,
                  same, load_now()))
    }
  }
  rm(A, B, built)
  invisible(gc())
}
