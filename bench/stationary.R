# One pass of each sparse stationary solver on the 2D Poisson matrix with
# 10^6 unknowns, and the set-up of the splitting, against the reference
# row-wise product.
# Run: Rscript bench/stationary.R   (with the package installed, from the
# package's source tree: the set-up timing compiles against src/)
bench_dir <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)))
source(file.path(bench_dir, "common.R"))

# The splitting's set-up on an Armadillo matrix already imported: the
# diagonal and the compressed rows with their sweep order.
src_dir <- normalizePath(file.path(bench_dir, "..", "src"))
Sys.setenv(PKG_CPPFLAGS = paste0("-I", file.path(src_dir, c("core", "stationary")), collapse = " "))
Rcpp::sourceCpp(code = '
// [[Rcpp::depends(RcppArmadillo)]]
// [[Rcpp::plugins(cpp14)]]
#define ARMA_64BIT_WORD 1
#include "stationary.h"
// [[Rcpp::export]]
double splitting_seconds(SEXP As, int reps) {
  const arma::sp_mat A = Rcpp::as<arma::sp_mat>(As);
  double best = R_PosInf;
  for (int r = 0; r < reps; ++r) {
    auto start = std::chrono::steady_clock::now();
    const arma::vec d = itrovax::stationary::diagonal(A);
    const itrovax::stationary::Rows rows(A, d);
    std::chrono::duration<double> t = std::chrono::steady_clock::now() - start;
    best = std::min(best, t.count());
    if (rows.row_ptr[rows.n] == 0) Rcpp::Rcout << "";
  }
  return best;
}')

m <- 1000
A <- poisson2d(m)
n <- nrow(A)
b <- Matrix(1, n, 1, sparse = TRUE)
x0 <- numeric(n)

# Seconds per pass, net of the call's fixed costs (argument import, set-up):
# the difference between a run of `passes` passes and one of none, each the
# best of three. The reference product is timed again beside each method and
# the best of all its timings is the yardstick.
ref <- Inf
net_pass <- function(name, param, passes = 200) {
  call <- function(k) .Call(paste0("_Itrovax_single_", name, "_sparse"), A, b, x0, 0, as.integer(k), param,
                            PACKAGE = "Itrovax")
  fixed <- min(replicate(3, system.time(call(0))[["elapsed"]]))
  run <- min(replicate(3, system.time(call(passes))[["elapsed"]]))
  ref <<- min(ref, reference_product_seconds(A))
  (run - fixed) / passes
}

timings <- list(
  "jacobi pass" = net_pass("jacobi", 1),
  "gs forward pass" = net_pass("gs", 1L),
  "gs backward pass" = net_pass("gs", 2L),
  "sor pass (omega 1.5)" = net_pass("sor", 1.5),
  "gs symmetric pass" = net_pass("gs", 3L),
  "ssor pass (omega 1.5)" = net_pass("ssor", 1.5)
)
setup <- splitting_seconds(A, 5)
ref <- min(ref, reference_product_seconds(A))
report("reference product", ref, ref)
report("set-up of the splitting", setup, ref)
for (label in names(timings)) report(label, timings[[label]], ref)
