#' Compare iterative methods and preconditioners on one system
#'
#' Solves \eqn{A x = b} with every pair of method and preconditioner and
#' tabulates the outcomes. The stationary methods take no preconditioner
#' and run once, with \code{"none"}. A run that fails with an error is
#' recorded with its message as status instead of stopping the comparison;
#' non-convergence is recorded, not warned about. One interrupt (Ctrl-C)
#' ends the comparison: the table holds the runs done, the interrupted one
#' last, and a warning says how many were not run.
#'
#' @param A,b the system, as for \code{\link{isolve}}; \code{b} a single
#'   right-hand side.
#' @param methods the methods to run (see \code{\link{isolve}}).
#' @param preconds the preconditioners to cross them with: a character
#'   vector of preconditioner names, or a list whose elements are names or
#'   matrices (list names label the matrices).
#' @param threads the thread count of every run, as for \code{\link{isolve}}.
#' @param ... further arguments of \code{\link{isolve}} (\code{tol},
#'   \code{maxiter}, \code{x0}, \code{omega}, ...), used by every run that
#'   reads them.
#' @return A data frame of class \code{"isolve_compare"} with one row per
#'   run and the columns \code{method}, \code{precond}, \code{flag},
#'   \code{status}, \code{converged}, \code{iter} (for \code{"gmres"} its
#'   inner iterations, so that every method counts the same way),
#'   \code{restarts}, \code{true_residual} and \code{time} (elapsed
#'   seconds). The attribute \code{"runs"} holds the \code{"isolve"} objects
#'   (\code{NULL} for a failed run). Its print method shows short status
#'   codes and rounds the numbers.
#' @seealso \code{\link{isolve}}
#' @examples
#' m <- 15
#' T <- Matrix::bandSparse(m, k = -1:1, diagonals = list(rep(-1, m - 1), rep(2, m),
#'                                                         rep(-1, m - 1)))
#' A <- kronecker(Matrix::Diagonal(m), T) + kronecker(T, Matrix::Diagonal(m))
#' b <- rep(1, m^2)
#' cmp <- isolve_compare(A, b, c("cg", "cheby", "bicgstab", "gmres"), c("none", "jacobi"),
#'                       tol = 1e-8)
#' cmp
#' plot(cmp)
#' @export
isolve_compare <- function(A, b, methods = c("cg", "bicgstab", "gmres"),
                           preconds = c("none", "jacobi"), threads = NULL, ...) {
  if (!is.character(methods) || length(methods) == 0L)
    fail("'methods' must be a character vector of method names")
  methods <- vapply(methods, check_choice, character(1), c(isolve_methods, "auto"), "methods",
                    USE.NAMES = FALSE)
  if (is.character(preconds)) preconds <- as.list(preconds)
  if (!is.list(preconds) || length(preconds) == 0L)
    fail("'preconds' must be a character vector or a list of preconditioners")
  labels <- vapply(seq_along(preconds), function(i) {
    p <- preconds[[i]]
    if (is.character(p) && length(p) == 1L) return(p)
    if (!is.null(names(preconds)) && nzchar(names(preconds)[i])) names(preconds)[i]
    else paste0("matrix ", i)
  }, character(1))
  if ((is.matrix(b) || inherits(b, "Matrix")) && ncol(b) != 1L)
    fail("'b' must be a single right-hand side for isolve_compare()")
  threads <- resolve_threads(threads)

  plan <- list()
  for (m in methods) {
    # NA stands for "none" when the preconditioners do not include it
    which_pre <- if (m %in% stationary_methods) match("none", labels) else seq_along(preconds)
    for (i in which_pre) plan[[length(plan) + 1L]] <- list(method = m, i = i)
  }
  # every run gets the arguments it reads, so none warns about the others
  extra <- list(...)
  # a run that fails is recorded by its status text; one interrupt, in a
  # native loop or in the R code around it, ends the comparison
  runs <- vector("list", length(plan))
  done <- 0L
  for (k in seq_along(plan)) {
    p <- plan[[k]]
    precond <- if (is.na(p$i)) "none" else preconds[[p$i]]
    args <- extra[!(names(extra) %in% setdiff(unlist(method_arguments),
                                               method_arguments[[p$method]]))]
    runs[k] <- list(tryCatch(suppressWarnings(do.call(isolve, c(list(A, b, method = p$method,
                                                                   precond = precond,
                                                                   threads = threads),
                                                              args))),
                             error = function(e) paste("error:", conditionMessage(e)),
                             interrupt = function(e) "interrupted"))
    done <- k
    if (identical(runs[[k]], "interrupted") ||
        (inherits(runs[[k]], "isolve") && runs[[k]]$interrupted)) break
  }
  if (done < length(plan))
    warning("isolve_compare() was interrupted in run ", done, " of ", length(plan),
            "; the table holds the runs done", call. = FALSE)
  plan <- plan[seq_len(done)]
  runs <- runs[seq_len(done)]
  row <- function(p, run) {
    label <- if (is.na(p$i)) "none" else labels[p$i]
    if (is.character(run))
      return(data.frame(method = p$method, precond = label, flag = NA_integer_,
                        status = run, converged = FALSE, iter = NA_integer_,
                        restarts = NA_integer_, true_residual = NA_real_, time = NA_real_,
                        stringsAsFactors = FALSE))
    data.frame(method = run$method, precond = label, flag = run$flag, status = run$status,
               converged = run$converged, iter = run$iter, restarts = run$restarts,
               true_residual = run$true_residual, time = run$time, stringsAsFactors = FALSE)
  }
  out <- do.call(rbind, Map(row, plan, runs))
  runs <- lapply(runs, function(run) if (is.character(run)) NULL else run)
  structure(out, runs = runs, class = c("isolve_compare", "data.frame"))
}

#' @rdname isolve_compare
#' @param x an object of class \code{"isolve_compare"}.
#' @details The print method shows each status by a short code
#'   (\code{"maxiter"}, \code{"breakdown"}, \code{"error"}, ...) so that
#'   the table fits the console; a code that stands for a longer status is
#'   marked \code{[k]} and the status is printed in full below the table,
#'   once for all the runs that share it.
#' @export
print.isolve_compare <- function(x, ...) {
  code <- status_code(x$status)
  noted <- which(code != x$status & !x$status %in% names(status_codes()))
  # one footnote for each distinct status, however many runs share it
  notes <- unique(x$status[noted])
  code[noted] <- paste0(code[noted], " [", match(x$status[noted], notes), "]")
  shown <- data.frame(method = x$method, precond = x$precond, status = code,
                      iter = x$iter, restarts = x$restarts,
                      relres = formatC(x$true_residual, format = "e", digits = 2),
                      time = formatC(x$time, format = "f", digits = 3),
                      stringsAsFactors = FALSE)
  shown$relres[is.na(x$true_residual)] <- "-"
  shown$time[is.na(x$time)] <- "-"
  shown$iter[is.na(x$iter)] <- "-"
  shown$restarts[is.na(x$restarts)] <- "-"
  if (all(x$restarts %in% c(0L, NA))) shown$restarts <- NULL
  print(shown, right = FALSE, row.names = FALSE)
  for (k in seq_along(notes))
    cat(strwrap(notes[k], width = getOption("width") - 2L, initial = paste0("[", k, "] "),
                exdent = 4L), sep = "\n")
  invisible(x)
}

# The short code of a status: its own words when short, a code for the
# statuses of every method, and for the others (breakdowns, errors) the
# words before a colon. Codes of the latter kind are noted below the table.
status_code <- function(status) {
  code <- ifelse(nchar(status) <= 12L, status, substr(sub(":.*$", "", status), 1L, 12L))
  codes <- status_codes()
  known <- status %in% names(codes)
  code[known] <- codes[status[known]]
  code
}

status_codes <- function() {
  c("iteration limit reached" = "maxiter", "time limit reached" = "time limit",
    "stopped by callback" = "callback", stats::setNames("cert failed", certificate_failed))
}

#' @rdname isolve_compare
#' @param main,xlab,ylab,col,lty title, axis labels, colours and line types.
#' @param legend \code{TRUE} to draw the legend beside the plotting region,
#'   \code{FALSE} for none.
#' @param log the scale of the iteration axis, as for
#'   \code{\link{plot.isolve}}: by default logarithmic when the runs' lengths
#'   span more than 20 times.
#' @details The plot method overlays the residual histories of the runs on a
#'   log scale against the iteration (GMRES: its inner iterations, one
#'   entry each), with the tolerance of the first run as a
#'   dashed line. Every run gets its own colour and line type; a diverging
#'   run is clipped at a thousand times the largest starting residual.
#' @export
plot.isolve_compare <- function(x, main = "Convergence", xlab = "iteration",
                                ylab = "relative residual", col = NULL, lty = NULL,
                                legend = TRUE, log = NULL, ...) {
  runs <- attr(x, "runs")
  ok <- !vapply(runs, is.null, logical(1))
  if (!any(ok)) fail("'x' holds no successful run to plot")
  labels <- paste0(x$method[ok], ifelse(x$precond[ok] == "none", "",
                                        paste0(" + ", x$precond[ok])))
  k <- sum(ok)
  if (is.null(col)) col <- run_colours(k)
  if (is.null(lty)) lty <- rep_len(1:4, k)
  invisible(draw_histories(lapply(runs[ok], `[[`, "history_iter"),
                           lapply(runs[ok], `[[`, "history"), runs[ok][[1L]]$tol, main,
                           xlab, ylab, col, lty, if (isTRUE(legend)) labels,
                           vapply(runs[ok], preconditioned_history, logical(1)), log = log,
                           ...))
}
