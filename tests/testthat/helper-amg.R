# What the multigrid tests share: one application of an "amg" cycle, and a
# nonsymmetric problem for it.

amg_apply <- function(pc, v, transposed = FALSE) {
  as.numeric(Itrovax:::precond_apply(pc$pointer, v, transposed))
}

# Upwind convection-diffusion on an m x m grid: nonsymmetric, an M-matrix.
upwind2d <- function(m, wind = 20) {
  h <- 1 / (m + 1)
  D <- Matrix::bandSparse(m, k = -1:1, diagonals = list(rep(-1, m - 1), rep(2, m), rep(-1, m - 1)))
  C <- Matrix::bandSparse(m, k = -1:0, diagonals = list(rep(-1, m - 1), rep(1, m))) * (wind * h)
  I <- Matrix::Diagonal(m)
  methods::as(kronecker(I, D + C) + kronecker(D, I), "generalMatrix")
}
