# The divergence rule's margin: the highest residual peak, relative to
# max(1, the start), of every converging BiCGSTAB and CGS solve over a table
# of convection-diffusion cases (central and upwind differences, several
# Peclet numbers and grids), and the case that grows without bound.
# Run: Rscript bench/divergence.R
suppressPackageStartupMessages({ library(Matrix); library(Itrovax) })
cd2d <- function(m, beta, central) {
  lo <- if (central) -1 - beta / 2 else -1 - beta
  hi <- if (central) -1 + beta / 2 else -1
  dg <- if (central) 2 else 2 + beta
  T <- bandSparse(m, k = c(-1, 0, 1), diagonals = list(rep(lo, m - 1), rep(dg, m), rep(hi, m - 1)))
  I <- Diagonal(m)
  as(kronecker(I, T) + kronecker(T, I), "generalMatrix")
}
cases <- expand.grid(m = c(30, 60, 100), beta = c(0.3, 1, 3, 10, 30), central = c(TRUE, FALSE))
rows <- list()
for (k in seq_len(nrow(cases))) {
  cs <- cases[k, ]
  A <- cd2d(cs$m, cs$beta, cs$central)
  set.seed(k)
  b <- runif(nrow(A))
  for (method in c("bicgstab", "cgs")) for (pc in c("none", "jacobi", "ilu0")) {
    fit <- suppressWarnings(isolve(A, b, method, precond = pc, tol = 1e-8, maxiter = 3000,
                                   stagnation = FALSE, threads = 2))
    h <- fit$history
    rows[[length(rows) + 1L]] <- data.frame(m = cs$m, beta = cs$beta, central = cs$central,
      method = method, precond = pc, status = fit$status, iter = fit$iter,
      peak = max(h[is.finite(h)]) / max(1, h[1L]))
  }
}
tab <- do.call(rbind, rows)
print(tab[order(-tab$peak), ][1:15, ], row.names = FALSE)
conv <- tab[tab$status == "converged", ]
cat("cases:", nrow(tab), " converged:", nrow(conv), " highest peak of a converged solve:",
    format(max(conv$peak), digits = 3), "\n")
cat("load:", system("uptime", intern = TRUE), "\n")
