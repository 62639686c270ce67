# The stopping rules of isolve() beyond tol and maxiter -- the absolute
# tolerance, the time limit, stagnation and the user's callback -- and what
# a solve shows while it runs (trace lines, progress bar). The native loops
# receive them as a control list; they report the rule that stopped them in
# the attribute "stop_reason" of their result.

# The statuses of the rules that end a solve early (an interrupt has its own,
# "interrupted").
stop_statuses <- c(time_limit = "time limit reached", stagnation = "stagnated: the method might still converge",
                   divergence = "diverged", callback = "stopped by callback")

# The rules that end every remaining right-hand side too, as an interrupt
# does; stagnation ends only its own.
stops_all_columns <- c("time_limit", "callback")

check_flag <- function(x, name) {
  if (!is.logical(x) || length(x) != 1L || is.na(x))
    fail("'", name, "' must be TRUE or FALSE")
  x
}

# The checked rules of one isolve() call. progress = NULL shows the bar in an
# interactive session once a solve has run for 2 seconds.
check_stopping <- function(atol, time_limit, stagnation, callback, callback_every, verbose,
                           trace_every, progress) {
  if (!is.numeric(atol) || length(atol) != 1L || !is.finite(atol) || atol < 0)
    fail("'atol' must be a single finite non-negative number")
  atol <- as.double(atol)
  time_limit <- check_nonnegative(time_limit, "time_limit")
  stagnation <- check_flag(stagnation, "stagnation")
  if (!is.null(callback) && !is.function(callback))
    fail("'callback' must be a function(iter, residual) or NULL")
  if (is.function(callback) && !takes_two_arguments(callback))
    fail("'callback' must be a function(iter, residual), called with the iteration and the ",
         "residual; the one given is function(", paste(names(formals(callback)), collapse = ", "),
         ")")
  callback_every <- check_whole(callback_every, "callback_every")
  verbose <- check_flag(verbose, "verbose")
  if (!is.null(trace_every)) trace_every <- check_whole(trace_every, "trace_every")
  progress <- if (is.null(progress)) {
    if (interactive()) 2L else 0L
  } else as.integer(check_flag(progress, "progress"))
  list(atol = atol, time_limit = time_limit, stagnation = stagnation, callback = callback,
       callback_every = callback_every, verbose = verbose,
       trace_every = if (is.null(trace_every)) 0L else trace_every, progress = progress,
       started = proc.time()[["elapsed"]])
}

# A solve has converged when ||b - A x|| <= max(tol ||b||, atol), with
# ||b|| taken as 1 when b = 0. As a tolerance on ||b - A x|| / ||b||, the
# measure the rest of isolve() works in, that is max(tol, atol / ||b||).
effective_tol <- function(tol, atol, b, bnorm = norm2(b)) {
  max(tol, atol / (if (bnorm > 0) bnorm else 1))
}

# The control list of one native solve: the time limit and the seconds
# already spent of it, the iterations done before it so that the callback
# and the trace count on, and the residual (||b - A x|| / ||b||) the
# progress bar starts from, so that a restart goes on with the bar and the
# clock of the solve it continues.
native_control <- function(stopping, done = 0L, from = NULL, to = NULL, shown = 0) {
  if (is.null(stopping)) return(NULL)
  list(time_limit = stopping$time_limit,
       elapsed = proc.time()[["elapsed"]] - stopping$started,
       stagnation = stopping$stagnation,
       callback = stopping$callback, callback_every = stopping$callback_every,
       verbose = stopping$verbose, trace_every = stopping$trace_every,
       progress = stopping$progress, iteration_offset = as.double(done), bar_from = from,
       bar_to = to, bar_done = shown)
}

# The progress bar of a solve that started at the relative residual `from`
# and aims at `to`: the fraction of the way on a logarithmic scale that the
# residuals seen (the measure of each iteration, and the certified residual
# of each restart) have come, never less than `before`, which the bar
# already showed. The native bar draws the same fraction.
progress_fraction <- function(from, to, seen, before = 0) {
  seen <- seen[!is.na(seen)]
  if (length(seen) == 0L) return(before)
  native_progress(from, to, min(seen), before)
}

# The rule that stopped a native solve early, NULL when none did.
stop_reason <- function(res) {
  reason <- attr(res, "stop_reason")
  if (is.null(reason) || !nzchar(reason)) NULL else reason
}

# The time limit is spent before a solve starts.
out_of_time <- function(stopping) {
  !is.null(stopping) && proc.time()[["elapsed"]] - stopping$started >= stopping$time_limit
}

# The one warning of a solve that the time limit or the callback ended (the
# right-hand sides after it were not started); FALSE when neither did.
warn_stopped <- function(fit, what) {
  status <- intersect(fit$status, stop_statuses[stops_all_columns])
  if (length(status) == 0L) return(FALSE)
  # the iterations are those of the column stopped: a batch stops all its
  # active columns at once, and their sum would read as one column's count
  stopped <- which(fit$status == status[1L])
  j <- stopped[1L]
  k <- length(fit$status)
  where <- if (k == 1L) ""
           else if (length(stopped) == 1L) paste0(" (right-hand side ", j, " of ", k, ")")
           else paste0(" (", length(stopped), " of the ", k, " right-hand sides, the first ", j, ")")
  warning(what, " did not converge: ", status[1L], " after ",
          describe_iterations(fit$iter[j], NULL), where,
          " at relative residual ", format(fit$true_residual[j], digits = 3), "; 'x' holds ",
          "the iterate reached so far", call. = FALSE)
  TRUE
}

# The user's R code that a native solve calls back -- the callback, a
# function A or At, a function precond -- as the solve passes it on. It runs
# with the message stream as the user left it, not diverted as around the
# native linear algebra; and an interrupt that lands while it runs ends the
# solve with its iterate, as one in the native loop does, and marked() makes
# the result say "interrupted". The callback then asks the loop to stop; a
# product runs to its end first (see resumed()).
called_back <- function(A, args, control, log) {
  state <- interrupt_state()
  held <- function(f) resumed(f, state)
  if (is.function(A)) {
    f <- log$outside(held(A))
    attributes(f) <- attributes(A)
    attr(f, "transpose") <- log$outside(held(attr(A, "transpose")))
    A <- f
  }
  if (is.function(args$precond)) args$precond <- log$outside(held(args$precond))
  callback <- control$callback
  if (is.function(callback)) {
    control$callback <- log$outside(function(iter, residual) {
      tryCatch(callback(iter, residual), interrupt = function(e) {
        state$interrupted <- TRUE
        FALSE
      })
    })
  }
  marked <- function(res) {
    force(res)
    if (state$interrupted) {
      attr(res, "interrupted") <- TRUE
      attr(res, "stop_reason") <- NULL
    }
    res
  }
  list(A = A, args = args, control = control, marked = marked)
}

# Whether the user's code of one solve has met an interrupt.
interrupt_state <- function() {
  state <- new.env(parent = emptyenv())
  state$interrupted <- FALSE
  state
}

# The user's product f (a function A, At or precond) as a native loop calls
# it. The first interrupt of the solve that lands while it runs is noted in
# state and resumed, by the restart "resume" that R offers for it: the
# product runs to its end, so that the pass ends on products the method can
# use and its x is an iterate the method reached, and the value comes back
# marked, which stops the native loop at its next check as a user interrupt.
# A further interrupt, or one that cannot be resumed, ends the call as usual.
resumed <- function(f, state = interrupt_state()) {
  if (!is.function(f)) return(f)
  force(f)
  force(state)
  function(v) {
    noted <- FALSE
    value <- withCallingHandlers(f(v), interrupt = function(e) {
      if (state$interrupted || is.null(findRestart("resume"))) return()
      state$interrupted <- TRUE
      noted <<- TRUE
      invokeRestart("resume")
    })
    if (noted && !is.null(value)) attr(value, "itrovax_interrupt") <- TRUE
    value
  }
}

# A function that can be called with two arguments (a primitive is taken
# on trust).
takes_two_arguments <- function(f) {
  args <- formals(f)
  if (is.primitive(f) || "..." %in% names(args)) return(TRUE)
  required <- vapply(args, function(a) identical(a, quote(expr = )), logical(1))
  length(args) >= 2L && sum(required) <= 2L
}
