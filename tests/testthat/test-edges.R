# Faults at the edges of the R layer: extreme scales, broken user functions,
# interrupts and messages inside callbacks, and what the console, the print
# methods and the plots tell a user.

all_methods <- c("cg", "cheby", "bicg", "cgs", "bicgstab", "gmres", "qmr", "jacobi", "gs",
                 "sor", "ssor")
edge_A <- poisson2d_sparse(6)
edge_b <- cos(seq_len(36))

# ||b - A x|| / ||b|| from the system scaled by a power of two near its
# largest entry, with norms scaled by their largest entry, so that neither
# the product nor the squares leave the floating-point range.
scaled_norm <- function(v) {
  m <- max(abs(v))
  if (m == 0) 0 else m * sqrt(sum((v / m)^2))
}
scaled_relres <- function(A, b, x) {
  s <- 2^round(log2(max(abs(c(b, x)))))
  scaled_norm(b / s - as.numeric(A %*% (x / s))) / scaled_norm(b / s)
}

test_that("norms neither underflow nor overflow", {
  norm2 <- Itrovax:::norm2
  cases <- list(
    list(v = c(3e-200, 4e-200), norm = 5e-200),
    list(v = c(3e200, -4e200), norm = 5e200),
    list(v = c(3e-320, 4e-320), norm = 5e-320),
    list(v = rep(1e300, 4), norm = 2e300),
    list(v = c(0, 0), norm = 0),
    list(v = c(1, Inf), norm = Inf),
    list(v = c(1, NaN), norm = NaN)
  )
  for (case in cases)
    expect_equal(norm2(case$v), case$norm, tolerance = 1e-15, label = format(case$v[1]))
})

test_that("b scaled by a power of two from 1e-300 to 1e300 scales x exactly, in every method", {
  for (method in all_methods) {
    skip_without(method)
    ref <- isolve(edge_A, edge_b, method, tol = 1e-8, maxiter = 5000)
    expect_true(ref$converged, label = method)
    for (k in c(-996, -700, -540, 515, 700, 996)) {
      fit <- isolve(edge_A, edge_b * 2^k, method, tol = 1e-8, maxiter = 5000)
      label <- paste(method, "2^", k)
      expect_identical(fit$iter, ref$iter, label = label)
      expect_identical(fit$x, ref$x * 2^k, label = label)
      expect_identical(fit$true_residual, ref$true_residual, label = label)
    }
    # the decimal ends of the range: solved, not returned as x = 0
    for (s in c(1e-300, 1e300)) {
      fit <- isolve(edge_A, edge_b * s, method, tol = 1e-8, maxiter = 5000)
      label <- paste(method, format(s))
      expect_true(fit$converged, label = label)
      expect_gt(fit$iter, 0L)
      expect_lte(scaled_relres(edge_A, edge_b * s, fit$x), 1e-8 * (1 + 1e-6))
      expect_equal(fit$x / s, ref$x, tolerance = 1e-6, label = label)
    }
  }
})

test_that("A scaled from 1e-300 to 1e300 is solved by the methods whose products stay finite", {
  # (BiCGSTAB's and Chebyshev's inner products of A x with itself overflow
  # above about 1e154 without a scaled system)
  for (method in c("cg", "bicg", "cgs", "gmres", "qmr", "jacobi", "gs", "sor", "ssor")) {
    skip_without(method)
    for (s in c(1e-300, 1e-150, 1e150, 1e300)) {
      A <- edge_A * s
      fit <- isolve(A, edge_b, method, tol = 1e-8, maxiter = 5000)
      label <- paste(method, format(s))
      expect_true(fit$converged, label = label)
      expect_lte(scaled_relres(A, edge_b, fit$x), 1e-8 * (1 + 1e-6))
    }
  }
})

test_that("a diverged run reports the finite residual of its finite iterate", {
  A <- matrix(c(1, 3, 3, 1), 2)
  for (method in c("jacobi", "gs", "sor")) {
    fit <- suppressWarnings(isolve(A, c(1, 2), method, maxiter = 1e5, stagnation = FALSE))
    expect_identical(fit$status, "diverged", label = method)
    expect_true(all(is.finite(fit$x)), label = method)
    expect_true(is.finite(fit$true_residual), label = method)
    expect_equal(fit$true_residual, scaled_relres(A, c(1, 2), fit$x), tolerance = 1e-12,
                 label = method)
  }
})

test_that("a broken function A and a nonsymmetric M for CG fail by their documented errors", {
  n <- 36
  products <- 0L
  turns_nan <- function(x) {
    products <<- products + 1L
    if (products > 6L) rep(NaN, n) else as.numeric(edge_A %*% x)
  }
  M <- Matrix::tril(edge_A)
  cases <- list(
    list(call = quote(isolve(function(x) rep(NA_real_, n), edge_b, "cg", n = n)),
         error = "'A' must return a numeric vector of finite values"),
    list(call = quote(isolve(function(x) rep(NaN, n), edge_b, "bicgstab", n = n)),
         error = "'A' must return a numeric vector of finite values"),
    list(call = quote(isolve(edge_A, edge_b, "cg", precond = M)),
         error = "method \"cg\" needs a symmetric preconditioner, and the matrix 'precond' is not symmetric"),
    list(call = quote(isolve(as.matrix(edge_A), edge_b, "cg", precond = as.matrix(M))),
         error = "method \"cg\" needs a symmetric preconditioner, and the matrix 'precond' is not symmetric"),
    list(call = quote(isolve(edge_A, edge_b, "cheby", precond = M, bounds = c(0.1, 2))),
         error = "method \"cheby\" needs a symmetric preconditioner, and the matrix 'precond' is not symmetric")
  )
  for (case in cases)
    expect_error(eval(case$call), case$error, fixed = TRUE, label = deparse(case$call)[1])
  # an A that turns NaN later ends with the last finite iterate
  fit <- suppressWarnings(isolve(turns_nan, edge_b, "cg", n = n))
  expect_identical(fit$status, "NaN residual")
  expect_true(all(is.finite(fit$x)))
  # a nonsymmetric M still serves the methods that do not need symmetry
  expect_true(isolve(edge_A, edge_b, "bicgstab", precond = M)$converged)
})

interrupt_condition <- function() {
  stop(structure(class = c("interrupt", "condition"), list(message = "", call = NULL)))
}

test_that("an interrupt inside the callback returns the iterate, as one in the native loop does", {
  for (method in c("cg", "gmres", "jacobi")) {
    # (an interrupt that escaped would end the test run: it is caught here)
    expect_warning(fit <- tryCatch(isolve(edge_A, edge_b, method, tol = 1e-12,
                                          callback = function(iter, residual) {
                                            if (iter == 3) interrupt_condition()
                                            TRUE
                                          }),
                                   interrupt = function(e) NULL),
                   "was interrupted after 3 iterations", fixed = TRUE)
    expect_false(is.null(fit), label = paste(method, "returned a result"))
    if (is.null(fit)) next
    expect_identical(fit$status, "interrupted", label = method)
    expect_true(fit$interrupted, label = method)
    expect_identical(fit$iter, 3L, label = method)
    expect_true(all(is.finite(fit$x)), label = method)
    expect_lt(fit$true_residual, 1)
  }
  # a real Ctrl-C (SIGINT) that lands while the callback sleeps, in another R process
  skip_on_os("windows")
  script <- tempfile(fileext = ".R")
  on.exit(unlink(script))
  writeLines(c(
    "suppressPackageStartupMessages(library(Itrovax))",
    "A <- diag(2, 50); A[cbind(1:49, 2:50)] <- -1; A[cbind(2:50, 1:49)] <- -1",
    "fit <- suppressWarnings(isolve(A, rep(1, 50), 'cg', tol = 1e-300, maxiter = 1e6,",
    "  stagnation = FALSE, callback = function(iter, residual) {",
    "    if (iter == 5) { tools::pskill(Sys.getpid(), tools::SIGINT); Sys.sleep(5) }",
    "    TRUE }))",
    "cat('status', fit$status, fit$iter, '\\n')"
  ), script)
  out <- suppressWarnings(system2(file.path(R.home("bin"), "Rscript"), script, stdout = TRUE,
                                  stderr = TRUE,
                                  env = paste0("R_LIBS=", paste(.libPaths(), collapse = ":"))))
  expect_true("status interrupted 5 " %in% out, label = paste(out, collapse = "\n"))
})

test_that("one interrupt stops isolve_compare(), which returns the runs done", {
  interrupts <- list(
    # in the native loop's callback: the run returns its iterate
    list(args = list(callback = function(iter, residual) {
      if (iter == 2) interrupt_condition()
      TRUE
    }), status = "interrupted", iter = 2L),
    # in the R code of a run (here its function A): the run has no result
    list(A = function(x) interrupt_condition(), args = list(n = 36), status = "interrupted",
         iter = NA_integer_)
  )
  for (case in interrupts) {
    A <- if (is.null(case$A)) edge_A else case$A
    expect_warning(cmp <- tryCatch(do.call(isolve_compare,
                                           c(list(A, edge_b, c("cg", "gmres", "cgs"), "none"),
                                             case$args)),
                                   interrupt = function(e) NULL),
                   "isolve_compare() was interrupted in run 1 of 3", fixed = TRUE)
    expect_false(is.null(cmp))
    if (is.null(cmp)) next
    expect_identical(nrow(cmp), 1L)
    expect_identical(cmp$status, case$status)
    expect_identical(cmp$iter, case$iter)
  }
})

test_that("messages of user code called back by the solve reach the console as it runs", {
  seen <- character(0)
  con <- textConnection("seen", "w", local = TRUE)
  sink(con, type = "message")
  on.exit({
    sink(type = "message")
    close(con)
  })
  earlier <- logical(0)
  fit <- isolve(edge_A, edge_b, "cg", callback = function(iter, residual) {
    message("callback ", iter)
    earlier[iter] <<- iter == 1L || paste("callback", iter - 1L) %in% seen
    TRUE
  })
  expect_true(all(earlier))
  expect_identical(sum(startsWith(seen, "callback")), fit$iter)
  products <- 0L
  fit <- isolve(function(x) {
    products <<- products + 1L
    message("product ", products)
    earlier[products] <<- products == 1L || paste("product", products - 1L) %in% seen
    as.numeric(edge_A %*% x)
  }, edge_b, "cg", precond = function(v) {
    message("precond")
    v / 4
  })
  expect_true(all(earlier[seq_len(products)]))
  expect_true("precond" %in% seen)
})

test_that("arguments and settings are refused or warned about by name", {
  A <- edge_A
  b <- edge_b
  old <- Sys.getenv("ITROVAX_NUM_THREADS", NA)
  old_option <- options(Itrovax.threads = NULL)
  on.exit({
    options(old_option)
    if (is.na(old)) Sys.unsetenv("ITROVAX_NUM_THREADS") else Sys.setenv(ITROVAX_NUM_THREADS = old)
  })
  errors <- list(
    list(quote(preconditioner(A, "boomeramg", aggressive = -1)),
         "'aggressive' must be a single whole number >= 0"),
    list(quote(isolve(A, b, maxiter = 1e10)),
         "'maxiter' must be a whole number from 1 to 2147483647 (it is 1e+10)"),
    list(quote(isolve(A, b, tol = 0)), "'tol' must be a single positive finite number"),
    list(quote(isolve(A, b, callback = function(residual) TRUE)),
         "'callback' must be a function(iter, residual), called with the iteration and the residual; the one given is function(residual)"),
    list(quote(preconditioner(A, "ilut", fill = -1)), "'fill' must be a single positive number"),
    list(quote(preconditioner(A, "boomeramg", smoother = "nope")), "'smoother' must be one of"),
    # a set-up of "boomeramg" needs a build with hypre
    if (Itrovax:::boomeramg_built())
      list(quote(isolve(A, b, "cg", precond = preconditioner(A, "boomeramg", smoother = "forward-gs"))),
           "build it with a symmetric smoother (smoother = \"hybrid-gs\", the default, or \"symmetric-gs\")")
  )
  for (case in Filter(length, errors))
    expect_error(eval(case[[1]]), case[[2]], fixed = TRUE, label = deparse(case[[1]])[1])
  Sys.setenv(ITROVAX_NUM_THREADS = "four")
  expect_error(isolve(A, b),
               "environment variable ITROVAX_NUM_THREADS (\"four\") must be a single whole number >= 1",
               fixed = TRUE)
  Sys.unsetenv("ITROVAX_NUM_THREADS")
  options(old_option)

  f <- function(x) as.numeric(A %*% x)
  warnings <- list(
    list(quote(isolve(A, b, trace_every = 5)),
         "argument 'trace_every' is ignored without verbose = TRUE"),
    list(quote(isolve(A, b, "bicg", At = f)),
         "argument 'At' is ignored with a matrix 'A', whose transpose is formed from it"),
    list(quote(isolve(f, b, "cg", At = f)),
         "argument 'At' is ignored by method \"cg\", which needs no products with the transpose"),
    list(quote(preconditioner(A, "ic0", omega = 1.7, droptol = 5)),
         "arguments 'omega', 'droptol' are ignored by type \"ic0\""),
    list(quote(preconditioner(A, "ic0", fill = -1)), "argument 'fill' is ignored by type \"ic0\""),
    list(quote(preconditioner(A, "jacobi", smoother = "nope")),
         "argument 'smoother' is ignored by type \"jacobi\"")
  )
  for (case in warnings) {
    caught <- character(0)
    withCallingHandlers(eval(case[[1]]), warning = function(w) {
      caught <<- c(caught, conditionMessage(w))
      invokeRestart("muffleWarning")
    })
    expect_identical(caught, case[[2]], label = deparse(case[[1]])[1])
  }
  # a purely absolute test
  fit <- isolve(A, b, tol = 0, atol = 1e-9)
  expect_true(fit$converged)
  expect_lte(sqrt(sum(fit$residual_vector^2)), 1e-9)
  # "1 iteration", in the warnings too
  expect_warning(isolve(A, b, maxiter = 1), "after 1 iteration at", fixed = TRUE)
  expect_warning(isolve(A, b, callback = function(iter, residual) FALSE),
                 "stopped by callback after 1 iteration at", fixed = TRUE)
})

test_that("one rule for logical and sparse containers: numeric values in any of them", {
  A <- as.matrix(edge_A)
  L <- A != 0
  reference <- isolve(A, edge_b)$x
  refused <- list(
    list(quote(isolve(L, edge_b)), "'A' must be numeric, not logical"),
    list(quote(isolve(methods::as(Matrix::Matrix(L, sparse = TRUE), "generalMatrix"), edge_b)),
         "'A' must be numeric, not logical"),
    list(quote(isolve(A, edge_b > 0)), "'b' must be a numeric vector or matrix"),
    list(quote(isolve(A, methods::as(edge_b > 0, "sparseVector"))),
         "'b' must be numeric, not logical")
  )
  for (case in refused)
    expect_error(eval(case[[1]]), case[[2]], fixed = TRUE, label = deparse(case[[1]])[1])
  b <- replace(edge_b, 5:30, 0)
  sparse_b <- methods::as(b, "sparseVector")
  expect_equal(isolve(A, sparse_b)$x, isolve(A, b)$x)
  expect_equal(isolve(edge_A, sparse_b, x0 = sparse_b)$x, isolve(edge_A, b, x0 = b)$x)
  expect_equal(isolve(edge_A, edge_b)$x, reference)
})

test_that("a corrupted sparse matrix is named by the package's slot checks", {
  corrupt <- function(f) {
    A <- edge_A
    f(A)
  }
  cases <- list(
    list(function(A) { A@i[3] <- 500L; A }, "invalid dgCMatrix: slot 'i' holds index 500 outside 0..35"),
    list(function(A) { A@p[5] <- 1000L; A }, "invalid dgCMatrix: slot 'p' decreases at position 5"),
    list(function(A) { A@x <- A@x[-1]; A }, "invalid dgCMatrix: slot 'i' must have 155 entries, not 156"),
    list(function(A) { A@p <- A@p[-1]; A }, "invalid dgCMatrix: slot 'p' must have 37 entries, not 36"),
    list(function(A) { A@i[1:2] <- A@i[2:1]; A },
         "invalid dgCMatrix: slot 'i' is not strictly increasing within segment 1"),
    list(function(A) { A@p[37] <- 200L; A },
         "invalid dgCMatrix: slot 'p' must end at the number of stored entries (156), not at 200")
  )
  for (case in cases) {
    B <- corrupt(case[[1]])
    expect_error(isolve(B, edge_b), case[[2]], fixed = TRUE, label = case[[2]])
    expect_error(isolve(edge_A, edge_b, precond = B), case[[2]], fixed = TRUE, label = case[[2]])
    expect_error(preconditioner(B, "jacobi"), case[[2]], fixed = TRUE, label = case[[2]])
  }
})

test_that("isolve_compare() prints within 80 columns, long statuses in full below", {
  withr_width <- options(width = 80)
  on.exit(options(withr_width))
  cmp <- isolve_compare(edge_A, edge_b, c("cg", "cheby", "bicgstab", "gmres", "qmr", "sor"),
                        list("none", "gs", "ilut", wide = diag(2, 36)), maxiter = 5,
                        omega = 1.5)
  printed <- capture.output(print(cmp))
  expect_lte(max(nchar(printed)), 80L)
  expect_true(any(grepl("maxiter", printed, fixed = TRUE)))
  expect_true(any(grepl("error [1]", printed, fixed = TRUE)))
  long <- unique(cmp$status[nchar(cmp$status) > 12 & startsWith(cmp$status, "error")])
  expect_gt(length(long), 0L)
  notes <- paste(printed, collapse = " ")
  for (status in long)
    expect_true(grepl(gsub("\\s+", " ", status), gsub("\\s+", " ", notes), fixed = TRUE),
                label = status)
  expect_false(any(grepl("...", printed, fixed = TRUE)))
})

test_that("plots draw an exact zero residual and b = 0, and mark GMRES's preconditioned measure", {
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  exact <- isolve(diag(3), 1:3, "gmres")
  expect_identical(exact$history[2], 0)
  drawn <- attr(plot(exact), "drawn")
  expect_false(anyNA(drawn))
  expect_lt(drawn[2], exact$tol)
  zero <- isolve(edge_A, numeric(36))
  drawn <- attr(plot(zero), "drawn")
  expect_true(all(is.finite(drawn)))
  expect_false(Itrovax:::preconditioned_history(isolve(edge_A, edge_b, "gmres")))
  # from the right, GMRES's history is the true residual; from the left it is not
  expect_false(Itrovax:::preconditioned_history(isolve(edge_A, edge_b, "gmres", precond = "jacobi")))
  old <- options(Itrovax.gmres_side = "left")
  expect_true(Itrovax:::preconditioned_history(isolve(edge_A, edge_b, "gmres", precond = "jacobi")))
  options(old)
  cmp <- isolve_compare(edge_A, edge_b, c("cg", "gmres"), c("none", "jacobi"))
  expect_identical(ncol(plot(cmp)), 4L)
})

test_that("the progress bar of a restart goes on from where the solve started", {
  # CG on a condition number of 1e8 passes its own test twice before the true
  # residual meets tol, and restarts from its iterate each time
  set.seed(2)
  n <- 60
  Q <- qr.Q(qr(matrix(rnorm(n * n), n)))
  A <- Q %*% diag(exp(seq(0, log(1e8), length.out = n))) %*% t(Q)
  A <- (A + t(A)) / 2
  out <- capture.output(fit <- suppressWarnings(isolve(A, rep(1, n), "cg", tol = 1e-10,
                                                       maxiter = 5000, stagnation = FALSE,
                                                       progress = TRUE)))
  expect_gt(fit$restarts, 0L)
  bars <- grep("%  iteration", unlist(strsplit(out, "\r")), value = TRUE)
  expect_false(any(grepl("-0%", bars, fixed = TRUE)))
  percent <- as.numeric(sub("^.*\\] *(-?[0-9]+)%.*$", "\\1", bars))
  iteration <- as.numeric(sub("^.*iteration ([0-9]+) .*$", "\\1", bars))
  expect_true(all(percent >= 0))
  expect_gt(percent[which.max(iteration)], 50)
})
