# The per-call overhead of the R front door on 2D Poisson with 10^6
# unknowns: isolve(A, b, "cg", precond = "jacobi", maxiter = 1) at 1, 4 and
# 8 threads -- the checks, the conversion of A to rows, the Jacobi set-up,
# the start residual, one pass and the certificate. Target: 0.08 s at 8
# threads. Median and best of 10 calls; the load average is printed beside.
# Then the same call with a prebuilt "amg" preconditioner, which lends the
# solve its rows of A: the whole call and its native part (the seconds that
# the profiler finds inside the package's compiled entry points). Target:
# 0.06 s in all and 0.03 s native at 8 threads.
# Run: Rscript bench/overhead.R   (with the package installed)
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))), "common.R"))

load <- function() paste(scan("/proc/loadavg", what = "", n = 3, quiet = TRUE), collapse = " ")
A <- poisson2d(1000)
b <- rep(1, nrow(A))
thread_counts <- intersect(c(1L, 4L, 8L), seq_len(Itrovax:::native_cores()))
cat(sprintf("load average before: %s\n", load()))
for (threads in thread_counts) {
  times <- vapply(1:10, function(i) system.time(
    suppressWarnings(isolve(A, b, "cg", precond = "jacobi", maxiter = 1, threads = threads)))[["elapsed"]],
    numeric(1))
  cat(sprintf("%d threads: median %.3f s, best %.3f s\n", threads, median(times), min(times)))
}

# the compiled entry points are the functions of the namespace that .Call a routine
native_names <- Filter(function(f) {
  g <- get(f, envir = asNamespace("Itrovax"))
  is.function(g) && any(grepl(".Call", deparse(body(g)), fixed = TRUE))
}, ls(asNamespace("Itrovax"), all.names = TRUE))
cat(sprintf("prebuilt \"amg\", load average: %s\n", load()))
for (threads in thread_counts) {
  pc <- preconditioner(A, "amg", threads = threads)
  one <- function() suppressWarnings(isolve(A, b, "cg", precond = pc, maxiter = 1, threads = threads))
  times <- vapply(1:10, function(i) system.time(one())[["elapsed"]], numeric(1))
  profile <- tempfile()
  Rprof(profile, interval = 0.001)
  for (i in 1:30) one()
  Rprof(NULL)
  self <- summaryRprof(profile)$by.self
  native <- sum(self[rownames(self) %in% sprintf("\"%s\"", native_names), "self.time"]) / 30
  cat(sprintf("%d threads: median %.3f s, best %.3f s; native %.3f s of a call (profiled)\n",
              threads, median(times), min(times), native))
}
cat(sprintf("load average after: %s\n", load()))
