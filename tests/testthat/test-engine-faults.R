# The engine's processes: where the ranks run, what the launcher's failures
# say, and that a stopped job or a killed R leaves nothing behind.

test_that("launcher failures and local refusals are said in words that say what to do", {
  skip_without_engine()
  A <- engine_poisson(6)
  b <- rep(1, 36)
  slots <- fake_launcher(c("echo 'There are not enough slots available in the system to satisfy the 16' >&2",
                           "exit 1"))
  ssh <- fake_launcher(c("echo 'ssh: Could not resolve hostname nowhere: Name or service not known' >&2",
                         "echo 'ORTE was unable to reliably start one or more daemons.' >&2",
                         "echo 'This usually is caused by:' >&2", "exit 1"))
  threads <- fake_launcher(c("echo \"threads=$OMP_NUM_THREADS\" >&2", "exit 3"))
  unrunnable <- fake_launcher("exit 0")
  Sys.chmod(unrunnable, "0644")
  on.exit(unlink(dirname(c(slots, ssh, threads, unrunnable)), recursive = TRUE))
  k <- parallel::detectCores(logical = FALSE)
  cases <- list(
    list(engine = mpi_engine(1, launcher = slots),
         error = paste0("only ", k, " slots on this machine: use np <= ", k, ", or oversubscribe = TRUE")),
    list(engine = mpi_engine(1, launcher = ssh, hosts = "nowhere"),
         error = "ssh: Could not resolve hostname nowhere"),
    list(engine = mpi_engine(1, launcher = unrunnable), error = "is not executable"),
    list(engine = mpi_engine(1, launcher = dirname(unrunnable)), error = "is a directory"))
  for (case in cases) expect_error(isolve(A, b, "cg", engine = case$engine), case$error)
  # threads reach every process as OMP_NUM_THREADS
  expect_error(isolve(A, b, "cg", threads = 3, engine = mpi_engine(1, launcher = threads)),
               "exit status 3.*threads=3")
  expect_error(isolve(A, b, "cg", callback = function(i, r) TRUE, engine = mpi_engine(1)),
               "'callback' is not available with the MPI engine: the solve runs in other processes")
  # the local refusals, in the local words
  Z <- A
  Z[3, 3] <- 0
  for (call in list(quote(isolve(Z, b, "jacobi")), quote(isolve(Z, b, "cg", precond = "jacobi")))) {
    local <- tryCatch(eval(call), error = conditionMessage)
    call$engine <- mpi_engine(1)
    expect_error(eval(call), local, fixed = TRUE)
  }
  expect_length(job_dirs(), 0L)
})

test_that("a stopped job says that x is x0", {
  skip_without_engine()
  A <- engine_poisson(40)
  expect_warning(fit <- isolve(A, rep(1, 1600), "jacobi", tol = 1e-15, maxiter = 1e8,
                               stagnation = FALSE, time_limit = 1, engine = mpi_engine(1)),
                 paste0("did not converge: time limit reached; the job was stopped after about ",
                        "[0-9.]+ s; x is x0 \\(the iterate of a stopped job is not read back\\)"))
  expect_identical(fit$x, numeric(1600))
  # a least-squares job returns its own x0 of n entries, and the residual of m
  set.seed(11)
  C <- Matrix::rsparsematrix(30, 10, 0.3)
  b <- rnorm(30)
  x0 <- seq_len(10) / 10
  slow <- fake_launcher("sleep 30")
  expect_warning(fit <- isolve(C, b, "lsqr", x0 = x0, time_limit = 1,
                               engine = mpi_engine(1, launcher = slow)),
                 "did not converge: time limit reached; the job was stopped")
  expect_identical(fit$x, x0)
  expect_equal(fit$residual_vector, b - as.numeric(C %*% x0))
  expect_identical(fit$status, "time limit reached")
})

test_that("the ranks run on the cores R may use; more ranks than those need oversubscribe", {
  skip_without_engine()
  skip_if(!nzchar(Sys.which("taskset")), "no taskset")
  cpu <- utils::tail(Itrovax:::allowed_cpus(), 1L)
  lines <- child_r(c(
    "library(Itrovax)",
    "A <- Matrix::Diagonal(50, 4) + Matrix::bandSparse(50, k = 1, diagonals = list(rep(-1, 49)))",
    "r <- tryCatch(isolve(A, rep(1, 50), 'gmres', engine = mpi_engine(2)), error = conditionMessage)",
    "cat('REFUSED', r, '\\n')",
    "fit <- isolve(A, rep(1, 50), 'gmres', engine = mpi_engine(3, oversubscribe = TRUE))",
    "cat('CPUS', fit$engine$cpus, 'CONVERGED', fit$converged, '\\n')"),
    prefix = paste("taskset -c", cpu))
  expect_true(any(grepl(paste0("REFUSED np = 2 MPI processes, but this R process may use only 1 ",
                               "core \\(CPU ", cpu, "\\): use np <= 1, or oversubscribe = TRUE"),
                        lines)))
  expect_true(any(grepl(paste0("CPUS ", paste(rep(cpu, 3), collapse = " "), " CONVERGED TRUE"),
                        lines)), label = paste(lines, collapse = "\n"))
})

test_that("a job whose R is killed ends, and its files go, within a few seconds", {
  skip_without_engine()
  tmp <- tempfile("killed-")
  dir.create(tmp)
  on.exit(unlink(tmp, recursive = TRUE))
  pid_file <- file.path(tmp, "pid")
  code <- c("library(Itrovax)", sprintf("writeLines(as.character(Sys.getpid()), %s)", deparse(pid_file)),
            "m <- 40; T <- Matrix::bandSparse(m, k = -1:1, diagonals = list(rep(-1, m - 1), rep(2, m), rep(-1, m - 1)))",
            "A <- kronecker(Matrix::Diagonal(m), T) + kronecker(T, Matrix::Diagonal(m))",
            "isolve(A, rep(1, m^2), 'jacobi', tol = 1e-15, maxiter = 1e8, stagnation = FALSE, engine = mpi_engine(1))")
  script <- file.path(tmp, "child.R")
  writeLines(code, script)
  system(paste0("TMPDIR=", shQuote(tmp), " R_LIBS=", shQuote(paste(.libPaths(), collapse = ":")),
                " ", shQuote(file.path(R.home("bin"), "Rscript")), " ", shQuote(script),
                " > /dev/null 2>&1 &"))
  job <- function() {
    args <- suppressWarnings(system2("ps", c("-e", "-o", "args="), stdout = TRUE))
    list(processes = sum(grepl(tmp, args, fixed = TRUE) & grepl("itrovax-petsc|run.sh", args)),
         dirs = length(list.files(tmp, pattern = "^itrovax-mpi-", recursive = TRUE,
                                  include.dirs = TRUE)))
  }
  for (i in 1:200) if (job()$processes >= 2L) break else Sys.sleep(0.1)
  expect_gte(job()$processes, 2L)
  tools::pskill(as.integer(readLines(pid_file)), tools::SIGKILL)
  for (i in 1:300) if (identical(unlist(job()), c(processes = 0L, dirs = 0L))) break else Sys.sleep(0.1)
  expect_identical(unlist(job()), c(processes = 0L, dirs = 0L))
})
