#' Itrovax: iterative solvers for dense and sparse linear systems
#'
#' Solves \eqn{A x = b} by sixteen iterative methods (the eleven classical
#' ones, MINRES and MINRES-QLP for symmetric indefinite or singular systems,
#' IDR(s) for nonsymmetric ones, and LSQR and LSMR for least squares), each
#' with a dense and a sparse compiled solver. \code{\link{isolve}} is the front door: it checks
#' the arguments, builds the preconditioner, chooses the dense or the sparse
#' solver by the class of \code{A} and returns a result of class
#' \code{"isolve"} with print, summary and plot methods.
#' \code{\link{isolve_compare}} runs several methods and preconditioners on one
#' system and tabulates iterations, residuals and times.
#'
#' @section Map of the package:
#' \describe{
#'   \item{Solving}{\code{\link{isolve}} (one system, one or many right-hand
#'     sides, dense, sparse or matrix-free \code{A}) and
#'     \code{\link{isolve_compare}} (several methods on one system). Their
#'     results have \code{print}, \code{summary}, \code{plot},
#'     \code{residuals} and \code{as.data.frame} methods
#'     (\link{isolve-methods}).}
#'   \item{Preconditioners}{\code{\link{preconditioner}} sets one up once
#'     for reuse across solves: Jacobi, Gauss-Seidel, SSOR, IC(0), ILU(0),
#'     ILUT, the native algebraic multigrid \code{"amg"} (aggregation or
#'     classical coarsening) and hypre's \code{"boomeramg"}; its options, such
#'     as \code{coarsening} or \code{droptol}, are given there, not to
#'     \code{isolve()}. \code{update()} refreshes one for a new matrix of the
#'     same pattern, and \code{\link{free_preconditioner}} releases its
#'     memory at once.}
#'   \item{The MPI engine}{\code{\link{mpi_engine}} runs a solve of
#'     \code{isolve()} as a PETSc job on several processes
#'     (\code{engine = mpi_engine(np = 4)}), where
#'     \code{\link{petsc_available}} says it can; \code{\link{mpi_job}} and
#'     \code{\link{read_mpi_job}} prepare such a job for a cluster's batch
#'     system and read its result; \code{\link{write_petsc}} and
#'     \code{\link{read_petsc}} exchange matrices and vectors in PETSc's
#'     binary format, with \code{\link{petsc_index_bits}} for its index width.}
#'   \item{Threads}{every native kernel runs on \code{threads} threads (the
#'     argument, \code{options(Itrovax.threads)} or
#'     \code{ITROVAX_NUM_THREADS}), with results that do not depend on the
#'     count; a child forked by \pkg{parallel} runs on one.}
#' }
#'
#' @section Which method suits which matrix:
#' \describe{
#'   \item{Symmetric positive definite}{\code{"cg"}, the conjugate gradient
#'     method, is the method of choice. \code{"cheby"}, the Chebyshev
#'     iteration, needs an interval holding the spectrum (estimated when not
#'     given) but no inner products. A symmetric positive definite
#'     preconditioner such as \code{"jacobi"} keeps both applicable.}
#'   \item{Nonsymmetric}{\code{"gmres"} (restarted GMRES) minimises the
#'     residual over each cycle and never breaks down, at the cost of
#'     \code{restart} stored vectors; \code{"bicgstab"} and \code{"qmr"} use
#'     short recurrences and a fixed amount of storage, QMR with a smooth
#'     residual history. \code{"bicg"} and \code{"cgs"} are cheaper relatives
#'     of those, more prone to erratic convergence and breakdowns.}
#'   \item{Diagonally dominant}{the stationary methods \code{"jacobi"},
#'     \code{"gs"} (Gauss-Seidel), \code{"sor"} and \code{"ssor"} converge for
#'     strictly diagonally dominant matrices (Gauss-Seidel and SOR with
#'     \code{0 < omega < 2} also for symmetric positive definite ones). They
#'     need no preconditioner but are slow on large problems; they serve
#'     best as smoothers or for small, strongly dominant systems.}
#' }
#' \code{method = "auto"} applies these rules to a cheap inspection of
#' \code{A}.
#'
#' @section Conventions:
#' A preconditioner given as a matrix is the matrix \eqn{M} itself, never
#' its inverse; each solve factorises it once. A preconditioner given as a
#' function (see \code{\link{isolve}}) applies \eqn{M^{-1}} instead.
#' A solve has converged when \eqn{\|b - A x\|_2 \le \max(tol \, \|b\|_2, atol)}, with \eqn{\|b\|_2} taken as 1 when \eqn{b = 0}.
#' The Krylov methods measure their
#' residuals relative to \eqn{\|b\|_2}, the stationary methods relative to the
#' starting residual; every result also carries the true relative residual
#' \eqn{\|b - A x\|_2 / \|b\|_2}. A long solve can be stopped with an
#' interrupt (Ctrl-C), a time limit or a callback, and returns the iterate
#' reached so far.
#'
#' @references Barrett, R., Berry, M., Chan, T. F., Demmel, J., Donato, J.,
#'   Dongarra, J., Eijkhout, V., Pozo, R., Romine, C. and van der Vorst, H.
#'   (1994). \emph{Templates for the Solution of Linear Systems: Building
#'   Blocks for Iterative Methods}. SIAM, Philadelphia.
#' @keywords internal
#' @useDynLib Itrovax, .registration = TRUE
#' @importFrom Rcpp evalCpp
#' @importFrom Matrix isSymmetric
#' @importFrom stats residuals
"_PACKAGE"
