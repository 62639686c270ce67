# What starts a job: the driver installed beside the package, the MPI
# launcher and its command line, the cores the ranks may use, the user's
# PETSc options, and the script run.sh that ties them together.

# The driver installed beside the package, "" when PETSc was not found at
# installation.
driver_path <- function() {
  path <- system.file("bin", "itrovax-petsc", package = "Itrovax")
  if (nzchar(path) && file.access(path, 1L) == 0L) path else ""
}

petsc_driver <- function() {
  path <- driver_path()
  if (!nzchar(path))
    fail("the MPI engine needs PETSc, which was not found when Itrovax was installed. ",
         "Install PETSc (on Debian and Ubuntu: apt-get install libpetsc-real-dev; elsewhere ",
         "set PETSC_DIR, and PETSC_ARCH if needed, to a PETSc build) and then reinstall ",
         "Itrovax")
  path
}

# The launcher as a path. A name is looked up on the PATH; a file of that
# name that cannot be run, there or given as a path, is named as such.
check_launcher <- function(launcher) {
  candidates <- if (grepl("/", launcher, fixed = TRUE)) launcher
                else file.path(strsplit(Sys.getenv("PATH"), ":", fixed = TRUE)[[1L]], launcher)
  found <- candidates[file.exists(candidates)]
  runnable <- found[!dir.exists(found) & file.access(found, 1L) == 0L]
  if (length(runnable)) return(normalizePath(runnable[1L]))
  what <- paste0("the MPI launcher \"", launcher, "\"")
  if (length(found) && all(dir.exists(found)))
    fail(what, " is a directory ('", found[1L], "'), not a program; give the launcher itself")
  if (length(found))
    fail(what, " is not executable ('", found[1L], "'); make it executable (chmod +x) or ",
         "give another 'launcher'")
  if (grepl("/", launcher, fixed = TRUE)) fail(what, " does not exist")
  fail(what, " is not on the PATH; install Open MPI (on Debian and Ubuntu: apt-get install ",
       "openmpi-bin) or give 'launcher'")
}

# The launcher's command line: -n np, then Open MPI's flags (as root it
# refuses to start without --allow-run-as-root). A job that R runs here
# gets --bind-to none: its ranks then inherit R's affinity and stay on the
# cores that R may use, where Open MPI would otherwise pin them to the
# machine's first cores whatever R's cpuset or taskset.
launcher_command <- function(engine, launcher, local) {
  c(launcher, "-n", engine$np,
    if (is_root()) "--allow-run-as-root",
    if (engine$oversubscribe) "--oversubscribe",
    if (local && is.null(engine$hosts)) c("--bind-to", "none"),
    if (!is.null(engine$hosts))
      c("--host", paste(engine$hosts, collapse = ","), "-x", "OMP_NUM_THREADS"),
    engine$launcher_args)
}

is_root <- function() {
  uid <- suppressWarnings(system2("id", "-u", stdout = TRUE, stderr = FALSE))
  identical(uid, "0")
}

# The CPUs this R process may run on (its affinity mask), NULL where the
# system does not say.
allowed_cpus <- function() {
  status <- tryCatch(readLines(file.path("/proc", Sys.getpid(), "status"), warn = FALSE),
                     error = function(e) character(0))
  line <- sub("^Cpus_allowed_list:[[:space:]]*", "", grep("^Cpus_allowed_list:", status,
                                                          value = TRUE))
  if (length(line) != 1L || !nzchar(line)) return(NULL)
  ranges <- strsplit(strsplit(line, ",", fixed = TRUE)[[1L]], "-", fixed = TRUE)
  unlist(lapply(ranges, function(r) {
    r <- as.integer(r)
    if (length(r) == 2L) r[1L]:r[2L] else r
  }))
}

# Ranks on this machine: at most one per core that R may use, unless the
# user asks for more. Oversubscribed ranks busy-wait for each other and
# slow the job down sharply.
check_placement <- function(engine) {
  if (!is.null(engine$hosts) || engine$oversubscribe) return(invisible())
  cpus <- allowed_cpus()
  if (!is.null(cpus) && engine$np > length(cpus))
    fail("np = ", engine$np, " MPI processes, but this R process may use only ",
         length(cpus), if (length(cpus) == 1L) " core" else " cores", " (CPU ",
         compact_ranges(cpus), "): use np <= ", length(cpus), ", or oversubscribe = TRUE")
  invisible()
}

compact_ranges <- function(v) {
  v <- sort(unique(v))
  breaks <- c(0L, which(diff(v) != 1L), length(v))
  paste(vapply(seq_len(length(breaks) - 1L), function(k) {
    run <- v[(breaks[k] + 1L):breaks[k + 1L]]
    if (length(run) == 1L) as.character(run) else paste0(run[1L], "-", run[length(run)])
  }, ""), collapse = ",")
}

# The options that the mapping sets and the user may not change: the norm
# and side on which the meaning of tol rests, the method and preconditioner
# (the arguments of isolve() choose them), the tolerances and the
# iteration limit (the arguments set them), and the driver's own options,
# which name its files.
reserved_options <- list(
  "-ksp_type" = "set the method with 'method'",
  "-pc_type" = "set the preconditioner with 'precond'",
  "-ksp_norm_type" = "the engine tests the unpreconditioned residual ||b - A x||, as isolve() does",
  "-ksp_pc_side" = "the side is where PETSc can test ||b - A x||",
  "-ksp_rtol" = "set it with 'tol'", "-ksp_atol" = "set it with 'atol'",
  "-ksp_max_it" = "set it with 'maxiter'",
  "-ksp_divtol" = "the driver applies the divergence rule of isolve()",
  "-options_left" = "the engine reports the unused options itself",
  "-options_file" = "give the options themselves")

# The user's PETSc options, one option with its value per element: a string
# holding several is split on whitespace at each option name.
check_petsc_options <- function(options) {
  if (!is.character(options) || anyNA(options) || any(grepl("[\n\r]", options)))
    fail("'petsc_options' must be a character vector of PETSc options, each starting with '-'")
  tokens <- unlist(strsplit(trimws(options), "[[:space:]]+"))
  tokens <- tokens[nzchar(tokens)]
  if (length(tokens) == 0L) return(character(0))
  is_name <- grepl("^-[A-Za-z_]", tokens)
  if (!is_name[1L])
    fail("'petsc_options' must be a character vector of PETSc options, each starting with '-'",
         "; \"", tokens[1L], "\" is not one")
  groups <- split(tokens, cumsum(is_name))
  crowded <- groups[lengths(groups) > 2L]
  if (length(crowded))
    fail("PETSc option ", crowded[[1L]][1L], " is given ", length(crowded[[1L]]) - 1L,
         " values (", paste(crowded[[1L]][-1L], collapse = " "), "); an option takes one")
  names <- vapply(groups, `[`, "", 1L)
  own <- names[startsWith(names, "-itrovax_")]
  if (length(own))
    fail("PETSc option ", own[1L], " is the driver's own: the engine sets the files of a job ",
         "itself, inside its directory")
  fixed <- names[names %in% names(reserved_options)]
  if (length(fixed))
    fail("PETSc option ", fixed[1L], " is set by the engine's mapping and cannot be changed ",
         "through 'petsc_options' (", reserved_options[[fixed[1L]]], "); the mapping fixes ",
         paste(names(reserved_options), collapse = ", "))
  unname(vapply(groups, paste, "", collapse = " "))
}

# A path that run.sh and the driver's command line receive: shell-quoted
# there, but a newline would end the line of any scheduler that reads the
# script, so it is refused.
check_job_path <- function(path, what) {
  if (grepl("[\n\r]", path))
    fail(what, " '", gsub("\n", "\\n", path, fixed = TRUE), "' holds a newline, which a job ",
         "script cannot pass safely; use a path without one")
  path
}

# run.sh: the launcher's command with every path shell-quoted. When R
# starts it, it watches R's process (ITROVAX_PARENT) and ends the job, and
# removes its directory, once R is gone; under a scheduler it runs to its
# end.
job_script <- function(dir, np, command, threads, private) {
  q <- function(x) shQuote(x, type = "sh")
  file <- function(name) q(file.path(dir, name))
  # every process of the script's session but the script: the ranks, in
  # process groups of their own, too
  session_kill <- c(
    "    for signal in TERM KILL; do",
    "      pids=$(ps -e -o pid=,sid= | awk -v s=$$ '$2 == s && $1 != s { print $1 }')",
    "      [ -z \"$pids\" ] && break",
    "      kill -$signal $pids 2>/dev/null",
    "      sleep 1",
    "    done")
  c("#!/bin/sh",
    "#SBATCH --job-name=itrovax",
    paste0("#SBATCH --ntasks=", np),
    # the script sends its own output to the job's log
    "#SBATCH --output=/dev/null",
    paste("exec >", file("log"), "2>&1"),
    paste("cd", q(dir), "|| exit 1"),
    # an MPI singleton started in the calling process (by hypre in R)
    # leaves variables that make the launcher fail
    "if [ \"${OMPI_MCA_ess:-}\" = singleton ]; then",
    paste("  for v in $(env | sed -n 's/^\\(\\(OMPI\\|PMIX\\)_[A-Za-z0-9_]*\\)=.*/\\1/p');",
          "do unset \"$v\"; done"),
    "fi",
    # hypre's OpenMP would otherwise take every core in every process
    paste0("OMP_NUM_THREADS=", threads), "export OMP_NUM_THREADS",
    # Open MPI's session files go with the job's own, and go when it goes
    if (private) c(paste0("TMPDIR=", file("tmp")), "export TMPDIR"),
    # the launcher forwards its standard input to rank 0: not the caller's
    paste(paste(q(command), collapse = " "), "< /dev/null &"),
    "job=$!",
    # R's watch: once R is gone, the launcher is told to end its ranks
    "if [ -n \"${ITROVAX_PARENT:-}\" ]; then",
    "  ( while kill -0 \"$ITROVAX_PARENT\" 2>/dev/null; do sleep 1; done",
    "    kill -TERM \"$job\" 2>/dev/null; sleep 2; kill -KILL \"$job\" 2>/dev/null ) &",
    "  watcher=$!",
    "fi",
    "wait \"$job\"",
    "status=$?",
    "if [ -n \"${ITROVAX_PARENT:-}\" ]; then",
    "  kill \"$watcher\" 2>/dev/null",
    "  if ! kill -0 \"$ITROVAX_PARENT\" 2>/dev/null; then",
    session_kill,
    if (private) paste("    rm -rf", q(dir)),
    "    exit 1",
    "  fi",
    "fi",
    paste("echo \"$status\" >", file("exit_status")),
    "exit \"$status\"")
}
