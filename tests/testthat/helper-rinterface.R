# Fixtures of the isolve() tests: one problem per kind of matrix, and the
# test whether a method's native solvers are part of this build.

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
  paste(c(case$method, unlist(case$args), if (sparse) "sparse" else "dense"), collapse = "/")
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
    return(list(iter = native$steps, history = c(errors[seq_len(native$cycles)], true_residual)))
  list(iter = native$iter + 1L, history = c(errors, true_residual))
}

# GMRES(restart) with the preconditioner matrix M through the generic entry
# point, whose list adds the work done ("steps", "cycles") to the native one.
call_generic_gmres <- function(A, b, xinit, reltol, maxiter, M, restart, sparse = FALSE) {
  A <- as_input(A, sparse)
  pre <- Itrovax:::krylov_preconditioner(if (sparse) sparse_of(M) else M, A, "gmres")
  Itrovax:::solve_krylov("gmres", A, b, xinit, reltol, maxiter, pre$pointer,
                         list(restart = restart))
}
