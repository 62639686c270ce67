# Faults found at the edges of the native side, each a table of cases that
# failed before its mend: threads on a busy machine, Chebyshev's automatic
# bounds, the default stopping rules, GMRES with a preconditioner, extreme
# scales and NaN in GMRES.

# --- threads ----------------------------------------------------------------

test_that("the default count is cut to the cores the running threads leave idle", {
  cases <- list(
    list(cores = 16, running = 1, expect = 8),    # an idle machine: half the cores
    list(cores = 16, running = 10, expect = 7),   # nine other threads running
    list(cores = 16, running = 16, expect = 1),   # every core busy
    list(cores = 16, running = 40, expect = 1),
    list(cores = 1, running = 1, expect = 1),
    list(cores = 16, running = NA, expect = 8)    # no /proc/stat: half the cores
  )
  for (case in cases)
    expect_identical(Itrovax:::default_threads(case$cores, case$running), case$expect,
                     label = paste(case$cores, "cores,", case$running, "running"))
})

test_that("a region takes no more threads than its work can feed", {
  before <- Itrovax:::native_threads(8L)
  on.exit(Itrovax:::native_threads(before))
  cases <- list(c(work = 0, expect = 1), c(3, 1), c(16383, 1), c(16384, 2), c(40000, 4),
                c(65536, 8), c(1e6, 8))
  for (case in cases)
    expect_identical(Itrovax:::native_region_threads(case[[1]]), as.integer(case[[2]]),
                     label = paste(case[[1]], "entries"))
  fit <- isolve(diag(2, 3), c(1, 2, 3), threads = 8)
  expect_identical(fit$parameters$threads, 1L)
})

test_that("the rows of a sparse A give the product by its columns at any thread count", {
  set.seed(11)
  n <- 30000
  # empty rows and columns, explicit zeros and a rectangular shape included
  A <- Matrix::rsparsematrix(n, n - 7, density = 2e-4)
  A[5, ] <- 0
  A[, 9] <- 0
  A@x[1:3] <- 0
  A <- methods::as(A, "generalMatrix")
  x <- rnorm(ncol(A))
  before <- Itrovax:::native_thread_count()
  on.exit(Itrovax:::native_threads(before))
  for (threads in c(1L, 4L)) {
    Itrovax:::native_threads(threads)
    rows <- Itrovax:::native_rows(A)
    expect_identical(Itrovax:::native_rows_product(rows, x), as.numeric(A %*% x),
                     label = paste(threads, "threads"))
  }
  expect_error(Itrovax:::native_rows_product(rows, x[-1]), "incompatible matrix dimensions")
  bad <- A
  bad@i[2] <- -1L
  expect_error(Itrovax:::native_rows(bad), "invalid dgCMatrix: slot 'i' holds index -1")
})

# --- Chebyshev's automatic bounds --------------------------------------------

test_that("the Lanczos estimate of the Chebyshev bounds is set-up work under the time limit", {
  A <- poisson2d_sparse(60)
  b <- rep(1, nrow(A))
  x0 <- sin(seq_len(nrow(A)))
  cases <- list(
    list(label = "no time left", args = list(time_limit = 0), status = "time limit reached"),
    list(label = "time enough", args = list(time_limit = 60), status = "converged")
  )
  for (case in cases) {
    fit <- suppressWarnings(do.call(isolve, c(list(A, b, "cheby", x0 = x0, tol = 1e-6,
                                                   maxiter = 5000), case$args)))
    expect_identical(fit$status, case$status, label = case$label)
    expect_true(fit$setup_time >= 0 && fit$setup_time <= fit$time, label = case$label)
  }
  # cut short: no bounds, no iteration, the start returned as it was
  cut <- suppressWarnings(isolve(A, b, "cheby", x0 = x0, time_limit = 0))
  expect_null(cut$parameters$bounds)
  expect_identical(cut$x, x0)
  expect_identical(cut$iter, 0L)
  expect_warning(isolve(A, b, "cheby", x0 = x0, time_limit = 0), "time limit reached")
  # with no preconditioner the whole set-up is the estimate
  full <- isolve(A, b, "cheby", tol = 1e-6, maxiter = 5000)
  expect_gt(full$setup_time, 0)
  expect_lt(full$setup_time, full$time)
})

test_that("the bounds are the same from a matrix M, its function and its built object", {
  A <- poisson2d_sparse(20)
  n <- nrow(A)
  d <- Matrix::diag(A)
  M <- Matrix::Diagonal(x = d)
  b <- rep(1, n)
  runs <- list(matrix = isolve(A, b, "cheby", precond = M, tol = 1e-8),
               "function" = isolve(A, b, "cheby", precond = function(v) v / d, tol = 1e-8),
               object = isolve(A, b, "cheby", precond = preconditioner(A, "jacobi"), tol = 1e-8))
  for (name in names(runs)) {
    expect_true(runs[[name]]$converged, label = name)
    expect_equal(runs[[name]]$parameters$bounds, runs$matrix$parameters$bounds,
                 tolerance = 1e-12, label = name)
  }
  # the bounds bracket the spectrum of M^{-1} A, widened by the margins
  lambda <- range(eigen(as.matrix(A) / d, only.values = TRUE)$values)
  bounds <- runs$matrix$parameters$bounds
  expect_true(bounds[1] < lambda[1] && bounds[2] > lambda[2])
  expect_error(isolve(A, b, "cheby", precond = function(v) -v),
               "'bounds' could not be estimated for method \"cheby\": the preconditioner is not positive definite",
               fixed = TRUE)
})

# --- extreme scales ----------------------------------------------------------

# ||b - A x|| / ||b|| formed with the residual scaled by its largest entry.
scaled_relres <- function(A, b, x) {
  unit_norm <- function(v) {
    big <- max(abs(v))
    if (big == 0) 0 else big * sqrt(sum((v / big)^2))
  }
  unit_norm(b - as.numeric(A %*% x)) / unit_norm(b)
}

test_that("every method solves A x = b for A and b scaled from 1e-300 to 1e300", {
  A0 <- poisson2d_sparse(12)
  n <- nrow(A0)
  b0 <- sin(seq_len(n)) + 1
  exact <- as.numeric(solve(as.matrix(A0), b0))
  methods <- c("cg", "bicg", "cgs", "bicgstab", "cheby", "gmres", "qmr", "jacobi", "gs", "sor", "ssor")
  scales <- rbind(expand.grid(A = c(1e-300, 1e-200, 1e-155, 1e155, 1e200, 1e300), b = 1),
                  expand.grid(A = c(1e-300, 1, 1e300), b = c(1e-300, 1e300)))
  # (x of about b / A must be a double)
  scales <- scales[abs(log10(scales$b / scales$A)) <= 300, ]
  for (k in seq_len(nrow(scales))) {
    A <- A0 * scales$A[k]
    b <- b0 * scales$b[k]
    for (method in methods) {
      label <- sprintf("%s, A x %g, b x %g", method, scales$A[k], scales$b[k])
      fit <- isolve(A, b, method, tol = 1e-8, maxiter = 20000)
      expect_true(fit$converged, label = label)
      expect_lt(scaled_relres(A, b, fit$x), 1e-8, label = label)
      expect_equal(fit$x * (scales$A[k] / scales$b[k]), exact, tolerance = 1e-6, label = label)
    }
  }
  b <- b0
  # the preconditioner follows the scale: a matrix M, a function, a named type
  A <- A0 * 1e155
  d <- Matrix::diag(A)
  for (precond in list(Matrix::Diagonal(x = d), function(v) v / d, "ilu0")) {
    fit <- isolve(A, b, "bicgstab", precond = precond, tol = 1e-10)
    expect_true(fit$converged)
    expect_lt(scaled_relres(A, b, fit$x), 1e-10)
  }
  # dense as sparse, and the bounds reported in A's own scale
  dense <- isolve(as.matrix(A), b, "cheby", tol = 1e-8, maxiter = 5000)
  sparse <- isolve(A, b, "cheby", tol = 1e-8, maxiter = 5000)
  expect_identical(dense$iter, sparse$iter)
  expect_equal(dense$x, sparse$x, tolerance = 1e-12)
  lambda <- range(eigen(as.matrix(A0), only.values = TRUE)$values) * 1e155
  expect_true(sparse$parameters$bounds[1] < lambda[1] && sparse$parameters$bounds[2] > lambda[2])
  given <- isolve(A, b, "cheby", bounds = lambda, tol = 1e-8)
  expect_true(given$converged)
  expect_identical(given$parameters$bounds, lambda)
})

# --- the default stopping rules ----------------------------------------------

hard_cases <- local({
  P2 <- function(m, eps = 1) {
    T <- Matrix::bandSparse(m, k = -1:1, diagonals = list(rep(-1, m - 1), rep(2, m), rep(-1, m - 1)))
    methods::as(kronecker(Matrix::Diagonal(m), T) + eps * kronecker(T, Matrix::Diagonal(m)),
                "generalMatrix")
  }
  # central differences with convection beta along x (cell Peclet beta h / 2)
  central <- function(m, beta) {
    p <- beta / (m + 1) / 2
    T <- Matrix::bandSparse(m, k = -1:1, diagonals = list(rep(-1 - p, m - 1), rep(2, m), rep(-1 + p, m - 1)))
    S <- Matrix::bandSparse(m, k = -1:1, diagonals = list(rep(-1, m - 1), rep(2, m), rep(-1, m - 1)))
    methods::as(kronecker(Matrix::Diagonal(m), T) + kronecker(S, Matrix::Diagonal(m)), "generalMatrix")
  }
  upwind <- function(m, l, d, u) {
    T <- Matrix::bandSparse(m, k = -1:1, diagonals = list(rep(l, m - 1), rep(d, m), rep(u, m - 1)))
    methods::as(kronecker(Matrix::Diagonal(m), T) + kronecker(T, Matrix::Diagonal(m)), "generalMatrix")
  }
  shifted <- function(m, sigma) P2(m) - sigma * Matrix::Diagonal(m^2)
  geometric <- function(n) {
    set.seed(5)
    Q <- qr.Q(qr(matrix(rnorm(n * n), n)))
    Q %*% (10^seq(0, 5, length.out = n) * t(Q))
  }
  random_b <- function(n, seed = 1) {
    set.seed(seed)
    rnorm(n)
  }
  list(
    # the three of the report: BiCG rising to 700 times its start, BiCGSTAB on
    # strong convection and CG on an indefinite A wandering before they converge
    list("P2(50), bicg, gs", P2(50), rep(1, 2500), list(method = "bicg", precond = "gs")),
    list("central 60^2, bicgstab", central(60, 1200), random_b(3600, 3),
         list(method = "bicgstab", tol = 1e-8, maxiter = 5000)),
    list("P2(200) - 0.01 I, cg", shifted(200, 0.01), random_b(40000),
         list(method = "cg", tol = 1e-8, maxiter = 5000)),
    list("P2(60) - 0.05 I, cg", shifted(60, 0.05), random_b(3600), list(method = "cg", tol = 1e-8, maxiter = 5000)),
    list("P2(50) - 0.05 I, bicgstab", shifted(50, 0.05), random_b(2500),
         list(method = "bicgstab", tol = 1e-8, maxiter = 5000)),
    list("P2(50) - 0.05 I, qmr", shifted(50, 0.05), random_b(2500), list(method = "qmr", tol = 1e-8, maxiter = 5000)),
    list("P2(50) - 0.05 I, bicg", shifted(50, 0.05), random_b(2500), list(method = "bicg", tol = 1e-8, maxiter = 5000)),
    list("P2(60), bicg", P2(60), random_b(3600), list(method = "bicg", tol = 1e-10)),
    list("P2(40), cgs", P2(40), random_b(1600), list(method = "cgs", tol = 1e-10)),
    list("central 50^2, cgs", central(50, 400), random_b(2500), list(method = "cgs", tol = 1e-8, maxiter = 5000)),
    list("central 50^2, qmr", central(50, 400), random_b(2500), list(method = "qmr", tol = 1e-8, maxiter = 5000)),
    list("central 50^2, bicg", central(50, 400), random_b(2500), list(method = "bicg", tol = 1e-8, maxiter = 5000)),
    list("central 50^2, bicg, jacobi", central(50, 400), random_b(2500),
         list(method = "bicg", precond = "jacobi", tol = 1e-8, maxiter = 5000)),
    list("central 40^2, gmres, ilu0", central(40, 1500), random_b(1600),
         list(method = "gmres", precond = "ilu0", tol = 1e-8)),
    list("central 40^2, qmr, ilu0", central(40, 1500), random_b(1600),
         list(method = "qmr", precond = "ilu0", tol = 1e-8, maxiter = 5000)),
    list("upwind 50^2, qmr", upwind(50, -1.3, 2.3, -1), rep(1, 2500), list(method = "qmr")),
    list("upwind 50^2, bicg", upwind(50, -1.3, 2.3, -1), rep(1, 2500), list(method = "bicg")),
    list("upwind 40^2, gmres(5)", upwind(40, -3, 4, -1), random_b(1600),
         list(method = "gmres", restart = 5, tol = 1e-8, maxiter = 5000)),
    list("P2(40), gmres(10)", P2(40), random_b(1600), list(method = "gmres", restart = 10, tol = 1e-8, maxiter = 5000)),
    list("anisotropic P2(50), cg", P2(50, 1e-3), random_b(2500), list(method = "cg", tol = 1e-10, maxiter = 10000)),
    list("anisotropic P2(50), bicg", P2(50, 1e-3), random_b(2500), list(method = "bicg", tol = 1e-8, maxiter = 10000)),
    list("anisotropic P2(50), cg, ic0", P2(50, 1e-3), random_b(2500),
         list(method = "cg", precond = "ic0", tol = 1e-10, maxiter = 10000)),
    list("SPD spectrum 1..1e5, cg", geometric(400), random_b(400), list(method = "cg", tol = 1e-10, maxiter = 10000)),
    list("P2(40), cheby", P2(40), random_b(1600), list(method = "cheby", tol = 1e-8, maxiter = 10000))
  )
})

test_that("the default stopping rules end none of 24 hard but convergent solves", {
  for (case in hard_cases) {
    fit <- do.call(isolve, c(list(case[[2]], case[[3]]), case[[4]]))
    expect_identical(fit$status, "converged", label = case[[1]])
  }
})

test_that("a frozen residual still stops, and says the method might still converge", {
  # the cyclic shift: GMRES(m) with m < n gains nothing in any cycle from b = e1
  n <- 40
  S <- diag(n)[c(n, seq_len(n - 1)), ]
  b <- c(1, rep(0, n - 1))
  for (restart in c(1, 5, 20)) {
    expect_warning(fit <- isolve(S, b, "gmres", restart = restart, maxiter = 10000), "might still converge")
    expect_identical(fit$status, "stagnated: the method might still converge", label = restart)
    expect_lt(fit$iter, 500L)
  }
  expect_identical(isolve(S, b, "gmres", restart = n)$status, "converged")
})

# --- NaN and overflow in GMRES ------------------------------------------------

test_that("GMRES ends a NaN or an overflow as \"NaN residual\" with the last finite iterate", {
  A <- matrix(c(4, 1, 0, 1, 4, 1, 0, 1, 4), 3)
  b <- c(1, 2, 3)
  products <- 0
  # A x for the first products, NaN after
  turning <- function(after) function(x) {
    products <<- products + 1
    if (products > after) rep(NaN, 3) else as.numeric(A %*% x)
  }
  cases <- list(
    list(label = "precond returns NaN", A = A, args = list(precond = function(v) v * NaN)),
    list(label = "precond returns Inf", A = A, args = list(precond = function(v) v * Inf)),
    # (from the right, M^{-1} = 0 makes A M^{-1} singular, and says so)
    list(label = "precond returns zeros", A = A, args = list(precond = function(v) 0 * v),
         status = "breakdown: singular Hessenberg matrix"),
    list(label = "precond = diag(1e-320, 3)", A = A, args = list(precond = diag(1e-320, 3))),
    list(label = "A turns NaN in a later cycle", A = turning(12), args = list(restart = 2, tol = 1e-14))
  )
  for (case in cases) {
    products <- 0
    status <- if (is.null(case$status)) "NaN residual" else case$status
    warned <- character(0)
    messages <- utils::capture.output(
      fit <- withCallingHandlers(do.call(isolve, c(list(case$A, b, "gmres"), case$args)),
                                 warning = function(w) {
                                   warned <<- c(warned, conditionMessage(w))
                                   invokeRestart("muffleWarning")
                                 }),
      type = "output")
    expect_true(any(grepl(status, warned, fixed = TRUE)), label = case$label)
    expect_identical(fit$status, status, label = case$label)
    expect_true(all(is.finite(fit$x)), label = case$label)
    expect_false(any(grepl("solution not found", messages)), label = case$label)
  }
  # the entry point returns its list with a non-finite x, raising nothing
  res <- .Call("_Itrovax_single_gmres", A, b, numeric(3), 1e-8, 10L, diag(1e-320, 3), 3L,
               PACKAGE = "Itrovax")
  expect_identical(res$flag, 1L)
  expect_false(all(is.finite(res$x)))
})

# --- GMRES preconditioned from the right ---------------------------------------

test_that("GMRES from the right reaches the tolerance that a left M hides from its test", {
  # an M that magnifies the first component: from the left the cycles stop on
  # ||M^{-1} r|| while ||r|| is still large, and a restart must recover it
  M <- diag(c(1e-6, rep(1, 19)))
  N <- nonsym_problem$A
  rhs <- c(1, rep(0.5, 19))
  for (sparse in c(FALSE, TRUE)) {
    A <- if (sparse) sparse_of(N) else N
    right <- isolve(A, rhs, "gmres", precond = M, restart = 5, tol = 1e-8)
    expect_identical(right$parameters$side, "right")
    expect_true(right$converged)
    expect_identical(right$restarts, 0L)
    expect_lte(sqrt(sum((rhs - N %*% right$x)^2)) / sqrt(sum(rhs^2)), 1e-8)
    left <- withr::with_options(list(Itrovax.gmres_side = "left"),
                                isolve(A, rhs, "gmres", precond = M, restart = 5, tol = 1e-8))
    expect_identical(left$parameters$side, "left")
    expect_gt(left$restarts, 0L)
    expect_equal(right$x, left$x, tolerance = 1e-6)
  }
  # a badly row-scaled A with Jacobi: from the left the method's test passes
  # while the true residual does not; from the right the measure is the true one
  P <- poisson2d_sparse(10)
  S <- methods::as(Matrix::Diagonal(x = 10^seq(-3, 3, length.out = 100)) %*% P, "generalMatrix")
  fit <- isolve(S, rep(1, 100), "gmres", precond = "jacobi", restart = 100, tol = 1e-10)
  expect_true(fit$converged)
  expect_identical(fit$restarts, 0L)
  expect_error(withr::with_options(list(Itrovax.gmres_side = "up"), isolve(S, rep(1, 100), "gmres")),
               "option 'Itrovax.gmres_side' must be \"right\" or \"left\"", fixed = TRUE)
})
