# The MPI engine with several right-hand sides: one job, one set-up of the
# preconditioner, the columns solved in turn.

test_that("a job of several columns gives each column the result of its own job", {
  skip_without_engine()
  A <- engine_convection(12)
  n <- nrow(A)
  set.seed(6)
  B <- cbind(a = rnorm(n), b = 0, c = runif(n))
  B[, "b"] <- 0                        # x = 0 at once
  engine <- mpi_engine(np = 2)
  fit <- isolve(A, B, "gmres", precond = "jacobi", tol = 1e-9, engine = engine)
  expect_identical(dim(fit$x), c(n, 3L))
  expect_identical(colnames(fit$x), colnames(B))
  expect_identical(fit$status, rep("converged", 3))
  relative <- sqrt(colSums(as.matrix(B - A %*% fit$x)^2)) / pmax(sqrt(colSums(B^2)), 1)
  expect_equal(fit$true_residual, unname(relative), tolerance = 1e-6)
  expect_true(all(relative <= 1e-9))
  expect_identical(fit$x[, "b"], rep(0, n))
  for (j in c(1L, 3L)) {
    alone <- isolve(A, B[, j], "gmres", precond = "jacobi", tol = 1e-9, engine = engine)
    expect_identical(unname(fit$x[, j]), unname(alone$x))
    expect_identical(fit$iter[j], alone$iter)
    expect_identical(fit$history[[j]], alone$history)
  }
  # an x0 of each column, and the shape errors
  x0 <- cbind(fit$x[, 1], 0, 0)
  again <- isolve(A, B, "gmres", precond = "jacobi", tol = 1e-9, x0 = x0, engine = engine)
  expect_identical(again$iter[1:2], c(0L, 0L))
  expect_error(isolve(A, B, "gmres", x0 = x0[, 1:2], engine = engine),
               "'x0' must have one column or as many columns as 'b' (3), not 2", fixed = TRUE)
  expect_error(isolve(A, B, "gmres", block = TRUE, engine = engine),
               "'block = TRUE' is not available with the MPI engine", fixed = TRUE)
})

test_that("mpi_job() writes k columns as one file of k vectors and reads x back likewise", {
  skip_without_engine()
  A <- engine_poisson(6)
  B <- cbind(1, seq_len(36), -2)
  dir <- tempfile("columns-")
  on.exit(unlink(dir, recursive = TRUE))
  script <- mpi_job(A, B, "cg", precond = "jacobi", tol = 1e-10, dir = dir, np = 1)
  expect_identical(read_petsc(file.path(dir, "b.petsc")), B)
  expect_identical(system2("sh", shQuote(script)), 0L)
  x <- read_petsc(file.path(dir, "x.petsc"))
  expect_identical(dim(x), c(36L, 3L))
  fit <- read_mpi_job(dir)
  expect_identical(fit$x, x)
  expect_true(all(fit$converged))
  expect_equal(fit$x, as.matrix(solve(A, B)), tolerance = 1e-8, ignore_attr = TRUE)
  # the same job from files: b of three vectors, x0 of two does not fit it
  files <- tempfile("inputs-")
  dir.create(files)
  on.exit(unlink(files, recursive = TRUE), add = TRUE)
  write_petsc(A, file.path(files, "A"))
  file.copy(file.path(dir, "b.petsc"), file.path(files, "b"))
  Itrovax:::write_petsc_columns(B[, 1:2] * 0, file.path(files, "x0"))
  expect_error(mpi_job(file.path(files, "A"), file.path(files, "b"), "cg",
                       x0 = file.path(files, "x0"), dir = dir, np = 1),
               "must hold as many vectors as 'b' (3)", fixed = TRUE)
  # a file of vectors cut short is refused before anything is read
  cut <- file.path(files, "cut")
  writeBin(readBin(file.path(files, "b"), "raw", 1e5)[1:500], cut)
  expect_error(read_petsc(cut), "is truncated or damaged")
})

test_that("a column of b that is not finite ends alone, as in a local solve, and the rest run", {
  skip_without_engine()
  A <- engine_poisson(8)
  n <- nrow(A)
  B <- cbind(1, NaN, seq_len(n), Inf)
  B[5, 2] <- 1
  engine <- mpi_engine(np = 2)
  expect_warning(fit <- isolve(A, B, "cg", precond = "jacobi", tol = 1e-10, engine = engine),
                 "did not converge for 2 of 4 right-hand sides; worst: NaN residual")
  local <- suppressWarnings(isolve(A, B, "cg", precond = "jacobi", tol = 1e-10))
  expect_identical(fit$status, local$status)
  expect_identical(fit$status, c("converged", "NaN residual", "converged", "NaN residual"))
  expect_identical(fit$flag[c(2, 4)], local$flag[c(2, 4)])
  expect_identical(fit$iter[c(2, 4)], c(0L, 0L))
  expect_identical(fit$x[, c(2, 4)], local$x[, c(2, 4)])
  expect_equal(fit$x[, c(1, 3)], local$x[, c(1, 3)], tolerance = 1e-9)
  expect_identical(fit$engine$petsc_reason[c(2, 4)], c(NA_character_, NA_character_))
  # the job's own x0 reaches the columns that run
  x0 <- cbind(fit$x[, 1], 0, 0, 0)
  expect_identical(suppressWarnings(isolve(A, B, "cg", x0 = x0, tol = 1e-10, engine = engine))$iter[1],
                   0L)
  # no finite column: no job, and the console says so
  none <- suppressWarnings(isolve(A, B[, c(2, 4)], "cg", engine = engine))
  expect_identical(none$status, rep("NaN residual", 2))
  expect_match(capture.output(print(none))[2L], "not run as a job of 2 MPI processes")
  expect_length(job_dirs(), 0L)
})

test_that("verbose and progress follow each column of a job, as a local solve column by column", {
  skip_without_engine()
  A <- engine_poisson(12)
  B <- cbind(1, NaN, sin(seq_len(144)))
  out <- capture.output(fit <- suppressWarnings(
    isolve(A, B, "cg", precond = "jacobi", tol = 1e-8, verbose = TRUE, trace_every = 5,
           engine = mpi_engine(2))))
  headers <- grep("^right-hand side", out)
  expect_identical(out[headers], c("right-hand side 1:", "right-hand side 3:"))
  for (k in 1:2) {
    j <- c(1L, 3L)[k]
    lines <- out[seq(headers[k] + 1L, if (k == 1L) headers[2L] - 1L else length(out))]
    its <- as.numeric(sub("^iteration +([0-9]+) .*", "\\1", lines))
    expect_identical(its, c(seq(0, fit$iter[j] - 1, by = 5), fit$iter[j]))
    residuals <- as.numeric(sub(".*residual ([^ ]+) .*", "\\1", lines))
    expect_equal(residuals, fit$history[[j]][its + 1L], tolerance = 1e-4)
  }
  bar <- paste(capture.output(suppressWarnings(
    fit <- isolve(A, B, "cg", precond = "jacobi", progress = TRUE, engine = mpi_engine(1)))),
    collapse = "")
  expect_match(bar, "right-hand side 1 of 3, iteration [0-9]+")
  expect_match(bar, "right-hand side 3 of 3, iteration [0-9]+")
  expect_match(bar, "\r *\r$")
})
