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
    # a Krylov run cut off by the rule is flagged as not converged
    expect_identical(fit$flag, if (case$method == "jacobi") NA_integer_ else 1L, label = case$method)
    expect_lt(fit$iter, 1000L, label = case$method)
    expect_true(all(is.finite(fit$x)), label = case$method)
    # stopped once, restarted from there, and stopped again
    expect_identical(fit$restarts, 1L, label = case$method)
  }
})

test_that("a run the divergence rule stops goes on from its last iterate and may still converge", {
  # CGS on upwind convection-diffusion, b = 1: the residual stays above
  # 1e10 times its start for more than the rule's 50 iterations, and a
  # fresh start from that iterate converges; from x0 it would repeat itself
  upwind <- function(m, beta) {
    T <- Matrix::bandSparse(m, k = c(-1, 0, 1), diagonals = list(rep(-1 - beta, m - 1), rep(2 + beta, m),
                                                                  rep(-1, m - 1)))
    methods::as(kronecker(Matrix::Diagonal(m), T) + kronecker(T, Matrix::Diagonal(m)), "generalMatrix")
  }
  for (beta in c(10, 30)) {
    A <- upwind(30, beta)
    b <- rep(1, nrow(A))
    fit <- isolve(A, b, "cgs", tol = 1e-10, maxiter = 3000, stagnation = FALSE)
    expect_true(fit$converged, label = beta)
    expect_lte(norm2(b - as.numeric(A %*% fit$x)) / norm2(b), 1e-10)
    high <- rle(fit$history > 1e10 * max(1, fit$history[1L]))
    expect_gte(max(high$lengths[high$values]), 50L)
    expect_gte(fit$restarts, 1L)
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

test_that("Chebyshev on a singular system warns and points to cg", {
  # the Neumann Laplacian: singular, semi-definite, with a consistent b
  m <- 20
  T <- Matrix::bandSparse(m, k = c(-1, 0, 1), diagonals = list(rep(-1, m - 1), rep(2, m),
                                                                rep(-1, m - 1)))
  T[1, 1] <- T[m, m] <- 1
  A <- methods::as(kronecker(Matrix::Diagonal(m), T) + kronecker(T, Matrix::Diagonal(m)),
                   "generalMatrix")
  b <- sin(seq_len(m^2))
  b <- b - mean(b)
  for (precond in c("none", "jacobi"))
    expect_match(capture_warnings(isolve(A, b, "cheby", precond = precond, maxiter = 50)),
                 "A is singular or nearly so.*method \"cg\"", all = FALSE, label = precond)
  expect_true(isolve(A, b, "cg", precond = "jacobi")$converged)
  # one wording for every estimate that fails
  expect_error(isolve(-A - Matrix::Diagonal(m^2), b, "cheby"),
               paste0("'bounds' could not be estimated for method \"cheby\": the preconditioned ",
                      "matrix is not positive definite; give 'bounds' = c(eigmin, eigmax)"),
               fixed = TRUE)
})

test_that("a forked child solves on threads after the parent did, without hanging", {
  skip_on_os("windows")
  A <- poisson2d_sparse(150)
  b <- rep(1, nrow(A))
  parent <- isolve(A, b, "cg", threads = 2)
  expect_identical(parent$parameters$threads, 2L)
  job <- parallel::mcparallel(isolve(A, b, "cg", threads = 2)[c("x", "iter")])
  child <- parallel::mccollect(job, wait = FALSE, timeout = 60)
  if (is.null(child)) tools::pskill(job$pid)
  expect_false(is.null(child), label = "the child's result within 60 s")
  # the same solve: the count never changes the result
  expect_identical(child[[1L]]$iter, parent$iter)
  expect_identical(child[[1L]]$x, parent$x)
})

test_that("a preconditioner is symmetric exactly when its type and this A make it so", {
  S <- poisson2d_sparse(12)
  N <- convdiff2d_sparse(12, beta = 0.5)
  # the measure against R's own, dense and sparse
  gap <- norm(as.matrix(N - Matrix::t(N)), "F") / norm(as.matrix(N), "F")
  expect_equal(Itrovax:::native_asymmetry(N), gap, tolerance = 1e-12)
  expect_equal(Itrovax:::native_asymmetry(as.matrix(N)), gap, tolerance = 1e-12)
  expect_identical(Itrovax:::native_asymmetry(S), 0)
  types <- list(jacobi = c(TRUE, TRUE), gs = c(FALSE, FALSE), ssor = c(TRUE, FALSE),
                ic0 = c(TRUE, NA), ilu0 = c(TRUE, FALSE), ilut = c(FALSE, FALSE),
                amg = c(TRUE, FALSE))
  if (Itrovax:::boomeramg_built()) types$boomeramg <- c(TRUE, FALSE)
  for (type in names(types)) for (k in 1:2) {
    expected <- types[[type]][k]
    if (is.na(expected)) next
    pc <- preconditioner(if (k == 1L) S else N, type)
    label <- paste0(type, if (k == 1L) "/symmetric A" else "/nonsymmetric A")
    expect_identical(pc$symmetric, expected, label = label)
    if (expected) next
    expect_error(suppressWarnings(isolve(if (k == 1L) S else N, rep(1, nrow(S)), "cg",
                                         precond = pc)),
                 "needs a symmetric preconditioner", label = label)
  }
  # update() with a matrix of the same pattern measures it again
  pc <- preconditioner(S, "amg")
  expect_false(update(pc, N)$symmetric)
  expect_true(update(update(pc, N), S)$symmetric)
  # the front door warns once, with the size of A - A'
  b <- rep(1, nrow(N))
  for (method in c("cg", "cheby")) {
    warnings <- capture_warnings(isolve(N, b, method, bounds = c(0.5, 8), maxiter = 20))
    expect_equal(sum(grepl("'A' is not symmetric", warnings)), 1L, label = method)
    expect_match(warnings, paste0("||A - A'||_F / ||A||_F = ", format(gap, digits = 2),
                                  "), which method \"", method, "\" assumes; use method ",
                                  "\"bicgstab\" or \"gmres\""), fixed = TRUE, all = FALSE)
  }
  expect_silent(isolve(S, rep(1, nrow(S)), "cg"))
})

test_that("short of memory, a solve cuts its threads or fails as an R error, never ending R", {
  # the child limits its own address space to what it maps now plus 100 MB:
  # too little for the stacks of 7 more threads (8 MB each by default) with
  # room for the solve, and for the basis of a GMRES(400) of 90,000 unknowns
  # (290 MB)
  out <- run_memory_limited(c(
    "suppressPackageStartupMessages({ library(Matrix); library(Itrovax) })",
    "m <- 300",
    "T <- bandSparse(m, k = -1:1, diagonals = list(rep(-1, m - 1), rep(2, m), rep(-1, m - 1)))",
    "A <- as(kronecker(Diagonal(m), T) + kronecker(T, Diagonal(m)), 'generalMatrix')",
    "b <- rep(1, m^2)"), c(
    "fit <- isolve(A, b, 'cg', threads = 8, tol = 1e-8)",
    "cat('converged', fit$converged, '\\n')",
    "cat('threads', fit$parameters$threads, '\\n')",
    "e <- tryCatch(isolve(A, b, 'gmres', restart = 400, maxiter = 2), error = conditionMessage)",
    "cat('gmres:', e, '\\n')"), headroom = 100e6)
  expect_null(attr(out, "status"))
  expect_true("alive" %in% out, label = paste(out, collapse = "\n"))
  expect_true("converged TRUE " %in% out)
  threads <- as.integer(sub("threads ", "", grep("^threads", out, value = TRUE)))
  expect_gte(threads, 1L)
  expect_lt(threads, 8L)
  expect_match(grep("^gmres:", out, value = TRUE),
               "method \"gmres\" with its working vectors \\(407 of 90000 entries\\) needs .* GB of memory, more than the .* GB available")
})
