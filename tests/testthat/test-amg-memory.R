# Out of memory in a set-up is an R error that names what ran out, never the
# end of the session: a child R process under a shrinking address-space limit
# (set on itself with prlimit) builds "amg" and "ilu0" on 2D Poisson 700^2.

test_that("a set-up under a tight memory limit fails as an R error and the session goes on", {
  skip_if_not(file.exists("/proc/self/status") && nzchar(Sys.which("prlimit")), "needs Linux and prlimit")
  # AddressSanitizer maps terabytes of shadow memory and aborts, rather than
  # failing an allocation, when a limit bites
  skip_if(grepl("asan", Sys.getenv("LD_PRELOAD")), "the address space of a sanitized R")
  script <- tempfile(fileext = ".R")
  on.exit(unlink(script))
  writeLines(c(
    "suppressMessages(library(Itrovax))",
    "m <- 700",
    "T <- Matrix::bandSparse(m, k = -1:1, diagonals = list(rep(-1, m - 1), rep(2, m), rep(-1, m - 1)))",
    "A <- methods::as(kronecker(Matrix::Diagonal(m), T) + kronecker(T, Matrix::Diagonal(m)), 'CsparseMatrix')",
    "invisible(gc())",
    "status <- grep('VmSize', readLines('/proc/self/status'), value = TRUE)",
    "size <- as.numeric(gsub('[^0-9]', '', status)) * 1024",
    "for (extra in c(60e6, 30e6, 10e6)) for (type in c('amg', 'ilu0')) {",
    "  system(sprintf('prlimit --pid %d --as=%.0f:', Sys.getpid(), size + extra))",
    "  r <- tryCatch({ preconditioner(A, type, threads = 1); 'built' }, error = function(e) conditionMessage(e))",
    "  cat('RESULT', type, extra, r, '\\n')",
    "  invisible(gc())",
    "}",
    "cat('SURVIVED\\n')"), script)
  out <- suppressWarnings(system2(file.path(R.home("bin"), "Rscript"), script, stdout = TRUE, stderr = TRUE,
                                  env = paste0("R_LIBS=", paste(.libPaths(), collapse = ":"))))
  expect_true("SURVIVED" %in% trimws(out), label = paste(out, collapse = "\n"))
  results <- grep("^RESULT", out, value = TRUE)
  expect_length(results, 6)
  failed <- results[!grepl(" built\\s*$", results)]
  # the tightest limit leaves no room for either set-up
  expect_gte(length(failed), 2)
  for (line in failed) expect_match(line, "memory", label = line)
  expect_false(any(grepl("std::bad_alloc", out)))
})
