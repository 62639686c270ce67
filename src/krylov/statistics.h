// Functions of a symmetric positive definite A from the Lanczos recurrence:
// the Gauss quadrature of z' log(B) z for stochastic estimates of log det A,
// and the Lanczos approximation of B^{-1/2} z for Gaussian samples, each on
// the symmetrically preconditioned B = S^{-1} A S^{-T} with M = S S' the
// identity, diag(A) (S = D^{1/2}) or an incomplete Cholesky factor
// (S = L). The probes come from a counter-based generator, so that each
// entry depends on (seed, probe, row) alone and never on the thread count.
#ifndef ITROVAX_STATISTICS_H
#define ITROVAX_STATISTICS_H

#include "itrovax.h"

#include <cstdint>

namespace itrovax {

// The probe streams: one per kind of draw, so that the probes of logdet()
// and diag_inverse() differ from the normal draws of a sample with the same
// seed.
enum class ProbeKind : std::uint64_t { rademacher = 1, normal = 2, start = 3 };

// Entries [0, n) of probe `probe` of stream (seed, kind): Rademacher signs
// +-1 or standard-normal draws (Box-Muller on two hashed uniforms).
void fill_probe(arma::vec& z, std::uint64_t seed, ProbeKind kind, std::uint64_t probe);

// The symmetric split of M = S S' for a Lanczos run on B = S^{-1} A S^{-T}.
// For the diagonal S = diag(A)^{1/2} the caller passes B itself, A scaled
// once on both sides, so that B v is one fused sweep, and unscale = s =
// diag(A)^{-1/2}, which maps B's coordinates back (S^{-T} y = s y). For
// the factors of a preconditioner M = L L', B v applies them around A by
// the left and right solves. With neither, S = I.
// For the sparse approximate inverse factor G (M = G^{-1} G^{-T}, S^{-1}
// = G), B v = G A G' v by three sparse products, and S^{-T} y = G' y.
struct Split {
  const arma::vec* unscale = nullptr;
  Preconditioner* factors = nullptr;
  const SparseRows* inverse = nullptr;
  const SparseRows* inverse_transposed = nullptr;
};

// The factorised sparse approximate inverse G ~ L^{-1} of A = L L', lower
// triangular with the pattern of the lower triangle of A (levels = 1) or
// of A^2 (levels = 2) and diag(G A G') = 1, by its rows and by the rows of
// G'; a pattern with more than most_per_row entries a row on average
// takes a level fewer (levels gives the one taken). An A that is not
// positive definite is an error when a row's small system has no Cholesky
// factor.
struct SparseInverseFactor {
  SparseRows rows, transposed;
  int levels = 1;
};
SparseInverseFactor sparse_inverse_factor(const SparseRows& A, int levels, double most_per_row);

// What one probe's Lanczos run gives: the quadrature value (log det) or
// the vector x = S^{-T} B^{-1/2} z (samples), the steps taken and whether
// the stopping rule was met within max_steps.
struct LanczosProbe {
  double value = 0.0;
  arma::vec x;
  int steps = 0;
  bool converged = false;
};

// z' log(B) z by Gauss quadrature on the Lanczos tridiagonal matrix,
// checked every five steps (every k / 10 past 50 steps) and stopped once a
// check finds it changed since the last by at most relative times
// |offset + z' log(B) z| (with offset = log det M and z'z = n, that sum is
// this probe's estimate of log det A).
template <typename Operator>
LanczosProbe log_quadrature(const Operator& A, const Split& split, const arma::vec& z, int max_steps,
                            double relative, double offset, int probe, StopControl& stop);
// The most columns of a batch of samples.
const arma::uword max_batch = 64;

// The samples of a batch: x_c = S^{-T} B^{-1/2} z_c for the columns z_c of
// Z (row-interleaved), the steps of each and whether each met its rule.
struct SampleBatch {
  Block x;
  std::vector<int> steps;
  std::vector<char> converged;
};

// S^{-T} B^{-1/2} z for every column z of Z, each by its own Lanczos run,
// checked as above and stopped once B^{-1/2} z changed between two checks
// by at most `tol` relative to its norm. The runs go in lockstep, so that
// each product reads A once for all columns (block_kernels.h), and each
// column gets the bits it gets alone: a sample never depends on how many
// are drawn with it, nor on the thread count. A second pass of the
// recurrences forms the vectors, so that no basis is stored: memory is a
// few blocks of n x k. probes numbers the columns for the messages.
template <typename Operator>
SampleBatch inverse_sqrt_batch(const Operator& A, const Split& split, const Block& Z, const std::vector<int>& probes,
                               int max_steps, double tol, StopControl& stop);

// Y = B U: the block product with B itself, or with the factors of M = L
// L' the two triangular solves around A, column by column.
template <typename Operator>
void split_product(const Operator& A, const Split& split, const Block& U, Block& Y);

// The columns y of Y, or y, mapped from B's coordinates back to A's:
// S^{-T} y.
void to_original(const Split& split, Block& Y);
void to_original(const Split& split, arma::vec& y);

// An interval [lower, upper] holding the spectrum of B, from the extreme
// Ritz values of a Lanczos run on B from a fixed start (stream `start`, the
// same for every call). The Ritz values lie inside the spectrum and
// approach its ends from within: the largest fast, the smallest slowly
// where the spectrum is dense at its bottom (2D fields), like c / k or
// faster after k steps. The run stops once a check (every k / 10 steps)
// finds both ends moved by at most 1% since the last, and the interval
// extends the smallest by ten times its last move (what a c / k approach
// still has to go after k steps is about ten moves of k / 10 steps; at
// least 2%, at most down to a tenth), the largest by 1%, past which the
// expansion diverges quickly. At max_steps it takes the ends as they are,
// extended the same way; a run that ends in an invariant subspace has
// found eigenvalues, extended by 2% and 1%.
struct SpectralInterval {
  double lower = 0.0, upper = 0.0;
  int steps = 0;
  bool settled = false;
};
template <typename Operator>
SpectralInterval ritz_interval(const Operator& A, const Split& split, int max_steps, StopControl& stop);

// The Chebyshev expansion of t^{-1/2} on [lower, upper]: t^{-1/2} ~
// sum_j coef[j] T_j(s(t)), s mapping the interval onto [-1, 1] (coef[0]
// already halved), from the interpolant at 2^p Chebyshev points, and
// tail[j] = sum_{m >= j} |coef[m]|, which bounds the error of the sum of
// the terms before j on the interval since |T_m| <= 1 there.
struct InverseSqrtSeries {
  double lower = 0.0, upper = 0.0;
  std::vector<double> coef, tail;
};
InverseSqrtSeries inverse_sqrt_series(double lower, double upper, int terms);

// S^{-T} B^{-1/2} z for every column z of Z by the Chebyshev expansion
// (coefficients shared by all columns, so that a step is one block product
// and one sweep over three blocks, Z's storage the first): column c stops
// at the first check (one every three steps) where the bound of what the
// remaining terms can add, tail * ||z_c||, is at most tol ||x_c||, or at
// max_steps, and is written to x + c n (column-major, n x k); the batch
// returns the steps and whether each met tol. The columns' bits do not
// depend on the columns beside them, nor on the thread count.
template <typename Operator>
SampleBatch chebyshev_batch(const Operator& A, const Split& split, Block Z, const InverseSqrtSeries& series,
                            int max_steps, double tol, StopControl& stop, double* x);

// A greedy distance-k colouring of the graph of A (i ~ j when A(i, j) != 0):
// two rows within k edges of each other get different colours. Rows are
// coloured in order, each with the smallest colour that no row within
// distance k has taken yet. Colours are numbered from 0.
std::vector<int> distance_colouring(const SparseRows& A, int k);

}  // namespace itrovax

#endif
