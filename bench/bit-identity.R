# The bit-identity table: about a thousand solves over all eleven methods,
# through the 22 native entry points (Itrovax:::single_*) and through
# isolve(), dense and sparse, with every kind of preconditioner and a seeded
# random restart. A refactor that claims "no behaviour change" saves the
# table from the build before it and checks the build after it against that:
# every case must be identical(), bit for bit.
#
#   R_LIBS=LIB_BEFORE Rscript bench/bit-identity.R --save before.rds
#   R_LIBS=LIB_AFTER  Rscript bench/bit-identity.R --check before.rds
#
# R_LIBS selects the installed build that is measured (the script loads
# Itrovax from the first library on the path that holds it and prints
# where). Options:
#   --save FILE     write the table (one entry per case) to FILE
#   --check FILE    compare with a saved table; each case that is not
#                   identical() is listed with the fields that differ, and
#                   the exit status is 1 when any differs or is missing
#   --only REGEX    run only the cases whose label matches REGEX
#   --list          print the labels of the cases and stop
# Each case records x, the iteration count, the history, the flag and, for
# isolve(), the status and the certified residual; a case that ends in an R
# error records the error's text instead, and a case that warns records its
# warnings, since those are behaviour too. Random restarts run under a fixed
# seed and also record the next number of R's stream, so that a change in how
# many numbers a solve draws shows. Everything runs on 2 threads; the solvers
# give the same bits at any count, and the last cases check that on 1 and 3.

args <- commandArgs(trailingOnly = TRUE)
option <- function(name) {
  at <- match(name, args)
  if (is.na(at)) return(NULL)
  if (at == length(args) || startsWith(args[at + 1L], "--")) stop(name, " needs a value", call. = FALSE)
  args[at + 1L]
}
save_file <- option("--save")
check_file <- option("--check")
only <- option("--only")
list_only <- "--list" %in% args
if (is.null(save_file) && is.null(check_file) && !list_only)
  stop("give --save FILE, --check FILE or --list", call. = FALSE)

suppressPackageStartupMessages({
  library(Matrix)
  library(Itrovax)
})
cat(sprintf("Itrovax %s from %s\n", utils::packageVersion("Itrovax"),
            dirname(find.package("Itrovax"))))
options(Itrovax.threads = 2L)

# ---- problems --------------------------------------------------------------

# The test suite's problems and its caller of the registered entry points
# (call_solver), read from the checkout this script belongs to.
script <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
source(file.path(dirname(script), "..", "tests", "testthat", "helper-problems.R"))

tridiagonal_part <- function(A) {
  T <- A
  T[abs(row(A) - col(A)) > 1] <- 0
  T
}

# M = L U without pivoting (the preconditioner matrices here have a dominant
# diagonal), for the two factors of QMR's sparse entry point.
lu_nopivot <- function(M) {
  n <- nrow(M)
  L <- diag(n)
  U <- M
  for (k in seq_len(n - 1L)) for (i in (k + 1L):n) {
    L[i, k] <- U[i, k] / U[k, k]
    U[i, ] <- U[i, ] - L[i, k] * U[k, ]
  }
  list(L, U)
}

# The small dense systems of the native entry points, with a zero diagonal
# entry among them for the stationary methods' singular-diagonal fallback.
singular_diagonal <- poisson1d(7)
singular_diagonal[4, 4] <- 0
native_problems <- stats::setNames(lapply(problems, `[`, c("A", "b")),
                                   vapply(problems, `[[`, "", "name"))
stationary_problems <- c(native_problems, list(
  zero_diagonal = list(A = singular_diagonal, b = cos(1:7)),
  one = list(A = matrix(3), b = 2)
))

# The front door's systems: 2D Poisson and 2D convection-diffusion on a
# 12 x 12 grid (144 unknowns, enough for a multigrid of three levels with a
# coarse size of 20), and a 1D Poisson of 40.
front_problems <- list(
  poisson2d = list(A = grid2d_sparse(12), b = sin(1:144), symmetric = TRUE),
  convdiff2d = list(A = grid2d_sparse(12, c(-1.3, 2.3, -1)), b = cos(1:144), symmetric = FALSE),
  poisson1d = list(A = sparse_of(poisson1d(40)), b = sin(1:40) + 1, symmetric = TRUE)
)

# ---- recording -------------------------------------------------------------

# The value of expr, or its error's text; with the texts of its warnings.
record <- function(expr) {
  warnings <- character()
  value <- withCallingHandlers(
    tryCatch(expr, error = function(e) list(error = conditionMessage(e))),
    warning = function(w) {
      warnings <<- c(warnings, conditionMessage(w))
      invokeRestart("muffleWarning")
    })
  if (length(warnings)) value$warnings <- warnings
  value
}

# The fields of an isolve() fit that are behaviour (not timings or the call).
fit_fields <- c("x", "converged", "flag", "status", "iter", "cycles", "restarts", "history",
                "history_iter", "true_residual", "residual_vector")
front_record <- function(fit) {
  if (!is.null(fit[["error"]])) return(fit)
  kept <- unclass(fit)[intersect(fit_fields, names(fit))]
  kept$parameters <- fit$parameters[setdiff(names(fit$parameters), "preconditioner")]
  kept
}

cases <- list()
add <- function(label, run) {
  if (!is.null(cases[[label]])) stop("duplicate case ", label, call. = FALSE)
  cases[[label]] <<- run
}

# ---- the native entry points ----------------------------------------------

native <- function(name, sparse, A, b, x0, reltol, maxiter, ...)
  call_solver(name, A, b, x0, reltol, maxiter, ..., sparse = sparse)

# The method's own arguments after maxiter, for a dense M (the sparse forms
# are made by native()); QMR's sparse entry takes M and its factors M1, M2.
krylov_extra <- function(method, A, M, sparse) {
  switch(method,
    cheby = {
      e <- spectrum(A, M)
      list(M, e[2] * 1.05, e[1] * 0.95)
    },
    gmres = list(M, if (nrow(A) > 10) 5L else 20L),
    qmr = if (sparse) c(list(M), lu_nopivot(M)) else list(M),
    list(M))
}

krylov_methods <- c("cg", "bicg", "cgs", "bicgstab", "cheby", "gmres", "qmr")
preconditioner_matrices <- list(
  identity = function(A) diag(nrow(A)),
  diagonal = function(A) diag(diag(A)),
  tridiagonal = function(A) tridiagonal_part(A) + diag(0.5, nrow(A))
)
runs <- list(tight = list(reltol = 1e-10, maxiter = 200L, x0 = function(n) numeric(n)),
             short = list(reltol = 1e-10, maxiter = 3L, x0 = function(n) cos(seq_len(n)) / 10))

for (method in krylov_methods) for (p in names(native_problems)) for (m in names(preconditioner_matrices))
  for (r in names(runs)) for (sparse in c(FALSE, TRUE)) local({
    method <- method; p <- p; m <- m; r <- r; sparse <- sparse
    add(sprintf("native/%s/%s/%s/M=%s/%s", method, if (sparse) "sparse" else "dense", p, m, r),
        function() {
          P <- native_problems[[p]]
          M <- preconditioner_matrices[[m]](P$A)
          run <- runs[[r]]
          do.call(native, c(list(method, sparse, P$A, P$b, run$x0(nrow(P$A)), run$reltol, run$maxiter),
                            krylov_extra(method, P$A, M, sparse)))
        })
  })

stationary_parameters <- list(jacobi = list(1, 0.7), gs = list(1L, 2L, 3L), sor = list(1, 0.8, 1.4),
                              ssor = list(1, 0.8, 1.4))
for (method in names(stationary_parameters)) for (p in names(stationary_problems))
  for (k in seq_along(stationary_parameters[[method]])) for (r in names(runs))
    for (sparse in c(FALSE, TRUE)) local({
      method <- method; p <- p; k <- k; r <- r; sparse <- sparse
      parameter <- stationary_parameters[[method]][[k]]
      add(sprintf("native/%s/%s/%s/%s=%s/%s", method, if (sparse) "sparse" else "dense", p,
                  if (method == "gs") "sweep" else "omega", parameter, r),
          function() {
            P <- stationary_problems[[p]]
            run <- runs[[r]]
            native(method, sparse, P$A, P$b, run$x0(nrow(P$A)), run$reltol, run$maxiter, parameter)
          })
    })

# The random restart: x0 is the solution, so it meets the tolerance and is
# replaced by standard-normal draws from R's stream under a fixed seed.
for (method in c(krylov_methods, names(stationary_parameters))) for (p in c("poisson1d", "convdiff"))
  for (sparse in c(FALSE, TRUE)) local({
    method <- method; p <- p; sparse <- sparse
    add(sprintf("native/%s/%s/%s/random-restart", method, if (sparse) "sparse" else "dense", p),
        function() {
          P <- native_problems[[p]]
          x0 <- solve(P$A, P$b)
          extra <- if (method %in% krylov_methods) krylov_extra(method, P$A, diag(nrow(P$A)), sparse)
                   else list(stationary_parameters[[method]][[1]])
          set.seed(20270102)
          value <- do.call(native, c(list(method, sparse, P$A, P$b, x0, 1e-6, 100L), extra))
          value$next_random <- runif(1)
          value
        })
  })

# ---- the front door --------------------------------------------------------

# Preconditioners by name, as objects of preconditioner() (a multigrid of
# both coarsenings with a small coarse size, so that it has several levels),
# as a matrix M and as a function. Objects are built once per problem and
# reused by every method, as a user would.
precond_kinds <- c("none", "jacobi", "gs", "ssor", "ic0", "ilu0", "ilut", "matrix", "function",
                   "amg", "amg-rs", "amg-rs-direct", "amg-jacobi-W", "amg-gs", "amg-chebyshev",
                   "boomeramg")
built <- new.env()
precond_of <- function(kind, p) {
  P <- front_problems[[p]]
  key <- paste(kind, p)
  if (!is.null(built[[key]])) return(built[[key]])
  value <- switch(kind,
    matrix = tridiagonal_part(as.matrix(P$A)) + diag(0.5, nrow(P$A)),
    "function" = {
      d <- diag(P$A)
      function(v) v / d
    },
    amg = preconditioner(P$A, "amg", coarse_size = 20),
    "amg-rs" = preconditioner(P$A, "amg", coarsening = "rs", coarse_size = 20),
    "amg-rs-direct" = preconditioner(P$A, "amg", coarsening = "rs", interpolation = "direct",
                                     coarse_size = 20),
    "amg-jacobi-W" = preconditioner(P$A, "amg", smoother = "jacobi", cycle = "W", coarse_size = 20),
    "amg-gs" = preconditioner(P$A, "amg", smoother = "gauss-seidel", pre = 2, post = 1,
                              coarse_size = 20),
    "amg-chebyshev" = preconditioner(P$A, "amg", smoother = "chebyshev", coarse_size = 20),
    boomeramg = if (Itrovax:::boomeramg_built()) preconditioner(P$A, "boomeramg")
                else stop("built without hypre"),
    kind)
  built[[key]] <- value
  value
}

front <- function(p, method, kind, sparse, ...) {
  P <- front_problems[[p]]
  A <- if (sparse) P$A else as.matrix(P$A)
  pc <- tryCatch(precond_of(kind, p), error = function(e) e)
  if (inherits(pc, "error")) return(list(error = conditionMessage(pc)))
  arguments <- utils::modifyList(list(A = A, b = P$b, method = method, precond = pc, tol = 1e-8, maxiter = 300),
                                 list(...))
  front_record(record(do.call(isolve, arguments)))
}

for (method in krylov_methods) for (p in c("poisson2d", "convdiff2d")) for (kind in precond_kinds)
  for (sparse in c(FALSE, TRUE)) local({
    method <- method; p <- p; kind <- kind; sparse <- sparse
    add(sprintf("isolve/%s/%s/%s/precond=%s", method, if (sparse) "sparse" else "dense", p, kind),
        function() front(p, method, kind, sparse))
  })

# Methods added since the table was first drawn up, on the symmetric
# systems; a build that lacks one records the front door's refusal.
for (method in "minres") for (p in c("poisson2d", "poisson1d"))
  for (kind in c("none", "jacobi", "ssor", "ic0", "matrix", "function", "amg", "amg-rs"))
    for (sparse in c(FALSE, TRUE)) local({
      method <- method; p <- p; kind <- kind; sparse <- sparse
      add(sprintf("isolve/%s/%s/%s/precond=%s", method, if (sparse) "sparse" else "dense", p, kind),
          function() front(p, method, kind, sparse))
    })

stationary_front <- list(jacobi = list(list(), list(omega = 0.8)),
                         gs = list(list(sweep = "forward"), list(sweep = "backward"),
                                   list(sweep = "symmetric")),
                         sor = list(list(), list(omega = 1.5)), ssor = list(list(), list(omega = 1.3)))
for (method in names(stationary_front)) for (p in names(front_problems))
  for (k in seq_along(stationary_front[[method]])) for (sparse in c(FALSE, TRUE)) local({
    method <- method; p <- p; k <- k; sparse <- sparse
    extra <- stationary_front[[method]][[k]]
    add(sprintf("isolve/%s/%s/%s/%s", method, if (sparse) "sparse" else "dense", p,
                if (length(extra)) paste(names(extra), extra, sep = "=") else "default"),
        function() do.call(front, c(list(p, method, "none", sparse), extra)))
  })

# The front door's other paths: several right-hand sides, a start x0, an
# absolute tolerance, a short iteration limit, GMRES from the left and with a
# short restart, the automatic choice, Chebyshev with given bounds, and a
# matrix-free A.
for (p in names(front_problems)) for (sparse in c(FALSE, TRUE)) local({
  p <- p; sparse <- sparse
  P <- front_problems[[p]]
  storage <- if (sparse) "sparse" else "dense"
  n <- nrow(P$A)
  methods <- if (P$symmetric) c("cg", "cheby", "gmres", "qmr") else c("bicgstab", "gmres", "qmr", "bicg")
  two <- cbind(P$b, rev(P$b))
  x0 <- cos(seq_len(n))
  for (method in methods) local({
    method <- method
    add(sprintf("isolve/%s/%s/%s/two-rhs", method, storage, p),
        function() front(p, method, "jacobi", sparse, b = two))
    add(sprintf("isolve/%s/%s/%s/x0", method, storage, p),
        function() front(p, method, "ilu0", sparse, x0 = x0))
    add(sprintf("isolve/%s/%s/%s/atol", method, storage, p),
        function() front(p, method, "none", sparse, atol = 1e-3))
    add(sprintf("isolve/%s/%s/%s/maxiter=4", method, storage, p),
        function() front(p, method, "amg", sparse, maxiter = 4))
  })
  add(sprintf("isolve/gmres/%s/%s/left", storage, p), function() {
    old <- options(Itrovax.gmres_side = "left")
    on.exit(options(old))
    front(p, "gmres", "ilu0", sparse)
  })
  add(sprintf("isolve/gmres/%s/%s/restart=4", storage, p),
      function() front(p, "gmres", "jacobi", sparse, restart = 4))
  add(sprintf("isolve/auto/%s/%s", storage, p), function() front(p, "auto", "none", sparse))
  if (P$symmetric)
    add(sprintf("isolve/cheby/%s/%s/bounds", storage, p),
        function() front(p, "cheby", "none", sparse, bounds = c(0.05, 8.2)))
  add(sprintf("isolve/cgs/%s/%s/matrix-free", storage, p), function() {
    A <- P$A
    front_record(record(isolve(function(x) as.numeric(A %*% x), P$b, "cgs", n = n, tol = 1e-8,
                               maxiter = 300)))
  })
})

# The same answers on 1, 2 and 3 threads, on a system large enough that the
# kernels split it (a 2D Poisson of 130 x 130).
big <- grid2d_sparse(130)
for (threads in c(1L, 3L)) for (method in c("cg", "bicgstab", "gmres", "sor")) for (kind in c("none", "amg"))
  local({
    threads <- threads; method <- method; kind <- kind
    if (method == "sor" && kind != "none") return()
    add(sprintf("isolve/%s/sparse/poisson2d-130/precond=%s/threads=%d", method, kind, threads),
        function() {
          pc <- if (kind == "amg") preconditioner(big, "amg", threads = threads) else "none"
          front_record(record(isolve(big, sin(seq_len(nrow(big))), method, precond = pc, tol = 1e-8,
                                     maxiter = 400, threads = threads)))
        })
  })

# ---- run, save, compare ----------------------------------------------------

labels <- names(cases)
if (!is.null(only)) labels <- grep(only, labels, value = TRUE)
if (list_only) {
  writeLines(labels)
  quit(status = 0)
}
started <- proc.time()[["elapsed"]]
results <- lapply(stats::setNames(labels, labels), function(label) record(cases[[label]]()))
cat(sprintf("%d cases in %.1f s\n", length(results), proc.time()[["elapsed"]] - started))
errors <- sum(vapply(results, function(r) !is.null(r[["error"]]), logical(1)))
cat(sprintf("%d of them end in an R error (recorded as their text)\n", errors))

if (!is.null(save_file)) {
  saveRDS(list(version = as.character(utils::packageVersion("Itrovax")), results = results), save_file)
  cat("saved to", save_file, "\n")
}

if (!is.null(check_file)) {
  saved <- readRDS(check_file)$results
  if (!is.null(only)) saved <- saved[grep(only, names(saved), value = TRUE)]
  missing <- setdiff(names(saved), names(results))
  new <- setdiff(names(results), names(saved))
  differ <- character()
  for (label in intersect(names(saved), names(results))) {
    a <- saved[[label]]
    b <- results[[label]]
    if (identical(a, b)) next
    fields <- union(names(a), names(b))
    fields <- fields[!vapply(fields, function(f) identical(a[[f]], b[[f]]), logical(1))]
    detail <- vapply(fields, function(f) {
      if (is.numeric(a[[f]]) && is.numeric(b[[f]]) && length(a[[f]]) == length(b[[f]]))
        sprintf("%s (max |diff| %.3g)", f, max(abs(as.numeric(a[[f]]) - as.numeric(b[[f]]))))
      else f
    }, character(1))
    differ <- c(differ, sprintf("%s: %s", label, paste(detail, collapse = ", ")))
  }
  if (length(differ)) cat("not identical:\n", paste0("  ", differ, "\n"), sep = "")
  if (length(missing)) cat("in the saved table only:\n", paste0("  ", missing, "\n"), sep = "")
  if (length(new)) cat("new cases, not compared:\n", paste0("  ", new, "\n"), sep = "")
  cat(sprintf("%d cases compared: %d identical, %d not identical, %d missing\n",
              length(intersect(names(saved), names(results))),
              length(intersect(names(saved), names(results))) - length(differ), length(differ),
              length(missing)))
  if (length(differ) || length(missing)) quit(status = 1)
}
