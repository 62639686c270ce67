# PETSc's binary format: big-endian throughout. A matrix is the class id
# 1211216, then M, N, nnz, the row lengths, the column indices (0-based) and
# the values; a vector is the class id 1211214, then n and the values. The
# integers are 32-bit, or 64-bit in a PETSc built with 64-bit indices.

petsc_matrix_id <- 1211216L
petsc_vector_id <- 1211214L

#' Write and read PETSc's binary format
#'
#' \code{write_petsc} writes a sparse matrix or a numeric vector in the
#' binary format that PETSc's \code{MatLoad} and \code{VecLoad} read, and
#' \code{read_petsc} reads such a file back. The round trip is exact: the
#' same pattern (explicit zeros included), the same doubles.
#'
#' @param x a square or rectangular matrix (a sparse matrix of package
#'   \pkg{Matrix}, any class, or a base matrix, written sparse) or a numeric
#'   vector.
#' @param file the path of the file.
#' @param index_bits 32 or 64, the width of PETSc's integers
#'   (\code{PetscInt}). The default is that of the PETSc the package was
#'   built against (32 without one). \code{read_petsc} detects the width
#'   from the file when \code{index_bits = NULL}.
#' @return \code{write_petsc} returns \code{file} invisibly.
#'   \code{read_petsc} returns a \code{"dgCMatrix"} for a matrix file and a
#'   numeric vector for a vector file; a file of \eqn{k > 1} vectors of
#'   \eqn{n} entries, one after another (as the engine writes \code{b} and
#'   \code{x} of several right-hand sides), gives the \eqn{n \times k}{n x k}
#'   matrix of them.
#' @details A write that does not reach the disk whole (a full disk, a file
#'   size limit) is an error, and the partial file is removed.
#'   \code{read_petsc} reads plain files only (not a FIFO or a device) and
#'   checks the header against the file's size before it allocates
#'   anything: the counts of rows and entries must account for every byte,
#'   and the columns may not exceed the larger of the rows, the entries and
#'   \eqn{2^{20}}. A pattern with negative row lengths, row lengths that do
#'   not add up, column indices out of range or unsorted within a row is an
#'   error naming the file and the fault.
#' @seealso \code{\link{mpi_engine}}, \code{\link{mpi_job}}
#' @examples
#' A <- Matrix::rsparsematrix(6, 6, 0.4) + Matrix::Diagonal(6)
#' file <- tempfile(fileext = ".petsc")
#' write_petsc(A, file)
#' identical(read_petsc(file), methods::as(A, "CsparseMatrix"))
#' write_petsc(c(1, 2.5, -3), file)
#' read_petsc(file)
#' unlink(file)
#' @export
write_petsc <- function(x, file, index_bits = petsc_index_bits()) {
  size <- index_size(index_bits)
  if (!is.character(file) || length(file) != 1L || is.na(file))
    fail("'file' must be a single path")
  matrix_input <- is.matrix(x) || inherits(x, "Matrix")
  if (!matrix_input && !(is.numeric(x) && is.null(dim(x))))
    fail("'x' must be a numeric vector or a matrix")
  if (matrix_input) x <- as_dgc(x)
  if (!all(is.finite(if (matrix_input) x@x else x)))
    fail("'x' contains NA, NaN or infinite values")
  expected <- if (matrix_input) size * (4 + nrow(x) + length(x@x)) + 8 * length(x@x)
              else size * 2 + 8 * length(x)
  con <- open_binary(file, "wb")
  open <- TRUE
  written <- FALSE
  on.exit({
    if (open) close(con)
    # a partial file goes, but never anything that is not a plain file (as root
    # the target may be a device)
    if (!written && regular_file(file)) unlink(file)
  })
  problem <- function(why) fail("cannot write '", file, "': ", why)
  # a full disk shows as a warning of writeBin or of close, or only as a file
  # shorter than what was written
  tryCatch(withCallingHandlers({
    if (matrix_input) write_matrix(x, con, size) else write_vector(x, con, size)
    flush(con)
    open <- FALSE
    close(con)
  }, warning = function(w) stop(conditionMessage(w), call. = FALSE)),
  error = function(e) problem(conditionMessage(e)))
  got <- file.size(file)
  if (regular_file(file) && !isTRUE(got == expected))
    problem(paste0("only ", got, " of ", expected, " bytes reached the disk (is it full?)"))
  written <- TRUE
  invisible(file)
}

#' @rdname write_petsc
#' @export
read_petsc <- function(file, index_bits = NULL) {
  if (!is.character(file) || length(file) != 1L || is.na(file) || !file.exists(file))
    fail("'file' must be the path of an existing file")
  header <- petsc_header(file, index_bits)
  on.exit(close(header$con))
  if (header$kind == "vector") return(read_columns(header, file))
  read_matrix(header, file)
}

# The vectors of a vector file: one, or the n x k matrix of k of them, each
# with its own header.
read_columns <- function(header, file) {
  first <- read_big(header$con, "double", header$rows, 8L)
  if (header$columns == 1L) return(first)
  out <- matrix(0, header$rows, header$columns)
  out[, 1L] <- first
  for (j in seq_len(header$columns)[-1L]) {
    ids <- read_ints(header$con, 2L, header$size, file)
    if (ids[1L] != petsc_vector_id || ids[2L] != header$rows)
      fail("'", file, "' is not a valid PETSc file: its vector ", j, " has another header")
    out[, j] <- read_big(header$con, "double", header$rows, 8L)
  }
  out
}

# The columns of B as one file of ncol(B) vectors, one after another, as
# PETSc's VecLoad reads them in turn from one viewer.
write_petsc_columns <- function(B, file, index_bits = petsc_index_bits()) {
  if (ncol(B) == 1L) return(write_petsc(B[, 1L], file, index_bits))
  size <- index_size(index_bits)
  if (!all(is.finite(B))) fail("'x' contains NA, NaN or infinite values")
  con <- open_binary(file, "wb")
  done <- FALSE
  on.exit({
    if (!done) {
      close(con)
      if (regular_file(file)) unlink(file)
    }
  })
  withCallingHandlers({
    for (j in seq_len(ncol(B))) write_vector(B[, j], con, size)
    flush(con)
  }, warning = function(w) stop(conditionMessage(w), call. = FALSE))
  done <- TRUE
  close(con)
  expected <- ncol(B) * (2 * size + 8 * nrow(B))
  if (regular_file(file) && !isTRUE(file.size(file) == expected)) {
    unlink(file)
    fail("cannot write '", file, "': only part of it reached the disk (is it full?)")
  }
  invisible(file)
}

# Whether path is a plain file (not a directory, FIFO, socket or device).
regular_file <- function(path) {
  isTRUE(!file.info(path)$isdir) &&
    identical(suppressWarnings(system2("test", c("-f", shQuote(path)))), 0L)
}

# The header of a PETSc file, checked against the file's size before any of
# its counts is used: the connection, open after the header, with the kind
# and the counts. The sizes the counts imply must be those of the file, and
# a matrix's columns must not call for a column pointer out of proportion to
# its rows and entries.
petsc_header <- function(file, index_bits = NULL) {
  if (!regular_file(file))
    fail("'", file, "' is not a regular file (a directory, FIFO or device): PETSc files are ",
         "read from plain files")
  total <- file.size(file)
  if (!isTRUE(total >= 8)) truncated(file)
  con <- open_binary(file, "rb")
  ok <- FALSE
  on.exit(if (!ok) close(con))
  size <- if (is.null(index_bits)) detect_index_size(con) else index_size(index_bits)
  id <- read_ints(con, 1L, size, file)
  bad <- function(...) fail("'", file, "' is not a valid PETSc file: ", ...)
  if (id == petsc_vector_id) {
    n <- read_ints(con, 1L, size, file)
    # a file of several vectors, one after another, holds columns of n entries
    each <- 2 * size + 8 * max(n, 0)
    if (n < 0 || total < each || total %% each != 0)
      bad("its header claims ", n, " entries, which take ", each,
          " bytes, but the file has ", total, ": it is truncated or damaged")
    ok <- TRUE
    return(list(con = con, kind = "vector", size = size, rows = n, columns = total %/% each))
  }
  if (id != petsc_matrix_id)
    fail("'", file, "' is not a PETSc matrix or vector file (class id ", id, ")")
  dims <- read_ints(con, 3L, size, file)
  m <- dims[1L]
  ncol <- dims[2L]
  nnz <- dims[3L]
  if (m < 0 || ncol < 0 || nnz < 0) bad("its header holds a negative count (", m, " x ", ncol,
                                        ", ", nnz, " entries)")
  if (total != size * (4 + m + nnz) + 8 * nnz)
    bad("its header claims ", m, " rows and ", nnz, " entries, which take ",
        size * (4 + m + nnz) + 8 * nnz, " bytes, but the file has ", total,
        ": it is truncated or damaged")
  if (m > .Machine$integer.max || ncol > .Machine$integer.max || nnz > .Machine$integer.max)
    bad("a matrix of ", m, " x ", ncol, " with ", nnz, " entries is beyond R's sparse matrices")
  if (ncol > max(m, nnz, 2^20))
    bad("its header claims ", ncol, " columns for ", m, " rows and ", nnz, " entries; ",
        "at most max(rows, entries, 2^20) are read")
  ok <- TRUE
  list(con = con, kind = "matrix", size = size, rows = m, cols = ncol, nnz = nnz)
}

open_binary <- function(file, mode) {
  con <- tryCatch(suppressWarnings(file(file, mode)), error = function(e)
    fail("cannot open '", file, "' (", if (mode == "wb") "writing" else "reading",
         "): ", conditionMessage(e)))
  con
}

index_size <- function(index_bits) {
  if (!(identical(index_bits, 32) || identical(index_bits, 64) ||
        identical(index_bits, 32L) || identical(index_bits, 64L)))
    fail("'index_bits' must be 32 or 64")
  as.integer(index_bits) %/% 8L
}

# A 64-bit file begins with four zero bytes, the high half of its class id.
detect_index_size <- function(con) {
  first <- readBin(con, "integer", 2L, size = 4L, endian = "big")
  seek(con, 0L)
  if (length(first) == 2L && first[1L] == 0L &&
      first[2L] %in% c(petsc_matrix_id, petsc_vector_id)) 8L else 4L
}

write_ints <- function(v, con, size) {
  if (size == 8L) v <- as.double(v)
  if (size == 4L) write_big(as.integer(v), con, 4L)
  else write_int64(v, con)
}

# Whole numbers as 64-bit big-endian integers: the high and low 32-bit
# halves, interleaved.
write_int64 <- function(v, con) {
  high <- floor(v / 2^32)
  low <- v - high * 2^32
  low <- ifelse(low >= 2^31, low - 2^32, low)
  write_big(as.integer(rbind(high, low)), con, 4L)
}

read_ints <- function(con, n, size, file) {
  if (n == 0) return(integer(0))
  if (size == 4L) {
    v <- read_big(con, "integer", n, 4L)
  } else {
    halves <- read_big(con, "integer", 2 * n, 4L)
    if (length(halves) != 2 * n) truncated(file)
    high <- halves[c(TRUE, FALSE)]
    low <- halves[c(FALSE, TRUE)]
    v <- high * 2^32 + ifelse(low < 0, low + 2^32, low)
    if (all(abs(v) <= .Machine$integer.max)) v <- as.integer(v)
  }
  if (length(v) != n) truncated(file)
  v
}

# writeBin and readBin move at most 2^31 - 1 bytes per call: larger vectors
# go in slices of 2^27 entries.
slice <- 2^27

write_big <- function(v, con, size) {
  n <- length(v)
  if (n <= slice) return(writeBin(v, con, size = size, endian = "big"))
  for (from in seq(1, n, by = slice))
    writeBin(v[from:min(n, from + slice - 1)], con, size = size, endian = "big")
}

read_big <- function(con, what, n, size) {
  if (n <= slice) return(readBin(con, what, n, size = size, endian = "big"))
  parts <- lapply(seq(1, n, by = slice), function(from)
    readBin(con, what, min(slice, n - from + 1), size = size, endian = "big"))
  unlist(parts, use.names = FALSE)
}

truncated <- function(file) fail("'", file, "' is truncated or not a PETSc binary file")

write_vector <- function(x, con, size) {
  write_ints(c(petsc_vector_id, length(x)), con, size)
  write_big(as.double(x), con, 8L)
}

# The rows of A are the columns of its transpose: t() of the compressed
# columns gives the compressed rows that PETSc stores.
write_matrix <- function(A, con, size) {
  rows <- Matrix::t(A)
  write_ints(c(petsc_matrix_id, nrow(A), ncol(A), length(rows@x), diff(rows@p), rows@i), con,
             size)
  write_big(rows@x, con, 8L)
}

# The rows of a checked header, their pattern checked before Matrix sees it.
read_matrix <- function(header, file) {
  con <- header$con
  size <- header$size
  m <- header$rows
  nnz <- header$nnz
  lengths <- read_ints(con, m, size, file)
  columns <- read_ints(con, nnz, size, file)
  values <- read_big(con, "double", nnz, 8L)
  if (length(values) != nnz) truncated(file)
  bad <- function(...) fail("'", file, "' is not a valid PETSc matrix: ", ...)
  negative <- which(lengths < 0)
  if (length(negative)) bad("row ", negative[1L], " has length ", lengths[negative[1L]])
  if (sum(lengths) != nnz) bad("its row lengths add up to ", sum(lengths), ", not to the ",
                               nnz, " entries of its header")
  outside <- which(columns < 0 | columns >= header$cols)
  if (length(outside))
    bad("entry ", outside[1L], " has column index ", columns[outside[1L]], " outside 0..",
        header$cols - 1)
  row <- rep.int(seq_len(m), lengths)
  unordered <- which(diff(columns) <= 0 & diff(row) == 0L)
  if (length(unordered))
    bad("the column indices of row ", row[unordered[1L]], " are not strictly increasing")
  rows <- methods::new("dgRMatrix", p = c(0L, as.integer(cumsum(lengths))),
                       j = as.integer(columns), x = values, Dim = as.integer(c(m, header$cols)))
  methods::as(rows, "CsparseMatrix")
}

# What the installation recorded of PETSc: its version, index width and
# whether it has hypre.
petsc_build <- function() {
  file <- system.file("bin", "itrovax-petsc.conf", package = "Itrovax")
  if (!nzchar(file)) return(list())
  fields <- read.dcf(file)
  as.list(fields[1L, ])
}

#' @rdname write_petsc
#' @export
petsc_index_bits <- function() {
  bits <- petsc_build()$index_bits
  if (is.null(bits)) 32L else as.integer(bits)
}
