# A multigrid that isolve() sets up itself stops at the call's time limit:
# the solve returns its start with the time-limit status, and the set-up's
# time is reported.

test_that("the time limit ends a multigrid set-up inside isolve()", {
  A <- poisson2d_sparse(300)
  b <- rep(1, nrow(A))
  expect_warning(fit <- isolve(A, b, "cg", precond = "amg", time_limit = 0, threads = 2),
                 "time limit reached after 0 iterations")
  expect_identical(fit$status, "time limit reached")
  expect_false(fit$converged)
  expect_identical(fit$iter, 0L)
  expect_identical(fit$x, numeric(nrow(A)))
  expect_equal(fit$true_residual, 1)
  expect_gte(fit$setup_time, 0)
  # with time to spare the same call converges, and its set-up is reported
  fit <- isolve(A, b, "cg", precond = "amg", time_limit = 60, threads = 2, tol = 1e-8)
  expect_true(fit$converged)
  expect_null(fit$parameters$preconditioner$time_limit)
  expect_gt(fit$setup_time, 0)
})

test_that("an interrupt during a multigrid set-up ends the solve as interrupted", {
  skip_on_os("windows")
  A <- poisson2d_sparse(1000)
  b <- rep(1, nrow(A))
  # the signal is timed to land halfway through the set-up: after the work
  # that precedes it (the checks, the conversion of A; timed here with a
  # Jacobi solve of one pass), whatever the speed of this build
  before <- system.time(suppressWarnings(isolve(A, b, "cg", precond = "jacobi", maxiter = 1,
                                                threads = 1)))[["elapsed"]]
  pc <- preconditioner(A, "amg", threads = 1)
  setup <- pc$setup_time
  free_preconditioner(pc)
  skip_if(setup < 2 * before, "the set-up is too short to be interrupted reliably")
  pid <- Sys.getpid()
  job <- parallel::mcparallel({
    Sys.sleep(before + setup / 2)
    tools::pskill(pid, tools::SIGINT)
  })
  fit <- tryCatch(suppressWarnings(isolve(A, b, "cg", precond = "amg", threads = 1)),
                  interrupt = function(e) "a plain interrupt")
  parallel::mccollect(job)
  expect_s3_class(fit, "isolve")
  expect_true(fit$interrupted)
  expect_identical(fit$status, "interrupted")
  expect_identical(fit$x, numeric(nrow(A)))
})

test_that("an update() that fails part-way leaves a multigrid that refuses to be applied", {
  A <- poisson2d_sparse(40)
  b <- sin(seq_len(nrow(A)))
  # (in double: a rebuild of a single-precision hierarchy keeps P from its
  # float values, so its cycle is not the first build's to the bit)
  pc <- preconditioner(A, "amg", coarse_size = 50, precision = "double")
  before <- isolve(A, b, "cg", precond = pc, tol = 1e-10)
  # a negative diagonal passes the zero check and stops the rebuild on its
  # finest level, after the new values have replaced the old ones there
  expect_error(update(pc, -A), "diagonal")
  expect_error(isolve(A, b, "cg", precond = pc), "its last update() did not finish", fixed = TRUE)
  # a complete update restores it
  pc <- update(pc, A)
  after <- isolve(A, b, "cg", precond = pc, tol = 1e-10)
  expect_identical(after$x, before$x)
  expect_identical(after$iter, before$iter)
})
