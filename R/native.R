# The native solves of isolve() and what their results say: the conventions
# of the generic entry points solve_krylov() and solve_stationary() are
# decoded here and nowhere else.

# One native solve from x, at most budget iterations (GMRES: cycles), of the
# system scaled by a power of two s that brings b to unit size, so that no
# inner product of the methods (rho = r'z, p'A p) under- or overflows for a
# b of extreme norm; every test measures its residual relative to ||b||.
# Scaling by s is exact in floating point, so every iterate and residual is
# the unscaled one. The native solve never replaces x by random
# numbers. The stationary methods measure against ||b - A x|| of their
# start; their tolerance is translated so that they too stop at
# ||b - A x|| <= tol ||b||. A solve whose iterate turns non-finite is
# repeated for the iterations before that, to return the last finite
# iterate.
# A batched solve hands in first, the native result of this solve that it
# computed together with other columns, in place of the first native run.
native_segment <- function(method, setup, A, sparse, b, x, from, tol, budget, log,
                           control = NULL, first = NULL) {
  stationary <- method %in% stationary_methods
  bnorm <- norm2(b)
  reltol <- if (stationary) tol / from else tol
  scale <- unit_scale(bnorm)
  rhs <- b / scale
  # the callback and the trace see ||b - A x|| / ||b||, as the history does
  if (stationary && !is.null(control)) control$measure_scale <- from
  read <- function(res, units) {
    seg <- read_native(res, method, units, from, reltol)
    seg$x <- as.numeric(res$x) * scale
    seg
  }
  solve <- function(units) {
    user <- called_back(A, setup$args, control, log)
    read(user$marked(log$capture(run_native(method, user$A, rhs, x / scale, reltol, units,
                                            user$args, user$control))), units)
  }
  seg <- if (is.null(first)) solve(budget) else read(first, budget)
  # (an iterate the native solve kept before a non-finite product is final)
  if (is.null(seg$failure) || isTRUE(seg$last_finite)) return(seg)
  failure <- seg$failure
  flag <- seg$flag
  seg <- if (seg$finite_units >= 1L) solve(seg$finite_units)
  # a function A need not give the same products twice: the start stands
  # when the repeated run turns non-finite too
  if (is.null(seg) || !all(is.finite(seg$x)))
    seg <- list(x = x, iter = 0L, used = 0L, starts = numeric(0), starts_at = integer(0),
                flag = flag, interrupted = FALSE)
  seg$failure <- failure
  seg$method_converged <- FALSE
  seg$last_finite <- TRUE
  seg
}

# What a native result says: the iterations it performed (GMRES: inner
# steps) and the budget they used (GMRES: cycles), the residual at the start
# of each iteration in the measure ||b - A x|| / ||b|| (GMRES: the start,
# then the estimate of each Arnoldi step in the measure it minimises) and
# the iteration it was taken at, whether the method's own test passed, the
# method's word for its outcome (Krylov methods), and, for an iterate that
# turned non-finite, the units that ran before that and whether the
# residual overflowed ("diverged") or met a NaN.
read_native <- function(res, method, units, from, reltol) {
  errors <- as.numeric(res$errors)
  iter <- as.integer(res$iter)
  interrupted <- isTRUE(attr(res, "interrupted"))
  stopped <- if (!interrupted) stop_reason(res)
  # a stop at the top of a pass, like an interrupt, leaves iter at the
  # passes completed
  halted <- interrupted || !is.null(stopped)
  flag <- if (method %in% stationary_methods) NA_integer_ else as.integer(res$flag)
  status <- NULL
  if (method %in% stationary_methods) {
    used <- if (iter < units && !halted) iter + 1L else iter
    # the native history holds the residual after each pass, relative to from
    after <- errors[seq_len(used)] * from
    starts <- c(from, after)[seq_len(used)]
    method_converged <- !halted && used > 0L && isTRUE(errors[used] < reltol)
    steps <- used
    starts_at <- seq_len(used) - 1L
  } else {
    used <- as.integer(res$cycles)
    steps <- as.integer(res$steps)
    status <- res$status
    # the residual after the last unit is not in the native history
    after <- c(errors[seq_len(used)][-1L], NA_real_)[seq_len(used)]
    # GMRES: the start and the estimate of every Arnoldi step but the last
    if (method %in% cycle_methods) {
      starts <- as.numeric(res$estimates)[seq_len(steps)]
      starts_at <- seq_len(steps) - 1L
    } else {
      starts <- errors[seq_len(used)]
      starts_at <- seq_len(used) - 1L
    }
    method_converged <- flag == 0L
  }
  # a run that a stop rule or an interrupt ended did not converge, whatever
  # its last test said: its flag is that of a run cut off, as at the limit
  if (halted && identical(flag, 0L)) flag <- 1L
  seg <- list(iter = steps, used = used, starts = starts, starts_at = starts_at, flag = flag,
              method_converged = method_converged, interrupted = interrupted,
              stopped = stopped, status = status, failure = NULL)
  # a NaN or Inf product of a function A or precond ended the solve at once,
  # and the native solve returned the last finite iterate it kept
  if (identical(stopped, "nonfinite")) {
    seg$stopped <- NULL
    if (all(is.finite(res$x))) {
      seg$failure <- "NaN residual"
      seg$method_converged <- FALSE
      seg$last_finite <- TRUE
      return(seg)
    }
  }
  if (!all(is.finite(res$x))) {
    first <- which(!is.finite(after))[1L]
    if (is.na(first)) first <- used
    seg$finite_units <- first - 1L
    overflowed <- isTRUE(after[first] == Inf) ||
      (first > 1L && after[first - 1L] > divergence_factor * max(from, 1))
    seg$failure <- if (overflowed) "diverged" else "NaN residual"
    seg$method_converged <- FALSE
  }
  seg
}

# The power of two that brings a right-hand side of norm bnorm to unit size
# (with b = 0 the Krylov methods measure absolute residuals: no scaling).
unit_scale <- function(bnorm) if (bnorm > 0) 2^floor(log2(bnorm)) else 1

# The first native solve of the columns of B that the batch takes, together:
# column j from X0[, j] to the tolerance tol[j], each scaled as
# native_segment() scales it. The callback gets the residuals of the columns
# active in each pass, named by labels; starts are the columns' relative
# residuals at x0, which each column's divergence is judged against as in
# its solve alone. A list of one native result per
# column, each the one that its solve alone gives.
native_batch <- function(method, setup, A, B, X0, tol, budget, log, control, labels, starts) {
  scales <- vapply(seq_len(ncol(B)), function(j) unit_scale(norm2(B[, j])), numeric(1))
  user <- called_back(A, setup$args, control, log)
  rows <- attr(A, "rows")
  a <- user$args
  res <- log$capture(solve_krylov_batch(
    method, if (is.null(rows)) user$A else rows, B, X0, as.double(tol), budget, a$precond,
    c(a[c("restart", "side", "eigmax", "eigmin")],
      list(At = attr(user$A, "transpose"), random_restart = FALSE, columns = as.integer(labels),
           starts = as.double(starts), scales = scales,
           block_operator = isTRUE(a$block_operator)),
    if (method == "block_cg") list(block_width = block_width())),
    user$control))
  # an interrupt inside the callback ends the columns it stopped as interrupted
  lapply(res, function(r) if (identical(attr(r, "stop_reason"), "callback")) user$marked(r) else r)
}

# One native solve; control carries the stop rules.
run_native <- function(method, A, b, x0, tol, maxiter, a, control = NULL) {
  if (method %in% stationary_methods)
    return(solve_stationary(method, A, b, x0, tol, maxiter, c(a, random_restart = FALSE),
                            control))
  rows <- attr(A, "rows")
  solve_krylov(method, if (is.null(rows)) A else rows, b, x0, tol, maxiter, a$precond,
               c(a[c("restart", "side", "eigmax", "eigmin", "s")],
                 list(At = attr(A, "transpose"), random_restart = FALSE)), control)
}
