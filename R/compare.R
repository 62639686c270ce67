#' Compare iterative methods and preconditioners on one system
#'
#' Solves \eqn{A x = b} with every pair of method and preconditioner and
#' tabulates the outcomes. The stationary methods take no preconditioner
#' and run once, with \code{"none"}. A run that fails with an error is
#' recorded with its message as status instead of stopping the comparison;
#' non-convergence is recorded, not warned about.
#'
#' @param A,b the system, as for \code{\link{isolve}}; \code{b} a single
#'   right-hand side.
#' @param methods the methods to run (see \code{\link{isolve}}).
#' @param preconds the preconditioners to cross them with: a character
#'   vector of preconditioner names, or a list whose elements are names or
#'   matrices (list names label the matrices).
#' @param threads the thread count of every run, as for \code{\link{isolve}}.
#' @param ... further arguments of \code{\link{isolve}} (\code{tol},
#'   \code{maxiter}, \code{x0}, \code{omega}, ...), used by every run.
#' @return A data frame of class \code{"isolve_compare"} with one row per
#'   run and the columns \code{method}, \code{precond}, \code{flag},
#'   \code{status}, \code{converged}, \code{iter}, \code{true_residual} and
#'   \code{time} (elapsed seconds). The attribute \code{"runs"} holds the
#'   \code{"isolve"} objects (\code{NULL} for a failed run).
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
  for (m in methods) check_choice(m, c(isolve_methods, "auto"), "methods")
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
  runs <- lapply(plan, function(p) {
    precond <- if (is.na(p$i)) "none" else preconds[[p$i]]
    tryCatch(suppressWarnings(isolve(A, b, method = p$method, precond = precond,
                                     threads = threads, ...)),
             error = function(e) conditionMessage(e))
  })
  row <- function(p, run) {
    label <- if (is.na(p$i)) "none" else labels[p$i]
    if (is.character(run))
      return(data.frame(method = p$method, precond = label, flag = NA_integer_,
                        status = paste("error:", run), converged = FALSE, iter = NA_integer_,
                        true_residual = NA_real_, time = NA_real_, stringsAsFactors = FALSE))
    data.frame(method = run$method, precond = label, flag = run$flag, status = run$status,
               converged = run$converged, iter = run$iter, true_residual = run$true_residual,
               time = run$time, stringsAsFactors = FALSE)
  }
  out <- do.call(rbind, Map(row, plan, runs))
  runs <- lapply(runs, function(run) if (is.character(run)) NULL else run)
  structure(out, runs = runs, class = c("isolve_compare", "data.frame"))
}

#' @rdname isolve_compare
#' @param x an object of class \code{"isolve_compare"}.
#' @param main,xlab,ylab,col,lty title, axis labels, colours and line types.
#' @param legend where to put the legend (see \code{\link[graphics]{legend}}),
#'   or \code{NULL} for none.
#' @details The plot method overlays the residual histories of the runs on a
#'   log scale against the iteration (GMRES: its inner iterations, one entry
#'   per restart cycle), with the tolerance of the first run as a dashed line.
#' @export
plot.isolve_compare <- function(x, main = "Convergence", xlab = "iteration",
                                ylab = "relative residual", col = NULL, lty = NULL,
                                legend = "topright", ...) {
  runs <- attr(x, "runs")
  ok <- !vapply(runs, is.null, logical(1))
  if (!any(ok)) fail("'x' holds no successful run to plot")
  curves <- history_matrix(lapply(runs[ok], `[[`, "residuals"))
  steps <- history_steps(runs[ok], nrow(curves))
  labels <- paste0(x$method[ok], ifelse(x$precond[ok] == "none", "",
                                        paste0(" + ", x$precond[ok])))
  k <- ncol(curves)
  if (is.null(col)) col <- grDevices::hcl.colors(max(k, 2L), "Dark 3")[seq_len(k)]
  if (is.null(lty)) lty <- rep_len(1:3, k)
  draw_histories(steps, curves, runs[ok][[1L]]$tol, main, xlab, ylab, col, lty, ...)
  if (!is.null(legend))
    graphics::legend(legend, legend = labels, col = col, lty = lty, bty = "n", cex = 0.8)
  invisible(curves)
}
