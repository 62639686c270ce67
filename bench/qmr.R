# One pass of sparse QMR with a diagonal preconditioner (M1 = diag(A),
# M2 = I) on the 2D convection-diffusion matrix with 10^6 unknowns, against
# the reference row-wise product. The pass cost is the difference between a
# run of 1 + passes passes and a run of one pass, so the conversion of the
# four sparse arguments and the set-up are not spread over the passes; the
# set-up is reported on its own line.
# Run: Rscript bench/qmr.R   (with the package installed)
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))), "common.R"))
m <- 1000
A <- convdiff2d(m)
n <- nrow(A)
b <- Matrix(1, n, 1, sparse = TRUE)
M1 <- as(Diagonal(x = diag(A)), "CsparseMatrix")
M2 <- as(Diagonal(n), "CsparseMatrix")
run <- function(k) .Call("_Itrovax_single_qmr_sparse", A, b, numeric(n), 0, as.integer(k), M1, M1, M2,
                         PACKAGE = "Itrovax")
# the reference is timed before and after the solver runs and averaged, so
# that a change of load on a shared machine affects both alike
passes <- 200
ref_before <- reference_product_seconds(A)
setup <- system.time(run(1))[["elapsed"]]
total <- system.time(res <- run(1 + passes))[["elapsed"]]
stopifnot(res$iter == 1 + passes)
ref <- mean(c(ref_before, reference_product_seconds(A)))
report("reference product", ref, ref)
report("qmr pass (diagonal M)", (total - setup) / passes, ref)
cat(sprintf("%-28s %9.3f s (argument conversion, set-up and one pass)\n", "qmr call with one pass", setup))
