#' Solve a linear system by an iterative method
#'
#' Solves \eqn{A x = b} by one of eleven iterative methods, calling the dense
#' solver for a base matrix and the sparse solver for a sparse matrix.
#'
#' @param A the square system matrix: a numeric base matrix (solved by the
#'   dense solvers), a sparse matrix of package \pkg{Matrix} of any class, or
#'   a \code{"simple_triplet_matrix"} of package \pkg{slam} (solved by the
#'   sparse solvers). A dense matrix of \pkg{Matrix} is solved as a base
#'   matrix.
#' @param b the right-hand side: a numeric vector of length \code{nrow(A)}, or
#'   a matrix of \code{nrow(A)} rows whose columns are solved one after the
#'   other.
#' @param method one of \code{"cg"}, \code{"cheby"}, \code{"bicg"},
#'   \code{"cgs"}, \code{"bicgstab"}, \code{"gmres"}, \code{"qmr"} (Krylov
#'   methods), \code{"jacobi"}, \code{"gs"}, \code{"sor"}, \code{"ssor"}
#'   (stationary methods), or \code{"auto"}, which inspects \code{A}: a
#'   symmetric matrix with a positive diagonal gets \code{"cg"}, any other
#'   diagonally dominant matrix \code{"bicgstab"}, and the rest
#'   \code{"gmres"}. See \link{Itrovax-package} for which method suits which
#'   matrix.
#' @param x0 the initial guess: a vector of length \code{nrow(A)} (used for
#'   every right-hand side) or a matrix with one column per right-hand side.
#'   \code{NULL}, the default, starts from zero. An initial guess that already
#'   meets \code{tol} is returned as it is, with \code{iter = 0}.
#' @param tol the tolerance on the relative residual: a Krylov method stops
#'   when its residual measure falls to \code{tol} times \eqn{\|b\|_2}, a
#'   stationary method when the residual falls below \code{tol} times the
#'   starting residual \eqn{\|b - A x_0\|_2}. Default \code{1e-6}.
#' @param maxiter the largest number of iterations, default 1000. For
#'   \code{"gmres"} it counts restart cycles of \code{restart} steps each.
#' @param precond the preconditioner of the Krylov methods: \code{"none"}
#'   (the identity, the default), \code{"jacobi"} (the diagonal of \code{A}),
#'   \code{"gs"} (the lower triangle of \code{A} with its diagonal), or a
#'   square matrix \code{M}, dense or sparse. \code{M} is the preconditioner
#'   itself, never its inverse: each application solves \eqn{M z = r}, with
#'   \code{M} factorised once per solve. \code{"qmr"} applies it as two
#'   factors \eqn{M = M_1 M_2}: the named preconditioners from the left
#'   (\eqn{M_1 = M}, \eqn{M_2 = I}), a matrix \code{M} split by its LU
#'   factorisation. The stationary methods take no preconditioner.
#' @param omega the relaxation weight of \code{"jacobi"} (damped Jacobi),
#'   \code{"sor"} and \code{"ssor"}. The default 1 gives plain Jacobi, and
#'   makes SOR and SSOR the forward and the symmetric Gauss-Seidel methods;
#'   SOR converges for symmetric positive definite \code{A} with
#'   \code{0 < omega < 2}.
#' @param sweep the Gauss-Seidel sweep of \code{"gs"}: \code{"forward"} (the
#'   default), \code{"backward"} or \code{"symmetric"} (a forward sweep
#'   followed by a backward one).
#' @param restart the number of steps per restart cycle of \code{"gmres"},
#'   default 20, capped at \code{nrow(A)}.
#' @param bounds \code{c(eigmin, eigmax)}, an interval that holds the
#'   spectrum of the preconditioned matrix \eqn{M^{-1} A}, for
#'   \code{"cheby"}. Without it the interval is estimated by a Lanczos run
#'   on \eqn{M^{-1} A}, which assumes that \code{A} and the preconditioner
#'   are symmetric positive definite: at most 200 steps, ending early once
#'   both extreme Ritz values move by less than 1\% over 20 steps. The Ritz
#'   values lie inside the spectrum, so they are widened by a safety margin:
#'   the smallest is halved and the largest raised by 10\%. (The Chebyshev
#'   iteration diverges on eigenvalues above \code{eigmin + eigmax}, while a
#'   too large \code{eigmin} only slows it down.) The interval used is
#'   reported in \code{parameters$bounds}.
#' @param threads the number of threads of the native kernels, a whole number
#'   >= 1. \code{NULL}, the default, takes \code{getOption("Itrovax.threads")},
#'   else the environment variable \code{ITROVAX_NUM_THREADS}, else half the
#'   cores; the count is capped by \code{OMP_THREAD_LIMIT} and by the cores
#'   available, and reported in \code{parameters$threads}. The result does
#'   not depend on it: x, the iterations, the flag and the residual history
#'   are the same at any count.
#'
#' @return An object of class \code{"isolve"}, a list with
#' \describe{
#'   \item{x}{the solution: a vector when \code{b} is a vector, otherwise a
#'     matrix with one column per right-hand side.}
#'   \item{converged}{\code{TRUE} when the method reports convergence and the
#'     true relative residual meets \code{tol}; one value per right-hand
#'     side.}
#'   \item{flag}{the method's integer flag (0 converged, 1 iteration limit,
#'     negative for a breakdown); \code{NA} for the stationary methods.}
#'   \item{status}{the outcome in words, such as \code{"converged"},
#'     \code{"iteration limit reached"}, \code{"breakdown: rho = 0"} or
#'     \code{"interrupted"}.}
#'   \item{iter}{the iteration count (restart cycles for \code{"gmres"}).}
#'   \item{residuals}{the history of the method's relative residual measure, a
#'     numeric vector (a list of them for several right-hand sides). It holds
#'     the residual at the start of each iteration for the Krylov methods
#'     (for \code{"gmres"} the later entries are preconditioned residuals) and
#'     the residual after each iteration for the stationary methods.}
#'   \item{true_residual}{the certified outcome \eqn{\|b - A x\|_2 / \|b\|_2}
#'     (\eqn{\|b - A x\|_2} when \eqn{b = 0}), recomputed after the solve.}
#'   \item{method, precond}{the method used and the preconditioner's name
#'     (\code{"matrix"} for a user-supplied one).}
#'   \item{reason}{for \code{method = "auto"}, why the method was chosen;
#'     otherwise \code{NULL}.}
#'   \item{parameters}{the method's own parameters as used: \code{omega},
#'     \code{sweep}, \code{restart} or \code{bounds}; and \code{threads}.}
#'   \item{tol, maxiter}{the tolerance and the iteration limit.}
#'   \item{sparse, n}{whether the sparse solver ran, and the order of
#'     \code{A}.}
#'   \item{interrupted}{\code{TRUE} when a user interrupt ended the solve
#'     early; \code{x} then holds the iterate reached so far.}
#'   \item{time}{the elapsed time of the set-up and the solves, in seconds.}
#'   \item{call}{the matched call.}
#' }
#' A run that does not converge, or that is interrupted, warns once.
#'
#' @details The native loops check for a user interrupt (Ctrl-C) every few
#' hundredths of a second; an interrupted solve returns the iterate and
#' history reached so far, marked \code{interrupted}, with a warning, and
#' the remaining right-hand sides are left at their initial guesses.
#'
#' The Krylov methods measure their residuals relative to \eqn{\|b\|_2};
#' \code{"gmres"} measures the preconditioned residual after each restart
#' cycle, so its own measure can meet \code{tol} while the true residual does
#' not. \code{converged} therefore also requires the true residual to meet
#' \code{tol}.
#'
#' @seealso \code{\link{isolve_compare}} to compare several methods,
#'   \code{\link{plot.isolve}} and \code{\link{summary.isolve}}.
#' @examples
#' # the 1D Poisson matrix: symmetric positive definite
#' n <- 50
#' A <- diag(2, n)
#' A[cbind(1:(n - 1), 2:n)] <- -1
#' A[cbind(2:n, 1:(n - 1))] <- -1
#' b <- rep(1, n)
#' fit <- isolve(A, b, "cg")
#' fit
#' summary(fit)
#' max(abs(A %*% fit$x - b))
#'
#' # sparse, Chebyshev with estimated bounds and a diagonal preconditioner
#' S <- Matrix::Matrix(A, sparse = TRUE)
#' isolve(S, b, "cheby", precond = "jacobi", tol = 1e-8)
#'
#' # a nonsymmetric system, three right-hand sides; "auto" picks the method
#' N <- A
#' N[cbind(2:n, 1:(n - 1))] <- -1.5
#' fit <- isolve(N, cbind(1, 1:n, sin(1:n)), "auto")
#' fit$reason
#' plot(fit)
#' @export
isolve <- function(A, b, method = "cg", x0 = NULL, tol = 1e-6, maxiter = 1000,
                   precond = "none", omega = 1, sweep = "forward", restart = 20,
                   bounds = NULL, threads = NULL) {
  call <- match.call()
  d <- declared_dim(A)
  if (length(d) == 2L && isTRUE(d[1L] == d[2L])) check_columns(b, d[1L], "b")
  A <- check_matrix(A)
  n <- nrow(A)
  sparse <- inherits(A, "Matrix")
  B <- check_columns(b, n, "b")
  X0 <- check_x0(x0, n, ncol(B))
  method <- check_method(method)
  tol <- check_tol(tol)
  maxiter <- check_whole(maxiter, "maxiter")
  precond <- check_precond(precond, n)
  omega <- check_omega(omega)
  sweep <- check_choice(sweep, sweep_names, "sweep")
  restart <- check_whole(restart, "restart")
  bounds <- check_bounds(bounds)
  threads <- local_threads(resolve_threads(threads))

  reason <- NULL
  if (method == "auto") {
    choice <- choose_method(A)
    method <- choice$method
    reason <- choice$reason
  }
  # the time includes the set-up: preconditioner factors and spectral bounds
  started <- proc.time()[["elapsed"]]
  setup <- method_setup(method, A, sparse, precond, omega, sweep, restart, bounds)

  nrhs <- ncol(B)
  runs <- vector("list", nrhs)
  for (j in seq_len(nrhs)) {
    runs[[j]] <- solve_column(method, setup, A, sparse, B[, j], X0[, j], tol, maxiter)
    if (runs[[j]]$interrupted) break
  }
  time <- proc.time()[["elapsed"]] - started
  for (j in which(vapply(runs, is.null, logical(1))))
    runs[[j]] <- unstarted_column(A, B[, j], X0[, j], method)

  column <- function(name, type) vapply(runs, `[[`, type, name)
  x <- do.call(cbind, lapply(runs, `[[`, "x"))
  residuals <- lapply(runs, `[[`, "errors")
  if (!is.matrix(b) && !inherits(b, "Matrix")) x <- as.numeric(x)
  fit <- structure(list(
    x = x,
    converged = column("converged", logical(1)),
    flag = column("flag", integer(1)),
    status = column("status", character(1)),
    iter = column("iter", integer(1)),
    residuals = if (nrhs == 1L) residuals[[1L]] else residuals,
    true_residual = column("true_residual", numeric(1)),
    method = method,
    precond = setup$precond,
    reason = reason,
    parameters = c(setup$parameters, list(threads = threads)),
    tol = tol,
    maxiter = maxiter,
    sparse = sparse,
    n = n,
    interrupted = any(column("interrupted", logical(1))),
    time = time,
    setup_time = if (is.null(setup$setup_time)) 0 else setup$setup_time,
    call = call
  ), class = "isolve")
  warn_outcome(fit)
  fit
}

# The native arguments after maxiter, and what the result reports of them.
method_setup <- function(method, A, sparse, precond, omega, sweep, restart, bounds) {
  n <- nrow(A)
  if (method %in% stationary_methods) {
    if (!identical(precond, "none"))
      fail("'precond' applies to the Krylov methods only; method \"", method,
           "\" takes none")
    check_diagonal(A, paste0("method \"", method, "\""))
    if (method == "gs")
      return(list(args = list(sweep = match(sweep, c("forward", "backward", "symmetric"))),
                  precond = "none", parameters = list(sweep = sweep)))
    return(list(args = list(omega = omega), precond = "none",
                parameters = list(omega = omega)))
  }
  pre <- krylov_preconditioner(precond, A, method)
  args <- list(precond = pre$pointer)
  parameters <- list(preconditioner = preconditioner_report(pre))
  if (method == "cheby") {
    if (is.null(bounds)) bounds <- chebyshev_bounds(A, pre)
    args$eigmax <- bounds[2L]
    args$eigmin <- bounds[1L]
    parameters$bounds <- bounds
  } else if (method == "gmres") {
    args$restart <- min(restart, n)
    parameters$restart <- args$restart
  }
  list(args = args, precond = pre$label, parameters = parameters, setup_time = pre$setup_time,
       pre = pre)
}

# ||b - A x|| / ||b||, the absolute residual when b = 0.
relative_residual <- function(A, b, x) {
  bnorm <- sqrt(sum(b^2))
  sqrt(sum((b - as.numeric(A %*% x))^2)) / (if (bnorm > 0) bnorm else 1)
}

# One right-hand side. A start that meets tol is returned as it is. Otherwise
# the system is scaled by the power of two s <= ||b|| nearest to ||b||: that
# is exact in floating point, so every iterate and residual is the unscaled
# one, and it turns the native solvers' absolute test for a random restart,
# ||b - A x0|| < tol, into ||b - A x0|| / ||b|| < tol ||b / s|| / ||b||,
# which the start has already failed; so no solve starts from random
# numbers.
solve_column <- function(method, setup, A, sparse, b, x0, tol, maxiter) {
  stationary <- method %in% stationary_methods
  start <- relative_residual(A, b, x0)
  if (start <= tol)
    return(list(x = x0, iter = 0L, errors = start, flag = if (stationary) NA_integer_ else 0L,
                status = "converged", converged = TRUE, true_residual = start,
                interrupted = FALSE))
  bnorm <- sqrt(sum(b^2))
  scale <- if (bnorm > 0) 2^floor(log2(bnorm)) else 1
  rhs <- b / scale
  if (sparse && stationary) rhs <- Matrix::Matrix(rhs, ncol = 1L, sparse = TRUE)
  res <- run_native(method, sparse, A, rhs, x0 / scale, tol, maxiter, setup$args)
  column_outcome(res, method, A, b, scale, tol)
}

# The outcome of one native solve of the system scaled by 1 / scale; an
# interrupted solve carries the attribute "interrupted".
column_outcome <- function(res, method, A, b, scale, tol) {
  stationary <- method %in% stationary_methods
  x <- as.numeric(res$x) * scale
  errors <- as.numeric(res$errors)
  interrupted <- isTRUE(attr(res, "interrupted"))
  flag <- if (stationary) NA_integer_ else as.integer(res$flag)
  method_converged <- if (stationary) length(errors) > 0L && errors[length(errors)] < tol
                      else flag == 0L
  true_residual <- relative_residual(A, b, x)
  list(x = x, iter = as.integer(res$iter), errors = errors, flag = flag,
       status = status_text(method, flag, method_converged, interrupted),
       converged = method_converged && !interrupted && true_residual <= tol,
       true_residual = true_residual, interrupted = interrupted)
}

# A right-hand side left unsolved after an interrupt.
unstarted_column <- function(A, b, x0, method) {
  list(x = x0, iter = 0L, errors = numeric(0), flag = NA_integer_, status = "not started",
       converged = FALSE, true_residual = relative_residual(A, b, x0), interrupted = FALSE)
}

run_native <- function(method, sparse, A, b, x0, tol, maxiter, a) {
  if (!method %in% stationary_methods)
    return(solve_krylov(method, A, b, x0, tol, maxiter, a$precond,
                        a[c("restart", "eigmax", "eigmin")]))
  if (sparse) {
    switch(method,
      jacobi = single_jacobi_sparse(A, b, x0, tol, maxiter, a$omega),
      gs = single_gs_sparse(A, b, x0, tol, maxiter, a$sweep),
      sor = single_sor_sparse(A, b, x0, tol, maxiter, a$omega),
      ssor = single_ssor_sparse(A, b, x0, tol, maxiter, a$omega))
  } else {
    switch(method,
      jacobi = single_jacobi(A, b, x0, tol, maxiter, a$omega),
      gs = single_gs(A, b, x0, tol, maxiter, a$sweep),
      sor = single_sor(A, b, x0, tol, maxiter, a$omega),
      ssor = single_ssor(A, b, x0, tol, maxiter, a$omega))
  }
}

status_text <- function(method, flag, method_converged, interrupted) {
  if (interrupted) return("interrupted")
  if (is.na(flag)) return(if (method_converged) "converged" else "iteration limit reached")
  switch(as.character(flag),
    "0" = "converged",
    "1" = "iteration limit reached",
    "-1" = "breakdown: rho = 0",
    "-2" = if (method == "qmr") "breakdown: beta = 0" else "breakdown: omega = 0",
    "-3" = "breakdown: gamma = 0",
    "-4" = "breakdown: delta = 0",
    "-5" = "breakdown: epsilon = 0",
    "-6" = "breakdown: xi = 0",
    paste("flag", flag))
}

# The one warning of a run that was interrupted or did not converge.
warn_outcome <- function(fit) {
  what <- paste0("method \"", fit$method, "\"")
  if (fit$interrupted) {
    warning(what, " was interrupted after ", sum(fit$iter), " iterations; 'x' holds the ",
            "iterate reached so far", call. = FALSE)
    return(invisible())
  }
  bad <- which(!fit$converged)
  if (length(bad) == 0L) return(invisible())
  worst <- bad[which.max(fit$true_residual[bad])]
  reached <- format(fit$true_residual[worst], digits = 3)
  detail <- if (fit$status[worst] == "converged")
    paste0("the method reports convergence, but the true relative residual is ", reached,
           " > tol = ", format(fit$tol))
  else paste0(fit$status[worst], " after ", fit$iter[worst], " iterations at relative ",
              "residual ", reached, " (tol = ", format(fit$tol), ")")
  scope <- if (length(fit$converged) > 1L)
    paste0(" for ", length(bad), " of ", length(fit$converged), " right-hand sides; worst")
  warning(what, " did not converge", scope, ": ", detail, call. = FALSE)
}

# The method that method = "auto" picks, and why.
choose_method <- function(A) {
  d <- Matrix::diag(A)
  symmetric <- Matrix::isSymmetric(A)
  if (symmetric && all(d > 0))
    return(list(method = "cg", reason = "A is symmetric with a positive diagonal"))
  off <- as.numeric(Matrix::rowSums(abs(A))) - abs(d)
  shape <- if (symmetric) "A is symmetric without a positive diagonal" else "A is not symmetric"
  if (all(abs(d) >= off) && all(d != 0))
    return(list(method = "bicgstab",
                reason = paste0(shape, " but diagonally dominant, which suits the short ",
                                "recurrences of BiCGSTAB")))
  list(method = "gmres",
       reason = paste0(shape, " and not diagonally dominant; restarted GMRES is the robust ",
                       "choice"))
}
