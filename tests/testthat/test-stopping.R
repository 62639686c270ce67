# Stopping rules of isolve(): the absolute tolerance, the time limit,
# stagnation, the callback, and the trace and progress output.

norm2 <- function(v) sqrt(sum(v^2))

test_that("atol: a tiny b converges by atol where tol alone cannot", {
  # b = A x* with x* of norm 1 along an eigenvalue 1e-8: ||b|| ~ 1e-8 while
  # the rounding in b - A x is ~ eps |A| |x|, far above tol ||b||
  set.seed(3)
  n <- 30
  Q <- qr.Q(qr(matrix(rnorm(n * n), n)))
  A <- Q %*% diag(c(1e-8, seq(1, 2, length.out = n - 1))) %*% t(Q)
  A <- (A + t(A)) / 2
  b <- as.numeric(A %*% (Q %*% c(1, rep(1e-8, n - 1))))
  for (method in c("cg", "bicg", "cgs", "bicgstab", "gmres", "qmr")) {
    plain <- suppressWarnings(isolve(A, b, method, tol = 1e-10))
    expect_false(plain$converged, label = method)
    fit <- isolve(A, b, method, tol = 1e-10, atol = 1e-14)
    expect_true(fit$converged, label = method)
    expect_lte(norm2(b - A %*% fit$x), 1e-14)
    expect_identical(fit$status, "converged")
  }
})

test_that("atol: the loops stop at the first iterate that meets max(tol ||b||, atol)", {
  A <- poisson1d(40)
  b <- sin(1:40)
  x0 <- rep(0.5, 40)
  bn <- norm2(b)
  for (method in c("cg", "jacobi", "gs")) {
    fit <- isolve(A, b, method, x0 = x0, tol = 1e-12, atol = 1e-3 * bn, maxiter = 20000)
    h <- fit$history
    expect_true(fit$converged, label = method)
    # the history ends with the certified residual; the entry before it did not meet the rule
    expect_lte(h[length(h)], 1e-3)
    expect_gt(h[length(h) - 1L], 1e-3 * (1 - 1e-8))
  }
})

test_that("atol applies to each right-hand side by its own norm", {
  A <- poisson1d(40)
  B <- cbind(sin(1:40), 1e-6 * cos(1:40))
  fit <- isolve(A, B, "gmres", tol = 1e-3, atol = 1e-8, restart = 5)
  expect_true(all(fit$converged))
  # the large column stops on tol ||b||, the small one on atol, which is the larger there
  res <- apply(B - A %*% fit$x, 2, norm2)
  expect_lte(res[1], 1e-3 * norm2(B[, 1]))
  expect_lte(res[2], 1e-8)
  expect_gt(res[2], 1e-3 * norm2(B[, 2]))
})

test_that("atol = 0, and an atol below tol ||b||, leave the solve as it was", {
  A <- convdiff1d(25)
  b <- cos(1:25)
  for (method in c("cg", "bicg", "gmres", "jacobi", "ssor")) {
    M <- if (method == "cg") poisson1d(25) else A
    ref <- isolve(M, b, method, tol = 1e-8, maxiter = 5000)
    for (atol in c(0, 1e-3 * 1e-8 * norm2(b))) {
      fit <- isolve(M, b, method, tol = 1e-8, maxiter = 5000, atol = atol)
      expect_identical(fit$iter, ref$iter, label = method)
      expect_identical(fit$x, ref$x, label = method)
      expect_identical(fit$history, ref$history, label = method)
    }
  }
})

slow_system <- function() {
  A <- poisson2d_sparse(150)
  list(A = A, b = rep(1, nrow(A)))
}

test_that("time_limit: a slow stationary solve stops at the limit with its status", {
  s <- slow_system()
  expect_warning(
    fit <- isolve(s$A, cbind(s$b, 2 * s$b), "jacobi", tol = 1e-14, maxiter = 1e7,
                  time_limit = 1, stagnation = FALSE),
    "time limit reached")
  expect_identical(fit$status, c("time limit reached", "not started"))
  expect_lt(fit$iter[1], 1e7)
  expect_identical(fit$converged, c(FALSE, FALSE))
  expect_gt(fit$iter[1], 0L)
  # x is the iterate reached, certified as such
  expect_equal(fit$true_residual[1], norm2(s$b - s$A %*% fit$x[, 1]) / norm2(s$b))
})

test_that("stagnation: a stalled GMRES(1) and QMR stop early; plateaus and a slow steady CG do not", {
  # A' = -A: r is orthogonal to A r, so every GMRES(1) step is zero
  n <- 60
  A <- kronecker(diag(n / 2), matrix(c(0, -1, 1, 0), 2))
  b <- rep(1, n)
  expect_warning(fit <- isolve(A, b, "gmres", restart = 1, maxiter = 5000), "stagnated")
  expect_identical(fit$status, "stagnated: the method might still converge")
  expect_false(fit$converged)
  expect_lt(fit$iter, 200L)
  kept <- suppressWarnings(isolve(A, b, "gmres", restart = 1, maxiter = 300, stagnation = FALSE))
  expect_identical(kept$iter, 300L)

  # QMR on strongly convective flow, its residual held at 0.947 from the tenth iteration
  m <- 30
  C <- grid2d_sparse(m, c(-21, 22, -1))
  expect_warning(q <- isolve(C, rep(1, m^2), "qmr", maxiter = 5000), "stagnated")
  expect_identical(q$status, "stagnated: the method might still converge")
  expect_lt(q$iter, 200L)

  # convection-diffusion on a 50 x 50 grid: QMR's residual rests near 0.87
  # and BiCG's wanders above the start for some 70 iterations, then both converge
  m <- 50
  D <- grid2d_sparse(m, c(-1.3, 2.3, -1))
  for (method in c("qmr", "bicg", "bicgstab", "cgs"))
    expect_true(isolve(D, rep(1, m^2), method)$converged, label = method)

  P <- poisson2d_sparse(50)
  cg <- isolve(P, rep(1, 2500), "cg", tol = 1e-12, maxiter = 5000)
  expect_true(cg$converged)
  expect_gt(cg$iter, 100L)
})

test_that("callback: sees every iteration in order, may stop the solve, and its error propagates", {
  A <- poisson1d(30)
  b <- sin(1:30)
  seen <- integer(0)
  fit <- isolve(A, b, "cg", tol = 1e-10,
                callback = function(iter, residual) { seen <<- c(seen, iter); NULL })
  expect_identical(seen, seq_len(fit$iter))

  # every third iteration, GMRES counting its Arnoldi steps
  seen <- integer(0)
  g <- isolve(convdiff1d(30), b, "gmres", restart = 4, tol = 1e-10, callback_every = 3,
              callback = function(iter, residual) seen <<- c(seen, iter))
  expect_identical(seen, seq(3L, g$iter, by = 3L))

  # a stationary method's measure is shown as ||b - A x|| / ||b||, as in the history,
  # from a start x0 too
  res <- numeric(0)
  j <- isolve(A, b, "sor", omega = 1.5, x0 = rep(1, 30), tol = 1e-8,
              callback = function(iter, residual) res[iter] <<- residual)
  expect_equal(res[-j$iter], j$history[2:j$iter], tolerance = 1e-12)

  # FALSE at iteration 5: the iterate of five iterations, nothing after
  expect_warning(stopped <- isolve(A, b, "cg", tol = 1e-10,
                                   callback = function(iter, residual) iter < 5),
                 "stopped by callback")
  expect_identical(stopped$status, "stopped by callback")
  expect_identical(stopped$iter, 5L)
  five <- suppressWarnings(isolve(A, b, "cg", tol = 1e-10, maxiter = 5))
  expect_identical(stopped$x, five$x)
  # a stop ends the right-hand sides after it too
  both <- suppressWarnings(isolve(A, cbind(b, b), "sor", callback = function(i, r) FALSE))
  expect_identical(both$status, c("stopped by callback", "not started"))

  expect_error(isolve(A, b, "bicgstab", callback = function(iter, residual) stop("no more at ", iter)),
               "no more at 1")
  expect_error(isolve(A, b, "cg", callback = "f"), "'callback' must be a function", fixed = TRUE)
})

test_that("verbose prints a trace line per trace_every iterations; progress draws and erases a bar", {
  A <- poisson1d(30)
  b <- sin(1:30)
  out <- capture.output(fit <- isolve(A, b, "cg", tol = 1e-10, verbose = TRUE, trace_every = 5))
  iters <- as.integer(sub("^iteration +([0-9]+) .*", "\\1", out))
  expect_identical(iters, unique(c(seq(5L, fit$iter, by = 5L), fit$iter)))
  expect_match(out, "^iteration +[0-9]+ +residual [0-9.]+e[-+][0-9]+ +[0-9.]+ s$")

  bar <- paste(capture.output(fit <- isolve(A, b, "jacobi", tol = 1e-8, maxiter = 5000,
                                            progress = TRUE)), collapse = "")
  expect_match(bar, "^\r\\[[=> ]+\\] +[0-9]+%  iteration 1  residual")
  # the bar ends erased: carriage return, blanks, carriage return
  expect_match(bar, "\r +\r$")
  expect_output(fit <- isolve(A, b, "cg", progress = FALSE, verbose = FALSE), NA)
})

test_that("a solve started inside a callback or a function preconditioner runs by its own rules", {
  A <- poisson1d(30)
  b <- sin(1:30)
  ref <- isolve(A, b, "cg", precond = "jacobi", tol = 1e-10)
  stopped_at_once <- function(i, r) FALSE
  # the preconditioner: one exact Jacobi sweep on D, converged before its callback can act
  jacobi <- function(v) isolve(diag(diag(A)), v, "jacobi", tol = 1e-12, callback = stopped_at_once)$x
  inner <- character(0)
  seen <- integer(0)
  fit <- isolve(A, b, "cg", tol = 1e-10, precond = jacobi,
                callback = function(iter, residual) {
                  seen <<- c(seen, iter)
                  inner <<- c(inner, suppressWarnings(isolve(A, b, "cg", callback = stopped_at_once))$status)
                  TRUE
                })
  expect_identical(fit$status, "converged")
  expect_identical(fit$iter, ref$iter)
  expect_identical(seen, seq_len(fit$iter))
  expect_equal(fit$history, ref$history, tolerance = 1e-12)
  expect_identical(unique(inner), "stopped by callback")
})
