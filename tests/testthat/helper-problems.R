# The problems every solver is checked on, the solvers as rows of a table,
# the cases that cross them with the storage (dense or sparse), the front
# door's table of methods and the problems they suit, and small utilities.
suppressPackageStartupMessages(library(Matrix))

poisson1d <- function(n) {
  A <- diag(2, n)
  A[cbind(1:(n - 1), 2:n)] <- -1
  A[cbind(2:n, 1:(n - 1))] <- -1
  A
}

# kron(I, Tx) + kron(Ty, I) on an m x m grid, for tridiagonal Tx and Ty
# given as (subdiagonal, diagonal, superdiagonal).
grid2d_sparse <- function(m, x = c(-1, 2, -1), y = x) {
  band <- function(t) Matrix::bandSparse(m, k = c(-1, 0, 1),
                                         diagonals = list(rep(t[1], m - 1), rep(t[2], m), rep(t[3], m - 1)))
  I <- Matrix::Diagonal(m)
  methods::as(kronecker(I, band(x)) + kronecker(band(y), I), "generalMatrix")
}

poisson2d_sparse <- function(m) grid2d_sparse(m)

# A nonsymmetric, diagonally dominant matrix (convection-diffusion in 1D).
convdiff1d <- function(n, peclet = 0.5) {
  A <- diag(2, n)
  A[cbind(1:(n - 1), 2:n)] <- -1 + peclet
  A[cbind(2:n, 1:(n - 1))] <- -1 - peclet
  A
}

# A nonsymmetric 2D convection-diffusion matrix on an m x m grid.
convdiff2d_sparse <- function(m, beta = 0.3) grid2d_sparse(m, c(-1 - beta, 2 + beta, -1))

random_spd <- function(n, seed = 1) {
  set.seed(seed)
  Q <- qr.Q(qr(matrix(rnorm(n * n), n)))
  Q %*% diag(seq(1, 10, length.out = n)) %*% t(Q)
}

random_nonsymmetric <- function(n, seed = 2) {
  set.seed(seed)
  diag(n, n) + matrix(rnorm(n * n), n)
}

# The problem table: name, A, b and the properties that decide which solvers
# apply (SPD, diagonally dominant, symmetric).
problems <- list(
  list(name = "poisson1d", A = poisson1d(12), b = sin(1:12), spd = TRUE, dd = TRUE, sym = TRUE),
  list(name = "spd_dense", A = random_spd(8), b = as.double(1:8), spd = TRUE, dd = FALSE, sym = TRUE),
  list(name = "convdiff", A = convdiff1d(15), b = cos(1:15), spd = FALSE, dd = TRUE, sym = FALSE),
  list(name = "random", A = random_nonsymmetric(9), b = sin(1:9), spd = FALSE, dd = FALSE, sym = FALSE)
)

sparse_of <- function(A) methods::as(methods::as(A, "CsparseMatrix"), "generalMatrix")
sparse_rhs <- function(b) Matrix::Matrix(b, ncol = 1, sparse = TRUE)

# Calls a registered entry point with the dense or the sparse form of A, b
# and every matrix argument (M, M1, M2) after the first five.
call_solver <- function(name, A, b, xinit, reltol, maxiter, ..., sparse = FALSE) {
  extra <- list(...)
  if (sparse) {
    A <- sparse_of(A)
    b <- sparse_rhs(b)
    extra <- lapply(extra, function(e) if (is.matrix(e)) sparse_of(e) else e)
    name <- paste0(name, "_sparse")
  }
  do.call(.Call, c(list(paste0("_Itrovax_single_", name), A, b, xinit, reltol, maxiter),
                   extra, list(PACKAGE = "Itrovax")))
}

# Deep copies of the arguments before a call, to prove nothing was written.
snapshot <- function(...) lapply(list(...), function(v) unserialize(serialize(v, NULL)))

# Everything the call writes to the console's error stream (Armadillo's
# warnings), and the call's value.
with_stderr <- function(expr) {
  value <- NULL
  text <- capture.output(value <- expr, type = "message")
  list(value = value, text = text)
}

# The native solvers, each with the parameters the contract tests give it,
# and the problems it applies to.
solvers <- list(
  cg = list(method = "cg", applies = function(p) p$spd),
  cheby = list(method = "cheby", bounds = c(0.1, 4), applies = function(p) p$spd),
  gmres = list(method = "gmres", restart = 2L, applies = function(p) TRUE),
  bicg = list(method = "bicg", applies = function(p) TRUE),
  cgs = list(method = "cgs", applies = function(p) TRUE),
  bicgstab = list(method = "bicgstab", applies = function(p) TRUE),
  qmr = list(method = "qmr", applies = function(p) TRUE),
  jacobi = list(method = "jacobi", param = 1, applies = function(p) p$dd),
  gs = list(method = "gs", param = 1L, applies = function(p) p$spd || p$dd),
  sor = list(method = "sor", param = 1.4, applies = function(p) p$spd || p$dd),
  ssor = list(method = "ssor", param = 1.3, applies = function(p) p$spd || p$dd)
)
for (name in names(solvers)) {
  solvers[[name]]$name <- name
  solvers[[name]]$stationary <- solvers[[name]]$method %in% c("jacobi", "gs", "sor", "ssor")
}
krylov_solvers <- Filter(function(s) !s$stationary, solvers)
stationary_solvers <- Filter(function(s) s$stationary, solvers)

# A solver row with some of its parameters replaced.
with_params <- function(solver, ...) utils::modifyList(solver, list(...))

# The small system each solver's contract cases run on: 1D Poisson for the
# symmetric methods and the stationary ones, 1D convection-diffusion for
# the nonsymmetric Krylov methods.
contract_matrix <- function(solver, n)
  if (solver$method %in% c("gmres", "bicg", "cgs", "bicgstab", "qmr")) convdiff1d(n) else poisson1d(n)

# Runs QMR dense (M split inside) or sparse (M1, M2 given; M is a 1 x 1
# placeholder, since the sparse variant never reads it).
run_qmr <- function(A, b, xinit, reltol, maxiter, M, sparse, M1 = NULL, M2 = NULL) {
  if (!sparse) return(call_solver("qmr", A, b, xinit, reltol, maxiter, M))
  if (is.null(M1)) { f <- lu_split(M); M1 <- f$M1; M2 <- f$M2 }
  call_solver("qmr", A, b, xinit, reltol, maxiter, matrix(7), M1, M2, sparse = TRUE)
}

# Runs a solver row: the Krylov methods with M (QMR's sparse variant with the
# LU factors of M), the stationary ones with omega or the sweep.
run_solver <- function(solver, A, b, xinit, reltol, maxiter, M = diag(nrow(A)), sparse = FALSE) {
  maxiter <- as.integer(maxiter)
  switch(solver$method,
    qmr = run_qmr(A, b, xinit, reltol, maxiter, M, sparse),
    cheby = call_solver("cheby", A, b, xinit, reltol, maxiter, M, solver$bounds[2], solver$bounds[1],
                        sparse = sparse),
    gmres = call_solver("gmres", A, b, xinit, reltol, maxiter, M, as.integer(solver$restart), sparse = sparse),
    jacobi = , gs = , sor = , ssor = call_solver(solver$method, A, b, xinit, reltol, maxiter, solver$param,
                                                 sparse = sparse),
    call_solver(solver$method, A, b, xinit, reltol, maxiter, M, sparse = sparse))
}

storage <- function(sparse) if (sparse) "sparse" else "dense"

# The spectral interval of M^{-1} A for SPD A and M.
spectrum <- function(A, M) range(Re(eigen(solve(M, A), only.values = TRUE)$values))

# A row-permuted convection-diffusion matrix: its LU, and that of the
# preconditioner built like it, need row interchanges, so M1 = P L is not
# triangular.
permuted <- diag(12)[c(2:12, 1), ]
pivoted <- list(name = "pivoted", A = permuted %*% convdiff1d(12), b = cos(1:12),
                spd = FALSE, dd = FALSE, sym = FALSE, M = permuted %*% (convdiff1d(12) + diag(0.3, 12)))

# The table of cases every solver is checked on against its reference:
# problem x solver x preconditioner (and method parameters), each run dense
# and sparse. A case holds the call (solver row, A, b, xinit, reltol,
# maxiter, M) and what it is checked for: x against solve() (x_tol), x
# against the reference (ref_tol), the true residual (residual_tol), dense
# against sparse (sparse_tol), a first cycle that converges (iter0).
solver_cases <- function() {
  cases <- list()
  add <- function(label, solver, p, M, xinit = rep(0, nrow(p$A)), reltol, maxiter, b = p$b, ...)
    cases[[length(cases) + 1L]] <<- c(list(label = label, solver = solver, A = p$A, b = b, xinit = xinit,
                                         reltol = reltol, maxiter = maxiter, M = M), list(...))
  # identity, diagonal and a general preconditioner for each problem
  three_M <- function(A, third) list(diag(nrow(A)), diag(diag(A)), third)
  for (p in problems) {
    n <- nrow(p$A)
    L <- p$A * lower.tri(p$A, diag = TRUE)
    if (solvers$cg$applies(p)) {
      Ms <- three_M(p$A, L %*% t(L))
      for (k in 1:3) {
        add(sprintf("%s/cg/M%d", p$name, k), solvers$cg, p, Ms[[k]], reltol = 1e-10, maxiter = 50, x_tol = 1e-8)
        # exact bounds, and an interval wider than the spectrum
        ev <- spectrum(p$A, Ms[[k]])
        for (bounds in list(ev, c(0.8 * ev[1], 1.3 * ev[2])))
          add(sprintf("%s/cheby/M%d/%s", p$name, k, format(bounds[1])), with_params(solvers$cheby, bounds = bounds),
              p, Ms[[k]], reltol = 1e-10, maxiter = 2000, x_tol = 1e-8, sparse_tol = 1e-12)
      }
    }
    Ms <- three_M(p$A, L + diag(n))
    for (k in 1:3) for (restart in c(1, 3, n, n + 4))
      add(sprintf("%s/gmres/M%d/restart %d", p$name, k, restart), with_params(solvers$gmres, restart = restart),
          p, Ms[[k]], reltol = 1e-10, maxiter = 2000, x_tol = 1e-7, ref_tol = 1e-10, sparse_tol = 1e-12,
          iter0 = restart >= n)
    # b scaled down makes the absolute half-step test of BiCGSTAB fire first
    Ms <- three_M(p$A, L)
    for (scale in c(1, 1e-6)) for (k in 1:3) for (method in c("bicg", "cgs", "bicgstab")) {
      # CGS squares the residual polynomial: with the triangular M its
      # residual on poisson1d peaks near 1e4 and rounding grows past 1e-10
      if (method == "cgs" && p$name == "poisson1d" && k == 3) next
      # relative for the residual tests, absolute for the half step
      add(sprintf("%s/%s/M%d/b*%g", p$name, method, k, scale), solvers[[method]], p, Ms[[k]],
          xinit = scale * rep(0.1, n), b = scale * p$b, reltol = 1e-9, maxiter = 60, ref_tol = 1e-10,
          residual_tol = 2e-9 * max(1, norm2(scale * p$b)))
    }
    for (k in 1:2)
      add(sprintf("%s/qmr/M%d", p$name, k), solvers$qmr, p, Ms[[k]], reltol = 1e-10, maxiter = 60, x_tol = 1e-8)
    for (s in stationary_solvers) if (s$applies(p)) {
      params <- switch(s$method, jacobi = c(1, 0.7), gs = 1:3, sor = c(1.4, 0.8), ssor = 1.3)
      for (param in params)
        add(sprintf("%s/%s/%s", p$name, s$method, format(param)), with_params(s, param = param), p, NULL,
            xinit = cos(seq_len(n)), reltol = 1e-9, maxiter = 5000, x_tol = 1e-6, converged_tol = 1e-9)
    }
  }
  add("pivoted/qmr", solvers$qmr, pivoted, pivoted$M, reltol = 1e-10, maxiter = 60, x_tol = 1e-8)
  cases
}

run_case <- function(case, sparse)
  run_solver(case$solver, case$A, case$b, case$xinit, case$reltol, case$maxiter, case$M, sparse = sparse)

## The front door's table: each method of isolve() on a problem it suits

# Whether a method's native solvers are part of this build.
has_solver <- function(method) {
  routines <- names(getDLLRegisteredRoutines("Itrovax")$.Call)
  all(paste0("_Itrovax_single_", method, c("", "_sparse")) %in% routines)
}

skip_without <- function(method) {
  skip_if_not(has_solver(method), paste("the", method, "solvers are not built in"))
}

# SPD (2D Poisson, 36 unknowns), nonsymmetric (1D convection-diffusion) and
# strictly diagonally dominant nonsymmetric systems.
spd_problem <- list(A = as.matrix(poisson2d_sparse(6)), b = sin(1:36))
nonsym_problem <- list(A = convdiff1d(20, peclet = 0.8), b = cos(1:20))
dd_problem <- list(A = convdiff1d(20) + diag(1, 20), b = cos(1:20))

# The problem each method suits, and the settings isolve() gets for it.
method_cases <- list(
  list(method = "cg", problem = spd_problem),
  list(method = "cheby", problem = spd_problem),
  list(method = "bicg", problem = nonsym_problem),
  list(method = "cgs", problem = nonsym_problem),
  list(method = "bicgstab", problem = nonsym_problem),
  list(method = "gmres", problem = nonsym_problem, args = list(restart = 10)),
  list(method = "qmr", problem = nonsym_problem),
  list(method = "jacobi", problem = dd_problem, args = list(omega = 0.9)),
  list(method = "gs", problem = dd_problem, args = list(sweep = "forward")),
  list(method = "gs", problem = dd_problem, args = list(sweep = "backward")),
  list(method = "gs", problem = dd_problem, args = list(sweep = "symmetric")),
  list(method = "sor", problem = dd_problem, args = list(omega = 1.1)),
  list(method = "ssor", problem = dd_problem, args = list(omega = 1.1))
)

case_label <- function(case, sparse) {
  paste(c(case$method, unlist(case$args), storage(sparse)), collapse = "/")
}

as_input <- function(A, sparse) if (sparse) sparse_of(A) else A

# What isolve() reports of a native run from x0 = 0 that converged: the
# iterations performed (the native count starts from 0; GMRES counts its
# inner steps, which the generic entry point reports) and the history of
# the residual at the start of each iteration, ending with the true
# residual of x.
front_door_view <- function(method, native, true_residual) {
  errors <- as.numeric(native$errors)
  if (method %in% c("jacobi", "gs", "sor", "ssor"))
    return(list(iter = length(errors), history = c(1, head(errors, -1), true_residual)))
  if (method == "gmres")
    return(list(iter = native$steps,
                history = c(native$estimates[seq_len(native$steps)], true_residual)))
  list(iter = native$iter + 1L, history = c(errors, true_residual))
}

# GMRES(restart) with the preconditioner matrix M through the generic entry
# point, whose list adds the work done ("steps", "cycles") and the estimate
# of every step to the native one; preconditioned from the right, as
# isolve() does by default.
call_generic_gmres <- function(A, b, xinit, reltol, maxiter, M, restart, sparse = FALSE,
                               side = "right") {
  A <- as_input(A, sparse)
  pre <- Itrovax:::krylov_preconditioner(if (sparse) sparse_of(M) else M, A, "gmres")
  Itrovax:::solve_krylov("gmres", A, b, xinit, reltol, maxiter, pre$pointer,
                         list(restart = restart, side = side))
}
