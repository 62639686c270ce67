# Whole solves, as a user runs them, on three systems of about 10^6 unknowns:
# 2D Poisson 1000^2, 3D Poisson 100^3 and the 2D convection-diffusion matrix
# kron(I, tridiag(-1.5, 2.5, -1)) + kron(tridiag(-1, 2, -1), I) on 1000^2,
# with set.seed(1); b <- runif(n) and tol 1e-8. Each route runs in its own R
# process under a time limit, which also gives its peak memory: Matrix's
# solve(), the best direct route (supernodal Cholesky + solve for the SPD
# matrices, sparse LU + solve for the other) and isolve() with each valid
# preconditioner. Every time is also given as a ratio to the direct route's.
#
#   Rscript bench/solve.R [direct_limit_s] [iterative_limit_s] [problems]
#
# e.g. Rscript bench/solve.R 120 300 poisson2d,poisson3d,convdiff
suppressPackageStartupMessages({
  library(Matrix)
  library(Itrovax)
})

problem_matrix <- function(name) {
  tridiag <- function(m, lo, d, up) bandSparse(m, k = -1:1, diagonals = list(rep(lo, m - 1), rep(d, m), rep(up, m - 1)))
  I <- function(m) Diagonal(m)
  A <- switch(name,
    poisson2d = { m <- 1000; T <- tridiag(m, -1, 2, -1); kronecker(I(m), T) + kronecker(T, I(m)) },
    poisson3d = {
      m <- 100; T <- tridiag(m, -1, 2, -1)
      kronecker(I(m), kronecker(I(m), T)) + kronecker(I(m), kronecker(T, I(m))) +
        kronecker(T, kronecker(I(m), I(m)))
    },
    convdiff = { m <- 1000; kronecker(I(m), tridiag(m, -1.5, 2.5, -1)) + kronecker(tridiag(m, -1, 2, -1), I(m)) })
  as(as(A, "CsparseMatrix"), "generalMatrix")
}

# The routes of each problem: label and the code that solves A x = b.
routes <- function(name) {
  spd <- name != "convdiff"
  direct <- if (spd) list(
    "Matrix::solve" = quote(solve(forceSymmetric(A), b)),
    "Cholesky(super) + solve" = quote(solve(Cholesky(forceSymmetric(A), super = TRUE), b)))
  else list(
    "Matrix::solve" = quote(solve(A, b)),
    "lu + solve" = quote(solve(lu(A), b)))
  boomeramg <- if (name == "poisson3d")
    quote(preconditioner(A, "boomeramg", strength = 0.5, coarsening = "hmis",
                         interpolation = "ext+i", aggressive = 1)) else quote("boomeramg")
  iterative <- if (spd) list(
    "cg + jacobi" = quote(isolve(A, b, "cg", precond = "jacobi", tol = 1e-8, maxiter = 20000)),
    "cg + ssor" = quote(isolve(A, b, "cg", precond = "ssor", tol = 1e-8, maxiter = 20000)),
    "cg + ic0" = quote(isolve(A, b, "cg", precond = "ic0", tol = 1e-8, maxiter = 20000)),
    "cg + boomeramg" = bquote(isolve(A, b, "cg", precond = .(boomeramg), tol = 1e-8, maxiter = 20000)))
  else list(
    "bicgstab + jacobi" = quote(isolve(A, b, "bicgstab", precond = "jacobi", tol = 1e-8, maxiter = 20000)),
    "bicgstab + ilu0" = quote(isolve(A, b, "bicgstab", precond = "ilu0", tol = 1e-8, maxiter = 20000)),
    "bicgstab + ilut" = quote(isolve(A, b, "bicgstab", precond = "ilut", tol = 1e-8, maxiter = 20000)),
    "bicgstab + boomeramg" = quote(isolve(A, b, "bicgstab", precond = "boomeramg", tol = 1e-8, maxiter = 20000)),
    "gmres + ilut" = quote(isolve(A, b, "gmres", precond = "ilut", tol = 1e-8, maxiter = 2000)),
    "gmres + boomeramg" = quote(isolve(A, b, "gmres", precond = "boomeramg", tol = 1e-8, maxiter = 2000)))
  list(direct = direct, iterative = iterative)
}

peak_rss_mb <- function() {
  status <- readLines("/proc/self/status")
  as.numeric(gsub("[^0-9]", "", grep("^VmHWM", status, value = TRUE))) / 1024
}

# Child mode: one route of one problem; prints "time iterations residual peak_MB".
args <- commandArgs(trailingOnly = TRUE)
if (length(args) >= 1 && args[1] == "--run") {
  A <- problem_matrix(args[2])
  set.seed(1)
  b <- runif(nrow(A))
  all_routes <- unlist(unname(routes(args[2])), recursive = FALSE)
  code <- if (args[3] == "baseline") quote(NULL) else all_routes[[args[3]]]
  started <- proc.time()[["elapsed"]]
  res <- eval(code)
  time <- proc.time()[["elapsed"]] - started
  iter <- NA
  pc_mb <- NA
  if (inherits(res, "isolve")) {
    x <- res$x
    iter <- sum(res$iter)
    if (!is.null(res$parameters$preconditioner$memory)) pc_mb <- res$parameters$preconditioner$memory / 2^20
  } else x <- as.numeric(res)
  relres <- if (length(x) == 0L) NA else sqrt(sum((b - as.numeric(A %*% x))^2)) / sqrt(sum(b^2))
  cat(sprintf("RESULT %.3f %s %.3e %.1f %.1f %.0f %.1f\n", time, iter, relres, peak_rss_mb(),
              as.numeric(object.size(A)) / 2^20, nrow(A), pc_mb))
  quit(save = "no")
}

direct_limit <- if (length(args) >= 1) as.numeric(args[1]) else 120
iterative_limit <- if (length(args) >= 2) as.numeric(args[2]) else 300
problems <- if (length(args) >= 3) strsplit(args[3], ",")[[1]] else c("poisson2d", "poisson3d", "convdiff")
script <- normalizePath(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)))

run_route <- function(problem, route, limit) {
  out <- suppressWarnings(system2("timeout", c(limit, file.path(R.home("bin"), "Rscript"), script,
                                               "--run", problem, shQuote(route)),
                                  stdout = TRUE, stderr = FALSE))
  line <- grep("^RESULT", out, value = TRUE)
  if (length(line) == 0L) return(list(time = Inf, iter = NA, relres = NA, peak = NA, A_mb = NA, n = NA, pc_mb = NA))
  f <- suppressWarnings(as.numeric(strsplit(line, " ")[[1]][-1]))
  list(time = f[1], iter = f[2], relres = f[3], peak = f[4], A_mb = f[5], n = f[6], pc_mb = f[7])
}

cat(sprintf("Whole solves, tol 1e-8, b = runif(n) with set.seed(1); time limits: direct %g s, iterative %g s\n",
            direct_limit, iterative_limit))
for (problem in problems) {
  base <- run_route(problem, "baseline", 600)
  r <- routes(problem)
  rows <- list()
  for (route in names(r$direct)) rows[[route]] <- run_route(problem, route, direct_limit)
  for (route in names(r$iterative)) rows[[route]] <- run_route(problem, route, iterative_limit)
  reference <- rows[[names(r$direct)[2]]]$time
  cat(sprintf("\n%s: n = %s, A takes %.0f MB; peak memory is the route's process peak less %.0f MB for building A and b\n",
              problem, format(base$n, big.mark = ","), base$A_mb, base$peak))
  cat(sprintf("%-26s %10s %6s %10s %10s %10s %12s\n", "route", "time (s)", "iter", "residual", "x direct",
              "peak MB", "precond / A"))
  for (route in names(rows)) {
    x <- rows[[route]]
    limit <- if (route %in% names(r$direct)) direct_limit else iterative_limit
    time <- if (is.finite(x$time)) sprintf("%.2f", x$time) else paste0("> ", limit)
    ratio <- if (is.finite(x$time) && is.finite(reference)) sprintf("%.3f", x$time / reference)
             else if (is.finite(x$time)) sprintf("< %.3f", x$time / direct_limit) else "-"
    cat(sprintf("%-26s %10s %6s %10s %10s %10s %12s\n", route, time,
                if (is.na(x$iter)) "" else format(x$iter), if (is.na(x$relres)) "" else sprintf("%.1e", x$relres),
                ratio, if (is.na(x$peak)) "" else sprintf("%.0f", x$peak - base$peak),
                if (is.na(x$pc_mb)) "" else sprintf("%.2f", x$pc_mb / base$A_mb)))
  }
}
