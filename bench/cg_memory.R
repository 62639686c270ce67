# Peak memory of one sparse CG call on the 2D Poisson matrix with 10^6
# unknowns (diagonal M), against the memory of A plus 30 vectors of length n.
# Linux only: resets the resident-set high-water mark through /proc.
# Run: Rscript bench/cg_memory.R   (with the package installed)
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))), "common.R"))
kib <- function(field) as.numeric(sub("[^0-9]*([0-9]+).*", "\\1", grep(field, readLines("/proc/self/status"), value = TRUE)))
m <- 1000
A <- poisson2d(m); n <- nrow(A)
b <- Matrix(1, n, 1, sparse = TRUE)
M <- as(Diagonal(x = diag(A)), "CsparseMatrix")
x0 <- numeric(n)
invisible(gc())
writeLines("5", "/proc/self/clear_refs")
base <- kib("VmRSS")
res <- .Call("_Itrovax_single_cg_sparse", A, b, x0, 1e-8, 3000L, M, PACKAGE = "Itrovax")
peak <- kib("VmHWM")
bytes_A <- length(A@x) * 16 + (n + 1) * 8      # values and 64-bit indices, column pointers
bound <- bytes_A + 30 * 8 * n
cat(sprintf("n = %d, iterations %d, flag %d\n", n, res$iter, res$flag))
cat(sprintf("peak extra memory of the call: %.0f MB; A: %.0f MB; bound A + 30 vectors: %.0f MB\n",
            (peak - base) / 1024, bytes_A / 2^20, bound / 2^20))
