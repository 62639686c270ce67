# Spectral bounds for the Chebyshev iteration, estimated by a short Lanczos
# run on the preconditioned operator M^{-1} A. The run assumes that A and M
# are symmetric positive definite, so that M^{-1} A is self-adjoint in the
# M inner product and its spectrum is a positive real interval.

lanczos_max_steps <- 200L
lanczos_check_every <- 20L
bounds_margin <- c(lower = 0.5, upper = 1.1)

# The extreme eigenvalues of the symmetric tridiagonal matrix with diagonal
# alpha and off-diagonal beta.
tridiagonal_range <- function(alpha, beta) {
  m <- length(alpha)
  T <- diag(alpha, m)
  if (m > 1L) {
    T[cbind(2:m, 1:(m - 1L))] <- beta[seq_len(m - 1L)]
    T[cbind(1:(m - 1L), 2:m)] <- beta[seq_len(m - 1L)]
  }
  range(eigen(T, symmetric = TRUE, only.values = TRUE)$values)
}

# Lanczos for the pencil (A, M): w_1, w_2, ... are M-orthonormal, v_j = M w_j,
# and T = W' A W is tridiagonal with diagonal alpha and off-diagonal beta.
# Its extreme eigenvalues (Ritz values) lie inside the spectrum of M^{-1} A
# and converge to its ends from within, the largest one fastest. The run
# stops after max_steps steps, or earlier once both extreme Ritz values have
# moved by less than 1% over the last check_every steps.
lanczos_ritz <- function(A, solve_M, max_steps = lanczos_max_steps,
                         check_every = lanczos_check_every) {
  n <- nrow(A)
  k <- min(max_steps, n)
  # a fixed start rich in every eigenvector, leaving R's random numbers alone
  r <- cos(seq_len(n) * 2.399963229728653)
  z <- solve_M(r)
  beta <- sqrt(sum(r * z))
  alpha <- numeric(0)
  betas <- numeric(0)
  v_prev <- numeric(n)
  ritz <- c(NA_real_, NA_real_)
  for (j in seq_len(k)) {
    v <- r / beta
    w <- z / beta
    q <- as.numeric(A %*% w)
    alpha[j] <- sum(w * q)
    r <- q - alpha[j] * v - (if (j > 1L) betas[j - 1L] else 0) * v_prev
    z <- solve_M(r)
    rz <- sum(r * z)
    if (!is.finite(rz) || rz < 0) stop("the preconditioner is not positive definite")
    beta_next <- sqrt(rz)
    # an invariant subspace: the Ritz values found are eigenvalues
    if (j == k || beta_next <= 1e-12 * abs(alpha[j])) break
    if (j %% check_every == 0L) {
      previous <- ritz
      ritz <- tridiagonal_range(alpha, betas)
      if (!anyNA(previous) && all(abs(ritz - previous) <= 0.01 * abs(ritz))) break
    }
    betas[j] <- beta_next
    v_prev <- v
    beta <- beta_next
  }
  tridiagonal_range(alpha, betas)
}

# c(eigmin, eigmax): the extreme Ritz values of a Lanczos run of at most 200
# steps, widened by the safety margin (eigmin halved, eigmax raised by 10%). The Chebyshev
# iteration diverges on eigenvalues above eigmax + eigmin, so the upper end
# gets the margin that matters; an eigmin above the true smallest eigenvalue
# only slows the smallest components down, and halving it costs little.
chebyshev_bounds <- function(A, pre) {
  if (pre$kind == "gs")
    fail("method \"cheby\" with precond = \"gs\" needs 'bounds': the Lanczos estimate ",
         "requires a symmetric preconditioner")
  ritz <- tryCatch(lanczos_ritz(A, spd_precond_solver(pre)),
                   error = function(e) fail("'bounds' could not be estimated for method ",
                                            "\"cheby\" (", conditionMessage(e), "); ",
                                            "give 'bounds' = c(eigmin, eigmax)"))
  if (!all(is.finite(ritz)) || ritz[1L] <= 0)
    fail("'bounds' could not be estimated for method \"cheby\": the preconditioned ",
         "matrix is not positive definite; give 'bounds' = c(eigmin, eigmax)")
  unname(ritz * bounds_margin)
}
