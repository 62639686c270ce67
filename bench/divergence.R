# The divergence rule's margin: over a table of convection-diffusion cases
# (central and upwind differences, several Peclet numbers and grids, two
# right-hand sides) solved by BiCGSTAB and CGS, the highest residual peak
# relative to max(1, the start) and the longest run of iterations above
# 1e10 times that, for the solves that converge and those that do not.
# Run: Rscript bench/divergence.R. Against a build from before the rule it
# shows the whole histories (480 solves: 381 converged, 220 of them without
# a restart, peaking at most 4.8e5; the converged ones that went above 1e10
# for 50 iterations all needed a restart). With the rule as a final
# verdict, 363 converged; as a stop of the run that the front door restarts
# once from the last iterate, 380 converge, every one of the 363 among them
# (a restart from x0 instead repeats the same iterates: 363 again).
# Rscript bench/divergence.R FILE saves the table of solves, so that two
# builds can be compared case by case.
suppressPackageStartupMessages({ library(Matrix); library(Itrovax) })
cd2d <- function(m, beta, central) {
  lo <- if (central) -1 - beta / 2 else -1 - beta
  hi <- if (central) -1 + beta / 2 else -1
  dg <- if (central) 2 else 2 + beta
  T <- bandSparse(m, k = c(-1, 0, 1), diagonals = list(rep(lo, m - 1), rep(dg, m), rep(hi, m - 1)))
  I <- Diagonal(m)
  as(kronecker(I, T) + kronecker(T, I), "generalMatrix")
}
cases <- expand.grid(m = c(30, 60, 100, 150), beta = c(0.3, 1, 3, 10, 30), central = c(TRUE, FALSE))
rows <- list()
for (k in seq_len(nrow(cases))) {
  cs <- cases[k, ]
  A <- cd2d(cs$m, cs$beta, cs$central)
  set.seed(k)
  for (rhs in c("ones", "random")) for (method in c("bicgstab", "cgs")) for (pc in c("none", "jacobi", "ilu0")) {
    b <- if (rhs == "ones") rep(1, nrow(A)) else runif(nrow(A))
    fit <- suppressWarnings(isolve(A, b, method, precond = pc, tol = 1e-10, maxiter = 3000,
                                   stagnation = FALSE, threads = 2))
    h <- fit$history
    high <- h > 1e10 * max(1, h[1L])
    runs <- rle(high)
    rows[[length(rows) + 1L]] <- data.frame(m = cs$m, beta = cs$beta, central = cs$central,
      rhs = rhs, method = method, precond = pc, status = fit$status, iter = fit$iter,
      restarts = fit$restarts,
      peak = max(h[is.finite(h)]) / max(1, h[1L]),
      above = max(0, runs$lengths[runs$values %in% TRUE]),
      first_above = if (any(high, na.rm = TRUE)) which(high)[1L] else NA)
  }
}
tab <- do.call(rbind, rows)
out_file <- commandArgs(trailingOnly = TRUE)[1L]
if (!is.na(out_file)) saveRDS(tab, out_file)
conv <- tab[tab$status == "converged", ]
cat("the converged solves with the longest runs above 1e10 max(1, start):\n")
print(head(conv[order(-conv$above), ], 12), row.names = FALSE)
cat("the solves that did not converge, by their peak:\n")
print(head(tab[tab$status != "converged", ][order(-tab$peak[tab$status != "converged"]), ], 12),
      row.names = FALSE)
plain <- conv[conv$restarts == 0L, ]
cat("converged without a restart:", nrow(plain), " highest peak:", format(max(plain$peak), digits = 3),
    " longest run above 1e10:", max(plain$above), "\n")
cat("converged only after restarts:", nrow(conv) - nrow(plain), " their peaks:",
    format(sort(conv$peak[conv$restarts > 0L]), digits = 2), "\n")
cat("cases:", nrow(tab), " converged:", nrow(conv), " highest peak of a converged solve:",
    format(max(conv$peak), digits = 3), " longest run above 1e10 of a converged solve:",
    max(conv$above), "\n")
cat("load:", system("uptime", intern = TRUE), "\n")

# A solve whose residual climbs to 1e27 and stays there: CGS on upwind
# convection-diffusion of 400^2 unknowns with b = 1. Without the rule it
# runs to maxiter (20,000 iterations, 9.9 s at load 27 on 4 threads); with
# it, it stops as diverged after 60 iterations (0.05 s), and with the one
# restart after 110 (0.9 s at load 16, most of it the set-up around them).
m <- 400
A <- cd2d(m, 3, FALSE)
b <- rep(1, nrow(A))
t <- system.time(fit <- suppressWarnings(isolve(A, b, "cgs", tol = 1e-10, maxiter = 20000,
                                                stagnation = FALSE, threads = 4)))
cat(sprintf("cgs, upwind %d^2, b = 1: %s after %d iterations, largest residual %.2g, %.2f s\n",
            m, fit$status, fit$iter, max(fit$history[is.finite(fit$history)]), t[["elapsed"]]))
cat("load:", system("uptime", intern = TRUE), "\n")
