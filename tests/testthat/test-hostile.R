# Hostile inputs at every registered entry point. Each call ends in an R
# error or a well-formed result list, never writes its arguments (dense
# ones are views of R's own memory) and never allocates beyond what memory
# allows. (Their use of R's random-number stream is checked with the
# random restart, in test-random-restart.R.)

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

# isolve(), the front door, with the same kinds of hostile values: an R
# error or an "isolve" object, arguments untouched, R's random-number
# stream untouched (it never lets a solve start from random numbers).
isolve_hostile <- function(n) {
  wrong <- list(character = "a", list = list(1), null = NULL, closure = function() 1,
                environment = new.env())
  A <- hostile_A()
  list(
    A = c(wrong[-3], list(empty = matrix(0, 0, 0), rectangular = matrix(1, n, n - 1),
                          na = replace(A, 1, NA), inf = replace(A, 2, Inf),
                          character = matrix("1", n, n), huge = huge_sparse()$dgT)),
    b = c(wrong, list(empty = numeric(0), shorter = as.double(1:(n - 1)), na = c(NA, 2:n),
                      inf = c(Inf, 2:n), no_columns = matrix(0, n, 0), two = cbind(1:n, n:1))),
    x0 = c(wrong[-3], list(empty = numeric(0), shorter = numeric(n - 1), na = c(NA, numeric(n - 1)),
                           inf = c(Inf, numeric(n - 1)))),
    tol = list(na = NA, nan = NaN, negative = -1, zero = 0, inf = Inf, length0 = numeric(0),
               length2 = c(1e-6, 1e-6), character = "a"),
    maxiter = list(zero = 0, negative = -1, na = NA, fraction = 2.5, int_max = int_max,
                   beyond_int = 1e10, length0 = numeric(0), character = "a"),
    precond = list(bogus = "bogus", smaller = diag(n - 1), na = replace(diag(n), 1, NA),
                   singular = matrix(0, n, n), list = list(1), null = NULL, huge = huge_sparse()$dgT),
    omega = list(na = NA, negative = -1, zero = 0, three = 3, length2 = c(1, 1), character = "a"),
    sweep = list(bogus = "bogus", na = NA, number = 1, null = NULL),
    restart = list(zero = 0, negative = -1, int_max = int_max, na = NA, fraction = 2.5),
    bounds = list(na = c(NA, 1), reversed = c(2, 1), zeros = c(0, 0), one = 1, character = "a",
                  straddling = c(-1, 1))
  )
}

test_that("isolve() survives hostile values of every argument, for every method", {
  skip_if_not(exists("isolve", envir = asNamespace("Itrovax")), "isolve() is not built yet")
  n <- hostile_n
  A <- hostile_A(); b <- as.double(1:n)
  variants <- isolve_hostile(n)
  methods <- c("cg", "bicg", "cgs", "bicgstab", "cheby", "gmres", "qmr", "jacobi", "gs", "sor", "ssor")
  for (method in methods)
    for (sparse in c(FALSE, TRUE)) {
      base <- list(A = if (sparse) sparse_of(A) else A, b = b, method = method)
      extra <- switch(method, cheby = "bounds", gmres = "restart", gs = "sweep",
                      jacobi = , sor = , ssor = "omega", character(0))
      args_of_method <- c("A", "b", "x0", "tol", "maxiter",
                          if (!method %in% c("jacobi", "gs", "sor", "ssor")) "precond", extra)
      if (exists(".Random.seed", envir = globalenv())) rm(".Random.seed", envir = globalenv())
      fit <- suppressWarnings(do.call(Itrovax::isolve, base))
      expect_s3_class(fit, "isolve")
      expect_equal(fit$x, solve(A, b), tolerance = 1e-5, label = paste(method, sparse))
      for (a in args_of_method)
        for (v in names(variants[[a]])) {
          args <- base
          args[a] <- list(variants[[a]][[v]])
          label <- paste("isolve", method, if (sparse) "sparse" else "dense", a, v, sep = "/")
          data <- function(args) Filter(function(x) !is.function(x) && !is.environment(x), args)
          before <- unserialize(serialize(data(args), NULL))
          res <- NULL
          utils::capture.output(
            res <- tryCatch(suppressWarnings(do.call(Itrovax::isolve, args)), error = function(e) e),
            type = "message")
          if (inherits(res, "error")) expect_true(nzchar(conditionMessage(res)), label = label)
          else expect_s3_class(res, "isolve")
          expect_identical(data(args), before, label = label)
        }
      expect_false(exists(".Random.seed", envir = globalenv()), label = paste(method, "draws no random numbers"))
    }
})

test_that("isolve() checks a huge declared sparse matrix against b and A before converting it", {
  skip_if_not(exists("isolve", envir = asNamespace("Itrovax")), "isolve() is not built yet")
  A <- hostile_A(); b <- as.double(1:hostile_n)
  for (huge in huge_sparse()[c("dgT", "stm")]) {
    expect_error(Itrovax::isolve(huge, b), "'b' must have length 2147483647 to match 'A' (it has 6)",
                 fixed = TRUE)
    expect_error(Itrovax::isolve(A, b, precond = huge),
                 "'precond' must be 6 x 6 to match 'A' (it is 2147483647 x 2147483647)", fixed = TRUE)
  }
})
