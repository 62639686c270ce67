# The thread count: where it comes from, its limits, and that the native
# count is set for a call only.

cores <- Itrovax:::native_cores()

test_that("the count is resolved from argument, option, environment, then half the cores", {
  resolve <- Itrovax:::resolve_threads
  unset <- c(ITROVAX_NUM_THREADS = NA, OMP_THREAD_LIMIT = NA)
  cases <- list(
    list(arg = 1, opt = 2, env = "2", expect = 1),
    list(arg = NULL, opt = 1, env = "2", expect = 1),
    list(arg = NULL, opt = NULL, env = " 1 ", expect = 1),
    list(arg = NULL, opt = NULL, env = NA, expect = max(1, cores %/% 2))
  )
  for (case in cases) {
    env <- unset
    env[["ITROVAX_NUM_THREADS"]] <- case$env
    got <- with_settings(resolve(case$arg), list(Itrovax.threads = case$opt), env)
    expect_identical(got, as.integer(case$expect))
  }
  # capped by OMP_THREAD_LIMIT (an invalid limit is ignored, as OpenMP does)
  # and by the cores
  expect_identical(with_settings(resolve(cores + 5), env = c(OMP_THREAD_LIMIT = "1")), 1L)
  expect_identical(with_settings(resolve(cores + 5), env = c(OMP_THREAD_LIMIT = "x")), cores)
  expect_identical(with_settings(resolve(2^20), env = c(OMP_THREAD_LIMIT = NA)), cores)
})

test_that("a bad count is an error naming where it came from", {
  resolve <- Itrovax:::resolve_threads
  for (bad in list(0, -1, 1.5, NA, "2", c(1, 2), Inf, TRUE)) {
    expect_error(resolve(bad), "'threads' must be a single whole number >= 1", fixed = TRUE)
  }
  expect_error(with_settings(resolve(), list(Itrovax.threads = "many")),
               "option 'Itrovax.threads' must be a single whole number >= 1", fixed = TRUE)
  expect_error(with_settings(resolve(), list(Itrovax.threads = NULL),
                             c(ITROVAX_NUM_THREADS = "0")),
               "environment variable ITROVAX_NUM_THREADS must be a single whole number >= 1",
               fixed = TRUE)
  expect_error(isolve(diag(2), c(1, 1), threads = 0), "'threads'", fixed = TRUE)
})

test_that("isolve() and isolve_compare() set the count for the call and restore it", {
  before <- Itrovax:::native_thread_count()
  fit <- isolve(diag(2, 3), c(1, 2, 3), threads = 1)
  expect_identical(fit$parameters$threads, 1L)
  expect_identical(Itrovax:::native_thread_count(), before)
  fit <- with_settings(isolve(diag(2, 3), c(1, 2, 3)), list(Itrovax.threads = 2))
  expect_identical(fit$parameters$threads, min(2L, cores))
  # restored after an error inside the call as well
  expect_error(isolve(diag(2, 3), c(1, 2, 3), "cheby", bounds = c(2, 1), threads = 2))
  expect_identical(Itrovax:::native_thread_count(), before)
  cmp <- isolve_compare(diag(2, 3), c(1, 2, 3), "cg", "none", threads = 1)
  expect_identical(attr(cmp, "runs")[[1]]$parameters$threads, 1L)
  expect_error(isolve_compare(diag(2, 3), c(1, 2, 3), "cg", "none", threads = "x"),
               "'threads' must be a single whole number >= 1", fixed = TRUE)
})
