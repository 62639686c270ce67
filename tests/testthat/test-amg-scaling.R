# "amg" coarsens the unit-diagonal S A S, S = diag(A)^(-1/2): on D A D, for a
# positive diagonal D, its iterations are those on A, whatever the spread of
# D, for every coarsening.

test_that("the iterations on D A D are those on A, for d = 10^U(-2, 2)", {
  set.seed(21)
  m <- 100
  d <- 10^stats::runif(m^2, -2, 2)
  D <- Matrix::Diagonal(x = d)
  b <- stats::rnorm(m^2)
  problems <- list(poisson = list(poisson2d_sparse(m), "cg"),
                   upwind = list(convdiff2d_sparse(m, beta = 1), "bicgstab"))
  for (name in names(problems)) for (coarsening in c("aggregation", "classical", "rs")) {
    A <- problems[[name]][[1]]
    method <- problems[[name]][[2]]
    DAD <- methods::as(D %*% A %*% D, "generalMatrix")
    # ("rs" on the upwind operator warns of its operator complexity, 4.5)
    build <- function(M) withCallingHandlers(preconditioner(M, "amg", coarsening = coarsening),
      warning = function(w) if (grepl("operator complexity", conditionMessage(w))) invokeRestart("muffleWarning"))
    plain <- isolve(A, b, method, precond = build(A), tol = 1e-8, maxiter = 300)
    scaled <- isolve(DAD, d * b, method, precond = build(DAD), tol = 1e-8, maxiter = 300)
    label <- paste(name, coarsening)
    expect_true(plain$converged && scaled$converged, label = label)
    expect_lte(scaled$iter, plain$iter + 2, label = label)
    # x solves D A D x = D b, so D x solves A y = b
    expect_lt(sqrt(sum((b - A %*% (d * as.numeric(scaled$x)))^2)) / sqrt(sum(b^2)), 1e-6, label = label)
  }
})

test_that("a near-nullspace is scaled with A, and the one-level direct solve stays exact", {
  set.seed(22)
  # elasticity-like pairs: two unknowns per node, with the two translations
  A <- poisson2d_sparse(40)
  K <- methods::as(kronecker(A, Matrix::Diagonal(2)) +
                     kronecker(Matrix::Diagonal(nrow(A)), matrix(c(1, 0.3, 0.3, 1), 2)), "generalMatrix")
  B <- kronecker(rep(1, nrow(A)), diag(2))
  d <- 10^stats::runif(nrow(K), -2, 2)
  DKD <- methods::as(Matrix::Diagonal(x = d) %*% K %*% Matrix::Diagonal(x = d), "generalMatrix")
  b <- stats::rnorm(nrow(K))
  plain <- isolve(K, b, "cg", precond = preconditioner(K, "amg", nullspace = B, block_size = 2), tol = 1e-8)
  # the near-nullspace of D K D is D^{-1} B
  scaled <- isolve(DKD, d * b, "cg", precond = preconditioner(DKD, "amg", nullspace = B / d, block_size = 2),
                   tol = 1e-8)
  expect_true(scaled$converged)
  expect_lte(scaled$iter, plain$iter + 2)
  # one level: the direct solve of S A S, scaled back, is A's own
  small <- methods::as(Matrix::Diagonal(x = d[1:400]) %*% poisson2d_sparse(20) %*%
                         Matrix::Diagonal(x = d[1:400]), "generalMatrix")
  pc <- preconditioner(small, "amg")
  expect_identical(pc$figures$levels, 1)
  v <- stats::rnorm(400)
  expect_equal(as.numeric(Itrovax:::precond_apply(pc$pointer, v)), as.numeric(Matrix::solve(small, v)), tolerance = 1e-10)
  expect_equal(as.numeric(Itrovax:::precond_apply(pc$pointer, v, TRUE)), as.numeric(Matrix::solve(Matrix::t(small), v)),
               tolerance = 1e-10)
})

test_that("jumping coefficients keep A's constants as the near-nullspace", {
  # cell coefficients 1 and 10^4 on an 8 x 8 checkerboard of a 96 x 96 grid,
  # harmonic means across faces, Dirichlet boundary
  m <- 96
  block <- (seq_len(m) - 1L) %/% (m / 8)
  kappa <- ifelse(outer(block, block, "+") %% 2 == 0, 1, 1e4)
  id <- matrix(seq_len(m^2), m)
  harmonic <- function(a, b) 2 * a * b / (a + b)
  faces <- rbind(cbind(as.vector(id[-m, ]), as.vector(id[-1, ]), as.vector(harmonic(kappa[-m, ], kappa[-1, ]))),
                 cbind(as.vector(id[, -m]), as.vector(id[, -1]), as.vector(harmonic(kappa[, -m], kappa[, -1]))))
  off <- Matrix::sparseMatrix(faces[, 1], faces[, 2], x = -faces[, 3], dims = c(m^2, m^2))
  off <- off + Matrix::t(off)
  boundary <- numeric(m^2)
  boundary[c(id[1, ], id[m, ], id[, 1], id[, m])] <- 2
  A <- methods::as(off + Matrix::Diagonal(x = boundary - Matrix::rowSums(off)), "generalMatrix")
  set.seed(23)
  b <- stats::rnorm(m^2)
  fit <- isolve(A, b, "cg", precond = preconditioner(A, "amg"), tol = 1e-8, maxiter = 500)
  # the constants of S A S (S^{-1} 1 for A) would need over 100 iterations
  constants <- isolve(A, b, "cg", precond = preconditioner(A, "amg", nullspace = 1 / sqrt(Matrix::diag(A))),
                      tol = 1e-8, maxiter = 500)
  expect_true(fit$converged)
  expect_lt(fit$iter, constants$iter / 2)
})
