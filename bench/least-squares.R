# Least squares with a large sparse fixed-effects design, side by side:
# LSMR and LSQR with the default column scaling, the normal equations by
# Matrix's sparse Cholesky (Cholesky(crossprod(X))), and Matrix's sparse
# qr(), each judged by ||X'r|| / (||X||_F ||r||).
# 10^6 observations, two crossed factors of 10^4 levels each and 20 dense
# covariates, as sparse.model.matrix builds them; then a third factor of
# 10^5 levels. The QR and the Cholesky of the larger design run in a child
# R process under a time limit (300 s) and a memory limit (ITROVAX_BENCH_MEM
# gigabytes of address space, default 6), so that a factorisation that does
# not fit fails there instead of taking the machine's memory. Each design
# runs in an R process of its own, so that the first one's factors are gone
# before the second is built.
# Matrix's sparse qr() (CSparse's Householder QR) does not run on the 10^6
# design: it dies at once with a segmentation fault, as it does from 5 x 10^5
# observations with two factors of 5,000 levels (its Householder vectors
# alone held 1.2 x 10^8 entries at 10^5 x 2,019 and grow past what its
# 32-bit counts hold). The design "qr" is the largest of this family on
# which it finishes within the 300 s: 10^5 observations, two factors of 10^3
# levels and the 20 covariates (10^5 x 2,019), where every route runs side
# by side.
# The design "engine" is the same 10^5 x 2,019 design, solved by lsqr
# locally at `threads` threads and on the MPI engine (PETSc's KSPLSQR) at
# np = `threads` processes of one thread each, at the same tolerance: the
# engine's time is the whole call (the job's files, the launch, PETSc's
# load and solve, the certificate), with PETSc's own solve time beside it.
# "engine 2" runs the same comparison on design 2 (10^6 x 20,019).
# Run: Rscript bench/least-squares.R [threads] [2 | 3 | qr | engine [2]]
# (with the package installed; without the second argument, the designs 2,
# 3 and qr one after the other)
suppressPackageStartupMessages({
  library(Matrix)
  library(Itrovax)
})
args <- commandArgs(TRUE)
threads <- if (length(args) >= 1L) as.integer(args[1L]) else 8L
mem_gb <- as.numeric(Sys.getenv("ITROVAX_BENCH_MEM", "6"))
if (length(args) < 2L) {
  self <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  for (which in c("2", "3", "qr")) system2(file.path(R.home("bin"), "Rscript"), c(self, threads, which))
  quit(save = "no")
}
which <- args[2L]
cat("load before:", system("uptime", intern = TRUE), "\n")

design <- function(n_obs, levels, seed = 1) {
  set.seed(seed)
  d <- as.data.frame(lapply(levels, function(k) factor(sample.int(k, n_obs, TRUE), levels = seq_len(k))))
  names(d) <- paste0("f", seq_along(levels))
  covariates <- matrix(rnorm(n_obs * 20), n_obs, 20, dimnames = list(NULL, paste0("z", 1:20)))
  d <- cbind(d, covariates)
  form <- stats::as.formula(paste("~", paste(names(d), collapse = " + ")))
  X <- sparse.model.matrix(form, d)
  # the response: effects of every factor and covariate, plus noise
  beta <- rnorm(ncol(X))
  y <- as.numeric(X %*% beta) + rnorm(n_obs)
  list(X = X, y = y)
}

# ||X'r|| / (||X||_F ||r||) of a coefficient vector
accuracy <- function(X, y, x) {
  r <- y - as.numeric(X %*% x)
  sqrt(sum(as.numeric(crossprod(X, r))^2)) / (sqrt(sum(X@x^2)) * sqrt(sum(r^2)))
}

timed <- function(expr) {
  t <- system.time(value <- force(expr))[["elapsed"]]
  list(value = value, time = t)
}

# A route in a child R process under the time and memory limits: the code
# reads X and y from a file and writes its coefficients and time back.
child_route <- function(X, y, code, limit = 300) {
  input <- tempfile(fileext = ".rds")
  output <- tempfile(fileext = ".rds")
  saveRDS(list(X = X, y = y), input)
  script <- tempfile(fileext = ".R")
  writeLines(c("suppressPackageStartupMessages(library(Matrix))",
               sprintf("d <- readRDS('%s'); X <- d$X; y <- d$y", input),
               "t <- system.time(x <- {", code, "})[['elapsed']]",
               sprintf("saveRDS(list(x = as.numeric(x), time = t), '%s')", output)), script)
  cmd <- sprintf("ulimit -v %d; timeout %d Rscript %s", as.integer(mem_gb * 1024^2), limit, script)
  status <- suppressWarnings(system(cmd, ignore.stdout = TRUE, ignore.stderr = TRUE))
  unlink(c(input, script))
  if (!file.exists(output))
    return(list(time = NA_real_, x = NULL,
                note = if (status == 124L) paste0("did not finish within ", limit, " s")
                       else paste0("failed (exit status ", status, "; memory limit ", mem_gb, " GB?)")))
  out <- readRDS(output)
  unlink(output)
  c(out, list(note = ""))
}

report <- function(route, time, acc, iter = NA, note = "") {
  cat(sprintf("%-34s %9s s  ||X'r||/(||X|| ||r||) %9s  %s%s\n", route,
              if (is.na(time)) "-" else sprintf("%.2f", time),
              if (is.na(acc)) "-" else sprintf("%.2e", acc),
              if (is.na(iter)) "" else paste0(iter, " iterations  "), note))
}

run_design <- function(levels, with_qr, n_obs = 1e6) {
  built <- timed(design(n_obs, levels))
  X <- built$value$X
  y <- built$value$y
  cat(sprintf("\ndesign %s: %d x %d, %d stored entries (built in %.1f s)\n",
              paste(levels, collapse = " x "), nrow(X), ncol(X), length(X@x), built$time))
  for (method in c("lsmr", "lsqr")) {
    fit <- timed(isolve(X, y, method, tol = 1e-10, maxiter = 20000, threads = threads))
    report(paste0(method, " (column scaling, ", fit$value$parameters$threads, " threads)"),
           fit$time, accuracy(X, y, fit$value$x), fit$value$iter, fit$value$status)
  }
  # (a level that no observation has is a zero column, which makes X'X
  # singular: the Cholesky route drops those columns first)
  chol_code <- paste("keep <- which(colSums(abs(X)) > 0); X <- X[, keep]; x <- numeric(ncol(d$X));",
                     "x[keep] <- as.numeric(solve(Cholesky(crossprod(X)), crossprod(X, y))); x")
  if (with_qr) {
    chol <- timed({
      C <- Cholesky(crossprod(X))
      as.numeric(solve(C, crossprod(X, y)))
    })
    report("normal equations, Cholesky", chol$time, accuracy(X, y, chol$value))
    sqr <- child_route(X, y, "qr.coef(qr(X), y)")
    report("sparse QR, qr()", sqr$time,
           if (is.null(sqr$x)) NA else accuracy(X, y, sqr$x), note = sqr$note)
  } else {
    chol <- child_route(X, y, chol_code)
    report("normal equations, Cholesky", chol$time,
           if (is.null(chol$x)) NA else accuracy(X, y, chol$x), note = chol$note)
  }
}

# lsqr locally and on the engine, at equal threads and processes
run_engine <- function(n_obs = 1e5, levels = c(1e3, 1e3), tol = 1e-10) {
  if (!petsc_available()) stop("the MPI engine is not available here")
  built <- design(n_obs, levels)
  X <- built$X
  y <- built$y
  cat(sprintf("\ndesign %s: %d x %d, %d stored entries\n", paste(levels, collapse = " x "),
              nrow(X), ncol(X), length(X@x)))
  engine <- mpi_engine(np = threads)
  # one call of each first, so that every trial starts warm (the engine's
  # first launch also pays for loading PETSc's libraries)
  invisible(isolve(X, y, "lsqr", tol = tol, maxiter = 20000, engine = engine))
  invisible(isolve(X, y, "lsqr", tol = tol, maxiter = 20000, threads = threads))
  for (trial in 1:3) {
    local <- timed(isolve(X, y, "lsqr", tol = tol, maxiter = 20000, threads = threads))
    report(sprintf("lsqr, local (%d threads)", local$value$parameters$threads), local$time,
           accuracy(X, y, local$value$x), local$value$iter, local$value$status)
    fit <- timed(isolve(X, y, "lsqr", tol = tol, maxiter = 20000, engine = engine))
    e <- fit$value$engine
    report(sprintf("lsqr, engine (np = %d)", e$processes), fit$time, accuracy(X, y, fit$value$x),
           fit$value$iter, sprintf("%s; PETSc solve %.2f s, files %.2f s", fit$value$status,
                                   e$solve_time, e$file_time))
  }
}

switch(which,
       "engine" = if (identical(args[3L], "2")) run_engine(1e6, c(1e4, 1e4)) else run_engine(),
       "2" = run_design(c(1e4, 1e4), with_qr = TRUE),
       "3" = run_design(c(1e4, 1e4, 1e5), with_qr = FALSE),
       "qr" = run_design(c(1e3, 1e3), with_qr = TRUE, n_obs = 1e5),
       stop("the design is 2, 3 or qr"))
cat("load after:", system("uptime", intern = TRUE), "\n")
