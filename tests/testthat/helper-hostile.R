# The registered entry points described as rows of a table, with a valid
# call for each and the hostile variants of every argument.

# Arguments after A, b, xinit, reltol and maxiter, by solver (the sparse QMR
# takes the preconditioner's factors as well).
solver_arguments <- list(
  cg = "M", bicg = "M", cgs = "M", bicgstab = "M", qmr = "M", qmr_sparse = c("M", "M1", "M2"),
  cheby = c("M", "eigmax", "eigmin"), gmres = c("M", "restart"),
  jacobi = "omega", gs = "sweep", sor = "omega", ssor = "omega"
)

# What the host converts each argument to.
argument_kind <- c(A = "matrix", b = "rhs", xinit = "vector", reltol = "double", maxiter = "int",
                   M = "matrix", M1 = "matrix", M2 = "matrix", omega = "double", sweep = "int",
                   eigmax = "double", eigmin = "double", restart = "int")

# One row per registered single_* .Call routine: its name, solver, dense or
# sparse, the argument names in order and whether its list carries a flag.
entry_points <- function() {
  routines <- getDLLRegisteredRoutines("Itrovax")$.Call
  routines <- Filter(function(r) grepl("^_Itrovax_single_", r$name), routines)
  rows <- lapply(routines, function(r) {
    solver <- sub("^_Itrovax_single_", "", r$name)
    method <- sub("_sparse$", "", solver)
    extra <- if (!is.null(solver_arguments[[solver]])) solver_arguments[[solver]] else solver_arguments[[method]]
    if (is.null(extra)) stop("no row for the entry point ", r$name, " in solver_arguments")
    args <- c("A", "b", "xinit", "reltol", "maxiter", extra)
    if (length(args) != r$numParameters)
      stop(r$name, " takes ", r$numParameters, " arguments, the table gives ", length(args))
    list(name = r$name, solver = solver, method = method, sparse = grepl("_sparse$", solver),
         args = args, krylov = !method %in% c("jacobi", "gs", "sor", "ssor"))
  })
  stats::setNames(rows, vapply(rows, `[[`, "", "name"))
}

# The base system: SPD, diagonally dominant, eigenvalues of D^{-1} A in
# [0.55, 1.45], so that every method converges on it from xinit = 0.
hostile_n <- 6L
hostile_A <- function() {
  n <- hostile_n
  A <- diag(4, n)
  A[cbind(1:(n - 1), 2:n)] <- -1
  A[cbind(2:n, 1:(n - 1))] <- -1
  A
}

# Valid arguments for an entry point, in its order.
valid_arguments <- function(ep) {
  A <- hostile_A(); n <- nrow(A)
  values <- list(A = A, b = as.double(1:n), xinit = numeric(n), reltol = 1e-10, maxiter = 60L,
                 M = diag(4, n), M1 = diag(4, n), M2 = diag(n), omega = if (ep$method == "jacobi") 1 else 1.2,
                 sweep = 1L, eigmax = 1.5, eigmin = 0.5, restart = 3L)
  values <- values[ep$args]
  if (ep$sparse)
    for (a in ep$args) {
      if (argument_kind[[a]] == "matrix") values[[a]] <- sparse_of(values[[a]])
      if (argument_kind[[a]] == "rhs") values[[a]] <- sparse_rhs(values[[a]])
    }
  values
}

int_max <- .Machine$integer.max
set_slot <- function(object, name, value) { attr(object, name) <- value; object }

# Sparse objects whose declared dimensions are far beyond their few entries.
huge_sparse <- function() {
  list(
    dgT = new("dgTMatrix", Dim = c(int_max, int_max), i = 0L, j = 0L, x = 1),
    dtT_unit = new("dtTMatrix", Dim = c(int_max, int_max), i = integer(0), j = integer(0),
                   x = numeric(0), uplo = "U", diag = "U"),
    dsT = new("dsTMatrix", Dim = c(int_max, int_max), i = 0L, j = 0L, x = 1, uplo = "U"),
    dgR_wide = set_slot(new("dgRMatrix", Dim = c(1L, 1L), p = c(0L, 1L), j = 0L, x = 1), "Dim", c(1L, int_max)),
    dgC_tall = new("dgCMatrix", Dim = c(int_max, 1L), p = c(0L, 1L), i = 0L, x = 1),
    ddi_unit = Diagonal(int_max),
    ind_wide = set_slot(as(1L, "indMatrix"), "Dim", c(1L, int_max)),
    stm = structure(list(i = 1L, j = 1L, v = 1, nrow = int_max, ncol = int_max),
                    class = "simple_triplet_matrix")
  )
}

# Hostile values for an argument of the given kind; the valid value of the
# argument is the starting point of the variants.
hostile_values <- function(kind, valid, sparse) {
  n <- hostile_n
  wrong_types <- list(character = "a", list = list(1), null = NULL, closure = function() 1,
                      environment = new.env())
  poison <- function(v, value) {
    if (is(v, "sparseMatrix")) { v@x[1] <- value; v } else { v[1] <- value; v }
  }
  special <- list(na = NA_real_, nan = NaN, inf = Inf, neg_inf = -Inf)
  out <- wrong_types
  if (kind %in% c("matrix", "rhs", "vector")) {
    out <- c(out, stats::setNames(lapply(special, function(s) poison(valid, s)), names(special)))
  }
  if (kind == "matrix") {
    dense <- list(empty = matrix(0, 0, 0), rectangular = matrix(1, n, n - 1), smaller = diag(n - 1),
                  larger = diag(n + 1), character = matrix("1", n, n), complex = diag(n) + 0i,
                  one_by_one = matrix(2))
    if (sparse) {
      S <- valid
      out <- c(out, lapply(dense, function(d) if (is.numeric(d)) sparse_of(d) else d),
               list(plain_matrix = diag(n), dense_s4 = as(Matrix(diag(n), sparse = FALSE), "generalMatrix"),
                    p_decreasing = set_slot(S, "p", rev(S@p)),
                    i_outside = set_slot(S, "i", S@i + 100L),
                    dim_negative = set_slot(S, "Dim", c(-1L, n)),
                    x_short = set_slot(S, "x", S@x[-1])),
               huge_sparse())
    } else {
      out <- c(out, dense, list(vector = as.double(1:n), logical = diag(n) == 1))
    }
  }
  if (kind == "rhs") {
    if (sparse) {
      out <- c(out, list(empty = sparse_rhs(numeric(0)), shorter = sparse_rhs(1:(n - 1)),
                         two_columns = sparse_of(matrix(1, n, 2)), row = sparse_of(matrix(1, 1, n)),
                         plain = as.double(1:n), zero = sparse_rhs(numeric(n)),
                         p_decreasing = set_slot(valid, "p", rev(valid@p)),
                         i_outside = set_slot(valid, "i", valid@i + 100L),
                         huge = new("dgCMatrix", Dim = c(int_max, 1L), p = c(0L, 1L), i = 0L, x = 1)))
    } else {
      out <- c(out, list(empty = numeric(0), shorter = as.double(1:(n - 1)), longer = as.double(1:(n + 1)),
                         as_matrix = matrix(as.double(1:n), 2), integer = 1:n, zero = numeric(n)))
    }
  }
  if (kind == "vector") {
    out <- c(out, list(empty = numeric(0), shorter = numeric(n - 1), longer = numeric(n + 1),
                       as_matrix = matrix(0, 2, n / 2), integer = integer(n), raw = as.raw(integer(n))))
  }
  if (kind == "double") {
    out <- c(out, special, list(length0 = numeric(0), length2 = c(1, 1), negative = -1, zero = 0,
                                 huge = 1e300, integer = 1L))
  }
  if (kind == "int") {
    out <- c(out, list(na = NA_integer_, length0 = integer(0), length2 = 1:2, zero = 0L,
                       negative = -1L, int_min = -int_max, int_max = int_max,
                       beyond_int = 1e10, nan = NaN, fraction = 2.5, huge_double = 2^31 - 1))
  }
  out
}

# A result list as the contract builds it.
well_formed <- function(res, ep, maxiter) {
  fields <- c("x", "iter", "errors", if (ep$krylov) "flag")
  is.list(res) && identical(names(res), fields) &&
    is.double(res$x) && is.matrix(res$x) && ncol(res$x) == 1L &&
    is.integer(res$iter) && length(res$iter) == 1L && !is.na(res$iter) && res$iter >= 0L &&
    is.double(res$errors) && is.matrix(res$errors) && ncol(res$errors) == 1L &&
    (!is.numeric(maxiter) || length(maxiter) != 1L || is.na(maxiter) || nrow(res$errors) <= max(maxiter, 0)) &&
    (!ep$krylov || (is.integer(res$flag) && length(res$flag) == 1L && !is.na(res$flag)))
}

# Calls the entry point with Armadillo's "error: " and "warning: " lines
# and R's warnings kept out of the test output; returns the result or the
# error condition.
quiet_call <- function(ep, args) {
  out <- NULL
  utils::capture.output(
    out <- tryCatch(suppressWarnings(do.call(.Call, c(list(ep$name), unname(args), PACKAGE = "Itrovax"))),
                    error = function(e) e),
    type = "message")
  out
}
