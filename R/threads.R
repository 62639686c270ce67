# The number of threads of the native kernels. Every reduction sums fixed
# blocks of a vector in a fixed order, so a solve gives the same x, iter,
# flag and history at any count; only the time changes.

# A count given as an argument, option or (read as a number) environment
# variable: a single whole number >= 1.
parse_threads <- function(value, what) {
  if (!is.numeric(value) || length(value) != 1L || is.na(value) || !is.finite(value) ||
      value < 1 || value != round(value))
    fail(what, " must be a single whole number >= 1")
  value
}

# The limit that OpenMP itself would honour: OMP_THREAD_LIMIT when it is a
# positive whole number, otherwise none.
thread_limit <- function() {
  limit <- suppressWarnings(as.numeric(Sys.getenv("OMP_THREAD_LIMIT", "")))
  if (length(limit) == 1L && !is.na(limit) && limit >= 1 && limit == round(limit)) limit else Inf
}

# The default count: half the cores available to this process, cut to the
# cores that the threads running on the machine now leave idle (this
# process counts as one of them), at least one. On a loaded machine a
# thread beyond the idle cores is descheduled and the others wait for it at
# every barrier.
default_threads <- function(cores, running = native_running_threads()) {
  wanted <- max(1, cores %/% 2)
  if (is.na(running)) return(wanted)
  max(1, min(wanted, cores - (running - 1)))
}

# The thread count for a call: the argument, else options(Itrovax.threads),
# else the environment variable ITROVAX_NUM_THREADS, else the default above;
# always capped by OMP_THREAD_LIMIT and by the cores. Without OpenMP the
# count is 1. The kernels use fewer where a region is too small to feed
# them all (see used_threads()).
resolve_threads <- function(threads = NULL) {
  cores <- native_cores()
  option <- getOption("Itrovax.threads")
  env <- Sys.getenv("ITROVAX_NUM_THREADS", "")
  wanted <- if (!is.null(threads)) parse_threads(threads, "'threads'")
            else if (!is.null(option)) parse_threads(option, "option 'Itrovax.threads'")
            else if (nzchar(env)) parse_threads(suppressWarnings(as.numeric(trimws(env))),
                                          paste0("environment variable ITROVAX_NUM_THREADS (\"",
                                                 env, "\")"))
            else default_threads(cores)
  as.integer(min(wanted, thread_limit(), cores))
}

# Sets the native thread count for the rest of the calling function: the
# previous count is restored when that function exits, by error or
# interrupt as well. Returns the count set.
local_threads <- function(threads, envir = parent.frame()) {
  previous <- native_threads(threads)
  do.call(on.exit, list(call("native_threads", previous), add = TRUE), envir = envir)
  threads
}

# The threads the vector kernels of a system of order n actually run on at
# the current count: the count, cut to what n entries can feed.
used_threads <- function(n) native_region_threads(as.double(n))
