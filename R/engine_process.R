# The supervision of a job that R starts itself: a session of its own
# (setsid), the wait, the signals that end it and the reaping of what is left.

# The job's script started in a session of its own (setsid), so that its
# process group holds the launcher and every rank it starts, detached from
# R's terminal; its id is the group's id. The script writes its own log, and
# watches R's pid (ITROVAX_PARENT): should R die without ending the job, the
# script ends it within a few seconds.
start_job <- function(dir) {
  pid_file <- file.path(dir, "pid")
  command <- paste0("ITROVAX_PARENT=", Sys.getpid(), " setsid sh ",
                    shQuote(file.path(dir, "run.sh")),
                    " > /dev/null 2>&1 < /dev/null & echo $! > ", shQuote(pid_file))
  status <- system(command)
  pid <- if (status == 0L && file.exists(pid_file))
    suppressWarnings(as.integer(readLines(pid_file)))
  if (length(pid) != 1L || is.na(pid)) fail("the MPI job could not be started")
  list(pid = pid, dir = dir)
}

# Waits for the job: "finished" once its script has ended (or died),
# "time limit" or "interrupted" otherwise. on_poll() runs at every poll.
wait_job <- function(job, started, time_limit, on_poll = function() NULL) {
  status_file <- file.path(job$dir, "exit_status")
  polls <- 0L
  tryCatch({
    repeat {
      on_poll()
      if (file.exists(status_file)) return("finished")
      if (proc.time()[["elapsed"]] - started > time_limit) return("time limit")
      polls <- polls + 1L
      if (polls %% 10L == 0L && !job_running(job$pid)) return("finished")
      Sys.sleep(if (polls < 50L) 0.01 else 0.05)
    }
  }, interrupt = function(e) "interrupted")
}

# Whether the process is there and not a zombie awaiting its parent.
job_running <- function(pid) {
  state <- suppressWarnings(system2("ps", c("-o", "stat=", "-p", pid), stdout = TRUE,
                                    stderr = FALSE))
  length(state) > 0L && !startsWith(trimws(state[1L]), "Z")
}

# The live processes of the job's session: the script, the launcher and the
# ranks, even those that moved to a process group of their own. (A zombie is
# no longer running; reaping it is its parent's business.)
session_processes <- function(sid) {
  table <- suppressWarnings(system2("ps", c("-e", "-o", "pid=,sid=,stat="), stdout = TRUE,
                                    stderr = FALSE))
  fields <- strsplit(trimws(table), " +")
  live <- vapply(fields, function(f) length(f) == 3L && f[2L] == as.character(sid) &&
                   !startsWith(f[3L], "Z"), logical(1))
  as.integer(vapply(fields[live], `[`, "", 1L))
}

# Ends the job: SIGTERM to every process of its session (the ranks sit in
# process groups of their own), then SIGKILL to whatever is left after a
# short grace period. The job's results are discarded either way.
end_job <- function(job) {
  if (is.null(job$pid)) return(invisible())
  for (signal in c(tools::SIGTERM, tools::SIGKILL)) {
    pids <- session_processes(job$pid)
    if (length(pids) == 0L) return(invisible())
    for (pid in pids) tools::pskill(pid, signal)
    for (i in seq_len(20L)) {
      if (length(session_processes(job$pid)) == 0L) return(invisible())
      Sys.sleep(0.025)
    }
  }
  invisible()
}

job_exit_status <- function(dir) {
  file <- file.path(dir, "exit_status")
  if (!file.exists(file)) return(NA_integer_)
  suppressWarnings(as.integer(readLines(file, warn = FALSE)[1L]))
}

# The driver's last words: PETSc's error message where there is one, else
# the last lines of the job's output. The launcher's own failures are said
# in words that say what to do: too few slots, and an unreachable host,
# whose ssh line comes first.
last_message <- function(dir, hosts = NULL) {
  log <- file.path(dir, "log")
  lines <- if (file.exists(log)) trimws(readLines(log, warn = FALSE)) else character(0)
  lines <- lines[nzchar(lines) & !grepl("^-+$", lines)]
  if (length(lines) == 0L) return("it printed nothing")
  if (any(grepl("There are not enough slots available", lines, fixed = TRUE))) {
    if (!is.null(hosts))
      return(paste0("there are not enough slots on the hosts ", paste(hosts, collapse = ", "),
                    ": use a smaller np, or oversubscribe = TRUE"))
    k <- parallel::detectCores(logical = FALSE)
    return(paste0("only ", k, " slots on this machine: use np <= ", k,
                  ", or oversubscribe = TRUE"))
  }
  error <- grep("PETSC ERROR: ", lines, value = TRUE)
  error <- sub("^\\[[0-9]+\\]PETSC ERROR: ", "", error)
  noise <- "^(#|-+|See |Configure |Option left|Petsc Release|\\.\\./|.* on a .* named )"
  error <- error[!grepl(noise, error) & nzchar(error)]
  ssh <- utils::head(grep("^ssh: ", lines, value = TRUE), 1L)
  shown <- if (length(error)) utils::head(error, 3L)
           else c(ssh, utils::tail(setdiff(lines, ssh), 4L))
  paste(shown, collapse = " ")
}
