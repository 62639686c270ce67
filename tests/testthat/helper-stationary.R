# Straightforward R transcriptions of the stationary methods, for the tests.

norm2 <- function(v) sqrt(sum(v^2))

# The stationary loop: one step per pass, the residual against the starting
# residual, stored after each pass, strict convergence test.
stationary_loop <- function(A, b, x, reltol, maxiter, step) {
  r0norm <- norm2(b - A %*% x)
  errors <- numeric(0)
  iter <- 0L
  while (iter < maxiter) {
    x <- step(x)
    error <- norm2(b - A %*% x) / r0norm
    errors <- c(errors, error)
    if (error < reltol) break
    iter <- iter + 1L
  }
  list(x = as.numeric(x), iter = iter, errors = errors)
}

reference_jacobi <- function(A, b, x, reltol, maxiter, omega) {
  d <- diag(A)
  Dinv <- ifelse(d != 0, 1 / d, 0)
  Aoff <- A
  diag(Aoff) <- 0
  stationary_loop(A, b, x, reltol, maxiter,
                  function(x) omega * Dinv * (b - Aoff %*% x) + (1 - omega) * x)
}

reference_gs <- function(A, b, x, reltol, maxiter, sweep) {
  D <- diag(diag(A), nrow(A))
  L <- -A * lower.tri(A)
  U <- -A * upper.tri(A)
  fwd <- function(x) forwardsolve(D - L, b + U %*% x)
  bwd <- function(x) backsolve(D - U, b + L %*% x)
  step <- if (sweep == 1) fwd else if (sweep == 3) function(x) bwd(fwd(x)) else bwd
  stationary_loop(A, b, x, reltol, maxiter, step)
}

reference_sor <- function(A, b, x, reltol, maxiter, omega) {
  D <- diag(diag(A), nrow(A))
  L <- A * lower.tri(A)
  U <- A * upper.tri(A)
  stationary_loop(A, b, x, reltol, maxiter,
                  function(x) forwardsolve(D + omega * L, omega * b - (omega * U + (omega - 1) * D) %*% x))
}

reference_ssor <- function(A, b, x, reltol, maxiter, omega) {
  D <- diag(diag(A), nrow(A))
  L <- A * lower.tri(A)
  U <- A * upper.tri(A)
  c <- omega * (2 - omega) * backsolve(D + omega * U, D %*% forwardsolve(D + omega * L, b))
  stationary_loop(A, b, x, reltol, maxiter, function(x) {
    y <- forwardsolve(D + omega * L, ((1 - omega) * D - omega * U) %*% x)
    backsolve(D + omega * U, ((1 - omega) * D - omega * L) %*% y) + c
  })
}

# Minimum-norm least-squares solution, as the solvers' fallback for a
# singular triangle.
pinv_solve <- function(M, v) {
  s <- svd(M)
  keep <- s$d > max(dim(M)) * .Machine$double.eps * max(s$d)
  as.numeric(s$v[, keep, drop = FALSE] %*% ((t(s$u[, keep, drop = FALSE]) %*% v) / s$d[keep]))
}

# Everything the call writes to the console's error stream (Armadillo's
# warnings), and the call's value.
with_stderr <- function(expr) {
  value <- NULL
  text <- capture.output(value <- expr, type = "message")
  list(value = value, text = text)
}
