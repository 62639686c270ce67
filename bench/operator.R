# The cost of a matrix-free product: CG passes on the 2D Poisson matrix with
# 10^6 unknowns, A given as the matrix (products by the native row-wise loop)
# and as the R function x -> A %*% x (products through R and package
# Matrix). One CG pass makes one product, so the difference of the two pass
# times is the overhead per product of the function; it is reported as a
# ratio to the native product, timed side by side (the reference row-wise
# product of common.R), together with R's own A %*% x alone.
# Run: Rscript bench/operator.R   (with the package installed)
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))), "common.R"))
m <- 1000
A <- poisson2d(m)
n <- nrow(A)
b <- rep(1, n)
f <- function(x) A %*% x
krylov <- function(op) function(k) Itrovax:::solve_krylov("cg", op, b, numeric(n), 0, as.integer(k), NULL, list(), NULL)
run_matrix <- krylov(A)
run_function <- krylov(f)
x <- rnorm(n)
rounds <- t(vapply(seq_len(5), function(i) {
  native <- reference_product_seconds(A, reps = 10, trials = 1)
  r_product <- min(vapply(1:5, function(j) system.time(for (k in 1:5) f(x))[["elapsed"]] / 5, numeric(1)))
  with_matrix <- marginal_seconds_per_pass(run_matrix, 10, 60, trials = 1)
  with_function <- marginal_seconds_per_pass(run_function, 10, 60, trials = 1)
  c(native = native, r_product = r_product, pass_matrix = with_matrix, pass_function = with_function)
}, numeric(4)))
overhead <- rounds[, "pass_function"] - rounds[, "pass_matrix"]
print(round(cbind(1e3 * rounds, overhead_ms = 1e3 * overhead,
                  overhead_ratio = overhead / rounds[, "native"]), 2))
cat(sprintf("overhead per product of function(x) A %%*%% x: median %.1f ms = %.1f x the native product (%.1f ms); R's A %%*%% x alone %.1f ms\n",
            1e3 * median(overhead), median(overhead / rounds[, "native"]),
            1e3 * median(rounds[, "native"]), 1e3 * median(rounds[, "r_product"])))
