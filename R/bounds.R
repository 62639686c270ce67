# Spectral bounds for the Chebyshev iteration, estimated by a short Lanczos
# run on the preconditioned operator M^{-1} A (native code, on the kernels'
# threads and under the call's time limit). The run assumes that A and M are
# symmetric positive definite, so that M^{-1} A is self-adjoint in the M
# inner product and its spectrum is a positive real interval.

lanczos_max_steps <- 200L
lanczos_check_every <- 20L
bounds_margin <- c(lower = 0.5, upper = 1.1)

# The extreme eigenvalues of the symmetric tridiagonal matrix with diagonal
# alpha and off-diagonal beta.
tridiagonal_range <- function(alpha, beta) {
  m <- length(alpha)
  T <- diag(alpha, m)
  if (m > 1L) {
    T[cbind(2:m, 1:(m - 1L))] <- beta[seq_len(m - 1L)]
    T[cbind(1:(m - 1L), 2:m)] <- beta[seq_len(m - 1L)]
  }
  range(eigen(T, symmetric = TRUE, only.values = TRUE)$values)
}

# The Lanczos run for the pencil (A, M) of the preconditioner pre (as
# krylov_preconditioner() or function_preconditioner() describe it): at
# most max_steps steps, or fewer once both extreme Ritz values have moved by
# less than 1% over the last check_every steps. Returns the extreme Ritz
# values, with attribute "stopped" ("time_limit" or "interrupt") when the
# stop rules in control ended the run first.
lanczos_ritz <- function(A, pre, max_steps = lanczos_max_steps,
                         check_every = lanczos_check_every, control = NULL) {
  rows <- attr(A, "rows")
  operand <- if (!is.null(rows)) rows else if (inherits(A, "Matrix")) A else as.matrix(A)
  # (an interrupt inside a function precond ends the run as one between its steps)
  run <- chebyshev_lanczos(operand, resumed(pre$pointer), max_steps, check_every, control)
  if (run$outcome == "not_positive") {
    what <- if (pre$kind == "none") "the matrix" else "the preconditioner"
    stop(what, " is not positive definite", call. = FALSE)
  }
  ritz <- if (length(run$alpha) > 0L) tridiagonal_range(run$alpha, run$beta) else c(NA_real_, NA_real_)
  if (nzchar(run$outcome)) attr(ritz, "stopped") <- run$outcome
  ritz
}

# c(eigmin, eigmax): the extreme Ritz values of a Lanczos run of at most 200
# steps, widened by the safety margin (eigmin halved, eigmax raised by 10%). The Chebyshev
# iteration diverges on eigenvalues above eigmax + eigmin, so the upper end
# gets the margin that matters; an eigmin above the true smallest eigenvalue
# only slows the smallest components down, and halving it costs little.
# A run that the time limit or an interrupt ended returns NA bounds with
# the attribute "stopped".
chebyshev_bounds <- function(A, pre, stopping = NULL) {
  if (pre$kind == "gs")
    fail("method \"cheby\" with precond = \"gs\" needs 'bounds': the Lanczos estimate ",
         "requires a symmetric preconditioner")
  control <- if (!is.null(stopping)) native_control(stopping)[c("time_limit")]
  ritz <- tryCatch({
    if (!is.null(pre$M) && !Matrix::isSymmetric(pre$M)) stop("the preconditioner is not symmetric")
    lanczos_ritz(A, pre, control = control)
  }, error = function(e) bounds_not_estimated(conditionMessage(e)))
  stopped <- attr(ritz, "stopped")
  if (!is.null(stopped)) return(structure(c(NA_real_, NA_real_), stopped = stopped))
  # (a singular semi-definite matrix gives a smallest Ritz value of either
  # sign at rounding level: it is near-singular, not indefinite)
  if (!all(is.finite(ritz)) || ritz[2L] <= 0 || ritz[1L] <= -singular_ratio * ritz[2L])
    bounds_not_estimated("the preconditioned matrix is not positive definite")
  if (ritz[1L] < singular_ratio * ritz[2L]) {
    warning("the estimated spectrum of the preconditioned matrix spans eigmin / eigmax = ",
            format(ritz[1L] / ritz[2L], digits = 2), ": A is singular or nearly so, and the ",
            "Chebyshev iteration, whose rate this ratio sets, will hardly converge; method ",
            "\"cg\" adapts to the spectrum instead", call. = FALSE)
    ritz[1L] <- max(ritz[1L], .Machine$double.eps * ritz[2L])
  }
  unname(ritz * bounds_margin)
}

# Below this ratio of the extreme Ritz values the Chebyshev iteration cuts
# the error by a factor of about 1 - 2 sqrt(ratio) per step: at 1e-12, by
# two millionths, so that a digit takes over a million steps.
singular_ratio <- 1e-12

# The one error of an estimate that failed, with why.
bounds_not_estimated <- function(why) {
  fail("'bounds' could not be estimated for method \"cheby\": ", why, "; give 'bounds' = ",
       "c(eigmin, eigmax)")
}
