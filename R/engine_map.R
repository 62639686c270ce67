# The engine's map of isolve()'s names to PETSc's: the options of each
# method and preconditioner.

# One row per method of isolve(): PETSc's KSP type and the side of the
# preconditioner where PETSc can monitor the unpreconditioned residual;
# for the stationary methods, the Richardson preconditioner that is their
# splitting, as a function of omega and sweep; and the method's further
# options (extras), a function of the job's parameters. A KSP type of NA
# marks a method without a faithful counterpart, with the reason.
engine_methods <- list(
  cg = list(ksp = "cg", side = "left"),
  bicg = list(ksp = "bicg", side = "left"),
  cgs = list(ksp = "cgs", side = "right"),
  bicgstab = list(ksp = "bcgs", side = "right"),
  cheby = list(ksp = "chebyshev", side = "left", extras = function(p) {
    if (is.null(p$bounds)) c("-ksp_chebyshev_esteig 0.5,0,0,1.1", "-ksp_chebyshev_esteig_steps 50")
    else paste0("-ksp_chebyshev_eigenvalues ", num(p$bounds[1L]), ",", num(p$bounds[2L]))
  }),
  gmres = list(ksp = "gmres", side = "right",
               extras = function(p) paste("-ksp_gmres_restart", p$restart)),
  qmr = list(ksp = NA_character_, why = "PETSc has no QMR"),
  # PETSc 3.18's MINRES measures the residual in the M^{-1}-norm only (left
  # preconditioning), as the local one does; the driver's restarts and the
  # certificate of the front door then hold ||b - A x|| to tol
  minres = list(ksp = "minres", side = "left", extras = function(p) "-ksp_norm_type preconditioned"),
  `minres-qlp` = list(ksp = NA_character_, why = "PETSc has no MINRES-QLP"),
  # an m x n job of its own (engine_least_squares.R)
  lsqr = list(ksp = "lsqr", side = "left"),
  lsmr = list(ksp = NA_character_, why = "PETSc has no LSMR; \"lsqr\" runs as its KSPLSQR"),
  idrs = list(ksp = NA_character_,
              why = "PETSc has no IDR(s); BiCGstab(L) (KSPBCGSL) is another method"),
  # damped Jacobi: x + omega D^{-1} (b - A x)
  jacobi = list(ksp = "richardson", side = "left", splitting = function(omega, sweep)
    c("-pc_type jacobi", paste("-ksp_richardson_scale", num(omega)))),
  gs = list(ksp = "richardson", side = "left", splitting = function(omega, sweep)
    c("-pc_type sor", "-pc_sor_omega 1", paste0("-pc_sor_local_", sweep))),
  sor = list(ksp = "richardson", side = "left", splitting = function(omega, sweep)
    c("-pc_type sor", paste("-pc_sor_omega", num(omega)), "-pc_sor_local_forward")),
  ssor = list(ksp = "richardson", side = "left", splitting = function(omega, sweep)
    c("-pc_type sor", paste("-pc_sor_omega", num(omega)), "-pc_sor_local_symmetric")))

# the local BoomerAMG's defaults: PETSc's own would smooth by symmetric SOR
# both ways and keep every interpolation entry
boomeramg_options <- c("-pc_type hypre", "-pc_hypre_type boomeramg", "-pc_hypre_boomeramg_P_max 4",
                       "-pc_hypre_boomeramg_strong_threshold 0.25",
                       "-pc_hypre_boomeramg_coarsen_type Falgout",
                       "-pc_hypre_boomeramg_interp_type classical",
                       "-pc_hypre_boomeramg_relax_type_down l1-Gauss-Seidel",
                       "-pc_hypre_boomeramg_relax_type_up backward-l1-Gauss-Seidel",
                       "-pc_hypre_boomeramg_relax_type_coarse Gaussian-elimination")

# The local smoothed aggregation's defaults in gamg's terms: one smoothing
# of the tentative prolongator, the strength |a_ij| > 0.08 sqrt(a_ii a_jj)
# halved on each coarser level, levels of at most 3,000 rows solved
# directly, and Chebyshev-accelerated Jacobi sweeps.
amg_symmetric <- c("-pc_type gamg", "-pc_gamg_type agg", "-pc_gamg_agg_nsmooths 1",
                   "-pc_gamg_threshold 0.08", "-pc_gamg_threshold_scale 0.5",
                   "-pc_gamg_coarse_eq_limit 3000", "-mg_levels_ksp_type chebyshev",
                   "-mg_levels_pc_type jacobi")

amg_nonsymmetric <- c("-pc_type gamg", "-pc_gamg_type agg", "-pc_gamg_agg_nsmooths 0",
                      "-pc_gamg_sym_graph true", "-pc_gamg_threshold 0.08",
                      "-pc_gamg_coarse_eq_limit 3000", "-mg_levels_ksp_type richardson",
                      "-mg_levels_pc_type sor")

# One row per preconditioner of the Krylov methods: its PETSc options, and
# whether PETSc's implementation is symmetric (for the methods that need
# M' = M) and applies its transpose (for those that apply M'), the traits
# that the rules of method_traits.R are checked against. Options of NA mark a
# name without a faithful counterpart, with the reason.
engine_preconditioners <- list(
  none = list(options = "-pc_type none", symmetric = TRUE, transposable = TRUE),
  jacobi = list(options = "-pc_type jacobi", symmetric = TRUE, transposable = TRUE),
  gs = list(options = c("-pc_type sor", "-pc_sor_omega 1", "-pc_sor_local_forward"),
            symmetric = FALSE, transposable = FALSE, instead = "use \"ssor\"",
            implementation = "PETSc's SOR sweeps"),
  ssor = list(options = c("-pc_type sor", "-pc_sor_omega 1", "-pc_sor_local_symmetric"),
              symmetric = TRUE, transposable = FALSE, implementation = "PETSc's SOR sweeps"),
  ic0 = list(options = c("-pc_type bjacobi", "-sub_pc_type icc", "-sub_pc_factor_levels 0"),
             symmetric = TRUE, transposable = TRUE),
  ilu0 = list(options = c("-pc_type bjacobi", "-sub_pc_type ilu", "-sub_pc_factor_levels 0"),
              symmetric = TRUE, transposable = TRUE),
  ilut = list(options = NA_character_, why = "which has no threshold ILU"),
  # smoothed aggregation as the local one, on a symmetric A; on a
  # nonsymmetric one, BoomerAMG where PETSc has hypre, else plain aggregation
  # with Gauss-Seidel smoothing, as PETSc advises for such matrices
  amg = list(options = function(structure) {
    if (structure$symmetric) amg_symmetric
    else if (structure$hypre) boomeramg_options
    else amg_nonsymmetric
  }, route = function(structure) {
    if (structure$symmetric) "gamg: smoothed aggregation, Chebyshev/Jacobi smoothing"
    else if (structure$hypre) "hypre BoomerAMG (A not symmetric)"
    else "gamg: plain aggregation, SOR smoothing (A not symmetric)"
  }, symmetric = TRUE, transposable = TRUE),
  # the local BoomerAMG's defaults: PETSc's own would smooth by symmetric SOR
  # both ways and keep every interpolation entry
  boomeramg = list(options = boomeramg_options, symmetric = TRUE, transposable = TRUE))

# The names of a table that have a counterpart in PETSc.
mapped_names <- function(table, field) {
  names(table)[!vapply(table, function(row) !is.function(row[[field]]) && is.na(row[[field]][1L]),
                       logical(1))]
}

# The preconditioner's row, checked against the method's needs.
engine_preconditioner <- function(method, precond) {
  if (!is.character(precond))
    fail("the MPI engine takes 'precond' by name, one of ",
         quoted(mapped_names(engine_preconditioners, "options")),
         "; a matrix, a function or a built preconditioner cannot be sent to PETSc")
  precond <- check_choice(precond, names(engine_preconditioners), "precond")
  row <- engine_preconditioners[[precond]]
  if (!is.function(row$options) && is.na(row$options[1L]))
    fail("precond \"", precond, "\" has no faithful counterpart in PETSc (", row$why,
         "); the MPI engine offers ", quoted(mapped_names(engine_preconditioners, "options")))
  if (method %in% transpose_methods && !row$transposable)
    fail("method \"", method, "\" applies the transpose of the preconditioner, which ",
         row$implementation, " (precond \"", precond, "\") do not provide")
  if (method %in% symmetric_methods && !row$symmetric)
    fail("method \"", method, "\" needs a symmetric preconditioner; precond \"", precond,
         "\" is not symmetric (", row$instead, ")")
  c(row, name = precond)
}

# The map's row of a method, or an error naming what the engine offers.
engine_method <- function(method) {
  entry <- engine_methods[[method]]
  if (is.null(entry)) entry <- list(ksp = NA_character_, why = "the MPI engine does not map it")
  if (is.na(entry$ksp))
    fail("method \"", method, "\" has no counterpart in PETSc (", entry$why, "); the MPI ",
         "engine offers ", quoted(mapped_names(engine_methods, "ksp")))
  entry
}

# The PETSc options of one solve, in the order they are written.
# structure: whether A is symmetric, and whether PETSc has hypre.
engine_options <- function(method, precond, tol, atol, maxiter, omega, sweep, restart, bounds,
                           structure = list(symmetric = TRUE, hypre = TRUE)) {
  entry <- engine_method(method)
  stationary <- method %in% stationary_methods
  if (stationary && !identical(precond, "none"))
    fail("'precond' applies to the Krylov methods only; method \"", method, "\" takes none")
  pc <- if (stationary) list(options = entry$splitting(omega, sweep), name = "none")
        else engine_preconditioner(method, precond)
  ksp <- c(paste("-ksp_type", entry$ksp), paste("-ksp_pc_side", entry$side),
           "-ksp_norm_type unpreconditioned",
           # PETSc's divergence test off: the driver applies the local one
           "-ksp_divtol 1e100",
           sprintf("-ksp_max_it %.0f",
                   if (method %in% cycle_methods) as.double(maxiter) * restart else maxiter))
  extra <- if (!is.null(entry$extras)) entry$extras(list(restart = restart, bounds = bounds))
  options <- if (is.function(pc$options)) pc$options(structure) else pc$options
  route <- paste(entry$ksp, "+", if (is.function(pc$route)) pc$route(structure)
                                 else sub("-pc_type ", "", options[1L], fixed = TRUE))
  list(options = c(ksp, extra, options, paste("-itrovax_tol", num(tol)),
                   paste("-itrovax_atol", num(atol))),
       precond = pc$name, route = route)
}

# A double written so that it reads back exactly.
num <- function(x) sprintf("%.17g", x)
