#' Build a preconditioner once and reuse it across solves
#'
#' Sets up a preconditioner for the matrix \code{A} and returns it as an
#' object that \code{\link{isolve}} applies with any Krylov method, dense or
#' sparse, and to every right-hand side, without setting it up again.
#'
#' @section Which preconditioner suits which matrix:
#' \describe{
#'   \item{\code{"jacobi"}}{the diagonal of \code{A}: cheap, and enough for a
#'     well-conditioned or strongly diagonally dominant matrix.}
#'   \item{\code{"gs"}}{the lower triangle of \code{A} with its diagonal
#'     (forward Gauss-Seidel). Not symmetric, so not for \code{"cg"} or
#'     \code{"cheby"}.}
#'   \item{\code{"ssor"}}{the symmetric SSOR splitting
#'     \eqn{M = (D + \omega L) D^{-1} (D + \omega U) / (\omega (2 - \omega))}
#'     (\code{omega = 1}: symmetric Gauss-Seidel). Symmetric for a symmetric
#'     \code{A}: the Gauss-Seidel-like choice for \code{"cg"} and
#'     \code{"cheby"}.}
#'   \item{\code{"ic0"}}{incomplete Cholesky with no fill, \eqn{L L'} on the
#'     pattern of the lower triangle of a symmetric \code{A}: for symmetric
#'     positive definite matrices with \code{"cg"}. When a pivot is not
#'     positive, the factorisation restarts with a diagonal shift (relative
#'     to the diagonal of \code{A}) that grows until it succeeds; the shift
#'     used is reported.}
#'   \item{\code{"ilu0"}}{incomplete LU with no fill, on the pattern of
#'     \code{A}: for nonsymmetric matrices with \code{"bicgstab"},
#'     \code{"gmres"}, \code{"bicg"}, \code{"cgs"} or \code{"qmr"}. A zero
#'     pivot is an error naming the row.}
#'   \item{\code{"ilut"}}{threshold incomplete LU: entries below
#'     \code{droptol} times the norm of their row are dropped and each row
#'     keeps at most \code{fill * nnz(A) / n + 1} entries in each of L and U.
#'     Stronger than \code{"ilu0"} on hard nonsymmetric matrices, at the
#'     cost of more memory; not symmetric.}
#'   \item{\code{"amg"}}{one cycle of the package's own algebraic multigrid
#'     (smoothed aggregation, or classical coarsening with
#'     \code{coarsening = "rs"}), threaded and giving the same numbers at any
#'     thread count: the strongest choice for matrices from elliptic partial
#'     differential equations (Poisson, diffusion, elasticity-like
#'     operators, in 2D and 3D), whose iteration counts then stay nearly flat
#'     as the grid is refined. Its cycle is symmetric when \code{pre} equals
#'     \code{post}, so it suits \code{"cg"} and \code{"cheby"}; it can be
#'     applied transposed, so \code{"bicg"} and \code{"qmr"} take it too.
#'     On nonsymmetric, convection-dominated matrices it works with
#'     \code{"bicgstab"} or \code{"gmres"}; where the convection is strong,
#'     \code{coarsening = "rs"} keeps the iterations few.}
#'   \item{\code{"boomeramg"}}{one V-cycle of hypre's BoomerAMG (classical
#'     coarsening), on a single process: fewer iterations than \code{"amg"},
#'     especially on convection-diffusion, but a sequential set-up and
#'     cycle, and it starts MPI inside R. It cannot be applied transposed,
#'     so not \code{"bicg"} or \code{"qmr"}.}
#' }
#'
#' @param A the matrix to precondition: a numeric base matrix (converted
#'   once to sparse form for the set-up), a sparse matrix of package
#'   \pkg{Matrix}, or a \code{"simple_triplet_matrix"}.
#' @param type one of \code{"jacobi"}, \code{"gs"}, \code{"ssor"},
#'   \code{"ic0"}, \code{"ilu0"}, \code{"ilut"}, \code{"amg"} or
#'   \code{"boomeramg"}.
#' @param omega the relaxation weight of \code{"ssor"}, in (0, 2); default 1.
#' @param droptol,fill the drop tolerance (default \code{1e-4}) and fill
#'   factor (default 10; \code{Inf} for no limit) of \code{"ilut"}.
#' @param coarsening the coarsening: for \code{"amg"}, \code{"auto"} (the
#'   default: one of the next two, chosen from two measurements of
#'   \code{A}), \code{"aggregation"} (smoothed aggregation),
#'   \code{"classical"} (classical
#'   coarsening: a splitting of the unknowns into C points, kept on the
#'   coarse level, and F points interpolated from them; by default the
#'   threaded HMIS splitting, extended+i interpolation, and the
#'   \code{"l1-gs"} smoother for a nonsymmetric \code{A} or \code{"spai0"}
#'   for a symmetric one) or \code{"rs"} (classical coarsening as it
#'   was first offered: the sequential splitting, classical interpolation
#'   and the \code{"spai0"} smoother); for \code{"boomeramg"},
#'   \code{"falgout"} (the default), \code{"hmis"}, \code{"pmis"},
#'   \code{"ruge-stuben"} or \code{"cljp"}.
#' @param strength the strength threshold. For \code{"amg"}, in [0, 1]. With
#'   aggregation, default 0.08: a connection is strong when
#'   \eqn{a_{ij}^2 > \epsilon^2 |a_{ii} a_{jj}|}, with \eqn{\epsilon} halved
#'   on each coarser level; rows with no strong connection are left out of
#'   the coarse levels. With classical coarsening, default 0.25: j
#'   strongly influences i when \eqn{-a_{ij} \ge \theta \max_{k \ne i}
#'   (-a_{ik})}, on every level; a row whose off-diagonal entries sum in
#'   magnitude to at most a quarter of its diagonal depends on none (a
#'   Jacobi sweep alone reduces its error fourfold), so that a nearly
#'   diagonal level is not coarsened. On 3D Poisson, 0.5 (the value
#'   published for 3D stencils) gave the operator complexity of 0.25
#'   (4.69 against 4.71 at 64^3), so 0.25 stays the default; the
#'   complexity of 3D problems is what \code{aggressive} lowers. For
#'   \code{"boomeramg"}, default 0.25: a connection is strong when it is at
#'   least this fraction of the largest in its row; about 0.5 suits 3D
#'   problems.
#' @param smoother the smoother. For \code{"amg"}: \code{"spai0"} (the
#'   default, the diagonal that minimises the Frobenius norm of
#'   \eqn{I - M^{-1} A}), \code{"jacobi"} (damped by 2/3),
#'   \code{"gauss-seidel"} (Gauss-Seidel within blocks of 4,096 rows,
#'   forward before and backward after the coarse correction) or
#'   \code{"chebyshev"} (a polynomial of degree \code{degree} in
#'   \eqn{D^{-1} A} on an interval from a power iteration: for symmetric
#'   matrices; on nonsymmetric ones, whose eigenvalues may be complex, it
#'   smooths poorly), \code{"l1-jacobi"} (Jacobi scaled by the l1 norms of
#'   the rows, \eqn{1 / \sum_j |a_{ij}|}) or \code{"l1-gs"} (the
#'   \code{"gauss-seidel"} sweeps with each diagonal entry increased by the
#'   l1 norm of its row outside its block; the default of
#'   \code{coarsening = "classical"} for a nonsymmetric \code{A}). The l1
#'   smoothers converge on any symmetric positive definite matrix without a
#'   weight. With classical coarsening at 4 threads, on strong upwind
#'   convection (1000 x 1000, BiCGSTAB) \code{"l1-gs"} took 6 iterations
#'   and \code{"spai0"} 10; on anisotropy \eqn{10^{-3}} (1000 x 1000, CG)
#'   both took 8, and on jumping coefficients (1024 x 1024) 9 and 10, with
#'   a solve phase a third and a fifth shorter for \code{"spai0"}, whose
#'   sweep has no order within a block. Measured with
#'   aggregation on upwind convection-diffusion 200 x 200 (cell Péclet
#'   0.1, 1 and 10, BiCGSTAB, tol 1e-8), \code{"gauss-seidel"} took 6, 7
#'   and 5 iterations against \code{"spai0"}'s 7, 9 and 10, and on 2D
#'   Poisson (CG) 10 against 12. For \code{"boomeramg"}: \code{"hybrid-gs"} (the
#'   default), \code{"symmetric-gs"}, \code{"l1-gs"}, \code{"jacobi"},
#'   \code{"chebyshev"}, or \code{"forward-gs"} (not symmetric: not for
#'   \code{"cg"}).
#' @param pre,post the smoothing sweeps of \code{"amg"} before and after the
#'   coarse correction, each from 0 to 20 (not both 0); default 1 and 1.
#' @param degree the degree of the \code{"chebyshev"} smoother of
#'   \code{"amg"}, from 1 to 20; default 3.
#' @param cycle \code{"V"} (the default) or \code{"W"}: the cycle of
#'   \code{"amg"}; a W-cycle visits each coarse level twice. In the same
#'   measurements the W-cycle saved 1 to 2 iterations of 4 to 12, and
#'   every coarse level costs twice as much per cycle.
#' @param coarse_size the largest level of \code{"amg"} solved directly (by
#'   a sparse LU factorisation), from 1 to 50,000; default 3,000. A matrix
#'   of at most this order gets one level, and the preconditioner is then
#'   its direct solve. A level at or below \code{coarse_size} is still
#'   coarsened once more where its LU factors would hold more than a
#'   quarter of the entries of \code{A} (the fill of 3D coarse levels), so
#'   that the coarsest level may be much smaller. The coarsening stops early when a level keeps more
#'   than 80\% of its unknowns (no strong connections at this
#'   \code{strength}: a weakly coupled or nearly diagonal matrix) or at
#'   \code{max_levels}; a coarsest level above \code{coarse_size}, or one
#'   whose LU factors would take more than 4 times the storage of \code{A}
#'   (and more than 16 MB), is then smoothed (2 forward and 2 backward
#'   sweeps of the smoother) rather than factorised, with a warning that
#'   says why. For a nearly diagonal \code{A} that is already an excellent
#'   preconditioner. A hierarchy whose operator complexity exceeds 4 warns
#'   too.
#' @param max_levels the largest number of levels, default 25: for
#'   \code{"amg"} from 1 to 40, for \code{"boomeramg"} from 1 to 100. The
#'   coarsest level of \code{"boomeramg"} is solved by dense Gaussian
#'   elimination, so few levels on a large matrix need much memory: a set-up
#'   that would need more than is available is an error.
#' @param nullspace the near-nullspace of \code{"amg"} with aggregation: a matrix with a row
#'   per row of \code{A} whose columns \eqn{A} maps to nearly zero (the
#'   rigid-body modes of elasticity, say), from 1 to 64 columns; each
#'   aggregate's tentative prolongation is then the Q of a QR factorisation
#'   of its rows. Default \code{NULL}: the constants, one per unknown of a
#'   node. When the constants of the unit-diagonal \eqn{S A S}, \eqn{S =
#'   diag(A)^{-1/2}}, are nearer a null vector than those of \code{A} (in
#'   the Rayleigh quotient of \eqn{S A S}, by a factor 2: unknowns in mixed
#'   units, \eqn{D A D} for a diagonal \eqn{D}), every coarsening works on
#'   \eqn{S A S} and its cycle is carried back to \code{A}, so that the
#'   iterations on \eqn{D A D} are those on \code{A}; a \code{nullspace}
#'   given is then scaled with it, to \eqn{S^{-1} B}. Jumping coefficients
#'   keep the constants of \code{A}.
#' @param block_size the unknowns per node of \code{"amg"} with aggregation, from 1 to 64,
#'   dividing the order of \code{A}; default 1. With several, the unknowns
#'   of a node (consecutive rows) are aggregated together, by the Frobenius
#'   norms of the blocks of \code{A}; for elasticity give the displacement
#'   components of each node in consecutive rows.
#' @param interpolation the interpolation of \code{"amg"} with classical
#'   coarsening: \code{"ext+i"} (extended+i, the default of
#'   \code{"classical"}: an F point interpolates from the C points within
#'   distance two, through its strong F neighbours; truncated by
#'   \code{p_max} and \code{truncation}), \code{"classical"} (the default
#'   of \code{"rs"}: couplings to strong F neighbours are passed on through
#'   their rows to the strong C points) or \code{"direct"} (only the
#'   couplings to C points, scaled to the whole row); with the last two each
#'   row keeps its 4 largest weights, scaled to their sum. For
#'   \code{"boomeramg"}: \code{"classical"} (the default), \code{"ext+i"},
#'   \code{"extended"}, \code{"standard"} or \code{"direct"}; at most 4
#'   entries per row.
#' @param precision the arithmetic of the cycle of \code{"amg"}:
#'   \code{"single"} (the default) or \code{"double"}. With
#'   \code{"single"} the coarse levels' operators, the prolongations and
#'   restrictions and the smoothers' data are stored in single precision
#'   and the cycle runs on single-precision vectors; the finest level's
#'   \code{A} and the direct solve of the coarsest level stay in double,
#'   and so do the Krylov method, its residuals and the certificate, so
#'   the tolerance reached is the same. Measured on the eight problems of
#'   \code{bench/amg.R} (10^6 unknowns, 4 * 10^6 for 2D Poisson 2000^2;
#'   tol 1e-10, one thread): the same iterations on every one, tol 1e-10
#'   reached on every one, the preconditioner's memory 0.75 to 0.86 times
#'   that of \code{"double"} and the solve 0.85 to 0.91 times as long. A
#'   solve of several columns at once runs either cycle on all columns in
#'   one pass over each level, each column to the bits of its solve alone.
#'   \code{"double"} gives the cycle of earlier versions, bit for bit; it
#'   suits a preconditioner whose cycle must itself be accurate beyond
#'   about 1e-7 (applied on its own, outside a Krylov method), and a hierarchy
#'   of one level is a direct solve in double either way.
#' @param sweeps the smoothing sweeps per level of \code{"boomeramg"}, from
#'   1 (the default) to 20.
#' @param aggressive the number of finest levels coarsened aggressively,
#'   from 0 (the default) to 10. For \code{"boomeramg"}: 1 gives a cheaper
#'   set-up and a hierarchy of about half the memory, for about twice the
#'   iterations. For \code{"amg"} with classical coarsening (asked for, or
#'   chosen by \code{"auto"}): the C points of the level's splitting are
#'   split again, by the same \code{splitting}, over the graph that joins
#'   two of them when one or two strong couplings lead from one to the
#'   other, and only the C points of that second splitting stay coarse;
#'   the interpolation is two-stage, \eqn{P = P_1 P_2}, each stage
#'   extended+i, and every row of P is truncated by \code{p_max} and
#'   \code{truncation}. Measured on 3D Poisson 100^3 (CG, tol 1e-8, one
#'   thread): classical coarsening took 3.75 s, 12 iterations, operator
#'   complexity 4.78 and 543 MB; \code{aggressive = 1} 2.74 s, 14
#'   iterations, 2.43 and 314 MB; with \code{splitting = "pmis"} 2.30 s,
#'   19 iterations, 1.40 and 200 MB (aggregation, which \code{"auto"}
#'   picks there: 1.20 s, 14 iterations). In 2D it costs more iterations
#'   than it saves (anisotropy \eqn{10^{-3}}: 8 to 13; a 9-point
#'   Laplacian: 9 to 17), so the default is 0.
#' @param splitting the C/F splitting of \code{"amg"} with
#'   \code{coarsening = "classical"}: \code{"hmis"} (the default),
#'   \code{"pmis"} or \code{"sequential"}. PMIS (De Sterck, Yang and Heys,
#'   2006) picks C points in rounds of independent sets, each point
#'   weighted by the number of points it strongly influences plus a
#'   fraction hashed from its index, so that it is threaded and gives the
#'   same splitting at any thread count; HMIS starts it from the classical
#'   first pass run inside each block of 4,096 rows, which gives a little
#'   more C points and fewer iterations. \code{"sequential"} is the
#'   classical splitting of \code{"rs"}.
#' @param p_max,truncation the truncation of extended+i interpolation: each
#'   row keeps at most \code{p_max} weights (from 1 to 100, default 4), none
#'   of magnitude below \code{truncation} (in [0, 1], default 0) times its
#'   largest, and the kept weights are scaled to the sum of all.
#' @param threads the thread count of the set-up, resolved as for
#'   \code{\link{isolve}}: the set-up of \code{"amg"} is threaded, the
#'   others are sequential; a solve runs at the count of its own call.
#' @return An object of class \code{"isolve_preconditioner"}: a list with
#'   the \code{type}, the order \code{n}, the \code{setup_time} in seconds,
#'   the \code{memory} of the set-up in bytes, the type's own
#'   \code{figures} (\code{fill_ratio} for the incomplete factorisations and
#'   \code{shift} for \code{"ic0"}; \code{levels}, \code{grid_complexity} and
#'   \code{operator_complexity} for \code{"amg"} and \code{"boomeramg"},
#'   and \code{reused_levels} for \code{"amg"}, the levels whose aggregates
#'   the last \code{\link[=update.isolve_preconditioner]{update}} kept, and
#'   \code{single}, 1 when its cycle runs in single precision), the
#'   \code{options} used and \code{setups}, the number of set-ups it has run
#'   (1); for a multigrid, \code{levels} is a data frame of the \code{rows}
#'   and \code{nonzeros} of each level, finest first (\code{NULL} for the
#'   other types). \code{summary()} tabulates all of it. The native set-up
#'   sits behind an external pointer that is freed when the object is
#'   collected, or at once by \code{\link{free_preconditioner}}; an object
#'   restored from a saved session has lost it and must be built again.
#' @details An option that the chosen \code{type} does not read warns that
#'   it is ignored; one that it reads is checked, and an invalid value is an
#'   error.
#'
#'   \code{coarsening = "auto"} measures the skew part of \code{A},
#'   \eqn{\|A - A^T\|_F / \|A + A^T\|_F}, and the share of its off-diagonal
#'   entries that aggregation's strength test (at \eqn{\epsilon = 0.08})
#'   finds weak, in one threaded pass over \code{A} and its transpose. It
#'   takes classical coarsening when the skew part is above 0.15
#'   (convection-dominated matrices) or between 1\% and 90\% of the
#'   entries are weak (anisotropy, jumping coefficients; a matrix with
#'   nearly all its couplings weak is close to its diagonal and needs
#'   little coarsening), and aggregation otherwise, or
#'   whenever \code{nullspace} or \code{block_size} is given. The
#'   \code{figures} of the result report \code{classical} (1 or 0),
#'   \code{skew} and \code{weak_share}, which \code{print()} and
#'   \code{summary()} show as the coarsening chosen and why, e.g.
#'   \code{coarsening classical (auto: skew 0.25 > 0.15)}; the options left
#'   unset take the defaults of the coarsening chosen.
#'
#'   Which multigrid to pick: \code{"amg"} for symmetric positive
#'   definite matrices from diffusion-like problems, with \code{"cg"} (in 3D
#'   as well, where its operator complexity stays near 1.6), and whenever
#'   the set-up must be threaded, reproducible, reused through
#'   \code{update()} or applied transposed. Its default SPAI(0) smoother is
#'   the cheapest per cycle; \code{"gauss-seidel"} and \code{"chebyshev"}
#'   take fewer iterations for a dearer cycle. For strongly nonsymmetric,
#'   convection-dominated matrices, classical coarsening needs far fewer
#'   iterations than aggregation: there use \code{coarsening = "classical"}
#'   (which \code{"auto"} picks) with \code{"bicgstab"} or \code{"gmres"}.
#'   Its set-up is dearer than aggregation's and its coarse levels are
#'   denser, so on diffusion and mild convection aggregation is faster
#'   overall. On a 10^6-unknown upwind problem with mild
#'   convection, aggregation took 15 BiCGSTAB iterations and \code{"rs"}
#'   11; with convection 15 times stronger, aggregation took 173 and
#'   \code{"rs"} 11, about three times faster overall. \code{"boomeramg"} offers
#'   hypre's classical variants.
#'
#'   The defaults of \code{"boomeramg"} were chosen on 2D and 3D Poisson
#'   problems with 10^6 unknowns: classical (Falgout) coarsening and
#'   interpolation give the shortest whole solve in 2D (7 iterations to
#'   tol 1e-8), while in 3D, where they make a dense, expensive hierarchy,
#'   \code{strength = 0.5, coarsening = "hmis", interpolation = "ext+i",
#'   aggressive = 1} is about 25\% faster and takes half the memory.
#'
#'   \code{"boomeramg"} is available where the package was built with hypre
#'   and MPI (configure looks for them; on Debian install
#'   \code{libhypre-dev}, \code{libopenmpi-dev} and \code{openmpi-bin});
#'   elsewhere it is an error and the other types work. It needs MPI, which
#'   it starts as a single process at its first set-up unless it is already
#'   running (an R session started under an MPI launcher keeps its own), and
#'   finalises only when R exits; no other type starts MPI. The start-up is
#'   first tried in a child R process (about 0.6 s, once a session),
#'   so that a start-up that would end the process is an R error instead,
#'   and the environment variables that MPI's start-up sets are removed
#'   again, so that an \code{mpirun} launched from R later still works.
#'   MPI cannot be started in a forked child (\code{parallel::mclapply}):
#'   use \code{"boomeramg"} once in the parent first.
#' @seealso \code{\link{isolve}}
#' @examples
#' m <- 30
#' T <- Matrix::bandSparse(m, k = -1:1, diagonals = list(rep(-1, m - 1), rep(2, m),
#'                                                         rep(-1, m - 1)))
#' A <- kronecker(Matrix::Diagonal(m), T) + kronecker(T, Matrix::Diagonal(m))
#' pc <- preconditioner(A, "ic0")
#' pc
#' # set up once, applied to several right-hand sides and calls
#' fit1 <- isolve(A, rep(1, m^2), "cg", precond = pc, tol = 1e-8)
#' fit2 <- isolve(A, cbind(sin(1:m^2), cos(1:m^2)), "cg", precond = pc, tol = 1e-8)
#' c(fit1$iter, fit2$iter)
#' @export
preconditioner <- function(A, type = "jacobi", omega = 1, droptol = 1e-4, fill = 10,
                           coarsening = NULL, strength = NULL, smoother = NULL, pre = 1,
                           post = 1, degree = 3, cycle = "V", coarse_size = 3000,
                           max_levels = 25, nullspace = NULL, block_size = 1,
                           interpolation = "classical", sweeps = 1,
                           aggressive = 0, splitting = NULL, p_max = 4, truncation = 0,
                           precision = "single", threads = NULL) {
  type <- check_choice(type, precond_types, "type")
  local_threads(resolve_threads(threads))
  hold <- plain_dgc(A)
  A <- check_matrix(A)
  given <- names(match.call())[-1L]
  options <- switch(type,
    ssor = list(omega = check_open_interval(omega, "omega", 0, 2)),
    ilut = list(droptol = check_nonnegative(droptol, "droptol"),
                fill = check_nonnegative(fill, "fill", positive = TRUE)),
    amg = multigrid_options(coarsening, strength, smoother, pre, post, degree, cycle,
                            coarse_size, max_levels, interpolation, nullspace, block_size, nrow(A),
                            given, splitting, p_max, truncation, precision, aggressive),
    boomeramg = list(
      strength = check_open_interval(strength %||% 0.25, "strength", 0, 1, closed = TRUE),
      coarsening = check_choice(coarsening %||% "falgout", boomeramg_coarsenings, "coarsening"),
      interpolation = check_choice(interpolation, boomeramg_interpolations, "interpolation"),
      smoother = check_choice(smoother %||% "hybrid-gs", boomeramg_smoothers, "smoother"),
      sweeps = check_count(sweeps, "sweeps", 1L, 20L),
      max_levels = check_count(max_levels, "max_levels", 1L, 100L),
      aggressive = check_count(aggressive, "aggressive", 0L, 10L)),
    list())
  # the options another type reads are checked by that type, not here
  ignored <- setdiff(given, c("A", "type", "threads", names(options)))
  if (type == "amg" && "interpolation" %in% ignored) {
    warning("argument 'interpolation' is read only with coarsening = \"classical\" or \"rs\"",
            call. = FALSE)
    ignored <- setdiff(ignored, "interpolation")
  }
  warn_arguments(ignored, paste0("type \"", type, "\""))
  if (type %in% diagonal_types) check_diagonal(A, paste0("precond = \"", type, "\""))
  new_preconditioner(type, A, options, hold)
}

# Whether A is a "dgCMatrix" of doubles, which check_matrix() hands on as it
# is: the set-up may then hold A's own slots to know A again at no cost.
plain_dgc <- function(A) isTRUE(class(A) == "dgCMatrix") && is.double(A@x)

precond_types <- c("jacobi", "gs", "ssor", "ic0", "ilu0", "ilut", "amg", "boomeramg")
# the types that divide by the diagonal of A, checked here; the set-up of
# "amg" checks its own diagonal, on threads, as it forms it
diagonal_types <- c("jacobi", "gs", "ssor", "boomeramg")
amg_coarsenings <- c("auto", "aggregation", "classical", "rs")
amg_splittings <- c("hmis", "pmis", "sequential")
amg_interpolations <- c("ext+i", "classical", "direct")
amg_smoothers <- c("spai0", "jacobi", "gauss-seidel", "chebyshev", "l1-jacobi", "l1-gs")
boomeramg_coarsenings <- c("falgout", "hmis", "pmis", "ruge-stuben", "cljp")
boomeramg_interpolations <- c("classical", "ext+i", "extended", "standard", "direct")
boomeramg_smoothers <- c("hybrid-gs", "symmetric-gs", "l1-gs", "jacobi", "chebyshev", "forward-gs")

`%||%` <- function(x, y) if (is.null(x)) y else x

# The options of the native multigrid, each checked against its range: the
# splitting and interpolation of classical coarsening, the near-nullspace
# and nodes of aggregation. The strength and smoother left NULL take the
# defaults of the coarsening, natively. "rs" is classical coarsening with
# the sequential splitting and classical interpolation. given: the names of
# the arguments of the call.
multigrid_options <- function(coarsening, strength, smoother, pre, post, degree, cycle,
                              coarse_size, max_levels, interpolation, nullspace, block_size, n,
                              given, splitting = NULL, p_max = 4, truncation = 0,
                              precision = "single", aggressive = 0) {
  coarsening <- check_choice(coarsening %||% "auto", amg_coarsenings, "coarsening")
  classical <- coarsening %in% c("classical", "rs")
  if (classical && any(c("nullspace", "block_size") %in% given))
    fail("'nullspace' and 'block_size' apply to coarsening = \"aggregation\", not to \"", coarsening, "\"")
  options <- list(
    coarsening = coarsening,
    strength = if (!is.null(strength)) check_open_interval(strength, "strength", 0, 1, closed = TRUE),
    smoother = if (!is.null(smoother)) check_choice(smoother, amg_smoothers, "smoother"),
    pre = check_count(pre, "pre", 0, 20),
    post = check_count(post, "post", 0, 20),
    degree = check_count(degree, "degree", 1, 20),
    cycle = if (is.character(cycle) && length(cycle) == 1L && toupper(cycle) %in% c("V", "W"))
      toupper(cycle) else fail("'cycle' must be \"V\" or \"W\""),
    coarse_size = check_count(coarse_size, "coarse_size", 1, 50000),
    max_levels = check_count(max_levels, "max_levels", 1, 40),
    precision = check_choice(precision, c("double", "single"), "precision"))
  options <- options[!vapply(options, is.null, NA)]
  if (options$pre + options$post == 0L)
    fail("'pre' and 'post' must not both be 0: the cycle needs a smoothing sweep")
  if (coarsening == "rs") {
    if ("splitting" %in% given) fail("'splitting' applies to coarsening = \"classical\"; \"rs\" splits sequentially")
    if ("aggressive" %in% given) fail("'aggressive' applies to coarsening = \"classical\"; \"rs\" is the sequential route")
    return(c(options, list(interpolation = check_choice(interpolation, c("classical", "direct"),
                                                        "interpolation"))))
  }
  if (coarsening != "aggregation")
    options <- c(options, list(
      splitting = check_choice(splitting %||% "hmis", amg_splittings, "splitting"),
      interpolation = if ("interpolation" %in% given)
        check_choice(interpolation, amg_interpolations, "interpolation") else "ext+i",
      p_max = check_count(p_max, "p_max", 1, 100),
      truncation = check_open_interval(truncation, "truncation", 0, 1, closed = TRUE),
      aggressive = check_count(aggressive, "aggressive", 0, 10)))
  if (classical) return(options)
  c(options, check_nullspace(nullspace, block_size, n))
}

# The near-nullspace of "amg" as an n x k double matrix, and the unknowns
# per node, which must divide n.
check_nullspace <- function(nullspace, block_size, n) {
  block_size <- check_count(block_size, "block_size", 1, 64)
  if (n %% block_size != 0L)
    fail("'block_size' must divide the order of 'A' (", n, "), and ", block_size, " does not")
  if (is.null(nullspace)) return(list(block_size = block_size))
  if (!is.numeric(nullspace) || !(is.null(dim(nullspace)) || is.matrix(nullspace)))
    fail("'nullspace' must be a numeric matrix with a row per row of 'A'")
  nullspace <- as.matrix(nullspace)
  if (nrow(nullspace) != n || ncol(nullspace) < 1L || ncol(nullspace) > 64L)
    fail("'nullspace' must have ", n, " rows, like 'A', and from 1 to 64 columns (it is ",
         nrow(nullspace), " x ", ncol(nullspace), ")")
  if (!all(is.finite(nullspace)))
    fail("'nullspace' contains NA, NaN or infinite values")
  # a zero or dependent column gives aggregates a tentative prolongation
  # with null columns: more coarse unknowns and no better approximation
  norms <- sqrt(colSums(nullspace^2))
  if (any(norms == 0))
    fail("'nullspace' has a zero column (column ", which(norms == 0)[1L], "); give only the ",
         "vectors that A maps to nearly zero")
  rank <- qr(sweep(nullspace, 2L, norms, "/"), tol = 1e-10)$rank
  if (rank < ncol(nullspace))
    fail("'nullspace' is rank-deficient: its ", ncol(nullspace), " columns span only ", rank,
         " dimensions; give linearly independent columns")
  storage.mode(nullspace) <- "double"
  list(block_size = block_size, nullspace = nullspace)
}


check_open_interval <- function(x, name, lower, upper, closed = FALSE) {
  ok <- is.numeric(x) && length(x) == 1L && is.finite(x) &&
    (if (closed) x >= lower && x <= upper else x > lower && x < upper)
  if (!ok)
    fail("'", name, "' must be a single number in ", if (closed) "[" else "(", lower, ", ",
         upper, if (closed) "]" else ")")
  as.double(x)
}

# A whole number in [lower, upper]: counts of levels, sweeps and degrees
# are bounded, so that a huge value is an error rather than a crash or a
# set-up that runs for minutes.
check_count <- function(x, name, lower, upper) {
  x <- check_whole(x, name, lower)
  if (x > upper) fail("'", name, "' must be a whole number from ", lower, " to ", upper, " (it is ", x, ")")
  x
}

check_nonnegative <- function(x, name, positive = FALSE) {
  if (!is.numeric(x) || length(x) != 1L || is.na(x) || x < 0 || (positive && x == 0))
    fail("'", name, "' must be a single ", if (positive) "positive" else "non-negative", " number")
  as.double(x)
}

# The set-up behind an object of class "isolve_preconditioner".
# "boomeramg" starts MPI at its first use, and no other type does.
new_preconditioner <- function(type, A, options, hold = FALSE) {
  if (type == "boomeramg") start_boomeramg()
  pointer <- precond_build(type, A, options, hold)
  # (a set-up that its time limit stopped)
  if (is.null(pointer)) return(NULL)
  info <- precond_info(pointer)
  pc <- structure(list(pointer = pointer, type = info$type, n = as.integer(info$n),
                       setup_time = info$setup_time, memory = info$memory, figures = info$figures,
                       levels = info$levels, symmetric = info$symmetric,
                       transposable = info$transposable, options = options, setups = 1L),
                  class = "isolve_preconditioner")
  if (type == "amg") warn_multigrid(pc)
  pc
}

# The warnings of a multigrid hierarchy that works, but not as a multigrid
# should: a coarsest level that is smoothed rather than solved directly
# (with the reason), and an operator complexity above 4.
# The options that only classical coarsening reads.
classical_options <- c("splitting", "interpolation", "p_max", "truncation", "aggressive")

# whether an "amg" hierarchy coarsens by aggregation, chosen or asked for
aggregated <- function(pc) coarsens_by_aggregation(pc$options$coarsening, pc$figures$classical)

# the same from the coarsening asked for and auto's 0/1 choice
coarsens_by_aggregation <- function(coarsening, classical) {
  if (identical(coarsening, "auto")) identical(classical %||% 0, 0)
  else identical(coarsening, "aggregation")
}

warn_multigrid <- function(pc) {
  figures <- pc$figures
  options <- pc$options
  rows <- pc$levels$rows
  last <- rows[length(rows)]
  cause <- precond_coarsest_cause(pc$pointer)
  if (nzchar(cause)) {
    why <- switch(cause,
      max_levels = paste0("max_levels = ", options$max_levels, " stopped the coarsening"),
      no_coarsening = paste0(
        "no strong connections were found at strength = ",
        format(options$strength %||% if (aggregated(pc)) 0.08 else 0.25),
        " (a weakly coupled or nearly diagonal A), so that the coarsening stopped"),
      dense_coarse = paste0("its coarse operator would hold more than twice its entries, so that ",
                            "the coarsening stopped (coarsening = \"aggregation\" keeps coarse ",
                            "levels sparse)"),
      too_large = "the LU factors of that level would take more than 4 times the storage of A")
    count <- function(x) format(x, big.mark = ",", scientific = FALSE)
    warning("precond = \"amg\": the coarsest level has ", count(last), " rows",
            if (last > options$coarse_size) paste0(", more than coarse_size = ", count(options$coarse_size)),
            ", because ", why, "; it is smoothed rather than solved directly", call. = FALSE)
  }
  complexity <- figures$operator_complexity
  if (!is.null(complexity) && complexity > 4)
    warning("precond = \"amg\": the operator complexity is ", format(complexity, digits = 3),
            " (the levels hold that many times the entries of A), so each cycle costs as much; ",
            if (!aggregated(pc)) "coarsening = \"aggregation\" keeps it lower"
            else "a larger 'strength' or a smaller 'max_levels' keeps it lower", call. = FALSE)
  invisible(pc)
}

#' Free the native set-up of a preconditioner now
#'
#' The set-up behind an object from \code{\link{preconditioner}} (a
#' multigrid hierarchy or an incomplete factorisation) lives outside R's
#' heap, so R's garbage collector neither sees its size nor hurries to free
#' it. \code{free_preconditioner()} releases it at once. The object and its
#' copies then report that they have been freed, and a solve given one of
#' them stops with an error saying so. A preconditioner that
#' \code{\link{isolve}} sets up itself from a type name is freed when that
#' call returns.
#'
#' @param pc an object from \code{\link{preconditioner}}.
#' @return \code{TRUE} when a set-up was freed, \code{FALSE} when it had
#'   been freed already (or lost with a saved session), invisibly.
#' @seealso \code{\link{preconditioner}}
#' @examples
#' A <- Matrix::Diagonal(100, 2) + Matrix::bandSparse(100, k = 1, diagonals = list(rep(-1, 99)),
#'                                                   symmetric = TRUE)
#' pc <- preconditioner(A, "ic0")
#' free_preconditioner(pc)
#' pc
#' @export
free_preconditioner <- function(pc) {
  if (!inherits(pc, "isolve_preconditioner"))
    fail("'pc' must be a preconditioner built by preconditioner()")
  invisible(precond_free(pc$pointer))
}

#' New values for a preconditioner, on the same sparsity pattern
#'
#' Sets up \code{object} again for \code{A}, a matrix with the sparsity
#' pattern of the one it was built for and new values. For \code{"amg"} the
#' aggregates and tentative prolongations of every level are kept and only
#' the smoothed prolongations, the Galerkin products, the smoothers and the
#' coarsest factorisation are formed again, which is cheaper than a fresh
#' build; the figure \code{reused_levels} says how many levels were kept.
#' Every other type is built afresh with its options.
#'
#' @param object a preconditioner from \code{\link{preconditioner}}.
#' @param A the matrix with new values, of the same order and, for
#'   \code{"amg"}, the same pattern of stored entries.
#' @param threads the thread count of the set-up, resolved as for
#'   \code{\link{isolve}}.
#' @param reuse for \code{"amg"}: \code{"transfer"} (the default) keeps
#'   every prolongation and restriction and forms only the Galerkin
#'   products, the smoothers and the coarsest solve again;
#'   \code{"coarsening"} keeps the aggregates or C points and forms the
#'   prolongations again too. Measured on five shifts \eqn{A + 0.01 k I} of
#'   2D Poisson 700 x 700 at 8 threads (machine load 17), both kept the
#'   iterations of a fresh set-up (11 to 12 with aggregation, 8 classical);
#'   \code{"transfer"} took 0.78 and 0.06 of a fresh set-up (aggregation,
#'   classical) and \code{"coarsening"} 0.60 and 0.33.
#' @param ... unused.
#' @return The updated preconditioner. For \code{"amg"} the native set-up is
#'   changed in place: \code{object} and the result share it.
#' @examples
#' m <- 40
#' T <- Matrix::bandSparse(m, k = -1:1, diagonals = list(rep(-1, m - 1), rep(2, m),
#'                                                         rep(-1, m - 1)))
#' A <- kronecker(Matrix::Diagonal(m), T) + kronecker(T, Matrix::Diagonal(m))
#' # a coarse_size below the order of A, so that there are levels to reuse
#' pc <- preconditioner(A, "amg", coarse_size = 100)
#' pc$levels
#' pc <- update(pc, A + Matrix::Diagonal(m^2, 0.1))
#' # every level but the coarsest kept its aggregates
#' pc$figures$reused_levels
#' isolve(A + Matrix::Diagonal(m^2, 0.1), rep(1, m^2), "cg", precond = pc)
#' @importFrom stats update
#' @export
update.isolve_preconditioner <- function(object, A, threads = NULL, reuse = "transfer", ...) {
  reuse <- check_choice(reuse, c("coarsening", "transfer"), "reuse")
  local_threads(resolve_threads(threads))
  hold <- plain_dgc(A)
  A <- check_matrix(A)
  if (nrow(A) != object$n)
    fail("'A' must have order ", object$n, " to match the preconditioner (it has ", nrow(A), ")")
  if (object$type != "amg" || !precond_alive(object$pointer))
    return(preconditioner_rebuilt(object, A, hold))
  precond_update(object$pointer, if (is.matrix(A)) methods::as(A, "CsparseMatrix") else A,
                 reuse == "transfer", hold)
  info <- precond_info(object$pointer)
  object[c("setup_time", "memory", "figures", "levels", "symmetric")] <-
    info[c("setup_time", "memory", "figures", "levels", "symmetric")]
  object$setups <- object$setups + 1L
  warn_multigrid(object)
  object
}

preconditioner_rebuilt <- function(object, A, hold = FALSE) {
  if (object$type == "matrix") fail("a preconditioner from a matrix M cannot be updated")
  fresh <- new_preconditioner(object$type, A, object$options, hold)
  fresh$setups <- object$setups + 1L
  fresh
}

#' @export
print.isolve_preconditioner <- function(x, ...) {
  cat("<isolve preconditioner> \"", x$type, "\" of order ", format(x$n, big.mark = ","), "\n",
      sep = "")
  if (!precond_alive(x$pointer)) {
    cat("  ", lost_setup_text(x$pointer), "\n", sep = "")
    return(invisible(x))
  }
  cat(sprintf("  set-up %.3g s, memory %s\n", x$setup_time, format_bytes(x$memory)))
  figures <- shown_figures(x$figures, x$type, x$options$coarsening)
  if (length(figures) > 0L) cat("  ", figures_text(figures), "\n", sep = "")
  print_levels(level_table(x$levels))
  invisible(x)
}

lost_setup_text <- function(pointer) {
  if (precond_freed(pointer)) "no native set-up: freed by free_preconditioner(); build it again"
  else "no native set-up (restored from a saved session): build it again"
}

#' @export
summary.isolve_preconditioner <- function(object, ...) {
  alive <- precond_alive(object$pointer)
  structure(list(type = object$type, n = object$n, alive = alive,
                 state = if (!alive) lost_setup_text(object$pointer),
                 setup_time = object$setup_time, memory = object$memory,
                 symmetric = object$symmetric, transposable = object$transposable,
                 figures = shown_figures(object$figures, object$type, object$options$coarsening),
                 levels = level_table(object$levels),
                 options = object$options[!names(object$options) %in%
                                            c("M1", "M2", if (aggregated(object)) classical_options)],
                 nullspace = nullspace_text(object)),
            class = "summary.isolve_preconditioner")
}

# What the near-nullspace of an "amg" with aggregation is: the columns
# given, or the constants; NULL for any other preconditioner.
nullspace_text <- function(pc) {
  options <- pc$options
  if (pc$type != "amg" || !aggregated(pc)) return(NULL)
  B <- options$nullspace
  block <- options$block_size %||% 1L
  if (is.null(B))
    return(if (block > 1L) paste0("the constants of each of the ", block, " unknowns of a node")
           else "the constants")
  paste0(ncol(B), if (ncol(B) == 1L) " column" else " columns", " given (", nrow(B), " x ", ncol(B), ")")
}

# The per-level table of a multigrid: rows and stored entries per level,
# finest (level 0) first.
level_table <- function(levels) {
  if (is.null(levels) || nrow(levels) == 0L) return(NULL)
  data.frame(level = seq_len(nrow(levels)) - 1L, rows = levels$rows,
             nonzeros = levels$nonzeros,
             nonzeros_per_row = round(levels$nonzeros / pmax(levels$rows, 1), 2))
}

#' @export
print.summary.isolve_preconditioner <- function(x, ...) {
  cat("Preconditioner \"", x$type, "\" of order ", format(x$n, big.mark = ","), "\n", sep = "")
  if (!x$alive) {
    cat("  ", x$state, "\n", sep = "")
    return(invisible(x))
  }
  cat(sprintf("  set-up      %.3g s\n  memory      %s\n", x$setup_time, format_bytes(x$memory)))
  cat("  applies     ", if (x$symmetric) "symmetric" else "not symmetric", "; ",
      if (x$transposable) "transposable" else "not transposable (not for \"bicg\", \"qmr\")",
      "\n", sep = "")
  if (length(x$figures) > 0L) cat("  figures     ", figures_text(x$figures), "\n", sep = "")
  options <- Filter(function(v) is.atomic(v) && length(v) == 1L, x$options)
  if (length(options) > 0L) cat("  options     ", figures_text(options), "\n", sep = "")
  if (!is.null(x$nullspace)) cat("  nullspace   ", x$nullspace, "\n", sep = "")
  print_levels(x$levels)
  invisible(x)
}

# The per-level table under a "levels:" line, indented; nothing for a type
# without levels.
print_levels <- function(table) {
  if (is.null(table)) return(invisible())
  cat("  levels:\n")
  table$rows <- format(table$rows, big.mark = ",")
  table$nonzeros <- format(table$nonzeros, big.mark = ",")
  lines <- utils::capture.output(print(table, row.names = FALSE))
  cat(paste0("    ", lines), sep = "\n")
}

# The figures of an "amg" object as they are shown: auto's 0/1 choice and
# its two measurements become one entry in words, the coarsening chosen and
# why ("classical (auto: skew 0.25 > 0.15)"); a coarsening asked for is
# named as it was, and none asked for is the native default, aggregation.
# The thresholds are those of the native choice: classical
# above a skew part of 0.15, or with a weak share of the couplings within
# (0.01, 0.9); aggregation otherwise, and whenever a near-nullspace or
# nodes are given.
shown_figures <- function(figures, type, coarsening) {
  if (!identical(type, "amg")) return(figures)
  measured <- c("classical", "skew", "weak_share", "coarsening")
  text <- if (!is.null(figures$classical))
            auto_coarsening_text(figures$classical == 1, figures$skew, figures$weak_share)
          else if (identical(coarsening, "auto")) "aggregation (auto: a near-nullspace or nodes given)"
          else coarsening %||% "aggregation"
  # the 0/1 flags in words, where they stand: "coarsest level solved
  # directly", "precision double"
  words <- list(coarsest_smoothed = list("coarsest_level", c("solved directly", "smoothed (not solved)")),
                single = list("precision", c("double", "single")))
  for (flag in intersect(names(words), names(figures))) {
    at <- match(flag, names(figures))
    names(figures)[at] <- words[[flag]][[1]]
    figures[[at]] <- words[[flag]][[2]][(figures[[at]] != 0) + 1L]
  }
  # (levels kept by update(): none on a fresh build, which is not news)
  if (identical(figures$reused_levels, 0) || identical(figures$reused_levels, 0L))
    figures$reused_levels <- NULL
  c(figures[!names(figures) %in% measured], list(coarsening = text))
}

auto_coarsening_text <- function(classical, skew, weak) {
  skew_text <- paste("skew", format(signif(skew, 3)))
  weak_text <- paste("weak share", format(signif(weak, 3)))
  why <- if (classical && skew > 0.15) paste(skew_text, "> 0.15")
         else if (classical) paste(weak_text, "within (0.01, 0.9)")
         else paste0(skew_text, " <= 0.15, ", weak_text,
                     if (weak >= 0.9) " >= 0.9" else " <= 0.01")
  paste0(if (classical) "classical" else "aggregation", " (auto: ", why, ")")
}

# "levels 6, grid complexity 1.66": the scalar figures and options of a
# preconditioner, by name.
figures_text <- function(figures) {
  figures <- Filter(function(v) is.atomic(v) && length(v) == 1L, figures)
  paste(vapply(names(figures), function(f) {
    value <- figures[[f]]
    text <- if (f == "levels" || !is.numeric(value)) format(value) else format(signif(value, 3))
    paste(gsub("_", " ", f), text)
  }, character(1)), collapse = ", ")
}

format_bytes <- function(bytes) {
  units <- c("B", "kB", "MB", "GB")
  k <- max(1L, min(length(units), 1L + floor(log(max(bytes, 1), 1000))))
  sprintf("%.3g %s", bytes / 1000^(k - 1L), units[k])
}

# The pointer of a built preconditioner for a system of order n, or a clear
# error when it was built for another order or has lost its set-up.
preconditioner_pointer <- function(pc, n) {
  if (pc$n != n)
    fail("'precond' was built for a matrix of order ", pc$n, ", but 'A' has order ", n)
  if (precond_freed(pc$pointer))
    fail("'precond' has been freed by free_preconditioner(); build it again with ",
         "preconditioner()")
  if (!precond_alive(pc$pointer))
    fail("'precond' has no native set-up: it was restored from a saved session or copied ",
         "from another process; build it again with preconditioner()")
  pc$pointer
}

# The preconditioner of a Krylov solve inside isolve(): "none" (no matrix
# at all), a named type or a matrix M set up once for all right-hand sides,
# or a built object. Returns the pointer (NULL for "none"), the label the
# result reports, the R matrix M where there is one (for the Chebyshev
# bounds) and the set-up's description.
krylov_preconditioner <- function(precond, A, method, stopping = NULL) {
  n <- nrow(A)
  if (identical(precond, "none"))
    return(list(pointer = NULL, label = "none", kind = "none", setup_time = 0))
  built_here <- !inherits(precond, "isolve_preconditioner")
  if (!built_here) {
    preconditioner_pointer(precond, n)
    pc <- precond
    label <- pc$type
  } else if (is.character(precond)) {
    if (precond %in% diagonal_types) check_diagonal(A, paste0("precond = \"", precond, "\""))
    # the diagonal of Jacobi and the finest level of "amg" come from the rows
    # the call has converted A to (the call then multiplies by that level)
    rows <- attr(A, "rows")
    pc <- limited_setup(precond, if (precond %in% c("jacobi", "amg") && !is.null(rows)) rows else A,
                        stopping, n)
    if (!is.null(pc$stopped)) return(pc)
    label <- precond
  } else {
    M <- if (inherits(A, "Matrix")) as_dgc(precond) else as.matrix(precond)
    if (method %in% symmetric_methods && !Matrix::isSymmetric(M))
      refuse_unsymmetric(method, "the matrix 'precond'", "give a symmetric M")
    factors <- if (method == "qmr") qmr_factors(M, inherits(A, "Matrix")) else list()
    pc <- new_preconditioner("matrix", M, factors)
    return(list(pointer = pc$pointer, label = "matrix", kind = "matrix", M = M,
                setup_time = pc$setup_time, object = pc, owned = TRUE))
  }
  # a set-up made here and refused below is freed at once
  if (built_here) {
    accepted <- FALSE
    on.exit(if (!accepted) precond_free(pc$pointer), add = TRUE)
  }
  what <- paste0("precond = \"", pc$type, "\"")
  if (method %in% symmetric_methods && !pc$symmetric)
    refuse_unsymmetric(method, paste0(what, if (pc$type == "ilu0") " for this 'A'"),
                       symmetric_alternative(pc))
  if (method %in% transpose_methods && !pc$transposable)
    fail("method \"", method, "\" applies the transpose of the preconditioner, which ", what,
         " cannot do; use it with method \"cg\", \"cheby\", \"cgs\", \"bicgstab\" or \"gmres\"")
  accepted <- TRUE
  list(pointer = pc$pointer, label = label, kind = pc$type,
       setup_time = if (built_here) pc$setup_time else 0, object = pc, owned = built_here)
}

# The options of a type named in isolve(): those of preconditioner(A, type)
# with every argument at its default, so that a name means the same set-up
# in both places (for "amg", coarsening = "auto").
default_options <- function(type, n) {
  f <- formals(preconditioner)
  if (type != "amg") return(list())
  multigrid_options(f$coarsening, f$strength, f$smoother, f$pre, f$post, f$degree, f$cycle,
                    f$coarse_size, f$max_levels, f$interpolation, f$nullspace, f$block_size, n,
                    character(0), f$splitting, f$p_max, f$truncation, f$precision, f$aggressive)
}

# A preconditioner that a solve sets up itself, within what is left of the
# solve's time limit; a set-up that the time limit or an interrupt cuts
# short (the multigrid checks both between its phases) is returned as
# list(stopped = "time_limit" or "interrupt") with its time so far.
limited_setup <- function(type, A, stopping, n) {
  started <- proc.time()[["elapsed"]]
  left <- if (is.null(stopping)) Inf
          else stopping$time_limit - (started - stopping$started)
  options <- if (is.finite(left)) list(time_limit = max(left, 0)) else list()
  options <- c(options, default_options(type, n))
  pc <- tryCatch(new_preconditioner(type, A, options), interrupt = function(e) "interrupt")
  if (inherits(pc, "isolve_preconditioner")) {
    pc$options$time_limit <- NULL
    return(pc)
  }
  list(pointer = NULL, label = type, kind = type, owned = FALSE,
       setup_time = proc.time()[["elapsed"]] - started,
       stopped = if (is.null(pc)) "time_limit" else "interrupt")
}

# Frees, when the calling function exits, a preconditioner that the call
# set up itself (from a type name or a matrix M), so that repeated solves
# do not pile up native set-ups for the garbage collector; an object from
# preconditioner() is the caller's and stays.
local_preconditioner <- function(pre, envir = parent.frame()) {
  if (is.list(pre) && isTRUE(pre[["owned"]]))
    do.call(on.exit, list(call("precond_free", pre$pointer), add = TRUE), envir = envir)
  invisible(pre)
}

# What the result of isolve() reports of the preconditioner used.
preconditioner_report <- function(pre) {
  if (is.null(pre$object)) return(NULL)
  pc <- pre$object
  c(list(type = pc$type, setup_time = pc$setup_time, memory = pc$memory), pc$figures,
    pc$options[!names(pc$options) %in% c("M1", "M2")])
}
