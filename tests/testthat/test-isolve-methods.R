# print, summary and plot of "isolve" results, and isolve_compare().

test_that("print, summary and plot describe one or several right-hand sides", {
  A <- spd_problem$A
  one <- isolve(sparse_of(A), spd_problem$b, precond = "jacobi")
  expect_output(print(one), "isolve: cg, precond \"jacobi\", 36 unknowns (sparse): converged after",
                fixed = TRUE)
  s <- summary(one)
  expect_s3_class(s, "summary.isolve")
  expect_identical(s$table$iter, one$iter)
  expect_output(print(s), "Preconditioner: jacobi")

  B <- cbind(spd_problem$b, 1, seq_len(36))
  several <- isolve(A, B)
  expect_output(print(several), "3 right-hand sides, 3 converged")
  expect_identical(nrow(summary(several)$table), 3L)
  expect_output(print(summary(several)), "rhs 3")

  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  curves <- plot(several)
  expect_identical(ncol(curves), 3L)
  for (j in 1:3)
    expect_identical(curves[seq_along(several$history[[j]]), j], several$history[[j]])
  expect_identical(ncol(plot(one)), 1L)
})

test_that("isolve_compare tabulates every pair and overlays the histories", {
  A <- sparse_of(spd_problem$A)
  b <- spd_problem$b
  methods <- c("cg", "jacobi", "cheby")
  cmp <- isolve_compare(A, b, methods, list("none", "gs", spd = diag(diag(spd_problem$A))),
                        tol = 1e-8, maxiter = 3000)
  expect_s3_class(cmp, "isolve_compare")
  expect_named(cmp, c("method", "precond", "flag", "status", "converged", "iter",
                      "restarts", "true_residual", "time"))
  # the stationary method runs once, without a preconditioner
  expect_identical(cmp$method, c(rep("cg", 3), "jacobi", rep("cheby", 3)))
  expect_identical(cmp$precond, c("none", "gs", "spd", "none", "none", "gs", "spd"))
  ok <- cmp$method == "cg" & cmp$precond != "gs"
  expect_true(all(cmp$converged[ok]))
  expect_true(all(cmp$true_residual[ok] <= 1e-8))
  if (has_solver("cheby")) {
    expect_match(cmp$status[6], "error: method \"cheby\" needs a symmetric preconditioner",
                 fixed = TRUE)
    expect_null(attr(cmp, "runs")[[6]])
  }
  expect_identical(cmp$iter[1], isolve(A, b, tol = 1e-8)$iter)

  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  curves <- plot(cmp)
  expect_identical(ncol(curves), sum(!vapply(attr(cmp, "runs"), is.null, logical(1))))
  expect_error(isolve_compare(A, cbind(b, b)),
               "'b' must be a single right-hand side for isolve_compare()", fixed = TRUE)
  expect_error(isolve_compare(A, b, "lu"), "'methods' must be one of", fixed = TRUE)
})
