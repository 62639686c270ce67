# Passes of every sparse method on 1, 2, 4, 8 and all cores, on the 2D
# Poisson matrix and the 2D convection-diffusion matrix
# kron(I, tridiag(-1.5, 2.5, -1)) + kron(tridiag(-1, 2, -1), I), both with
# 10^6 unknowns; beside them the plain CSR product (the reference loop of
# common.R split into row blocks) at the same counts; then a whole CG +
# Jacobi solve of the Poisson system on 1 and 8 threads, whose results must
# be identical. The load of the machine is printed before and after: on a
# shared machine the figures of one run are noisy, each pass time is the
# best of `trials` differences of a short and a long run.
# Run: Rscript bench/threads.R   (with the package installed)
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))), "common.R"))

Rcpp::sourceCpp(code = '
// [[Rcpp::plugins(openmp)]]
// [[Rcpp::depends(RcppArmadillo)]]
#define ARMA_64BIT_WORD 1
#include <RcppArmadillo.h>
// y = A x on `threads` threads, A held as the compressed columns of its
// transpose; seconds per product over `reps` products.
// [[Rcpp::export]]
double threaded_csr_seconds(const arma::sp_mat& At, const arma::vec& x, int reps, int threads) {
  arma::vec y(At.n_cols);
  const arma::uword* rp = At.col_ptrs; const arma::uword* ci = At.row_indices; const double* v = At.values;
  const double* xp = x.memptr(); double* yp = y.memptr();
  const long long n = At.n_cols;
  auto start = std::chrono::steady_clock::now();
  for (int r = 0; r < reps; ++r) {
#pragma omp parallel for schedule(static) num_threads(threads)
    for (long long i = 0; i < n; ++i) {
      double s = 0.0;
      for (arma::uword k = rp[i]; k < rp[i + 1]; ++k) s += v[k] * xp[ci[k]];
      yp[i] = s;
    }
  }
  std::chrono::duration<double> d = std::chrono::steady_clock::now() - start;
  if (!std::isfinite(arma::accu(y))) Rcpp::Rcout << "";
  return d.count() / reps;
}')

load <- function() paste(scan("/proc/loadavg", what = "", n = 3, quiet = TRUE), collapse = " ")
cores <- Itrovax:::native_cores()
counts <- unique(c(1L, 2L, 4L, 8L, cores))
counts <- counts[counts <= cores]
trials <- 2
cat(sprintf("cores available: %d; load average (1, 5, 15 min) at start: %s\n", cores, load()))

m <- 1000
systems <- list("2D Poisson" = poisson2d(m), "convection-diffusion" = convdiff2d(m, beta = 0.5))

# The native solver of each method with its arguments after maxiter; the
# passes of a short and a long run (GMRES: restart cycles of 20 steps, its
# time reported per step).
methods <- c("cg", "bicg", "cgs", "bicgstab", "cheby", "gmres", "qmr", "jacobi", "gs")
runner <- function(method, A, b, M, I) {
  n <- nrow(A)
  extra <- switch(method, cheby = list(M, 2, 0.01), gmres = list(M, 20L), qmr = list(M, M, I),
                  jacobi = list(1), gs = list(1L), list(M))
  entry <- paste0("_Itrovax_single_", method, "_sparse")
  function(k) do.call(.Call, c(list(entry, A, b, numeric(n), 0, as.integer(k)), extra,
                               list(PACKAGE = "Itrovax")))
}
# The long run has enough extra passes for about `work` seconds of them, so
# that the difference of the two runs stands well above the noise of the
# per-call set-up at every thread count. A probe of 40 extra passes (2
# GMRES cycles) estimates the pass, taken as at least 1 ms (20 ms a cycle).
work <- 0.6
pass_seconds <- function(run, method, threads) {
  Itrovax:::native_threads(threads)
  on.exit(Itrovax:::native_threads(1L))
  per <- if (method == "gmres") 20 else 1
  short <- if (method == "gmres") 1 else 5
  probe <- marginal_seconds_per_pass(run, short, short + 40 / per, trials = 1)
  extra <- ceiling(work / max(probe, 1e-3 * per))
  marginal_seconds_per_pass(run, short, short + extra, trials) / per
}

for (name in names(systems)) {
  A <- systems[[name]]
  n <- nrow(A)
  b <- Matrix(1, n, 1, sparse = TRUE)
  M <- as(Diagonal(x = diag(A)), "CsparseMatrix")
  I <- as(Diagonal(n), "CsparseMatrix")
  At <- as(t(A), "CsparseMatrix")
  x <- rnorm(n)
  times <- matrix(NA_real_, length(methods) + 1L, length(counts),
                  dimnames = list(c("CSR product", methods), paste0(counts, "T")))
  for (j in seq_along(counts))
    times["CSR product", j] <- min(vapply(1:5, function(i) threaded_csr_seconds(At, x, 10L, counts[j]),
                                          numeric(1)))
  for (method in methods) {
    run <- runner(method, A, b, M, I)
    for (j in seq_along(counts)) times[method, j] <- pass_seconds(run, method, counts[j])
  }
  cat(sprintf("\n%s, n = %d: ms per pass (GMRES: per Arnoldi step; jacobi, gs: per sweep), diagonal M\n",
              name, n))
  cat(sprintf("%-12s %s\n", "", paste(sprintf("%8s", colnames(times)), collapse = "")))
  for (row in rownames(times))
    cat(sprintf("%-12s %s\n", row, paste(sprintf("%8.2f", 1e3 * times[row, ]), collapse = "")))
  cat("speed-up over 1 thread\n")
  for (row in rownames(times))
    cat(sprintf("%-12s %s\n", row, paste(sprintf("%8.2f", times[row, 1] / times[row, ]), collapse = "")))
  cat("pass at 1 thread in CSR products at 1 thread:",
      paste(sprintf("%s %.2f", methods, times[methods, 1] / times["CSR product", 1]), collapse = ", "), "\n")
}

# A whole solve, from the R front door, on 1 and 8 threads.
A <- systems[["2D Poisson"]]
b <- rep(1, nrow(A))
few <- min(8L, cores)
solve_at <- function(threads) {
  time <- system.time(fit <- isolve(A, b, "cg", precond = "jacobi", maxiter = 10000, threads = threads))[["elapsed"]]
  list(fit = fit, time = time)
}
one <- solve_at(1L)
eight <- solve_at(few)
same <- identical(one$fit$x, eight$fit$x) && identical(one$fit$iter, eight$fit$iter) &&
  identical(one$fit$residuals, eight$fit$residuals) && identical(one$fit$flag, eight$fit$flag)
cat(sprintf("\nCG + Jacobi, 2D Poisson n = %d, tol 1e-6: %d iterations; %.2f s on 1 thread, %.2f s on %d threads (%.2f x); identical results: %s\n",
            nrow(A), one$fit$iter, one$time, eight$time, few, one$time / eight$time, same))
cat(sprintf("load average at end: %s\n", load()))
