# logdet(), rnorm_precision() and diag_inverse() against exact values from
# Cholesky factorisations and dense inverses of small Gaussian Markov random
# fields: a 2D grid, a 3D grid and a CAR model on a random planar graph.

second_differences <- function(m) {
  Matrix::bandSparse(m, k = -1:1, diagonals = list(rep(-1, m - 1), rep(2, m), rep(-1, m - 1)))
}
gmrf_2d <- function(m, kappa2 = 0.2) {
  D <- second_differences(m)
  I <- Matrix::Diagonal(m)
  methods::as(kappa2 * Matrix::Diagonal(m^2) + kronecker(I, D) + kronecker(D, I), "CsparseMatrix")
}
gmrf_3d <- function(m, kappa2 = 0.2) {
  D <- second_differences(m)
  I <- Matrix::Diagonal(m)
  methods::as(kappa2 * Matrix::Diagonal(m^3) + kronecker(kronecker(I, I), D) +
                kronecker(kronecker(I, D), I) + kronecker(kronecker(D, I), I), "CsparseMatrix")
}
# Q = tau (D - rho W) on a planar graph: the edges of an m x m grid, one
# diagonal of each cell in a random direction, and a random tenth of the
# edges removed.
gmrf_car <- function(m, rho = 0.95, tau = 2, seed = 7) {
  set.seed(seed)
  id <- function(i, j) (j - 1) * m + i
  cells <- expand.grid(i = 1:(m - 1), j = 1:(m - 1))
  flip <- stats::runif(nrow(cells)) < 0.5
  from <- c(id(rep(1:(m - 1), m), rep(1:m, each = m - 1)), id(rep(1:m, m - 1), rep(1:(m - 1), each = m)),
            ifelse(flip, id(cells$i, cells$j), id(cells$i + 1, cells$j)))
  to <- c(id(rep(2:m, m), rep(1:m, each = m - 1)), id(rep(1:m, m - 1), rep(2:m, each = m)),
          ifelse(flip, id(cells$i + 1, cells$j + 1), id(cells$i, cells$j + 1)))
  keep <- stats::runif(length(from)) > 0.1
  W <- Matrix::sparseMatrix(i = from[keep], j = to[keep], x = 1, dims = c(m^2, m^2))
  W <- W + Matrix::t(W)
  methods::as(tau * (Matrix::Diagonal(x = pmax(Matrix::rowSums(W), 1)) - rho * W), "CsparseMatrix")
}

gmrfs <- list(grid_2d = gmrf_2d(32), grid_3d = gmrf_3d(10), car = gmrf_car(32))

exact_logdet <- function(Q) as.numeric(Matrix::determinant(Q, logarithm = TRUE)$modulus)

test_that("logdet() covers the exact value within 3 standard errors in at least 95 of 100 seeds", {
  for (name in names(gmrfs)) {
    Q <- gmrfs[[name]]
    exact <- exact_logdet(Q)
    expect_equal(logdet(Q, method = "cholesky")$estimate, exact, tolerance = 1e-10, label = name)
    z <- vapply(1:100, function(seed) {
      est <- logdet(Q, precond = "ic0", seed = seed)
      (est$estimate - exact) / est$std_error
    }, numeric(1))
    expect_gte(sum(abs(z) <= 3), 95, label = name)
    # and the estimates are unbiased: their mean error is small against its own spread
    expect_lt(abs(mean(z)), 0.5, label = name)
  }
})

test_that("logdet() agrees over precond, dense and sparse, and a function A", {
  Q <- gmrfs$grid_2d
  exact <- exact_logdet(Q)
  expect_equal(logdet(as.matrix(Q), method = "cholesky")$estimate, exact, tolerance = 1e-10)
  for (precond in c("ic0", "jacobi", "none")) {
    est <- logdet(Q, precond = precond, tol = 2e-3)
    expect_true(est$converged, label = precond)
    expect_lt(abs(est$estimate - exact), 4 * est$std_error, label = precond)
    expect_equal(est$conf_int, est$estimate + c(-1, 1) * stats::qt(0.975, est$probes - 1) * est$std_error)
  }
  ic0 <- preconditioner(Q, "ic0")
  expect_identical(logdet(Q, precond = ic0)$estimate, logdet(Q, precond = "ic0")$estimate)
  # the split's log det M is exact: for the diagonal, the sum of log a_ii
  expect_equal(logdet(Q, precond = "jacobi")$log_det_precond, sum(log(Matrix::diag(Q))))
  sparse <- logdet(Q, precond = "none", tol = 0, probes = 20)
  dense <- logdet(as.matrix(Q), precond = "none", tol = 0, probes = 20)
  fun <- logdet(function(x) as.numeric(Q %*% x), n = nrow(Q), precond = "none", tol = 0, probes = 20)
  expect_equal(dense$estimate, sparse$estimate, tolerance = 1e-12)
  expect_equal(fun$estimate, sparse$estimate, tolerance = 1e-12)
  expect_identical(sparse$probes, 20L)
  expect_output(print(logdet(Q)), "stochastic Lanczos quadrature, precond \"jacobi\"")
})

test_that("diag_inverse() lies within its reported errors", {
  for (name in names(gmrfs)) {
    Q <- gmrfs[[name]]
    exact <- diag(solve(as.matrix(Q)))
    # probing: deterministic, its bound holds for the entries, and tol is met
    pr <- diag_inverse(Q, method = "probing")
    expect_true(pr$converged, label = name)
    expect_true(all(abs(pr$estimate - exact) <= pr$std_error + 1e-6 * exact), label = name)
    expect_lte(max(abs(pr$estimate - exact) / exact), 1e-2, label = name)
    # Hutchinson: in at least 95 of 100 seeds, at least 95% of the entries
    # lie within 3 standard errors (t with 29 degrees of freedom: 99.4% each)
    covered <- vapply(1:100, function(seed) {
      h <- diag_inverse(Q, tol = 0, probes = 30, seed = seed)
      mean(abs(h$estimate - exact) <= 3 * h$std_error)
    }, numeric(1))
    expect_gte(sum(covered >= 0.95), 95, label = name)
  }
})

# The empirical covariance S of whitened samples R x (Q = R'R) against the
# identity: the likelihood-ratio statistic N (tr S - log det S - n), which
# is chi-square with n (n + 1) / 2 degrees of freedom when Cov(x) = Q^{-1}.
whitened_statistic <- function(x, Q) {
  w <- as.matrix(Matrix::chol(Q) %*% x)
  N <- ncol(w)
  S <- tcrossprod(w) / N
  N * (sum(diag(S)) - as.numeric(determinant(S)$modulus) - nrow(w))
}

test_that("rnorm_precision() samples have covariance Q^{-1}, and a Q scaled by 1.1 is detected", {
  n <- 50
  Q <- methods::as(0.3 * Matrix::Diagonal(n) + second_differences(n), "CsparseMatrix")
  limit <- stats::qchisq(0.999, n * (n + 1) / 2)
  for (precond in c("fsai", "ic0", "jacobi", "none")) {
    x <- rnorm_precision(20000, Q, precond = precond, seed = 11)
    expect_lt(whitened_statistic(x, Q), limit, label = precond)
    expect_lt(abs(mean(x)), 4 * sqrt(mean(solve(as.matrix(Q))) / 20000), label = precond)
  }
  # dense, sparse and a function Q give the same samples
  sparse <- rnorm_precision(3, Q, precond = "none", seed = 2)
  expect_equal(rnorm_precision(3, as.matrix(Q), precond = "none", seed = 2), sparse, tolerance = 1e-10)
  expect_equal(rnorm_precision(3, function(x) as.numeric(Q %*% x), n = n, seed = 2), sparse, tolerance = 1e-10)
  expect_equal(rnorm_precision(3, as.matrix(Q), seed = 2), rnorm_precision(3, Q, precond = "jacobi", seed = 2),
               tolerance = 1e-10)
  wrong <- rnorm_precision(20000, 1.1 * Q, seed = 11)
  expect_gt(whitened_statistic(wrong, Q), limit)
  # the mean, and the canonical form N(Q^{-1} b, Q^{-1})
  mu <- seq_len(n) / n
  b <- sin(seq_len(n))
  y <- rnorm_precision(4000, Q, mu = mu, b = b, seed = 5)
  target <- mu + as.numeric(Matrix::solve(Q, b))
  expect_equal(attr(y, "mean"), target, tolerance = 1e-6)
  expect_lt(whitened_statistic(y - target, Q), limit)
  expect_equal(dim(y), c(n, 4000L))
  expect_length(attr(y, "iterations"), 4000L)
})

test_that("rnorm_precision() gives S^{-T} B^{-1/2} z for its own z, to tol", {
  # the Matern precision (kappa^2 I + L)^2 of a 12 x 12 grid, condition
  # about 4000 after the diagonal split
  K <- gmrf_2d(12, kappa2 = 0.1)
  Q <- methods::as(K %*% K, "CsparseMatrix")
  n <- nrow(Q)
  d <- Matrix::diag(Q)
  mu <- seq_len(n) / n
  z <- Itrovax:::native_probes(8, 0L, 6L, n, "normal")
  # x = G' (G Q G')^{-1/2} z for S^{-1} = G: the identity, the diagonal
  # scaling, and the sparse approximate inverse factor on the pattern of
  # the lower triangle of Q^2 (19 entries a row here, fewer than 24), row i
  # from Q(J, J) g = e_i with diag(G Q G') = 1
  exact <- function(G) {
    e <- eigen(G %*% as.matrix(Q) %*% t(G), symmetric = TRUE)
    crossprod(G, e$vectors %*% (crossprod(e$vectors, z) / sqrt(e$values)))
  }
  reach <- as.matrix((abs(Q) > 0) %*% (abs(Q) > 0)) > 0
  fsai <- matrix(0, n, n)
  for (i in seq_len(n)) {
    J <- which(reach[i, seq_len(i)])
    g <- solve(as.matrix(Q[J, J]), as.numeric(J == i))
    fsai[i, J] <- g / sqrt(g[J == i])
  }
  reference <- list(none = exact(diag(n)), jacobi = exact(diag(1 / sqrt(d))), fsai = exact(fsai))
  # Chebyshev's tol bounds the error; Lanczos' bounds the change over five
  # steps, its error a small multiple of it
  cases <- expand.grid(method = c("chebyshev", "lanczos"), precond = c("none", "jacobi", "fsai"),
                       tol = c(1e-4, 1e-8), stringsAsFactors = FALSE)
  for (i in seq_len(nrow(cases))) {
    case <- cases[i, ]
    x <- rnorm_precision(6, Q, mu = mu, tol = case$tol, precond = case$precond, method = case$method, seed = 8)
    ref <- reference[[case$precond]]
    error <- sqrt(colSums((x - mu - ref)^2) / colSums(ref^2))
    label <- paste(case, collapse = " ")
    expect_lte(max(error), if (case$method == "chebyshev") case$tol else 10 * case$tol, label = label)
    # and not by running to the end: the rule stopped each sample
    expect_lt(max(attr(x, "iterations")), 1000, label = label)
  }
  # the interval holds the spectrum of B
  for (precond in c("jacobi", "fsai")) {
    x <- rnorm_precision(1, Q, seed = 1, precond = precond)
    G <- if (precond == "fsai") fsai else diag(1 / sqrt(d))
    lambda <- eigen(G %*% as.matrix(Q) %*% t(G), symmetric = TRUE, only.values = TRUE)$values
    expect_lte(attr(x, "interval")[1], min(lambda), label = precond)
    expect_gte(attr(x, "interval")[2], max(lambda), label = precond)
  }
  expect_null(attr(rnorm_precision(1, Q, seed = 1, method = "lanczos"), "interval"))
})

test_that("the statistics are reproducible from seed, at 1 and 2 threads", {
  # 130^2 rows: enough for the kernels to run on two threads
  Q <- gmrf_2d(130)
  previous <- Itrovax:::native_threads(2L)
  expect_equal(Itrovax:::used_threads(nrow(Q)), 2L)
  Itrovax:::native_threads(previous)
  one <- logdet(Q, tol = 0, probes = 4, threads = 1)
  two <- logdet(Q, tol = 0, probes = 4, threads = 2)
  expect_identical(one$estimate, two$estimate)
  expect_identical(one$iterations, two$iterations)
  # a sample has the same bits however many are drawn with it: runs that
  # stop at different steps, in batches of 35 and of 10, against a batch of
  # 10, and alone (a batch width that is not a multiple of the kernel's)
  grid <- gmrf_2d(12, kappa2 = 0.01)
  # (FSAI's samples here all stop at one step; the diagonal's do not, and
  # the columns leave a batch by the same code for either split)
  runs <- list(list(method = "chebyshev", precond = "fsai", tol = 1e-6, varied = FALSE),
               list(method = "chebyshev", precond = "jacobi", tol = 1e-2, varied = TRUE),
               list(method = "lanczos", precond = "jacobi", tol = 1e-2, varied = TRUE))
  for (run in runs) {
    draw <- function(count, Q, threads = 2, tol = run$tol, seed = 4)
      rnorm_precision(count, Q, tol = tol, seed = seed, threads = threads, method = run$method, precond = run$precond)
    label <- paste(run$method, run$precond)
    expect_identical(draw(2, Q, threads = 1, tol = 1e-6, seed = 3), draw(2, Q, tol = 1e-6, seed = 3), label = label)
    many <- draw(70, grid)
    few <- draw(10, grid, threads = 1)
    if (run$varied) expect_gt(length(unique(attr(few, "iterations"))), 1L, label = label)
    expect_identical(many[, 1:10], few[, 1:10], label = label)
    expect_identical(attr(many, "iterations")[1:10], attr(few, "iterations"), label = label)
    expect_identical(as.vector(draw(1, grid)), few[, 1], label = label)
  }
  small <- gmrfs$car
  expect_identical(diag_inverse(small, tol = 0, probes = 8, threads = 1)$estimate,
                   diag_inverse(small, tol = 0, probes = 8, threads = 2)$estimate)
  # a seed leaves R's stream alone; seed = NULL draws from it
  set.seed(1)
  before <- .Random.seed
  a <- rnorm_precision(3, small, seed = 9)
  expect_identical(.Random.seed, before)
  expect_identical(a, rnorm_precision(3, small, seed = 9))
  expect_false(identical(a, rnorm_precision(3, small, seed = 10)))
  set.seed(2)
  from_stream <- rnorm_precision(3, small)
  expect_false(identical(.Random.seed, before))
  set.seed(2)
  expect_identical(rnorm_precision(3, small), from_stream)
})

test_that("bad input is refused with a message naming it", {
  Q <- gmrfs$grid_2d
  unsymmetric <- Q
  unsymmetric[1, 2] <- -0.5
  indefinite <- Q - 2 * Matrix::Diagonal(nrow(Q))
  cases <- list(
    list(quote(logdet(unsymmetric)), "'A' must be symmetric"),
    list(quote(rnorm_precision(2, unsymmetric)), "'Q' must be symmetric"),
    list(quote(diag_inverse(unsymmetric)), "'A' must be symmetric"),
    list(quote(logdet(indefinite, precond = "none")),
         "'A' is not positive definite: the Lanczos recurrence met a non-positive curvature"),
    list(quote(logdet(indefinite)), "'A' is not positive definite: the Lanczos recurrence"),
    list(quote(rnorm_precision(1, indefinite, precond = "jacobi")),
         "'A' is not positive definite: the Lanczos recurrence"),
    list(quote(logdet(-Q, precond = "jacobi")), "'A' is not positive definite: its diagonal entry A[1, 1]"),
    list(quote(logdet(indefinite, method = "cholesky")), "'A' is not positive definite: its Cholesky"),
    list(quote(rnorm_precision(2, Q, mu = 1:3)), "'mu' must be one number or a numeric vector of length 1024"),
    list(quote(rnorm_precision(2, Q, b = 1:3)), "'b' must be a numeric vector of length 1024"),
    list(quote(logdet(Q, seed = 1.5)), "'seed' must be NULL or a single whole number"),
    list(quote(logdet(Q, tol = -1)), "'tol' must be a single number in [0, 1)"),
    list(quote(logdet(Q, level = 1)), "'level' must be a single number in (0, 1)"),
    list(quote(logdet(Q, precond = "amg")), "'precond'"),
    list(quote(logdet(function(x) x)), "a function 'A' needs its order: give 'n'"),
    list(quote(logdet(function(x) x, n = 4, precond = "ic0")), "precond = \"ic0\" needs the matrix 'A'"),
    list(quote(diag_inverse(function(x) x, n = 4, method = "probing")), "method = \"probing\" colours"),
    list(quote(rnorm_precision(-1, Q)), "'nsamples'"),
    list(quote(rnorm_precision(1, Q, method = "cholesky")), "'method'"),
    list(quote(rnorm_precision(1, as.matrix(Q), precond = "fsai")), "precond = \"fsai\" needs a sparse matrix 'Q'"),
    list(quote(rnorm_precision(1, Q - 4 * Matrix::Diagonal(nrow(Q)))),
         "'Q' is not positive definite: its principal submatrix on the pattern of row 2 of the sparse"),
    list(quote(rnorm_precision(1, indefinite)), "'Q' is not positive definite: its principal submatrix")
  )
  for (case in cases) expect_error(eval(case[[1]]), case[[2]], fixed = TRUE, label = deparse(case[[1]]))
  expect_identical(dim(rnorm_precision(0, Q, seed = 1)), c(1024L, 0L))
  expect_warning(est <- logdet(Q, tol = 1e-6, probes = 12, precond = "jacobi"),
                 "12 probes, the largest number allowed by 'probes', reached a relative standard error of")
  expect_identical(est$probes, 12L)
  expect_false(est$converged)
  expect_warning(diag_inverse(Q, probes = 20), "20 solves, the largest number allowed by 'probes'")
  # too few steps: Lanczos' samples say so; Chebyshev's interval does,
  # whose samples' bound then stands on an interval too narrow
  expect_warning(rnorm_precision(2, Q, steps = 5, method = "lanczos", seed = 1),
                 "2 of 2 samples did not meet 'tol' within 'steps' = 5 steps", fixed = TRUE)
  expect_warning(rnorm_precision(2, Q, steps = 5, seed = 1),
                 "the Lanczos run for the spectral interval did not settle within 'steps' = 5 steps", fixed = TRUE)
})
