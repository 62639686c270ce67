# What each method of isolve() is and needs, in one table: stationary (a
# splitting of A, with no preconditioner), transpose (it multiplies by A' and
# applies M'), symmetric_M (it needs M' = M), symmetric_A (it needs A' = A),
# rectangular (it takes an m x n A: least squares), cycles (it counts its
# iterations in restart cycles), batched (several right-hand sides go
# through it together, each to the bits of its solve alone), block (it has
# a block variant, whose columns share one Krylov space), and the
# arguments of isolve() besides precond that it reads.
method_traits <- list(
  jacobi   = list(stationary = TRUE, arguments = "omega"),
  gs       = list(stationary = TRUE, arguments = "sweep"),
  sor      = list(stationary = TRUE, arguments = "omega"),
  ssor     = list(stationary = TRUE, arguments = "omega"),
  cg       = list(symmetric_M = TRUE, batched = TRUE, block = TRUE),
  bicg     = list(transpose = TRUE),
  cgs      = list(batched = TRUE),
  bicgstab = list(batched = TRUE),
  cheby    = list(symmetric_M = TRUE, batched = TRUE, arguments = "bounds"),
  gmres    = list(cycles = TRUE, batched = TRUE, block = TRUE, arguments = "restart"),
  qmr      = list(transpose = TRUE),
  minres   = list(symmetric_M = TRUE, symmetric_A = TRUE, batched = TRUE),
  `minres-qlp` = list(symmetric_M = TRUE, symmetric_A = TRUE),
  lsqr     = list(transpose = TRUE, rectangular = TRUE, arguments = c("damp", "conlim")),
  lsmr     = list(transpose = TRUE, rectangular = TRUE, arguments = c("damp", "conlim")),
  idrs     = list(arguments = "s")
)

# The methods that have a trait.
methods_with <- function(trait) {
  names(method_traits)[vapply(method_traits, function(m) isTRUE(m[[trait]]), logical(1))]
}

isolve_methods <- names(method_traits)
stationary_methods <- methods_with("stationary")
transpose_methods <- methods_with("transpose")
symmetric_methods <- methods_with("symmetric_M")
symmetric_A_methods <- methods_with("symmetric_A")
cycle_methods <- methods_with("cycles")
batched_methods <- methods_with("batched")
block_methods <- methods_with("block")
method_arguments <- lapply(method_traits, function(m) as.character(m$arguments))
