# The MPI engine against the local solve, in one run:
#   3D Poisson 100^3, CG + "amg" and + BoomerAMG; upwind convection-diffusion
#   1000^2, BiCGSTAB + "amg" and + BoomerAMG; tol 1e-8, random b.
# For each: the local solve at 8 threads (with the package's own "amg"), the
# engine at np = 1, 2, 4 and 8 (np = 8 only when 8 cores are free), R's
# file write and read, PETSc's load, set-up and solve, and the peak memory
# per process. Then a weak-scaling series of 3D Poisson with 250,000
# unknowns per process. Targets: file overhead <= 0.3 s per 10^6 unknowns;
# the engine's solve at np = 4 >= 2.5 x faster than at np = 1; peak memory
# per process falling with np.
#
# The engine's per-call overhead (launch, files, load: the call's time less
# PETSc's set-up and solve) is stated per 10^6 unknowns. Target: the solve
# phase of 3D Poisson at np = 8 >= 4 x faster than at np = 1.
#
#   Rscript bench/engine.R            (ITROVAX_BENCH_NP=1,2,4 to choose np;
#                                      ITROVAX_BENCH_FORCE=1 runs np = 8 on a
#                                      busy machine, with its load printed;
#                                      ITROVAX_BENCH_WEAK=1 adds weak scaling)
source(file.path(dirname(sub("--file=", "", grep("--file=", commandArgs(FALSE), value = TRUE))),
                 "common.R"))
if (!petsc_available()) stop("the MPI engine is not available: install PETSc and reinstall")

poisson3d <- function(m) {
  T <- bandSparse(m, k = c(-1, 0, 1), diagonals = list(rep(-1, m - 1), rep(2, m), rep(-1, m - 1)))
  I <- Diagonal(m)
  as(kronecker(kronecker(I, I), T) + kronecker(kronecker(I, T), I) +
       kronecker(kronecker(T, I), I), "generalMatrix")
}

load_now <- function() {
  line <- system("uptime", intern = TRUE)
  list(text = sub(".*load average: ", "load ", line),
       one = as.numeric(sub(",.*", "", sub(".*load average: ", "", line))))
}
free_cores <- function() parallel::detectCores() - load_now()$one

nps <- as.integer(strsplit(Sys.getenv("ITROVAX_BENCH_NP", "1,2,4,8"), ",")[[1]])
tol <- 1e-8

# BoomerAMG tuned for 3D: HMIS coarsening and ext+i interpolation
tuned <- c("-pc_hypre_boomeramg_coarsen_type HMIS", "-pc_hypre_boomeramg_interp_type ext+i",
           "-pc_hypre_boomeramg_strong_threshold 0.5")

force <- identical(Sys.getenv("ITROVAX_BENCH_FORCE"), "1")

engine_run <- function(A, b, method, np, petsc_options = character(), precond = "boomeramg") {
  # oversubscribed MPI processes busy-wait: np = 8 only on 8 free cores
  if (np >= 8 && free_cores() < np && !force) {
    cat(sprintf("  np = %d skipped: only %.1f cores free (%s)\n", np, free_cores(),
                load_now()$text))
    return(NULL)
  }
  load <- load_now()$text
  # the better of two runs: other work on a shared machine slows single runs
  fits <- lapply(1:2, function(i) isolve(A, b, method, precond = precond, tol = tol,
                 engine = mpi_engine(np = np, petsc_options = petsc_options)))
  fit <- fits[[which.min(vapply(fits, function(f) f$engine$setup_time + f$engine$solve_time,
                                numeric(1)))]]
  e <- fit$engine
  row <- data.frame(precond = precond, np = np, iter = fit$iter, converged = fit$converged,
                    total = fit$time, files = e$file_time, load = e$load_time,
                    setup = e$setup_time, solve = e$solve_time,
                    setup_solve = e$setup_time + e$solve_time,
                    overhead_per_1e6 = (fit$time - e$setup_time - e$solve_time) / (nrow(A) / 1e6),
                    peak_MB = max(e$peak_memory) / 2^20, machine = load)
  print(row, row.names = FALSE)
  row
}

file_overhead <- function(A, b) {
  dir <- tempfile("bench-")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  best <- function(f) min(vapply(1:3, function(i) system.time(f())[["elapsed"]], numeric(1)))
  write <- best(function() { write_petsc(A, file.path(dir, "A")); write_petsc(b, file.path(dir, "b")) })
  x_file <- file.path(dir, "b")
  read <- best(function() read_petsc(x_file))
  c(write = write, read_x = read, per_million = (write + read) / (nrow(A) / 1e6))
}

problem <- function(name, A, method, petsc_options = character()) {
  n <- nrow(A)
  cat(sprintf("\n== %s: %d unknowns, %d nonzeros, %s + BoomerAMG%s, tol %g\n", name, n,
              length(A@x), method, if (length(petsc_options)) " (tuned)" else "", tol))
  set.seed(1)
  b <- runif(n)
  f <- file_overhead(A, b)
  cat(sprintf("files: write A and b %.3f s, read x %.3f s: %.3f s per 10^6 unknowns (target <= 0.3)\n",
              f[["write"]], f[["read_x"]], f[["per_million"]]))
  threads <- 8L
  # the package's own multigrid where it has one, else hypre's, else ILU(0), else none:
  # the first that this method takes
  works <- function(pc) !inherits(try(suppressWarnings(
    isolve(A[1:100, 1:100], b[1:100], method, precond = pc, maxiter = 2)), silent = TRUE), "try-error")
  pc <- Filter(works, c("amg", "boomeramg", "ilu0", "none"))[1L]
  local <- isolve(A, b, method, precond = pc, tol = tol, threads = threads)
  cat(sprintf("local, %d threads, precond \"%s\": %.2f s (set-up %.2f s), %d iterations, %s (%s)\n",
              threads, pc, local$time, local$setup_time, local$iter, local$status,
              load_now()$text))
  all_rows <- NULL
  for (precond in c("amg", "boomeramg")) {
    cat(sprintf("-- engine, precond \"%s\"%s\n", precond,
                if (precond == "boomeramg" && length(petsc_options)) " (tuned)" else ""))
    options <- if (precond == "boomeramg") petsc_options else character()
    rows <- do.call(rbind, lapply(nps, function(np) engine_run(A, b, method, np, options, precond)))
    for (p in intersect(c(4L, 8L), rows$np)) {
      one <- rows[rows$np == 1, ]
      at <- rows[rows$np == p, ]
      if (nrow(one))
        cat(sprintf("speed-up at np = %d: set-up + solve %.2f x, solve %.2f x\n", p,
                    one$setup_solve / at$setup_solve, one$solve / at$solve))
    }
    cat("peak memory per process (MB):", paste(sprintf("np=%d %.0f", rows$np, rows$peak_MB),
                                               collapse = ", "),
        if (all(diff(rows$peak_MB) < 0)) "(falls with np)" else "(does not fall everywhere)", "\n")
    cat(sprintf("per-call overhead: %.2f-%.2f s per 10^6 unknowns\n", min(rows$overhead_per_1e6),
                max(rows$overhead_per_1e6)))
    all_rows <- rbind(all_rows, rows)
  }
  invisible(all_rows)
}

# Several right-hand sides in one job against one job per column: the job
# loads A and sets up the preconditioner once. Target: k = 8 at np = 4 in
# <= 0.5 x the time of 8 calls.
#   ITROVAX_BENCH_COLUMNS=8 Rscript bench/engine.R   (this comparison alone;
#   ITROVAX_BENCH_COLUMNS_M=100 the grid of 3D Poisson, ITROVAX_BENCH_NP=4)
columns <- as.integer(Sys.getenv("ITROVAX_BENCH_COLUMNS", "0"))
if (columns > 0L) {
  m <- as.integer(Sys.getenv("ITROVAX_BENCH_COLUMNS_M", "100"))
  np <- nps[1L]
  A <- poisson3d(m)
  set.seed(1)
  B <- matrix(runif(nrow(A) * columns), nrow(A), columns)
  pc <- if (identical(Itrovax:::petsc_build()$hypre, "yes")) "boomeramg" else "amg"
  engine <- mpi_engine(np = np, petsc_options = if (pc == "boomeramg") tuned else character())
  cat(sprintf("== %d right-hand sides, 3D Poisson %d^3, CG + %s, np = %d (%s)\n", columns, m,
              pc, np, load_now()$text))
  for (trial in 1:2) {
    started <- proc.time()[["elapsed"]]
    block <- isolve(A, B, "cg", precond = pc, tol = tol, engine = engine)
    one_job <- proc.time()[["elapsed"]] - started
    started <- proc.time()[["elapsed"]]
    singles <- lapply(seq_len(columns), function(j)
      isolve(A, B[, j], "cg", precond = pc, tol = tol, engine = engine))
    calls <- proc.time()[["elapsed"]] - started
    cat(sprintf(paste("trial %d: one job %.2f s (set-up %.2f, solves %.2f), %d calls %.2f s",
                      "(set-up %.2f in all): ratio %.2f (target <= 0.5); iterations %s against %s;",
                      "largest |x difference| %.2g; %s\n"),
                trial, one_job, block$engine$setup_time, block$engine$solve_time, columns, calls,
                sum(vapply(singles, function(f) f$engine$setup_time, numeric(1))), one_job / calls,
                paste(block$iter, collapse = " "),
                paste(vapply(singles, `[[`, integer(1), "iter"), collapse = " "),
                max(abs(block$x - vapply(singles, `[[`, numeric(nrow(A)), "x"))), load_now()$text))
  }
  quit(save = "no")
}

cat("machine:", parallel::detectCores(), "cores,", load_now()$text, "\n")
poisson <- problem("3D Poisson 100^3", poisson3d(100), "cg", tuned)
convection <- problem("upwind convection-diffusion 1000^2", convdiff2d(1000), "bicgstab")

weak <- if (identical(Sys.getenv("ITROVAX_BENCH_WEAK"), "1")) {
cat("\n== weak scaling: 3D Poisson, about 250,000 unknowns per process, CG + BoomerAMG (tuned)\n")
do.call(rbind, lapply(nps, function(np) {
  A <- poisson3d(round((2.5e5 * np)^(1 / 3)))
  set.seed(1)
  row <- engine_run(A, runif(nrow(A)), "cg", np, tuned)
  if (!is.null(row)) row$n <- nrow(A)
  row
}))
}

# The models of bench/engine-scaling.md, fitted to these runs:
#   strong: T(p) = a + b / p + c log2(p)   (serial part, divided work, communication)
#   weak:   T(p) = d + e log2(p)          (work per process fixed)
strong_fit <- function(rows, name) {
  if (is.null(rows) || nrow(rows) < 3L) return(invisible())
  if (length(unique(rows$precond)) > 1L) {
    for (pc in unique(rows$precond)) strong_fit(rows[rows$precond == pc, ], paste(name, "+", pc))
    return(invisible())
  }
  # three points cannot also fix the communication term against a shared
  # machine's noise: it needs np = 8 as well
  full <- nrow(rows) >= 4L
  fit <- if (full) lm(setup_solve ~ I(1 / np) + I(log2(np)), data = rows)
         else lm(setup_solve ~ I(1 / np), data = rows)
  k <- coef(fit)
  cat(sprintf("strong-scaling fit, %s: T(p) = %.2f + %.2f / p%s s (largest residual %.2f s)\n",
              name, k[1], k[2], if (full) sprintf(" + %.2f log2(p)", k[3]) else "",
              max(abs(residuals(fit)))))
}
cat("\n")
strong_fit(poisson, "3D Poisson")
strong_fit(convection, "convection-diffusion")
if (!is.null(weak) && nrow(weak) >= 2L) {
  k <- coef(lm(setup_solve ~ I(log2(np)), data = weak))
  cat(sprintf("weak-scaling fit, 3D Poisson at 250,000 unknowns per process: T(p) = %.2f + %.2f log2(p) s\n",
              k[1], k[2]))
}
cat("machine at the end:", load_now()$text, "\n")
