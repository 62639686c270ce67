# An interrupt (Ctrl-C, here SIGINT sent to this process) that lands while
# the user's function A or precond runs ends the solve as one in the native
# loop does: status "interrupted", an iterate the method reached, and its
# true residual.

# f that sends the interrupt during its call number `at`, while it sleeps.
interrupting <- function(f, at = 5L) {
  calls <- 0L
  function(v) {
    calls <<- calls + 1L
    if (calls == at) {
      tools::pskill(Sys.getpid(), tools::SIGINT)
      Sys.sleep(0.05)
    }
    f(v)
  }
}

interrupt_system <- function() {
  A <- convdiff1d(30) + diag(0.5, 30)
  S <- A + t(A)
  list(A = A, S = S, b = cos(1:30))
}

test_that("an interrupt inside a function A or precond returns the iterate reached", {
  skip_on_os("windows")
  p <- interrupt_system()
  methods <- c("cg", "bicg", "cgs", "bicgstab", "cheby", "gmres", "qmr")
  for (method in methods) for (inside in c("A", "precond")) {
    # BiCG and QMR also apply M^{-T}, which a function precond does not give
    if (inside == "precond" && method %in% c("bicg", "qmr")) next
    label <- paste(method, inside)
    A <- if (method %in% c("cg", "cheby")) p$S else p$A
    product <- function(v) as.numeric(A %*% v)
    d <- diag(A)
    solve_with <- function(A_arg, precond, maxiter = 100L, ...) {
      args <- list(A_arg, p$b, method, tol = 1e-14, maxiter = maxiter, ...)
      if (method == "cheby")
        args$bounds <- range(eigen(if (is.null(precond)) A else A / d, only.values = TRUE)$values)
      if (!is.null(precond)) args$precond <- precond
      if (is.function(A_arg) && method %in% c("bicg", "qmr"))
        args$At <- function(v) as.numeric(crossprod(A, v))
      do.call(isolve, args)
    }
    fit <- "a plain interrupt"
    tryCatch(expect_warning(fit <- if (inside == "A") solve_with(interrupting(product), NULL)
                            else solve_with(A, interrupting(function(v) v / d)),
                            "was interrupted after"),
             interrupt = function(e) NULL)
    expect_s3_class(fit, "isolve")
    if (!inherits(fit, "isolve")) next
    expect_identical(fit$status, "interrupted", label = label)
    expect_true(fit$interrupted, label = label)
    expect_false(fit$converged, label = label)
    expect_true(fit$iter >= 1L && fit$iter < 10L, label = label)
    expect_equal(fit$true_residual, norm2(p$b - A %*% fit$x) / norm2(p$b), tolerance = 1e-12,
                 label = label)
    # the same solve, stopped by its limit where the interrupt stopped it
    reached <- suppressWarnings(
      if (method == "gmres") solve_with(A, if (inside == "precond") function(v) v / d,
                                        restart = fit$iter, maxiter = 1L)
      else solve_with(A, if (inside == "precond") function(v) v / d, maxiter = fit$iter))
    expect_equal(fit$x, reached$x, tolerance = 1e-13, label = label)
    expect_equal(fit$history, reached$history, tolerance = 1e-13, label = label)
  }
})

test_that("a second interrupt inside a function A ends the call", {
  skip_on_os("windows")
  p <- interrupt_system()
  twice <- function(v) {
    for (k in 1:2) {
      tools::pskill(Sys.getpid(), tools::SIGINT)
      Sys.sleep(0.05)
    }
    as.numeric(p$A %*% v)
  }
  calls <- 0L
  A <- function(v) {
    calls <<- calls + 1L
    if (calls == 3L) twice(v) else as.numeric(p$A %*% v)
  }
  outcome <- tryCatch(isolve(A, p$b, "bicgstab", tol = 1e-14), interrupt = function(e) "interrupt")
  expect_identical(outcome, "interrupt")
})

test_that("an interrupt inside a function precond while Chebyshev's bounds are estimated", {
  skip_on_os("windows")
  p <- interrupt_system()
  d <- diag(p$S)
  fit <- "a plain interrupt"
  tryCatch(expect_warning(fit <- isolve(p$S, p$b, "cheby", precond = interrupting(function(v) v / d)),
                          "was interrupted after 0 iterations"),
           interrupt = function(e) NULL)
  expect_s3_class(fit, "isolve")
  expect_identical(fit$status, "interrupted")
  # the set-up was cut short: the solve never started, and x is the start
  expect_identical(fit$x, numeric(30))
  expect_identical(fit$true_residual, 1)
})

test_that("an interrupt inside a function precond ends isolve_compare() there", {
  skip_on_os("windows")
  p <- interrupt_system()
  d <- diag(p$A)
  expect_warning(cmp <- isolve_compare(p$A, p$b, c("bicgstab", "gmres", "cgs"),
                                       list(slow = interrupting(function(v) v / d)),
                                       tol = 1e-14),
                 "interrupted in run 1 of 3")
  expect_identical(nrow(cmp), 1L)
  expect_identical(cmp$status, "interrupted")
  expect_true(attr(cmp, "runs")[[1L]]$interrupted)
})
