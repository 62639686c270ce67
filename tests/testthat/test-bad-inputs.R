# Bad inputs at the native entry points: every misfit ends the call with the
# message of the library that found it (Armadillo's dimension checks, the
# sparse solver, the binding's conversions), checked as one table.

tall <- matrix(c(4, 1, 0, 1, 4, 1, 0, 1, 4, 1, 1, 1), 4, 3, byrow = TRUE)
wide <- t(tall)

# A row: what is wrong, the solver rows and storages it applies to, the call
# (given a solver row and the storage) and the message.
bad_size_rows <- list(
  list(what = "b of length 3", solvers = solvers, storages = c(FALSE, TRUE),
       call = function(s, sparse) run_solver(s, contract_matrix(s, 4), rep(1, 3), rep(0, 4), 1e-8, 5, sparse = sparse),
       msg = "subtraction: incompatible matrix dimensions: 3x1 and 4x1"),
  list(what = "xinit of length 3", solvers = solvers, storages = c(FALSE, TRUE),
       call = function(s, sparse) run_solver(s, contract_matrix(s, 4), rep(1, 4), rep(0, 3), 1e-8, 5, sparse = sparse),
       msg = "matrix multiplication: incompatible matrix dimensions: 4x4 and 3x1"),
  list(what = "M of order 3", solvers = krylov_solvers, storages = c(FALSE, TRUE),
       call = function(s, sparse) run_solver(s, contract_matrix(s, 4), rep(1, 4), rep(0, 4), 1e-8, 5, diag(3),
                                             sparse = sparse),
       msg = "solve(): number of rows in given matrices must be the same"),
  list(what = "M of order 5", solvers = krylov_solvers, storages = c(FALSE, TRUE),
       call = function(s, sparse) run_solver(s, contract_matrix(s, 4), rep(1, 4), rep(0, 4), 1e-8, 5, diag(5),
                                             sparse = sparse),
       msg = "solve(): number of rows in given matrices must be the same"),
  # (the sparse QMR takes factors of M: see its rows below)
  list(what = "a 4 x 3 M", solvers = krylov_solvers[names(krylov_solvers) != "qmr"], storages = TRUE,
       call = function(s, sparse) run_solver(s, contract_matrix(s, 4), rep(1, 4), rep(0, 4), 1e-8, 5,
                                             matrix(1, 4, 3), sparse = sparse),
       msg = "spsolve(): matrix A must be square sized"),
  list(what = "restart -1", solvers = solvers["gmres"], storages = c(FALSE, TRUE),
       call = function(s, sparse) run_solver(with_params(s, restart = -1L), poisson1d(4), rep(1, 4), rep(0, 4), 1e-8,
                                             5, sparse = sparse),
       msg = "arma::memory::acquire(): requested size is too large"),
  list(what = "a b of two columns", solvers = solvers["cg"], storages = TRUE,
       call = function(s, sparse) .Call("_Itrovax_single_cg_sparse", sparse_of(poisson1d(4)),
                                        sparse_of(cbind(1:4, 1:4)), rep(0, 4), 1e-8, 5L, sparse_of(diag(4)),
                                        PACKAGE = "Itrovax"),
       msg = "subtraction: incompatible matrix dimensions"),
  # an empty M has empty LU factors: the first solve with M1 fails
  list(what = "an empty M", solvers = solvers["qmr"], storages = FALSE,
       call = function(s, sparse) run_solver(s, convdiff1d(4), rep(1, 4), rep(0, 4), 1e-8, 5, matrix(0, 0, 0)),
       msg = "solve(): number of rows in given matrices must be the same"),
  list(what = "a NaN M", solvers = solvers["qmr"], storages = FALSE,
       call = function(s, sparse) capture.output(type = "message",
                                                 run_solver(s, convdiff1d(4), rep(1, 4), rep(0, 4), 1e-8, 5,
                                                            matrix(NaN, 4, 4))),
       msg = "solve(): solution not found"),
  list(what = "a 4 x 3 factor M1", solvers = solvers["qmr"], storages = TRUE,
       call = function(s, sparse) call_solver("qmr", convdiff1d(4), rep(1, 4), rep(0, 4), 1e-8, 5L, diag(4),
                                              matrix(1, 4, 3), diag(4), sparse = TRUE),
       msg = "spsolve(): matrix A must be square sized"),
  list(what = "a 3 x 4 factor M2", solvers = solvers["qmr"], storages = TRUE,
       call = function(s, sparse) call_solver("qmr", convdiff1d(4), rep(1, 4), rep(0, 4), 1e-8, 5L, diag(4),
                                              diag(4), matrix(1, 3, 4), sparse = TRUE),
       msg = "spsolve(): matrix A must be square sized"),
  # the sparse QMR converts M though it never reads it
  list(what = "a character M", solvers = solvers["qmr"], storages = TRUE,
       call = function(s, sparse) .Call("_Itrovax_single_qmr_sparse", sparse_of(convdiff1d(4)), sparse_rhs(rep(1, 4)),
                                        rep(0, 4), 1e-8, 5L, "M", sparse_of(diag(4)), sparse_of(diag(4)),
                                        PACKAGE = "Itrovax"),
       msg = "Not an S4 object."),
  list(what = "a tall A", solvers = stationary_solvers, storages = TRUE,
       call = function(s, sparse) run_solver(s, tall, rep(1, 4), rep(0, 3), 1e-8, 5, sparse = TRUE),
       msg = "SpMat::operator(): out of bounds"),
  list(what = "a tall A", solvers = solvers["jacobi"], storages = FALSE,
       call = function(s, sparse) run_solver(s, tall, rep(1, 4), rep(0, 3), 1e-8, 5),
       msg = "Mat::operator(): index out of bounds"),
  list(what = "a tall A", solvers = lapply(solvers[c("gs", "sor", "ssor")], with_params, param = 1),
       storages = FALSE,
       call = function(s, sparse) run_solver(s, tall, rep(1, 4), rep(0, 3), 1e-8, 5),
       msg = "trimatl(): given matrix must be square sized"),
  # a wide A: Jacobi fails where (1 - omega) x is added, the sparse sweeps where a triangle is formed
  list(what = "a wide A", solvers = solvers["jacobi"], storages = c(FALSE, TRUE),
       call = function(s, sparse) run_solver(s, wide, rep(1, 3), rep(0, 4), 1e-8, 5, sparse = sparse),
       msg = "addition: incompatible matrix dimensions: 3x1 and 4x1"),
  list(what = "a wide A", solvers = solvers["gs"], storages = TRUE,
       call = function(s, sparse) run_solver(s, wide, rep(1, 3), rep(0, 4), 1e-8, 5, sparse = TRUE),
       msg = "subtraction: incompatible matrix dimensions: 3x4 and 3x3"),
  list(what = "a wide A, no pass", solvers = list(with_params(solvers$ssor, param = 1)), storages = TRUE,
       call = function(s, sparse) run_solver(s, wide, rep(1, 3), rep(0, 4), 1e-8, 0, sparse = TRUE),
       msg = "addition: incompatible matrix dimensions: 3x4 and 3x3")
)

test_that("bad sizes end the call with the library's messages", {
  for (row in bad_size_rows) for (s in row$solvers) for (sparse in row$storages)
    expect_error(row$call(s, sparse), row$msg, fixed = TRUE,
                 label = paste(row$what, s$name, storage(sparse), sep = "/"))
})

test_that("conversion failures carry the binding libraries' messages", {
  A <- diag(2); b <- c(1, 1); x0 <- c(0, 0)
  cases <- list(
    list(args = list(A, b, x0, 1e-8, 5L, 1), msg = "Not a matrix."),
    list(args = list(matrix("a", 2, 2), b, x0, 1e-8, 5L, A),
         msg = "Not compatible with requested type: [type=character; target=double]."),
    list(args = list(A, list(1, 2), x0, 1e-8, 5L, A),
         msg = "Not compatible with requested type: [type=list; target=double]."),
    list(args = list(A, b, x0, c(1e-8, 1e-6), 5L, A), msg = "Expecting a single value: [extent=2]."),
    list(args = list(A, b, x0, 1e-8, integer(0), A), msg = "Expecting a single value: [extent=0].")
  )
  for (case in cases)
    expect_error(do.call(.Call, c("_Itrovax_single_cg", case$args, PACKAGE = "Itrovax")),
                 case$msg, fixed = TRUE)
  S <- sparse_of(A); bs <- sparse_rhs(b)
  expect_error(.Call("_Itrovax_single_cg_sparse", A, bs, x0, 1e-8, 5L, S, PACKAGE = "Itrovax"),
               "Not an S4 object.", fixed = TRUE)
  dense_s4 <- as(Matrix(c(2, 1, 1, 2), 2, 2), "generalMatrix")
  expect_error(.Call("_Itrovax_single_cg_sparse", dense_s4, bs, x0, 1e-8, 5L, S, PACKAGE = "Itrovax"),
               "dgeMatrix is not supported.", fixed = TRUE)
  expect_error(.Call("_Itrovax_single_cg_sparse", structure(1:3, class = "simple_triplet_matrix"),
                     bs, x0, 1e-8, 5L, S, PACKAGE = "Itrovax"),
               "Object was created without names.", fixed = TRUE)
  stm <- structure(list(i = 1:2, j = 1:2, v = c(1, 1), nrow = 2L), class = "simple_triplet_matrix")
  expect_error(.Call("_Itrovax_single_cg_sparse", stm, bs, x0, 1e-8, 5L, S, PACKAGE = "Itrovax"),
               "Index out of bounds: [index='ncol'].", fixed = TRUE)
  expect_error(.Call("_Itrovax_not_there", 1, PACKAGE = "Itrovax"))
})
