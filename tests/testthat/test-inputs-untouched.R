# No solver writes its arguments (the dense ones are views of R's own
# memory): not on any case of the table, not when it restarts from random
# values, not when the call fails.

test_that("every case of the table leaves A, b, xinit and M untouched, dense and sparse", {
  for (case in solver_cases()) for (sparse in c(FALSE, TRUE)) {
    before <- snapshot(case$A, case$b, case$xinit, case$M)
    run_case(case, sparse)
    expect_identical(snapshot(case$A, case$b, case$xinit, case$M), before,
                     label = paste(case$label, storage(sparse), sep = "/"))
  }
})
