# Straightforward R transcriptions of BiCG, CGS and BiCGSTAB, returning the
# same x, iter, history and flag as the compiled solvers.

nrm <- function(v) sqrt(sum(v^2))
rhs_nrm <- function(b) { n <- nrm(b); if (n == 0) 1 else n }
trim_history <- function(errors, iter, maxiter) errors[seq_len(min(iter + 1, maxiter))]

reference_bicg <- function(A, b, x, reltol, maxiter, M) {
  bnrm2 <- rhs_nrm(b)
  r <- as.numeric(b - A %*% x)
  error <- nrm(r) / bnrm2
  rtilde <- r
  errors <- error
  iter <- 0; exit <- "limit"
  while (iter < maxiter) {
    z <- solve(M, r)
    ztilde <- solve(t(M), rtilde)
    rho <- sum(z * rtilde)
    if (rho == 0) { exit <- "breakdown"; break }
    if (iter > 0) {
      beta <- rho / rho_1
      p <- z + beta * p
      ptilde <- ztilde + beta * ptilde
    } else {
      p <- z; ptilde <- ztilde
    }
    q <- as.numeric(A %*% p)
    qtilde <- as.numeric(crossprod(A, ptilde))
    alpha <- rho / sum(ptilde * q)
    x <- x + alpha * p
    r <- r - alpha * q
    rtilde <- rtilde - alpha * qtilde
    error <- nrm(r) / bnrm2
    if (iter < maxiter - 1) errors <- c(errors, error)
    if (error < reltol) { exit <- "converged"; break }
    iter <- iter + 1
    rho_1 <- rho
  }
  flag <- if (exit == "converged" || error <= reltol) 0L else if (exit == "breakdown") -1L else 1L
  list(x = x, iter = iter, errors = trim_history(errors, iter, maxiter), flag = flag)
}

reference_cgs <- function(A, b, x, reltol, maxiter, M) {
  bnrm2 <- rhs_nrm(b)
  r <- as.numeric(b - A %*% x)
  rtilde <- r
  error <- nrm(r) / bnrm2
  errors <- error
  iter <- 0; breakdown <- FALSE
  while (iter < maxiter) {
    rho <- sum(rtilde * r)
    if (rho == 0) { breakdown <- TRUE; break }
    if (iter > 0) {
      beta <- rho / rho_1
      u <- r + beta * q
      p <- u + beta * (q + beta * p)
    } else {
      u <- r; p <- u
    }
    phat <- solve(M, p)
    vhat <- as.numeric(A %*% phat)
    alpha <- rho / sum(rtilde * vhat)
    q <- u - alpha * vhat
    uhat <- solve(M, u + q)
    x <- x + alpha * uhat
    r <- r - alpha * as.numeric(A %*% uhat)
    error <- nrm(r) / bnrm2
    if (iter < maxiter - 1) errors <- c(errors, error)
    if (error <= reltol) break
    iter <- iter + 1
    rho_1 <- rho
  }
  flag <- if (error <= reltol) 0L else if (breakdown) -1L else 1L
  list(x = x, iter = iter, errors = trim_history(errors, iter, maxiter), flag = flag)
}

# The final flag judges the last half-step residual s by its norm.
reference_bicgstab <- function(A, b, x, reltol, maxiter, M) {
  bnrm2 <- rhs_nrm(b)
  r <- as.numeric(b - A %*% x)
  error <- nrm(r) / bnrm2
  rtilde <- r
  n <- nrow(A)
  s <- p <- v <- rep(0, n)
  errors <- error
  alpha <- 0; rho_1 <- 0; omega <- 1
  iter <- 0; converged <- FALSE
  while (iter < maxiter) {
    rho <- sum(rtilde * r)
    if (rho == 0) break
    p <- if (iter > 0) r + (rho / rho_1) * (alpha / omega) * (p - omega * v) else r
    phat <- solve(M, p)
    v <- as.numeric(A %*% phat)
    alpha <- rho / sum(rtilde * v)
    s <- r - alpha * v
    if (nrm(s) < reltol) { x <- x + alpha * phat; break }
    shat <- solve(M, s)
    t <- as.numeric(A %*% shat)
    omega <- sum(t * s) / sum(t * t)
    x <- x + alpha * phat + omega * shat
    r <- s - omega * t
    error <- nrm(r) / bnrm2
    if (iter < maxiter - 1) errors <- c(errors, error)
    if (error < reltol) { converged <- TRUE; break }
    if (omega == 0) break
    iter <- iter + 1
    rho_1 <- rho
  }
  flag <- if (converged || error <= reltol || nrm(s) < reltol) 0L
          else if (omega == 0) -2L else if (rho == 0) -1L else 1L
  list(x = x, iter = iter, errors = trim_history(errors, iter, maxiter), flag = flag)
}

bicg_family <- list(bicg = reference_bicg, cgs = reference_cgs, bicgstab = reference_bicgstab)

# Checks a solver result against a reference result.
expect_same_run <- function(res, ref, label) {
  expect_identical(names(res), c("x", "iter", "errors", "flag"), label = label)
  expect_identical(dim(res$errors), c(length(ref$errors), 1L), label = label)
  expect_identical(res$iter, as.integer(ref$iter), label = label)
  expect_identical(res$flag, ref$flag, label = label)
  expect_equal(as.numeric(res$errors), ref$errors, tolerance = 1e-10, label = label)
  expect_equal(as.numeric(res$x), as.numeric(ref$x), tolerance = 1e-10, label = label)
}

convdiff2d_sparse <- function(m, beta = 0.3) {
  T <- Matrix::bandSparse(m, k = c(-1, 0, 1),
                          diagonals = list(rep(-1 - beta, m - 1), rep(2 + beta, m), rep(-1, m - 1)))
  I <- Matrix::Diagonal(m)
  methods::as(kronecker(I, T) + kronecker(T, I), "generalMatrix")
}

# The random restart's draws: Armadillo's randn under R's generator, the
# polar method on pairs of uniforms (scaled from [0, RAND_MAX]) and a single
# polar draw from plain uniforms for an odd last entry.
arma_randn <- function(n) {
  rand_max <- 2147483647
  polar <- function(draw) {
    repeat {
      t1 <- 2 * draw() - 1
      t2 <- 2 * draw() - 1
      w <- t1 * t1 + t2 * t2
      if (w < 1) return(c(t1, t2) * sqrt((-2 * log(w)) / w))
    }
  }
  out <- numeric(n)
  i <- 1
  while (i + 1 <= n) {
    out[c(i, i + 1)] <- polar(function() runif(1, 0, rand_max) * (1 / rand_max))
    i <- i + 2
  }
  if (i == n) out[n] <- polar(function() runif(1))[1]
  out
}
