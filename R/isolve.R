#' Solve a linear system by an iterative method
#'
#' Solves \eqn{A x = b} by one of sixteen iterative methods, calling the dense
#' solver for a base matrix and the sparse solver for a sparse matrix.
#'
#' @param A the square system matrix (for \code{"lsqr"} and \code{"lsmr"}
#'   an m x n matrix of either shape; see Least squares): a numeric base matrix (solved by the
#'   dense solvers), a sparse matrix of package \pkg{Matrix} of any class, or
#'   a \code{"simple_triplet_matrix"} of package \pkg{slam} (solved by the
#'   sparse solvers). A dense matrix of \pkg{Matrix} is solved as a base
#'   matrix. For a matrix-free solve, \code{A} may be a function
#'   \code{function(x)} returning \eqn{A x} (see Matrix-free operators).
#'   Every container must hold numbers: a logical matrix, base or of
#'   \pkg{Matrix}, is refused. The slots of a sparse matrix are checked
#'   before it is converted.
#' @param b the right-hand side: a numeric vector of length \code{nrow(A)}
#'   (or a numeric \code{sparseVector} of \pkg{Matrix}), or a matrix of
#'   \code{nrow(A)} rows, dense or sparse, one column per right-hand side.
#'   With \code{"cg"}, \code{"bicgstab"}, \code{"cgs"}, \code{"gmres"},
#'   \code{"cheby"} and \code{"minres"}, and a matrix \code{A} (or functions that take
#'   blocks, \code{block_operator = TRUE}), the columns are solved together
#'   as one batch: every iteration reads \code{A} and the preconditioner
#'   once for all of them, a column leaves the batch when it has converged
#'   or stopped, and each column's \code{x}, iterations, history and status
#'   are identical to those of solving it alone. The other methods solve
#'   the columns one after the other. A column that holds \code{NA}, \code{NaN} or infinite values
#'   ends with status \code{"NaN residual"} at its start, and the others are
#'   solved as without it.
#' @param method one of \code{"cg"}, \code{"cheby"}, \code{"bicg"},
#'   \code{"cgs"}, \code{"bicgstab"}, \code{"gmres"}, \code{"qmr"},
#'   \code{"minres"}, \code{"minres-qlp"}, \code{"idrs"} (Krylov methods), \code{"lsqr"}, \code{"lsmr"}
#'   (least squares, see below), \code{"jacobi"}, \code{"gs"},
#'   \code{"sor"}, \code{"ssor"} (stationary methods), or \code{"auto"},
#'   which inspects \code{A}: a symmetric positive definite matrix gets
#'   \code{"cg"}, a symmetric matrix with a zero or negative diagonal entry
#'   \code{"minres"}, any other diagonally dominant matrix
#'   \code{"bicgstab"}, the rest \code{"gmres"}, and a matrix that is not
#'   square \code{"lsmr"}. \code{"minres"}
#'   (Paige and Saunders, 1975) needs a symmetric \code{A}, definite or
#'   not, and a symmetric positive definite preconditioner; it minimises
#'   the residual (in the norm of \eqn{M^{-1}}) over the Krylov space, so
#'   its history falls monotonically without a preconditioner. On a
#'   singular system with a solution it converges to one; on one without,
#'   it stops at a least-squares solution (\eqn{\|A r\|} small against
#'   \eqn{\|A\| \|r\|}) with the status \code{"singular: a least-squares
#'   solution, A x = b has none"}, which need not be the one of least
#'   norm. \code{"minres-qlp"} (Choi, Paige and Saunders, 2011) takes the
#'   same symmetric \code{A} and preconditioners and gives MINRES's iterates
#'   while the system is well conditioned; once its estimate of
#'   \eqn{cond(A)} exceeds \code{getOption("Itrovax.qlp_switch", 1e7)} (the
#'   published switch; 1 takes QLP steps throughout) it goes on with the QLP
#'   factorisation of the Lanczos matrix, which reveals its rank. On a
#'   singular system without a solution, started from 0, it returns the
#'   least-squares solution of least norm, \eqn{A^+ b}, with the status
#'   \code{"singular: the minimum-length least-squares solution, A x = b has
#'   none"}: it stops where the Lanczos matrix turns singular to within
#'   \code{tol} \eqn{\|A\|} along a direction that removes almost none of
#'   the residual (at most \eqn{\sqrt{tol}} of it), and drops that
#'   direction. A small singular value of a system with a solution carries
#'   much of the residual and is kept: with a solution, singular or not, it
#'   converges to it, the one of least norm from 0 (without a
#'   preconditioner).
#'   \code{parameters$trancond} reports the switch. \code{"idrs"} is IDR(s) (Sonneveld and
#'   van Gijzen, 2008, in the biorthogonal variant of 2011) for a general
#'   square \code{A}: GMRES's number of products with A on many problems,
#'   with short recurrences and \eqn{3 s + 7} vectors of storage; its
#'   \code{s} shadow vectors come from a fixed-seed generator of its own, so
#'   that it leaves R's random-number stream alone and gives the same
#'   result at any thread count. It is preconditioned from the right, as
#'   GMRES is (\code{options(Itrovax.gmres_side = "left")} applies the
#'   preconditioner from the left, and measures \eqn{\|M^{-1} r\| /
#'   \|M^{-1} b\|}); \code{iter} counts its products with A. A symmetric matrix with a positive diagonal gets
#'   \code{"cg"} only when it is also diagonally dominant or, up to 1000
#'   rows (20000 sparse), has a Cholesky factorisation; a larger one gets
#'   \code{"cg"} with a fall back to the general method should CG break
#'   down or diverge (a divergence of this trial is not restarted), as
#'   \code{reason} then says. Names of methods (and of
#'   preconditioners and sweeps) match case-insensitively, and a unique
#'   prefix is enough. See \link{Itrovax-package} for which method suits
#'   which matrix.
#' @param x0 the initial guess: a vector of length \code{nrow(A)} (used for
#'   every right-hand side) or a matrix with one column per right-hand side.
#'   \code{NULL}, the default, starts from zero. An initial guess that already
#'   meets \code{tol} is returned as it is, with \code{iter = 0}.
#' @param tol the tolerance on the relative residual \eqn{\|b - A x\|_2 /
#'   \|b\|_2}, default \code{1e-6}; see Convergence for how it combines with
#'   \code{atol}. A \code{tol} below \code{4 * .Machine$double.eps} warns
#'   that it cannot be met; \code{tol = 0} with \code{atol > 0} asks for the
#'   absolute test alone.
#' @param maxiter the largest number of iterations, default 1000, for all
#'   restarts together. For \code{"gmres"} it counts restart cycles of
#'   \code{restart} steps each.
#' @param precond the preconditioner of the Krylov methods: \code{"none"}
#'   (the identity, the default), a type name (\code{"jacobi"},
#'   \code{"gs"}, \code{"ssor"}, \code{"ic0"}, \code{"ilu0"},
#'   \code{"ilut"}, \code{"amg"}, \code{"boomeramg"}, with their default options; see
#'   \code{\link{preconditioner}} for which suits which matrix), an object
#'   built by \code{\link{preconditioner}} (set up once and reused across
#'   calls), or a square matrix \code{M}, dense or sparse. \code{M} is the
#'   preconditioner itself, never its inverse: each application solves
#'   \eqn{M z = r}. A type name or \code{M} is set up once per call, for
#'   all right-hand sides. \code{"cg"} and \code{"cheby"} need a symmetric
#'   preconditioner (not \code{"gs"} or \code{"ilut"}); \code{"bicg"} and
#'   \code{"qmr"} apply its transpose, which \code{"boomeramg"} cannot.
#'   \code{"qmr"} applies it as two factors \eqn{M = M_1 M_2}: L and U of
#'   the incomplete LU types, L and L' of \code{"ic0"}, a matrix \code{M}
#'   split by its LU factorisation, and the others from the left
#'   (\eqn{M_1 = M}, \eqn{M_2 = I}). The stationary methods take no
#'   preconditioner.
#' @param omega the relaxation weight of \code{"jacobi"} (damped Jacobi),
#'   \code{"sor"} and \code{"ssor"}. The default 1 gives plain Jacobi, and
#'   makes SOR and SSOR the forward and the symmetric Gauss-Seidel methods.
#'   SOR and SSOR need \code{0 < omega < 2} (and converge there for
#'   symmetric positive definite \code{A}); damped Jacobi needs
#'   \code{omega > 0} and warns above 1. An argument that the chosen method
#'   does not read (\code{omega}, \code{sweep}, \code{restart},
#'   \code{bounds}) warns once when it is supplied.
#' @param sweep the Gauss-Seidel sweep of \code{"gs"}: \code{"forward"} (the
#'   default), \code{"backward"} or \code{"symmetric"} (a forward sweep
#'   followed by a backward one).
#' @param restart the number of steps per restart cycle of \code{"gmres"}
#'   (preconditioned from the right, so that each cycle minimises the true
#'   residual; \code{options(Itrovax.gmres_side = "left")} preconditions
#'   from the left instead, and \code{parameters$side} reports the side),
#'   default 20, capped at \code{nrow(A)}.
#' @param bounds \code{c(eigmin, eigmax)}, an interval that holds the
#'   spectrum of the preconditioned matrix \eqn{M^{-1} A}, for
#'   \code{"cheby"}. Without it the interval is estimated by a Lanczos run
#'   on \eqn{M^{-1} A}, which assumes that \code{A} and the preconditioner
#'   are symmetric positive definite: at most 200 steps, ending early once
#'   both extreme Ritz values move by less than 1\% over 20 steps. The Ritz
#'   values lie inside the spectrum, so they are widened by a safety margin:
#'   the smallest is halved and the largest raised by 10\%. (The Chebyshev
#'   iteration diverges on eigenvalues above \code{eigmin + eigmax}, while a
#'   too large \code{eigmin} only slows it down.) The interval used is
#'   reported in \code{parameters$bounds}.
#' @param threads the number of threads of the native kernels, a whole number
#'   >= 1. \code{NULL}, the default, takes \code{getOption("Itrovax.threads")},
#'   else the environment variable \code{ITROVAX_NUM_THREADS}, else half the
#'   cores, cut to the cores that the machine's running threads leave idle;
#'   the count is capped by \code{OMP_THREAD_LIMIT} and by the cores
#'   available. The kernels never take more threads than the system can feed
#'   (about 8,000 unknowns a thread); \code{parameters$threads} reports the
#'   count they used. The result does not depend on it: x, the iterations,
#'   the flag and the residual history are the same at any count.
#' @param atol the absolute tolerance on \eqn{\|b - A x\|_2}, default 0; see
#'   Convergence. It lets a right-hand side of tiny norm, or a good start,
#'   count as solved once its residual is small in absolute terms.
#' @param time_limit the most seconds the call may take, set-up included,
#'   default \code{Inf}. When it is spent the solve returns the iterate
#'   reached, with status \code{"time limit reached"}; the right-hand sides
#'   after it are not started. A multigrid (\code{precond = "amg"}) that the
#'   call sets up itself checks the limit, and for an interrupt, between the
#'   phases of each level; when either stops it, every right-hand side keeps
#'   its start \code{x0}.
#' @param stagnation \code{TRUE} (the default) stops a solve whose residual
#'   measure is frozen: its largest and smallest values over the last
#'   max(50, 5\% of the iterations so far, \eqn{2 \sqrt{n}}) iterations
#'   differ by less than a millionth, as in a GMRES(m) whose cycles gain
#'   nothing or a QMR held on a plateau. The status is \code{"stagnated: the
#'   method might still converge"}; the other right-hand sides go on. A
#'   residual that rises, wanders or falls slowly is never stopped by this
#'   rule. \code{FALSE} lets every solve run to \code{maxiter}.
#' @param callback \code{NULL} or a function \code{function(iter, residual)},
#'   called every \code{callback_every} iterations with the iteration count
#'   (GMRES: Arnoldi steps, counted over restarts) and the current residual
#'   in the measure of \code{history} (for \code{"gmres"} the estimate of
#'   each Arnoldi step). Returning \code{FALSE} stops the solve with
#'   status \code{"stopped by callback"}, and the right-hand sides after it
#'   are not started; any other value goes on. An error in it ends the call
#'   with that error; an interrupt (Ctrl-C) while it runs ends the solve as
#'   one in the native loop does, with status \code{"interrupted"} and the
#'   iterate reached. Its messages (\code{message()}) reach the console as
#'   it runs, as those of a function \code{A} or \code{precond} do. When
#'   several right-hand sides are solved as one batch (see \code{b}),
#'   \code{iter} counts the batch's iterations and \code{residual} is the
#'   vector of the residuals of the columns still active in that
#'   iteration, named by their column numbers; \code{FALSE} stops the
#'   whole batch, as do the time limit and an interrupt.
#' @param callback_every how many iterations pass between calls of
#'   \code{callback}, default 1.
#' @param verbose \code{TRUE} prints a line with the iteration, the residual
#'   measure and the time, every \code{trace_every} iterations, and one for
#'   the last iteration.
#' @param trace_every the iterations between the lines of \code{verbose};
#'   \code{NULL}, the default, prints about every half second. Given without
#'   \code{verbose = TRUE}, it warns that it is ignored.
#' @param progress \code{TRUE} shows a one-line progress bar on the console:
#'   the residual measure on a logarithmic scale from the starting residual
#'   to the tolerance, with the iteration and the elapsed time, erased when
#'   the solve ends. It never moves back: a residual that rises holds it,
#'   and a restart goes on from where it stood, on the same scale. \code{NULL}, the default, shows it in an interactive session
#'   once a solve has run for 2 seconds; \code{FALSE} never.
#' @param At for a function \code{A} and the methods that need products with
#'   the transpose (\code{"bicg"}, \code{"qmr"}): a function
#'   \code{function(x)} returning \eqn{A' x}. It warns that it is ignored
#'   beside a matrix \code{A} or with a method that needs no transpose.
#' @param n for a function \code{A}, the order of the system; \code{NULL},
#'   the default, takes the rows of \code{b}. Ignored, with a warning,
#'   beside a matrix \code{A}.
#' @param damp for \code{"lsqr"} and \code{"lsmr"}, the ridge parameter:
#'   they solve \eqn{\min \|b - A x\|^2 + damp^2 \|x\|^2}, default 0.
#' @param conlim for \code{"lsqr"} and \code{"lsmr"}, the bound on the
#'   estimate of cond(A) at which they stop as \code{"ill-conditioned"},
#'   default 1e8; \code{Inf} turns the rule off.
#' @param s for \code{"idrs"}, the dimension of the shadow space of IDR(s),
#'   default 4.
#' @param block \code{TRUE} solves the columns of \code{b} by the block
#'   variant of the method, whose columns share one Krylov space and so
#'   need fewer iterations, most where the right-hand sides are many or
#'   related: for \code{"cg"}, the breakdown-free block conjugate gradient
#'   (Ji and Li, 2017), which orthonormalises its block of search directions
#'   with a rank-revealing step, so that duplicate or dependent columns (and
#'   more columns than rows) neither break it down nor cost accuracy, and
#'   which drops a column from the block once it has converged. Its dense
#'   work per iteration grows with the square of the block's width, so the
#'   columns go, in order, in groups of at most
#'   \code{getOption("Itrovax.block_width", 32)} columns, each group a block
#'   CG of its own, all sharing each product with \code{A} and the
#'   preconditioner. Block CG saves the most iterations where the
#'   preconditioner is weak, but each of its iterations costs more than a
#'   batched one (the default for several columns): on 3D Poisson 100^3
#'   with 32 random columns and \code{"jacobi"} it took 6,002 iterations
#'   where single solves took 11,228, and at 4 threads 1.2 times the time
#'   of the single solves (the batched solve 0.6); with a multigrid preconditioner it saves little
#'   (13 iterations against 14) and took 0.7 times the single solves,
#'   against 0.76 (2D Poisson 1000^2) and 0.53 (3D) for the batched solve.
#'   For
#'   \code{"gmres"}, the block variant is restarted block GMRES, whose cycles of \code{restart}
#'   block steps (a basis of up to \code{restart + 1} blocks of as many
#'   directions as columns) start from the leading singular directions of
#'   the residuals of the columns that have not converged, and which drops
#'   a direction that the basis already spans, so that the block shrinks
#'   rather than breaks down. Block GMRES pays where the columns share a
#'   small invariant subspace, which one block step can span for all of
#'   them (a test case takes one step per column where GMRES takes six). It
#'   does not pay on unrelated columns: its basis has as many directions per
#'   step as there are columns, while their residuals soon line up and the
#'   extra directions save few steps. On the upwind convection-diffusion
#'   300^2 with gmres(20) + \code{"ilu0"} and 8 columns it took 3.2 times
#'   the time of the columns solved one by one at 1 thread and 2.3 times at
#'   4, and 1.5 and 1.0 times where the columns span a space of dimension
#'   4. Each column
#'   is then certified by its own true residual, and one that misses goes
#'   on by the method itself, counted in \code{restarts}. The default
#'   \code{FALSE} solves every column as if alone (see \code{b}). A
#'   method without a block variant is an error.
#' @param block_operator for a function \code{A} or \code{precond} and
#'   several right-hand sides solved together (by \code{"cg"}, or with
#'   \code{block = TRUE}): \code{TRUE} says that the function also takes an
#'   \eqn{n \times k}{n x k} matrix \code{X} and returns the
#'   \eqn{n \times k}{n x k} matrix of its columns' products (\eqn{A X}, or
#'   \eqn{M^{-1} X}), so that a product of the whole block is one call
#'   instead of \eqn{k}. It is still called with a vector where one column
#'   is on its own (the starts, the certificates and the restarts of a
#'   column). Each column's result is the one that the calls column by
#'   column give, when the function's columns of \code{f(X)} are those of
#'   \code{f(X[, j])}. The default \code{FALSE} calls it once per column.
#' @param engine \code{NULL} (the default) solves in this R process;
#'   \code{\link{mpi_engine}()} runs the solve as a PETSc job under MPI,
#'   with the mapping of names and the limits that its help describes.
#' @param ... nothing: an option of a preconditioner type (such as
#'   \code{coarsening} of \code{"amg"} or \code{droptol} of \code{"ilut"})
#'   is an error that says to build the preconditioner with
#'   \code{\link{preconditioner}(A, type, ...)} and pass it as
#'   \code{precond}; any other argument is an error too.
#'
#' @return An object of class \code{"isolve"}, a list with
#' \describe{
#'   \item{x}{the solution: a vector named by \code{colnames(A)} when
#'     \code{b} is a vector, otherwise a matrix with one column per
#'     right-hand side.}
#'   \item{converged}{\code{TRUE} when the method reports convergence and the
#'     true residual meets the rule of Convergence; one value per right-hand
#'     side.}
#'   \item{flag}{the method's integer flag of its last run (0 converged, 1
#'     iteration limit or a stop rule, interrupt or time limit before
#'     convergence, negative for a breakdown); \code{NA} for the stationary
#'     methods and for a column of \code{b} that is not finite, which never
#'     runs.}
#'   \item{status}{the outcome in words: \code{"converged"} exactly when
#'     \code{converged} is \code{TRUE}; otherwise such as \code{"iteration
#'     limit reached"}, \code{"breakdown: rho = 0"}, \code{"breakdown:
#'     singular Hessenberg matrix"} (GMRES on a singular system without a
#'     solution in its Krylov space), \code{"NaN residual"},
#'     \code{"diverged"}, \code{"interrupted"}, \code{"time limit
#'     reached"}, \code{"stagnated: the method might still converge"},
#'     \code{"not converged: the attainable accuracy is about <value>"}
#'     (see Details),
#'     \code{"stopped by callback"},
#'     \code{"not started"} (a right-hand side after a stop), or \code{"not
#'     converged: the method's test passed, the true residual did not"}.}
#'   \item{iter}{the iterations performed, for all restarts together
#'     (\code{"gmres"}: its inner Arnoldi steps).}
#'   \item{cycles}{for \code{"gmres"}, the restart cycles; otherwise
#'     \code{NULL}.}
#'   \item{restarts}{how often the solve was restarted from its own iterate
#'     because the method's test passed while the true residual did not, or
#'     because the divergence rule stopped it.}
#'   \item{history}{the relative residual at the start of every iteration,
#'     ending with the true relative residual of the returned \code{x}: a
#'     numeric vector (a list of them for several right-hand sides). For
#'     \code{"gmres"} the entries after the first are the residual
#'     estimates of its Arnoldi steps, one per step: the true residual up to
#'     rounding, or with a preconditioner applied from the left the
#'     preconditioned residual \eqn{\|M^{-1} r\|_2 / \|M^{-1} b\|_2}.
#'     \code{fit$residuals} returns the same, for older code.}
#'   \item{history_iter}{the iteration at which each history entry was
#'     taken.}
#'   \item{true_residual}{the certified outcome \eqn{\|b - A x\|_2 / \|b\|_2}
#'     (\eqn{\|b - A x\|_2} when \eqn{b = 0}), recomputed after the solve.}
#'   \item{residual_vector}{\eqn{b - A x}, which \code{residuals(fit)}
#'     returns.}
#'   \item{method, precond}{the method used and the preconditioner's name
#'     (\code{"matrix"} for a user-supplied one).}
#'   \item{reason}{for \code{method = "auto"}, why the method was chosen;
#'     otherwise \code{NULL}.}
#'   \item{parameters}{the method's own parameters as used: \code{omega},
#'     \code{sweep}, \code{restart} or \code{bounds}; \code{threads}; and
#'     for a preconditioner other than \code{"none"},
#'     \code{preconditioner}: its type, set-up time, memory, figures and
#'     options.}
#'   \item{tol, maxiter}{the tolerance and the iteration limit.}
#'   \item{sparse, n}{whether the sparse solver ran, and the order of
#'     \code{A}.}
#'   \item{matrix_free}{whether \code{A} was given as a function.}
#'   \item{block}{whether the block variant of the method ran
#'     (\code{block = TRUE}).}
#'   \item{interrupted}{\code{TRUE} when a user interrupt ended the solve
#'     early; \code{x} then holds the iterate reached so far.}
#'   \item{time}{the elapsed time of the set-up and the solves, in seconds.}
#'   \item{setup_time}{the part of \code{time} spent setting up the
#'     preconditioner (0 for a prebuilt one, which reports its own in
#'     \code{parameters$preconditioner}).}
#'   \item{call}{the matched call.}
#' }
#' A run that does not converge, or that is interrupted, warns once. The
#' warnings that the native linear algebra prints (such as that a system
#' seems singular) become one more warning with their count, which
#' \code{suppressWarnings()} silences. A run whose iterate overflows or
#' meets a NaN stops at that iteration and returns the last finite iterate,
#' with the status \code{"diverged"} or \code{"NaN residual"}. A run whose
#' residual stays above \eqn{10^{10} \max(1, r_0)} (\eqn{r_0} the starting
#' relative residual) for 50 iterations in a row has diverged: it stops
#' there, and is restarted once from its last finite iterate (counted in
#' \code{restarts}); a second such stop in a row, or one with no
#' iterations or time left, ends the solve as \code{"diverged"}. BiCGSTAB
#' and CGS may peak far above their start and still converge: in the
#' measured cases none that converged without a restart went above
#' \eqn{5 \cdot 10^5 \max(1, r_0)}, and those that stayed above
#' \eqn{10^{10}} lost the digits of their iterate, but a fresh start from
#' that iterate converged in nearly all of them, where a restart from
#' \eqn{x_0} would repeat the same iterates.
#'
#' @section Convergence:
#' A solve has converged when \eqn{\|b - A x\|_2 \le \max(tol \, \|b\|_2, atol)}, with \eqn{\|b\|_2} taken as 1 when \eqn{b = 0}.
#' Every method stops at the first iterate whose own residual measure meets
#' this rule, and \code{converged} certifies it with the true residual of the
#' returned \code{x}. The Krylov methods measure their residual against
#' \eqn{\|b\|_2} and the stationary methods against the starting residual
#' \eqn{\|b - A x_0\|_2}; each is given the threshold that the rule means in
#' its own measure.
#'
#' @section Least squares:
#' \code{"lsqr"} (Paige and Saunders, 1982) and \code{"lsmr"} (Fong and
#' Saunders, 2011) solve \eqn{\min \|b - A x\|_2} for an m x n \code{A}
#' of either shape, dense or sparse, and with \code{damp > 0} the ridge
#' problem \eqn{\min \|b - A x\|^2 + damp^2 \|x\|^2}. \code{b} has m
#' entries, \code{x0} and \code{x} n. Weights are given by scaling the rows:
#' for weights \eqn{w_i}, solve with \code{sqrt(w) * A} and \code{sqrt(w) * b}.
#' Both apply a right preconditioner N, \eqn{x = N y}: by default the
#' column scaling \code{precond = "jacobi"}, N = \eqn{D^{-1}} with D the
#' column norms of \eqn{[A; damp I]} (the square root of Jacobi on the
#' normal equations); \code{"none"}; or an n x n matrix M, with N =
#' \eqn{M^{-1}} (such as the triangular factor of a QR factorisation of a
#' sample of rows). An underdetermined \code{A} (m < n) gets
#' \code{"none"} by default.
#'
#' Started from 0 (\code{x0 = NULL}) with \code{precond = "none"}, both
#' converge to the minimum-norm least-squares solution, also for a
#' rank-deficient \code{A}; with a preconditioner, to the one of least
#' \eqn{\|N^{-1} x\|}. A zero column of \code{A} gets coefficient 0, and
#' with \code{damp = 0} the status says that the solution is not unique.
#'
#' They stop by the rules of Paige and Saunders on the system \eqn{[A;
#' damp I] N}, with their \code{atol} and \code{btol} both \code{tol}:
#' \code{"converged: consistent"} when \eqn{\|r\| \le tol \|b\| + tol
#' \|A\| \|y\|} (or \eqn{\|r\| \le} \code{atol}), \code{"converged:
#' least-squares solution"} when \eqn{\|A' r\| \le tol \|A\| \|r\|}, and
#' \code{"ill-conditioned"} when the estimate of cond(A) reaches
#' \code{conlim}; here r is the residual of the damped system,
#' \eqn{[b - A x; -damp \, x]}, and \eqn{\|A\|} the methods' estimate.
#' The rule a solve reports is certified from the returned \code{x}, with
#' \eqn{\|r\|} and \eqn{\|A' r\|} recomputed; a solve whose certificate
#' fails goes on from its \code{x} with a lower tolerance, as the square
#' methods do. \code{converged} is \code{TRUE} for the first two rules
#' certified. The result adds \code{least_squares}, a list of one value
#' per right-hand side: \code{rnorm} and \code{arnorm}, \eqn{\|r\|} and
#' \eqn{\|A' r\|} recomputed; \code{anorm} and \code{acond}, the methods'
#' estimates of \eqn{\|A N\|} (Frobenius) and cond(\eqn{A N});
#' \code{normal_residual}, \eqn{\|N' A' r\| / (\|A N\| \|r\|)}; and
#' for \code{"lsmr"} \code{backward_error}, its estimate of the normwise
#' backward error \eqn{\|N' A' r\| / \|r\|} of x as a least-squares
#' solution (NA for \code{"lsqr"}). \code{history} holds the estimates of
#' \eqn{\|r\| / \|b\|}, which need not fall to 0, and \code{m} the rows
#' of \code{A}. \code{method = "auto"} takes \code{"lsmr"} for an
#' \code{A} that is not square. With \code{engine = mpi_engine()},
#' \code{"lsqr"} runs as PETSc's LSQR (\code{\link{mpi_engine}}, section
#' Least squares); \code{"lsmr"} has no counterpart there.
#'
#' @section Matrix-free operators:
#' \code{A} may be a function \code{function(x)} that returns \eqn{A x} for
#' a numeric vector \code{x} of length \code{n}: a numeric vector of length
#' \code{n}, or a matrix of package \pkg{Matrix} (such as the result of a
#' sparse product) that \code{as.numeric()} turns into one. The Krylov
#' methods run on it exactly as on the matrix it stands for; \code{"bicg"}
#' and \code{"qmr"} also need \code{At}. The stationary methods,
#' \code{method = "auto"}, the named preconditioners \code{"jacobi"},
#' \code{"gs"} and their kin, and the spectral estimate of \code{"cheby"}
#' (give \code{bounds}) need the matrix itself.
#'
#' \code{precond} may likewise be a function \code{function(v)}, with a
#' matrix or a function \code{A}. Unlike a matrix \code{M}, which is the
#' preconditioner itself and is solved with (\eqn{M z = r}), a function
#' returns the preconditioned vector \eqn{M^{-1} v} directly: it applies the
#' inverse. It serves every Krylov method but \code{"bicg"} and
#' \code{"qmr"}, which also apply \eqn{M^{-T}} and take the matrix.
#'
#' A function that returns anything else than such a vector is an error
#' naming \code{A}, \code{At} or \code{precond}, and so is an \code{A}
#' whose product with the initial guess holds NA or NaN. One whose product
#' holds NaN or Inf later ends the solve at once, with status \code{"NaN
#' residual"}, the last finite iterate, and the iterations and history
#' that led to it (the function is not called again for them); an error
#' inside it ends the call with that error, and no partial result is
#' returned.
#'
#' @details The native loops check for a user interrupt (Ctrl-C) every few
#' hundredths of a second; an interrupted solve returns the iterate and
#' history reached so far, marked \code{interrupted}, with a warning, and
#' the remaining right-hand sides are left at their initial guesses. An
#' interrupt while a function \code{A}, \code{At} or \code{precond} runs
#' ends the solve the same way: the function runs to its end, so that the
#' iteration ends on products it can use, and the solve stops there; a
#' second interrupt ends the call with no result.
#'
#' With a preconditioner applied from the left \code{"gmres"} measures the
#' preconditioned residual, and every Krylov method updates its residual by
#' a recurrence, so a method's own measure can meet \code{tol} while the
#' true residual does not. The solve then goes on from the iterate it
#' returned (a restart), its own target lowered by the factor it fell short
#' and at least halved, until the true residual meets \code{tol}, the
#' method fails or \code{maxiter} is spent; \code{restarts} counts these.
#' A restart that does not at least halve the true residual ends the solve
#' with the status \code{"not converged: the attainable accuracy is about
#' <value>"}: the method's recurrence and the true residual part at about
#' that level in floating point, and further restarts gain little (measured,
#' CG at \code{tol = 1e-14} went on for 13 restarts, each gaining a factor
#' of about 1.1).
#'
#' @seealso \code{\link{isolve_compare}} to compare several methods,
#'   \code{\link{plot.isolve}} and \code{\link{summary.isolve}}.
#' @examples
#' # the 1D Poisson matrix: symmetric positive definite
#' n <- 50
#' A <- diag(2, n)
#' A[cbind(1:(n - 1), 2:n)] <- -1
#' A[cbind(2:n, 1:(n - 1))] <- -1
#' b <- rep(1, n)
#' fit <- isolve(A, b, "cg")
#' fit
#' summary(fit)
#' max(abs(A %*% fit$x - b))
#'
#' # sparse, Chebyshev with estimated bounds and a diagonal preconditioner
#' S <- Matrix::Matrix(A, sparse = TRUE)
#' isolve(S, b, "cheby", precond = "jacobi", tol = 1e-8)
#'
#' # a nonsymmetric system, three right-hand sides; "auto" picks the method
#' # (GMRES, which stagnates here with cycles shorter than n)
#' N <- A
#' N[cbind(2:n, 1:(n - 1))] <- -1.5
#' fit <- isolve(N, cbind(1, 1:n, sin(1:n)), "auto", restart = n)
#' fit$reason
#' plot(fit)
#'
#' # an absolute tolerance, a time limit and a callback that watches the residual
#' seen <- numeric(0)
#' fit <- isolve(A, b * 1e-9, "cg", atol = 1e-12, time_limit = 5,
#'               callback = function(iter, residual) seen[iter] <<- residual)
#' fit$status
#'
#' # matrix-free: the operator and a Jacobi preconditioner as functions
#' apply_A <- function(x) as.numeric(A %*% x)
#' isolve(apply_A, b, "cg", precond = function(v) v / 2, n = n, tol = 1e-8)
#' @export
isolve <- function(A, b, method = "cg", x0 = NULL, tol = 1e-6, maxiter = 1000,
                   precond = "none", omega = 1, sweep = "forward", restart = 20,
                   bounds = NULL, threads = NULL, atol = 0, time_limit = Inf,
                   stagnation = TRUE, callback = NULL, callback_every = 1, verbose = FALSE,
                   trace_every = NULL, progress = NULL, At = NULL, n = NULL, block = FALSE,
                   engine = NULL, damp = 0, conlim = 1e8, s = 4, block_operator = FALSE, ...) {
  call <- match.call()
  check_unused(names(match.call(expand.dots = FALSE)$...), precond)
  supplied <- c(omega = !missing(omega), sweep = !missing(sweep), restart = !missing(restart),
                bounds = !missing(bounds), damp = !missing(damp), conlim = !missing(conlim),
                s = !missing(s))
  # least squares, or "auto" with an A that is not square: a front door of its own
  block <- check_flag(block, "block")
  block_operator <- check_flag(block_operator, "block_operator")
  if (is.null(engine) && !is.null(least_squares_route(method, A))) {
    if (block) check_block(check_method(method))
    return(isolve_least_squares(mget(setdiff(names(formals(isolve)), "...")), supplied,
                                !missing(precond), call))
  }
  threads <- local_threads(resolve_threads(threads))
  if (!is.null(engine))
    return(engine_isolve(engine, mget(setdiff(names(formals(isolve)), c("engine", "..."))),
                         supplied, call, !missing(precond)))
  d <- declared_dim(A)
  if (length(d) == 2L && isTRUE(d[1L] == d[2L])) check_columns(b, d[1L], "b", TRUE)
  names_A <- colnames(A)
  n_given <- n
  A <- if (is.function(A)) as_operator(A, At, n, b) else check_matrix(A)
  n <- nrow(A)
  sparse <- inherits(A, "Matrix")
  B <- check_columns(b, n, "b", TRUE)
  X0 <- check_x0(x0, n, ncol(B))
  method <- check_method(method)
  tol <- check_tol(tol, atol)
  maxiter <- check_whole(maxiter, "maxiter")
  precond <- check_precond(precond, n)
  omega <- check_omega(omega, method)
  sweep <- check_choice(sweep, sweep_names, "sweep")
  restart <- check_whole(restart, "restart")
  # (the name s is taken below by the scale of A)
  shadow <- check_whole(s, "s")
  bounds <- check_bounds(bounds)
  warn_ignored(method, supplied, precond)
  warn_unread(A, method, At, n_given, verbose, trace_every)
  stopping <- check_stopping(atol, time_limit, stagnation, callback, callback_every, verbose,
                             trace_every, progress)
  if (is.function(A)) check_operator_method(method, A, precond, bounds)
  if (block && method != "auto") check_block(method)
  # an A of extreme scale is solved as A / s for the power of two s of its
  # largest entry: x = y / s, exactly, while the methods' inner products of
  # A's vectors no longer over- or underflow
  s <- system_scale(A, precond)
  if (s != 1) {
    A <- A / s
    X0 <- X0 * s
    precond <- scaled_precond(precond, s)
    if (!is.null(bounds)) bounds <- bounds / s
  }
  # one conversion of a sparse A to rows serves every solve and product of the
  # call; a built preconditioner that keeps the rows of this very A lends them
  if (sparse)
    attr(A, "rows") <- native_rows(A, if (inherits(precond, "isolve_preconditioner")) precond$pointer)

  reason <- NULL
  auto <- method == "auto"
  if (auto) {
    choice <- choose_method(A)
    method <- choice$method
    reason <- choice$reason
    if (block) check_block(method, "method = \"auto\" chose ")
  }
  warn_asymmetric(A, method)
  # the time includes the set-up: preconditioner factors and spectral bounds
  started <- proc.time()[["elapsed"]]
  log <- native_log()
  setup <- log$capture(method_setup(method, A, sparse, precond, omega, sweep, restart, bounds,
                                    stopping, shadow))
  local_preconditioner(setup[["pre"]])
  if (block_operator) setup$args$block_operator <- TRUE
  # CG chosen without proof of definiteness is a trial: its divergence is
  # taken as evidence of indefiniteness, not restarted, and a failure sends
  # every column to the general method instead
  trial <- auto && isTRUE(choice$fallback)
  runs <- solve_columns(method, setup, A, sparse, B, X0, tol, maxiter, log,
                        if (trial) c(stopping, list(divergence_final = TRUE)) else stopping, block)
  if (trial && any(vapply(runs, failed_hard, logical(1)))) {
    method <- choice$fallback_method
    reason <- paste0(reason, "; CG failed (", runs[[which(vapply(runs, failed_hard,
                     logical(1)))[1L]]]$status, "), so ", choice$fallback_reason)
    setup <- log$capture(method_setup(method, A, sparse, precond, omega, sweep, restart,
                                      bounds, stopping, shadow))
    local_preconditioner(setup[["pre"]])
    block <- FALSE
    runs <- solve_columns(method, setup, A, sparse, B, X0, tol, maxiter, log, stopping)
  }
  time <- proc.time()[["elapsed"]] - started

  fit <- new_isolve(runs, b, names_A, method, setup, reason, threads, tol, maxiter, sparse,
                    is.function(A), n, time, call, s, block)
  warn_outcome(fit, vapply(runs, function(run) isTRUE(run$last_finite), logical(1)))
  warn_native(log)
  fit
}

# The result of isolve(): the runs of the columns of b combined (x and the
# residuals as vectors for a vector b, as matrices otherwise), with what the
# call reports of itself.
new_isolve <- function(runs, b, names_A, method, setup, reason, threads, tol, maxiter, sparse,
                       matrix_free, n, time, call, s = 1, block = FALSE) {
  column <- function(name, type) vapply(runs, `[[`, type, name)
  if (!is.null(setup$parameters$bounds)) setup$parameters$bounds <- setup$parameters$bounds * s
  one <- !is.matrix(b) && !inherits(b, "Matrix")
  if (one) {
    x <- as.numeric(runs[[1L]]$x)
    if (s != 1) x <- x / s
    r <- as.numeric(runs[[1L]]$r)
    names(x) <- names_A
  } else {
    x <- do.call(cbind, lapply(runs, `[[`, "x")) / s
    r <- do.call(cbind, lapply(runs, `[[`, "r"))
    if (!is.null(names_A) || !is.null(colnames(b))) dimnames(x) <- list(names_A, colnames(b))
  }
  history <- lapply(runs, `[[`, "history")
  history_iter <- lapply(runs, `[[`, "history_iter")
  structure(list(
    x = x,
    converged = column("converged", logical(1)),
    flag = column("flag", integer(1)),
    status = column("status", character(1)),
    iter = column("iter", integer(1)),
    cycles = if (method %in% cycle_methods) column("cycles", integer(1)),
    restarts = column("restarts", integer(1)),
    history = if (nrhs_one(runs)) history[[1L]] else history,
    history_iter = if (nrhs_one(runs)) history_iter[[1L]] else history_iter,
    true_residual = column("true_residual", numeric(1)),
    residual_vector = r,
    method = method,
    precond = setup$precond,
    reason = reason,
    parameters = c(setup$parameters, list(threads = used_threads(n))),
    tol = tol,
    maxiter = maxiter,
    sparse = sparse,
    matrix_free = matrix_free,
    block = block,
    n = n,
    interrupted = any(column("interrupted", logical(1))),
    time = time,
    setup_time = if (is.null(setup$setup_time)) 0 else setup$setup_time,
    call = call
  ), class = "isolve")
}

nrhs_one <- function(runs) length(runs) == 1L

# Beyond these magnitudes of A's largest entry, products of A's vectors may
# over- or underflow in the methods' inner products (BiCGSTAB's t't, for
# one, at |A| near 1e155).
extreme_scale <- c(2^-100, 2^100)

# The power of two that brings the largest entry of a matrix A of extreme
# scale to [1, 2), else 1. A function A is taken as it is, and so is A with
# a built preconditioner object, whose set-up from A cannot be rescaled.
system_scale <- function(A, precond) {
  if (is.function(A) || inherits(precond, "isolve_preconditioner")) return(1)
  largest <- native_max_abs(if (inherits(A, "sparseMatrix")) A@x else A)
  if (largest == 0 || (largest >= extreme_scale[1L] && largest <= extreme_scale[2L])) return(1)
  2^floor(log2(largest))
}

# The preconditioner of A / s from that of A: a matrix M becomes M / s, a
# function v -> M^{-1} v returns s M^{-1} v; a named one is built from A / s.
scaled_precond <- function(precond, s) {
  if (is.function(precond)) {
    f <- precond
    # (what is not a number is left for the checks of precond's value)
    return(function(v) {
      z <- f(v)
      if (is.numeric(z)) s * z else z
    })
  }
  if (is.character(precond)) return(precond)
  precond / s
}

# Solves the columns one after the other; after an interrupt the remaining
# columns are left at their initial guesses.
solve_columns <- function(method, setup, A, sparse, B, X0, tol, maxiter, log, stopping,
                          block = FALSE) {
  nrhs <- ncol(B)
  runs <- vector("list", nrhs)
  # the set-up itself was cut short: no column starts
  if (!is.null(setup$stopped))
    return(lapply(seq_len(nrhs), function(j) stopped_column(A, B[, j], X0[, j], method,
                                                             setup$stopped, tol, stopping)))
  if (block || batches(method, setup, A, nrhs))
    return(solve_batched(method, setup, A, sparse, B, X0, tol, maxiter, log, stopping, block))
  for (j in seq_len(nrhs)) {
    if (stopping$verbose && nrhs > 1L) cat("right-hand side ", j, ":\n", sep = "")
    runs[[j]] <- solve_column(method, setup, A, sparse, B[, j], X0[, j], tol, maxiter, log,
                              stopping)
    if (runs[[j]]$interrupted || isTRUE(runs[[j]]$stopped %in% stops_all_columns)) break
  }
  for (j in which(vapply(runs, is.null, logical(1))))
    runs[[j]] <- unstarted_column(A, B[, j], X0[, j], method)
  runs
}

# Whether the columns go through the method together: a batched method, and
# a matrix A and a preconditioner other than an R function (whose products
# are one column at a time anyway), unless the functions take blocks
# (block_operator = TRUE).
batches <- function(method, setup, A, nrhs) {
  nrhs > 1L && method %in% batched_methods &&
    (isTRUE(setup$args$block_operator) || (!is.function(A) && !is.function(setup$args$precond)))
}

# The columns solved together: each column's start is checked as
# solve_column() checks it, the columns that need iterations run their
# first native solve in one batch, and each then goes on alone (restarts,
# certificate) exactly as solve_column() goes on, so that every column ends
# as its solve alone would. The time limit, an interrupt and the callback
# act on the whole batch; after one of them no column restarts. With block,
# the first solve is the method's block variant, whose columns share one
# Krylov space; a column whose certificate then fails goes on by the
# method itself, as a restart.
solve_batched <- function(method, setup, A, sparse, B, X0, tol, maxiter, log, stopping,
                          block = FALSE) {
  nrhs <- ncol(B)
  begun <- lapply(seq_len(nrhs), function(j) column_start(method, A, B[, j], X0[, j], tol, stopping))
  open <- which(vapply(begun, function(c) is.null(c$finished), logical(1)))
  runs <- lapply(begun, `[[`, "finished")
  if (length(open) == 0L) return(runs)
  # (a copy of B only when some columns were finished at their start)
  every <- length(open) == nrhs
  first <- native_batch(if (block) paste0("block_", method) else method, setup, A,
                        if (every) B else B[, open, drop = FALSE],
                        if (every) X0 else X0[, open, drop = FALSE],
                        vapply(begun[open], `[[`, numeric(1), "tol"), maxiter, log,
                        native_control(stopping), open, vapply(begun[open], `[[`, numeric(1), "start"))
  halted <- any(vapply(first, function(r) isTRUE(attr(r, "interrupted")) ||
                         isTRUE(stop_reason(r) %in% stops_all_columns), logical(1)))
  for (i in seq_along(open)) {
    j <- open[i]
    runs[[j]] <- solve_column(method, setup, A, sparse, B[, j], X0[, j], tol, maxiter, log,
                              stopping, begun = begun[[j]], first = first[[i]],
                              restarts = !halted)
  }
  runs
}

# block = TRUE for a method without a block variant: an error naming those
# that have one.
check_block <- function(method, how = "method ") {
  if (!(method %in% block_methods))
    fail("'block = TRUE' needs a method with a block variant, ", quoted(block_methods), "; ",
         how, "\"", method, "\" has none")
}

# A run that ended in a breakdown, a NaN or divergence rather than slowly.
failed_hard <- function(run) {
  grepl("^breakdown|^NaN|^diverged", run$status)
}

# The native arguments after maxiter, and what the result reports of them.
method_setup <- function(method, A, sparse, precond, omega, sweep, restart, bounds,
                         stopping = NULL, s = 4L) {
  n <- nrow(A)
  if (method %in% stationary_methods) {
    if (!identical(precond, "none"))
      fail("'precond' applies to the Krylov methods only; method \"", method,
           "\" takes none")
    check_diagonal(A, paste0("method \"", method, "\""))
    if (method == "gs")
      return(list(args = list(sweep = match(sweep, c("forward", "backward", "symmetric"))),
                  precond = "none", parameters = list(sweep = sweep)))
    return(list(args = list(omega = omega), precond = "none",
                parameters = list(omega = omega)))
  }
  if (method %in% symmetric_A_methods) check_symmetric_A(A, method)
  pre <- if (is.function(precond)) function_preconditioner(precond, method)
         else krylov_preconditioner(precond, A, method, stopping)
  if (!is.null(pre$stopped))
    return(list(args = list(), precond = pre$label, parameters = list(), setup_time = pre$setup_time,
                pre = pre, stopped = pre$stopped))
  args <- list(precond = pre$pointer)
  parameters <- list(preconditioner = preconditioner_report(pre))
  setup_time <- pre$setup_time
  stopped <- NULL
  if (method == "cheby") {
    if (is.null(bounds)) {
      # the estimate is set-up work: timed as such, and under the time limit
      started <- proc.time()[["elapsed"]]
      bounds <- chebyshev_bounds(A, pre, stopping)
      setup_time <- setup_time + (proc.time()[["elapsed"]] - started)
      stopped <- attr(bounds, "stopped")
    }
    args$eigmax <- bounds[2L]
    args$eigmin <- bounds[1L]
    if (is.null(stopped)) parameters$bounds <- bounds
  } else if (method == "gmres") {
    args$restart <- min(restart, n)
    parameters$restart <- args$restart
    args$side <- gmres_side()
    parameters$side <- args$side
  } else if (method == "minres-qlp") {
    args$trancond <- qlp_switch()
    parameters$trancond <- args$trancond
  } else if (method == "idrs") {
    args$s <- min(s, n)
    parameters$s <- args$s
    args$side <- gmres_side()
    parameters$side <- args$side
  }
  list(args = args, precond = pre$label, parameters = parameters, setup_time = setup_time,
       pre = pre, stopped = stopped)
}

# One right-hand side. A start that meets tol is returned as it is.
# Otherwise the native solver runs from x0; when its own test passes but the
# true residual ||b - A x|| / ||b|| does not meet tol, it runs again from the
# x it returned (a restart), with its tolerance lowered by the factor its
# measure fell short and at least by restart_gain (a restart judged on
# halving the residual must aim at halving it: after a near miss of 1%, a
# target 1% lower let MINRES on a saddle point stop just short again and
# end at "the attainable accuracy"), until the true residual meets tol, the method
# fails, maxiter is spent, or a restart cuts the true residual by less than
# restart_gain: the residual then stands near the accuracy that the method can
# attain in floating point (the gap between its recurrence and the true
# residual), and further restarts only repeat it. A run that the divergence
# rule stopped is restarted once from its last finite iterate: a restart
# from x0 would repeat the same iterates, while the fresh Krylov space of a
# restart from where the residual stood converges in most of the measured
# cases that peak above the rule's height and come back (bench/divergence.R);
# a second divergence in a row, or one with no restart left, ends the solve
# "diverged". The history holds the residual at the start of every
# iteration and ends with the true residual of the returned x.
# A batch hands in begun, the column's start from column_start(), and first,
# its first native result; with restarts = FALSE the column ends after that.
solve_column <- function(method, setup, A, sparse, b, x0, tol, maxiter, log, stopping,
                         begun = NULL, first = NULL, restarts = TRUE) {
  if (is.null(begun)) begun <- column_start(method, A, b, x0, tol, stopping)
  if (!is.null(begun$finished)) return(begun$finished)
  run <- begun$run
  start <- begun$start
  bnorm <- begun$bnorm
  tol <- begun$tol
  budget <- maxiter
  starts <- numeric(0)
  starts_iter <- numeric(0)
  segments <- 0L
  target <- tol
  shown <- 0
  diverged <- FALSE
  repeat {
    seg <- native_segment(method, setup, A, sparse, b, run$x, run$true_residual, target,
                          budget, log, native_control(stopping, run$iter, start, tol, shown),
                          first = if (segments == 0L) first)
    previous <- run$true_residual
    segments <- segments + 1L
    starts <- c(starts, seg$starts)
    starts_iter <- c(starts_iter, run$iter + seg$starts_at)
    run$iter <- run$iter + seg$iter
    run$cycles <- run$cycles + if (method %in% cycle_methods) seg$used else 0L
    budget <- budget - seg$used
    certified <- certified_residual(A, b, seg$x, bnorm)
    r <- certified$r
    reached <- certified$relative
    gained <- isTRUE(reached < run$true_residual)
    # a divergence right after another one, or with no restart left, is final
    retry <- identical(seg$stopped, "divergence") && !diverged && restarts && budget > 0L &&
      !isTRUE(stopping$divergence_final) && !out_of_time(stopping)
    diverged <- identical(seg$stopped, "divergence")
    if (gained || segments == 1L || retry) {
      run$x <- seg$x
      run$r <- r
      run$true_residual <- reached
    }
    run$flag <- seg$flag
    run$interrupted <- seg$interrupted
    run$failure <- seg$failure
    run$last_finite <- isTRUE(seg$last_finite)
    run$method_converged <- seg$method_converged
    run$native_status <- seg$status
    run$stopped <- seg$stopped
    shown <- progress_fraction(start, tol, c(seg$starts, reached), shown)
    if (retry) next
    if (!seg$method_converged || seg$interrupted || !is.null(seg$failure) ||
        reached <= tol || budget <= 0L || !restarts) break
    if (segments > 1L && !(reached * restart_gain <= previous)) {
      run$attainable <- min(reached, previous)
      break
    }
    if (out_of_time(stopping)) {
      run$stopped <- "time_limit"
      run$method_converged <- FALSE
      break
    }
    # the method's measure fell short of the true residual by reached / target:
    # the next run aims lower by that factor, and at least by restart_gain
    target <- max(target * min(tol / reached, 1 / restart_gain), .Machine$double.xmin)
  }
  run$restarts <- segments - 1L
  run$history <- c(starts, run$true_residual)
  run$history_iter <- as.integer(c(starts_iter, run$iter))
  finish_column(run, method, start, tol)
}

# The start of one right-hand side: its norm, its tolerance, the certified
# residual of x0 and the run before any iteration; finished is that run
# completed when x0 already meets tol or its residual is NaN, else NULL.
column_start <- function(method, A, b, x0, tol, stopping) {
  stationary <- method %in% stationary_methods
  bnorm <- norm2(b)
  # (a column of b with non-finite values, which ends here, has no norm)
  finite <- is.finite(bnorm)
  if (finite) tol <- effective_tol(tol, stopping$atol, b, bnorm)
  certified <- if (finite) certified_residual(A, b, x0, bnorm)
               else list(r = residual_vector(A, b, x0), relative = NaN)
  start <- certified$relative
  run <- list(x = x0, r = certified$r, iter = 0L, cycles = 0L, restarts = 0L, history = start,
              history_iter = 0L, flag = if (stationary) NA_integer_ else 0L,
              true_residual = start, interrupted = FALSE, failure = NULL,
              method_converged = TRUE)
  if (is.na(start)) {
    if (is.function(A))
      fail("'A' must return a numeric vector of finite values; it returned NA or NaN for ",
           "the product with the initial guess")
    run$failure <- "NaN residual"
    run$method_converged <- FALSE
    run$flag <- NA_integer_
  }
  finished <- if (is.na(start) || start <= tol) finish_column(run, method, start, tol)
  list(run = run, start = start, bnorm = bnorm, tol = tol, finished = finished)
}

# Status and certificate of a finished column.
finish_column <- function(run, method, start, tol) {
  run$converged <- !run$interrupted && is.null(run$failure) && run$method_converged &&
    run$true_residual <= tol
  run$status <- if (run$converged) "converged"
    else status_text(method, run, start, tol)
  run
}

# The outcome in words; "converged" only when the true residual meets tol.
status_text <- function(method, run, start, tol) {
  if (run$interrupted) return("interrupted")
  if (!is.null(run$failure)) return(run$failure)
  # a residual that grows without bound stalls too, and has diverged
  if (identical(run$stopped, "stagnation") &&
      !(run$true_residual <= divergence_factor * max(start, 1))) return("diverged")
  if (!is.null(run$stopped)) return(stop_statuses[[run$stopped]])
  if (!is.null(run$attainable))
    return(paste0("not converged: the attainable accuracy is about ", fmt(run$attainable)))
  if (run$method_converged) return(certificate_failed)
  # at the iteration limit a residual far above the start has diverged;
  # otherwise the method's own word for its outcome
  if ((is.na(run$flag) || run$flag == 1L) &&
      !(run$true_residual <= divergence_factor * max(start, 1))) return("diverged")
  if (is.null(run$native_status)) "iteration limit reached" else run$native_status
}

certificate_failed <- "not converged: the method's test passed, the true residual did not"
divergence_factor <- 1e4
# A restart must at least halve the certified residual to be followed by
# another. Measured on CG, BiCG, BiCGSTAB and GMRES at tolerances of 1e-12
# to 1e-14 (2D Poisson and convection-diffusion up to 300^2): the first
# restart gains a factor of 5 to 70, the next ones 1.1 to 2.3 and then
# about 1.1 each, so that without this rule CG at tol 1e-14 made 13
# restarts to move from 2.2e-12 to 6.5e-13; no restart that gained less
# than twofold was followed by one that met the tolerance.
restart_gain <- 2

# A right-hand side whose solve the time limit or an interrupt prevented
# during the set-up: x0, with the status of that stop.
stopped_column <- function(A, b, x0, method, stopped, tol, stopping) {
  certified <- certified_residual(A, b, x0)
  r <- certified$r
  start <- certified$relative
  run <- list(x = x0, r = r, iter = 0L, cycles = 0L, restarts = 0L, history = start,
              history_iter = 0L, flag = if (method %in% stationary_methods) NA_integer_ else 1L,
              true_residual = start, interrupted = stopped == "interrupt", failure = NULL,
              method_converged = FALSE, stopped = if (stopped != "interrupt") stopped)
  finish_column(run, method, start, effective_tol(tol, stopping$atol, b))
}

# A right-hand side left unsolved after an interrupt.
unstarted_column <- function(A, b, x0, method) {
  certified <- certified_residual(A, b, x0)
  r <- certified$r
  start <- certified$relative
  list(x = x0, r = r, iter = 0L, cycles = 0L, restarts = 0L, history = start,
       history_iter = 0L, flag = NA_integer_, status = "not started", converged = FALSE,
       true_residual = start, interrupted = FALSE)
}

# The side GMRES is preconditioned from: "right" (the default), whose cycles
# minimise the true residual, the measure that isolve() certifies, or
# "left", by options(Itrovax.gmres_side = "left"), whose cycles minimise
# ||M^{-1} (b - A x)||.
gmres_side <- function() {
  side <- getOption("Itrovax.gmres_side", "right")
  if (!identical(side, "right") && !identical(side, "left"))
    fail("option 'Itrovax.gmres_side' must be \"right\" or \"left\"")
  side
}

# The most columns that block CG solves as one block: the columns go in
# groups of at most options(Itrovax.block_width =) columns (default 32),
# each group a block CG of its own, all in lockstep through one product with
# A and one preconditioner pass per iteration.
block_width <- function() {
  width <- getOption("Itrovax.block_width", 32L)
  if (!is.numeric(width) || length(width) != 1L || is.na(width) || width < 1 || width != round(width))
    fail("option 'Itrovax.block_width' must be a whole number >= 1")
  as.integer(width)
}

# The estimate of cond(A) beyond which MINRES-QLP takes QLP steps instead of
# MINRES's: options(Itrovax.qlp_switch), default 1e7 as in the published
# algorithm; 1 takes QLP steps from the first on.
qlp_switch <- function() {
  switch_at <- getOption("Itrovax.qlp_switch", 1e7)
  if (!is.numeric(switch_at) || length(switch_at) != 1L || is.na(switch_at) || switch_at < 1)
    fail("option 'Itrovax.qlp_switch' must be a single number >= 1 (Inf for MINRES steps ",
         "throughout)")
  as.double(switch_at)
}

# The one warning of a run that was interrupted or did not converge;
# last_finite marks the columns whose iterate was cut back to its last
# finite value.
warn_outcome <- function(fit, last_finite = FALSE) {
  what <- paste0("method \"", fit$method, "\"")
  if (fit$interrupted) {
    warning(what, " was interrupted after ", describe_iterations(sum(fit$iter), NULL),
            "; 'x' holds the ",
            "iterate reached so far", call. = FALSE)
    return(invisible())
  }
  if (warn_stopped(fit, what)) return(invisible())
  bad <- which(!fit$converged)
  if (length(bad) == 0L) return(invisible())
  worst <- bad[order(-fit$true_residual[bad], na.last = FALSE)[1L]]
  reached <- format(fit$true_residual[worst], digits = 3)
  status <- fit$status[worst]
  detail <- if (identical(status, certificate_failed))
    paste0("the method's own test passed, but the true relative residual is ", reached,
           " > tol = ", format(fit$tol))
  else paste0(sub("^not converged: ", "", status), " after ", describe_iterations(fit$iter[worst], fit$cycles[worst]),
              " at relative residual ", reached, " (tol = ", format(fit$tol), ")")
  if (isTRUE(last_finite[worst]))
    detail <- paste0(detail, "; 'x' is the last finite iterate")
  scope <- if (length(fit$converged) > 1L)
    paste0(" for ", length(bad), " of ", length(fit$converged), " right-hand sides; worst")
  warning(what, " did not converge", scope, ": ", detail, call. = FALSE)
}

# The method that method = "auto" picks, and why. CG needs A symmetric
# positive definite: a positive diagonal is not enough (matrix(c(1, 2, 2, 1),
# 2) is indefinite). Diagonal dominance with a positive diagonal proves
# semi-definiteness, and a Cholesky factorisation of a small A proves
# definiteness; a larger symmetric A with a positive diagonal still gets CG,
# with a fallback to the general method should CG fail.
choose_method <- function(A) {
  d <- Matrix::diag(A)
  symmetric <- Matrix::isSymmetric(A)
  off <- as.numeric(Matrix::rowSums(abs(A))) - abs(d)
  dominant <- all(abs(d) >= off) && all(d != 0)
  general <- if (dominant) list(method = "bicgstab",
                                why = "diagonally dominant, which suits the short recurrences of BiCGSTAB")
             else list(method = "gmres",
                       why = "not diagonally dominant; restarted GMRES is the robust choice")
  if (symmetric && all(d > 0)) {
    if (dominant)
      return(list(method = "cg", reason = paste0("A is symmetric, diagonally dominant and ",
                                                 "has a positive diagonal: positive definite")))
    if (nrow(A) <= cholesky_limit(A)) {
      if (cholesky_succeeds(A))
        return(list(method = "cg", reason = paste0("A is symmetric and its Cholesky ",
                                                   "factorisation succeeds: positive definite")))
      return(list(method = general$method,
                  reason = paste0("A is symmetric with a positive diagonal but not positive ",
                                  "definite (its Cholesky factorisation fails), and ",
                                  general$why)))
    }
    return(list(method = "cg", reason = "A is symmetric with a positive diagonal",
                fallback = TRUE, fallback_method = general$method,
                fallback_reason = paste0("A is taken as indefinite and ", general$why)))
  }
  # a zero or negative diagonal entry rules out definiteness: e_i' A e_i <= 0
  if (symmetric)
    return(list(method = "minres", reason = paste0("A is symmetric with a zero or negative ",
                                                   "diagonal entry, so indefinite or singular: ",
                                                   "MINRES minimises the residual for any ",
                                                   "symmetric A")))
  list(method = general$method, reason = paste0("A is not symmetric and ", general$why))
}

# Up to this order a Cholesky factorisation is cheap next to the solve.
cholesky_limit <- function(A) if (inherits(A, "Matrix")) 20000L else 1000L

cholesky_succeeds <- function(A) {
  if (inherits(A, "Matrix")) {
    ok <- tryCatch({
      f <- suppressWarnings(Matrix::Cholesky(Matrix::forceSymmetric(A), LDL = FALSE,
                                             perm = TRUE))
      TRUE
    }, error = function(e) FALSE)
    return(ok)
  }
  !inherits(tryCatch(chol(A), error = function(e) e), "error")
}
