# MPI for hypre's BoomerAMG, started only when "boomeramg" is first used.
#
# A start-up of MPI that fails ends the whole process instead of returning
# an error (an unwritable TMPDIR, a batch system's variables, some
# OMPI_MCA_* settings), so the same start-up runs first in a child R
# process with the same environment; only when it succeeds there does
# this process start MPI. The child costs about 0.6 s, once a session.

mpi_probe_seconds <- 60

start_boomeramg <- function() {
  if (!boomeramg_built())
    fail("precond = \"boomeramg\" needs hypre and MPI, and this build of Itrovax was installed ",
         "without them; install them (on Debian: libhypre-dev, libopenmpi-dev and ",
         "openmpi-bin) and reinstall Itrovax, or use another preconditioner")
  if (boomeramg_mpi_running()) return(invisible(-1L))
  probe_mpi_start()
  invisible(boomeramg_start())
}

# Starts MPI as "boomeramg" does, in a child R process that loads this
# package's own shared library (with Rcpp, not the whole package: about a
# third of the time); an R error with the child's last words when it does
# not report success.
probe_mpi_start <- function() {
  library_path <- getLoadedDLLs()[["Itrovax"]][["path"]]
  code <- paste0("invisible(loadNamespace('Rcpp')); ",
                 "dll <- dyn.load(", deparse(library_path), "); ",
                 "invisible(.Call(getNativeSymbolInfo('_Itrovax_boomeramg_start', dll))); ",
                 "cat('MPI started\\n')")
  rscript <- file.path(R.home("bin"), "Rscript")
  output <- suppressWarnings(tryCatch(
    system2(rscript, c("--vanilla", "-e", shQuote(code)), stdout = TRUE, stderr = TRUE,
            timeout = mpi_probe_seconds),
    error = function(e) structure(conditionMessage(e), status = -1L)))
  status <- attr(output, "status")
  if (is.null(status) && any(output == "MPI started")) return(invisible(TRUE))
  said <- utils::tail(output[nzchar(trimws(output))], 6L)
  fail("precond = \"boomeramg\" needs MPI, and MPI could not start in a test process ",
       if (identical(status, 124L)) paste0("(no answer within ", mpi_probe_seconds, " s)")
       else paste0("(exit status ", if (is.null(status)) 0L else status, ")"),
       if (length(said) > 0L) paste0(":\n  ", paste(said, collapse = "\n  ")),
       "\nCheck that TMPDIR is writable and that no MPI or batch-system variables ",
       "(OMPI_*, PMIX_*, SLURM_*) stand in the way; the other preconditioners do not need MPI")
}
