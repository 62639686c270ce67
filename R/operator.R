# Matrix-free operators: A given as a function x -> A x (with At, x -> A' x,
# for the methods that need the transpose) and a preconditioner given as a
# function v -> M^{-1} v. The native loops call them through an adapter with
# the products of a matrix; here are the checks before a solve and the
# products that isolve() itself forms (residuals, certificates).

# A function A as isolve() carries it: the function, of class
# "isolve_operator", with its order n (n, else the rows of b) and the
# transpose At, if given, as attributes.
as_operator <- function(A, At, n, b) {
  if (!is.null(At) && !is.function(At))
    fail("'At' must be a function returning t(A) %*% x")
  n <- check_whole(if (is.null(n)) NROW(b) else n, "n")
  structure(A, class = c("isolve_operator", class(A)), order = n, transpose = At)
}

#' @export
dim.isolve_operator <- function(x) rep(attr(x, "order"), 2L)

# f(x) checked as the native adapter checks it: a numeric vector of length
# n, or an S4 object (such as a matrix of package Matrix) that as.numeric()
# turns into one, with the same messages.
checked_apply <- function(f, x, name) {
  y <- f(x)
  n <- length(x)
  if (isS4(y)) y <- as.numeric(y)
  if (!is.numeric(y) || is.factor(y)) {
    what <- if (is.object(y)) paste0("an object of class \"", class(y)[1L], "\"")
            else paste("a value of type", typeof(y))
    fail("'", name, "' must return a numeric vector of length ", n, "; it returned ", what)
  }
  if (length(y) != n)
    fail("'", name, "' must return a numeric vector of length ", n, "; it returned ",
         length(y), " values")
  as.double(y)
}

# A x for a matrix or a function A; a sparse A whose rows were converted
# for the call (attribute "rows") is multiplied by them on the kernels'
# threads, to the same numbers as by its columns.
operator_product <- function(A, x) {
  if (is.function(A)) return(checked_apply(A, x, "A"))
  rows <- attr(A, "rows")
  if (!is.null(rows)) native_rows_product(rows, as.double(x)) else as.numeric(A %*% x)
}

# What a function A allows: the Krylov methods only, with At where A' is
# needed, and no preconditioner built from the entries of A.
check_operator_method <- function(method, A, precond, bounds) {
  if (method == "auto")
    fail("method = \"auto\" inspects the matrix 'A'; with a function 'A' choose the method")
  if (method %in% stationary_methods)
    fail("method \"", method, "\" needs the matrix 'A'; a function 'A' serves the ",
         "Krylov methods only")
  if (method %in% transpose_methods && is.null(attr(A, "transpose")))
    fail("method \"", method, "\" needs products with the transpose of 'A': give 'At', ",
         "a function returning t(A) %*% x")
  if (is.character(precond) && precond != "none")
    fail("precond = \"", precond, "\" is built from the entries of 'A'; with a function 'A' ",
         "give a matrix M or a function returning M^{-1} v")
  if (method == "cheby" && is.null(bounds))
    fail("method \"cheby\" with a function 'A' needs 'bounds': the spectrum is estimated ",
         "from the matrix")
}

# A function preconditioner, as method_setup() passes it on: the function
# itself goes to the native solver in place of a built preconditioner. It
# applies M^{-1}; the methods that also need M^{-T} take a matrix M instead.
function_preconditioner <- function(precond, method) {
  if (method %in% transpose_methods)
    fail("method \"", method, "\" also applies the transpose of the preconditioner, which a ",
         "function 'precond' does not give; pass the matrix M instead")
  list(pointer = precond, label = "function", kind = "function", setup_time = 0)
}
