# Argument checks of isolve() and isolve_compare(). Every check runs before
# any native call and stops with a message that names the offending
# argument.

precond_names <- c("none", "jacobi", "gs", "ssor", "ic0", "ilu0", "ilut", "amg", "boomeramg")
sweep_names <- c("forward", "backward", "symmetric")

fail <- function(...) stop(..., call. = FALSE)

quoted <- function(x) paste0("\"", x, "\"", collapse = ", ")

# The system matrix in the form the native solvers take: a base double
# matrix (dense path) or a "dgCMatrix" (sparse path). Other sparse classes
# of Matrix and a "simple_triplet_matrix" are converted; a dense matrix of
# Matrix goes the dense path. Only the least-squares methods take a matrix
# that is not square (square = FALSE).
check_matrix <- function(A, name = "A", square = TRUE) {
  if (inherits(A, "simple_triplet_matrix")) {
    if (!is.numeric(A$v))
      fail("'", name, "' must be numeric")
    A <- Matrix::sparseMatrix(i = A$i, j = A$j, x = as.double(A$v),
                              dims = c(A$nrow, A$ncol))
  }
  if (inherits(A, "Matrix")) {
    if (inherits(A, "zMatrix"))
      fail("'", name, "' must be numeric, not complex")
    if (inherits(A, "lMatrix") || inherits(A, "nMatrix"))
      fail("'", name, "' must be numeric, not logical")
    if (inherits(A, "sparseMatrix")) {
      check_slots(A)
      A <- methods::as(methods::as(methods::as(A, "CsparseMatrix"), "generalMatrix"), "dMatrix")
      values <- A@x
    } else {
      A <- as.matrix(A)
      storage.mode(A) <- "double"
      values <- A
    }
  } else if (is.matrix(A) && is.numeric(A)) {
    storage.mode(A) <- "double"
    values <- A
  } else if (is.matrix(A)) {
    fail("'", name, "' must be numeric, not ", typeof(A))
  } else {
    fail("'", name, "' must be a numeric matrix, a sparse matrix of package Matrix ",
         "or a \"simple_triplet_matrix\"")
  }
  if (square && nrow(A) != ncol(A))
    fail("'", name, "' must be square (it is ", nrow(A), " x ", ncol(A), ")")
  if (nrow(A) == 0L || ncol(A) == 0L)
    fail("'", name, "' must have at least one ", if (nrow(A) == 0L) "row" else "column")
  if (!native_all_finite(values))
    fail("'", name, "' contains NA, NaN or infinite values")
  A
}

# The dimensions a matrix argument declares, read without converting it
# (NULL for anything else). A sparse matrix declared far larger than its
# entries is checked against the other arguments by these before it is
# converted, which would allocate by its dimensions.
declared_dim <- function(A) {
  if (inherits(A, "simple_triplet_matrix")) return(c(A$nrow, A$ncol))
  if (is.matrix(A) || inherits(A, "Matrix")) return(dim(A))
  NULL
}

# A right-hand side or a start: a numeric vector of length n or a matrix of
# n rows, returned as a double matrix of n rows. With columns_may_fail, a
# matrix of several columns may hold non-finite values: those columns end
# with a NaN residual, and the others are solved.
check_columns <- function(v, n, name, columns_may_fail = FALSE) {
  if (inherits(v, "lMatrix") || inherits(v, "nMatrix") || inherits(v, "lsparseVector") ||
      inherits(v, "nsparseVector"))
    fail("'", name, "' must be numeric, not logical")
  if (inherits(v, "sparseVector")) v <- as.numeric(v)
  if (inherits(v, "Matrix") || inherits(v, "simple_triplet_matrix"))
    v <- as.matrix(v)
  if (!is.numeric(v) || !(is.null(dim(v)) || is.matrix(v)))
    fail("'", name, "' must be a numeric vector or matrix")
  if (is.matrix(v)) {
    if (nrow(v) != n)
      fail("'", name, "' must have ", n, " rows to match 'A' (it has ", nrow(v), ")")
  } else {
    if (length(v) != n)
      fail("'", name, "' must have length ", n, " to match 'A' (it has ", length(v), ")")
    v <- matrix(v, ncol = 1L)
  }
  if (ncol(v) == 0L)
    fail("'", name, "' must have at least one column")
  storage.mode(v) <- "double"
  if (!(columns_may_fail && ncol(v) > 1L) && !native_all_finite(v))
    fail("'", name, "' contains NA, NaN or infinite values")
  v
}

check_x0 <- function(x0, n, nrhs) {
  if (is.null(x0)) return(matrix(0, n, nrhs))
  x0 <- check_columns(x0, n, "x0")
  if (ncol(x0) == 1L) return(x0[, rep(1L, nrhs), drop = FALSE])
  if (ncol(x0) != nrhs)
    fail("'x0' must have one column or as many columns as 'b' (", nrhs, "), not ", ncol(x0))
  x0
}

# A name from choices, matched case-insensitively; a unique prefix is
# enough. A name that matches nothing gets the nearest choice suggested.
check_choice <- function(x, choices, name) {
  if (!is.character(x) || length(x) != 1L || is.na(x))
    fail("'", name, "' must be one of ", quoted(choices))
  key <- tolower(x)
  if (key %in% choices) return(key)
  hits <- choices[startsWith(choices, key)]
  if (length(hits) == 1L && nzchar(key)) return(hits)
  if (length(hits) > 1L && nzchar(key))
    fail("'", name, "' must be one of ", quoted(choices), "; \"", x, "\" is ambiguous: ",
         "it could be ", quoted(hits))
  distance <- utils::adist(key, choices)[1L, ]
  near <- choices[distance == min(distance) & distance <= max(1, nchar(key) %/% 2)]
  fail("'", name, "' must be one of ", quoted(choices),
       if (length(near) > 0L) paste0("; did you mean ", quoted(near[1L]), "?"))
}

check_method <- function(method) check_choice(method, c(isolve_methods, "auto"), "method")

# A relative residual below a few units of rounding cannot be certified.
# tol = 0 leaves the absolute test alone, when there is one (atol > 0).
check_tol <- function(tol, atol = 0) {
  absolute <- is.numeric(atol) && length(atol) == 1L && isTRUE(atol > 0)
  if (!is.numeric(tol) || length(tol) != 1L || !is.finite(tol) || tol < 0 ||
      (tol == 0 && !absolute))
    fail("'tol' must be a single positive finite number (or 0 with 'atol' > 0)")
  if (tol > 0 && tol < 4 * .Machine$double.eps)
    warning("'tol' = ", format(tol), " is below 4 * .Machine$double.eps (",
            format(4 * .Machine$double.eps, digits = 3), ") and cannot be met in double ",
            "precision", call. = FALSE)
  as.double(tol)
}

# A count held in an integer: a single whole number from lower to
# .Machine$integer.max.
check_whole <- function(x, name, lower = 1L) {
  if (!is.numeric(x) || length(x) != 1L || !is.finite(x) || x != round(x) || x < lower)
    fail("'", name, "' must be a single whole number >= ", lower)
  if (x > .Machine$integer.max)
    fail("'", name, "' must be a whole number from ", lower, " to ", .Machine$integer.max,
         " (it is ", format(x), ")")
  as.integer(x)
}

# SOR and SSOR converge for no omega outside (0, 2); damped Jacobi needs
# omega > 0 and is over-relaxed above 1.
check_omega <- function(omega, method) {
  if (!is.numeric(omega) || length(omega) != 1L || !is.finite(omega))
    fail("'omega' must be a single finite number")
  if (method %in% c("sor", "ssor") && !(omega > 0 && omega < 2))
    fail("'omega' must lie strictly between 0 and 2 for method \"", method, "\" (it is ",
         format(omega), ")")
  if (method == "jacobi" && !(omega > 0))
    fail("'omega' must be > 0 for method \"jacobi\" (it is ", format(omega), ")")
  if (method == "jacobi" && omega > 1)
    warning("'omega' = ", format(omega), " > 1 over-relaxes the Jacobi method, which may ",
            "then diverge", call. = FALSE)
  as.double(omega)
}

# The arguments that each method reads besides the common ones.

# One warning naming the supplied arguments that the chosen method ignores.
warn_ignored <- function(method, supplied, precond = "none") {
  if (method == "auto") return(invisible())
  ignored <- setdiff(names(supplied)[supplied], method_arguments[[method]])
  # omega beside precond = "ssor" was meant for the preconditioner
  if ("omega" %in% ignored && is.character(precond) && identical(precond, "ssor")) {
    warning("argument 'omega' is ignored by method \"", method, "\"; for the relaxation weight ",
            "of precond = \"ssor\", build it with preconditioner(A, \"ssor\", omega = ...) and ",
            "pass that as 'precond'", call. = FALSE)
    ignored <- setdiff(ignored, "omega")
  }
  warn_arguments(ignored, paste0("method \"", method, "\""))
}

# The arguments of isolve() beyond its own: an option of a preconditioner
# type says how to give it, anything else is R's unused argument.
check_unused <- function(extra, precond) {
  if (length(extra) == 0L) return(invisible())
  options <- setdiff(names(formals(preconditioner)), c("A", "type", "threads"))
  named <- extra[!is.na(extra) & nzchar(extra)]
  known <- named[named %in% options]
  if (length(known) > 0L) {
    # the type named by precond, else one that reads the options
    type <- if (is.character(precond) && length(precond) == 1L && precond %in% precond_types)
      precond else if (all(known %in% c("droptol", "fill"))) "ilut" else "amg"
    fail(if (length(known) == 1L) "argument " else "arguments ",
         paste0("'", known, "'", collapse = ", "), " of a preconditioner ",
         if (length(known) == 1L) "is" else "are", " not an argument of isolve(): build the ",
         "preconditioner with preconditioner(A, \"", type, "\", ",
         paste0(known, " = ...", collapse = ", "), ") and pass it as 'precond'")
  }
  shown <- ifelse(is.na(extra) | !nzchar(extra), "(unnamed)", paste0("'", extra, "'"))
  fail("unused ", if (length(extra) == 1L) "argument " else "arguments ",
       paste(shown, collapse = ", "), " of isolve()")
}

# "arguments 'omega', 'droptol' are ignored by type \"ic0\"", once.
warn_arguments <- function(ignored, by) {
  if (length(ignored) == 0L) return(invisible())
  warning(if (length(ignored) == 1L) "argument " else "arguments ",
          paste0("'", ignored, "'", collapse = ", "), " ",
          if (length(ignored) == 1L) "is" else "are", " ignored by ", by, call. = FALSE)
}

check_bounds <- function(bounds) {
  if (is.null(bounds)) return(NULL)
  if (!is.numeric(bounds) || length(bounds) != 2L || !all(is.finite(bounds)) ||
      bounds[1L] >= bounds[2L])
    fail("'bounds' must be two finite numbers c(eigmin, eigmax) with eigmin < eigmax")
  as.double(bounds)
}

# A named preconditioner, or a matrix M of the size of A (the preconditioner
# itself, not its inverse).
check_precond <- function(precond, n) {
  if (inherits(precond, "isolve_preconditioner") || is.function(precond)) return(precond)
  if (is.character(precond))
    return(check_choice(precond, precond_names, "precond"))
  if (!(is.matrix(precond) || inherits(precond, "Matrix") ||
        inherits(precond, "simple_triplet_matrix")))
    fail("'precond' must be one of ", quoted(precond_names),
         ", a square matrix M (the preconditioner itself), a preconditioner built by ",
         "preconditioner() or a function returning M^{-1} v")
  d <- declared_dim(precond)
  if (length(d) == 2L && isTRUE(d[1L] != d[2L]))
    fail("'precond' must be square (it is ", d[1L], " x ", d[2L], ")")
  if (length(d) == 2L && isTRUE(d[1L] != n))
    fail("'precond' must be ", n, " x ", n, " to match 'A' (it is ", d[1L], " x ", d[2L], ")")
  check_matrix(precond, "precond")
}

# Stationary methods and the "jacobi" and "gs" preconditioners divide by the
# diagonal of A.
check_diagonal <- function(A, what) {
  rows <- attr(A, "rows")
  zero <- if (!is.null(rows)) native_first_zero_diagonal(rows)
          else which(Matrix::diag(A) == 0)[1L]
  if (!is.na(zero) && zero > 0)
    fail(what, " needs a diagonal of 'A' without zeros, but A[", zero, ", ", zero, "] is 0")
}

# MINRES needs a symmetric A; a function A is taken at its word.
check_symmetric_A <- function(A, method) {
  if (!is.function(A) && !Matrix::isSymmetric(A))
    fail("method \"", method, "\" needs a symmetric 'A', and 'A' is not symmetric; ",
         "\"cg\" and \"minres\" are methods for symmetric matrices: use \"gmres\" or ",
         "\"bicgstab\" for a nonsymmetric one")
}

# CG and Chebyshev assume a symmetric A: on another they run, but without
# the theory that makes them converge. One warning says by how much A is
# not symmetric, from the native measure ||A - A'||_F / ||A||_F.
warn_asymmetric <- function(A, method) {
  if (is.function(A) || !method %in% c("cg", "cheby")) return(invisible())
  rows <- attr(A, "rows")
  asymmetry <- native_asymmetry(if (!is.null(rows)) rows else if (is.matrix(A)) A else as_dgc(A))
  if (asymmetry > symmetry_tolerance)
    warning("'A' is not symmetric (||A - A'||_F / ||A||_F = ", format(asymmetry, digits = 2),
            "), which method \"", method, "\" assumes; use method \"bicgstab\" or \"gmres\" ",
            "for a nonsymmetric A", call. = FALSE)
}

# The native tolerance on ||A - A'||_F / ||A||_F under which A is symmetric.
symmetry_tolerance <- 1e-12

# CG and Chebyshev need a symmetric preconditioner: the error naming the one
# given (what) and how to get a symmetric one.
refuse_unsymmetric <- function(method, what, instead) {
  fail("method \"", method, "\" needs a symmetric preconditioner, and ", what,
       " is not symmetric; ", instead)
}

# The symmetric choice that replaces a built preconditioner pc: the cycle of
# "amg" is symmetric with as many sweeps after the coarse correction as
# before it, whatever its smoother; that of "boomeramg" with a symmetric
# smoother; for the others, SSOR (symmetric Gauss-Seidel) and, unless pc is
# the Gauss-Seidel one, IC(0).
symmetric_alternative <- function(pc) {
  # a cycle or a splitting that would be symmetric was refused for its A
  if (pc$type == "ssor" || (pc$type == "amg" && identical(pc$options$pre, pc$options$post)) ||
      (pc$type == "boomeramg" && !identical(pc$options$smoother, "forward-gs")))
    return(paste0("it was built from a nonsymmetric 'A', for which it cannot be; use method ",
                  "\"bicgstab\" or \"gmres\""))
  if (pc$type == "amg")
    return(paste0("build it with pre = post (it has pre = ", pc$options$pre, " and post = ",
                  pc$options$post, ")"))
  if (pc$type == "boomeramg")
    return(paste0("build it with a symmetric smoother (smoother = \"hybrid-gs\", the ",
                  "default, or \"symmetric-gs\")"))
  paste0("use \"ssor\" (symmetric Gauss-Seidel)", if (pc$type != "gs") " or \"ic0\"",
         " instead")
}

# The slots of a sparse matrix of package Matrix, checked before Matrix
# converts it: a hand-built or corrupted object whose slots disagree would
# otherwise fail inside Matrix's C code, or make it read out of bounds.
check_slots <- function(A) {
  # the classes that the native import reads are checked there, on threads
  checked <- tryCatch(native_check_slots(A), error = function(e) fail(conditionMessage(e)))
  if (checked) return(invisible())
  what <- paste0("invalid ", class(A)[1L], ": ")
  bad <- function(...) fail(what, ...)
  integers <- function(name, length = NULL) {
    v <- methods::slot(A, name)
    if (!is.integer(v)) bad("slot '", name, "' must be of type integer")
    if (!is.null(length) && length(v) != length)
      bad("slot '", name, "' must have ", length, " entries, not ", length(v))
    if (anyNA(v)) bad("slot '", name, "' holds NA")
    v
  }
  dim <- integers("Dim", 2L)
  if (any(dim < 0L)) bad("negative dimension in slot 'Dim'")
  compressed <- inherits(A, "CsparseMatrix") || inherits(A, "RsparseMatrix")
  if (!compressed && !inherits(A, "TsparseMatrix")) return(invisible())
  index <- if (inherits(A, "RsparseMatrix")) "j" else "i"
  nnz <- length(A@x)
  integers(index, nnz)
  in_range <- function(name, extent) {
    v <- methods::slot(A, name)
    out <- which(v < 0L | v >= extent)
    if (length(out) > 0L)
      bad("slot '", name, "' holds index ", v[out[1L]], " outside 0..", extent - 1L)
  }
  if (!compressed) {
    integers("i", nnz)
    integers("j", nnz)
    in_range("i", dim[1L])
    in_range("j", dim[2L])
    return(invisible())
  }
  segments <- if (index == "i") dim[2L] else dim[1L]
  p <- integers("p", segments + 1L)
  if (p[1L] != 0L) bad("slot 'p' must start at 0")
  down <- which(diff(p) < 0L)
  if (length(down) > 0L) bad("slot 'p' decreases at position ", down[1L])
  if (p[segments + 1L] != nnz)
    bad("slot 'p' must end at the number of stored entries (", nnz, "), not at ",
        p[segments + 1L])
  in_range(index, if (index == "i") dim[1L] else dim[2L])
  idx <- methods::slot(A, index)
  segment <- rep.int(seq_len(segments), diff(p))
  unordered <- which(diff(idx) <= 0L & diff(segment) == 0L)
  if (length(unordered) > 0L)
    bad("slot '", index, "' is not strictly increasing within segment ",
        segment[unordered[1L]])
  invisible()
}

# One warning for each argument that this call does not read: 'trace_every'
# without verbose, and 'At' or 'n' beside a matrix 'A' (whose transpose and
# order isolve() takes from it) or 'At' with a method that never applies A'.
warn_unread <- function(A, method, At, n, verbose, trace_every) {
  ignored <- function(what, why) warning("argument '", what, "' is ignored ", why, call. = FALSE)
  if (!is.null(trace_every) && !isTRUE(verbose))
    ignored("trace_every", "without verbose = TRUE")
  if (!is.function(A)) {
    if (!is.null(At)) ignored("At", "with a matrix 'A', whose transpose is formed from it")
    if (!is.null(n)) ignored("n", "with a matrix 'A', whose order is its own")
  } else if (!is.null(At) && !method %in% c(transpose_methods, "auto")) {
    ignored("At", paste0("by method \"", method, "\", which needs no products with the ",
                         "transpose"))
  }
}
