# Preconditioner application: every kind of M gives z with M z = r, checked
# through the first passes of conjugate gradients against the R reference,
# which solves with M directly (or with its pseudo-inverse when M is singular).

test_that("each kind of preconditioner solves M z = r", {
  n <- 7
  A <- poisson1d(n) + diag(0.5, n)
  b <- sin(1:n) + 2
  set.seed(4)
  G <- matrix(rnorm(n * n), n) + diag(5, n)
  kinds <- list(
    diagonal = list(M = diag(1:n + 1)),
    lower = list(M = A * lower.tri(A, diag = TRUE)),
    upper = list(M = A * upper.tri(A, diag = TRUE)),
    general = list(M = G),
    general_spd = list(M = crossprod(G)),
    singular_diagonal = list(M = diag(c(1, 2, 0, 4, 5, 6, 7)), singular = TRUE),
    singular_lower = list(M = { L <- A * lower.tri(A, diag = TRUE); L[4, 4] <- 0; L }, singular = TRUE),
    singular_general = list(M = { S <- G; S[, 3] <- S[, 2]; S }, singular = TRUE)
  )
  for (name in names(kinds)) {
    M <- kinds[[name]]$M
    solve_M <- if (isTRUE(kinds[[name]]$singular)) function(r) pinv(M) %*% r else function(r) solve(M, r)
    ref <- reference_first_passes(A, b, M, 3, solve_M)
    for (sparse in c(FALSE, TRUE)) {
      label <- paste(name, if (sparse) "sparse" else "dense", sep = "/")
      messages <- capture.output(
        res <- call_solver("cg", A, b, rep(0, n), 0, 3L, M, sparse = sparse), type = "message")
      expect_equal(as.numeric(res$x), as.numeric(ref$x), tolerance = 1e-10, label = label)
      expect_equal(as.numeric(res$errors), ref$errors, tolerance = 1e-10, label = label)
      warned <- sum(grepl("solve(): system is singular", messages, fixed = TRUE))
      expect_equal(warned, if (isTRUE(kinds[[name]]$singular)) 1L else 0L, label = label)
    }
  }
})

test_that("a general sparse preconditioner is factorised sparsely, also at 10^5 rows", {
  A <- poisson2d_sparse(320)                      # 102,400 unknowns
  n <- nrow(A)
  b <- sparse_rhs(rep(1, n))
  # M = A itself: one pass solves the system
  res <- .Call("_Itrovax_single_cg_sparse", A, b, numeric(n), 1e-8, 3L, A, PACKAGE = "Itrovax")
  expect_equal(res$iter, 0L)
  expect_lt(sqrt(sum((rep(1, n) - as.numeric(A %*% res$x))^2)) / sqrt(n), 1e-8)
  # a singular sparse M too large for the dense fallback is a clear error
  S <- A; S[, 7] <- 0; S <- drop0(S)
  expect_error(.Call("_Itrovax_single_cg_sparse", A, b, numeric(n), 1e-8, 3L, S, PACKAGE = "Itrovax"),
               "the preconditioner M is singular", fixed = TRUE)
})
