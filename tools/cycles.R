# Reports the circles between the files of src/: in the #include graph of
# the sources, and in the graph of calls between the object files of a
# build (file a calls file b when a symbol that a.o needs is defined in
# b.o, as nm reports them). A circle is a strongly connected set of two or
# more files, or a file that includes itself.
#
#   Rscript tools/cycles.R [SRC]      (default src; run after a build to
#                                      check the calls too)
#
# Exit status 1 when a circle is found.

args <- commandArgs(trailingOnly = TRUE)
src <- if (length(args)) args[1] else "src"
sources <- list.files(src, pattern = "\\.(c|cpp|h)$", recursive = TRUE)

# Tarjan's strongly connected components of a graph given as a named list
# of successor vectors; the components of more than one node.
circles <- function(graph) {
  index <- integer(0); low <- integer(0); on_stack <- logical(0)
  stack <- character(0); counter <- 0L; found <- list()
  visit <- function(v) {
    counter <<- counter + 1L
    index[v] <<- counter; low[v] <<- counter
    stack <<- c(stack, v); on_stack[v] <<- TRUE
    for (w in graph[[v]]) {
      if (is.na(index[w])) {
        visit(w)
        low[v] <<- min(low[v], low[w])
      } else if (isTRUE(on_stack[w])) {
        low[v] <<- min(low[v], index[w])
      }
    }
    if (low[v] == index[v]) {
      at <- match(v, stack)
      component <- stack[at:length(stack)]
      stack <<- stack[seq_len(at - 1L)]
      on_stack[component] <<- FALSE
      if (length(component) > 1L || v %in% graph[[v]]) found[[length(found) + 1L]] <<- sort(component)
    }
  }
  for (v in names(graph)) index[v] <- NA_integer_
  for (v in names(graph)) if (is.na(index[v])) visit(v)
  found
}

report <- function(what, graph) {
  found <- circles(graph)
  edges <- sum(lengths(graph))
  if (!length(found)) {
    cat(sprintf("%s: %d files, %d edges, no circle\n", what, length(graph), edges))
    return(FALSE)
  }
  cat(sprintf("%s: %d circle(s)\n", what, length(found)))
  for (component in found) cat("  ", paste(component, collapse = " <-> "), "\n")
  TRUE
}

# The include graph: each quoted #include resolved as the compiler does
# with every folder of src/ on the include path (the including file's own
# folder first).
by_name <- split(sources, basename(sources))
includes <- lapply(stats::setNames(sources, sources), function(file) {
  lines <- readLines(file.path(src, file), warn = FALSE)
  names <- sub('^\\s*#\\s*include\\s*"([^"]+)".*$', "\\1",
               grep('^\\s*#\\s*include\\s*"', lines, value = TRUE))
  targets <- vapply(names, function(name) {
    local <- file.path(dirname(file), name)
    local <- sub("^\\./", "", local)
    if (local %in% sources) return(local)
    candidates <- by_name[[basename(name)]]
    if (length(candidates)) candidates[[1]] else NA_character_
  }, character(1))
  unique(targets[!is.na(targets)])
})
circle <- report("includes", includes)

# The call graph between object files, where a build has left them.
objects <- list.files(src, pattern = "\\.o$", recursive = TRUE)
if (length(objects) && nzchar(Sys.which("nm"))) {
  symbols <- function(object, flag) {
    out <- system2("nm", c(flag, shQuote(file.path(src, object))), stdout = TRUE, stderr = FALSE)
    sub("^.* ", "", out[nzchar(out)])
  }
  defined <- lapply(stats::setNames(objects, objects), function(o) {
    out <- system2("nm", c("--defined-only", shQuote(file.path(src, o))), stdout = TRUE, stderr = FALSE)
    # strong definitions only: the weak ones (W, V: inline functions and
    # template instances) are emitted by every file that uses them
    fields <- strsplit(out[nzchar(out)], " ")
    keep <- vapply(fields, function(f) length(f) == 3L && f[2] %in% c("T", "D", "B", "R"), logical(1))
    vapply(fields[keep], `[`, "", 3L)
  })
  owner <- stats::setNames(rep(names(defined), lengths(defined)), unlist(defined, use.names = FALSE))
  calls <- lapply(stats::setNames(objects, objects), function(o) {
    needed <- symbols(o, "--undefined-only")
    setdiff(unique(stats::na.omit(owner[needed])), o)
  })
  circle <- report("calls between object files", calls) || circle
} else {
  cat("calls: no object files under", src, "(build first to check them)\n")
}
quit(status = if (circle) 1L else 0L)
