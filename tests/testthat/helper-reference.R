# Plain R transcriptions of the methods, as the book prints them, that the
# native solvers are checked against: each returns the same x, iter, history
# (and flag) as the solver it transcribes.

norm2 <- function(v) sqrt(sum(v^2))
# The norm of b that the Krylov methods divide by: 1 for b = 0.
rhs_norm <- function(b) { n <- norm2(b); if (n == 0) 1 else n }
# The history as the solvers store it: the residual at the start of each pass
# actually taken, at most maxiter entries.
trim_history <- function(errors, iter, maxiter) errors[seq_len(min(iter + 1, maxiter))]

# Minimum-norm least-squares solutions, as the solvers' fallback for a
# singular preconditioner or triangle.
pinv <- function(M) {
  s <- svd(M)
  keep <- s$d > max(dim(M)) * .Machine$double.eps * max(s$d)
  s$v[, keep, drop = FALSE] %*% (t(s$u[, keep, drop = FALSE]) / s$d[keep])
}
pinv_solve <- function(M, v) as.numeric(pinv(M) %*% v)

## Conjugate gradients

reference_cg <- function(A, b, x, reltol, maxiter, M) {
  bnrm2 <- rhs_norm(b)
  r <- b - A %*% x
  error <- norm2(r) / bnrm2
  errors <- error
  iter <- 0
  while (iter < maxiter) {
    z <- solve(M, r)
    rho <- sum(r * z)
    p <- if (iter > 0) z + (rho / rho_1) * p else z
    q <- A %*% p
    alpha <- rho / sum(p * q)
    x <- x + alpha * p
    r <- r - alpha * q
    error <- norm2(r) / bnrm2
    if (iter < maxiter - 1) errors <- c(errors, error)
    if (error <= reltol) break
    iter <- iter + 1
    rho_1 <- rho
  }
  list(x = x, iter = iter, errors = trim_history(errors, iter, maxiter),
       flag = if (error <= reltol) 0L else 1L)
}

# The first passes of CG with any solve for M z = r (the pseudo-inverse when
# M is singular), to check each kind of preconditioner.
reference_first_passes <- function(A, b, M, passes, solve_M = function(r) solve(M, r)) {
  x <- rep(0, length(b)); r <- b; bnrm2 <- norm2(b); errors <- 1
  for (k in seq_len(passes)) {
    z <- solve_M(r); rho <- sum(r * z)
    p <- if (k > 1) z + (rho / rho_1) * p else z
    q <- A %*% p; alpha <- rho / sum(p * q)
    x <- x + alpha * p; r <- r - alpha * q
    if (k < passes) errors <- c(errors, norm2(r) / bnrm2)
    rho_1 <- rho
  }
  list(x = x, errors = errors)
}

## Chebyshev iteration

reference_cheby <- function(A, b, x, reltol, maxiter, M, eigmax, eigmin) {
  bnrm2 <- rhs_norm(b)
  r <- b - A %*% x
  error <- norm2(r) / bnrm2
  errors <- error
  c <- (eigmax - eigmin) / 2
  d <- (eigmax + eigmin) / 2
  iter <- 0
  while (iter < maxiter) {
    z <- solve(M, r)
    if (iter == 0) {
      p <- z
      alpha <- 1 / d
    } else {
      beta <- if (iter == 1) (c * alpha)^2 / 2 else (c * alpha / 2)^2
      alpha <- 1 / (d - beta / alpha)
      p <- z + beta * p
    }
    x <- x + alpha * p
    r <- r - alpha * (A %*% p)
    error <- norm2(r) / bnrm2
    if (iter < maxiter - 1) errors <- c(errors, error)
    if (error <= reltol) break
    iter <- iter + 1
  }
  list(x = x, iter = iter, errors = trim_history(errors, iter, maxiter),
       flag = if (error <= reltol) 0L else 1L)
}

## Restarted GMRES (left-preconditioned; Givens rotations as rotmat)

reference_rotmat <- function(a, b) {
  if (b == 0) return(c(1, 0))
  if (b * b > a * a) {
    t <- a / b; s <- 1 / sqrt(1 + t^2); c(t * s, s)
  } else {
    t <- b / a; c <- 1 / sqrt(1 + t^2); c(c, t * c)
  }
}

reference_gmres <- function(A, b, x, reltol, maxiter, M, restart) {
  bnrm2 <- rhs_norm(b)
  mnrm2 <- rhs_norm(solve(M, b))
  r <- b - A %*% x
  error <- norm2(r) / bnrm2
  errors <- error
  n <- nrow(A)
  V <- matrix(0, n, restart + 1); H <- matrix(0, restart + 1, restart)
  cs <- sn <- numeric(restart)
  result <- function(flag) list(x = x, iter = iter, errors = trim_history(errors, iter, maxiter), flag = flag)
  iter <- 0
  while (iter < maxiter) {
    r <- solve(M, b - A %*% x)
    V[, 1] <- r / norm2(r)
    s <- c(norm2(r), numeric(restart))
    for (i in seq_len(restart)) {
      w <- solve(M, A %*% V[, i])
      for (k in 1:i) {
        H[k, i] <- sum(w * V[, k])
        w <- w - H[k, i] * V[, k]
      }
      H[i + 1, i] <- norm2(w)
      V[, i + 1] <- w / H[i + 1, i]
      for (k in seq_len(i - 1)) {
        t <- cs[k] * H[k, i] + sn[k] * H[k + 1, i]
        H[k + 1, i] <- -sn[k] * H[k, i] + cs[k] * H[k + 1, i]
        H[k, i] <- t
      }
      rot <- reference_rotmat(H[i, i], H[i + 1, i])
      cs[i] <- rot[1]; sn[i] <- rot[2]
      t <- cs[i] * s[i]; s[i + 1] <- -sn[i] * s[i]; s[i] <- t
      H[i, i] <- cs[i] * H[i, i] + sn[i] * H[i + 1, i]
      H[i + 1, i] <- 0
      error <- abs(s[i + 1]) / mnrm2
      if (error <= reltol) {
        x <- x + V[, 1:i, drop = FALSE] %*% solve(H[1:i, 1:i, drop = FALSE], s[1:i])
        return(result(0L))
      }
    }
    x <- x + V[, 1:restart, drop = FALSE] %*% solve(H[1:restart, 1:restart, drop = FALSE], s[1:restart])
    error <- norm2(solve(M, b - A %*% x)) / mnrm2
    if (iter < maxiter - 1) errors <- c(errors, error)
    if (error <= reltol) return(result(0L))
    iter <- iter + 1
  }
  result(if (error <= reltol) 0L else 1L)
}

## BiCG, CGS and BiCGSTAB

reference_bicg <- function(A, b, x, reltol, maxiter, M) {
  bnrm2 <- rhs_norm(b)
  r <- as.numeric(b - A %*% x)
  error <- norm2(r) / bnrm2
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
    error <- norm2(r) / bnrm2
    if (iter < maxiter - 1) errors <- c(errors, error)
    if (error < reltol) { exit <- "converged"; break }
    iter <- iter + 1
    rho_1 <- rho
  }
  flag <- if (exit == "converged" || error <= reltol) 0L else if (exit == "breakdown") -1L else 1L
  list(x = x, iter = iter, errors = trim_history(errors, iter, maxiter), flag = flag)
}

reference_cgs <- function(A, b, x, reltol, maxiter, M) {
  bnrm2 <- rhs_norm(b)
  r <- as.numeric(b - A %*% x)
  rtilde <- r
  error <- norm2(r) / bnrm2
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
    error <- norm2(r) / bnrm2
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
  bnrm2 <- rhs_norm(b)
  r <- as.numeric(b - A %*% x)
  error <- norm2(r) / bnrm2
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
    if (norm2(s) < reltol) { x <- x + alpha * phat; break }
    shat <- solve(M, s)
    t <- as.numeric(A %*% shat)
    omega <- sum(t * s) / sum(t * t)
    x <- x + alpha * phat + omega * shat
    r <- s - omega * t
    error <- norm2(r) / bnrm2
    if (iter < maxiter - 1) errors <- c(errors, error)
    if (error < reltol) { converged <- TRUE; break }
    if (omega == 0) break
    iter <- iter + 1
    rho_1 <- rho
  }
  flag <- if (converged || error <= reltol || norm2(s) < reltol) 0L
          else if (omega == 0) -2L else if (rho == 0) -1L else 1L
  list(x = x, iter = iter, errors = trim_history(errors, iter, maxiter), flag = flag)
}

bicg_family <- list(bicg = reference_bicg, cgs = reference_cgs, bicgstab = reference_bicgstab)

## Quasi-minimal residual (the breakdown scalars beta, delta and epsilon are
## NaN until first computed)

reference_qmr <- function(A, b, x, reltol, maxiter, M1, M2) {
  bnrm2 <- rhs_norm(b)
  r <- drop(b - A %*% x)
  error <- norm2(r) / bnrm2
  errors <- error
  vtilde <- r; y <- solve(M1, vtilde); rho <- norm2(y)
  wtilde <- r; z <- solve(t(M2), wtilde); xi <- norm2(z)
  gamma <- 1; eta <- -1; theta <- 0
  beta <- delta <- epsilon <- NaN
  iter <- 0
  while (iter < maxiter) {
    if (rho == 0 || xi == 0) break
    v <- vtilde / rho; y <- y / rho; w <- wtilde / xi; z <- z / xi
    delta <- sum(z * y)
    if (delta == 0) break
    ytilde <- solve(M2, y); ztilde <- solve(t(M1), z)
    if (iter == 0) {
      p <- ytilde; q <- ztilde
    } else {
      p <- ytilde - (xi * delta / epsilon) * p
      q <- ztilde - (rho * delta / epsilon) * q
    }
    ptilde <- drop(A %*% p)
    epsilon <- sum(q * ptilde)
    if (epsilon == 0) break
    beta <- epsilon / delta
    if (beta == 0) break
    vtilde <- ptilde - beta * v; y <- solve(M1, vtilde); rho_new <- norm2(y)
    wtilde <- drop(crossprod(A, q)) - beta * w; z <- solve(t(M2), wtilde); xi <- norm2(z)
    theta_new <- rho_new / (gamma * beta); gamma_new <- 1 / sqrt(1 + theta_new^2)
    if (gamma_new == 0) { rho <- rho_new; gamma <- gamma_new; break }
    eta <- -eta * rho * gamma_new^2 / (beta * gamma^2)
    if (iter == 0) {
      d <- eta * p; s <- eta * ptilde
    } else {
      d <- eta * p + (theta * gamma_new)^2 * d
      s <- eta * ptilde + (theta * gamma_new)^2 * s
    }
    x <- x + d; r <- r - s
    error <- norm2(r) / bnrm2
    if (iter < maxiter - 1) errors <- c(errors, error)
    if (error < reltol) break
    iter <- iter + 1; theta <- theta_new; gamma <- gamma_new; rho <- rho_new
  }
  is0 <- function(v) isTRUE(v == 0)
  flag <- if (isTRUE(error <= reltol)) 0L else if (is0(rho)) -1L else if (is0(beta)) -2L
          else if (is0(gamma)) -3L else if (is0(delta)) -4L else if (is0(epsilon)) -5L
          else if (is0(xi)) -6L else 1L
  list(x = x, iter = iter, errors = trim_history(errors, iter, maxiter), flag = flag)
}

# M = M1 M2 as LAPACK's partial-pivoting LU gives it: M1 = P L, M2 = U.
lu_split <- function(M) {
  e <- Matrix::expand(Matrix::lu(M))
  list(M1 = as.matrix(e$P %*% e$L), M2 = as.matrix(e$U))
}

## Jacobi, Gauss-Seidel, SOR and SSOR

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

## Incomplete factorisations

# IC(0) and ILU(0) as printed in textbooks, on dense storage.
ic0_reference <- function(A) {
  n <- nrow(A); L <- matrix(0, n, n)
  for (i in seq_len(n)) {
    for (j in seq_len(i - 1)) if (A[i, j] != 0) {
      k <- seq_len(j - 1)
      L[i, j] <- (A[i, j] - sum(L[i, k] * L[j, k])) / L[j, j]
    }
    L[i, i] <- sqrt(A[i, i] - sum(L[i, seq_len(i - 1)]^2))
  }
  L
}
ilu0_reference <- function(A) {
  n <- nrow(A); W <- A
  for (i in 2:n) for (k in seq_len(i - 1)) if (A[i, k] != 0) {
    W[i, k] <- W[i, k] / W[k, k]
    for (j in (k + 1):n) if (A[i, j] != 0) W[i, j] <- W[i, j] - W[i, k] * W[k, j]
  }
  L <- W * lower.tri(W); diag(L) <- 1
  list(L = L, U = W * upper.tri(W, diag = TRUE))
}

## The random restart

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

# The reference run of a solver row (see helper-problems.R) on A, b.
reference_run <- function(solver, A, b, xinit, reltol, maxiter, M = diag(nrow(A))) {
  switch(solver$method,
    cg = reference_cg(A, b, xinit, reltol, maxiter, M),
    cheby = reference_cheby(A, b, xinit, reltol, maxiter, M, solver$bounds[2], solver$bounds[1]),
    gmres = reference_gmres(A, b, xinit, reltol, maxiter, M, solver$restart),
    bicg = , cgs = , bicgstab = bicg_family[[solver$method]](A, b, xinit, reltol, maxiter, M),
    qmr = { f <- lu_split(M); reference_qmr(A, b, xinit, reltol, maxiter, f$M1, f$M2) },
    jacobi = reference_jacobi(A, b, xinit, reltol, maxiter, solver$param),
    gs = reference_gs(A, b, xinit, reltol, maxiter, solver$param),
    sor = reference_sor(A, b, xinit, reltol, maxiter, solver$param),
    ssor = reference_ssor(A, b, xinit, reltol, maxiter, solver$param))
}

# Checks a solver result against a reference result.
expect_same_run <- function(res, ref, label) {
  expect_identical(names(res), c("x", "iter", "errors", "flag"), label = label)
  expect_identical(dim(res$errors), c(length(ref$errors), 1L), label = label)
  expect_identical(res$iter, as.integer(ref$iter), label = label)
  expect_identical(res$flag, ref$flag, label = label)
  expect_equal(as.numeric(res$errors), ref$errors, tolerance = 1e-10, label = label)
  expect_equal(as.numeric(res$x), as.numeric(ref$x), tolerance = 1e-10, label = label)
}
