# Shared pieces of the benchmarks: the test matrices and the reference
# product. The reference is a plain row-wise loop over the stored entries of
# A in compressed-row form (64-bit indices, as in the package), compiled with
# R's own flags; memory bandwidth sets its speed.
suppressPackageStartupMessages({
  library(Matrix)
  library(Itrovax)
})

poisson2d <- function(m) {
  T <- bandSparse(m, k = c(-1, 0, 1), diagonals = list(rep(-1, m - 1), rep(2, m), rep(-1, m - 1)))
  I <- Diagonal(m)
  as(kronecker(I, T) + kronecker(T, I), "generalMatrix")
}

poisson3d <- function(m) {
  T <- bandSparse(m, k = c(-1, 0, 1), diagonals = list(rep(-1, m - 1), rep(2, m), rep(-1, m - 1)))
  I <- Diagonal(m)
  as(kronecker(kronecker(I, I), T) + kronecker(kronecker(I, T), I) + kronecker(kronecker(T, I), I),
     "generalMatrix")
}

# Upwind convection-diffusion on the unit square: nonsymmetric, diagonally dominant.
convdiff2d <- function(m, beta = 0.3) {
  T <- bandSparse(m, k = c(-1, 0, 1),
                  diagonals = list(rep(-1 - beta, m - 1), rep(2 + beta, m), rep(-1, m - 1)))
  I <- Diagonal(m)
  as(kronecker(I, T) + kronecker(T, I), "generalMatrix")
}

Rcpp::sourceCpp(code = '
// [[Rcpp::depends(RcppArmadillo)]]
#define ARMA_64BIT_WORD 1
#include <RcppArmadillo.h>
// y = A x with A held as the compressed columns of its transpose (= rows of A);
// returns the seconds per product over `reps` products.
// [[Rcpp::export]]
double csr_product_seconds(const arma::sp_mat& At, const arma::vec& x, int reps) {
  arma::vec y(At.n_cols);
  const arma::uword* rp = At.col_ptrs; const arma::uword* ci = At.row_indices; const double* v = At.values;
  const double* xp = x.memptr(); double* yp = y.memptr();
  auto start = std::chrono::steady_clock::now();
  for (int r = 0; r < reps; ++r)
    for (arma::uword i = 0; i < At.n_cols; ++i) {
      double s = 0.0;
      for (arma::uword k = rp[i]; k < rp[i + 1]; ++k) s += v[k] * xp[ci[k]];
      yp[i] = s;
    }
  std::chrono::duration<double> d = std::chrono::steady_clock::now() - start;
  if (!std::isfinite(arma::accu(y))) Rcpp::Rcout << "";
  return d.count() / reps;
}')

# The machine's memory bandwidth, STREAM's triad a = b + s c on `threads`
# threads: 24 bytes per entry (writes counted once, as STREAM counts them),
# the best of `reps` passes over n entries.
Rcpp::sourceCpp(code = '
// [[Rcpp::plugins(openmp)]]
#include <Rcpp.h>
#include <chrono>
// [[Rcpp::export]]
double triad_bytes_per_second(int n, int threads, int reps) {
  std::vector<double> a(n), b(n, 1.0), c(n, 2.0);
  double best = 1e300;
  for (int r = 0; r < reps; ++r) {
    auto start = std::chrono::steady_clock::now();
#pragma omp parallel for num_threads(threads) schedule(static)
    for (int i = 0; i < n; ++i) a[i] = b[i] + 0.5 * c[i];
    std::chrono::duration<double> d = std::chrono::steady_clock::now() - start;
    best = std::min(best, d.count());
  }
  if (a[n / 2] != 2.0) Rcpp::stop("triad");
  return 24.0 * n / best;
}')

# On a shared machine single timings vary by tens of percent, so the
# reference and the solver figures below are each the best of several trials.
reference_product_seconds <- function(A, reps = 10, trials = 5) {
  At <- as(t(A), "CsparseMatrix")
  x <- rnorm(ncol(A))
  min(vapply(seq_len(trials), function(i) csr_product_seconds(At, x, reps), numeric(1)))
}

# Seconds per pass without the per-call set-up (import of the sparse
# arguments, start residual, allocation): the difference of a short and a
# long run (tolerance 0, so that neither converges), divided by the extra
# passes.
marginal_seconds_per_pass <- function(run, short, long, trials = 3) {
  best <- function(k) {
    times <- vapply(seq_len(trials), function(i) system.time(res <<- run(k))[["elapsed"]], numeric(1))
    list(time = min(times), iter = res$iter)
  }
  res <- NULL
  s <- best(short)
  l <- best(long)
  (l$time - s$time) / (l$iter - s$iter)
}
seconds_per_pass <- function(run, passes) marginal_seconds_per_pass(run, max(1, passes %/% 10), passes)

# Ratio of a solver pass to the reference product with both timed side by
# side in each of several rounds; returns the per-round figures, so that a
# noisy round shows as an outlier instead of skewing one of the two timings.
paired_ratios <- function(A, run, short, long, rounds = 5) {
  t(vapply(seq_len(rounds), function(i) {
    ref <- reference_product_seconds(A, reps = 10, trials = 1)
    pass <- marginal_seconds_per_pass(run, short, long, trials = 1)
    c(reference = ref, pass = pass, ratio = pass / ref)
  }, numeric(3)))
}

report <- function(label, seconds, reference) {
  cat(sprintf("%-28s %9.3f ms/pass  %5.2f x reference product\n", label, 1e3 * seconds, seconds / reference))
}
