# Threads on a loaded machine. The benchmark loads every core itself with a
# busy loop (one forked R process per core, always stopped on the way out,
# on error or interrupt as well), then times CG + Jacobi for a fixed number
# of passes from the R front door at the default thread count and at one
# thread, timed in turn within each trial, on 2D Poisson systems from 22,500 to 10^6 unknowns. The default
# must never be more than 1.5 times slower than one thread. A fixed count
# of 8 threads under the same load is shown beside them for comparison.
# The load average and the running threads are printed with the figures.
# Run: Rscript bench/loaded.R   (with the package installed)
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))), "common.R"))

load <- function() paste(scan("/proc/loadavg", what = "", n = 3, quiet = TRUE), collapse = " ")
cores <- Itrovax:::native_cores()
# the default count, not one set by the environment or an option
Sys.unsetenv("ITROVAX_NUM_THREADS")
options(Itrovax.threads = NULL)

passes <- 200L
sizes <- c(150L, 300L, 1000L)
trials <- 7L

# Busy loops on every core, stopped (and reaped) by stop_busy().
start_busy <- function(count) {
  lapply(seq_len(count), function(i) parallel::mcparallel({
    repeat NULL
  }, silent = TRUE))
}
stop_busy <- function(jobs) {
  if (length(jobs) == 0L) return(invisible())
  pids <- vapply(jobs, function(job) job$pid, integer(1))
  tools::pskill(pids, tools::SIGKILL)
  invisible(suppressWarnings(parallel::mccollect(jobs, wait = TRUE)))
}

solve_once <- function(A, b, threads) {
  time <- system.time(fit <- suppressWarnings(isolve(A, b, "cg", precond = "jacobi", tol = 1e-300,
                                                     maxiter = passes, threads = threads)))
  list(time = time[["elapsed"]], threads = fit$parameters$threads, x = fit$x)
}

# The settings are timed in turn within each trial, so that all of them see
# the same spells of load; the median of the trials is reported.
time_settings <- function(A, b, settings) {
  runs <- lapply(seq_len(trials), function(i) lapply(settings, function(threads) solve_once(A, b, threads)))
  lapply(seq_along(settings), function(k) {
    mine <- lapply(runs, `[[`, k)
    list(time = median(vapply(mine, `[[`, numeric(1), "time")), threads = mine[[1]]$threads,
         x = mine[[1]]$x)
  })
}

cat(sprintf("cores: %d; load average before: %s\n", cores, load()))
systems <- lapply(sizes, function(m) poisson2d(m))
jobs <- list()
rows <- list()
local({
  on.exit(stop_busy(jobs), add = TRUE)
  jobs <<- start_busy(cores)
  Sys.sleep(2)
  cat(sprintf("%d busy loops started; running threads now: %d\n", length(jobs),
              Itrovax:::native_running_threads()))
  for (k in seq_along(sizes)) {
    A <- systems[[k]]
    b <- rep(1, nrow(A))
    timed <- time_settings(A, b, list(1L, NULL, min(8L, cores)))
    one <- timed[[1]]
    default <- timed[[2]]
    eight <- timed[[3]]
    same <- identical(one$x, default$x) && identical(one$x, eight$x)
    rows[[k]] <<- data.frame(n = nrow(A), one = one$time, default = default$time,
                             default_threads = default$threads, eight = eight$time,
                             eight_threads = eight$threads, ratio = default$time / one$time,
                             identical = same)
  }
  cat(sprintf("load average under load: %s\n", load()))
})
cat(sprintf("busy loops stopped; load average after: %s\n", load()))
table <- do.call(rbind, rows)
cat(sprintf("\nCG + Jacobi, %d passes, median of %d, seconds (threads used in brackets)\n", passes, trials))
cat(sprintf("%9s %9s %14s %14s %16s %10s\n", "n", "1 thread", "default", "8 threads", "default / one", "identical"))
for (i in seq_len(nrow(table)))
  with(table[i, ], cat(sprintf("%9d %9.3f %9.3f [%2d] %9.3f [%2d] %16.2f %10s\n", n, one, default,
                               default_threads, eight, eight_threads, ratio, identical)))
ok <- all(table$ratio <= 1.5) && all(table$identical)
cat(sprintf("\ndefault never slower than one thread by more than 1.5x, results identical: %s\n",
            if (ok) "yes" else "NO"))
