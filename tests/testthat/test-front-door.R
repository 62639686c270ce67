# The front door's robustness: the registration table, early stops
# (divergence, a NaN from the user's functions, restarts that cannot gain),
# the progress measure, the plots' axis, and arguments of a preconditioner
# given to isolve().

test_that("the 22 solver routines are registered in the table's order", {
  methods <- c("bicg", "bicgstab", "cg", "cgs", "cheby", "gmres", "qmr", "gs", "jacobi", "sor", "ssor")
  expected <- paste0("_Itrovax_single_", rep(methods, each = 2L), c("", "_sparse"))
  registered <- names(getDLLRegisteredRoutines("Itrovax")$.Call)
  # other routines may stand between them: only their relative order counts
  expect_identical(registered[registered %in% expected], expected)
})

# A function A, or a function precond, whose products turn NaN or Inf
# after `after` calls, with a counter of its calls.
turning <- function(f, after, bad = NaN) {
  calls <- 0L
  g <- function(v) {
    calls <<- calls + 1L
    y <- f(v)
    if (calls > after) y[2L] <- bad
    y
  }
  list(f = g, calls = function() calls)
}

test_that("a NaN or Inf product of a function A or precond ends every method at once", {
  A <- poisson2d_sparse(12)
  b <- sin(seq_len(nrow(A)))
  product <- function(x) as.numeric(A %*% x)
  At <- Matrix::t(A)
  transposed <- function(x) as.numeric(At %*% x)
  jacobi <- function(v) v / 4
  after <- 9L
  cases <- expand.grid(method = c("cg", "bicg", "cgs", "bicgstab", "cheby", "gmres", "qmr",
                                  "minres"),
                       source = c("A", "precond"), stringsAsFactors = FALSE)
  # BiCG and QMR also apply M^{-T}, which a function precond cannot give
  cases <- cases[!(cases$source == "precond" & cases$method %in% c("bicg", "qmr")), ]
  for (k in seq_len(nrow(cases))) {
    method <- cases$method[k]
    label <- paste0(method, "/", cases$source[k])
    bad <- if (k %% 2L == 0L) Inf else NaN
    run <- function(maxiter, broken) {
      fa <- if (cases$source[k] == "A" && broken) turning(product, after, bad) else list(f = product)
      fp <- if (cases$source[k] == "precond" && broken) turning(jacobi, after, bad) else list(f = jacobi)
      pre <- if (method %in% c("bicg", "qmr")) "none" else fp$f
      fit <- suppressWarnings(isolve(fa$f, b, method, precond = pre, tol = 1e-14,
                                     maxiter = maxiter, bounds = c(0.1, 2.1),
                                     At = if (method %in% c("bicg", "qmr")) transposed,
                                     stagnation = FALSE))
      list(fit = fit, calls = if (broken) (if (cases$source[k] == "A") fa else fp)$calls())
    }
    broken <- run(1000L, TRUE)
    fit <- broken$fit
    expect_identical(fit$status, "NaN residual", label = label)
    # at once: not called on to maxiter, nor called again to replay the iterations
    expect_lt(broken$calls, after + 6L, label = label)
    expect_true(all(is.finite(fit$x)), label = label)
    expect_length(fit$history, length(fit$history_iter))
    if (method == "gmres") next
    # the iterate, iterations and history are those of the same solve cut there
    expect_gt(fit$iter, 0L, label = label)
    clean <- run(fit$iter, FALSE)$fit
    expect_equal(fit$x, clean$x, tolerance = 1e-12, label = label)
    expect_equal(head(fit$history, -1L), head(clean$history, -1L), tolerance = 1e-12,
                 label = label)
  }
  expect_warning(isolve(turning(product, after)$f, b, "cg", tol = 1e-14),
                 "NaN residual after [0-9]+ iterations.*'x' is the last finite iterate")
})

test_that("a residual that grows without bound stops early as diverged", {
  # central differences at cell Peclet number 15: BiCGSTAB with ILU(0) climbs
  # to 1e69 and never returns; Jacobi on a matrix of Jacobi spectral radius 3
  m <- 60
  T <- Matrix::bandSparse(m, k = c(-1, 0, 1), diagonals = list(rep(-16, m - 1), rep(2, m),
                                                                rep(14, m - 1)))
  convection <- methods::as(kronecker(Matrix::Diagonal(m), T) + kronecker(T, Matrix::Diagonal(m)),
                            "generalMatrix")
  set.seed(2)
  cases <- list(
    list(A = convection, b = runif(m^2), method = "bicgstab", precond = "ilu0"),
    list(A = matrix(c(1, 3, 3, 1), 2), b = c(1, 2), method = "jacobi", precond = "none"))
  for (case in cases) {
    fit <- suppressWarnings(isolve(case$A, case$b, case$method, precond = case$precond,
                                   maxiter = 100000, stagnation = FALSE))
    expect_identical(fit$status, "diverged", label = case$method)
    expect_lt(fit$iter, 1000L, label = case$method)
    expect_true(all(is.finite(fit$x)), label = case$method)
  }
})

test_that("restarts that cannot gain end at the attainable accuracy, and say so", {
  A <- poisson2d_sparse(60)
  b <- rep(1, nrow(A))
  fit <- suppressWarnings(isolve(A, b, "cg", precond = "jacobi", tol = 1e-15, maxiter = 20000))
  expect_match(fit$status, "^not converged: the attainable accuracy is about ")
  expect_false(fit$converged)
  expect_gt(fit$true_residual, 1e-15)
  expect_true(grepl(format(fit$true_residual, digits = 3), fit$status, fixed = TRUE))
  expect_lte(fit$restarts, 4L)
  # the x returned is the best one: its residual is the certified one
  expect_equal(fit$true_residual, norm2(b - as.numeric(A %*% fit$x)) / norm2(b), tolerance = 1e-6)
  out <- capture.output(print(fit))
  expect_match(out[2L], "because the method's test passed while the true residual did not",
               fixed = TRUE)
  expect_warning(isolve(A, b, "cg", precond = "jacobi", tol = 1e-15, maxiter = 20000),
                 "did not converge: the attainable accuracy is about", fixed = TRUE)
})

test_that("the progress measure is log-scaled on the whole solve and never moves back", {
  fraction <- Itrovax:::progress_fraction
  cases <- list(
    list(seen = 1e-3, before = 0, expected = 0.5),         # halfway on the log scale
    list(seen = c(1e-1, 1e-4), before = 0, expected = 4 / 6),
    list(seen = 1e-1, before = 0.5, expected = 0.5),       # a rise holds the bar
    list(seen = 10, before = 0, expected = 0),             # above the start
    list(seen = 1e-9, before = 0.2, expected = 1),         # beyond the tolerance
    list(seen = NaN, before = 0.3, expected = 0.3))
  for (case in cases)
    expect_equal(fraction(1, 1e-6, case$seen, case$before), case$expected,
                 label = format(case$seen))
  # the bar drawn across the restarts of a solve only goes forward
  A <- poisson2d_sparse(60)
  out <- capture.output(fit <- suppressWarnings(isolve(A, rep(1, nrow(A)), "cg", precond = "jacobi",
                                                       tol = 1e-15, maxiter = 20000,
                                                       progress = TRUE)))
  shown <- as.numeric(regmatches(out, gregexpr("[0-9]+(?=%)", out, perl = TRUE))[[1L]])
  expect_gt(fit$restarts, 0L)
  expect_gte(length(shown), 2L)
  expect_true(all(diff(shown) >= 0))
})

test_that("the iteration axis turns logarithmic when the curves' lengths span > 20x", {
  axis <- Itrovax:::iteration_axis
  expect_identical(axis(c(7, 11, 1424)), "x")
  expect_identical(axis(c(10, 150)), "y")
  expect_identical(axis(c(7, 1424), log = "y"), "y")
  expect_identical(axis(c(7, 11), log = "x"), "x")
  expect_error(axis(1, log = "z"), "'log' must be \"x\"", fixed = TRUE)
  A <- poisson2d_sparse(20)
  b <- rep(1, nrow(A))
  cmp <- isolve_compare(A, b, c("cg", "jacobi"), "none", tol = 1e-6, maxiter = 5000)
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  plot(cmp)
  expect_true(graphics::par("xlog"))
  plot(cmp, log = "y")
  expect_false(graphics::par("xlog"))
  expect_length(unique(Itrovax:::run_colours(12)), 12L)
})

test_that("isolve() sends the options of a preconditioner to preconditioner()", {
  A <- poisson2d_sparse(8)
  b <- rep(1, nrow(A))
  expect_error(isolve(A, b, "cg", precond = "amg", coarsening = "rs"),
               paste0("argument 'coarsening' of a preconditioner is not an argument of isolve(): ",
                      "build the preconditioner with preconditioner(A, \"amg\", coarsening = ...) ",
                      "and pass it as 'precond'"), fixed = TRUE)
  expect_error(isolve(A, b, "cg", precond = "ilut", droptol = 1e-3, fill = 5),
               "arguments 'droptol', 'fill' of a preconditioner are not", fixed = TRUE)
  expect_error(isolve(A, b, "cg", tolerance = 1e-3), "unused argument 'tolerance' of isolve()",
               fixed = TRUE)
  expect_warning(isolve(A, b, "cg", precond = "ssor", omega = 1.5),
                 "build it with preconditioner(A, \"ssor\", omega = ...)", fixed = TRUE)
})
