# Faults found at the edges of the native side, each a table of cases that
# failed before its mend: threads on a busy machine, Chebyshev's automatic
# bounds, the default stopping rules, GMRES with a preconditioner, extreme
# scales and NaN in GMRES.

# --- threads ----------------------------------------------------------------

test_that("the default count is cut to the cores the running threads leave idle", {
  cases <- list(
    list(cores = 16, running = 1, expect = 8),    # an idle machine: half the cores
    list(cores = 16, running = 10, expect = 7),   # nine other threads running
    list(cores = 16, running = 16, expect = 1),   # every core busy
    list(cores = 16, running = 40, expect = 1),
    list(cores = 1, running = 1, expect = 1),
    list(cores = 16, running = NA, expect = 8)    # no /proc/stat: half the cores
  )
  for (case in cases)
    expect_identical(Itrovax:::default_threads(case$cores, case$running), case$expect,
                     label = paste(case$cores, "cores,", case$running, "running"))
})

test_that("a region takes no more threads than its work can feed", {
  before <- Itrovax:::native_threads(8L)
  on.exit(Itrovax:::native_threads(before))
  cases <- list(c(work = 0, expect = 1), c(3, 1), c(16383, 1), c(16384, 2), c(40000, 4),
                c(65536, 8), c(1e6, 8))
  for (case in cases)
    expect_identical(Itrovax:::native_region_threads(case[[1]]), as.integer(case[[2]]),
                     label = paste(case[[1]], "entries"))
  fit <- isolve(diag(2, 3), c(1, 2, 3), threads = 8)
  expect_identical(fit$parameters$threads, 1L)
})

test_that("the rows of a sparse A give the product by its columns at any thread count", {
  set.seed(11)
  n <- 30000
  # empty rows and columns, explicit zeros and a rectangular shape included
  A <- Matrix::rsparsematrix(n, n - 7, density = 2e-4)
  A[5, ] <- 0
  A[, 9] <- 0
  A@x[1:3] <- 0
  A <- methods::as(A, "generalMatrix")
  x <- rnorm(ncol(A))
  before <- Itrovax:::native_thread_count()
  on.exit(Itrovax:::native_threads(before))
  for (threads in c(1L, 4L)) {
    Itrovax:::native_threads(threads)
    rows <- Itrovax:::native_rows(A)
    expect_identical(Itrovax:::native_rows_product(rows, x), as.numeric(A %*% x),
                     label = paste(threads, "threads"))
  }
  expect_error(Itrovax:::native_rows_product(rows, x[-1]), "incompatible matrix dimensions")
  bad <- A
  bad@i[2] <- -1L
  expect_error(Itrovax:::native_rows(bad), "invalid dgCMatrix: slot 'i' holds index -1")
})
