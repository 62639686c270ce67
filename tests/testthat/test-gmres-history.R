# isolve()'s GMRES history follows the residual step by step: the start,
# then the least-squares residual that each Arnoldi step leaves, ending with
# the true residual of the returned x.

# Restarted GMRES(m), transcribed plainly: Arnoldi with modified
# Gram-Schmidt and, at every step j, the least-squares problem
# min ||beta e1 - Hbar_j y|| solved by a Householder QR of Hbar_j, whose
# residual is the last entry of Q' beta e1. Preconditioned from the right
# (A M^{-1} u = b, x = M^{-1} u) the residual is ||b - A x||; from the left,
# ||M^{-1} (b - A x)||. Returns the relative residual of the start and of
# every one of the given number of steps, each in that measure.
reference_gmres_steps <- function(A, b, M, m, steps, side = "right") {
  n <- length(b)
  x <- numeric(n)
  apply_M <- function(v) as.numeric(solve(M, v))
  lhs <- if (side == "right") function(v) as.numeric(A %*% apply_M(v))
         else function(v) apply_M(as.numeric(A %*% v))
  start <- function(x) {
    r <- as.numeric(b - A %*% x)
    if (side == "right") r else apply_M(r)
  }
  scale <- if (side == "right") norm2(b) else norm2(apply_M(b))
  estimates <- norm2(b - A %*% x) / norm2(b)
  while (length(estimates) <= steps) {
    r <- start(x)
    beta <- norm2(r)
    V <- matrix(0, n, m + 1)
    H <- matrix(0, m + 1, m)
    V[, 1] <- r / beta
    for (j in seq_len(m)) {
      w <- lhs(V[, j])
      for (i in seq_len(j)) {
        H[i, j] <- sum(w * V[, i])
        w <- w - H[i, j] * V[, i]
      }
      H[j + 1, j] <- norm2(w)
      V[, j + 1] <- w / H[j + 1, j]
      qrj <- qr(H[seq_len(j + 1), seq_len(j), drop = FALSE])
      rhs <- c(beta, numeric(j))
      estimates <- c(estimates, abs(qr.qty(qrj, rhs)[j + 1]) / scale)
      if (length(estimates) > steps) break
    }
    u <- V[, seq_len(j), drop = FALSE] %*% qr.coef(qrj, rhs)
    x <- x + if (side == "right") apply_M(u) else as.numeric(u)
  }
  estimates
}

# A nonsymmetric system whose Gauss-Seidel preconditioner measures
# differently from the left and from the right.
gmres_system <- function() {
  A <- convdiff1d(40, peclet = 0.9) + diag(0.05, 40)
  list(A = A, b = cos(1:40), M = A * lower.tri(A, diag = TRUE))
}

test_that("the history holds one entry per Arnoldi step, as a plain GMRES gives them", {
  p <- gmres_system()
  for (side in c("right", "left")) for (sparse in c(FALSE, TRUE)) {
    label <- paste(side, storage(sparse))
    withr::local_options(Itrovax.gmres_side = side)
    fit <- isolve(as_input(p$A, sparse), p$b, "gmres", precond = p$M, restart = 4,
                  tol = 1e-10, maxiter = 50)
    steps <- fit$iter
    expect_gt(fit$cycles, 2L, label = label)
    expect_identical(fit$restarts, 0L, label = label)
    expect_identical(fit$history_iter, 0:steps, label = label)
    expect_length(fit$history, steps + 1L)
    expect_identical(fit$history[steps + 1L], fit$true_residual, label = label)
    # every entry before the certified last one is the estimate of its step
    ref <- reference_gmres_steps(p$A, p$b, p$M, 4L, steps, side)
    inner <- fit$history[seq_len(steps)]
    expect_equal(inner, ref[seq_len(steps)], tolerance = 1e-10, label = label)
    expect_lt(max(abs(inner / ref[seq_len(steps)] - 1)), 1e-6, label = label)
    # within a cycle each step minimises over a larger space
    cycle <- (seq_len(steps) - 2L) %/% 4L
    for (k in unique(cycle[-1L]))
      expect_false(is.unsorted(rev(inner[cycle == k])), label = label)
    # from the right the estimate is the true residual, and the last one
    # agrees with the certificate
    if (side == "right")
      expect_lt(abs(ref[steps + 1L] / fit$true_residual - 1), 1e-6, label = label)
  }
})

test_that("the callback and the plot see the same steps as the history", {
  p <- gmres_system()
  seen <- numeric(0)
  fit <- isolve(p$A, p$b, "gmres", precond = p$M, restart = 4, tol = 1e-10,
                callback = function(iter, residual) seen[iter] <<- residual)
  expect_length(seen, fit$iter)
  expect_identical(fit$history[2:fit$iter], seen[-fit$iter])
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  expect_identical(as.numeric(plot(fit)), fit$history)
})

test_that("a restart from GMRES's own iterate goes on counting the steps", {
  # from the left, the preconditioned measure meets tol before the true
  # residual does, and the solve goes on from its own x
  withr::local_options(Itrovax.gmres_side = "left")
  A <- convdiff2d_sparse(10, 0.9)
  b <- rep(1, 100)
  fit <- isolve(A, b, "gmres", precond = "ilu0", restart = 10, tol = 1e-10)
  expect_true(fit$converged)
  expect_gte(fit$restarts, 1L)
  expect_identical(fit$history_iter, 0:fit$iter)
  expect_identical(fit$history[length(fit$history)], fit$true_residual)
  # without the cycles of the restart, the solve ends where the restart
  # began: at the true residual of the x the first run returned
  expect_warning(first <- isolve(A, b, "gmres", precond = "ilu0", restart = 10, tol = 1e-10,
                                 maxiter = fit$cycles - 1L), "true relative residual")
  expect_identical(fit$history[seq_len(first$iter + 1L)], first$history)
})
