# One pass of sparse BiCG, CGS and BiCGSTAB with a diagonal preconditioner on
# the 2D convection-diffusion matrix with 10^6 unknowns, against the
# reference row-wise product timed in the same run. The machine may be
# shared, so each figure is the best of a few rounds, the reference timed
# next to each solver.
# Run: Rscript bench/bicg.R   (with the package installed)
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))), "common.R"))
m <- 1000
A <- convdiff2d(m)
n <- nrow(A)
b <- Matrix(1, n, 1, sparse = TRUE)
M <- as(Diagonal(x = diag(A)), "CsparseMatrix")
passes <- 100
rounds <- 3
ref <- Inf
pass <- c(bicg = Inf, cgs = Inf, bicgstab = Inf)
for (round in seq_len(rounds)) {
  for (method in names(pass)) {
    entry <- paste0("_Itrovax_single_", method, "_sparse")
    ref <- min(ref, reference_product_seconds(A))
    pass[[method]] <- min(pass[[method]],
                          seconds_per_pass(function(k) .Call(entry, A, b, numeric(n), 0, as.integer(k), M,
                                                             PACKAGE = "Itrovax"), passes))
  }
}
report("reference product", ref, ref)
for (method in names(pass)) report(paste(method, "pass (diagonal M)"), pass[[method]], ref)
