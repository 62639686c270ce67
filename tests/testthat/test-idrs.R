# IDR(s) on the suite's nonsymmetric problems, against solve() and GMRES.

test_that("idrs converges on convection-diffusion problems and agrees with solve()", {
  cases <- list(
    list(name = "convdiff1d", A = convdiff1d(60, peclet = 0.8), precond = "none"),
    list(name = "convdiff2d", A = as.matrix(convdiff2d_sparse(12, beta = 0.6)), precond = "none"),
    list(name = "convdiff2d/ilu0", A = as.matrix(convdiff2d_sparse(12, beta = 0.6)), precond = "ilu0"),
    list(name = "pivoted", A = pivoted$A, precond = "none")
  )
  for (case in cases) for (sparse in c(FALSE, TRUE)) for (s in c(1, 4, 8)) {
    label <- paste(case$name, storage(sparse), s, sep = "/")
    b <- cos(seq_len(nrow(case$A)))
    fit <- isolve(as_input(case$A, sparse), b, "idrs", s = s, precond = case$precond, tol = 1e-10)
    expect_true(fit$converged, label = label)
    expect_equal(as.numeric(fit$x), solve(case$A, b), tolerance = 1e-7, label = label)
    expect_identical(fit$parameters$s, as.integer(min(s, nrow(case$A))), label = label)
  }
  # from the left, the measure is the preconditioned residual; the
  # certificate still holds the true one to tol
  A <- convdiff2d_sparse(12, beta = 0.6)
  left <- with_settings(isolve(A, rep(1, 144), "idrs", precond = "ilu0", tol = 1e-10),
                        list(Itrovax.gmres_side = "left"))
  expect_identical(left$parameters$side, "left")
  expect_true(left$converged)
  expect_lte(left$true_residual, 1e-10)
})

test_that("idrs needs fewer products than gmres(20) on a convection-diffusion problem", {
  A <- convdiff2d_sparse(30, beta = 0.6)
  b <- rep(1, 900)
  idrs <- isolve(A, b, "idrs", tol = 1e-8)
  gmres <- isolve(A, b, "gmres", restart = 20, tol = 1e-8)
  expect_true(idrs$converged && gmres$converged)
  # one product a step for IDR(s); one an Arnoldi step and one a cycle for GMRES
  expect_lt(idrs$iter, gmres$iter + gmres$cycles)
})

test_that("idrs is the same at any thread count and for any R seed, and stops at a NaN", {
  A <- convdiff2d_sparse(150, beta = 0.4)
  b <- sin(seq_len(nrow(A)))
  set.seed(1)
  one <- isolve(A, b, "idrs", tol = 1e-8, threads = 1)
  seed <- .Random.seed
  set.seed(2)
  two <- isolve(A, b, "idrs", tol = 1e-8, threads = 2)
  expect_identical(two$parameters$threads, 2L)
  expect_true(one$converged)
  expect_identical(one$x, two$x)
  expect_identical(one$history, two$history)
  # the shadow space comes from a generator of its own: R's stream is untouched
  set.seed(1)
  invisible(isolve(A, b, "idrs", tol = 1e-8, threads = 1))
  expect_identical(.Random.seed, seed)
  calls <- 0
  K <- convdiff1d(40, peclet = 0.8)
  turns_nan <- function(x) {
    calls <<- calls + 1
    if (calls > 8) rep(NaN, 40) else as.numeric(K %*% x)
  }
  fit <- suppressWarnings(isolve(turns_nan, cos(1:40), "idrs", n = 40, tol = 1e-12))
  expect_identical(fit$status, "NaN residual")
  expect_true(all(is.finite(fit$x)))
  expect_error(isolve(K, cos(1:40), "idrs", s = 0), "'s' must be a single whole number >= 1",
               fixed = TRUE)
})
