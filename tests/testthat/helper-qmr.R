# QMR fixtures: a step-by-step R transcription of the method (the breakdown
# scalars beta, delta and epsilon are NaN until first computed) and the LU
# split of a dense preconditioner into M1 (row-permuted unit lower) and M2.

reference_qmr <- function(A, b, x, reltol, maxiter, M1, M2) {
  bnrm2 <- sqrt(sum(b^2)); if (bnrm2 == 0) bnrm2 <- 1
  r <- drop(b - A %*% x)
  error <- sqrt(sum(r^2)) / bnrm2
  errors <- error
  vtilde <- r; y <- solve(M1, vtilde); rho <- sqrt(sum(y^2))
  wtilde <- r; z <- solve(t(M2), wtilde); xi <- sqrt(sum(z^2))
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
    vtilde <- ptilde - beta * v; y <- solve(M1, vtilde); rho_new <- sqrt(sum(y^2))
    wtilde <- drop(crossprod(A, q)) - beta * w; z <- solve(t(M2), wtilde); xi <- sqrt(sum(z^2))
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
    error <- sqrt(sum(r^2)) / bnrm2
    if (iter < maxiter - 1) errors <- c(errors, error)
    if (error < reltol) break
    iter <- iter + 1; theta <- theta_new; gamma <- gamma_new; rho <- rho_new
  }
  is0 <- function(v) isTRUE(v == 0)
  flag <- if (isTRUE(error <= reltol)) 0L else if (is0(rho)) -1L else if (is0(beta)) -2L
          else if (is0(gamma)) -3L else if (is0(delta)) -4L else if (is0(epsilon)) -5L
          else if (is0(xi)) -6L else 1L
  list(x = x, iter = iter, errors = errors[seq_len(min(iter + 1, maxiter))], flag = flag)
}

# M = M1 M2 as LAPACK's partial-pivoting LU gives it: M1 = P L, M2 = U.
lu_split <- function(M) {
  e <- Matrix::expand(Matrix::lu(M))
  list(M1 = as.matrix(e$P %*% e$L), M2 = as.matrix(e$U))
}

# Runs QMR dense (M split inside) or sparse (M1, M2 given; M is a 1 x 1
# placeholder, since the sparse variant never reads it).
run_qmr <- function(A, b, xinit, reltol, maxiter, M, sparse, M1 = NULL, M2 = NULL) {
  if (!sparse) return(call_solver("qmr", A, b, xinit, reltol, maxiter, M))
  if (is.null(M1)) { f <- lu_split(M); M1 <- f$M1; M2 <- f$M2 }
  call_solver("qmr", A, b, xinit, reltol, maxiter, matrix(7), M1, M2, sparse = TRUE)
}
