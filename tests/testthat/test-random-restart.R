# A start that already meets reltol is replaced by random values from R's
# generator (Armadillo's randn on R's stream): reproducible under set.seed,
# the same dense and sparse, the start of the reference's run; a start that
# does not meet it leaves R's stream alone, at every entry point.

# The solver rows and budgets of the restart runs: Chebyshev with an
# interval that brackets the spectrum of D^{-1} A closely enough to converge.
restart_rows <- c(
  lapply(krylov_solvers, function(s) list(solver = s, reltol = 1e-8, maxiter = 50)),
  lapply(stationary_solvers, function(s) list(solver = s, reltol = 1e-6, maxiter = 3)))
restart_rows$cheby <- list(solver = with_params(solvers$cheby, bounds = c(0.1, 2)), reltol = 1e-8, maxiter = 200)
restart_rows$gmres$solver <- with_params(solvers$gmres, restart = 3L)

test_that("an exact start restarts reproducibly, dense and sparse alike, from the reference's random start", {
  for (row in restart_rows) {
    s <- row$solver
    A <- contract_matrix(s, 6); exact <- as.double(1:6); b <- as.numeric(A %*% exact); M <- diag(diag(A))
    run <- function(sparse) run_solver(s, A, b, exact, row$reltol, row$maxiter, M, sparse = sparse)
    set.seed(42); first <- run(FALSE)
    set.seed(42); again <- run(FALSE)
    set.seed(42); sparse <- run(TRUE)
    set.seed(42); ref <- reference_run(s, A, b, arma_randn(6), row$reltol, row$maxiter, M)
    expect_identical(first, again, label = s$name)
    expect_equal(sparse$x, first$x, tolerance = 1e-12, label = s$name)
    expect_equal(sparse$errors, first$errors, tolerance = 1e-10, label = s$name)
    for (res in list(first, sparse)) {
      if (s$stationary) {
        expect_identical(res$iter, as.integer(ref$iter), label = s$name)
        expect_equal(as.numeric(res$errors), ref$errors, tolerance = 1e-10, label = s$name)
        expect_equal(as.numeric(res$x), as.numeric(ref$x), tolerance = 1e-10, label = s$name)
      } else {
        expect_same_run(res, ref, s$name)
      }
    }
    if (s$stationary) {
      # three passes from the random start: far from the solution, each residual below the start's
      expect_gt(max(abs(first$x - exact)), 1e-3, label = s$name)
      expect_lt(max(first$errors), 1, label = s$name)
    } else {
      # the run starts from random values, not the exact xinit, and iterates back to the solution
      expect_gt(first$errors[1], 1e-3, label = s$name)
      expect_equal(as.numeric(first$x), exact, tolerance = 1e-6, label = s$name)
    }
  }
})

test_that("the random restart fires exactly when ||b - A xinit|| < reltol, drawing from R", {
  A <- poisson1d(4); b <- c(1, 0, 0, 1)        # exact solution: rep(1, 4)
  run <- function(xinit, reltol) call_solver("cg", A, b, xinit, reltol, 10L, diag(4))
  set.seed(11)
  before <- .Random.seed
  res <- run(rep(1, 4), 1e-8)
  expect_false(identical(.Random.seed, before))    # the stream advanced
  set.seed(11); first <- run(rep(1, 4), 1e-8)
  set.seed(11); again <- run(rep(1, 4), 1e-8)
  expect_identical(first, again)
  # the start is random, not xinit: its residual is far from 0
  expect_gt(first$errors[1], 1e-3)
  set.seed(12)
  expect_false(isTRUE(all.equal(run(rep(1, 4), 1e-8)$errors, first$errors)))
  # the residual of xinit = 0 is sqrt(2): equal to reltol does not restart, above does
  set.seed(5); before <- .Random.seed
  run(rep(0, 4), sqrt(2))
  expect_identical(.Random.seed, before)
  run(rep(0, 4), sqrt(2) * (1 + 1e-12))
  expect_false(identical(.Random.seed, before))
  # a run that does not restart leaves the generator's state alone, even when there is none yet
  if (exists(".Random.seed", envir = globalenv())) rm(".Random.seed", envir = globalenv())
  run(rep(0, 4), 1e-8)
  expect_false(exists(".Random.seed", envir = globalenv()))
})

test_that("the random restart draws as many values as A has rows (BiCG, BiCGSTAB) or columns (CGS)", {
  # a 3 x 2 A fails at its first product, after the restart has drawn its values
  A <- cbind(c(1, 0, 1), c(0, 1, 1))
  for (method in names(bicg_family)) {
    draws <- if (method == "cgs") 2 else 3
    set.seed(3)
    expect_error(call_solver(method, A, c(1, 1, 2), c(1, 1), 1e-8, 5L, diag(3)),
                 "matrix multiplication: incompatible matrix dimensions: 3x2 and 3x1", fixed = TRUE)
    after <- runif(1)
    set.seed(3); arma_randn(draws)
    expect_identical(after, runif(1), label = method)
  }
})

# Every registered entry point, on the base system of the hostile-input tests.
test_that("a random restart is reproducible and advances R's stream; no restart leaves it alone", {
  A <- hostile_A(); x_exact <- solve(A, as.double(1:hostile_n))
  for (ep in entry_points()) {
    args <- valid_arguments(ep)
    args$xinit <- x_exact
    args$reltol <- 1e-6
    set.seed(42); before <- .Random.seed
    first <- quiet_call(ep, args)
    expect_false(identical(.Random.seed, before), label = paste(ep$name, "advances the stream"))
    set.seed(42); again <- quiet_call(ep, args)
    expect_identical(first, again, label = paste(ep$name, "is reproducible"))
    # the run started from random numbers, not from the exact xinit
    expect_false(isTRUE(all.equal(quiet_call(ep, args), first)), label = ep$name)

    args$xinit <- numeric(hostile_n)
    set.seed(7); before <- .Random.seed
    quiet_call(ep, args)
    expect_identical(.Random.seed, before, label = paste(ep$name, "without restart"))
    rm(".Random.seed", envir = globalenv())
    quiet_call(ep, args)
    expect_false(exists(".Random.seed", envir = globalenv()), label = ep$name)
  }
})
