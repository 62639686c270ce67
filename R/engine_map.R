# The engine's map of isolve()'s names to PETSc's: the options of each
# method and preconditioner.

# Our names and PETSc's: the method with the side of its preconditioner
# where PETSc can monitor the unpreconditioned residual, and the
# preconditioners. NA marks a name with no faithful counterpart.
engine_methods <- list(
  cg = list(ksp = "cg", side = "left"),
  bicg = list(ksp = "bicg", side = "left"),
  cgs = list(ksp = "cgs", side = "right"),
  bicgstab = list(ksp = "bcgs", side = "right"),
  cheby = list(ksp = "chebyshev", side = "left"),
  gmres = list(ksp = "gmres", side = "right"),
  qmr = list(ksp = NA_character_, why = "PETSc has no QMR"),
  jacobi = list(ksp = "richardson", side = "left"),
  gs = list(ksp = "richardson", side = "left"),
  sor = list(ksp = "richardson", side = "left"),
  ssor = list(ksp = "richardson", side = "left"))

engine_preconditioners <- list(
  none = "-pc_type none",
  jacobi = "-pc_type jacobi",
  gs = c("-pc_type sor", "-pc_sor_omega 1", "-pc_sor_local_forward"),
  ssor = c("-pc_type sor", "-pc_sor_omega 1", "-pc_sor_local_symmetric"),
  ic0 = c("-pc_type bjacobi", "-sub_pc_type icc", "-sub_pc_factor_levels 0"),
  ilu0 = c("-pc_type bjacobi", "-sub_pc_type ilu", "-sub_pc_factor_levels 0"),
  ilut = NA_character_,
  amg = "-pc_type gamg",
  # the local BoomerAMG's defaults: PETSc's own would smooth by symmetric SOR
  # both ways and keep every interpolation entry
  boomeramg = c("-pc_type hypre", "-pc_hypre_type boomeramg", "-pc_hypre_boomeramg_P_max 4",
                "-pc_hypre_boomeramg_strong_threshold 0.25",
                "-pc_hypre_boomeramg_coarsen_type Falgout",
                "-pc_hypre_boomeramg_interp_type classical",
                "-pc_hypre_boomeramg_relax_type_down l1-Gauss-Seidel",
                "-pc_hypre_boomeramg_relax_type_up backward-l1-Gauss-Seidel",
                "-pc_hypre_boomeramg_relax_type_coarse Gaussian-elimination"))

engine_method_names <- function() names(engine_methods)[!is.na(vapply(engine_methods,
                                                                  `[[`, "", "ksp"))]

engine_precond_names <- function() names(engine_preconditioners)[!is.na(vapply(
  engine_preconditioners, `[`, "", 1L))]

# The PETSc options of one solve, in the order they are written.
engine_options <- function(method, precond, tol, atol, maxiter, omega, sweep, restart, bounds) {
  entry <- engine_methods[[method]]
  if (is.na(entry$ksp))
    fail("method \"", method, "\" has no counterpart in PETSc (", entry$why, "); the MPI ",
         "engine offers ", quoted(engine_method_names()))
  stationary <- method %in% stationary_methods
  if (stationary && !identical(precond, "none"))
    fail("'precond' applies to the Krylov methods only; method \"", method, "\" takes none")
  if (!stationary) {
    if (!is.character(precond))
      fail("the MPI engine takes 'precond' by name, one of ", quoted(engine_precond_names()),
           "; a matrix, a function or a built preconditioner cannot be sent to PETSc")
    precond <- check_choice(precond, names(engine_preconditioners), "precond")
    if (is.na(engine_preconditioners[[precond]][1L]))
      fail("precond \"", precond, "\" has no faithful counterpart in PETSc (which has no ",
           "threshold ILU); the MPI engine offers ", quoted(engine_precond_names()))
    if (method == "bicg" && precond %in% c("gs", "ssor"))
      fail("method \"bicg\" applies the transpose of the preconditioner, which PETSc's SOR ",
           "sweeps (precond \"", precond, "\") do not provide")
    if (method %in% c("cg", "cheby") && precond == "gs")
      fail("method \"", method, "\" needs a symmetric preconditioner; precond \"gs\" is not ",
           "symmetric (use \"ssor\")")
  }
  ksp <- c(paste("-ksp_type", entry$ksp), paste("-ksp_pc_side", entry$side),
           "-ksp_norm_type unpreconditioned",
           # no early stop for a growing residual, which CGS's passes through
           "-ksp_divtol 1e100",
           sprintf("-ksp_max_it %.0f",
                   if (method == "gmres") as.double(maxiter) * restart else maxiter))
  pc <- switch(method,
    jacobi = c("-pc_type jacobi", paste("-ksp_richardson_scale", num(omega))),
    gs = c("-pc_type sor", "-pc_sor_omega 1", paste0("-pc_sor_local_", sweep)),
    sor = c("-pc_type sor", paste("-pc_sor_omega", num(omega)), "-pc_sor_local_forward"),
    ssor = c("-pc_type sor", paste("-pc_sor_omega", num(omega)), "-pc_sor_local_symmetric"),
    engine_preconditioners[[precond]])
  extra <- switch(method,
    gmres = paste("-ksp_gmres_restart", restart),
    cheby = if (is.null(bounds)) c("-ksp_chebyshev_esteig 0.5,0,0,1.1",
                                   "-ksp_chebyshev_esteig_steps 50")
            else paste0("-ksp_chebyshev_eigenvalues ", num(bounds[1L]), ",", num(bounds[2L])),
    NULL)
  list(options = c(ksp, extra, pc, paste("-itrovax_tol", num(tol)),
                   paste("-itrovax_atol", num(atol))),
       precond = if (stationary) "none" else precond)
}

# A double written so that it reads back exactly.
num <- function(x) sprintf("%.17g", x)
