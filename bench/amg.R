# The native multigrid "amg" side by side with its peers, on the hard and
# the easy problems: 2D Poisson 1000^2 and 2000^2, 3D Poisson 100^3,
# anisotropic 2D Poisson (eps = 1e-3), jumping coefficients (1 and 1e4 on
# a 16 x 16 checkerboard, 1024^2), upwind convection-diffusion 1000^2 mild
# and 20 times stronger, and 2D linear elasticity (two unknowns per node,
# rigid-body modes as near-nullspace). CG on the symmetric problems,
# BiCGSTAB on the others, tol 1e-8, random b.
#
# Routes: the package's default ("amg" with coarsening = "auto"), each
# coarsening ("aggregation", "classical", and "rs" on the nonsymmetric
# problems, and classical with one aggressive level, HMIS and PMIS, on
# 3D Poisson), the default with precision = "double", AMGCL (smoothed
# aggregation + SPAI(0), and classical + SPAI(0) on the convection
# problems) from ../shared/peers/amgcl-solve when it exists, and PETSc + hypre's BoomerAMG through mpi_engine(np = 8). Each
# line gives the set-up, solve and total seconds, the iterations, the true
# relative residual and the memory of the preconditioner (for the peers,
# their peak resident memory), at 8 threads and, for the package and
# AMGCL, at 1. Every figure is the best of `trials` runs; the machine's
# load is printed beside each problem, and on a shared machine the
# figures are only as good as that load.
# Run: Rscript bench/amg.R [problems...]   (with the package installed)
# The two precisions alone, at tol 1e-10:
#   ITROVAX_BENCH_TOL=1e-10 ITROVAX_BENCH_ROUTES=default,double Rscript bench/amg.R
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))), "common.R"))

trials <- as.integer(Sys.getenv("ITROVAX_BENCH_TRIALS", "2"))
# ITROVAX_BENCH_TOL: the tolerance of every route (default 1e-8);
# ITROVAX_BENCH_ROUTES: the package's routes to run, comma-separated (all
# by default), and no peers when set
tol <- as.numeric(Sys.getenv("ITROVAX_BENCH_TOL", "1e-8"))
only_routes <- strsplit(Sys.getenv("ITROVAX_BENCH_ROUTES", ""), ",")[[1]]
# ITROVAX_BENCH_THREADS: the package's two thread counts (default "8,1"),
# the first standing for the "8 threads" columns of the ratios
counts <- as.integer(strsplit(Sys.getenv("ITROVAX_BENCH_THREADS", "8,1"), ",")[[1]])
peer <- file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))),
                  "..", "..", "shared", "peers", "amgcl-solve")

poisson3d <- function(m) {
  T <- bandSparse(m, k = c(-1, 0, 1), diagonals = list(rep(-1, m - 1), rep(2, m), rep(-1, m - 1)))
  I <- Diagonal(m)
  as(kronecker(kronecker(I, I), T) + kronecker(kronecker(I, T), I) + kronecker(kronecker(T, I), I),
     "generalMatrix")
}

anisotropic2d <- function(m, eps = 1e-3) {
  T <- bandSparse(m, k = c(-1, 0, 1), diagonals = list(rep(-1, m - 1), rep(2, m), rep(-1, m - 1)))
  I <- Diagonal(m)
  as(kronecker(I, T) + eps * kronecker(T, I), "generalMatrix")
}

# Cell-centred diffusion with coefficient 1 and `high` on a cells x cells
# checkerboard, harmonic means on the faces, Dirichlet boundary.
jumping2d <- function(m, cells = 16, high = 1e4) {
  block <- ceiling(seq_len(m) * cells / m)
  k <- ifelse(outer(block, block, "+") %% 2 == 0, 1, high)
  id <- matrix(seq_len(m * m), m, m)
  face <- function(a, b) 2 / (1 / a + 1 / b)
  east <- face(k[-m, ], k[-1, ])
  north <- face(k[, -m], k[, -1])
  W <- sparseMatrix(c(id[-m, ], id[, -m]), c(id[-1, ], id[, -1]), x = c(east, north), dims = c(m * m, m * m))
  W <- W + t(W)
  boundary <- (row(k) == 1) + (row(k) == m) + (col(k) == 1) + (col(k) == m)
  as(Diagonal(x = rowSums(W) + as.vector(boundary * k)) - W, "generalMatrix")
}

# Plane linear elasticity (lambda = mu = 1) by finite differences on an
# m x m grid, the two displacements of each node in consecutive rows, and
# its rigid-body modes: two translations and the rotation.
elasticity2d <- function(m, lambda = 1, mu = 1) {
  T <- bandSparse(m, k = c(-1, 0, 1), diagonals = list(rep(-1, m - 1), rep(2, m), rep(-1, m - 1)))
  C <- bandSparse(m, k = c(-1, 1), diagonals = list(rep(-0.5, m - 1), rep(0.5, m - 1)))
  I <- Diagonal(m)
  Dxx <- kronecker(I, T)
  Dyy <- kronecker(T, I)
  Dxy <- kronecker(C, C)
  E <- function(a, b) Matrix(c(a == 1 && b == 1, a == 2 && b == 1, a == 1 && b == 2, a == 2 && b == 2) * 1,
                             2, 2, sparse = TRUE)
  K <- kronecker((lambda + 2 * mu) * Dxx + mu * Dyy, E(1, 1)) + kronecker(mu * Dxx + (lambda + 2 * mu) * Dyy, E(2, 2)) -
    kronecker((lambda + mu) * Dxy, E(1, 2) + E(2, 1))
  x <- rep(seq_len(m), m) / m
  y <- rep(seq_len(m), each = m) / m
  modes <- cbind(rep(c(1, 0), m * m), rep(c(0, 1), m * m), as.vector(rbind(-y, x)))
  list(A = as(as(K, "CsparseMatrix"), "generalMatrix"), modes = modes)
}

problems <- list(
  poisson2d = list(A = function() poisson2d(1000), method = "cg"),
  poisson3d = list(A = function() poisson3d(100), method = "cg", three_d = TRUE),
  anisotropic2d = list(A = function() anisotropic2d(1000), method = "cg"),
  jumping2d = list(A = function() jumping2d(1024), method = "cg"),
  convdiff2d = list(A = function() convdiff2d(1000), method = "bicgstab", convection = TRUE),
  convdiff2d_strong = list(A = function() convdiff2d(1000, beta = 6), method = "bicgstab", convection = TRUE),
  poisson2d_2000 = list(A = function() poisson2d(2000), method = "cg"),
  elasticity2d = list(A = function() elasticity2d(700), method = "cg", elasticity = TRUE))
chosen <- commandArgs(TRUE)
if (length(chosen) > 0L) problems <- problems[chosen]

best_of <- function(run) {
  runs <- lapply(seq_len(trials), function(i) run())
  runs[[which.min(vapply(runs, function(r) r$total, 0))]]
}

run_package <- function(A, b, method, options, threads) best_of(function() {
  gc()
  setup <- system.time(pc <- do.call(preconditioner, c(list(A, "amg", threads = threads), options)))[["elapsed"]]
  solve <- system.time(fit <- isolve(A, b, method, precond = pc, tol = tol, maxiter = 2000,
                                     threads = threads))[["elapsed"]]
  chose <- if (is.null(pc$figures$classical)) "" else if (pc$figures$classical == 1) "classical" else "aggregation"
  list(setup = setup, solve = solve, total = setup + solve, iter = fit$iter,
       residual = sqrt(sum((b - A %*% fit$x)^2)) / sqrt(sum(b^2)), memory_MB = pc$memory / 1e6,
       note = sprintf("op.c. %.2f %s", pc$figures$operator_complexity, chose))
})

run_amgcl <- function(file, method, coarsening, threads) best_of(function() {
  out <- system2(peer, c(file, method, coarsening, "spai0"), stdout = TRUE, stderr = TRUE,
                 env = paste0("OMP_NUM_THREADS=", threads))
  line <- grep("^RESULT", out, value = TRUE)
  if (length(line) == 0L) return(list(setup = NA, solve = NA, total = Inf, iter = NA, residual = NA,
                                      memory_MB = NA, note = "failed"))
  field <- function(key) as.numeric(sub(paste0(".* ", key, "=([^ ]+).*"), "\\1", line))
  list(setup = field("setup"), solve = field("solve"), total = field("total"), iter = field("iters"),
       residual = field("relres"), memory_MB = field("peak_rss_MiB") * 1.048576, note = coarsening)
})

run_engine <- function(A, b, method) best_of(function() {
  total <- system.time(fit <- tryCatch(isolve(A, b, method, precond = "boomeramg", tol = tol,
                                              engine = mpi_engine(np = 8)),
                                       error = function(e) e))[["elapsed"]]
  if (inherits(fit, "error")) return(list(setup = NA, solve = NA, total = Inf, iter = NA, residual = NA,
                                          memory_MB = NA, note = conditionMessage(fit)))
  list(setup = NA, solve = NA, total = total, iter = fit$iter,
       residual = sqrt(sum((b - A %*% fit$x)^2)) / sqrt(sum(b^2)), memory_MB = NA,
       note = "whole call: file writing and job start included")
})

if (!file.exists(peer)) message("AMGCL peer not found at ", peer, ": its routes are skipped")
cat("load before:", system("uptime", intern = TRUE), "\n")
summary <- list()
for (name in names(problems)) {
  p <- problems[[name]]
  built <- p$A()
  A <- if (isTRUE(p$elasticity)) built$A else built
  set.seed(1)
  b <- rnorm(nrow(A))
  routes <- list(default = list(), aggregation = list(coarsening = "aggregation"),
                 classical = list(coarsening = "classical"), double = list(precision = "double"))
  if (isTRUE(p$elasticity)) {
    routes$default <- list(block_size = 2, nullspace = built$modes)
    routes$aggregation <- c(routes$aggregation, routes$default)
    routes$double <- c(routes$double, routes$default)
  }
  if (isTRUE(p$convection)) routes$rs <- list(coarsening = "rs")
  if (isTRUE(p$three_d))
    routes <- c(routes, list(aggressive = list(coarsening = "classical", aggressive = 1),
                             aggressive_pmis = list(coarsening = "classical", aggressive = 1, splitting = "pmis")))
  if (length(only_routes)) routes <- routes[intersect(only_routes, names(routes))]
  rows <- list()
  add <- function(route, threads, r)
    rows[[length(rows) + 1L]] <<- data.frame(route = route, threads = threads, setup = r$setup, solve = r$solve,
                                             total = r$total, iter = r$iter, residual = r$residual,
                                             memory_MB = r$memory_MB, note = r$note)
  for (threads in counts) for (route in names(routes))
    add(route, threads, run_package(A, b, p$method, routes[[route]], threads))
  if (file.exists(peer) && !length(only_routes)) {
    file <- tempfile(fileext = ".petsc")
    write_petsc(A, paste0(file, ".A"))
    write_petsc(b, paste0(file, ".b"))
    system(paste("cat", shQuote(paste0(file, ".A")), shQuote(paste0(file, ".b")), ">", shQuote(file)))
    for (threads in c(8, 1)) {
      add("amgcl SA", threads, run_amgcl(file, p$method, "smoothed_aggregation", threads))
      if (isTRUE(p$convection)) add("amgcl RS", threads, run_amgcl(file, p$method, "ruge_stuben", threads))
    }
    unlink(c(file, paste0(file, c(".A", ".b"))))
  }
  if (!length(only_routes)) add("petsc+boomeramg np 8", 8, run_engine(A, b, p$method))
  table <- do.call(rbind, rows)
  cat(sprintf("\n%s (%s, n = %d, object.size(A) %.1f MB)   load: %s\n", name, p$method, nrow(A),
              as.numeric(object.size(A)) / 1e6, system("uptime", intern = TRUE)))
  print(format(table, digits = 3), row.names = FALSE)
  pick <- function(column, route, threads) {
    x <- table[[column]][table$route == route & table$threads == threads]
    if (length(x)) x[1] else NA
  }
  at <- function(route, threads = counts[1]) pick("total", route, threads)
  peers8 <- table$total[!table$route %in% names(routes) & table$threads == 8]
  peers1 <- table$total[startsWith(table$route, "amgcl") & table$threads == 1]
  better <- min(at("aggregation"), at("classical"))
  setup_of <- function(route, threads) pick("setup", route, threads)
  ratios <- c(`default / better of aggregation and classical` = at("default") / better,
              `default / best peer, 8 threads` = if (length(peers8)) at("default") / min(peers8) else NA,
              `default / best AMGCL, 1 thread` = if (length(peers1)) at("default", 1) / min(peers1) else NA,
              `classical set-up 1 thread / 8 threads` = setup_of("classical", 1) / setup_of("classical", 8),
              `default set-up 1 thread / 8 threads` = setup_of("default", 1) / setup_of("default", 8),
              `default (single) / double iterations` = pick("iter", "default", counts[1]) / pick("iter", "double", counts[1]),
              `default (single) / double solve, 8 threads` = pick("solve", "default", counts[1]) / pick("solve", "double", counts[1]),
              `default (single) / double solve, 1 thread` = pick("solve", "default", counts[2]) / pick("solve", "double", counts[2]),
              `default (single) / double memory` = pick("memory_MB", "default", counts[1]) / pick("memory_MB", "double", counts[1]))
  print(round(ratios, 3))
  summary[[name]] <- ratios
}
cat("\n")
print(round(do.call(rbind, summary), 3))
cat("\nload after:", system("uptime", intern = TRUE), "\n")
