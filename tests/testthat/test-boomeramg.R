# hypre's BoomerAMG as the opt-in type "boomeramg": MPI is started by it
# alone, R's environment and later MPI launches are left as they were,
# forked children leave no session files, and set-ups are freed on time.

skip_without_hypre <- function() {
  if (!Itrovax:::boomeramg_built()) skip("Itrovax was built without hypre and MPI")
}

# Runs R code in a fresh R process that loads this installation of the
# package, with a private TMPDIR (where Open MPI keeps its session files)
# and extra environment variables; returns what the code saved with
# `report(value)`, or the process's output when it saved nothing.
run_in_fresh_r <- function(code, env = character()) {
  tmp <- tempfile("fresh-r-")
  dir.create(tmp)
  on.exit(unlink(tmp, recursive = TRUE), add = TRUE)
  script <- file.path(tmp, "script.R")
  result <- file.path(tmp, "result.rds")
  writeLines(c(sprintf("report <- function(value) saveRDS(value, %s)", deparse(result)),
               "suppressPackageStartupMessages(library(Itrovax))", code), script)
  env <- c(env, paste0("TMPDIR=", tmp), paste0("R_LIBS=", paste(.libPaths(), collapse = ":")),
           "ITROVAX_NUM_THREADS=1")
  output <- suppressWarnings(system2(file.path(R.home("bin"), "Rscript"), c("--vanilla", script),
                                     env = env, stdout = TRUE, stderr = TRUE))
  if (file.exists(result)) readRDS(result) else output
}

test_that("the options of \"boomeramg\" are bounded, with errors naming the option", {
  A <- poisson2d_sparse(4)
  cases <- list(
    list(args = list(max_levels = 2^31 - 1),
         error = "'max_levels' must be a whole number from 1 to 100 (it is 2147483647)"),
    list(args = list(max_levels = 0), error = "'max_levels' must be a single whole number >= 1"),
    list(args = list(sweeps = 2e6), error = "'sweeps' must be a whole number from 1 to 20 (it is 2000000)"),
    list(args = list(sweeps = 1.5), error = "'sweeps' must be a single whole number >= 1"),
    list(args = list(aggressive = 11), error = "'aggressive' must be a whole number from 0 to 10 (it is 11)"),
    list(args = list(strength = 2), error = "'strength' must be a single number in [0, 1]"),
    list(args = list(smoother = "sor"), error = "'smoother' must be one of \"hybrid-gs\""))
  for (case in cases)
    expect_error(do.call(preconditioner, c(list(A, "boomeramg"), case$args)), case$error,
                 fixed = TRUE, label = names(case$args))
})

test_that("without hypre, \"boomeramg\" says what to install and every other type works", {
  if (Itrovax:::boomeramg_built()) skip("Itrovax was built with hypre")
  A <- poisson2d_sparse(6)
  for (call in list(quote(preconditioner(A, "boomeramg")),
                    quote(isolve(A, rep(1, 36), "cg", precond = "boomeramg"))))
    expect_error(eval(call), "libhypre-dev, libopenmpi-dev and openmpi-bin", fixed = TRUE)
  for (type in setdiff(Itrovax:::precond_types, "boomeramg")) {
    fit <- isolve(A, rep(1, 36), "gmres", precond = type, tol = 1e-10)
    expect_equal(fit$x, solve(as.matrix(A), rep(1, 36)), tolerance = 1e-8, label = type)
  }
})

test_that("only \"boomeramg\" starts MPI, leaves the environment as it was and mpirun working", {
  skip_without_hypre()
  skip_on_os("windows")
  out <- run_in_fresh_r(c(
    "m <- 12",
    "T <- Matrix::bandSparse(m, k = -1:1, diagonals = list(rep(-1, m - 1), rep(2, m), rep(-1, m - 1)))",
    "A <- kronecker(Matrix::Diagonal(m), T) + kronecker(T, Matrix::Diagonal(m))",
    "b <- sin(seq_len(m^2))",
    "for (type in setdiff(Itrovax:::precond_types, 'boomeramg'))",
    "  isolve(A, b, 'gmres', precond = type, tol = 1e-8)",
    "others_started_mpi <- Itrovax:::boomeramg_mpi_running()",
    "files <- function() sort(list.files(Sys.getenv('TMPDIR'), recursive = TRUE, all.files = TRUE,",
    "                                    include.dirs = TRUE))",
    "files_before <- files()",
    "# a forked child may not be the one to start MPI",
    "in_child <- parallel::mclapply(1:2, function(i)",
    "  tryCatch(preconditioner(A, 'boomeramg')$type, error = conditionMessage), mc.cores = 2)",
    "files_after_refused_children <- files()",
    "env_before <- Sys.getenv()",
    "fit <- isolve(A, b, 'cg', precond = 'boomeramg', tol = 1e-10)",
    "env_after <- Sys.getenv()",
    "root <- if (identical(Sys.info()[['effective_user']], 'root')) '--allow-run-as-root'",
    "mpirun <- Sys.which('mpirun')",
    "launch <- if (nzchar(mpirun)) suppressWarnings(system2(mpirun, c(root, '-n', '1', 'echo', 'launched'),",
    "                                                       stdout = TRUE, stderr = TRUE))",
    "report(list(others_started_mpi = others_started_mpi, in_child = in_child,",
    "            files_before = files_before, files_after_refused_children = files_after_refused_children,",
    "            running = Itrovax:::boomeramg_mpi_running(), env_before = as.list(env_before),",
    "            env_after = as.list(env_after), error = max(abs(fit$x - solve(as.matrix(A), b))),",
    "            mpirun = nzchar(mpirun), launch = launch))"))
  expect_true(is.list(out), info = paste(c("the child R process said:", out), collapse = "\n"))
  expect_false(out$others_started_mpi)
  for (message in out$in_child) expect_match(message, "cannot start MPI in a forked child", fixed = TRUE)
  expect_identical(out$files_after_refused_children, out$files_before)
  expect_true(out$running)
  expect_identical(out$env_after, out$env_before)
  expect_false(any(grepl("^(OMPI|PMIX)_", setdiff(names(out$env_after), names(out$env_before)))))
  expect_lt(out$error, 1e-8)
  if (out$mpirun) expect_identical(out$launch, "launched")
})

test_that("a failed MPI start-up is an R error and the session goes on", {
  skip_without_hypre()
  skip_on_os("windows")
  out <- run_in_fresh_r(c(
    "message <- tryCatch({ preconditioner(Matrix::Diagonal(10, 2), 'boomeramg'); 'no error' },",
    "                    error = conditionMessage)",
    "report(list(message = message, running = Itrovax:::boomeramg_mpi_running(),",
    "            ic0 = isolve(Matrix::Diagonal(10, 2), rep(1, 10), 'cg', precond = 'ic0')$x))"),
    env = "OMPI_MCA_pml=no-such-component")
  expect_true(is.list(out), info = paste(c("the child R process said:", out), collapse = "\n"))
  expect_match(out$message, "precond = \"boomeramg\" needs MPI, and MPI could not start", fixed = TRUE)
  expect_false(out$running)
  expect_equal(out$ic0, rep(0.5, 10))
})

test_that("forked children of a process running MPI leave no session files behind", {
  skip_without_hypre()
  skip_on_os("windows")
  out <- run_in_fresh_r(c(
    "A <- Matrix::bandSparse(200, k = -1:1, diagonals = list(rep(-1, 199), rep(2.5, 200), rep(-1, 199)))",
    "pc <- preconditioner(A, 'boomeramg')",
    "files <- function() sort(list.files(Sys.getenv('TMPDIR'), recursive = TRUE, all.files = TRUE,",
    "                                    include.dirs = TRUE))",
    "before <- files()",
    "x <- parallel::mclapply(1:3, function(i) {",
    "  b <- rep(i, 200)",
    "  c(isolve(A, b, 'cg', precond = pc, tol = 1e-10)$x, isolve(A, b, 'cg', precond = 'boomeramg', tol = 1e-10)$x)",
    "}, mc.cores = 2)",
    "report(list(before = before, after = files(), x = x, exact = as.numeric(solve(A, rep(1, 200)))))"))
  expect_true(is.list(out), info = paste(c("the child R process said:", out), collapse = "\n"))
  expect_identical(out$after, out$before)
  for (i in 1:3) expect_equal(out$x[[i]], rep(i * out$exact, 2), tolerance = 1e-8)
})

test_that("a set-up made inside isolve() is freed when the call returns, by error too", {
  A <- poisson2d_sparse(8)
  b <- sin(1:64)
  # set-ups of earlier tests that are already garbage go first, so that a
  # collection during the loop cannot change the count
  invisible(gc())
  live <- Itrovax:::precond_live()
  types <- c("ic0", "ilut", if (Itrovax:::boomeramg_built()) "boomeramg")
  for (type in types) {
    isolve(A, b, "cg", precond = if (type == "ilut") "ssor" else type, tol = 1e-8)
    isolve(A, b, "gmres", precond = type, tol = 1e-8)
    expect_equal(Itrovax:::precond_live(), live, label = type)
  }
  isolve(A, b, "qmr", precond = 2 * Matrix::Diagonal(64), tol = 1e-8)
  expect_error(isolve(A, b, "cg", precond = "gs"), "needs a symmetric preconditioner")
  expect_equal(Itrovax:::precond_live(), live)
})

test_that("free_preconditioner() frees at once, and every copy then says it was freed", {
  A <- poisson2d_sparse(8)
  live <- Itrovax:::precond_live()
  pc <- preconditioner(A, "ic0")
  copy <- pc
  expect_equal(Itrovax:::precond_live(), live + 1)
  expect_true(free_preconditioner(pc))
  expect_equal(Itrovax:::precond_live(), live)
  expect_false(free_preconditioner(copy))
  for (object in list(pc, copy))
    expect_error(isolve(A, rep(1, 64), "cg", precond = object),
                 "'precond' has been freed by free_preconditioner(); build it again", fixed = TRUE)
  expect_output(print(copy), "freed by free_preconditioner()", fixed = TRUE)
  expect_output(print(summary(copy)), "freed by free_preconditioner()", fixed = TRUE)
  expect_error(free_preconditioner(list()), "'pc' must be a preconditioner built by preconditioner()",
               fixed = TRUE)
})

test_that("summary() of a multigrid tabulates its levels beside hypre's figures", {
  skip_without_hypre()
  A <- poisson2d_sparse(32)
  pc <- preconditioner(A, "boomeramg", max_levels = 4)
  s <- summary(pc)
  expect_s3_class(s, "summary.isolve_preconditioner")
  expect_equal(nrow(s$levels), pc$figures$levels)
  expect_lte(nrow(s$levels), 4)
  expect_equal(s$levels$rows[1], 1024)
  expect_equal(s$levels$nonzeros[1], Matrix::nnzero(A))
  expect_true(all(diff(s$levels$rows) < 0))
  expect_equal(sum(s$levels$nonzeros) / s$levels$nonzeros[1], pc$figures$operator_complexity)
  expect_equal(sum(s$levels$rows) / 1024, pc$figures$grid_complexity)
  text <- capture.output(print(s))
  expect_true(any(grepl("^  levels:$", text)))
  expect_true(any(grepl("operator complexity", text)))
  expect_true(any(grepl("max levels 4", text)))
  expect_length(grep("^ +[0-9]+ +[0-9,]+ +[0-9,]+ ", text), nrow(s$levels))
  # print shows the same table under hypre's figures
  shown <- capture.output(print(pc))
  expect_true(any(grepl("levels [0-9]+, grid complexity .*, operator complexity", shown)))
  expect_length(grep("^ +[0-9]+ +[0-9,]+ +[0-9,]+ ", shown), nrow(s$levels))
  # a type without levels: no table
  expect_null(summary(preconditioner(A, "jacobi"))$levels)
  expect_false(any(grepl("levels:", capture.output(print(summary(preconditioner(A, "ic0")))))))
})
