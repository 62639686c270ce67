# One pass of sparse CG with a diagonal preconditioner on the 2D Poisson
# matrix with 10^6 unknowns, against the reference row-wise product.
# Run: Rscript bench/cg.R   (with the package installed)
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))), "common.R"))
m <- 1000
A <- poisson2d(m)
n <- nrow(A)
b <- Matrix(1, n, 1, sparse = TRUE)
M <- as(Diagonal(x = diag(A)), "CsparseMatrix")
run <- function(k) .Call("_Itrovax_single_cg_sparse", A, b, numeric(n), 0, as.integer(k), M, PACKAGE = "Itrovax")
rounds <- paired_ratios(A, run, 20, 200)
print(round(cbind(reference_ms = 1e3 * rounds[, "reference"], pass_ms = 1e3 * rounds[, "pass"], ratio = rounds[, "ratio"]), 2))
cat(sprintf("cg pass / reference product: median %.2f, best %.2f over %d rounds\n",
            median(rounds[, "ratio"]), min(rounds[, "ratio"]), nrow(rounds)))
