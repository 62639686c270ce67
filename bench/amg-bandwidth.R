# The solve phase of cg + "amg" against the machine's memory bandwidth: the
# bytes one V-cycle and one CG iteration must move, counted from the
# hierarchy, divided by STREAM's triad bandwidth at the same thread count,
# against the measured seconds per CG iteration (the difference of a short
# and a long run with tol = 1e-30, so that neither the per-call set-up nor the
# preconditioner's build counts). Both precisions of the cycle.
#
# The count, for the default route on Poisson (aggregation, one SPAI(0)
# sweep before and after): a matrix moves 4 bytes per index and per row
# offset and 8 (double) or 4 (float) per value; a vector pass moves n
# entries of 8 or 4 bytes, a write counted once, as the triad counts it.
# Each level but the coarsest reads its A and P twice (the first sweep fused
# with the restriction, then the prolongation and the fused second sweep),
# 9 passes of its vectors (b, w; x; then x, t; t, w, b, x) and 4 of the
# coarse vector (the windows written and summed, y written, y read). The
# single-precision cycle adds the conversions of r in and z out (8 + 4
# bytes per entry each way). CG adds one product with A and 11 vector
# passes (p = z + beta p; q = A p with p'q; x, r and r'r; the cycle forms
# r'z in its last pass over the finest level). The
# coarsest level's direct solve is left out: under 3,000 rows, it moves
# little.
#
# Run: Rscript bench/amg-bandwidth.R [threads] [problems...]
#   threads: comma-separated counts, default 1,4; problems: poisson2d
#   (1000^2) and poisson3d (100^3), both by default. For 8 threads, run it
#   when nothing else runs on the machine:
#   Rscript bench/amg-bandwidth.R 8
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))), "common.R"))

args <- commandArgs(TRUE)
counts <- if (length(args)) as.integer(strsplit(args[1], ",")[[1]]) else c(1L, 4L)
chosen <- if (length(args) > 1L) args[-1] else c("poisson2d", "poisson3d")

poisson3d <- function(m) {
  T <- bandSparse(m, k = c(-1, 0, 1), diagonals = list(rep(-1, m - 1), rep(2, m), rep(-1, m - 1)))
  I <- Diagonal(m)
  as(kronecker(kronecker(I, I), T) + kronecker(kronecker(I, T), I) + kronecker(kronecker(T, I), I),
     "generalMatrix")
}
problems <- list(poisson2d = function() poisson2d(1000), poisson3d = function() poisson3d(100))[chosen]

# The bytes of one V-cycle of pc, level by level.
cycle_bytes <- function(pc) {
  single <- identical(pc$figures$single, 1)
  v <- if (single) 4 else 8
  rows <- pc$levels$rows
  entries <- pc$levels$nonzeros
  L <- length(rows)
  total <- if (single) 24 * rows[1] else 0
  for (l in seq_len(L - 1)) {
    P <- Itrovax:::amg_level_matrices(pc$pointer, l)$P
    a <- if (l == 1 || !single) 8 else 4
    matrix_A <- entries[l] * (a + 4) + 4 * (rows[l] + 1)
    matrix_P <- length(P@x) * (v + 4) + 4 * (rows[l] + 1)
    total <- total + 2 * matrix_A + 2 * matrix_P + 9 * rows[l] * v + 4 * rows[l + 1] * v
  }
  total
}

cg_bytes <- function(A, pc) {
  n <- nrow(A)
  12 * length(A@x) + 4 * (n + 1) + 11 * 8 * n + cycle_bytes(pc)
}

cat("amg-bandwidth: threads", counts, " cores", parallel::detectCores(), "\n")
cat("load before:", system("uptime", intern = TRUE), "\n")
bandwidth <- setNames(vapply(counts, function(t) triad_bytes_per_second(5e7, t, 10), numeric(1)), counts)
cat(sprintf("triad bandwidth: %s GB/s at %s threads\n", paste(round(bandwidth / 1e9, 1), collapse = " / "),
            paste(counts, collapse = " / ")))

for (name in names(problems)) {
  A <- problems[[name]]()
  set.seed(1)
  b <- rnorm(nrow(A))
  cat(sprintf("\n%s: n = %d, %d stored entries   load: %s\n", name, nrow(A), length(A@x),
              system("uptime", intern = TRUE)))
  for (precision in c("double", "single")) {
    # (a build from before precision = "single" measures its double cycle only)
    extra <- if (precision == "single") list(precision = "single") else list()
    pc <- tryCatch(do.call(preconditioner, c(list(A, "amg", threads = max(counts)), extra)),
                   error = function(e) NULL)
    if (is.null(pc)) next
    iters <- isolve(A, b, "cg", precond = pc, tol = 1e-8, threads = max(counts))$iter
    cycle <- cycle_bytes(pc)
    bytes <- cg_bytes(A, pc)
    for (t in counts) {
      run <- function(k) isolve(A, b, "cg", precond = pc, tol = 1e-30, maxiter = k, threads = t)
      seconds <- suppressWarnings(marginal_seconds_per_pass(run, 5, 25, trials = 3))
      bound <- bytes / bandwidth[[as.character(t)]]
      cat(sprintf(paste("  %-6s threads %2d: V-cycle %6.1f MB, CG iteration %6.1f MB; bound %6.2f ms,",
                        "measured %6.2f ms per iteration (%4.2f x bound, %5.1f GB/s); %d iterations",
                        "to 1e-8, solve %5.3f s; memory %5.1f MB; load %s\n"),
                  precision, t, cycle / 1e6, bytes / 1e6, 1e3 * bound, 1e3 * seconds, seconds / bound,
                  bytes / seconds / 1e9, iters, iters * seconds, pc$memory / 1e6,
                  strsplit(readLines("/proc/loadavg", n = 1L), " ")[[1]][1]))
    }
  }
}
cat("\nload after:", system("uptime", intern = TRUE), "\n")
