# Whether the multigrid cycle allocates: a child R, started with a malloc
# counter preloaded, runs cg + "amg" for 45 iterations and counts the
# malloc, calloc and realloc calls made from inside the hierarchy (any
# frame of amg::, the coarsest level's UMFPACK solve included), for both
# precisions and both coarsenings, at 1 and 4 threads. Every count should
# be 0: the cycle works in the vectors its set-up sized.
# Run: Rscript bench/amg-allocations.R   (with the package installed; Linux,
# with a C compiler)
if (!nzchar(Sys.getenv("AMG_ALLOCATIONS_CHILD"))) {
  dir <- tempfile("amg-allocations")
  dir.create(dir)
  writeLines(c(
    "#define _GNU_SOURCE",
    "#include <execinfo.h>",
    "#include <stddef.h>",
    "#include <string.h>",
    "// counts the allocations whose call stack passes through the multigrid",
    "static unsigned long long calls = 0;",
    "static int counting = 0;",
    "static __thread int inside = 0;",
    "void amg_count_start(void) { calls = 0; counting = 1; }",
    "unsigned long long amg_count_stop(void) { counting = 0; return calls; }",
    "extern void* __libc_malloc(size_t);",
    "extern void* __libc_calloc(size_t, size_t);",
    "extern void* __libc_realloc(void*, size_t);",
    "extern void __libc_free(void*);",
    "static void note(void) {",
    "  if (!counting || inside) return;",
    "  inside = 1;",
    "  void* frames[16];",
    "  int k = backtrace(frames, 16);",
    "  char** names = backtrace_symbols(frames, k);",
    "  for (int i = 0; names && i < k; ++i)",
    "    if (strstr(names[i], \"3amg\") || strstr(names[i], \"Multigrid\")) {",
    "      __atomic_add_fetch(&calls, 1, __ATOMIC_RELAXED);",
    "      break;",
    "    }",
    "  if (names) __libc_free(names);",
    "  inside = 0;",
    "}",
    "void* malloc(size_t n) { note(); return __libc_malloc(n); }",
    "void* calloc(size_t a, size_t b) { note(); return __libc_calloc(a, b); }",
    "void* realloc(void* p, size_t n) { note(); return __libc_realloc(p, n); }"),
    file.path(dir, "count.c"))
  lib <- file.path(dir, "count.so")
  if (system2("cc", c("-shared", "-fPIC", "-O2", "-o", lib, file.path(dir, "count.c"))) != 0)
    stop("could not compile the counter")
  me <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  status <- system2(file.path(R.home("bin"), "Rscript"), me,
                    env = c(paste0("LD_PRELOAD=", lib), "AMG_ALLOCATIONS_CHILD=1"))
  unlink(dir, recursive = TRUE)
  quit(status = status)
}

suppressMessages({
  library(Itrovax)
  library(Matrix)
})
Rcpp::cppFunction(includes = "#include <dlfcn.h>", '
double allocations_in(Rcpp::Function f) {
  typedef void (*start_t)();
  typedef unsigned long long (*stop_t)();
  start_t start = (start_t) dlsym(RTLD_DEFAULT, "amg_count_start");
  stop_t stop = (stop_t) dlsym(RTLD_DEFAULT, "amg_count_stop");
  if (!start || !stop) Rcpp::stop("the counter is not preloaded");
  start();
  f();
  return (double) stop();
}')
m <- 300
T <- bandSparse(m, k = -1:1, diagonals = list(rep(-1, m - 1), rep(2, m), rep(-1, m - 1)))
A <- as(kronecker(Diagonal(m), T) + kronecker(T, Diagonal(m)), "generalMatrix")
set.seed(1)
b <- rnorm(nrow(A))
# the counter at work: a set-up allocates its levels
cat(sprintf("a set-up: %g allocations inside the multigrid\n",
            allocations_in(function() preconditioner(A, "amg", threads = 1))))
for (coarsening in c("aggregation", "classical")) for (precision in c("double", "single"))
  for (threads in c(1, 4)) {
    pc <- preconditioner(A, "amg", coarsening = coarsening, precision = precision, threads = threads)
    run <- function() suppressWarnings(isolve(A, b, "cg", precond = pc, tol = 1e-30, maxiter = 45,
                                              threads = threads))
    run()
    cat(sprintf("%-11s %-6s threads %d: %g allocations inside the multigrid in 45 iterations\n",
                coarsening, precision, threads, allocations_in(run)))
  }
