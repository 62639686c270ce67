# The least-squares front door of isolve(): LSQR and LSMR on an m x n A of
# either shape, min ||b - A x||^2 + damp^2 ||x||^2, with a right
# preconditioner x = N y (the column scaling by default), the stopping rules
# of Paige and Saunders, and a certificate of the rule that stopped each
# solve, recomputed from the returned x.

least_squares_methods <- c("lsqr", "lsmr")

# The method isolve() is asked for, when it names a least-squares one, or
# "auto" with a matrix A that is not square; NULL otherwise (and for a
# method name that check_method() will refuse).
least_squares_route <- function(method, A) {
  name <- tryCatch(check_method(method), error = function(e) NULL)
  if (is.null(name)) return(NULL)
  if (name %in% least_squares_methods) return(name)
  d <- declared_dim(A)
  if (name == "auto" && length(d) == 2L && isTRUE(d[1L] != d[2L])) return("auto")
  NULL
}

check_damp <- function(damp) {
  if (!is.numeric(damp) || length(damp) != 1L || !is.finite(damp) || damp < 0)
    fail("'damp' must be a single finite number >= 0")
  as.double(damp)
}

check_conlim <- function(conlim) {
  if (!is.numeric(conlim) || length(conlim) != 1L || is.na(conlim) || conlim <= 1)
    fail("'conlim' must be a single number > 1 (Inf turns the rule off)")
  as.double(conlim)
}

# The right preconditioner N of the scaled system [A; damp I] N: "jacobi",
# the column scaling N = D^{-1} with D the column norms of [A; damp I]
# (Jacobi on the normal equations, whose diagonal is D^2; a zero column
# keeps scale 1), "none", or an n x n matrix M with N = M^{-1}, dense or
# sparse as A, or a preconditioner built for an n x n matrix that applies
# its transpose. Returns the scale or the built M, and the products y =
# N^{-1} x (NULL where only N is at hand) and z = N' v that the certificate
# needs.
least_squares_precond <- function(precond, A, damp) {
  n <- ncol(A)
  if (identical(precond, "none"))
    return(list(label = "none", scale = NULL, pointer = NULL, to_y = identity, transposed = identity))
  if (identical(precond, "jacobi")) {
    d <- sqrt(attr(A, "columns")$squares + damp^2)
    d[d == 0] <- 1
    return(list(label = "jacobi", scale = 1 / d, pointer = NULL, to_y = function(x) d * x,
                transposed = function(v) v / d))
  }
  # a built M of order n that applies M' too: N = M^{-1}; ||y|| = ||M x|| is
  # then the methods' estimate
  if (inherits(precond, "isolve_preconditioner")) {
    preconditioner_pointer(precond, n)
    if (!precond$transposable)
      fail("methods \"lsqr\" and \"lsmr\" apply the transpose of the preconditioner, which ",
           "precond = \"", precond$type, "\" cannot do")
    return(list(label = precond$type, scale = NULL, pointer = precond$pointer, object = precond,
                to_y = NULL, transposed = function(v) precond_apply(precond$pointer, v, TRUE)))
  }
  if (!(is.matrix(precond) || inherits(precond, "Matrix") ||
        inherits(precond, "simple_triplet_matrix")))
    fail("methods \"lsqr\" and \"lsmr\" take precond = \"jacobi\" (the column scaling, the ",
         "default), \"none\", an n x n matrix M or a preconditioner built by preconditioner() ",
         "for one, applied as x = M^{-1} y")
  d <- declared_dim(precond)
  if (!isTRUE(d[1L] == n && d[2L] == n))
    fail("'precond' must be ", n, " x ", n, " to match the columns of 'A' (it is ", d[1L],
         " x ", d[2L], ")")
  M <- check_matrix(precond, "precond")
  M <- if (inherits(A, "Matrix")) as_dgc(M) else as.matrix(M)
  pc <- new_preconditioner("matrix", M, list())
  list(label = "matrix", scale = NULL, pointer = pc$pointer, object = pc, owned = TRUE,
       to_y = function(x) as.numeric(M %*% x),
       transposed = function(v) as.numeric(Matrix::solve(Matrix::t(M), v)))
}

# isolve() for lsqr and lsmr. The arguments are those of isolve(), with
# supplied telling which of the method arguments the call gave, and
# precond_given whether it gave precond.
isolve_least_squares <- function(args, supplied, precond_given, call) {
  A <- check_matrix(args$A, square = FALSE)
  m <- nrow(A)
  n <- ncol(A)
  sparse <- inherits(A, "Matrix")
  method <- check_method(args$method)
  reason <- NULL
  if (method == "auto") {
    method <- "lsmr"
    reason <- paste0("A is ", m, " x ", n, ", not square: LSMR solves min ||b - A x|| (",
                     if (m < n) "the minimum-norm solution, started from 0"
                     else "the least-squares solution", ")")
  }
  if (is.null(dim(args$b)) && !inherits(args$b, "Matrix") && length(args$b) != m)
    fail("'b' must have length ", m, ", the rows of the ", m, " x ", n, " 'A' (it has ",
         length(args$b), ")")
  B <- check_columns(args$b, m, "b", TRUE)
  X0 <- check_x0(args$x0, n, ncol(B))
  tol <- check_tol(args$tol, args$atol)
  maxiter <- check_whole(args$maxiter, "maxiter")
  damp <- check_damp(args$damp)
  conlim <- check_conlim(args$conlim)
  stopping <- check_stopping(args$atol, args$time_limit, args$stagnation, args$callback,
                             args$callback_every, args$verbose, args$trace_every, args$progress)
  warn_ignored(method, supplied)
  warn_unread(A, method, args$At, args$n, args$verbose, args$trace_every)
  # the column scaling is the default; an underdetermined A keeps "none",
  # whose solution from 0 is the one of least ||x||
  precond <- if (!precond_given) (if (m < n) "none" else "jacobi")
             else if (is.character(args$precond)) check_choice(args$precond, precond_names, "precond")
             else args$precond
  threads <- local_threads(resolve_threads(args$threads))
  if (sparse) attr(A, "rows") <- native_rows(A)
  attr(A, "columns") <- column_sums(A)
  started <- proc.time()[["elapsed"]]
  pre <- least_squares_precond(precond, A, damp)
  local_preconditioner(pre)
  setup_time <- proc.time()[["elapsed"]] - started
  runs <- vector("list", ncol(B))
  for (j in seq_len(ncol(B))) {
    runs[[j]] <- least_squares_column(method, A, B[, j], X0[, j], tol, stopping$atol, conlim,
                                      maxiter, damp, pre, stopping)
    if (runs[[j]]$interrupted || isTRUE(runs[[j]]$stopped %in% stops_all_columns)) break
  }
  for (j in which(vapply(runs, is.null, logical(1))))
    runs[[j]] <- unstarted_column(A, B[, j], X0[, j], method)
  time <- proc.time()[["elapsed"]] - started
  fit <- new_isolve(runs, args$b, colnames(A), method, list(precond = pre$label, parameters =
                      list(damp = damp, conlim = conlim), setup_time = setup_time),
                    reason, threads, tol, maxiter, sparse, FALSE, n, time, call)
  estimates <- c("rnorm", "arnorm", "anorm", "acond", "backward_error", "normal_residual")
  fit$least_squares <- lapply(stats::setNames(estimates, estimates), function(e)
    vapply(runs, function(run) if (is.null(run[[e]])) NA_real_ else run[[e]], numeric(1)))
  fit$m <- m
  # the products run over the m rows, the vector updates over both lengths
  fit$parameters$threads <- used_threads(max(m, n))
  warn_outcome(fit)
  fit
}

# For each column of A the sum of its squares, and which columns hold no
# nonzero entry; for a sparse A whose rows the call holds, in one threaded
# pass over the rows of A' (the same sums as colSums(A^2)).
column_sums <- function(A) {
  rows <- attr(A, "rows")
  if (!is.null(rows)) {
    sums <- native_rows_column_sums(rows)
    return(list(squares = sums$squares, zero = which(!sums$nonzero)))
  }
  list(squares = as.numeric(Matrix::colSums(A^2)), zero = which(as.numeric(Matrix::colSums(abs(A))) == 0))
}

# One right-hand side: segments of the native solve from x, each certified
# by the rule it reports, recomputed from its x: ||rbar|| <= tol ||b|| +
# tol ||A|| ||y|| (or ||r|| <= atol) for "consistent", ||N' Abar' rbar|| <=
# tol ||A|| ||rbar|| for "least-squares solution", where rbar = [b - A x;
# -damp x] is the residual of the damped system, Abar' rbar = A' r - damp^2
# x, y = N^{-1} x and ||A|| the method's estimate for [A; damp I] N. A
# certificate that fails sends the solve on from its x with the tolerance
# lowered by the factor it fell short, until it holds, a segment gains
# nothing or maxiter is spent.
least_squares_column <- function(method, A, b, x0, tol, atol, conlim, maxiter, damp, pre,
                                 stopping) {
  bnorm <- norm2(b)
  # a column of b that is not finite is not started
  if (!is.finite(bnorm))
    return(list(x = x0, r = b - operator_product(A, x0), iter = 0L, cycles = 0L, restarts = 0L,
                history = NaN, history_iter = 0L, flag = NA_integer_, true_residual = NaN,
                interrupted = FALSE, status = "NaN residual", converged = FALSE))
  x <- x0
  budget <- maxiter
  target <- tol
  iter <- 0L
  history <- numeric(0)
  history_iter <- integer(0)
  segments <- 0L
  best <- NULL
  repeat {
    r <- b - operator_product(A, x)
    rhs <- if (damp > 0) c(r, -damp * x) else r
    res <- solve_least_squares(method, if (is.null(attr(A, "rows"))) A else attr(A, "rows"),
                               as.double(rhs), target, atol, conlim, budget, damp, pre$scale,
                               pre$pointer, native_control(stopping, iter))
    segments <- segments + 1L
    x_new <- x + res$x
    history <- c(history, res$residuals[-length(res$residuals)] * norm2(rhs) /
                            (if (bnorm > 0) bnorm else 1))
    history_iter <- c(history_iter, iter + seq_along(res$residuals[-1L]) - 1L)
    iter <- iter + res$iter
    budget <- budget - res$iter
    check <- least_squares_certificate(A, b, x_new, damp, pre, res, tol, atol, bnorm)
    gained <- is.null(best) || isTRUE(check$rbar < best$check$rbar) ||
      isTRUE(check$normal_residual < best$check$normal_residual)
    if (gained) best <- list(x = x_new, res = res, check = check)
    interrupted <- isTRUE(attr(res, "interrupted"))
    stopped <- stop_reason(res)
    if (check$holds || res$flag != 0L || interrupted || !is.null(stopped) || budget <= 0L ||
        !gained) break
    if (out_of_time(stopping)) break
    # the rule's measure fell short by this factor: the next segment aims lower
    target <- max(target * min(check$shortfall, 1e-2), .Machine$double.eps)
    x <- x_new
  }
  res <- best$res
  check <- best$check
  r <- b - operator_product(A, best$x)
  true_residual <- relative_norm(r, b, bnorm)
  status <- if (interrupted) "interrupted"
            else if (!is.null(stopped)) stop_statuses[[stopped]]
            else if (res$flag == 0L && !check$holds) certificate_failed
            else res$status
  converged <- !interrupted && is.null(stopped) && res$flag == 0L && check$holds
  if (converged && damp == 0) status <- not_unique_status(status, attr(A, "columns")$zero)
  list(x = best$x, r = r, iter = iter, cycles = 0L, restarts = segments - 1L,
       history = c(history, true_residual), history_iter = as.integer(c(history_iter, iter)),
       flag = as.integer(res$flag), true_residual = true_residual, interrupted = interrupted,
       stopped = stopped, status = status, converged = converged,
       rnorm = check$rnorm, arnorm = check$arnorm, anorm = res$anorm, acond = res$acond,
       backward_error = if (method == "lsmr") res$backward_error else NA_real_,
       normal_residual = check$normal_residual)
}

# A zero column leaves its coefficient free when nothing damps it: the
# status of a converged solve says so.
not_unique_status <- function(status, zero) {
  if (length(zero) == 0L) return(status)
  paste0(status, "; not unique: column", if (length(zero) > 1L) "s", " ",
         paste(utils::head(zero, 5L), collapse = ", "),
         if (length(zero) > 5L) ", ...", " of A ", if (length(zero) > 1L) "are" else
         "is", " zero and ", if (length(zero) > 1L) "their coefficients are" else
         "its coefficient is", " 0")
}

# A' v; for a sparse A whose rows the call holds, by the rows of A' that
# they keep, formed once for all the call's solves and certificates.
transposed_product <- function(A, v) {
  rows <- attr(A, "rows")
  if (!is.null(rows)) native_rows_transposed_product(rows, as.double(v))
  else as.numeric(Matrix::crossprod(A, v))
}

# The rule the native solve reports, checked with the residuals of x
# recomputed: holds, the factor by which its measure missed the rule's
# threshold, and the recomputed ||r|| and ||A'r|| of the damped system
# (||[b - A x; -damp x]|| and ||A'r - damp^2 x||) and ||N' Abar' rbar|| /
# (||A|| ||rbar||).
least_squares_certificate <- function(A, b, x, damp, pre, res, tol, atol, bnorm) {
  r <- b - operator_product(A, x)
  rbar <- sqrt(norm2(r)^2 + damp^2 * norm2(x)^2)
  At_r <- transposed_product(A, r) - damp^2 * x
  arnorm <- norm2(At_r)
  normal <- norm2(pre$transposed(At_r)) / (res$anorm * rbar)
  if (rbar == 0) normal <- 0
  out <- list(rnorm = rbar, arnorm = arnorm, normal_residual = normal, rbar = rbar,
              holds = FALSE, shortfall = 1)
  if (res$status == "converged: consistent") {
    ynorm <- if (is.null(pre$to_y)) res$y_norm else norm2(pre$to_y(x))
    bound <- max(tol * bnorm + tol * res$anorm * ynorm, atol)
    out$holds <- rbar <= bound
    out$shortfall <- bound / rbar
  } else if (res$status == "converged: least-squares solution") {
    out$holds <- isTRUE(normal <= tol)
    out$shortfall <- tol / normal
  }
  out
}
