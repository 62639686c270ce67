# Armadillo prints its warnings ("warning: solve(): system is singular ...")
# on R's message stream, where suppressWarnings() cannot reach them and a
# singular system repeats them once per pass. isolve() diverts the message
# stream around each native call, counts those lines and turns them into
# one R warning per call; any other line is passed on unchanged, and an
# error of the native call reaches the caller after the stream is back.

native_log <- function() {
  seen <- character(0)
  # the diverted stream while a native call runs, NULL otherwise
  diverted <- NULL
  release <- function(previous) {
    if (previous == 2L) sink(type = "message") else sink(getConnection(previous), type = "message")
  }
  capture <- function(expr) {
    lines <- character(0)
    con <- textConnection("lines", "w", local = TRUE)
    previous <- sink.number(type = "message")
    sink(con, type = "message")
    diverted <<- list(con = con, previous = previous)
    restored <- FALSE
    restore <- function() {
      if (restored) return()
      restored <<- TRUE
      diverted <<- NULL
      release(previous)
      close(con)
      lines <- lines[nzchar(lines)]
      warn <- grepl("^warning: ", lines)
      seen <<- c(seen, sub("^warning: ", "", lines[warn]))
      if (any(!warn))
        cat(lines[!warn], sep = "\n",
            file = if (previous == 2L) stderr() else getConnection(previous))
    }
    on.exit(restore())
    value <- tryCatch(expr, error = function(e) e)
    restore()
    if (inherits(value, "error")) stop(value)
    value
  }
  # f as the native loop calls it back: the user's R code (a callback, a
  # function A or precond) writes its messages to the stream as it runs
  outside <- function(f) {
    if (!is.function(f)) return(f)
    force(f)
    function(...) {
      inside <- diverted
      if (is.null(inside)) return(f(...))
      release(inside$previous)
      on.exit(sink(inside$con, type = "message"))
      f(...)
    }
  }
  list(capture = capture, outside = outside, seen = function() seen)
}

# The one warning for everything the native calls of a solve printed: the
# most frequent message (messages that differ only in a reported condition
# number count as one) with its count.
warn_native <- function(log) {
  seen <- log$seen()
  if (length(seen) == 0L) return(invisible())
  kinds <- sub(" \\(rcond: [^)]*\\)", "", seen)
  counts <- sort(table(kinds), decreasing = TRUE)
  top <- names(counts)[1L]
  times <- function(k) if (k == 1L) "once" else paste0(format(k, big.mark = ","), " times")
  others <- if (length(counts) > 1L)
    paste0("; and ", sum(counts[-1L]), " other warning", if (sum(counts[-1L]) > 1L) "s",
           " such as \"", names(counts)[2L], "\"")
  warning("the native solver warned: \"", top, "\" (", times(counts[[1L]]), ")", others,
          call. = FALSE)
}
