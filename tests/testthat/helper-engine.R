# The MPI engine's fixtures: the skip where PETSc or mpirun is absent, the
# test matrices, and launchers that stand in for mpirun.

skip_without_engine <- function() {
  # under a preloaded AddressSanitizer runtime (tools/sanitize) mpirun and ps,
  # which are not instrumented, can hang
  if (grepl("libasan", Sys.getenv("LD_PRELOAD"), fixed = TRUE))
    skip("the MPI engine's programs do not run under a preloaded sanitizer runtime")
  if (!petsc_available())
    skip("the MPI engine needs PETSc (libpetsc-real-dev) at installation and mpirun on the PATH")
}

engine_poisson <- function(m) {
  T <- Matrix::bandSparse(m, k = -1:1, diagonals = list(rep(-1, m - 1), rep(2, m),
                                                       rep(-1, m - 1)))
  I <- Matrix::Diagonal(m)
  methods::as(kronecker(I, T) + kronecker(T, I), "CsparseMatrix")
}

# Upwind convection-diffusion: nonsymmetric, diagonally dominant.
engine_convection <- function(m, c = 2) {
  T <- Matrix::bandSparse(m, k = -1:1, diagonals = list(rep(-1 - c, m - 1), rep(2 + c, m),
                                                       rep(-1, m - 1)))
  I <- Matrix::Diagonal(m)
  methods::as(kronecker(I, T) + kronecker(T, I), "CsparseMatrix")
}

job_dirs <- function() list.files(tempdir(), pattern = "^itrovax-mpi-")

# A script named mpirun, so that it gets Open MPI's flags, in a directory
# of its own.
fake_launcher <- function(body) {
  dir <- tempfile("launcher-")
  dir.create(dir)
  path <- file.path(dir, "mpirun")
  writeLines(c("#!/bin/sh", body), path)
  Sys.chmod(path, "0755")
  path
}

relative_difference <- function(x, y) sqrt(sum((x - y)^2)) / sqrt(sum(y^2))

# Runs R code in a child Rscript that sees this session's libraries; the
# shell prefix (such as "ulimit -f 8;" or "taskset -c 0") comes before it.
child_r <- function(code, prefix = "", env = character()) {
  script <- tempfile(fileext = ".R")
  on.exit(unlink(script))
  writeLines(code, script)
  command <- paste(prefix, "env", paste(env, collapse = " "),
                   paste0("R_LIBS=", shQuote(paste(.libPaths(), collapse = ":"))),
                   shQuote(file.path(R.home("bin"), "Rscript")), shQuote(script), "2>&1")
  suppressWarnings(system(command, intern = TRUE))
}

# A PETSc file from its integers (32-bit) and doubles, as a hostile writer
# would make it.
raw_petsc <- function(file, ints, doubles = numeric(0)) {
  con <- file(file, "wb")
  on.exit(close(con))
  writeBin(as.integer(ints), con, size = 4L, endian = "big")
  writeBin(as.double(doubles), con, size = 8L, endian = "big")
}
