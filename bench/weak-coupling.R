# The set-up of "amg" on weakly coupled matrices against a 2D Poisson of
# the same order: a random sparse SPD matrix with ten couplings of -0.01 per
# row (symmetrised: about twenty of -0.005) on a unit diagonal, which has no
# strong connection for aggregation, and whose couplings are all equally
# strong for classical strength; and a diagonal matrix. Each coarsening's
# set-up seconds (best of `trials`), its ratio to the Poisson set-up of the
# same coarsening (in elapsed seconds, and in the CPU seconds of the
# process, which a loaded machine disturbs less at one thread), the memory
# of the hierarchy over object.size(A), the levels and the CG iterations
# to 1e-8.
# Run: Rscript bench/weak-coupling.R [threads] [n...]   (default 4; 20000 1e6)
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))), "common.R"))

args <- commandArgs(TRUE)
threads <- if (length(args) >= 1L) as.integer(args[1]) else 4L
sizes <- if (length(args) >= 2L) as.numeric(args[-1]) else c(2e4, 1e6)
trials <- as.integer(Sys.getenv("ITROVAX_BENCH_TRIALS", "3"))

weakly_coupled <- function(n, seed = 3) {
  set.seed(seed)
  i <- rep(seq_len(n), each = 10)
  j <- sample.int(n, 10 * n, replace = TRUE)
  W <- sparseMatrix(i[i != j], j[i != j], x = -0.01, dims = c(n, n))
  as((W + t(W)) / 2 + Diagonal(n), "generalMatrix")
}

setup_of <- function(A, options) {
  runs <- lapply(seq_len(trials), function(k) {
    gc()
    time <- system.time(pc <- suppressWarnings(
      do.call(preconditioner, c(list(A, "amg", threads = threads), options))))
    list(seconds = time[["elapsed"]], cpu = time[["user.self"]] + time[["sys.self"]], pc = pc)
  })
  best <- runs[[which.min(vapply(runs, `[[`, 0, "seconds"))]]
  best
}

coarsenings <- list(aggregation = list(coarsening = "aggregation"), classical = list(coarsening = "classical"),
                    rs = list(coarsening = "rs"), auto = list())
cat("threads", threads, "  load before:", system("uptime", intern = TRUE), "\n")
for (n in sizes) {
  m <- round(sqrt(n))
  matrices <- list(poisson = poisson2d(m), weak = weakly_coupled(n),
                   diagonal = as(Diagonal(n, x = 1 + seq_len(n) / n), "generalMatrix"))
  rows <- list()
  for (coarsening in names(coarsenings)) {
    base <- NA
    for (name in names(matrices)) {
      A <- matrices[[name]]
      r <- setup_of(A, coarsenings[[coarsening]])
      if (name == "poisson") base <- c(r$seconds, r$cpu)
      set.seed(1)
      b <- rnorm(nrow(A))
      fit <- isolve(A, b, "cg", precond = r$pc, tol = 1e-8, threads = threads)
      rows[[length(rows) + 1L]] <- data.frame(
        coarsening = coarsening, matrix = name, n = nrow(A), nnz = length(A@x), setup = r$seconds,
        vs_poisson = r$seconds / base[1], cpu = r$cpu, cpu_vs_poisson = r$cpu / base[2], memory_over_A = r$pc$memory / as.numeric(object.size(A)),
        levels = nrow(r$pc$levels), iter = fit$iter)
    }
  }
  cat(sprintf("\nn = %g   load: %s\n", n, system("uptime", intern = TRUE)))
  print(format(do.call(rbind, rows), digits = 3), row.names = FALSE)
}
cat("\nload after:", system("uptime", intern = TRUE), "\n")
