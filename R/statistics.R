# Statistics of a Gaussian with a sparse precision matrix, from products,
# preconditioners and solves: log det A, samples from N(mu, A^{-1}) and
# diag(A^{-1}). The Lanczos and Chebyshev runs are native
# (lanczos_logdet_probes(), native_samples()); the solves go through isolve() with a matrix of
# right-hand sides.

# The symmetric positive definite A of a statistic, in the form the native
# entry points take: a base matrix, the rows of a sparse matrix held for
# the whole call (native_rows()), or a function x -> A x of order n.
# matrix is the checked matrix itself (NULL for a function).
spd_operand <- function(A, n = NULL, name = "A") {
  if (is.function(A)) {
    if (is.null(n))
      fail("a function '", name, "' needs its order: give 'n'")
    check_whole(n, "n")
    return(list(native = A, matrix = NULL, n = as.integer(n), sparse = FALSE, name = name))
  }
  if (!is.null(n)) warning("'n' is ignored beside a matrix '", name, "'", call. = FALSE)
  A <- check_matrix(A, name)
  if (!Matrix::isSymmetric(A, check.attributes = FALSE))
    fail("'", name, "' must be symmetric")
  sparse <- inherits(A, "Matrix")
  list(native = if (sparse) native_rows(A) else A, matrix = A, n = nrow(A), sparse = sparse, name = name)
}

# The split M = S S' of the Lanczos runs: "none" (S = I), "jacobi" (S =
# diag(A)^{1/2}, passed as the scaling diag(A)^{-1/2}) or "ic0" (S = L of
# the incomplete Cholesky factorisation L L', built here unless given as an
# object of preconditioner()); log_det is log det M, exactly. A set-up made
# here is freed when the calling function exits.
statistics_split <- function(precond, op, envir = parent.frame()) {
  if (inherits(precond, "isolve_preconditioner")) {
    if (precond$type != "ic0")
      fail("'precond' must be \"none\", \"jacobi\", \"ic0\" or a preconditioner of type ",
           "\"ic0\", not one of type \"", precond$type, "\"")
    pointer <- preconditioner_pointer(precond, op$n)
    return(list(type = "ic0", scale = NULL, pointer = pointer, object = precond,
                log_det = precond_log_determinant(pointer)))
  }
  type <- check_choice(precond, c("none", "jacobi", "ic0"), "precond")
  if (type != "none" && is.null(op$matrix))
    fail("precond = \"", type, "\" needs the matrix '", op$name, "'; with a function '", op$name,
         "' use \"none\"")
  if (type == "none")
    return(list(type = type, scale = NULL, pointer = NULL, object = NULL, log_det = 0))
  if (type == "jacobi") {
    d <- if (op$sparse) Matrix::diag(op$matrix) else diag(op$matrix)
    bad <- which(!(d > 0))
    if (length(bad))
      fail("'", op$name, "' is not positive definite: its diagonal entry ", op$name, "[", bad[1L], ", ", bad[1L],
           "] is ", format(d[bad[1L]]))
    return(list(type = type, scale = 1 / sqrt(d), pointer = NULL, object = NULL,
                log_det = sum(log(d))))
  }
  pc <- preconditioner(op$matrix, "ic0")
  do.call(on.exit, list(call("free_preconditioner", pc), add = TRUE), envir = envir)
  list(type = type, scale = NULL, pointer = pc$pointer, object = pc,
       log_det = precond_log_determinant(pc$pointer))
}

# The key of the probe generator: a given seed, or one drawn from R's
# stream when seed = NULL.
probe_seed <- function(seed) {
  if (is.null(seed)) return(floor(stats::runif(1L) * 2^31))
  if (!is.numeric(seed) || length(seed) != 1L || !is.finite(seed) || seed != round(seed) ||
      abs(seed) > 2^53)
    fail("'seed' must be NULL or a single whole number")
  as.double(seed)
}

check_tolerance <- function(tol, name = "tol") {
  if (!is.numeric(tol) || length(tol) != 1L || is.na(tol) || tol < 0 || tol >= 1)
    fail("'", name, "' must be a single number in [0, 1)")
  tol
}

#' Log-determinant of a symmetric positive definite matrix
#'
#' Estimates \eqn{\log\det A} by stochastic Lanczos quadrature, with error
#' bars, for a large sparse symmetric positive definite \code{A} (a
#' precision matrix, say) whose Cholesky factor would not fit in memory; or
#' computes it exactly through a Cholesky factorisation of package
#' \pkg{Matrix}.
#'
#' @section Error model:
#' With a preconditioner \eqn{M = S S'} whose log-determinant is exact,
#' \deqn{\log\det A = \log\det M + \mathrm{tr} \log B, \qquad B = S^{-1} A S^{-T},}
#' and \eqn{\mathrm{tr} \log B} is the mean of \eqn{z' \log(B) z} over
#' Rademacher probes \eqn{z} (entries \eqn{\pm 1}), each evaluated by the
#' Gauss quadrature rule of a Lanczos run on \eqn{B} started at \eqn{z}
#' (Ubaru, Chen and Saad, 2017). The probes are independent, so the mean of
#' \eqn{s} of them has the standard error \eqn{sd / \sqrt{s}}, estimated
#' from their spread; the interval uses Student's t with \eqn{s - 1} degrees
#' of freedom. Probes are added until the standard error is at most
#' \code{tol} times \eqn{|\log\det A|}. A good \eqn{M} makes \eqn{B} close to
#' the identity, so that \eqn{\log B} is small and the probes vary little:
#' that, not the quadrature, is where the cost goes. The quadrature of each
#' probe runs until its change over five Lanczos steps (checked every five
#' steps, every k/10 past 50) is at most \code{tol / 10} of the estimate, a
#' bias far below the standard error.
#'
#' @param A the symmetric positive definite matrix: a numeric base matrix,
#'   a sparse matrix of \pkg{Matrix} (or a \code{"simple_triplet_matrix"}),
#'   or a function \code{function(x)} returning \eqn{A x}, with \code{n}.
#'   A matrix that is not symmetric is an error; one that is not positive
#'   definite is an error when a Lanczos run meets a non-positive curvature
#'   (a pivot of its tridiagonal matrix that is not positive).
#' @param tol the relative standard error to reach, default \code{1e-3};
#'   \code{0} runs exactly \code{probes} probes.
#' @param precond the split preconditioner \eqn{M}: \code{"jacobi"} (the
#'   default, \eqn{M = \mathrm{diag}(A)}), \code{"ic0"} (\eqn{M = L L'},
#'   the incomplete Cholesky factorisation of \code{\link{preconditioner}},
#'   or such an object built beforehand) or \code{"none"}. A function
#'   \code{A} takes \code{"none"} only, its default. The diagonal is the
#'   default because its split runs on the kernels' threads, and on large
#'   matrices few probes meet \code{tol} anyway (the relative spread of a
#'   probe falls as \eqn{1 / \sqrt{n}}): on the 2D Matern precision of
#'   \code{bench/statistics.R} at \eqn{9 \times 10^4} rows, it meets
#'   \code{tol = 1e-3} with 10 probes of 58 Lanczos steps in 0.2 s, where
#'   IC(0), whose sequential triangular solves cost five times a product
#'   and whose factor of this matrix is poor, needs 160 steps per probe and
#'   reaches only 6e-3 with 1000 probes. IC(0) pays on small,
#'   M-matrix-like precisions (2D Laplacian-type grids of 10^3 rows need a
#'   tenth of the probes).
#' @param probes the largest number of probes, default 1000. When
#'   \code{tol} needs more, the estimate so far is returned with a warning.
#' @param steps the largest number of Lanczos steps per probe, default 300.
#' @param seed the seed of the probes: a whole number (default 1), so that
#'   the same call gives the same estimate, at any thread count, and the
#'   same probes serve every evaluation of a likelihood (which keeps its
#'   surface smooth); R's random-number stream is not touched. \code{NULL}
#'   draws the seed from R's stream.
#' @param level the level of the confidence interval, default 0.95.
#' @param method \code{"slq"} (stochastic Lanczos quadrature, the default)
#'   or \code{"cholesky"}: the exact value from a Cholesky factorisation of
#'   \pkg{Matrix}, for checking on matrices small enough to factorise.
#' @param threads the thread count of the native kernels, as in
#'   \code{\link{isolve}}; the estimate does not depend on it.
#' @param n for a function \code{A}, its order.
#' @return An object of class \code{"isolve_logdet"}: a list with the
#'   \code{estimate}, its \code{std_error}, the \code{conf_int} at
#'   \code{level}, the number of \code{probes}, the Lanczos steps of each
#'   probe (\code{iterations}), the elapsed \code{time} in seconds, whether
#'   \code{tol} was met (\code{converged}), the \code{precond} and its exact
#'   \code{log_det_precond}, and \code{method}, \code{level}, \code{tol},
#'   \code{n}. For \code{method = "cholesky"} the standard error is 0 and
#'   no probes are used.
#' @references Ubaru, S., Chen, J. and Saad, Y. (2017). Fast estimation of
#'   tr(f(A)) via stochastic Lanczos quadrature. \emph{SIAM J. Matrix Anal.
#'   Appl.} 38, 1075--1099.
#' @seealso \code{\link{rnorm_precision}}, \code{\link{diag_inverse}}.
#' @examples
#' # a Gaussian Markov random field on a 30 x 30 grid: kappa^2 I + Laplacian
#' m <- 30
#' D <- Matrix::bandSparse(m, k = -1:1, diagonals = list(rep(-1, m - 1), rep(2, m), rep(-1, m - 1)))
#' I <- Matrix::Diagonal(m)
#' Q <- 0.1 * Matrix::Diagonal(m^2) + kronecker(I, D) + kronecker(D, I)
#' est <- logdet(Q, tol = 1e-3)
#' est
#' exact <- logdet(Q, method = "cholesky")$estimate
#' c(exact = exact, error = est$estimate - exact, std_error = est$std_error)
#' @export
logdet <- function(A, tol = 1e-3, precond = "jacobi", probes = 1000, steps = 300, seed = 1,
                   level = 0.95, method = c("slq", "cholesky"), threads = NULL, n = NULL) {
  started <- proc.time()[["elapsed"]]
  method <- check_choice(method[1L], c("slq", "cholesky"), "method")
  check_tolerance(tol)
  check_whole(probes, "probes", lower = 2L)
  check_whole(steps, "steps")
  if (!is.numeric(level) || length(level) != 1L || !(level > 0 && level < 1))
    fail("'level' must be a single number in (0, 1)")
  op <- spd_operand(A, n)
  if (method == "cholesky") return(cholesky_logdet(op, level, started))
  if (missing(precond) && is.null(op$matrix)) precond <- "none"
  local_threads(resolve_threads(threads))
  split <- statistics_split(precond, op)
  seed <- probe_seed(seed)
  relative <- max(tol, 1e-6) / 10
  values <- numeric(0)
  used <- integer(0)
  settled <- TRUE
  batch <- if (tol == 0) probes else min(10L, probes)
  repeat {
    run <- lanczos_logdet_probes(op$native, op$n, split$scale, split$pointer, seed, length(values),
                                 batch, steps, relative, split$log_det)
    values <- c(values, run$values)
    used <- c(used, run$steps)
    settled <- settled && all(run$converged)
    s <- length(values)
    estimate <- split$log_det + mean(values)
    se <- stats::sd(values) / sqrt(s)
    met <- se <= tol * abs(estimate)
    if (met || s >= probes) break
    # the probes that the spread so far says tol needs, with a margin
    wanted <- ceiling(1.1 * s * (se / (tol * abs(estimate)))^2)
    batch <- min(max(wanted - s, 1L), probes - s)
  }
  if (!settled)
    warning("logdet(): the quadrature of some probes did not settle within 'steps' = ", steps,
            " Lanczos steps; the estimate may be biased", call. = FALSE)
  if (!met && tol > 0)
    warning(sprintf(paste0("logdet(): %d probes, the largest number allowed by 'probes', reached a ",
                           "relative standard error of %.3g; 'tol' = %g was not met"),
                    s, se / abs(estimate), tol), call. = FALSE)
  half <- stats::qt(0.5 + level / 2, df = s - 1) * se
  structure(list(estimate = estimate, std_error = se, conf_int = c(estimate - half, estimate + half),
                 probes = s, iterations = used, time = proc.time()[["elapsed"]] - started,
                 converged = met, precond = split$type, log_det_precond = split$log_det,
                 method = "slq", level = level, tol = tol, n = op$n),
            class = "isolve_logdet")
}

# log det A = 2 sum log diag(L) of the Cholesky factor L L' (sparse: of a
# fill-reducing permutation of A); an error when A is not positive definite.
cholesky_logdet <- function(op, level, started) {
  if (is.null(op$matrix)) fail("method = \"cholesky\" needs the matrix 'A'")
  value <- tryCatch({
    if (op$sparse) {
      L <- suppressWarnings(Matrix::Cholesky(Matrix::forceSymmetric(op$matrix), LDL = FALSE, super = NA))
      2 * Matrix::determinant(L, logarithm = TRUE, sqrt = TRUE)$modulus[[1L]]
    } else {
      2 * sum(log(diag(chol(op$matrix))))
    }
  }, error = function(e) fail("'A' is not positive definite: its Cholesky factorisation failed (",
                              conditionMessage(e), ")"))
  structure(list(estimate = value, std_error = 0, conf_int = c(value, value), probes = 0L,
                 iterations = integer(0), time = proc.time()[["elapsed"]] - started,
                 converged = TRUE, precond = "none", log_det_precond = 0, method = "cholesky",
                 level = level, tol = 0, n = op$n),
            class = "isolve_logdet")
}

#' @export
print.isolve_logdet <- function(x, digits = 6, ...) {
  if (x$method == "cholesky") {
    cat("log det A = ", format(x$estimate, digits = digits), " (exact, by Cholesky; order ", x$n,
        ")\n", sep = "")
    return(invisible(x))
  }
  cat("log det A by stochastic Lanczos quadrature, precond \"", x$precond, "\"; order ", x$n, "\n",
      sep = "")
  cat("  estimate ", format(x$estimate, digits = digits), ", std. error ",
      format(x$std_error, digits = 3), " (relative ", format(x$std_error / abs(x$estimate), digits = 3),
      if (x$converged) ", tol met" else paste0(", tol = ", x$tol, " not met"), ")\n", sep = "")
  cat("  ", format(100 * x$level), "% interval [", format(x$conf_int[1L], digits = digits), ", ",
      format(x$conf_int[2L], digits = digits), "]\n", sep = "")
  cat("  ", x$probes, " probes, ", format(mean(x$iterations), digits = 3),
      " Lanczos steps per probe on average; ", format(x$time, digits = 3), " s\n", sep = "")
  invisible(x)
}

#' Samples from a Gaussian given by its precision matrix
#'
#' Draws samples \eqn{x = \mu + Q^{-1/2} z} from \eqn{N(\mu, Q^{-1})} for
#' a large sparse symmetric positive definite precision matrix \code{Q},
#' without a Cholesky factorisation, by a Chebyshev expansion or the Lanczos
#' approximation of the inverse square root (Chow and Saad, 2014); with
#' \code{b}, from the canonical form \eqn{N(Q^{-1} b, Q^{-1})}, whose mean
#' is returned too.
#'
#' @section Error model:
#' With \eqn{M = S S'} (see \code{precond}) and \eqn{B = S^{-1} Q S^{-T}},
#' each sample is \eqn{x = \mu + S^{-T} B^{-1/2} z} with \eqn{z} standard
#' normal, so that its covariance is \eqn{S^{-T} B^{-1} S^{-1} = Q^{-1}}
#' exactly; only \eqn{y = B^{-1/2} z} is approximated.
#' \describe{
#'   \item{\code{"chebyshev"}}{(the default) \eqn{y_k = \sum_{j \le k} c_j
#'     T_j(s(B)) z}, the Chebyshev expansion of \eqn{t^{-1/2}} on an
#'     interval \eqn{[a, b]} that holds the spectrum of \eqn{B}, with
#'     \eqn{s} mapping it onto \eqn{[-1, 1]}. The interval comes from the
#'     extreme Ritz values of one Lanczos run on \eqn{B} from a fixed start
#'     (the same for every call), widened below by ten times the last move
#'     of the smallest (at least 2\%) and above by 1\%; it is returned as
#'     the attribute \code{"interval"}. Since \eqn{|T_j| \le 1} there,
#'     what the remaining terms can still add is at most \eqn{\|z\|
#'     \sum_{j > k} |c_j|}, and a sample stops (checked every third step)
#'     once that bound is at most \code{tol} \eqn{\|y_k\|}: \code{tol}
#'     bounds the relative error of \eqn{y}, where the interval holds the
#'     spectrum. On the 2D Matern precision of \code{bench/statistics.R}
#'     at \eqn{50 \times 50} (condition 5700 after the diagonal split),
#'     the largest error of 8 samples was 7.5e-8 at \code{tol = 1e-6}
#'     (about 580 products each, and 414 for the interval).}
#'   \item{\code{"lanczos"}}{\eqn{y_k = \|z\| V_k T_k^{-1/2} e_1} from
#'     \eqn{k} Lanczos steps on \eqn{B} started at \eqn{z}. The steps go
#'     on until its change over five steps (checked as in
#'     \code{\link{logdet}}) is at most \code{tol} relative to its norm;
#'     that is the change made, not what is left, and on the same
#'     precision the largest error was 1.7e-6 at \code{tol = 1e-6} (about
#'     400 steps, 800 products). A second run of the recurrence forms the vector, so that
#'     no Lanczos basis is stored: twice the products of the steps.}
#' }
#' The samples run in batches, in lockstep, so that each product reads
#' \code{Q} once for the whole batch: up to 64, as even as the count
#' allows, and with the batch's blocks of \eqn{n \times} batch entries
#' (three for Chebyshev with a sparse \code{Q} split by its diagonal,
#' four with IC(0) or a dense or function \code{Q}, five with FSAI or for
#' Lanczos) within about 1.3 GB beside the result: 100 samples at
#' \eqn{10^6} rows go as four batches of 25 with FSAI, two of 50 with the
#' diagonal. The
#' Chebyshev coefficients are shared by all samples: a step is one product
#' and one pass over three blocks, where two-pass Lanczos passes over
#' eight. Each sample is computed as it would be alone, so it
#' does not depend on how many are drawn together, nor on the thread count.
#'
#' @param nsamples the number of samples, a whole number \eqn{\ge 0}.
#' @param Q the precision matrix, as \code{A} of \code{\link{logdet}}.
#' @param mu the mean: one number or a vector of length \code{nrow(Q)};
#'   default 0.
#' @param tol the accuracy at which each sample stops, default
#'   \code{1e-6} (see the error model: for \code{"chebyshev"} a bound of the
#'   relative error, for \code{"lanczos"} the relative change over five
#'   steps); also the tolerance of the solve for the mean with \code{b}.
#' @param precond the split \eqn{M = S S'}: \code{"fsai"} (the default for a
#'   sparse \code{Q}), \code{"jacobi"} (the default otherwise),
#'   \code{"ic0"}, \code{"none"} or a preconditioner of type \code{"ic0"},
#'   as in \code{\link{logdet}}. \code{"fsai"} is the factorised sparse
#'   approximate inverse (Kolotilina and Yeremin, 1993): the lower
#'   triangular \eqn{G} on the pattern of the lower triangle of \eqn{Q^2}
#'   (of \code{Q} where that would average more than 24 entries a row)
#'   that minimises \eqn{\|I - G L\|_F} there (\eqn{Q = L L'}), scaled so
#'   that \eqn{\mathrm{diag}(G Q G') = 1}; then \eqn{S^{-1} = G}, \eqn{B =
#'   G Q G'} is three sparse products on all threads and \eqn{x = G' y}.
#'   On the 2D Matern precision of \code{bench/statistics.R} (condition
#'   about 5000 after the diagonal split, 270 after FSAI on \code{Q}'s
#'   pattern and 59 on \eqn{Q^2}'s, at \eqn{40 \times 40}) a sample takes
#'   61 Chebyshev steps at \code{tol = 1e-6} against 139 and 610, and 100
#'   samples at \eqn{10^6} rows took 35 s against 44 s on \code{Q}'s
#'   pattern (4 threads, load 17 to 20). IC(0), whose factor of that matrix (not an M-matrix)
#'   is poor, had not met \code{tol} after 1000 Lanczos steps, each with two
#'   sequential triangular solves. With \code{b}, the mean is solved with
#'   \code{"amg"} for \code{"fsai"}, with the split's own preconditioner
#'   otherwise.
#' @param seed the seed of the normal draws, a whole number, so that a seed
#'   given twice gives identical samples at any thread count; R's
#'   random-number stream is then not touched. \code{NULL} (the default)
#'   draws the seed from R's stream, so that \code{set.seed()} governs the
#'   samples as it does \code{rnorm()}.
#' @param b \code{NULL}, or the linear term of the canonical form: the
#'   samples are then drawn from \eqn{N(\mu + Q^{-1} b, Q^{-1})}, and the
#'   mean \eqn{\mu + Q^{-1} b} (the posterior mean of a Gaussian model) is
#'   solved by \code{\link{isolve}} with conjugate gradients.
#' @param steps the largest number of steps (products with \code{Q}) per
#'   sample, default 1000, and of the Lanczos run for the interval; a
#'   sample that needs more warns.
#' @param method \code{"chebyshev"} (the default) or \code{"lanczos"}, the
#'   approximation of \eqn{B^{-1/2} z}. On the 2D Matern precision
#'   \eqn{(\kappa^2 I + L)^2} of \code{bench/statistics.R} at
#'   \eqn{500 \times 500} (condition about 6500), 25 samples took 607 steps
#'   each by Chebyshev, 455 steps twice by Lanczos.
#' @param threads,n as in \code{\link{logdet}}.
#' @return An \code{n} x \code{nsamples} matrix, one sample per column,
#'   with the attribute \code{"iterations"}, the steps of each sample
#'   (Chebyshev terms after the first, or Lanczos steps), for
#'   \code{"chebyshev"} the attribute \code{"interval"}, \eqn{[a, b]}, and
#'   with \code{b}, the attribute \code{"mean"}.
#' @references Chow, E. and Saad, Y. (2014). Preconditioned Krylov subspace
#'   methods for sampling multivariate Gaussian distributions. \emph{SIAM J.
#'   Sci. Comput.} 36, A588--A608.
#'
#'   Kolotilina, L. Yu. and Yeremin, A. Yu. (1993). Factorized sparse
#'   approximate inverse preconditionings I. Theory. \emph{SIAM J. Matrix
#'   Anal. Appl.} 14, 45--58.
#' @examples
#' m <- 20
#' D <- Matrix::bandSparse(m, k = -1:1, diagonals = list(rep(-1, m - 1), rep(2, m), rep(-1, m - 1)))
#' I <- Matrix::Diagonal(m)
#' Q <- 0.5 * Matrix::Diagonal(m^2) + kronecker(I, D) + kronecker(D, I)
#' x <- rnorm_precision(2000, Q, seed = 42)
#' # whitened by the Cholesky factor Q = R'R, the samples are standard normal
#' w <- as.matrix(Matrix::chol(Q) %*% x)
#' c(mean = mean(w), variance = mean(w^2))
#' # the canonical form: posterior mean and samples in one call
#' y <- rnorm_precision(10, Q, b = rep(1, m^2), seed = 1)
#' range(attr(y, "mean") - as.numeric(Matrix::solve(Q, rep(1, m^2))))
#' @export
rnorm_precision <- function(nsamples, Q, mu = 0, tol = 1e-6, precond = "fsai", seed = NULL, b = NULL,
                            steps = 1000, method = c("chebyshev", "lanczos"), threads = NULL, n = NULL) {
  check_whole(nsamples, "nsamples", lower = 0L)
  method <- check_choice(method[1L], c("chebyshev", "lanczos"), "method")
  check_tolerance(tol)
  check_whole(steps, "steps")
  op <- spd_operand(Q, n, "Q")
  if (missing(precond)) precond <- if (is.null(op$matrix)) "none" else if (op$sparse) "fsai" else "jacobi"
  if (!is.numeric(mu) || !length(mu) %in% c(1L, op$n) || anyNA(mu))
    fail("'mu' must be one number or a numeric vector of length ", op$n, " (the order of 'Q')")
  if (!is.null(b) && (!is.numeric(b) || length(b) != op$n || !all(is.finite(b))))
    fail("'b' must be a numeric vector of length ", op$n, " (the order of 'Q') without NA")
  threads <- local_threads(resolve_threads(threads))
  inverse <- if (identical(precond, "fsai")) 2L else 0L
  if (inverse > 0L && !op$sparse) fail("precond = \"fsai\" needs a sparse matrix 'Q'")
  split <- if (inverse > 0L) list(type = "amg", scale = NULL, pointer = NULL, object = NULL)
           else statistics_split(precond, op)
  seed <- probe_seed(seed)
  mean <- rep_len(as.double(mu), op$n)
  if (!is.null(b)) {
    fit <- isolve(Q, as.double(b), "cg", precond = if (is.null(split$object)) split$type else split$object,
                  tol = tol, threads = threads, n = if (is.null(op$matrix)) op$n)
    if (!all(fit$converged))
      warning("rnorm_precision(): the solve for the mean Q^{-1} b ended with status \"", fit$status,
              "\"", call. = FALSE)
    mean <- mean + as.numeric(fit$x)
  }
  run <- native_samples(op$native, op$n, split$scale, split$pointer, inverse, seed, 0L, nsamples, steps, tol, method)
  if (!all(run$converged))
    warning("rnorm_precision(): ", sum(!run$converged), " of ", nsamples, " samples did not meet 'tol' ",
            "within 'steps' = ", steps, " steps", call. = FALSE)
  if (!run$interval_settled)
    warning("rnorm_precision(): the Lanczos run for the spectral interval did not settle within 'steps' = ",
            steps, " steps; the interval may miss the smallest eigenvalues, and 'tol' is not assured",
            call. = FALSE)
  x <- run$x + mean
  attr(x, "iterations") <- run$steps
  if (method == "chebyshev") attr(x, "interval") <- run$interval
  if (!is.null(b)) attr(x, "mean") <- mean
  x
}

#' Diagonal of the inverse of a symmetric positive definite matrix
#'
#' Estimates \eqn{\mathrm{diag}(A^{-1})} (the marginal variances of a
#' Gaussian with precision matrix \code{A}) from solves with \code{A}, with
#' a standard error or an error bound per entry, where the Cholesky factor
#' or a selected inversion would not fit in memory.
#'
#' @section Error model:
#' \describe{
#'   \item{\code{"hutchinson"}}{(Bekas, Kokiopoulou and Saad, 2007) the
#'     mean of \eqn{v_k \odot A^{-1} v_k} over Rademacher probes \eqn{v_k}:
#'     unbiased, and entry \eqn{i} has the variance \eqn{\sum_{j \ne i}
#'     (A^{-1})_{ij}^2} per probe, so its standard error (estimated from the
#'     spread of the probes) falls as \eqn{1 / \sqrt{s}}. Probes are added
#'     until every entry's standard error is at most \code{tol} times the
#'     entry.}
#'   \item{\code{"probing"}}{(Tang and Saad, 2012) a distance-k colouring
#'     of the graph of \code{A}, and one solve per colour with the indicator
#'     vector of its rows: entry \eqn{i} is then exact but for the entries
#'     \eqn{(A^{-1})_{ij}} of rows \eqn{j} of the same colour, all more than
#'     k edges away, which decay quickly with the distance for a local
#'     precision matrix. k runs through 1, 2, 4, 8, ...; the change from the
#'     previous k bounds the error of the previous estimate, and is reported
#'     as \code{std_error} of the current one (an overestimate of its bias).
#'     It stops once every entry's bound is at most \code{tol} times the
#'     entry. Far more accurate than \code{"hutchinson"} for local
#'     precisions.}
#' }
#' Each solve is conjugate gradients by \code{\link{isolve}} to a relative
#' residual of \code{tol / 100}, with the preconditioner \code{precond},
#' many right-hand sides at a time.
#'
#' @param A the matrix, as in \code{\link{logdet}}; \code{"probing"} needs
#'   a matrix, \code{"hutchinson"} also takes a function with \code{n}.
#' @param tol the relative error to reach per entry, default \code{1e-2};
#'   \code{0} runs exactly \code{probes} probes (\code{"hutchinson"}).
#' @param precond the preconditioner of the solves, any that
#'   \code{\link{isolve}} takes with \code{"cg"}; default \code{"amg"} for
#'   a sparse \code{A}, \code{"jacobi"} for a dense one and \code{"none"}
#'   for a function. On the 2D Matern precision of \code{bench/statistics.R}
#'   at 150 x 150, probing's 3285 solves took 9 CG iterations each with
#'   \code{"amg"} and 366 with \code{"jacobi"}, 68 s against 187 s.
#' @param probes the largest number of solves, default 4000: room for the
#'   distance-32 colouring of a 2D field (2411 colours on that Matern grid,
#'   3285 solves with the colourings before it), the first whose bound met
#'   \code{tol = 1e-2} there; with 1000 probing stopped at distance 16 with a
#'   bound of 4.9\%. When \code{tol} needs more, the estimate so far is
#'   returned with a warning.
#' @param seed the seed of the Rademacher probes (\code{"hutchinson"}), as
#'   in \code{\link{logdet}}.
#' @param method \code{"hutchinson"} or \code{"probing"}.
#' @param threads,n as in \code{\link{logdet}}.
#' @return An object of class \code{"isolve_diag_inverse"}: a list with
#'   the \code{estimate} and \code{std_error} per entry, \code{conf_int} (a
#'   two-column matrix, the estimate plus and minus 1.96 standard errors),
#'   the \code{probes} (solves) used, the CG \code{iterations} of each
#'   solve, the elapsed \code{time}, whether \code{tol} was met
#'   (\code{converged}), the \code{method}, and for \code{"probing"} the
#'   \code{distance} of the last colouring and its number of
#'   \code{colours}.
#' @references Bekas, C., Kokiopoulou, E. and Saad, Y. (2007). An estimator
#'   for the diagonal of a matrix. \emph{Appl. Numer. Math.} 57, 1214--1229.
#'
#'   Tang, J. M. and Saad, Y. (2012). A probing method for computing the
#'   diagonal of a matrix inverse. \emph{Numer. Linear Algebra Appl.} 19,
#'   485--501.
#' @examples
#' m <- 20
#' D <- Matrix::bandSparse(m, k = -1:1, diagonals = list(rep(-1, m - 1), rep(2, m), rep(-1, m - 1)))
#' I <- Matrix::Diagonal(m)
#' Q <- 0.5 * Matrix::Diagonal(m^2) + kronecker(I, D) + kronecker(D, I)
#' v <- diag_inverse(Q, method = "probing")
#' v
#' exact <- diag(solve(as.matrix(Q)))
#' max(abs(v$estimate - exact) / exact)
#' @export
diag_inverse <- function(A, tol = 1e-2, precond = "amg", probes = 4000, seed = 1,
                         method = c("hutchinson", "probing"), threads = NULL, n = NULL) {
  started <- proc.time()[["elapsed"]]
  method <- check_choice(method[1L], c("hutchinson", "probing"), "method")
  check_tolerance(tol)
  check_whole(probes, "probes", lower = 2L)
  op <- spd_operand(A, n)
  if (method == "probing" && is.null(op$matrix))
    fail("method = \"probing\" colours the graph of 'A': give the matrix, not a function")
  threads <- local_threads(resolve_threads(threads))
  if (missing(precond)) precond <- if (is.null(op$matrix)) "none" else if (op$sparse) "amg" else "jacobi"
  if (is.character(precond) && is.null(op$matrix) && !identical(precond, "none"))
    fail("precond = \"", precond, "\" needs the matrix 'A'; with a function 'A' use \"none\"")
  if (is.character(precond) && !identical(precond, "none")) {
    precond <- preconditioner(op$matrix, check_choice(precond, precond_names, "precond"),
                              threads = threads)
    on.exit(free_preconditioner(precond), add = TRUE)
  }
  solver <- columns_solver(A, op, precond, max(tol, 1e-6) / 100, threads)
  out <- if (method == "hutchinson") hutchinson_diagonal(op, solver, tol, probes, probe_seed(seed))
         else probing_diagonal(op, solver, tol, probes)
  if (!out$converged && tol > 0)
    warning(sprintf(paste0("diag_inverse(): %d solves, the largest number allowed by 'probes', ",
                           "reached a largest relative error of %.3g; 'tol' = %g was not met"),
                    out$probes, max(out$std_error / abs(out$estimate)), tol), call. = FALSE)
  out$conf_int <- cbind(lower = out$estimate - 1.96 * out$std_error,
                        upper = out$estimate + 1.96 * out$std_error)
  out$time <- proc.time()[["elapsed"]] - started
  out$method <- method
  out$tol <- tol
  out$n <- op$n
  structure(out, class = "isolve_diag_inverse")
}

# A function V -> A^{-1} V for the columns of V by CG through isolve(), a
# chunk of columns at a time (at most about 2^24 entries), that also
# records the iterations of each solve.
columns_solver <- function(A, op, precond, tol, threads) {
  iterations <- integer(0)
  failed <- 0L
  chunk <- max(1L, min(64L, (2^24) %/% op$n))
  solve <- function(V) {
    X <- matrix(0, op$n, ncol(V))
    for (first in seq(1L, ncol(V), by = chunk)) {
      cols <- first:min(ncol(V), first + chunk - 1L)
      fit <- isolve(A, V[, cols, drop = FALSE], "cg", precond = precond, tol = tol,
                    threads = threads, n = if (is.null(op$matrix)) op$n)
      X[, cols] <- fit$x
      iterations <<- c(iterations, fit$iter)
      failed <<- failed + sum(!fit$converged)
    }
    X
  }
  list(solve = solve, iterations = function() iterations, failed = function() failed)
}

# Hutchinson's estimator in batches of probes: the mean and the standard
# error of v_k * (A^{-1} v_k) per entry.
hutchinson_diagonal <- function(op, solver, tol, probes, seed) {
  total <- numeric(op$n)
  squares <- numeric(op$n)
  s <- 0L
  batch <- if (tol == 0) probes else min(10L, probes)
  repeat {
    V <- native_probes(seed, s, batch, op$n, "rademacher")
    P <- V * solver$solve(V)
    total <- total + rowSums(P)
    squares <- squares + rowSums(P^2)
    s <- s + batch
    estimate <- total / s
    se <- sqrt(pmax(squares / s - estimate^2, 0) * s / (s - 1) / s)
    worst <- max(se / abs(estimate))
    met <- worst <= tol
    if (met || s >= probes) break
    batch <- min(max(ceiling(1.1 * s * (worst / tol)^2) - s, 1L), probes - s)
  }
  finish_diagonal(list(estimate = estimate, std_error = se, probes = s, converged = met), solver)
}

# Probing with distance-k colourings, k = 1, 2, 4, ...: the estimate of
# the last k, with an error bound from the largest relative change delta_k
# between successive estimates. Where the neglected entries decay
# geometrically with distance, the relative error of estimate k is at most
# r / (1 - r) delta_k, with r the ratio of successive errors; r is taken as
# delta_k / delta_{k/2}, which overestimates it as the decay speeds up. The
# bound is relative, the same for every entry: the change of a single entry
# can vanish by cancellation while its error does not. Until three
# colourings have run, or while r >= 0.9, there is no bound, and the
# estimate itself stands as its error. The first colouring runs whatever
# 'probes' says.
probing_diagonal <- function(op, solver, tol, probes) {
  estimate <- delta <- NULL
  bound <- Inf
  used <- 0L
  k <- 1L
  # the colouring reads A's graph from its sparse rows, also for a dense A
  graph <- if (op$sparse) op$native
           else native_rows(methods::as(Matrix::Matrix(op$matrix, sparse = TRUE), "generalMatrix"))
  repeat {
    colour <- graph_colouring(graph, k)
    colours <- max(colour)
    if (!is.null(estimate) && used + colours > probes) break
    V <- matrix(0, op$n, colours)
    V[cbind(seq_len(op$n), colour)] <- 1
    current <- solver$solve(V)[cbind(seq_len(op$n), colour)]
    used <- used + colours
    distance <- k
    last_colours <- colours
    if (colours == op$n) {
      # one colour per row: every entry is exact
      estimate <- current
      bound <- numeric(op$n)
      break
    }
    if (!is.null(estimate)) {
      change <- max(abs(current - estimate) / abs(current))
      if (!is.null(delta)) {
        r <- change / delta
        bound <- if (r < 0.9) r / (1 - r) * change * abs(current) else Inf
      }
      delta <- change
    }
    estimate <- current
    if (all(bound <= tol * abs(estimate))) break
    k <- 2L * k
  }
  if (!all(is.finite(bound))) bound <- abs(estimate)
  finish_diagonal(list(estimate = estimate, std_error = bound, probes = used,
                       converged = all(bound <= tol * abs(estimate)), distance = distance,
                       colours = last_colours), solver)
}

finish_diagonal <- function(out, solver) {
  if (solver$failed() > 0L)
    warning("diag_inverse(): ", solver$failed(), " solves did not converge", call. = FALSE)
  out$iterations <- solver$iterations()
  out
}

#' @export
print.isolve_diag_inverse <- function(x, ...) {
  rel <- x$std_error / abs(x$estimate)
  cat("diag(A^{-1}) of order ", x$n, " by ", x$method,
      if (x$method == "probing") paste0(" (distance-", x$distance, " colouring, ", x$colours, " colours)"),
      "\n", sep = "")
  cat("  estimates from ", format(min(x$estimate), digits = 4), " to ", format(max(x$estimate), digits = 4),
      "; relative ", if (x$method == "probing") "error bound" else "std. error", ": median ",
      format(stats::median(rel), digits = 3), ", largest ", format(max(rel), digits = 3),
      if (x$converged) " (tol met)" else if (x$tol == 0) " (tol = 0: every probe run)"
      else paste0(" (tol = ", x$tol, " not met)"), "\n", sep = "")
  cat("  ", x$probes, " solves, ", format(mean(x$iterations), digits = 3),
      if (mean(x$iterations) == 1) " CG iteration" else " CG iterations", " each on average; ",
      format(x$time, digits = 3), " s\n", sep = "")
  invisible(x)
}
