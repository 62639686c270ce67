# Jacobi, Gauss-Seidel, SOR and SSOR beyond the table: the methods that
# coincide, the stationary contract for reltol and the start vector, omega
# = 0, and a zero diagonal entry.

test_that("SOR and SSOR with omega = 1 are forward and symmetric Gauss-Seidel; Jacobi is the classical step", {
  A <- convdiff1d(15); b <- cos(1:15); x0 <- rep(0, 15)
  for (sparse in c(FALSE, TRUE)) {
    gs1 <- call_solver("gs", A, b, x0, 1e-10, 500L, 1L, sparse = sparse)
    gs3 <- call_solver("gs", A, b, x0, 1e-10, 500L, 3L, sparse = sparse)
    sor <- call_solver("sor", A, b, x0, 1e-10, 500L, 1, sparse = sparse)
    ssor <- call_solver("ssor", A, b, x0, 1e-10, 500L, 1, sparse = sparse)
    expect_equal(sor$iter, gs1$iter)
    expect_equal(sor$errors, gs1$errors, tolerance = 1e-10)
    expect_equal(sor$x, gs1$x, tolerance = 1e-12)
    expect_equal(ssor$iter, gs3$iter)
    expect_equal(ssor$errors, gs3$errors, tolerance = 1e-10)
    expect_equal(ssor$x, gs3$x, tolerance = 1e-12)
    # every sweep value other than 1 and 3 is the backward sweep
    gs2 <- call_solver("gs", A, b, x0, 1e-10, 500L, 2L, sparse = sparse)
    for (sweep in c(0L, 7L, -1L))
      expect_identical(call_solver("gs", A, b, x0, 1e-10, 500L, sweep, sparse = sparse), gs2)
    # one Jacobi pass from x0: D^{-1} (b - (A - D) x0)
    x1 <- sin(1:15)
    jac <- call_solver("jacobi", A, b, x1, 1e-10, 1L, 1, sparse = sparse)
    expect_equal(as.numeric(jac$x), as.numeric((b - (A - diag(diag(A))) %*% x1) / diag(A)), tolerance = 1e-14)
  }
})

test_that("reltol and the start vector follow the stationary contract", {
  A <- poisson1d(6); exact <- as.double(1:6); b <- as.numeric(A %*% exact); x0 <- rep(0.5, 6)
  for (m in stationary_solvers) for (sparse in c(FALSE, TRUE)) {
    label <- paste(m$method, if (sparse) "sparse" else "dense", sep = "/")
    # reltol <= 0: every pass runs; with an exact start r0norm = 0, so no residual is finite
    all_passes <- call_solver(m$method, A, b, x0, 0, 4L, m$param, sparse = sparse)
    expect_identical(all_passes$iter, 4L, label = label)
    expect_length(all_passes$errors, 4)
    zero_r0 <- call_solver(m$method, A, b, exact, 0, 3L, m$param, sparse = sparse)
    expect_identical(zero_r0$iter, 3L, label = label)
    expect_false(any(is.finite(zero_r0$errors)), label = label)
    # a 1 x 1 system is solved in pass 0 (omega = 1)
    unit <- if (m$method == "gs") m$param else 1
    one <- call_solver(m$method, matrix(4), 2, 0, 1e-8, 10L, unit, sparse = sparse)
    expect_identical(one$iter, 0L, label = label)
    expect_equal(as.numeric(one$x), 0.5, label = label)
    expect_length(one$errors, 1)
  }
})

test_that("omega = 0 leaves the iterate where it is", {
  A <- poisson1d(5); b <- rep(1, 5); x0 <- 1:5 / 7
  for (name in c("jacobi", "sor", "ssor")) for (sparse in c(FALSE, TRUE)) {
    res <- call_solver(name, A, b, x0, 1e-8, 3L, 0, sparse = sparse)
    expect_identical(res$iter, 3L)
    expect_equal(as.numeric(res$x), x0, tolerance = 1e-14)
    expect_equal(as.numeric(res$errors), rep(1, 3), tolerance = 1e-14)
  }
})

test_that("a zero diagonal entry: Jacobi skips it, the sweeps warn once and take the least-squares solution", {
  A <- convdiff1d(6); A[3, 3] <- 0; b <- 1:6; x0 <- rep(0, 6)
  D <- diag(diag(A)); L <- -A * lower.tri(A); U <- -A * upper.tri(A)
  for (sparse in c(FALSE, TRUE)) {
    jac <- call_solver("jacobi", A, b, x0 + 1, 1e-8, 1L, 0.6, sparse = sparse)
    expect_equal(jac$x[3], 0.4)
    out <- with_stderr(call_solver("gs", A, b, x0, 1e-8, 3L, 1L, sparse = sparse))
    expect_identical(sum(grepl("solve(): system is singular; attempting approx solution", out$text, fixed = TRUE)), 1L)
    x <- x0
    for (k in 1:3) x <- pinv_solve(D - L, b + U %*% x)
    expect_equal(as.numeric(out$value$x), x, tolerance = 1e-10)
    # backward sweep, SOR and SSOR carry on too, dense and sparse alike
    for (m in list(list("gs", 2L), list("sor", 1.2), list("ssor", 1.2))) {
      dense <- with_stderr(call_solver(m[[1]], A, b, x0, 1e-8, 3L, m[[2]]))$value
      sp <- with_stderr(call_solver(m[[1]], A, b, x0, 1e-8, 3L, m[[2]], sparse = TRUE))$value
      expect_equal(sp$x, dense$x, tolerance = 1e-10)
      expect_equal(sp$errors, dense$errors, tolerance = 1e-10)
      expect_true(all(is.finite(dense$x)))
    }
  }
  # too large for the dense fallback: the zero diagonal entry is named
  big <- methods::as(Matrix::bandSparse(4001, k = c(-1, 0, 1), diagonals = list(rep(-1, 4000), rep(4, 4001),
                                                                                   rep(-1, 4000))), "generalMatrix")
  big[5, 5] <- 0
  for (m in list(list("gs", 1L), list("sor", 1.2), list("ssor", 1.2)))
    expect_error(.Call(paste0("_Itrovax_single_", m[[1]], "_sparse"), big, sparse_rhs(rep(1, 4001)), rep(0, 4001),
                       1e-8, 5L, m[[2]], PACKAGE = "Itrovax"),
                 "A has a zero diagonal entry at row 5:", fixed = TRUE)
  # Jacobi needs no triangular solve and takes it as it is
  expect_identical(.Call("_Itrovax_single_jacobi_sparse", big, sparse_rhs(rep(1, 4001)), rep(0, 4001), 1e-8, 2L, 1,
                         PACKAGE = "Itrovax")$iter, 2L)
})

test_that("a stationary solve short of memory for its splitting fails first as an R error naming it", {
  # a dense A of 3000^2 (72 MB) in a child whose address space has 200 MB
  # to spare: Jacobi's copy of A fits; the five or seven matrices of A's
  # size that the splitting of Gauss-Seidel, SOR and SSOR holds do not
  out <- run_memory_limited(c(
    "suppressPackageStartupMessages(library(Itrovax))",
    "n <- 3000",
    "A <- diag(4, n); A[cbind(2:n, 1:(n - 1))] <- -1; A[cbind(1:(n - 1), 2:n)] <- -1",
    "b <- rep(1, n)",
    "invisible(gc())"), c(
    "for (m in c('jacobi', 'gs', 'sor', 'ssor')) {",
    "  r <- tryCatch(isolve(A, b, m, threads = 1)$status, error = conditionMessage)",
    "  cat('isolve', m, r, '\\n')",
    "  invisible(gc())",
    "}",
    "r <- tryCatch(Itrovax:::single_ssor(A, b, numeric(n), 1e-8, 10L, 1.2)$iter, error = conditionMessage)",
    "cat('native ssor', r, '\\n')"), headroom = 200e6)
  expect_true("alive" %in% out, label = paste(out, collapse = "\n"))
  expect_true("isolve jacobi converged " %in% out, label = paste(out, collapse = "\n"))
  needs <- function(m, k) paste0("method \"", m, "\" with its splitting (", k, " dense matrices of 3000 x 3000) ",
                                 "and working vectors needs 0.", c(gs = 4, sor = 4, ssor = 5)[[m]], " GB of memory")
  for (m in c("gs", "sor", "ssor")) {
    k <- if (m == "ssor") 7 else 5
    expect_match(grep(paste("^isolve", m), out, value = TRUE), needs(m, k), fixed = TRUE)
  }
  expect_match(grep("^native ssor", out, value = TRUE), needs("ssor", 7), fixed = TRUE)
  expect_false(any(grepl("bad_alloc", out)))
})
