# Hostile inputs at every registered entry point. Each call ends in an R
# error or a well-formed result list, never writes its arguments (dense
# ones are views of R's own memory), never allocates beyond what memory
# allows, and draws from R's random-number stream only when it replaces the
# start vector.

eps <- entry_points()

# Runs one case and checks the outcome and that no argument was written.
# (Closures and environments cannot be deep-copied; they are left out.)
check_case <- function(ep, args, label) {
  data <- function(args) Filter(function(v) !is.function(v) && !is.environment(v), args)
  before <- unserialize(serialize(data(args), NULL))
  res <- quiet_call(ep, args)
  if (inherits(res, "error")) {
    expect_true(nzchar(conditionMessage(res)), label = label)
  } else {
    expect_true(well_formed(res, ep, args$maxiter), label = paste(label, "gives a well-formed list"))
  }
  expect_identical(data(args), before, label = paste(label, "leaves its arguments"))
  invisible(res)
}

test_that("the table covers every registered entry point", {
  expect_gte(length(eps), 2L)
  for (ep in eps) {
    res <- quiet_call(ep, valid_arguments(ep))
    expect_true(well_formed(res, ep, 60L), label = ep$name)
    # the base system is solved
    x <- solve(hostile_A(), as.double(1:hostile_n))
    expect_equal(as.numeric(res$x), x, tolerance = 1e-6, label = ep$name)
  }
})

test_that("every argument of every entry point survives hostile values", {
  for (ep in eps) {
    valid <- valid_arguments(ep)
    for (a in ep$args) {
      variants <- hostile_values(argument_kind[[a]], valid[[a]], ep$sparse)
      for (v in names(variants)) {
        args <- valid
        args[a] <- list(variants[[v]])
        check_case(ep, args, paste(ep$name, a, v, sep = "/"))
      }
    }
  }
})

test_that("zero-dimension systems end in an error or a well-formed result", {
  for (ep in eps) {
    args <- valid_arguments(ep)
    for (a in ep$args) {
      kind <- argument_kind[[a]]
      if (kind == "matrix") args[[a]] <- if (ep$sparse) sparse_of(matrix(0, 0, 0)) else matrix(0, 0, 0)
      if (kind == "rhs") args[[a]] <- if (ep$sparse) sparse_rhs(numeric(0)) else numeric(0)
      if (kind == "vector") args[[a]] <- numeric(0)
    }
    for (reltol in c(1e-10, 0, -1)) {
      args$reltol <- reltol
      res <- check_case(ep, args, paste(ep$name, "empty system, reltol", reltol))
      if (!inherits(res, "error")) expect_identical(dim(res$x), c(0L, 1L), label = ep$name)
    }
  }
})

test_that("huge declared dimensions with few entries fail with a clear error", {
  for (ep in eps[vapply(eps, `[[`, TRUE, "sparse")]) {
    valid <- valid_arguments(ep)
    for (a in intersect(ep$args, c("A", "M", "M1", "M2"))) {
      huge <- huge_sparse()
      for (h in names(huge)) {
        args <- valid
        args[[a]] <- huge[[h]]
        res <- check_case(ep, args, paste(ep$name, a, h, sep = "/"))
        expect_s3_class(res, "error")
      }
    }
  }
  # the compressed columns of a 2^31 - 1 square matrix alone take 16 GB
  ep <- eps[["_Itrovax_single_cg_sparse"]]
  args <- valid_arguments(ep)
  args$A <- huge_sparse()$dgT
  expect_error(do.call(.Call, c(list(ep$name), unname(args), PACKAGE = "Itrovax")),
               "a 2147483647 x 2147483647 dgTMatrix (its compressed columns and two working vectors) needs",
               fixed = TRUE)
  args$A <- huge_sparse()$dgR_wide
  expect_error(do.call(.Call, c(list(ep$name), unname(args), PACKAGE = "Itrovax")),
               "invalid dgRMatrix: a row-compressed matrix must have fewer than 2147483647 columns",
               fixed = TRUE)
})

test_that("a huge maxiter costs nothing up front when the problem converges early", {
  for (ep in eps) {
    args <- valid_arguments(ep)
    args$maxiter <- .Machine$integer.max
    res <- check_case(ep, args, paste(ep$name, "maxiter = integer.max"))
    expect_true(well_formed(res, ep, args$maxiter), label = ep$name)
    expect_lt(res$iter, 100L)
    expect_lte(nrow(res$errors), res$iter + 1L)
    if (ep$krylov) expect_identical(res$flag, 0L, label = ep$name)
  }
})

test_that("GMRES cycles longer than the order of A are cut to it", {
  for (ep in eps[vapply(eps, function(ep) ep$method == "gmres", TRUE)]) {
    args <- valid_arguments(ep)
    ref <- NULL
    for (restart in c(hostile_n, hostile_n + 1L, 1000000L, .Machine$integer.max)) {
      args$restart <- restart
      res <- check_case(ep, args, paste(ep$name, "restart", restart))
      expect_identical(res$flag, 0L, label = paste(ep$name, restart))
      if (is.null(ref)) ref <- res else expect_equal(res, ref, tolerance = 1e-12)
    }
  }
})

test_that("a random restart is reproducible and advances R's stream; no restart leaves it alone", {
  A <- hostile_A(); x_exact <- solve(A, as.double(1:hostile_n))
  for (ep in eps) {
    args <- valid_arguments(ep)
    args$xinit <- x_exact
    args$reltol <- 1e-6
    set.seed(42); before <- .Random.seed
    first <- quiet_call(ep, args)
    expect_false(identical(.Random.seed, before), label = paste(ep$name, "advances the stream"))
    set.seed(42); again <- quiet_call(ep, args)
    expect_identical(first, again, label = paste(ep$name, "is reproducible"))
    # the run started from random numbers, not from the exact xinit
    expect_false(isTRUE(all.equal(quiet_call(ep, args), first)), label = ep$name)

    args$xinit <- numeric(hostile_n)
    set.seed(7); before <- .Random.seed
    quiet_call(ep, args)
    expect_identical(.Random.seed, before, label = paste(ep$name, "without restart"))
    rm(".Random.seed", envir = globalenv())
    quiet_call(ep, args)
    expect_false(exists(".Random.seed", envir = globalenv()), label = ep$name)
  }
})
