# One pass of sparse CG with a diagonal preconditioner on the 2D Poisson
# matrix with 10^6 unknowns, against the reference row-wise product.
# Run: Rscript bench/cg.R   (with the package installed)
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))), "common.R"))
m <- 1000
A <- poisson2d(m)
n <- nrow(A)
b <- Matrix(1, n, 1, sparse = TRUE)
M <- as(Diagonal(x = diag(A)), "CsparseMatrix")
ref <- reference_product_seconds(A)
cg_pass <- seconds_per_pass(function(k) .Call("_Itrovax_single_cg_sparse", A, b, numeric(n), 0, as.integer(k), M,
                                              PACKAGE = "Itrovax"), 200)
arma_like <- system.time(for (i in 1:20) A %*% rep(1, n))[["elapsed"]] / 20
report("reference product", ref, ref)
report("cg pass (diagonal M)", cg_pass, ref)
