# One pass of sparse Chebyshev (2D Poisson matrix, exact spectral bounds of
# the Jacobi-preconditioned matrix) and one Arnoldi step of sparse GMRES(20),
# averaged over whole cycles (2D convection-diffusion), both with 10^6
# unknowns and a diagonal M, against the reference row-wise product.
# Run: Rscript bench/cheby_gmres.R   (with the package installed)
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))), "common.R"))

m <- 1000
n <- m * m
b <- Matrix(1, n, 1, sparse = TRUE)

A <- poisson2d(m)
ref_poisson <- reference_product_seconds(A)
M <- as(Diagonal(x = diag(A)), "CsparseMatrix")
# D^{-1} A = A / 4 has the eigenvalues 1 - (cos(i h) + cos(j h)) / 2, i, j = 1..m,
# whose extremes are 1 - cos(h) and 1 + cos(h)
h <- pi / (m + 1)
eigmin <- 1 - cos(h)
eigmax <- 1 + cos(h)
cheby_pass <- marginal_seconds_per_pass(function(k) .Call("_Itrovax_single_cheby_sparse", A, b, numeric(n), 0,
                                                          as.integer(k), M, eigmax, eigmin, PACKAGE = "Itrovax"),
                                        10, 210)
report("reference product (poisson)", ref_poisson, ref_poisson)
report("cheby pass (diagonal M)", cheby_pass, ref_poisson)

A <- convdiff2d(m)
ref_convdiff <- reference_product_seconds(A)
M <- as(Diagonal(x = diag(A)), "CsparseMatrix")
restart <- 20L
gmres_cycle <- marginal_seconds_per_pass(function(k) .Call("_Itrovax_single_gmres_sparse", A, b, numeric(n), 0,
                                                           as.integer(k), M, restart, PACKAGE = "Itrovax"),
                                         1, 4)
report("reference product (convdiff)", ref_convdiff, ref_convdiff)
report("gmres(20) Arnoldi step", gmres_cycle / restart, ref_convdiff)
