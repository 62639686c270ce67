# The package's own algebraic multigrid: its set-up steps against Matrix,
# the algebra of its cycle, its reproducibility, and its edge cases.

# Pure Neumann Laplacian: singular, constants in its null space.
neumann2d <- function(m) {
  T <- Matrix::bandSparse(m, k = -1:1, diagonals = list(rep(-1, m - 1), c(1, rep(2, m - 2), 1),
                                                        rep(-1, m - 1)))
  I <- Matrix::Diagonal(m)
  methods::as(kronecker(I, T) + kronecker(T, I), "generalMatrix")
}

test_that("sparse products and transposes equal Matrix's", {
  set.seed(3)
  cases <- list(
    square = list(Matrix::rsparsematrix(60, 60, 0.08), Matrix::rsparsematrix(60, 60, 0.08)),
    rectangular = list(Matrix::rsparsematrix(40, 70, 0.1), Matrix::rsparsematrix(70, 25, 0.1)),
    empty_rows = list(Matrix::sparseMatrix(i = c(1, 5), j = c(2, 3), x = c(1, 2), dims = c(6, 4)),
                      Matrix::rsparsematrix(4, 9, 0.5)),
    poisson = list(poisson2d_sparse(9), poisson2d_sparse(9)))
  for (name in names(cases)) {
    A <- methods::as(cases[[name]][[1]], "generalMatrix")
    B <- methods::as(cases[[name]][[2]], "generalMatrix")
    expect_lt(max(abs(as.matrix(Itrovax:::amg_product(A, B) - A %*% B))), 1e-14, label = name)
    expect_identical(as.matrix(Itrovax:::amg_transpose(A)), as.matrix(Matrix::t(A)), label = name)
  }
})

test_that("a transpose too large for the cache, placed by buckets of rows, equals Matrix's", {
  # unstructured, with empty rows and columns and a last bucket cut short:
  # the rows of A' come out in row order of A by either placement
  set.seed(5)
  n <- 70001
  A <- Matrix::rsparsematrix(n, n, nnz = 4 * n)
  A[, c(2, n - 1)] <- 0
  A[17, ] <- 0
  A <- methods::as(Matrix::drop0(A), "generalMatrix")
  B <- methods::as(Matrix::rsparsematrix(n, 40, nnz = 3 * n), "generalMatrix")
  slots <- function(M) {
    M <- methods::as(M, "generalMatrix")
    list(M@p, M@i, M@x)
  }
  expect_identical(slots(Itrovax:::amg_transpose(A)), slots(Matrix::t(A)))
  expect_lt(max(abs(Itrovax:::amg_product(A, B) - A %*% B)), 1e-14)
  # the rows of a large symmetric A are its columns; a large nonsymmetric one
  # is sorted by buckets: either way A x is A's
  S <- A + Matrix::t(A) + Matrix::Diagonal(n, 20)
  x <- rnorm(n)
  for (M in list(methods::as(S, "generalMatrix"), methods::as(A + Matrix::Diagonal(n, 20), "generalMatrix"))) {
    fit <- isolve(M, as.vector(M %*% x), "bicgstab", precond = "none", tol = 1e-12, threads = 2)
    expect_lt(max(abs(fit$x - x)), 1e-9)
  }
})

test_that("each level is the Galerkin product of the finer one, and aggregates cover the rows", {
  dirichlet <- poisson2d_sparse(30)
  fixed <- c(1L, 17L, 400L)  # rows replaced by the identity: no strong neighbour
  dirichlet[fixed, ] <- 0
  dirichlet[, fixed] <- 0
  dirichlet[cbind(fixed, fixed)] <- 1
  variants <- list(aggregation = list(), rs = list(coarsening = "rs"), hmis = list(coarsening = "classical"),
                   pmis = list(coarsening = "classical", splitting = "pmis", p_max = 3))
  for (coarsening in names(variants))
  for (A in list(poisson2d_sparse(40), upwind2d(40), methods::as(dirichlet, "generalMatrix"))) {
    # (in double: the exact algebra of the levels; single precision is
    # covered by test-amg-precision.R)
    pc <- do.call(preconditioner, c(list(A, "amg", coarse_size = 50, precision = "double"), variants[[coarsening]]))
    expect_gt(pc$figures$levels, 2)
    for (level in seq_len(pc$figures$levels - 1)) {
      fine <- Itrovax:::amg_level_matrices(pc$pointer, level)
      coarse <- Itrovax:::amg_level_matrices(pc$pointer, level + 1)$A
      P <- fine$P
      expect_identical(as.matrix(fine$R), as.matrix(Matrix::t(P)))
      galerkin <- as.matrix(Matrix::t(P) %*% fine$A %*% P)
      expect_lt(max(abs(as.matrix(coarse) - galerkin)), 1e-14 * max(abs(galerkin)))
      # aggregates, or the coarse unknowns of the C points (0 for an F point)
      aggregate <- fine$coarse_map
      expect_setequal(unique(aggregate[aggregate > 0]), seq_len(ncol(P)))
      expect_identical(nrow(coarse), ncol(P))
      if (coarsening != "aggregation") {
        # a finest transfer formed on S A S is carried back as S P
        s <- if (is.null(fine$scale)) rep(1, nrow(P)) else fine$scale
        P <- Matrix::Diagonal(x = 1 / s) %*% P
        fine$A <- Matrix::Diagonal(x = s) %*% fine$A %*% Matrix::Diagonal(x = s)
        # a C point keeps its value; an F point of a row summing to zero
        # interpolates the constants exactly, from at most p_max C points
        C <- which(aggregate > 0)
        expect_identical(as.matrix(P[C, ]), as.matrix(Matrix::sparseMatrix(seq_along(C), aggregate[C],
                                                                           x = 1, dims = dim(P[C, ]))))
        counts <- diff(methods::as(P, "RsparseMatrix")@p)
        expect_lte(max(counts), if (coarsening == "pmis") 3 else 4)
        interior <- abs(Matrix::rowSums(fine$A)) < 1e-12 & counts > 0
        if (level == 1 && nrow(A) == 1600) expect_gt(sum(interior), 1000)
        if (any(interior))
          expect_lt(max(abs(as.numeric(P %*% rep(1, ncol(P)))[interior] - 1)), 1e-12)
      }
    }
    if (nrow(A) == 900 && coarsening == "aggregation") {
      expect_identical(which(Itrovax:::amg_level_matrices(pc$pointer, 1)$coarse_map == 0), fixed)
    }
  }
})

test_that("the restriction applies P' from the rows of P, by windows or by a stored P'", {
  set.seed(4)
  A <- poisson2d_sparse(300)  # 22 blocks of rows
  scattered <- sample(nrow(A))  # each block's aggregates spread over all of them
  cases <- list(natural = list(A = A, stored = FALSE),
                permuted = list(A = A[scattered, scattered], stored = TRUE),
                dirichlet = list(A = Matrix::bdiag(Matrix::Diagonal(5000), poisson2d_sparse(90)),
                                 stored = FALSE),
                # 6e5 rows: windows over runs of two blocks
                long_runs = list(A = Matrix::bandSparse(6e5, k = -1:1, diagonals = list(
                  rep(-1, 6e5 - 1), rep(2, 6e5), rep(-1, 6e5 - 1))), stored = FALSE))
  for (name in names(cases)) {
    pc <- preconditioner(methods::as(cases[[name]]$A, "generalMatrix"), "amg", coarse_size = 500,
                         precision = "double")
    for (level in seq_len(pc$figures$levels - 1)) {
      P <- Itrovax:::amg_level_matrices(pc$pointer, level)$P
      v <- rnorm(nrow(P))
      restricted <- Itrovax:::amg_restrict(pc$pointer, level, v)
      reference <- as.numeric(Matrix::crossprod(P, v))
      expect_lt(max(abs(restricted$y - reference)), 1e-13 * max(abs(reference)), label = name)
      if (level == 1) expect_identical(restricted$stored, cases[[name]]$stored, label = name)
    }
  }
})

test_that("the cycle is symmetric for every smoother, and its transpose is its adjoint", {
  A <- poisson2d_sparse(70)  # 4,900 rows: two blocks for Gauss-Seidel
  N <- upwind2d(70)
  set.seed(5)
  v <- rnorm(nrow(A))
  w <- rnorm(nrow(A))
  for (smoother in c("spai0", "jacobi", "gauss-seidel", "chebyshev", "l1-jacobi", "l1-gs"))
  for (cycle in c("V", "W")) {
    label <- paste(smoother, cycle)
    pc <- preconditioner(A, "amg", smoother = smoother, cycle = cycle, coarse_size = 100, precision = "double", pre = 2,
                         post = 2)
    expect_true(pc$symmetric && pc$transposable, label = label)
    Mv <- amg_apply(pc, v)
    Mw <- amg_apply(pc, w)
    expect_lt(abs(sum(Mv * w) - sum(v * Mw)) / sqrt(sum(Mv^2) * sum(w^2)), 1e-12, label = label)
    pn <- preconditioner(N, "amg", smoother = smoother, cycle = cycle, coarse_size = 100, precision = "double", pre = 1,
                         post = 2)
    expect_false(pn$symmetric, label = label)
    lhs <- sum(amg_apply(pn, v) * w)
    rhs <- sum(v * amg_apply(pn, w, transposed = TRUE))
    expect_lt(abs(lhs - rhs) / abs(lhs), 1e-12, label = label)
  }
  for (coarsening in c("rs", "classical")) for (smoother in c("spai0", "gauss-seidel", "l1-gs")) {
    label <- paste(coarsening, smoother)
    pc <- preconditioner(A, "amg", coarsening = coarsening, smoother = smoother, coarse_size = 100, precision = "double")
    expect_true(pc$symmetric, label = label)
    expect_lt(abs(sum(amg_apply(pc, v) * w) - sum(v * amg_apply(pc, w))) /
                sqrt(sum(amg_apply(pc, v)^2) * sum(w^2)), 1e-12, label = label)
    pn <- preconditioner(N, "amg", coarsening = coarsening, smoother = smoother, coarse_size = 100, precision = "double")
    lhs <- sum(amg_apply(pn, v) * w)
    expect_lt(abs(lhs - sum(v * amg_apply(pn, w, transposed = TRUE))) / abs(lhs), 1e-12, label = label)
  }
})

test_that("CG iteration counts stay flat as the grid is refined", {
  for (smoother in c("spai0", "gauss-seidel")) {
    iters <- vapply(c(64, 128, 256, 512), function(m) {
      A <- poisson2d_sparse(m)
      set.seed(1)
      fit <- isolve(A, runif(m^2), "cg", precond = preconditioner(A, "amg", smoother = smoother),
                    tol = 1e-8)
      expect_true(fit$converged)
      as.numeric(fit$iter)
    }, numeric(1))
    expect_lte(max(iters) - min(iters), 6, label = smoother)
    expect_lt(max(iters), 25, label = smoother)
  }
})

test_that("a solve gives identical bits at one and at two threads", {
  A <- poisson2d_sparse(160)
  N <- upwind2d(160)
  set.seed(2)
  b <- rnorm(nrow(A))
  for (smoother in c("spai0", "jacobi", "gauss-seidel", "chebyshev", "l1-jacobi", "l1-gs")) {
    run <- function(threads, matrix, method) {
      pc <- preconditioner(matrix, "amg", smoother = smoother, threads = threads)
      fit <- isolve(matrix, b, method, precond = pc, tol = 1e-10, threads = threads)
      list(fit$x, fit$iter, fit$residuals)
    }
    expect_identical(run(1, A, "cg"), run(2, A, "cg"), label = smoother)
    expect_identical(run(1, N, "bicg"), run(2, N, "bicg"), label = smoother)
  }
  # the classical splittings, the sequential and the parallel ones
  for (splitting in c("sequential", "pmis", "hmis")) {
    run <- function(threads) {
      pc <- preconditioner(N, "amg", coarsening = "classical", splitting = splitting, threads = threads)
      fit <- isolve(N, b, "bicgstab", precond = pc, tol = 1e-10, threads = threads)
      list(fit$x, fit$iter, fit$residuals, Itrovax:::amg_level_matrices(pc$pointer, 2)$P)
    }
    expect_identical(run(1), run(2), label = splitting)
  }
})

test_that("classical coarsening follows strong convection, where aggregation stalls", {
  A <- upwind2d(100, wind = 5000)
  set.seed(9)
  b <- rnorm(nrow(A))
  iterations <- function(...) {
    fit <- isolve(A, b, "bicgstab", precond = preconditioner(A, "amg", ...), tol = 1e-8,
                  maxiter = 1000)
    expect_true(fit$converged)
    expect_lt(sqrt(sum((b - A %*% fit$x)^2)) / sqrt(sum(b^2)), 1e-8)
    fit$iter
  }
  aggregation <- iterations(coarsening = "aggregation")
  for (interpolation in c("classical", "direct"))
    expect_lte(2 * iterations(coarsening = "rs", interpolation = interpolation), aggregation,
               label = interpolation)
  for (splitting in c("pmis", "hmis"))
    expect_lte(3 * iterations(coarsening = "classical", splitting = splitting), aggregation, label = splitting)
  # update() keeps the splitting and matches a fresh build for the same values
  pc <- preconditioner(A, "amg", coarsening = "rs", coarse_size = 100)
  expect_identical(update(pc, A)$figures$reused_levels, pc$figures$levels - 1)
  expect_identical(amg_apply(update(pc, A), b), amg_apply(pc, b))
  expect_error(preconditioner(A, "amg", coarsening = "rs", block_size = 2),
               "'nullspace' and 'block_size' apply to coarsening = \"aggregation\", not to \"rs\"",
               fixed = TRUE)
  expect_error(preconditioner(A, "amg", coarsening = "rs", interpolation = "ext+i"),
               "'interpolation' must be one of \"classical\", \"direct\"", fixed = TRUE)
  expect_warning(preconditioner(A, "amg", coarsening = "aggregation", interpolation = "direct"), "interpolation")
  expect_error(preconditioner(A, "amg", coarsening = "rs", splitting = "pmis"),
               "'splitting' applies to coarsening = \"classical\"; \"rs\" splits sequentially", fixed = TRUE)
})

test_that("coarsening = \"auto\" picks classical coarsening for skew or widely spread couplings", {
  anisotropic <- function(m, eps) {
    T <- Matrix::bandSparse(m, k = -1:1, diagonals = list(rep(-1, m - 1), rep(2, m), rep(-1, m - 1)))
    I <- Matrix::Diagonal(m)
    methods::as(kronecker(I, T) + eps * kronecker(T, I), "generalMatrix")
  }
  # the matrix, whether classical is chosen, the share of weak couplings,
  # and the choice as print() and summary() word it
  cases <- list(
    poisson = list(poisson2d_sparse(40), FALSE, 0,
                   "coarsening aggregation (auto: skew 0 <= 0.15, weak share 0 <= 0.01)"),
    mild = list(upwind2d(40, 2), FALSE, 0, "coarsening aggregation (auto: skew 0.0"),
    strong = list(upwind2d(40, 500), TRUE, NA, "> 0.15)"),
    anisotropic = list(anisotropic(40, 1e-3), TRUE, 0.5,
                       "coarsening classical (auto: weak share 0.5 within (0.01, 0.9))"))
  for (name in names(cases)) {
    A <- cases[[name]][[1]]
    pc <- preconditioner(A, "amg", coarse_size = 50)
    expect_identical(pc$figures$classical == 1, cases[[name]][[2]], label = name)
    for (shown in list(pc, summary(pc))) {
      text <- paste(utils::capture.output(print(shown)), collapse = "\n")
      expect_match(text, cases[[name]][[4]], fixed = TRUE, label = name)
      expect_no_match(text, "classical [01]|weak share [0-9.]+,", label = name)
    }
    S <- A - Matrix::t(A)
    skew <- sqrt(sum(S^2)) / sqrt(sum((A + Matrix::t(A))^2))
    expect_equal(pc$figures$skew, skew, tolerance = 1e-12, label = name)
    if (!is.na(cases[[name]][[3]]))
      expect_equal(pc$figures$weak_share, cases[[name]][[3]], tolerance = 1e-12, label = name)
    # the chosen coarsening, with its own defaults, is the one built
    chosen <- preconditioner(A, "amg", coarse_size = 50,
                             coarsening = if (pc$figures$classical == 1) "classical" else "aggregation")
    v <- seq_len(nrow(A)) / nrow(A)
    expect_identical(amg_apply(pc, v), amg_apply(chosen, v), label = name)
  }
  # nodes of several unknowns or a near-nullspace ask for aggregation
  K <- kronecker(anisotropic(20, 1e-3), Matrix::Matrix(c(2, -1, -1, 2), 2, 2, sparse = TRUE))
  pc <- preconditioner(methods::as(methods::as(K, "CsparseMatrix"), "generalMatrix"), "amg", block_size = 2)
  expect_null(pc$figures$classical)
})

test_that("every Krylov method solves with amg, transposing ones included", {
  for (A in list(poisson2d_sparse(50), upwind2d(50))) {
    set.seed(4)
    b <- rnorm(nrow(A))
    exact <- as.numeric(Matrix::solve(A, b))
    pc <- preconditioner(A, "amg", coarse_size = 100)
    methods <- if (isSymmetric(A)) c("cg", "cheby", "bicg", "qmr", "gmres") else
      c("bicg", "qmr", "bicgstab", "gmres", "cgs")
    for (method in methods) {
      fit <- suppressWarnings(isolve(A, b, method, precond = pc, tol = 1e-10, maxiter = 500))
      expect_equal(as.numeric(fit$x), exact, tolerance = 1e-7, label = method)
    }
  }
})

test_that("edge cases: small, singular, disconnected, explicit zeros", {
  set.seed(6)
  # below coarse_size: one level, an exact direct solve
  small <- poisson2d_sparse(10)
  pc <- preconditioner(small, "amg")
  expect_identical(pc$figures$levels, 1)
  b <- rnorm(100)
  fit <- isolve(small, b, "cg", precond = pc, tol = 1e-10)
  expect_identical(fit$iter, 1L)
  expect_equal(as.numeric(fit$x), as.numeric(Matrix::solve(small, b)), tolerance = 1e-10)
  # pure Neumann with a consistent right-hand side: the singular coarsest
  # level still gives a usable cycle
  for (coarsening in c("aggregation", "rs")) for (coarse_size in c(3000, 200)) {
    A <- neumann2d(40)
    b <- rnorm(nrow(A))
    b <- b - mean(b)
    pc <- preconditioner(A, "amg", coarsening = coarsening, coarse_size = coarse_size)
    fit <- isolve(A, b, "cg", precond = pc, tol = 1e-8)
    expect_true(fit$converged, label = paste("neumann", coarsening, coarse_size))
    expect_lt(sqrt(sum((b - A %*% fit$x)^2)) / sqrt(sum(b^2)), 1e-7)
  }
  # two disconnected grids, and explicit zeros stored in the pattern, in
  # mirrored pairs so that A stays symmetric
  A <- Matrix::bdiag(poisson2d_sparse(40), poisson2d_sparse(30))
  A <- methods::as(methods::as(A, "CsparseMatrix"), "generalMatrix")
  entries <- Matrix::summary(A)
  lower <- which(entries$x == -1 & entries$i > entries$j)[1:25]
  zeroed <- paste(entries$i, entries$j) %in% c(paste(entries$i[lower], entries$j[lower]),
                                               paste(entries$j[lower], entries$i[lower]))
  with_zeros <- Matrix::sparseMatrix(i = entries$i, j = entries$j,
                                     x = ifelse(zeroed, 0, entries$x), dims = dim(A))
  plain <- Matrix::drop0(with_zeros)
  b <- rnorm(nrow(A))
  for (coarsening in c("aggregation", "rs")) {
    for (M in list(A, with_zeros)) {
      pc <- preconditioner(M, "amg", coarsening = coarsening, coarse_size = 100)
      expect_true(isolve(M, b, "cg", precond = pc, tol = 1e-9)$converged, label = coarsening)
    }
    fz <- isolve(with_zeros, b, "cg",
                 precond = preconditioner(with_zeros, "amg", coarsening = coarsening, coarse_size = 100))
    fp <- isolve(plain, b, "cg",
                 precond = preconditioner(plain, "amg", coarsening = coarsening, coarse_size = 100))
    expect_identical(fz$x, fp$x, label = coarsening)
  }
  # no coupling of the sign opposite to the diagonal: no strong influence,
  # so no coarse level, and the one level (above coarse_size) is smoothed
  positive <- Matrix::Diagonal(400, 4) + abs(poisson2d_sparse(20) - Matrix::Diagonal(400, 4))
  positive <- methods::as(positive, "generalMatrix")
  expect_warning(pc <- preconditioner(positive, "amg", coarsening = "rs", coarse_size = 10),
                 "400 rows, more than coarse_size = 10, because no strong connections")
  expect_identical(pc$figures[c("levels", "coarsest_smoothed")], list(levels = 1, coarsest_smoothed = 1))
  expect_true(isolve(positive, b[1:400], "gmres", precond = pc, tol = 1e-8)$converged)
})

test_that("bad input and bad options give errors that name them", {
  A <- poisson2d_sparse(8)
  zero <- A
  zero[5, 5] <- 0
  negative <- A
  negative[7, 7] <- -1
  not_finite <- A
  not_finite[3, 4] <- NaN
  empty_row <- A
  empty_row[9, ] <- 0
  cases <- list(
    list(zero, list(), "precond = \"amg\" needs a diagonal of 'A' without zeros, but A[5, 5] is 0"),
    list(empty_row, list(), "but A[9, 9] is 0"),
    list(negative, list(), "precond = \"amg\" needs a positive diagonal of 'A', but A[7, 7] is -1"),
    list(not_finite, list(), "'A' contains NA, NaN or infinite values"),
    list(A[1:10, ], list(), "'A' must be square"),
    list(A, list(smoother = "sor"), "'smoother' must be one of \"spai0\", \"jacobi\""),
    list(A, list(coarsening = "pmis"), "'coarsening' must be one of \"auto\", \"aggregation\", \"classical\", \"rs\""),
    list(A, list(strength = 2), "'strength' must be a single number in [0, 1]"),
    list(A, list(pre = 21), "'pre' must be a whole number from 0 to 20 (it is 21)"),
    list(A, list(post = -1), "'post' must be a single whole number >= 0"),
    list(A, list(pre = 0, post = 0), "'pre' and 'post' must not both be 0"),
    list(A, list(degree = 2e6), "'degree' must be a whole number from 1 to 20"),
    list(A, list(cycle = "F"), "'cycle' must be \"V\" or \"W\""),
    list(A, list(coarse_size = 0), "'coarse_size' must be a single whole number >= 1"),
    list(A, list(max_levels = 2^31 - 1), "'max_levels' must be a whole number from 1 to 40"))
  for (case in cases) {
    expect_error(do.call(preconditioner, c(list(case[[1]], "amg"), case[[2]])), case[[3]],
                 fixed = TRUE)
  }
  # unequal sweeps make the cycle unsymmetric, whatever the smoother
  lopsided <- preconditioner(A, "amg", pre = 2, post = 1, coarse_size = 10)
  for (method in c("cg", "cheby"))
    expect_error(isolve(A, rep(1, nrow(A)), method, precond = lopsided),
                 "precond = \"amg\" is not symmetric; build it with pre = post (it has pre = 2 and post = 1)",
                 fixed = TRUE)
})

test_that("a near-nullspace and nodes of several unknowns give working hierarchies", {
  A <- poisson2d_sparse(60)
  set.seed(8)
  v <- rnorm(nrow(A))
  # the constants as an explicit nullspace span the same coarse space: on
  # two levels, the same preconditioner up to rounding
  plain <- preconditioner(A, "amg", max_levels = 2, precision = "double")
  given <- preconditioner(A, "amg", max_levels = 2, nullspace = rep(2, nrow(A)), precision = "double")
  expect_equal(amg_apply(given, v), amg_apply(plain, v), tolerance = 1e-10)
  # two unknowns per node, coupled within the node: a vector Laplacian, on
  # which aggregating by unknowns does poorly
  K <- kronecker(A, Matrix::Matrix(c(2, -1, -1, 2), 2, 2, sparse = TRUE))
  K <- methods::as(methods::as(K, "CsparseMatrix"), "generalMatrix")
  b <- rnorm(nrow(K))
  scalar <- isolve(K, b, "cg", precond = preconditioner(K, "amg", coarse_size = 100), tol = 1e-8)
  rigid <- cbind(rep(c(1, 0), nrow(A)), rep(c(0, 1), nrow(A)))
  for (options in list(list(block_size = 2), list(block_size = 2, nullspace = rigid))) {
    pc <- do.call(preconditioner, c(list(K, "amg", coarse_size = 100), options))
    expect_gt(pc$figures$levels, 2)
    fit <- isolve(K, b, "cg", precond = pc, tol = 1e-8)
    expect_true(fit$converged)
    expect_lt(fit$iter, scalar$iter / 2)
    aggregate <- Itrovax:::amg_level_matrices(pc$pointer, 1)$coarse_map
    expect_identical(aggregate[c(TRUE, FALSE)], aggregate[c(FALSE, TRUE)])
    expect_identical(update(pc, K)$figures$reused_levels, pc$figures$levels - 1)
  }
  expect_error(preconditioner(K, "amg", block_size = 7),
               "'block_size' must divide the order of 'A' (7200), and 7 does not", fixed = TRUE)
  expect_error(preconditioner(K, "amg", nullspace = rigid[-1, ]),
               "'nullspace' must have 7200 rows, like 'A', and from 1 to 64 columns", fixed = TRUE)
})

test_that("update() reuses the aggregates and matches a fresh build", {
  A <- poisson2d_sparse(60)
  set.seed(7)
  b <- rnorm(nrow(A))
  # (in double: a single-precision update() matches a fresh build only to
  # rounding)
  pc <- preconditioner(A, "amg", coarse_size = 100, precision = "double")
  fresh <- isolve(A, b, "cg", precond = pc, tol = 1e-10)
  again <- update(pc, A)
  expect_identical(again$figures$reused_levels, again$figures$levels - 1)
  expect_identical(isolve(A, b, "cg", precond = again, tol = 1e-10)$x, fresh$x)
  B <- A + Matrix::Diagonal(nrow(A), runif(nrow(A)))
  B <- methods::as(B, "generalMatrix")
  updated <- update(pc, B)
  fit <- isolve(B, b, "cg", precond = updated, tol = 1e-10)
  expect_true(fit$converged)
  expect_lt(fit$iter, 20)
  expect_error(update(pc, poisson2d_sparse(60) + Matrix::sparseMatrix(1, 60, x = 1, dims = c(3600, 3600))),
               "'A' must have the sparsity pattern of the matrix the preconditioner was built for",
               fixed = TRUE)
  # a_55 = 0 stored, so that the pattern stays that of A
  zero <- A
  zero@x[A@p[5] + which(A@i[(A@p[5] + 1):A@p[6]] == 4)] <- 0
  expect_error(update(pc, zero),
               "precond = \"amg\" needs a diagonal of 'A' without zeros, but A[5, 5] is 0", fixed = TRUE)
  expect_identical(update(preconditioner(A, "jacobi"), B)$setups, 2L)
})

test_that("print shows the levels, complexities, set-up time and memory", {
  pc <- preconditioner(poisson2d_sparse(60), "amg", coarse_size = 100)
  out <- capture.output(print(pc))
  expect_match(out[2], "set-up .* s, memory .*B")
  expect_match(out[3], "levels 3, grid complexity .*, operator complexity")
  expect_match(out[6], "^ +0 3,600 +17,760 ")
  expect_identical(pc$levels$rows[1], 3600)
  expect_length(out, 5 + pc$figures$levels)
})
