# Euclidean norms that neither underflow nor overflow, and the residuals
# that isolve() certifies with them. sqrt(sum(v^2)) is 0 for a vector whose
# entries lie below about 1e-162 and Inf above about 1e154, although its norm
# is representable; as LAPACK's dnrm2 does, the entries are scaled by the
# largest of them first. A power of two keeps the scaling exact.

# ||v||_2, NaN for a vector with a NaN and Inf for one with an infinite entry
# (native, on the kernels' threads).
norm2 <- function(v) native_norm2(as.double(v))

# b - A x as a plain vector.
residual_vector <- function(A, b, x) b - operator_product(A, x)

# ||r|| / ||b||, the absolute residual when b = 0.
relative_norm <- function(r, b, bnorm = norm2(b)) {
  norm2(r) / (if (bnorm > 0) bnorm else 1)
}

# The residual b - A x and its relative norm; bnorm is ||b||, given by a
# caller that certifies several iterates of one b. A sparse A converted to
# rows gets both from one threaded sweep. An x whose product A x
# overflows although x is finite gets its relative residual from the system
# scaled by a power of two, (b / s) - A (x / s), which has the same ratio.
certified_residual <- function(A, b, x, bnorm = norm2(b)) {
  rows <- attr(A, "rows")
  if (is.null(rows)) {
    r <- residual_vector(A, b, x)
    relative <- relative_norm(r, b, bnorm)
  } else {
    certified <- native_certify(rows, as.double(b), as.double(x), bnorm)
    r <- certified$r
    relative <- certified$relative
  }
  if (is.finite(relative) || !native_all_finite(as.double(x))) return(list(r = r, relative = relative))
  # (2^floor: the power of two above the largest double would be Inf)
  s <- 2^floor(log2(max(abs(x))))
  scaled <- residual_vector(A, b / s, x / s)
  bnorm <- norm2(b / s)
  list(r = r, relative = norm2(scaled) / (if (bnorm > 0) bnorm else 1 / s))
}
