fmt <- function(x) format(x, digits = 3)

describe_precond <- function(precond) {
  if (precond == "none") "" else paste0(", precond \"", precond, "\"")
}

# " (set-up 0.01 s, memory 72 kB, fill ratio 1)" for a preconditioner that
# was set up, from what the result reports of it.
describe_setup <- function(report) {
  if (is.null(report)) return("")
  rest <- shown_figures(report[!names(report) %in% c("type", "setup_time", "memory")], report$type,
                        report$coarsening)
  # (the figures and the options both name the precision)
  rest <- rest[!duplicated(names(rest))]
  if (identical(report$type, "amg") && coarsens_by_aggregation(report$coarsening, report$classical))
    rest <- rest[!names(rest) %in% classical_options]
  paste0(" (", sprintf("set-up %.3g s, memory %s", report$setup_time, format_bytes(report$memory)),
         if (length(rest) > 0L) paste0(", ", figures_text(rest)), ")")
}

# "cg", or "block cg" where the columns shared one Krylov space.
method_label <- function(x) paste0(if (isTRUE(x$block)) "block ", x$method)

# "20 iterations", or for GMRES "20 iterations in 2 cycles".
describe_iterations <- function(iter, cycles) {
  paste0(iter, if (iter == 1L) " iteration" else " iterations",
         if (!is.null(cycles)) paste0(" in ", cycles, if (cycles == 1L) " cycle" else " cycles"))
}

#' Print, summarise and plot an iterative solve
#'
#' \code{print} states the outcome in one line: the method, the outcome, the
#' iterations and the true relative residual. \code{summary} tabulates the
#' outcome of every right-hand side; \code{plot} draws the residual histories
#' on a log scale against the iteration, with the tolerance as a dashed line.
#' \code{residuals} returns \eqn{b - A x}, and \code{as.data.frame} one row
#' per right-hand side.
#'
#' @param x,object an object of class \code{"isolve"} (or
#'   \code{"summary.isolve"} for its print method).
#' @param main,xlab,ylab,col,lty,... title, axis labels, colours and line
#'   types of the plot, and further graphical parameters passed to
#'   \code{\link[graphics]{matplot}}; ignored by the other methods.
#' @param log \code{"y"} draws the iteration axis linearly, \code{"x"} (or
#'   \code{"xy"}) on a log scale, against 1 + the iteration; the residual
#'   axis is always logarithmic. \code{NULL}, the default, takes \code{"x"}
#'   when the longest curve spans more than 20 times the iterations of the
#'   shortest, so that fast runs are not squeezed against the left edge, and
#'   \code{"y"} otherwise. Up to 12 curves get colours that can be told
#'   apart, and the legend stands beside the plotting region.
#' @param name the name of an element; \code{fit$residuals} is kept as
#'   another name of \code{fit$history}.
#' @param row.names,optional as for \code{\link{as.data.frame}}.
#' @return \code{print} returns \code{x} invisibly. \code{summary} returns an
#'   object of class \code{"summary.isolve"}: a list holding the settings of
#'   the solve and \code{table}, the data frame of \code{as.data.frame}.
#'   \code{plot} returns invisibly the matrix of the plotted histories, one
#'   column per right-hand side (padded with \code{NA}), with the values
#'   drawn on the log scale in its attribute \code{"drawn"}: a residual of
#'   exactly 0 (a run that ends there, or \eqn{b = 0}) is drawn as a
#'   triangle a decade below the smallest value. For \code{"gmres"} with a
#'   preconditioner applied from the left, the line is the preconditioned
#'   residual that GMRES minimises, and a dot at its end marks the true
#'   residual, as a note on the plot says. Above 20 right-hand sides,
#'   \code{plot} draws instead the median of the histories and their range
#'   (the smallest to the largest, shaded), as its legend says, at every
#'   iteration that a history has an entry for, a column that has ended
#'   holding its last value; it then returns the matrix of the columns
#'   \code{median}, \code{min} and \code{max}, with the iterations in its
#'   attribute \code{"iteration"} (and \code{"drawn"} as above). \code{residuals}
#'   returns \eqn{b - A x}, a vector or a matrix like \code{x}.
#'   \code{as.data.frame} returns a data frame with one row per right-hand
#'   side: \code{status}, \code{converged}, \code{flag}, \code{iter},
#'   \code{cycles} (GMRES), \code{restarts}, \code{history_last} (the last
#'   history entry) and \code{true_residual}.
#' @seealso \code{\link{isolve}}
#' @examples
#' A <- diag(4, 30)
#' A[cbind(1:29, 2:30)] <- -1
#' A[cbind(2:30, 1:29)] <- -1
#' fit <- isolve(A, cbind(1, 1:30), "gs")
#' print(fit)
#' summary(fit)
#' plot(fit)
#' as.data.frame(fit)
#' max(abs(residuals(fit)))
#' @name isolve-methods
NULL

#' @rdname isolve-methods
#' @export
`$.isolve` <- function(x, name) {
  if (identical(name, "residuals")) name <- "history"
  .subset2(x, name)
}

#' @rdname isolve-methods
#' @export
print.isolve <- function(x, ...) {
  k <- length(x$converged)
  head <- paste0("isolve: ", method_label(x), describe_precond(x$precond), ", ", x$n,
                 " unknowns (", storage_kind(x), ")")
  outcome <- if (k == 1L) {
    paste0(x$status, if (x$converged) " after " else "; ",
           describe_iterations(x$iter, x$cycles), ", relative residual ", fmt(x$true_residual),
           # the measure a least-squares solution is judged by: r itself need not be small
           if (grepl("least-squares solution", x$status) && isTRUE(is.finite(x$least_squares$normal_residual)))
             paste0(", ||A'r|| / (||A|| ||r||) ", fmt(x$least_squares$normal_residual)))
  } else {
    paste0(k, " right-hand sides, ", sum(x$converged), " converged, ",
           paste(unique(range(x$iter)), collapse = "-"),
           if (all(x$iter == 1L)) " iteration" else " iterations", " each, largest relative ",
           "residual ", fmt(max(x$true_residual)))
  }
  cat(head, ": ", outcome, " (tol ", format(x$tol), ", ", fmt(x$time), " s)\n", sep = "")
  if (any(x$restarts > 0L))
    cat("  restarted from its own iterate", if (k == 1L) paste0(" ", x$restarts, " time",
        if (x$restarts > 1L) "s") else "", ", because the method's test passed while the ",
        "true residual did not\n", sep = "")
  if (!is.null(x$reason)) cat("  chosen by method = \"auto\": ", x$reason, "\n", sep = "")
  if (x$interrupted) cat("  interrupted by the user\n")
  if (!is.null(x$engine)) cat("  ", describe_engine(x$engine), "\n", sep = "")
  invisible(x)
}

#' @rdname isolve-methods
#' @export
as.data.frame.isolve <- function(x, row.names = NULL, optional = FALSE, ...) {
  histories <- if (is.list(x$history)) x$history else list(x$history)
  last <- vapply(histories, function(h) if (length(h)) h[length(h)] else NA_real_, numeric(1))
  table <- data.frame(status = x$status, converged = x$converged, flag = x$flag,
                      iter = x$iter, stringsAsFactors = FALSE)
  if (!is.null(x$cycles)) table$cycles <- x$cycles
  table$restarts <- x$restarts
  table$history_last <- last
  table$true_residual <- x$true_residual
  if (!is.null(row.names)) row.names(table) <- row.names
  table
}

#' @rdname isolve-methods
#' @export
residuals.isolve <- function(object, ...) .subset2(object, "residual_vector")

#' @rdname isolve-methods
#' @export
summary.isolve <- function(object, ...) {
  structure(c(unclass(object)[c("method", "precond", "reason", "parameters", "tol", "maxiter",
                                "sparse", "n", "time", "interrupted", "call", "engine", "block")],
              list(table = as.data.frame(object))),
            class = "summary.isolve")
}

#' @rdname isolve-methods
#' @export
print.summary.isolve <- function(x, ...) {
  cat("Call: ", paste(deparse(x$call), collapse = "\n"), "\n", sep = "")
  cat("Method: ", method_label(x), if (!is.null(x$reason)) paste0(" (auto: ", x$reason, ")"),
      "\n", sep = "")
  cat("Preconditioner: ", x$precond, describe_setup(x$parameters$preconditioner), "\n",
      sep = "")
  others <- x$parameters[names(x$parameters) != "preconditioner"]
  if (length(others) > 0L)
    cat("Parameters: ", paste(names(others), vapply(others, function(v)
      paste(if (is.numeric(v)) fmt(v) else as.character(v), collapse = " to "), character(1)),
      collapse = ", "), "\n", sep = "")
  cat("System: ", x$n, " unknowns, ", storage_kind(x), "\n", sep = "")
  cat("Tolerance: ", format(x$tol), ", iteration limit ", x$maxiter,
      if (x$method == "gmres") " cycles", "\n", sep = "")
  cat("Elapsed: ", fmt(x$time), " s", if (x$interrupted) " (interrupted)", "\n", sep = "")
  if (!is.null(x$engine)) cat("Engine: ", describe_engine(x$engine), "\n", sep = "")
  cat("\n")
  table <- x$table
  table$history_last <- fmt(table$history_last)
  table$true_residual <- fmt(table$true_residual)
  if (nrow(table) > 1L) row.names(table) <- paste0("rhs ", seq_len(nrow(table)))
  print(table, right = FALSE)
  invisible(x)
}

#' @rdname isolve-methods
#' @export
plot.isolve <- function(x, main = NULL, xlab = "iteration", ylab = "relative residual",
                        col = NULL, lty = NULL, log = NULL, ...) {
  histories <- if (is.list(x$history)) x$history else list(x$history)
  at <- if (is.list(x$history_iter)) x$history_iter else list(x$history_iter)
  k <- length(histories)
  if (is.null(main))
    main <- if (!is.null(x$engine$route)) paste("PETSc", x$engine$route)
            else paste0(x$method, if (x$precond != "none") paste0(" (", x$precond, ")"))
  measured <- preconditioned_history(x)
  if (k > envelope_above) {
    # too many columns to tell apart: their median, inside their range
    band <- history_envelope(at, histories)
    grid <- attr(band, "iteration")
    if (is.null(col)) col <- c("black", "grey40", "grey40")
    if (is.null(lty)) lty <- c(1L, 3L, 3L)
    labels <- c(paste("median of", k, "rhs"), "min and max", "")
    drawn <- draw_histories(list(grid, grid, grid), lapply(1:3, function(j) band[, j]), x$tol,
                            main, xlab, ylab, col, lty, labels, rep(FALSE, 3L), log = log,
                            band = TRUE, ...)
    return(invisible(structure(band, drawn = attr(drawn, "drawn"))))
  }
  if (is.null(col)) col <- run_colours(k)
  if (is.null(lty)) lty <- rep_len(1:4, k)
  labels <- if (k > 1L) paste("rhs", seq_len(k))
  invisible(draw_histories(at, histories, x$tol, main, xlab, ylab, col, lty, labels,
                           rep(measured, k), log = log, ...))
}

# Above this many right-hand sides, plot() draws the median and the range of
# the residual histories instead of one curve per column.
envelope_above <- 20L

# The median, the smallest and the largest of the histories at every
# iteration that any of them has an entry for (at[[j]] the iterations of
# histories[[j]], in order): each history holds its latest entry until its
# next one, and its last one after it ends, so that a column that has
# converged stays in the range at its final residual. A matrix of columns
# median, min and max, with the iterations as its attribute "iteration".
history_envelope <- function(at, histories) {
  grid <- sort(unique(unlist(lapply(at, as.numeric))))
  held <- vapply(seq_along(histories), function(j) {
    index <- findInterval(grid, as.numeric(at[[j]]))
    value <- histories[[j]][pmax(index, 1L)]
    value[index == 0L] <- NA_real_
    value
  }, numeric(length(grid)))
  held <- matrix(held, nrow = length(grid))
  summary_of <- function(f) apply(held, 1L, function(v) if (all(is.na(v))) NA_real_ else f(v, na.rm = TRUE))
  structure(cbind(median = summary_of(stats::median), min = summary_of(min), max = summary_of(max)),
            iteration = grid)
}

# Colours for k curves that can be told apart up to 12: the colour-blind
# safe set of Okabe and Ito without its pale yellow, then five of the
# Tableau set; more curves share hues and differ by line type.
run_colours <- function(k) {
  if (k == 1L) return("black")
  twelve <- c("#000000", "#E69F00", "#56B4E9", "#009E73", "#0072B2", "#D55E00", "#CC79A7",
              "#8C564B", "#7F7F7F", "#BCBD22", "#9467BD", "#17BECF")
  if (k <= length(twelve)) twelve[seq_len(k)] else grDevices::hcl.colors(k, "Dark 3")
}

# The iteration axis of a plot of curves that end at the iterations `ends`:
# logarithmic ("x") when the longest spans more than 20 times the shortest,
# else linear ("y"); a log given by the caller is checked and kept.
iteration_axis <- function(ends, log = NULL) {
  if (!is.null(log)) {
    if (!is.character(log) || length(log) != 1L || !log %in% c("x", "y", "xy", "yx"))
      fail("'log' must be \"x\" (a log iteration axis), \"y\" (a linear one) or NULL")
    return(if (grepl("x", log)) "x" else "y")
  }
  spans <- pmax(ends, 0) + 1
  if (length(spans) > 0L && max(spans) > 20 * min(spans)) "x" else "y"
}

# Histories of different lengths as the columns of one matrix, NA-padded.
history_matrix <- function(histories) {
  len <- max(1L, lengths(histories))
  matrix(vapply(histories, function(h) c(h, rep(NA_real_, len - length(h))), numeric(len)),
         nrow = len)
}

# Residual curves on a log scale against the iteration of each entry, with
# the tolerance as a dashed line. A residual of exactly 0 cannot sit on a log
# scale: it is drawn as a triangle on a floor a decade below the smallest
# value, so that a run that ends there (or a system with b = 0) is not cut
# short or left empty. A diverging run is clipped to a range that still
# shows the others, and the legend sits outside the plotting region, to the
# right. measured marks the curves whose inner entries are a method's own
# measure rather than the true residual: their last entry, the true
# residual, is drawn as a point and a note says so. With band, the second
# and third curves bound a shaded range. A label "" stays out of the
# legend. Returns the histories as a matrix, with the values drawn in the
# attribute "drawn".
draw_histories <- function(at, histories, tol, main, xlab, ylab, col, lty, labels,
                           measured = rep(FALSE, length(histories)), log = NULL, band = FALSE,
                           ...) {
  curves <- history_matrix(histories)
  steps <- history_matrix(lapply(at, as.numeric))
  ends <- vapply(at, function(a) if (length(a)) max(a) else 0, numeric(1))
  log_x <- iteration_axis(ends, log) == "x"
  # a log iteration axis starts at 1: the start, iteration 0, stands there
  if (log_x) {
    steps <- steps + 1
    if (identical(xlab, "iteration")) xlab <- "1 + iteration (log scale)"
  }
  shown <- curves
  shown[!(shown >= 0) | !is.finite(shown)] <- NA
  zero <- !is.na(shown) & shown == 0
  lower <- min(c(shown[!zero], tol), na.rm = TRUE)
  if (any(zero)) {
    lower <- lower / 10
    shown[zero] <- lower
  }
  starts <- vapply(histories, function(h) if (length(h)) h[1L] else NA_real_, numeric(1))
  upper <- max(c(shown, tol), na.rm = TRUE)
  ceiling_ <- 1e3 * max(c(starts[starts > 0], tol), na.rm = TRUE)
  clipped <- upper > ceiling_
  if (clipped) {
    upper <- ceiling_
    shown <- pmin(shown, upper)
  }
  if (!is.null(labels)) {
    labels[measured] <- paste(labels[measured], "(preconditioned)")
    old <- graphics::par(mar = graphics::par("mar") + c(0, 0, 0, max(nchar(labels)) * 0.45 + 2))
    on.exit(graphics::par(old))
  }
  graphics::matplot(steps, shown, type = "l", log = if (log_x) "xy" else "y", ylim = c(lower, upper), main = main,
                    xlab = xlab, ylab = ylab, col = col, lty = lty, ...)
  colours <- rep_len(col, ncol(shown))
  if (band) {
    # the range of the columns, between curves 2 and 3, shaded
    inside <- stats::complete.cases(steps[, 2L], shown[, 2:3])
    x <- steps[inside, 2L]
    graphics::polygon(c(x, rev(x)), c(shown[inside, 2L], rev(shown[inside, 3L])), border = NA,
                      col = grDevices::adjustcolor("grey60", alpha.f = 0.35))
  }
  # a history of one entry (a start that met tol) is a point, not a line
  single <- colSums(!is.na(shown)) == 1L
  if (any(single))
    graphics::matpoints(steps[, single, drop = FALSE], shown[, single, drop = FALSE], pch = 19,
                        col = colours[single])
  if (any(zero)) {
    graphics::points(steps[zero], shown[zero], pch = 25, col = colours[col(shown)[zero]],
                     bg = colours[col(shown)[zero]])
    graphics::mtext("triangles: residual exactly 0", side = 3, adj = 0, cex = 0.7)
  }
  if (any(measured)) {
    last <- cbind(colSums(!is.na(curves)), seq_len(ncol(curves)))[measured, , drop = FALSE]
    graphics::points(steps[last], shown[last], pch = 19, col = colours[measured])
    graphics::mtext(if (is.null(labels)) "line: the preconditioned residual; dot: the true residual"
                    else "(preconditioned): line the preconditioned residual, dot the true one",
                    side = 1, line = -1.2, adj = 0.02, cex = 0.7)
  }
  graphics::abline(h = tol, lty = 2, col = "grey40")
  if (clipped) graphics::mtext("curves clipped above", side = 3, adj = 1, cex = 0.7)
  if (!is.null(labels)) {
    keyed <- nzchar(labels)
    graphics::legend("topleft", inset = c(1.02, 0), legend = labels[keyed],
                     col = rep_len(col, length(labels))[keyed],
                     lty = rep_len(lty, length(labels))[keyed], bty = "n", cex = 0.8, xpd = TRUE)
  }
  structure(curves, drawn = shown)
}

# Whether the history of a fit between its first and its last entry holds a
# measure other than the true residual: GMRES with a preconditioner applied
# from the left minimises the preconditioned residual.
preconditioned_history <- function(fit) {
  fit$method == "gmres" && fit$precond != "none" &&
    !identical(fit$parameters$side, "right")
}

# How A was given: a matrix, dense or sparse, or a function.
storage_kind <- function(fit) {
  if (isTRUE(fit$matrix_free)) "matrix-free" else if (fit$sparse) "sparse" else "dense"
}
