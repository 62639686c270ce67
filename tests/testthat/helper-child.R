# The R lines `setup`, then `body`, run by a child R process that limits its
# own address space, once setup has run, to what it maps then plus headroom
# bytes (prlimit on itself), followed by a line "alive" if it gets there;
# returns what the child printed (stdout and stderr). Skips where prlimit or
# /proc is missing, and under AddressSanitizer, which maps terabytes of
# shadow memory and reserves more as it runs.
run_memory_limited <- function(setup, body, headroom, timeout = 120) {
  skip_on_os(c("windows", "mac"))
  skip_if(!nzchar(Sys.which("prlimit")) || !file.exists("/proc/self/status"),
          "needs prlimit and /proc to limit the address space of a child R")
  skip_if(grepl("asan", Sys.getenv("LD_PRELOAD")), "the address space of a sanitized R")
  script <- tempfile(fileext = ".R")
  on.exit(unlink(script))
  writeLines(c(
    setup,
    "status <- readLines('/proc/self/status')",
    "vm <- as.numeric(gsub('[^0-9]', '', grep('^VmSize', status, value = TRUE))) * 1024",
    sprintf("system(sprintf('prlimit --pid %%d --as=%%.0f', Sys.getpid(), vm + %.0f))", headroom),
    body,
    "cat('alive\\n')"), script)
  suppressWarnings(system2(file.path(R.home("bin"), "Rscript"), script, stdout = TRUE, stderr = TRUE,
                           timeout = timeout, env = paste0("R_LIBS=", paste(.libPaths(), collapse = ":"))))
}
