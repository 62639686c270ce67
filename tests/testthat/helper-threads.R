# Tests run on at most two threads unless a test asks for a count itself.
options(Itrovax.threads = 2L)

# Runs expr with the options and environment variables given, each restored
# afterwards (an NA environment value unsets the variable for the run).
with_settings <- function(expr, options = list(), env = character()) {
  old_options <- do.call(base::options, options)
  old_env <- Sys.getenv(names(env), unset = NA, names = TRUE)
  set_env <- function(values) {
    for (name in names(values)) {
      if (is.na(values[[name]])) Sys.unsetenv(name)
      else do.call(Sys.setenv, stats::setNames(list(values[[name]]), name))
    }
  }
  set_env(env)
  on.exit({
    base::options(old_options)
    set_env(old_env)
  })
  force(expr)
}
