# logdet(), rnorm_precision() and diag_inverse() against Matrix's Cholesky
# factorisation, side by side: time and peak memory of each call, on the
# Matern-like SPDE precision (kappa^2 I + L)^2 of a 2D m x m grid (13
# entries per row) and on kappa^2 I + L of a 3D grid.
# Run: Rscript bench/statistics.R [m2d] [m3d] [samples] [m_diag] [threads] [parts]
# (defaults 1000 100 100 150 8 all; the package installed). parts picks the
# sections, comma-separated: logdet2d, samples, logdet3d, precond, diag.
# Linux only: peak memory is read from /proc/self/status after resetting
# its high-water mark. The samples and the 3D logdet run in child processes
# of their own (each builds its matrix first), so that a peak is not hidden
# by memory that an earlier section freed but left resident in the heap,
# which a later allocation reuses without raising the resident size.
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))), "common.R"))
argv <- commandArgs(TRUE)
args <- suppressWarnings(as.numeric(argv))
setting <- function(i, default) if (length(args) >= i && !is.na(args[i])) args[i] else default
m2 <- setting(1, 1000)
m3 <- setting(2, 100)
nsamples <- setting(3, 100)
m_diag <- setting(4, 150)
threads <- setting(5, 8)
parts <- if (length(argv) >= 6) strsplit(argv[6], ",")[[1]] else c("logdet2d", "samples", "logdet3d", "precond", "diag")
wanted <- function(part) part %in% parts || "all" %in% parts
kappa2 <- 0.1
options(Itrovax.threads = threads)

laplacian <- function(m, dims) {
  T <- bandSparse(m, k = -1:1, diagonals = list(rep(-1, m - 1), rep(2, m), rep(-1, m - 1)))
  I <- Diagonal(m)
  if (dims == 2) kronecker(I, T) + kronecker(T, I)
  else kronecker(kronecker(I, I), T) + kronecker(kronecker(I, T), I) + kronecker(kronecker(T, I), I)
}
matern2d <- function(m) {
  K <- kappa2 * Diagonal(m^2) + laplacian(m, 2)
  as(as(K %*% K, "generalMatrix"), "CsparseMatrix")
}
field3d <- function(m) as(as(kappa2 * Diagonal(m^3) + laplacian(m, 3), "generalMatrix"), "CsparseMatrix")

kib <- function(field) as.numeric(sub("[^0-9]*([0-9]+).*", "\\1", grep(field, readLines("/proc/self/status"), value = TRUE)))
# elapsed seconds and peak extra resident memory (MB) of expr
measure <- function(expr) {
  invisible(gc())
  writeLines("5", "/proc/self/clear_refs")
  base <- kib("VmRSS")
  started <- proc.time()[["elapsed"]]
  value <- force(expr)
  list(value = value, seconds = proc.time()[["elapsed"]] - started, mb = (kib("VmHWM") - base) / 1024)
}
load <- function() sprintf("load %s", paste(strsplit(trimws(sub(".*load average: ", "", system("uptime", intern = TRUE))), ", ")[[1]], collapse = " "))
report <- function(what, m) cat(sprintf("  %-46s %8.2f s %8.0f MB   (%s)\n", what, m$seconds, m$mb, load()))

cat(sprintf("threads %d; kappa^2 = %g; %s\n", threads, kappa2, load()))

# ---------------------------------------------------------------------------
if (wanted("logdet2d") || wanted("samples"))
cat(sprintf("\n2D Matern (kappa^2 I + L)^2, %d x %d grid: n = %d, 13 entries per row\n", m2, m2, m2^2))
if (wanted("logdet2d")) Q <- matern2d(m2)

# A fresh R process that builds its matrix by `build`, then runs `body`
# measured: the elapsed seconds, the peak resident memory over that of the
# process with the matrix built, the process's peak and R's heap peak (gc),
# then the numbers that body returns. The processes see the same threads.
in_child <- function(build, body) {
  child <- tempfile(fileext = ".R")
  writeLines(deparse(bquote({
    suppressPackageStartupMessages({ library(Matrix); library(Itrovax) })
    options(Itrovax.threads = .(threads))
    kappa2 <- .(kappa2)
    laplacian <- .(laplacian)
    Q <- .(build)
    kib <- function(field) as.numeric(sub("[^0-9]*([0-9]+).*", "\\1", grep(field, readLines("/proc/self/status"), value = TRUE)))
    invisible(gc(reset = TRUE))
    writeLines("5", "/proc/self/clear_refs")
    base <- kib("VmRSS")
    started <- proc.time()[["elapsed"]]
    out <- .(body)
    seconds <- proc.time()[["elapsed"]] - started
    cat(format(c(seconds, (kib("VmHWM") - base) / 1024, kib("VmHWM") / 1024, sum(gc()[, 6]), out), digits = 10), "\n")
  }), width.cutoff = 500L), child)
  as.numeric(strsplit(trimws(tail(system2(file.path(R.home("bin"), "Rscript"), child, stdout = TRUE), 1)), " +")[[1]])
}
matern_build <- bquote({
  K <- kappa2 * Diagonal(.(m2)^2) + laplacian(.(m2), 2)
  as(as(K %*% K, "generalMatrix"), "CsparseMatrix")
})
if (wanted("logdet2d")) {
slq <- measure(logdet(Q, tol = 1e-3))
report(sprintf("logdet, tol 1e-3 (%d probes, %.0f steps each)", slq$value$probes, mean(slq$value$iterations)), slq)
chol <- measure({
  L <- Cholesky(forceSymmetric(Q), LDL = FALSE, super = NA)
  2 * as.numeric(determinant(L, logarithm = TRUE, sqrt = TRUE)$modulus)
})
report("determinant(Cholesky(Q))", chol)
cat(sprintf("  exact %.6g; estimate %.6g, 95%% interval [%.6g, %.6g]: %s; time ratio %.2f (target <= 0.33)\n",
            chol$value, slq$value$estimate, slq$value$conf_int[1], slq$value$conf_int[2],
            if (chol$value >= slq$value$conf_int[1] && chol$value <= slq$value$conf_int[2]) "inside" else "OUTSIDE",
            slq$seconds / chol$seconds))
}

if (wanted("samples")) {
smp <- in_child(matern_build, bquote({
  x <- rnorm_precision(.(nsamples), Q, seed = 1)
  c(mean(attr(x, "iterations")), attr(x, "interval"))
}))
cat(sprintf("  %-46s %8.2f s %8.0f MB   (%s)\n", sprintf("rnorm_precision, %d samples (%.0f steps each)", nsamples, smp[5]),
            smp[1], smp[2], load()))
cat(sprintf("    Chebyshev on [%.4g, %.4g]; the %d x %d result alone is %.0f MB\n", smp[6], smp[7], m2^2, nsamples,
            8 * m2^2 * nsamples / 2^20))
csmp <- in_child(matern_build, bquote({
  L <- Cholesky(forceSymmetric(Q), LDL = FALSE, super = NA, perm = TRUE)
  z <- matrix(rnorm(nrow(Q) * .(nsamples)), nrow(Q), .(nsamples))
  # x = P' L^{-T} z has covariance (L L')^{-1} permuted back: Q^{-1}
  x <- solve(L, solve(L, z, system = "Lt"), system = "Pt")
  dim(x)
}))
cat(sprintf("  %-46s %8.2f s %8.0f MB   (%s)\n", sprintf("Cholesky + solve(L, z, system = \"Lt\"), %d samples", nsamples),
            csmp[1], csmp[2], load()))
cat(sprintf("  time ratio %.2f (target <= 1)\n", smp[1] / csmp[1]))
}
if (exists("Q")) rm(Q)
if (exists("L")) rm(L)
invisible(gc())

# ---------------------------------------------------------------------------
if (wanted("logdet3d")) {
cat(sprintf("\n3D kappa^2 I + L, %d^3 grid: n = %d (Cholesky not run: killed at 24 GB at 100^3)\n", m3, m3^3))
out <- in_child(bquote(as(as(kappa2 * Diagonal(.(m3)^3) + laplacian(.(m3), 3), "generalMatrix"), "CsparseMatrix")),
                quote({
                  est <- logdet(Q, tol = 1e-3)
                  c(est$probes, mean(est$iterations), est$estimate, est$conf_int)
                }))
cat(sprintf("  %-46s %8.2f s %8.0f MB   (%s)\n", sprintf("logdet, tol 1e-3 (%d probes, %.0f steps each)", out[5], out[6]),
            out[1], out[2], load()))
cat(sprintf("  peak resident %.0f MB of the process with Q built; R's heap peaked at %.0f MB\n", out[3], out[4]))
cat(sprintf("  estimate %.8g, 95%% interval [%.8g, %.8g]\n", out[7], out[8], out[9]))
}

# ---------------------------------------------------------------------------
# The split preconditioner of logdet(): diag(A) against IC(0).
if (wanted("precond") || wanted("diag")) Qs <- matern2d(m_diag)
if (wanted("precond")) {
cat(sprintf("\nlogdet's M on 2D Matern, %d x %d (n = %d), tol 1e-3\n", m_diag, m_diag, m_diag^2))
for (precond in c("ic0", "jacobi")) {
  r <- measure(logdet(Qs, tol = 1e-3, precond = precond))
  report(sprintf("precond \"%s\": %d probes, %.0f steps each", precond, r$value$probes, mean(r$value$iterations)), r)
}
}

# ---------------------------------------------------------------------------
# diag_inverse by probing against the exact entries of 100 random rows,
# each from one solve with e_i (Matrix offers no selected inverse).
if (wanted("diag")) {
cat(sprintf("\ndiag_inverse, 2D Matern %d x %d (n = %d), tol 1e-2\n", m_diag, m_diag, m_diag^2))
d <- measure(diag_inverse(Qs, tol = 1e-2, method = "probing"))
report(sprintf("probing: distance %d, %d solves", d$value$distance, d$value$probes), d)
set.seed(3)
rows <- sample(nrow(Qs), 100)
E <- sparseMatrix(i = rows, j = seq_along(rows), x = 1, dims = c(nrow(Qs), length(rows)))
ex <- measure(diag(as.matrix(solve(Cholesky(forceSymmetric(Qs)), E))[rows, , drop = FALSE]))
report("exact entries of 100 rows by Cholesky solves", ex)
err <- abs(d$value$estimate[rows] - ex$value) / ex$value
cat(sprintf("  largest relative error on the 100 rows %.3g; reported bound %.3g; inside the bound: %d of 100\n",
            max(err), max(d$value$std_error[rows] / ex$value),
            sum(abs(d$value$estimate[rows] - ex$value) <= d$value$std_error[rows])))
}
