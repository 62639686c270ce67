# The engine's files: PETSc's binary format read defensively, the job's
# directory and paths, the user's PETSc options and the driver's result.

test_that("read_petsc round trips every index width for empty, 0 x 0 and one-entry systems", {
  file <- tempfile(fileext = ".petsc")
  on.exit(unlink(file))
  empty <- function(m, n) Matrix::sparseMatrix(i = integer(0), j = integer(0), x = numeric(0),
                                               dims = c(m, n))
  cases <- list(empty(3, 3), empty(0, 0), Matrix::sparseMatrix(i = 1, j = 1, x = -2.5, dims = c(1, 1)),
                empty(2, 5), numeric(0), 7.25)
  for (bits in c(32, 64)) for (x in cases) {
    write_petsc(x, file, index_bits = bits)
    expect_identical(read_petsc(file), x, label = paste(bits, "bits,", class(x)[1L], length(x)))
  }
})

test_that("hostile PETSc files are refused, naming the file and the fault, before any allocation", {
  file <- tempfile(fileext = ".petsc")
  on.exit(unlink(file))
  id <- 1211216L
  cases <- list(
    # 36 bytes claiming 1 x 2^30 columns: a 4 GB column pointer
    list(ints = c(id, 1, 2^30, 1, 1, 0), doubles = 1, error = "claims 1073741824 columns"),
    list(ints = c(id, 2^30, 2^30, 0), error = "claims 1073741824 rows.*truncated"),
    list(ints = c(id, 2, 2, -1, 0, 0), error = "negative count"),
    list(ints = c(id, 2, 2, 2, 3, -1, 0, 1), doubles = c(1, 2), error = "row 2 has length -1"),
    list(ints = c(id, 2, 2, 2, 1, 2, 0, 1), doubles = c(1, 2), error = "add up to 3"),
    list(ints = c(id, 2, 2, 2, 2, 0, 1, 0), doubles = c(1, 2), error = "not strictly increasing"),
    list(ints = c(id, 2, 2, 2, 1, 1, 0, 5), doubles = c(1, 2), error = "column index 5 outside 0..1"),
    list(ints = c(1211214L, 1e6), doubles = 1, error = "claims 1000000 entries.*truncated"))
  for (case in cases) {
    raw_petsc(file, case$ints, case$doubles)
    gc(reset = TRUE)
    before <- sum(gc()[, "max used"] * c(56, 8))
    expect_error(read_petsc(file), paste0(basename(file), ".*", case$error))
    expect_lt(sum(gc()[, "max used"] * c(56, 8)) - before, 50e6)
  }
  fifo <- tempfile()
  skip_if_not(identical(system2("mkfifo", fifo), 0L), "no mkfifo")
  on.exit(unlink(fifo), add = TRUE)
  expect_error(read_petsc(fifo), "not a regular file")
})

test_that("a short write is an R error and leaves no partial file", {
  skip_on_os("windows")
  out <- tempfile(fileext = ".petsc")
  # a file-size limit of 512 KB (1024 blocks of 512 bytes, or more as bash counts)
  lines <- child_r(c(
    "A <- Matrix::rsparsematrix(2000, 2000, 0.05)",
    sprintf("r <- tryCatch(Itrovax::write_petsc(A, %s), error = conditionMessage)", deparse(out)),
    "cat('RESULT', r, '\\n')", sprintf("cat('EXISTS', file.exists(%s), '\\n')", deparse(out))),
    prefix = "trap '' XFSZ; ulimit -f 1024;")
  expect_match(paste(lines, collapse = " "), "RESULT cannot write .*(bytes reached the disk|problem writing)")
  expect_true(any(grepl("EXISTS FALSE", lines)))
  # the engine's files in a full TMPDIR: an error that says where
  skip_without_engine()
  lines <- child_r(c(
    "A <- Matrix::rsparsematrix(2000, 2000, 0.05) + Matrix::Diagonal(2000, 100)",
    "r <- tryCatch(Itrovax::isolve(A, rep(1, 2000), 'gmres', engine = Itrovax::mpi_engine(1)),",
    "              error = conditionMessage)",
    "cat('RESULT', r, '\\n')",
    "cat('LEFT', length(list.files(tempdir(), pattern = '^itrovax-mpi-')), '\\n')"),
    prefix = "trap '' XFSZ; ulimit -f 1024;")
  expect_match(paste(lines, collapse = " "),
               "RESULT cannot write the job's files .* R's temporary directory .*TMPDIR")
  expect_true(any(grepl("LEFT 0", lines)))
})

test_that("job folders named with a space, #, quotes, $, ; or a backquote work, and a newline is refused", {
  skip_without_engine()
  A <- engine_poisson(5)
  b <- rep(1, 25)
  base <- tempfile("names-")
  dir.create(base)
  on.exit(unlink(base, recursive = TRUE))
  marker <- file.path(base, "MARKER")
  names <- c("a space", "hash#x", "dq\"x", "sq'x", "dollar$HOME", "semi;touch MARKER",
             "back`touch MARKER`", "$(touch MARKER)")
  for (name in names) {
    dir <- file.path(base, name)
    script <- mpi_job(A, b, "cg", precond = "jacobi", tol = 1e-10, dir = dir, np = 1)
    expect_identical(system2("sh", shQuote(script)), 0L, label = name)
    fit <- read_mpi_job(dir)
    expect_true(fit$converged, label = name)
    expect_lte(sqrt(sum((b - A %*% fit$x)^2)) / 5, 1e-10)
  }
  expect_error(mpi_job(A, b, "cg", dir = file.path(base, "new\nline"), np = 1),
               "holds a newline")
  expect_false(file.exists(marker))
  expect_false(file.exists(file.path(base, "new\nline")))
  expect_setequal(list.files(base), names)
})

test_that("mpi_job() says what it replaces, never touches an input, and checks the sizes of files", {
  skip_without_engine()
  A <- engine_poisson(4)
  b <- rep(1, 16)
  dir <- tempfile("job-")
  on.exit(unlink(dir, recursive = TRUE))
  expect_silent(mpi_job(A, b, "cg", dir = dir, np = 1))
  system2("sh", shQuote(file.path(dir, "run.sh")))
  expect_message(mpi_job(A, b, "cg", dir = dir, np = 1),
                 "replaces the files of an earlier job.*A.petsc.*x.petsc.*result.txt")
  # an input stored in the folder under a name the job writes or removes
  x0 <- file.path(dir, "x.petsc")
  write_petsc(rep(0.5, 16), x0)
  expect_error(mpi_job(A, b, "cg", x0 = x0, dir = dir, np = 1),
               "'x0' is the file .*x.petsc', which a job in .* writes or removes")
  expect_identical(read_petsc(x0), rep(0.5, 16))
  # A and b of different sizes, as files
  files <- tempfile(c("A-", "b-"), fileext = ".petsc")
  on.exit(unlink(files), add = TRUE)
  write_petsc(A, files[1L])
  write_petsc(rep(1, 15), files[2L])
  expect_error(mpi_job(files[1L], files[2L], "cg", dir = tempfile(), np = 1),
               "'b' \\('.*b-.*'\\) holds 15 entries, but 'A' \\('.*A-.*'\\) has 16 rows")
  expect_error(mpi_job(A, files[2L], "cg", dir = tempfile(), np = 1),
               "holds 15 entries, but 'A' has 16 rows")
})

test_that("petsc_options are split per option and checked; unused ones come back as one warning", {
  skip_without_engine()
  expect_identical(mpi_engine(petsc_options = c("-a 1 -b -2", "-c"))$petsc_options,
                   c("-a 1", "-b -2", "-c"))
  refusals <- list(
    c("-itrovax_x /elsewhere/x.petsc", "driver's own"),
    c("-ksp_type gmres", "-ksp_type is set by the engine.*set the method with 'method'"),
    c("-pc_type ilu", "set the preconditioner with 'precond'"),
    c("-ksp_norm_type preconditioned", "-ksp_norm_type is set by the engine.*unpreconditioned"),
    c("-ksp_rtol 1e-3", "set it with 'tol'"),
    c("-pc_gamg_threshold 0.1 0.2", "is given 2 values"),
    c("ksp_type cg", "each starting with '-'"))
  for (case in refusals) expect_error(mpi_engine(petsc_options = case[1L]), case[2L])
  A <- engine_poisson(6)
  b <- rep(1, 36)
  engine <- mpi_engine(1, petsc_options = c("-ksp_cg_single_reduction -ksp_cg_sngle", "-pc_jacobi_typo 1"))
  expect_warning(fit <- isolve(A, b, "cg", precond = "jacobi", engine = engine),
                 "did not use the options -ksp_cg_sngle, -pc_jacobi_typo of 'petsc_options'")
  expect_true(fit$converged)
})

test_that("read_mpi_job() checks every field of result.txt and reports a failed job", {
  skip_without_engine()
  A <- engine_poisson(4)
  dir <- tempfile("job-")
  on.exit(unlink(dir, recursive = TRUE))
  mpi_job(A, rep(1, 16), "cg", dir = dir, np = 1)
  expect_error(read_mpi_job(dir), "has not run, or was stopped")
  system2("sh", shQuote(file.path(dir, "run.sh")))
  result <- file.path(dir, "result.txt")
  good <- readLines(result)
  edits <- list(c("iterations", "NaN"), c("iterations", "-5"), c("iterations", "1e30"),
                c("iterations", "2.5"), c("processes", "0"), c("solve_time", "Inf"),
                c("peak_memory", "1 2"), c("n", "17"), c("reason", "x CONVERGED_RTOL"))
  for (edit in edits) {
    lines <- good
    at <- startsWith(lines, paste0(edit[1L], " "))
    lines[at] <- paste(edit[1L], edit[2L])
    writeLines(lines, result)
    expect_error(read_mpi_job(dir), "cannot be read \\(result.txt (has no valid|is of a system)",
                 label = paste(edit, collapse = " "))
  }
  # a job that failed: its exit status and the last lines of its log
  failing <- fake_launcher(c("echo 'first line' >&2", "echo 'the driver could not start' >&2",
                             "exit 7"))
  on.exit(unlink(dirname(failing), recursive = TRUE), add = TRUE)
  mpi_job(A, rep(1, 16), "cg", dir = dir, np = 1, launcher = failing)
  system2("sh", shQuote(file.path(dir, "run.sh")))
  expect_error(read_mpi_job(dir), "failed \\(exit status 7\\).*the driver could not start")
})
