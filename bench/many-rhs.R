# Many right-hand sides: k columns of random B solved by k single solves,
# by the batched solve isolve(A, B) (CG and BiCGSTAB) and, for CG, by block CG
# (block = TRUE), with the preconditioner set up once for every route. For
# each problem, k and thread count it reports the wall time against the k
# single solves, the iterations, the workspace of the batch, and the bytes
# moved per column per iteration (a model: the matrices each iteration
# streams, shared by the k columns, plus each column's vectors) against the
# machine's measured bandwidth.
#
#   Rscript bench/many-rhs.R [scale] [k ...]
#
# scale 1 (the default) runs the full problems: 2D Poisson 1000^2 and 3D
# Poisson 100^3 (cg + "amg", and cg + "jacobi" in 3D) and the 2D upwind
# convection-diffusion 1000^2 (bicgstab + "amg"), at k = 1, 8, 32, 128.
# A scale s < 1 shrinks every grid side by s, and the k given replace the
# default ones, for a machine that cannot hold or time the full runs.
# Threads: 8 and 1, side by side (MANY_RHS_THREADS="4,1" for others).
# Every line reports the machine's load.
# The environment variable MANY_RHS_ONLY, a regular expression, keeps the
# problems whose "name method+precond" it matches; MANY_RHS_PRECISION
# ("double" or "single") sets the precision of every "amg".
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))), "common.R"))

args <- commandArgs(TRUE)
scale <- if (length(args) >= 1L) as.numeric(args[1L]) else 1
ks <- if (length(args) >= 2L) as.integer(args[-1L]) else c(1L, 8L, 32L, 128L)
threads <- c(8L, 1L)
# MANY_RHS_THREADS, say "4" or "4,1", replaces the thread counts
if (nzchar(Sys.getenv("MANY_RHS_THREADS")))
  threads <- as.integer(strsplit(Sys.getenv("MANY_RHS_THREADS"), ",")[[1L]])
tol <- 1e-8

poisson3d <- function(m) {
  T <- bandSparse(m, k = c(-1, 0, 1), diagonals = list(rep(-1, m - 1), rep(2, m), rep(-1, m - 1)))
  I <- Diagonal(m)
  as(kronecker(kronecker(I, I), T) + kronecker(kronecker(I, T), I) + kronecker(kronecker(T, I), I),
     "generalMatrix")
}

side <- function(m) max(10L, as.integer(round(m * scale)))
problems <- list(
  list(name = sprintf("poisson2d %d^2", side(1000)), A = function() poisson2d(side(1000)),
       method = "cg", precond = "amg"),
  list(name = sprintf("poisson3d %d^3", side(100)), A = function() poisson3d(side(100)),
       method = "cg", precond = "amg"),
  list(name = sprintf("poisson3d %d^3", side(100)), A = function() poisson3d(side(100)),
       method = "cg", precond = "jacobi"),
  list(name = sprintf("convdiff2d %d^2", side(1000)), A = function() convdiff2d(side(1000)),
       method = "bicgstab", precond = "amg")
)

load_now <- function() {
  up <- tryCatch(readLines("/proc/loadavg", n = 1L), error = function(e) NA_character_)
  strsplit(up, " ")[[1L]][1L]
}

# The bytes one iteration streams for all columns together (the matrices:
# 12 bytes per stored entry and 4 per row; the multigrid's levels twice per
# cycle, its prolongations about as much again) and for each column (its
# vectors: about 14 reads and writes of n doubles for CG, 22 for BiCGSTAB,
# which applies A and M twice; 4 more per level visit of the multigrid).
model_bytes <- function(A, method, pre) {
  n <- nrow(A)
  matrix_bytes <- 12 * length(A@x) + 4 * n
  applications <- if (method == "bicgstab") 2 else 1
  shared <- applications * matrix_bytes
  vectors <- if (method == "bicgstab") 22 else 14
  per_column <- vectors * 8 * n
  if (pre$type == "amg") {
    levels <- pre$levels
    shared <- shared + applications * 2 * 2 * sum(12 * levels$nonzeros + 4 * levels$rows)
    per_column <- per_column + applications * 4 * 8 * sum(levels$rows)
  } else if (pre$type == "jacobi") {
    shared <- shared + 8 * n
  }
  c(shared = shared, per_column = per_column)
}

report <- function(problem, route, k, t, seconds, fit, single_seconds, bytes, bandwidth, workspace) {
  iters <- fit$iter
  # (single solves share nothing between their columns)
  per_col_iter <- bytes[["shared"]] / (if (route %in% c("singles", "columns")) 1 else k) +
    bytes[["per_column"]]
  achieved <- per_col_iter * sum(iters) / seconds
  cat(sprintf("%-18s %-12s %-8s k=%3d threads=%d  %8.2f s  x%5.2f of singles  iters %5d-%5d (sum %6d)  workspace %7.1f MB  %5.1f MB/col/iter  %5.1f GB/s of %5.1f  conv %d/%d  load %s\n",
              problem$name, paste(problem$method, problem$precond, sep = "+"), route, k, t, seconds,
              seconds / single_seconds, min(iters), max(iters), sum(iters), workspace / 1e6,
              per_col_iter / 1e6, achieved / 1e9, bandwidth / 1e9, sum(fit$converged), k, load_now()))
}

cat("many-rhs: scale", scale, " k", ks, " tol", tol, " cores", parallel::detectCores(), "\n")
bandwidth <- setNames(vapply(threads, function(t) triad_bytes_per_second(5e7, t, 5), numeric(1)), threads)
cat(sprintf("measured triad bandwidth: %s GB/s at %s threads (load %s)\n",
            paste(round(bandwidth / 1e9, 1), collapse = " / "), paste(threads, collapse = " / "), load_now()))

only <- Sys.getenv("MANY_RHS_ONLY")
for (problem in problems) {
  if (nzchar(only) && !grepl(only, paste(problem$name, paste(problem$method, problem$precond, sep = "+"))))
    next
  A <- problem$A()
  n <- nrow(A)
  precision <- Sys.getenv("MANY_RHS_PRECISION")
  pre <- if (problem$precond == "amg" && nzchar(precision))
    preconditioner(A, "amg", precision = precision, threads = max(threads))
  else preconditioner(A, problem$precond, threads = max(threads))
  bytes <- model_bytes(A, problem$method, pre)
  cat(sprintf("\n%s: n = %d, %s%s set up once in %.2f s\n", problem$name, n, problem$precond,
              if (pre$type == "amg") paste0(" (", if (pre$figures$single == 1) "single" else "double", ")") else "",
              pre$setup_time))
  for (k in ks) {
    set.seed(k)
    B <- matrix(rnorm(n * k), n, k)
    vectors <- if (problem$method == "cg") 5 else 10
    for (t in threads) {
      run <- function(b, ...) suppressWarnings(isolve(A, b, problem$method, precond = pre, tol = tol,
                                                      threads = t, ...))
      single <- system.time(fits <- lapply(seq_len(k), function(j) run(B[, j])))[["elapsed"]]
      combined <- list(iter = vapply(fits, `[[`, integer(1), "iter"),
                       converged = vapply(fits, `[[`, logical(1), "converged"))
      report(problem, "singles", k, t, single, combined, single, bytes, bandwidth[[as.character(t)]], 0)
      if (k == 1L) next
      batched <- system.time(fit <- run(B))[["elapsed"]]
      # (a method without a batched solve takes the columns one after another)
      route <- if (problem$method %in% c("cg", "bicgstab")) "batched" else "columns"
      report(problem, route, k, t, batched, fit, single, bytes, bandwidth[[as.character(t)]],
             if (route == "batched") vectors * 8 * n * k else 0)
      if (problem$method == "cg") {
        block <- system.time(fit <- run(B, block = TRUE))[["elapsed"]]
        report(problem, "block", k, t, block, fit, single, bytes, bandwidth[[as.character(t)]], 8 * 8 * n * k)
      }
    }
    rm(B)
    invisible(gc())
  }
}
