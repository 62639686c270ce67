# One pass of sparse BiCG, CGS and BiCGSTAB with a diagonal preconditioner on
# the 2D convection-diffusion matrix with 10^6 unknowns, against the
# reference row-wise product timed in the same run.
# A pass is timed as the difference between runs of `long` and `short`
# passes, which leaves out the once-per-call set-up (start residual, the
# transpose of A, the preconditioner analysis). On a shared machine each
# figure is the best of several interleaved rounds.
# Run: Rscript bench/bicg.R   (with the package installed)
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))), "common.R"))
m <- 1000
A <- convdiff2d(m)
n <- nrow(A)
b <- Matrix(1, n, 1, sparse = TRUE)
M <- as(Diagonal(x = diag(A)), "CsparseMatrix")
short <- 5L
long <- 105L
rounds <- 4
methods <- c("bicg", "cgs", "bicgstab")
ref <- Inf
best <- matrix(Inf, 2, length(methods), dimnames = list(c("short", "long"), methods))
elapsed <- function(entry, k) {
  t <- system.time(res <- .Call(entry, A, b, numeric(n), 0, k, M, PACKAGE = "Itrovax"))[["elapsed"]]
  stopifnot(res$iter == k)
  t
}
for (round in seq_len(rounds)) {
  for (method in methods) {
    entry <- paste0("_Itrovax_single_", method, "_sparse")
    ref <- min(ref, reference_product_seconds(A, reps = 10))
    best["short", method] <- min(best["short", method], elapsed(entry, short))
    best["long", method] <- min(best["long", method], elapsed(entry, long))
  }
}
report("reference product", ref, ref)
for (method in methods) {
  pass <- (best["long", method] - best["short", method]) / (long - short)
  report(paste(method, "pass (diagonal M)"), pass, ref)
  setup <- best["short", method] - short * pass
  cat(sprintf("%-28s %9.3f ms once per call\n", paste(method, "set-up"), 1e3 * setup))
}
