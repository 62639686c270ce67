# What isolve() reports, on the small systems that showed each fault: the
# iterations performed, the status, the history's last entry, one warning,
# and never an internal error.

P20 <- poisson1d(20)
swap <- matrix(c(0, 1, 1, 0), 2)
singular2 <- matrix(c(1, 2, 2, 4), 2)
indefinite <- matrix(c(1, 2, 2, 1), 2)
hilbert6 <- 1 / outer(1:6, 1:6, "+")

# The warnings of an expression, and its value.
with_warnings <- function(expr) {
  seen <- character(0)
  value <- withCallingHandlers(expr, warning = function(w) {
    seen <<- c(seen, conditionMessage(w))
    invokeRestart("muffleWarning")
  })
  list(value = value, warnings = seen)
}

test_that("counts, status, history and warnings agree on the cases that showed the faults", {
  cases <- list(
    list(A = diag(20), b = rep(1, 20), method = "cg", iter = 1L, status = "converged"),
    list(A = diag(20), b = rep(1, 20), method = "bicg", iter = 1L, status = "converged"),
    list(A = diag(20), b = rep(1, 20), method = "cgs", iter = 1L, status = "converged"),
    list(A = diag(20), b = rep(1, 20), method = "bicgstab", iter = 1L, status = "converged"),
    list(A = diag(20), b = rep(1, 20), method = "qmr", iter = 1L, status = "converged"),
    list(A = diag(20), b = rep(1, 20), method = "gmres", iter = 1L, cycles = 1L,
         status = "converged"),
    list(A = P20, b = rep(1, 20), method = "cg", iter = 10L, status = "converged"),
    list(A = P20, b = rep(1, 20), method = "gmres", iter = 10L, cycles = 1L,
         status = "converged"),
    list(A = P20, b = rep(1, 20), method = "cg", args = list(maxiter = 3), iter = 3L,
         status = "iteration limit reached", warns = "iteration limit reached after 3"),
    # p'Ap = 0 in the first step: the step length is infinite, a breakdown
    # that these methods do not test for, named as one at the front door
    list(A = swap, b = c(1, 0), method = "cg", iter = 0L, status = "breakdown: division by zero",
         warns = "'x' is the last finite iterate"),
    list(A = swap, b = c(1, 0), method = "bicg", iter = 0L, status = "breakdown: division by zero",
         warns = "breakdown: division by zero after 0 iterations"),
    list(A = swap, b = c(1, 0), method = "cgs", iter = 0L, status = "breakdown: division by zero",
         warns = "breakdown: division by zero"),
    list(A = swap, b = c(1, 0), method = "bicgstab", iter = 0L, status = "breakdown: division by zero",
         warns = "breakdown: division by zero"),
    list(A = swap, b = c(1, 0), method = "qmr", iter = 0L, status = "breakdown: epsilon = 0",
         warns = "breakdown: epsilon = 0 after 0 iterations"),
    list(A = swap, b = c(1, 0), method = "gmres", iter = 2L, status = "converged"),
    list(A = singular2, b = c(1, 1), method = "cg", iter = 3L, status = "diverged",
         warns = "diverged after 3 iterations"),
    list(A = P20, b = rep(1, 20), method = "cg", args = list(precond = matrix(0, 20, 20)),
         status = "breakdown: division by zero", warns = "breakdown: division by zero", native = "system is singular"),
    # stopped by the divergence rule, restarted once, stopped again
    list(A = hilbert6, b = rep(1, 6), method = "jacobi", status = "diverged",
         warns = "diverged", restarts = 1L),
    list(A = matrix(1, 5, 5), b = 1:5, method = "gmres", status =
           "breakdown: singular Hessenberg matrix", warns = "singular Hessenberg",
         native = "system is singular"),
    list(A = matrix(1, 5, 5), b = rep(5, 5), method = "gmres", iter = 1L,
         status = "converged"),
    list(A = singular2, b = c(1, 1), method = "gmres", args = list(stagnation = FALSE),
         status = "iteration limit reached", warns = "iteration limit", native = "(1,000 times)"),
    # a bad warm start: the stationary test is against ||b - A x0||, and
    # ||b - A x|| <= tol ||b|| must still hold at the end
    list(A = convdiff1d(20) + diag(1, 20), b = cos(1:20), method = "gs",
         args = list(x0 = rep(1e4, 20)), status = "converged"))
  for (case in cases) for (sparse in c(FALSE, TRUE)) {
    label <- paste(case$method, case$status, if (sparse) "sparse" else "dense")
    args <- c(list(as_input(case$A, sparse), case$b, case$method), case$args)
    messages <- capture.output(out <- with_warnings(do.call(isolve, args)), type = "message")
    fit <- out$value
    expect_s3_class(fit, "isolve")
    expect_identical(fit$status, case$status, label = label)
    expect_identical(fit$converged, case$status == "converged", label = label)
    if (!is.null(case$iter)) expect_identical(fit$iter, case$iter, label = label)
    if (!is.null(case$cycles)) expect_identical(fit$cycles, case$cycles, label = label)
    expect_identical(fit$history_iter[length(fit$history_iter)], fit$iter, label = label)
    expect_length(fit$history, length(fit$history_iter))
    expect_identical(fit$restarts, if (is.null(case$restarts)) 0L else case$restarts, label = label)
    expect_equal(fit$history[length(fit$history)], fit$true_residual, label = label)
    # (scaled: a diverged run may leave a residual whose squares overflow)
    r <- as.numeric(case$b - case$A %*% fit$x)
    big <- max(abs(r))
    expect_equal(fit$true_residual,
                 if (big > 0) big / sqrt(sum(case$b^2)) * sqrt(sum((r / big)^2)) else 0, label = label)
    expect_true(all(is.finite(fit$x)), label = label)
    # one warning for the outcome, one for what the native solver printed;
    # nothing reaches the console
    expect_length(messages, 0L)
    expect_length(out$warnings, (!is.null(case$warns)) + (!is.null(case$native)))
    if (!is.null(case$warns)) expect_match(out$warnings[1], case$warns, fixed = TRUE, label = label)
    if (!is.null(case$native))
      expect_match(out$warnings[length(out$warnings)], case$native, fixed = TRUE, label = label)
  }
})

test_that("summary, plot and the tables show the same last residual", {
  fit <- isolve(P20, rep(1, 20), tol = 1e-8)
  s <- summary(fit)
  expect_identical(s$table$history_last, fit$true_residual)
  expect_identical(as.data.frame(fit), s$table)
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  exact <- isolve(diag(3), 1:3, "gmres")
  curves <- plot(exact)
  expect_identical(sum(!is.na(curves)), 2L)
  expect_identical(exact$history_iter, c(0L, 1L))
})

test_that("the GMRES exit on a singular Hessenberg block is judged by its residual", {
  skip_without("gmres")
  for (sparse in c(FALSE, TRUE)) {
    run <- function(A, b) {
      out <- NULL
      capture.output(out <- call_generic_gmres(A, b, numeric(nrow(A)), 1e-6, 50L,
                                               diag(nrow(A)), 5L, sparse = sparse), type = "message")
      out
    }
    inconsistent <- run(matrix(1, 5, 5), 1:5)
    expect_identical(inconsistent$flag, 1L)
    expect_identical(inconsistent$cycles, 2L)
    consistent <- run(matrix(1, 5, 5), rep(5, 5))
    expect_identical(consistent$flag, 0L)
    expect_equal(as.numeric(consistent$x), rep(1, 5), tolerance = 1e-10)
    # a lucky breakdown on a nonsingular A: the Krylov space of b is two-dimensional
    lucky <- run(diag(c(1, 1, 2, 2, 2)), c(1, 1, 1, 1, 1))
    expect_identical(c(lucky$flag, lucky$iter, lucky$steps), c(0L, 0L, 2L))
    expect_equal(as.numeric(lucky$x), c(1, 1, 0.5, 0.5, 0.5), tolerance = 1e-12)
  }
})

test_that("\"auto\" takes CG only with evidence of definiteness, and falls back", {
  fit <- isolve(indefinite, c(1 + sqrt(3), 1 - sqrt(3)), "auto")
  expect_identical(fit$method, "gmres")
  expect_true(fit$converged)
  expect_match(fit$reason, "not positive definite", fixed = TRUE)
  # past the size of a Cholesky check, CG is tried and a failure sends the
  # solve to the general method
  A <- kronecker(diag(501), indefinite)
  fit <- expect_silent(isolve(A, rep(c(1 + sqrt(3), 1 - sqrt(3)), 501), "auto"))
  expect_identical(fit$method, "gmres")
  expect_true(fit$converged)
  expect_match(fit$reason, "CG failed", fixed = TRUE)
})

test_that("Chebyshev estimates its bounds with a sparse preconditioner", {
  skip_without("cheby")
  A <- poisson2d_sparse(6)
  b <- sin(1:36)
  for (M in list(Matrix::Diagonal(x = Matrix::diag(A)), A)) {
    fit <- isolve(A, b, "cheby", precond = M, tol = 1e-8)
    expect_true(fit$converged)
  }
})

test_that("native messages: one warning with the count, silenced by suppressWarnings, errors intact", {
  skip_without("gmres")
  expect_silent(printed <- capture.output(fit <- suppressWarnings(isolve(singular2, c(1, 1),
                                                                          "gmres")),
                                           type = "message"))
  expect_identical(printed, character(0))
  log <- Itrovax:::native_log()
  sinks <- sink.number(type = "message")
  expect_error(log$capture(stop("solve(): solution not found")), "solve(): solution not found",
               fixed = TRUE)
  expect_identical(sink.number(type = "message"), sinks)
  expect_identical(log$capture(1 + 1), 2)
})

test_that("omega is checked for each method that reads it", {
  A <- poisson1d(4)
  b <- rep(1, 4)
  for (bad in list(list("sor", 0), list("sor", 2.5), list("ssor", -1), list("ssor", 2)))
    expect_error(isolve(A, b, bad[[1]], omega = bad[[2]]),
                 paste0("'omega' must lie strictly between 0 and 2 for method \"", bad[[1]], "\""),
                 fixed = TRUE)
  expect_error(isolve(A, b, "jacobi", omega = -1), "'omega' must be > 0 for method \"jacobi\"",
               fixed = TRUE)
  expect_warning(isolve(A, b, "jacobi", omega = 1.2), "over-relaxes the Jacobi method",
                 fixed = TRUE)
})

test_that("names, ignored arguments, tol, x names, residuals and the comparison table", {
  A <- P20
  dimnames(A) <- list(paste0("u", 1:20), paste0("u", 1:20))
  b <- rep(1, 20)
  expect_identical(isolve(A, b, "CG")$method, "cg")
  expect_identical(isolve(A, b, "bicgs")$method, "bicgstab")
  expect_identical(isolve(A, b, precond = "Jac")$precond, "jacobi")
  expect_error(isolve(A, b, "gmers"), "did you mean \"gmres\"?", fixed = TRUE)
  expect_error(isolve(A, b, "c"), "\"c\" is ambiguous: it could be \"cg\", \"cgs\", \"cheby\"",
               fixed = TRUE)
  expect_warning(isolve(A, b, "cg", omega = 1.5, restart = 5),
                 "arguments 'omega', 'restart' are ignored by method \"cg\"", fixed = TRUE)
  expect_warning(isolve(A, b, "bicgstab", restart = 5),
                 "argument 'restart' is ignored by method \"bicgstab\"", fixed = TRUE)
  expect_warning(isolve(A, b, tol = 1e-17), "cannot be met in double precision", fixed = TRUE)
  fit <- isolve(A, b, tol = 1e-10)
  expect_named(fit$x, colnames(A))
  expect_equal(residuals(fit), b - as.numeric(A %*% fit$x), ignore_attr = TRUE)
  several <- isolve(A, cbind(first = b, second = 1:20), "gmres")
  expect_identical(dimnames(several$x), list(colnames(A), c("first", "second")))
  expect_identical(nrow(as.data.frame(several)), 2L)
  expect_named(as.data.frame(several), c("status", "converged", "flag", "iter", "cycles",
                                         "restarts", "history_last", "true_residual"))

  cmp <- isolve_compare(A, b, c("cg", "gmres", "sor"), "none", omega = 1.5, restart = 5,
                        maxiter = 3)
  expect_s3_class(cmp, "data.frame")
  expect_identical(cmp$iter, c(3L, 15L, 3L))
  printed <- capture.output(print(cmp))
  expect_match(printed[2], "maxiter", fixed = TRUE)
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  expect_identical(ncol(plot(cmp)), 3L)
})

test_that("dense QMR splits a diagonal M without a factorisation, to the same numbers", {
  skip_without("qmr")
  A <- convdiff1d(15)
  b <- cos(1:15)
  for (M in list(diag(15), diag(seq(1, 3, length.out = 15)))) {
    dense <- call_solver("qmr", A, b, numeric(15), 1e-10, 100L, M)
    split <- call_solver("qmr", A, b, numeric(15), 1e-10, 100L, M, diag(15), M, sparse = TRUE)
    expect_identical(dense$iter, split$iter)
    expect_equal(dense$errors, split$errors, tolerance = 1e-12)
    expect_equal(dense$x, split$x, tolerance = 1e-12)
  }
})

test_that("print and summary name a block solve, a least-squares measure and each amg figure once", {
  A <- poisson2d_sparse(20)
  set.seed(5)
  B <- matrix(stats::rnorm(400 * 3), 400)
  block <- isolve(A, B, "cg", block = TRUE)
  expect_match(utils::capture.output(print(block)), "^isolve: block cg, ")
  expect_true("Method: block cg" %in% utils::capture.output(print(summary(block))))
  X <- matrix(stats::rnorm(300), 100)
  y <- stats::rnorm(100)
  fit <- isolve(X, y, "lsqr")
  expect_identical(fit$status, "converged: least-squares solution")
  expect_match(utils::capture.output(print(fit)), "||A'r|| / (||A|| ||r||) ", fixed = TRUE)
  expect_false(any(grepl("||A'r||", utils::capture.output(print(isolve(X, X %*% (1:3), "lsqr"))),
                         fixed = TRUE)))
  line <- function(fit) grep("^Preconditioner: ", utils::capture.output(print(summary(fit))), value = TRUE)
  aggregation <- line(isolve(A, B[, 1], "cg", precond = preconditioner(A, "amg", coarsening = "aggregation")))
  expect_identical(lengths(regmatches(aggregation, gregexpr("precision (double|single)", aggregation))), 1L)
  expect_false(grepl("splitting|p max|interpolation|reused levels", aggregation))
  classical <- line(isolve(A, B[, 1], "cg", precond = preconditioner(A, "amg", coarsening = "classical")))
  expect_match(classical, "splitting hmis, interpolation ext+i", fixed = TRUE)
})
