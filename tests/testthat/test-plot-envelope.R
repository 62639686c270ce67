# plot() of many right-hand sides: one curve per column up to 20, above that
# the median and the range of the histories.

test_that("the envelope holds each history's latest entry at every iteration of any", {
  at <- list(c(0, 1, 2), c(0, 2, 4, 5), 0)
  histories <- list(c(1, 0.5, 0.1), c(2, 0.2, 0.02, 0), 0.3)
  band <- Itrovax:::history_envelope(at, histories)
  expect_identical(attr(band, "iteration"), c(0, 1, 2, 4, 5))
  held <- rbind(c(1, 2, 0.3), c(0.5, 2, 0.3), c(0.1, 0.2, 0.3), c(0.1, 0.02, 0.3), c(0.1, 0, 0.3))
  expect_equal(unname(band[, "median"]), apply(held, 1, median))
  expect_equal(unname(band[, "min"]), apply(held, 1, min))
  expect_equal(unname(band[, "max"]), apply(held, 1, max))
})

test_that("plot draws one curve per column up to 20 and the envelope above", {
  A <- poisson2d_sparse(12)
  set.seed(8)
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  twenty <- isolve(A, matrix(rnorm(144 * 20), 144), "cg", tol = 1e-8)
  expect_identical(ncol(plot(twenty)), 20L)
  many <- isolve(A, matrix(rnorm(144 * 21), 144), "gmres", block = TRUE, tol = 1e-8)
  band <- plot(many)
  expect_identical(colnames(band), c("median", "min", "max"))
  envelope <- Itrovax:::history_envelope(many$history_iter, many$history)
  expect_identical(band[, 1:3], envelope[, 1:3])
  expect_identical(attr(band, "iteration"), attr(envelope, "iteration"))
  # the last iteration's range holds every column's true residual
  last <- band[nrow(band), ]
  expect_equal(unname(last[c("min", "max")]), range(many$true_residual))
  expect_true(all(attr(band, "drawn") > 0, na.rm = TRUE))
})
