# The per-call overhead of the R front door on 2D Poisson with 10^6
# unknowns: isolve(A, b, "cg", precond = "jacobi", maxiter = 1) at 1, 4 and
# 8 threads -- the checks, the conversion of A to rows, the Jacobi set-up,
# the start residual, one pass and the certificate. Target: 0.08 s at 8
# threads. Median and best of 10 calls; the load average is printed beside.
# Run: Rscript bench/overhead.R   (with the package installed)
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))), "common.R"))

load <- function() paste(scan("/proc/loadavg", what = "", n = 3, quiet = TRUE), collapse = " ")
A <- poisson2d(1000)
b <- rep(1, nrow(A))
cat(sprintf("load average before: %s\n", load()))
for (threads in intersect(c(1L, 4L, 8L), seq_len(Itrovax:::native_cores()))) {
  times <- vapply(1:10, function(i) system.time(
    suppressWarnings(isolve(A, b, "cg", precond = "jacobi", maxiter = 1, threads = threads)))[["elapsed"]],
    numeric(1))
  cat(sprintf("%d threads: median %.3f s, best %.3f s\n", threads, median(times), min(times)))
}
cat(sprintf("load average after: %s\n", load()))
