fmt <- function(x) format(x, digits = 3)

describe_precond <- function(precond) {
  if (precond == "none") "" else paste0(", precond \"", precond, "\"")
}

#' Print, summarise and plot an iterative solve
#'
#' \code{print} states the outcome in one line: the method, the outcome, the
#' iterations and the true relative residual (and the method's own verdict
#' when the two disagree). \code{summary} tabulates the outcome of every
#' right-hand side; \code{plot} draws the residual histories on a log scale
#' with the tolerance as a dashed line. GMRES records its residual once per
#' restart cycle; its entries are drawn \code{restart} inner iterations apart.
#'
#' @param x,object an object of class \code{"isolve"} (or
#'   \code{"summary.isolve"} for its print method).
#' @param main,xlab,ylab,col,lty,... title, axis labels, colours and line
#'   types of the plot, and further graphical parameters passed to
#'   \code{\link[graphics]{matplot}}; ignored by the print methods.
#' @return \code{print} returns \code{x} invisibly. \code{summary} returns an
#'   object of class \code{"summary.isolve"}: a list holding the settings of
#'   the solve and \code{table}, a data frame with one row per right-hand
#'   side (status, flag, iterations, the last entry of the history and the
#'   true relative residual). \code{plot} returns invisibly the matrix of the
#'   plotted histories, one column per right-hand side (padded with
#'   \code{NA}).
#' @seealso \code{\link{isolve}}
#' @examples
#' A <- diag(4, 30)
#' A[cbind(1:29, 2:30)] <- -1
#' A[cbind(2:30, 1:29)] <- -1
#' fit <- isolve(A, cbind(1, 1:30), "gs")
#' print(fit)
#' summary(fit)
#' plot(fit)
#' @name isolve-methods
NULL

#' @rdname isolve-methods
#' @export
print.isolve <- function(x, ...) {
  k <- length(x$converged)
  head <- paste0("isolve: ", x$method, describe_precond(x$precond), ", ", x$n,
                 " unknowns (", if (x$sparse) "sparse" else "dense", ")")
  outcome <- if (k == 1L) {
    verdict <- if (x$converged) "converged" else x$status
    if (x$status == "converged" && !x$converged) verdict <- "not converged"
    paste0(verdict, " after ", x$iter, " iterations, relative residual ",
           fmt(x$true_residual))
  } else {
    paste0(k, " right-hand sides, ", sum(x$converged), " converged, ",
           paste(unique(range(x$iter)), collapse = "-"), " iterations, largest relative ",
           "residual ", fmt(max(x$true_residual)))
  }
  cat(head, ": ", outcome, " (tol ", format(x$tol), ", ", fmt(x$time), " s)\n", sep = "")
  disputed <- which(x$status == "converged" & !x$converged)
  if (length(disputed) > 0L)
    cat("  the method reports convergence, but the true relative residual is",
        fmt(x$true_residual[disputed]), "\n")
  if (!is.null(x$reason)) cat("  chosen by method = \"auto\": ", x$reason, "\n", sep = "")
  if (x$interrupted) cat("  interrupted by the user\n")
  invisible(x)
}

#' @rdname isolve-methods
#' @export
summary.isolve <- function(object, ...) {
  histories <- if (is.list(object$residuals)) object$residuals else list(object$residuals)
  last <- vapply(histories, function(h) if (length(h)) h[length(h)] else NA_real_, numeric(1))
  table <- data.frame(status = object$status, flag = object$flag, iter = object$iter,
                      history_last = last, true_residual = object$true_residual,
                      converged = object$converged, stringsAsFactors = FALSE)
  structure(c(object[c("method", "precond", "reason", "parameters", "tol", "maxiter",
                       "sparse", "n", "time", "interrupted", "call")],
              list(table = table)),
            class = "summary.isolve")
}

#' @rdname isolve-methods
#' @export
print.summary.isolve <- function(x, ...) {
  cat("Call: ", paste(deparse(x$call), collapse = "\n"), "\n", sep = "")
  cat("Method: ", x$method, if (!is.null(x$reason)) paste0(" (auto: ", x$reason, ")"),
      "\n", sep = "")
  cat("Preconditioner: ", x$precond, "\n", sep = "")
  for (name in names(x$parameters)) {
    value <- x$parameters[[name]]
    cat(name, ": ", paste(if (is.numeric(value)) fmt(value) else value, collapse = ", "),
        "\n", sep = "")
  }
  cat("System: ", x$n, " unknowns, ", if (x$sparse) "sparse" else "dense", "\n", sep = "")
  cat("Tolerance: ", format(x$tol), ", iteration limit ", x$maxiter, "\n", sep = "")
  cat("Elapsed: ", fmt(x$time), " s", if (x$interrupted) " (interrupted)", "\n\n", sep = "")
  table <- x$table
  table$history_last <- fmt(table$history_last)
  table$true_residual <- fmt(table$true_residual)
  if (nrow(table) > 1L) row.names(table) <- paste0("rhs ", seq_len(nrow(table)))
  print(table, right = FALSE)
  invisible(x)
}

#' @rdname isolve-methods
#' @export
plot.isolve <- function(x, main = NULL, xlab = NULL, ylab = "relative residual",
                        col = NULL, lty = 1, ...) {
  histories <- if (is.list(x$residuals)) x$residuals else list(x$residuals)
  curves <- history_matrix(histories)
  if (is.null(main))
    main <- paste0(x$method, if (x$precond != "none") paste0(" (", x$precond, ")"))
  if (is.null(xlab))
    xlab <- if (x$method == "gmres") "inner iteration (one entry per restart cycle)"
            else "iteration"
  if (is.null(col)) col <- seq_len(ncol(curves))
  steps <- history_steps(rep(list(x), ncol(curves)), nrow(curves))
  draw_histories(steps, curves, x$tol, main, xlab, ylab, col, lty, ...)
  if (ncol(curves) > 1L)
    graphics::legend("topright", legend = paste("rhs", seq_len(ncol(curves))), col = col,
                     lty = lty, bty = "n")
  invisible(curves)
}

# Histories of different lengths as the columns of one matrix, NA-padded.
history_matrix <- function(histories) {
  len <- max(1L, lengths(histories))
  matrix(vapply(histories, function(h) c(h, rep(NA_real_, len - length(h))), numeric(len)),
         nrow = len)
}

# The iteration at which each history entry was taken: GMRES stores one
# entry per restart cycle, so its entries stand restart inner steps apart.
history_steps <- function(runs, len) {
  matrix(vapply(runs, function(run) {
    step <- if (run$method == "gmres") run$parameters$restart else 1L
    (seq_len(len) - 1L) * step
  }, numeric(len)), nrow = len)
}

# Residual curves on a log scale (non-positive values cannot be drawn),
# starting at iteration 0, with the tolerance as a dashed line.
draw_histories <- function(steps, curves, tol, main, xlab, ylab, col, lty, ...) {
  shown <- curves
  shown[!(shown > 0)] <- NA
  steps[is.na(curves)] <- NA
  ylim <- range(c(shown, tol), na.rm = TRUE)
  graphics::matplot(steps, shown, type = "l", log = "y", ylim = ylim,
                    main = main, xlab = xlab, ylab = ylab, col = col, lty = lty, ...)
  graphics::abline(h = tol, lty = 2, col = "grey40")
}
