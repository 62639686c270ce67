# isolve(): each method on a problem it suits, dense and sparse, checked
# against the solution and against a direct call of its native solver.

native_extras <- function(method, A, M, fit, args, sparse) {
  n <- nrow(A)
  switch(method,
    jacobi = , sor = , ssor = list(args$omega),
    gs = list(match(args$sweep, c("forward", "backward", "symmetric"))),
    cheby = list(M, fit$parameters$bounds[2], fit$parameters$bounds[1]),
    gmres = list(M, fit$parameters$restart),
    qmr = if (sparse) list(M, M, diag(n)) else list(M),
    list(M))
}

for (case in method_cases) test_that(paste(case_label(case, FALSE), "and sparse: solves a",
                                           "system it suits as its native solver does"), {
    skip_without(case$method)
    A <- case$problem$A
    b <- case$problem$b
    stationary <- case$method %in% c("jacobi", "gs", "sor", "ssor")
    precond <- if (stationary) "none" else "jacobi"
    for (sparse in c(FALSE, TRUE)) {
      label <- case_label(case, sparse)
      fit <- do.call(isolve, c(list(as_input(A, sparse), b, case$method, tol = 1e-10,
                                    maxiter = 2000, precond = precond), case$args))
      expect_s3_class(fit, "isolve")
      expect_true(fit$converged, label = label)
      expect_identical(fit$sparse, sparse)
      expect_equal(fit$x, solve(A, b), tolerance = 1e-8, label = label)
      expect_equal(fit$true_residual, sqrt(sum((b - A %*% fit$x)^2)) / sqrt(sum(b^2)),
                   label = label)
      expect_true(is.numeric(fit$history) && is.null(dim(fit$history)), label = label)
      expect_identical(fit$residuals, fit$history)
      if (stationary) expect_identical(fit$flag, NA_integer_) else expect_identical(fit$flag, 0L)

      extras <- native_extras(case$method, A, diag(diag(A)), fit, case$args, sparse)
      native <- do.call(if (case$method == "gmres") call_generic_gmres else call_solver,
                        c(if (case$method != "gmres") list(case$method),
                          list(A, b, rep(0, nrow(A)), 1e-10, 2000L), extras, list(sparse = sparse)))
      view <- front_door_view(case$method, native, fit$true_residual)
      expect_identical(fit$iter, view$iter, label = label)
      expect_equal(fit$history, view$history, tolerance = 1e-8, label = label)
      expect_identical(fit$history[length(fit$history)], fit$true_residual, label = label)
      expect_identical(fit$restarts, 0L, label = label)
    }
})

test_that("A of every accepted class goes the sparse or the dense way and gives the same x", {
  A <- spd_problem$A
  b <- spd_problem$b
  ref <- isolve(A, b, tol = 1e-10)
  S <- sparse_of(A)
  inputs <- list(
    dgC = S, dsC = methods::as(S, "symmetricMatrix"), dgT = methods::as(S, "TsparseMatrix"),
    dgR = methods::as(S, "RsparseMatrix"), dge = Matrix::Matrix(A, sparse = FALSE),
    integer = matrix(as.integer(A), nrow(A)))
  if (requireNamespace("slam", quietly = TRUE))
    inputs$stm <- slam::as.simple_triplet_matrix(A)
  for (name in names(inputs)) {
    fit <- isolve(inputs[[name]], b, tol = 1e-10)
    expect_identical(fit$sparse, !(name %in% c("dge", "integer")), label = name)
    expect_equal(fit$x, ref$x, tolerance = 1e-10, label = name)
  }
})

test_that("several right-hand sides are solved column by column", {
  A <- spd_problem$A
  B <- cbind(spd_problem$b, 1, seq_len(nrow(A)))
  X0 <- cbind(0, 1, solve(A, B[, 3]))
  for (sparse in c(FALSE, TRUE)) {
    fit <- isolve(as_input(A, sparse), B, tol = 1e-10, x0 = X0)
    expect_equal(fit$x, solve(A, B), tolerance = 1e-8)
    expect_length(fit$iter, 3)
    expect_true(all(fit$converged))
    expect_length(fit$history, 3)
    expect_identical(fit$iter[3], 0L)  # that start already solves its column
    for (j in 1:2) {
      one <- isolve(as_input(A, sparse), B[, j], tol = 1e-10, x0 = X0[, j])
      expect_identical(fit$history[[j]], one$history)
    }
  }
  expect_equal(dim(isolve(A, B[, 1, drop = FALSE])$x), c(nrow(A), 1L))
})

test_that("the preconditioner choices build M from A, or take M as given", {
  A <- spd_problem$A
  b <- spd_problem$b
  n <- nrow(A)
  R <- chol(A + diag(0.5, n))
  chosen <- list(
    none = list(precond = "none", M = diag(n)),
    jacobi = list(precond = "jacobi", M = diag(diag(A))),
    matrix = list(precond = crossprod(R), M = crossprod(R)),
    sparse_matrix = list(precond = sparse_of(crossprod(R)), M = crossprod(R)))
  for (name in names(chosen)) {
    for (sparse in c(FALSE, TRUE)) {
      fit <- isolve(as_input(A, sparse), b, "cg", tol = 1e-10, precond = chosen[[name]]$precond)
      native <- call_solver("cg", A, b, rep(0, n), 1e-10, 1000L, chosen[[name]]$M,
                            sparse = sparse)
      view <- front_door_view("cg", native, fit$true_residual)
      expect_identical(fit$iter, view$iter, label = name)
      expect_equal(fit$history, view$history, tolerance = 1e-8, label = name)
      expect_identical(fit$precond, if (grepl("matrix", name)) "matrix" else name)
    }
  }
  # the Gauss-Seidel preconditioner is the lower triangle with the diagonal
  skip_without("gmres")
  N <- nonsym_problem$A
  for (sparse in c(FALSE, TRUE)) {
    fit <- isolve(as_input(N, sparse), nonsym_problem$b, "gmres", precond = "gs", tol = 1e-10)
    native <- call_generic_gmres(N, nonsym_problem$b, rep(0, nrow(N)), 1e-10, 1000L,
                                 N * lower.tri(N, diag = TRUE), 20L, sparse = sparse)
    expect_equal(fit$history, front_door_view("gmres", native, fit$true_residual)$history,
                 tolerance = 1e-8)
    expect_true(fit$converged)
  }
})

test_that("no preconditioner, fused as z = r, gives the bits of a diagonal M of ones", {
  # the passes that fuse a diagonal M into their vector updates take M = I
  # with no data at all; a product with ones is exact, so both are the same
  # (QMR is left out: a matrix M reaches it as two LU factors, not fused)
  for (method in c("bicg", "bicgstab", "cgs", "cheby", "minres")) {
    problem <- if (method %in% c("cheby", "minres")) spd_problem else nonsym_problem
    n <- nrow(problem$A)
    for (sparse in c(FALSE, TRUE)) {
      A <- as_input(problem$A, sparse)
      none <- isolve(A, problem$b, method, precond = "none", tol = 1e-10)
      ones <- isolve(A, problem$b, method, precond = Matrix::Diagonal(n), tol = 1e-10)
      expect_true(none$converged, label = method)
      expect_identical(none$x, ones$x, label = paste(method, storage(sparse)))
      expect_identical(none$history, ones$history, label = paste(method, storage(sparse)))
    }
  }
})

test_that("QMR gets its two factors from the preconditioner choice", {
  skip_without("qmr")
  A <- nonsym_problem$A
  b <- nonsym_problem$b
  n <- nrow(A)
  set.seed(3)
  M <- A + matrix(rnorm(n * n, sd = 0.05), n)
  for (precond in list("gs", M)) {
    dense <- isolve(A, b, "qmr", precond = precond, tol = 1e-10)
    sparse <- isolve(sparse_of(A), b, "qmr", precond = precond, tol = 1e-10)
    expect_true(dense$converged && sparse$converged)
    expect_equal(sparse$x, solve(A, b), tolerance = 1e-8)
  }
  # a general M is split as the dense solver splits it, so both agree
  expect_equal(sparse$history, dense$history, tolerance = 1e-8)
  expect_identical(sparse$iter, dense$iter)
})

test_that("Chebyshev bounds come from a Lanczos run that brackets the spectrum", {
  A <- spd_problem$A
  n <- nrow(A)
  M <- diag(diag(A) + seq_len(n) / n)
  # with n steps the Ritz values are the eigenvalues of M^{-1} A
  for (precond in list("none", M)) {
    pre <- Itrovax:::krylov_preconditioner(precond, A, "cheby")
    ritz <- Itrovax:::lanczos_ritz(A, pre, n)
    expect_equal(ritz, range(eigen(solve(if (is.matrix(precond)) M else diag(n), A))$values),
                 tolerance = 1e-8)
  }
  big <- poisson2d_sparse(30)
  bounds <- Itrovax:::chebyshev_bounds(big, list(kind = "none", M = Matrix::Diagonal(900)))
  lambda <- range(eigen(as.matrix(big), only.values = TRUE)$values)
  expect_gt(bounds[2], lambda[2])
  expect_gt(bounds[1], 0)
  expect_lt(bounds[2], 1.2 * lambda[2])

  skip_without("cheby")
  fit <- isolve(big, rep(1, 900), "cheby", tol = 1e-8)
  expect_true(fit$converged)
  expect_equal(fit$parameters$bounds, bounds)
  exact <- isolve(big, rep(1, 900), "cheby", tol = 1e-8, bounds = lambda)
  expect_true(exact$converged)
  expect_error(isolve(A, rep(1, n), "cheby", precond = "gs"),
               "method \"cheby\" needs a symmetric preconditioner", fixed = TRUE)
  expect_error(isolve(-A, rep(1, n), "cheby"),
               "'bounds' could not be estimated for method \"cheby\"", fixed = TRUE)
})

test_that("method = \"auto\" chooses by symmetry, diagonal and dominance, and says why", {
  expected <- list(
    list(A = spd_problem$A, method = "cg", reason = "diagonally dominant and has a positive diagonal"),
    list(A = random_spd(8), method = "cg", reason = "Cholesky factorisation succeeds"),
    list(A = matrix(c(1, 2, 2, 1), 2), method = "gmres", reason = "not positive definite"),
    list(A = dd_problem$A, method = "bicgstab", reason = "diagonally dominant"),
    list(A = nonsym_problem$A + diag(c(0, -1, rep(0, 18))), method = "gmres",
         reason = "not diagonally dominant"))
  for (e in expected) {
    for (sparse in c(FALSE, TRUE)) {
      choice <- Itrovax:::choose_method(as_input(e$A, sparse))
      expect_identical(choice$method, e$method)
      expect_match(choice$reason, e$reason, fixed = TRUE)
    }
  }
  fit <- isolve(spd_problem$A, spd_problem$b, "auto")
  expect_identical(fit$method, "cg")
  expect_output(print(fit), "chosen by method = \"auto\": A is symmetric", fixed = TRUE)
})

test_that("the outcome is certified by the true residual", {
  A <- spd_problem$A
  b <- spd_problem$b
  expect_warning(fit <- isolve(A, b, maxiter = 2),
                 "method \"cg\" did not converge: iteration limit reached after 2 iterations",
                 fixed = TRUE)
  expect_false(fit$converged)
  expect_identical(fit$status, "iteration limit reached")
  expect_output(print(fit), "iteration limit reached; 2 iterations")

  # GMRES from the left measures ||M^{-1} r|| / ||M^{-1} b||: an M that
  # magnifies the first component hides the others from its test; a restart
  # from the returned x with a lowered tolerance recovers them
  skip_without("gmres")
  withr::local_options(Itrovax.gmres_side = "left")
  M <- diag(c(1e-6, rep(1, 19)))
  N <- nonsym_problem$A
  rhs <- c(1, rep(0.5, 19))
  for (sparse in c(FALSE, TRUE)) {
    fit <- expect_silent(isolve(as_input(N, sparse), rhs, "gmres", precond = M, restart = 5,
                                tol = 1e-8))
    expect_true(fit$converged)
    expect_identical(fit$restarts, 1L)
    expect_lte(fit$true_residual, 1e-8)
    expect_identical(fit$history[length(fit$history)], fit$true_residual)
    expect_output(print(fit), "restarted from its own iterate 1 time")
    # without the budget for a restart the method's verdict is overruled
    expect_warning(cut <- isolve(as_input(N, sparse), rhs, "gmres", precond = M, restart = 5,
                                 tol = 1e-8, maxiter = 8),
                   "the method's own test passed, but the true relative residual is", fixed = TRUE)
    expect_identical(cut$flag, 0L)
    expect_false(cut$converged)
    expect_identical(cut$status, "not converged: the method's test passed, the true residual did not")
    expect_identical(c(cut$iter, cut$cycles, cut$restarts), c(38L, 8L, 0L))
  }
})

test_that("a start that meets the tolerance is kept, and no solve starts from random numbers", {
  A <- spd_problem$A
  b <- spd_problem$b
  set.seed(1)
  seed <- .Random.seed
  exact <- isolve(A, b, x0 = solve(A, b))
  expect_identical(exact$iter, 0L)
  expect_identical(exact$x, solve(A, b))
  expect_true(exact$converged)
  zero <- isolve(sparse_of(A), numeric(nrow(A)))
  expect_identical(zero$x, numeric(nrow(A)))
  # a tiny b: the residual of x0 = 0 is below tol in absolute terms only
  tiny <- isolve(A, 1e-12 * b, tol = 1e-8)
  expect_equal(tiny$x, 1e-12 * isolve(A, b, tol = 1e-8)$x, tolerance = 1e-12)
  expect_true(tiny$converged)
  expect_identical(.Random.seed, seed)
})

test_that("an interrupted solve is marked, warns and keeps the iterate", {
  A <- spd_problem$A
  b <- spd_problem$b
  native <- Itrovax:::solve_krylov("cg", A, b, rep(0, 36), 1e-10, 3L, NULL, list())
  attr(native, "interrupted") <- TRUE
  seg <- Itrovax:::read_native(native, "cg", 5L, 1, 1e-10)
  expect_true(seg$interrupted)
  expect_false(seg$method_converged)
  expect_identical(seg$iter, 3L)
  run <- Itrovax:::finish_column(c(seg, list(true_residual = 0.5)), "cg", 1, 1e-10)
  expect_identical(run$status, "interrupted")
  expect_false(run$converged)
  fit <- structure(list(method = "cg", interrupted = TRUE, iter = 3L), class = "isolve")
  expect_warning(Itrovax:::warn_outcome(fit),
                 "method \"cg\" was interrupted after 3 iterations", fixed = TRUE)
})

test_that("the flags read as words", {
  cases <- list(c("cg", "1", "iteration limit reached"),
                c("bicgstab", "-1", "breakdown: rho = 0"),
                c("bicgstab", "-2", "breakdown: omega = 0"), c("qmr", "-2", "breakdown: beta = 0"),
                c("qmr", "-3", "breakdown: gamma = 0"), c("qmr", "-6", "breakdown: xi = 0"))
  # the words are the method's own, as its native list reports them
  run <- function(flag, status = NULL) list(flag = flag, method_converged = FALSE,
                                            interrupted = FALSE, true_residual = 0.5,
                                            native_status = status)
  for (e in cases)
    expect_identical(Itrovax:::status_text(e[1], run(as.integer(e[2]), e[3]), 1, 1e-6), e[3])
  expect_identical(Itrovax:::status_text("gs", run(NA_integer_), 1, 1e-6),
                   "iteration limit reached")
})
