# Least squares on the MPI engine: "lsqr" as PETSc's KSPLSQR on an m x n
# job. The job holds the system that the local LSQR runs on, [A; damp I] N
# with N the column scaling D^{-1} of the local default (or N = I), b padded
# with n zeros when damp > 0, and y0 = N^{-1} x0; PETSc's LSQR runs on it
# without a preconditioner and the driver stops it by the rules of Paige and
# Saunders. x = N y comes back, and the rule reported is certified here from
# ||b - A x|| and ||A'(b - A x)|| recomputed, as for a local solve.

# The checked arguments of a least-squares job, as prepare_job() gives
# those of a square one; system keeps A, b, x0, damp and the scaling, which
# stay in R for the certificate.
prepare_least_squares_job <- function(args, supplied, precond_given) {
  if (is_path(args$A) || is_path(args$b) || is_path(args$x0))
    fail("isolve() takes 'A', 'b' and 'x0' in R; give files to mpi_job()")
  method <- check_method(args$method)
  A <- check_matrix(args$A, square = FALSE)
  m <- nrow(A)
  n <- ncol(A)
  reason <- NULL
  if (method == "auto") {
    method <- "lsqr"
    reason <- paste0("A is ", m, " x ", n, ", not square: LSQR (PETSc's KSPLSQR on the MPI engine) ",
                     "solves min ||b - A x|| (", if (m < n) "the minimum-norm solution, started from 0"
                     else "the least-squares solution", ")")
  }
  # lsmr: the map's refusal, which names what the engine offers
  engine_method(method)
  if (is.null(dim(args$b)) && !inherits(args$b, "Matrix") && length(args$b) != m)
    fail("'b' must have length ", m, ", the rows of the ", m, " x ", n, " 'A' (it has ",
         length(args$b), ")")
  B <- check_columns(args$b, m, "b", TRUE)
  X0 <- check_x0(args$x0, n, ncol(B))
  tol <- check_tol(args$tol)
  if (!is.numeric(args$atol) || length(args$atol) != 1L || !is.finite(args$atol) || args$atol < 0)
    fail("'atol' must be a single finite non-negative number")
  damp <- check_damp(args$damp)
  if (supplied[["conlim"]])
    fail("'conlim' is not available for method \"lsqr\" with the MPI engine: PETSc's LSQR keeps ",
         "no estimate of cond(A), so the engine has no \"ill-conditioned\" rule")
  warn_ignored(method, supplied[setdiff(names(supplied), "conlim")])
  precond <- if (!precond_given) (if (m < n) "none" else "jacobi") else args$precond
  if (!is.character(precond) || length(precond) != 1L || !precond %in% c("jacobi", "none"))
    fail("method \"lsqr\" with the MPI engine takes precond = \"jacobi\" (the column scaling, ",
         "the default, applied to the job's matrix in R) or \"none\"",
         if (is.character(precond) && length(precond) == 1L) paste0(", not \"", precond, "\""),
         "; for another preconditioner solve locally (engine = NULL)")
  sparse <- inherits(A, "Matrix")
  attr(A, "columns") <- column_sums(A)
  pre <- least_squares_precond(precond, A, damp)
  # the job's system: [A; damp I] N, [b; 0] and y0 = N^{-1} x0
  scaled <- as_dgc(A)
  if (damp > 0) scaled <- rbind(scaled, Matrix::Diagonal(n, damp))
  if (!is.null(pre$scale)) scaled <- scaled %*% Matrix::Diagonal(x = pre$scale)
  job_b <- if (damp > 0) rbind(B, matrix(0, n, ncol(B))) else B
  one <- ncol(B) == 1L
  prepared <- list(names = colnames(A), n = n, sparse = sparse, A = as_dgc(scaled),
                   b = if (one) job_b[, 1L] else job_b, b_names = colnames(args$b),
                   columns = ncol(B), method = method, reason = reason, tol = tol,
                   atol = as.double(args$atol), maxiter = check_whole(args$maxiter, "maxiter"),
                   restart = 1L, precond = pre$label,
                   route = paste0("lsqr + none (", if (is.null(pre$scale)) "no column scaling"
                                  else "columns scaled by their norms in R",
                                  if (damp > 0) ", damp as n rows of the job", ")"),
                   parameters = list(damp = damp))
  if (!is.null(args$x0)) {
    Y0 <- if (is.null(pre$scale)) X0 else pre$to_y(X0)
    prepared[["x0"]] <- if (one) Y0[, 1L] else Y0
  }
  prepared$options <- c("-ksp_type lsqr", "-ksp_pc_side left", "-ksp_norm_type unpreconditioned",
                        "-ksp_divtol 1e100", sprintf("-ksp_max_it %.0f", prepared$maxiter),
                        "-pc_type none", paste("-itrovax_tol", num(tol)),
                        paste("-itrovax_atol", num(prepared$atol)), "-itrovax_least_squares 1")
  prepared$system <- list(A = A, B = B, X0 = X0, damp = damp, pre = pre, m = m)
  prepared
}

# The status of a least-squares column from the rule the driver reports:
# KSP_CONVERGED_RTOL (2) for "consistent", KSP_CONVERGED_RTOL_NORMAL (1)
# for "least-squares solution"; -3 is the iteration limit.
least_squares_rule <- function(reason) {
  switch(as.character(reason), "2" = "converged: consistent",
         "1" = "converged: least-squares solution", NULL)
}

# One column of a finished least-squares job: x = N y, and the reported
# rule certified from x.
least_squares_job_column <- function(prepared, result, j) {
  system <- prepared$system
  A <- system$A
  b <- system$B[, j]
  pre <- system$pre
  y <- result$x
  x <- if (is.null(pre$scale)) y else pre$scale * y
  bnorm <- norm2(b)
  rule <- least_squares_rule(result$reason)
  res <- list(status = if (is.null(rule)) "none" else rule, anorm = result$anorm, y_norm = norm2(y))
  check <- least_squares_certificate(A, b, x, system$damp, pre, res, prepared$tol, prepared$atol,
                                     bnorm)
  stopped <- if (result$stopped != "none") result$stopped
  converged <- is.null(stopped) && !is.null(rule) && check$holds
  status <- if (!is.null(stopped)) stop_statuses[[stopped]]
            else if (!is.null(rule)) (if (check$holds) rule else certificate_failed)
            else if (result$reason == -3L) "iteration limit reached"
            else petsc_failure(result$reason, result$reason_name) %||% "iteration limit reached"
  if (converged && system$damp == 0) status <- not_unique_status(status, attr(A, "columns")$zero)
  r <- b - operator_product(A, x)
  history <- result$history / (if (bnorm > 0) bnorm else 1)
  runs <- result$segments
  at <- unlist(Map(function(from, its) from + 0:its, cumsum(c(0, runs))[seq_along(runs)], runs))
  if (length(at) != length(history)) at <- seq_along(history) - 1L
  list(x = x, r = r, converged = converged, status = status,
       flag = if (converged) 0L else if (result$reason == -3L) 1L else as.integer(result$reason),
       iter = as.integer(result$iterations), restarts = length(runs) - 1L, history = history,
       history_iter = as.integer(at), true_residual = relative_norm(r, b, bnorm),
       rnorm = check$rnorm, arnorm = check$arnorm, anorm = result$anorm,
       normal_residual = check$normal_residual)
}

# The "isolve" object of a finished least-squares job, with the fields of a
# local lsqr's: least_squares (rnorm, arnorm, anorm, normal_residual; no
# estimate of cond(A) and no backward error, NA) and m.
least_squares_job_fit <- function(prepared, result, call, engine, file_time, time,
                                  skipped = integer()) {
  columns <- if (is.null(result)) list() else if (is.null(result$columns)) list(result)
             else result$columns
  system <- prepared$system
  kept <- setdiff(seq_len(prepared$columns), skipped)
  runs <- vector("list", prepared$columns)
  runs[kept] <- lapply(seq_along(columns), function(j)
    least_squares_job_column(prepared, columns[[j]], kept[j]))
  runs[skipped] <- lapply(skipped, function(j)
    nonfinite_column(system$A, system$B[, j], system$X0[, j]))
  fit <- job_fit(prepared, result, NULL, call, engine, file_time, time, runs = runs,
                 skipped = skipped)
  estimates <- c("rnorm", "arnorm", "anorm", "acond", "backward_error", "normal_residual")
  fit$least_squares <- lapply(stats::setNames(estimates, estimates), function(e)
    vapply(runs, function(run) if (is.null(run[[e]])) NA_real_ else run[[e]], numeric(1)))
  fit$m <- prepared$system$m
  fit
}
