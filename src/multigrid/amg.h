// Algebraic multigrid over compressed rows: the hierarchy of levels, the
// steps of its set-up (strength of connection, aggregation, tentative and
// smoothed prolongation, Galerkin product, coarsest solve), the smoothers
// and the cycle. Every step that works per row is threaded through the
// package's block loops and gives the same bits at any thread count.
#ifndef ITROVAX_AMG_H
#define ITROVAX_AMG_H

#include "itrovax.h"
#include "sparse_products.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace itrovax {
namespace amg {

// Options, checked in R against their ranges before they arrive here.
enum class Smoother { jacobi, spai0, chebyshev, gauss_seidel, l1_jacobi, l1_gauss_seidel };
enum class Coarsening { aggregation, classical };
// The splitting of classical coarsening: the sequential classical one, or
// the parallel independent sets PMIS and HMIS.
enum class Splitting { sequential, pmis, hmis };
enum class Interpolation { classical, direct, extended };

struct Settings {
  Coarsening coarsening = Coarsening::aggregation;
  // aggregation: on the finest level, halved on each coarser one;
  // classical: the same on every level
  double strength = 0.08;
  // classical: the splitting, the interpolation and its truncation (at most
  // max_weights weights a row, none below truncation times the largest)
  Splitting splitting = Splitting::sequential;
  Interpolation interpolation = Interpolation::classical;
  arma::uword max_weights = 4;
  double truncation = 0.0;
  // classical: the finest levels coarsened aggressively, by two splittings
  // and two-stage interpolation
  int aggressive_levels = 0;
  Smoother smoother = Smoother::spai0;
  int pre = 1, post = 1;         // sweeps before and after the coarse correction
  int degree = 3;                // of the Chebyshev smoother
  int cycle = 1;                 // 1: V-cycle, 2: W-cycle
  arma::uword coarse_size = 3000;
  int max_levels = 25;
  arma::uword block_size = 1;    // unknowns per node of the finest level
  // the cycle in single precision: the coarse levels' A, every P and R and
  // the smoothers' data stored in float, the vectors of every level in
  // float; the finest A stays as it is, in double, and so does the direct
  // solve of the coarsest level
  bool single = false;
};

// A matrix of the hierarchy as the cycle reads it: the pattern of
// compressed rows with values of type T, double or float.
template <typename T>
struct RowsView {
  arma::uword n_rows = 0, n_cols = 0;
  const std::uint32_t* row_ptrs = nullptr;
  const std::uint32_t* col_indices = nullptr;
  const T* values = nullptr;
  arma::uword entries() const { return n_rows == 0 ? 0 : row_ptrs[n_rows]; }
};
inline RowsView<double> view_of(const SparseRows& A) {
  return {A.n_rows, A.n_cols, A.row_ptrs.data(), A.col_indices.data(), A.values.data()};
}
// The pattern of A with other values, stored apart in the order of A's entries.
template <typename T>
RowsView<T> view_of(const SparseRows& A, const filled_later<T>& values) {
  return {A.n_rows, A.n_cols, A.row_ptrs.data(), A.col_indices.data(), values.data()};
}
// The type a row of values M times a vector of type V sums in: double
// whenever either is double.
template <typename M, typename V>
using SumOf = decltype(M() * V());

// Runs body(begin, end) over the rows of A, one contiguous run of rows per
// thread, the runs cut where they share A's entries evenly: the team is
// sized by the entries, so that a coarse level of few rows with many
// entries each still runs threaded. Only for kernels whose rows neither
// add into a shared sum nor read one another: who takes a row then does
// not change its bits.
// With columns > 1, for a block of that many vectors: the work is so many
// times as large.
template <typename T, typename Body>
void for_rows_by_entries(const RowsView<T>& A, Body body, arma::uword columns = 1) {
  const arma::uword n = A.n_rows, entries = A.entries();
  const int threads = static_cast<int>(
      std::min<arma::uword>(region_threads(std::max(entries, n) * std::max<arma::uword>(columns, 1)), std::max<arma::uword>(n, 1)));
  if (threads <= 1) {
    body(arma::uword(0), n);
    return;
  }
  const std::uint32_t* ptr = A.row_ptrs;
#pragma omp parallel num_threads(threads)
  {
    const int t = thread_number();
    auto cut = [&](int part) -> arma::uword {
      if (part >= threads) return n;
      const arma::uword target = entries * static_cast<arma::uword>(part) / static_cast<arma::uword>(threads);
      return static_cast<arma::uword>(std::lower_bound(ptr, ptr + n, target) - ptr);
    };
    body(cut(t), cut(t + 1));
  }
}

// y = A x, each row summed in the order of its entries.
template <typename M, typename V>
void multiply_into(const RowsView<M>& A, const V* x, V* y) {
  for_rows_by_entries(A, [=](arma::uword begin, arma::uword end) {
    for (arma::uword i = begin; i < end; ++i) {
      SumOf<M, V> sum = 0;
      for (arma::uword k = A.row_ptrs[i]; k < A.row_ptrs[i + 1]; ++k) sum += A.values[k] * x[A.col_indices[k]];
      y[i] = static_cast<V>(sum);
    }
  });
}

// The strong connections of A: flag k is set when entry k of the rows of A
// is off the diagonal and |a_ij|^2 > eps^2 |a_ii a_jj|.
std::vector<std::uint8_t> strong_connections(const SparseRows& A, const arma::vec& d, double eps);
// Whether any flag of a strength test is set: one threaded pass, so that a
// level with no strong connection stops before its serial steps.
bool any_strong(const std::vector<std::uint8_t>& strong);

// The matrix of nodes of a system with `block` unknowns per node: entry
// (I, J) is the Frobenius norm of the block A_IJ.
SparseRows node_matrix(const SparseRows& A, arma::uword block, const SetupClock& clock);
// The strong connections of a system by nodes: an entry is strong when the
// blocks of its two nodes pass the scalar test on the node matrix, or when
// it couples two unknowns of one node.
std::vector<std::uint8_t> node_strong_connections(const SparseRows& A, const SparseRows& N,
                                                  const std::vector<std::uint8_t>& node_strong,
                                                  arma::uword block);

// Greedy aggregation over the strong graph: aggregate[i] is the coarse
// unknown of row i, or -1 for a row with no strong neighbour, which is left
// out of the coarse space. Returns the number of aggregates; the first
// `first_pass` of them, numbered in the order of their roots, come from
// the first pass, the others in the order of their first rows.
arma::uword aggregate_rows(const SparseRows& A, const std::vector<std::uint8_t>& strong,
                           std::vector<std::int32_t>& aggregate, arma::uword& first_pass);

// The tentative prolongation from a near-nullspace B (n x k): per
// aggregate, the thin QR factorisation B_agg = Q R gives the rows of P_tent
// (Q) and k rows of the coarse near-nullspace (R). The piecewise-constant
// one is never formed: the aggregates are its columns.
SparseRows tentative_prolongation(const std::vector<std::int32_t>& aggregate, arma::uword n_aggregates,
                                  const arma::mat& B, arma::mat& B_coarse);

// P = (I - omega D_F^{-1} A_F) P_tent, A_F the filtered matrix (strong
// entries kept, the weak ones added to the diagonal), omega = 4/3 over the
// Gershgorin bound of D_F^{-1} A_F; for a given P_tent, or for the
// piecewise-constant one of the aggregates.
SparseRows smoothed_prolongation(const SparseRows& A, const std::vector<std::uint8_t>& strong,
                                 const SparseRows& P_tent, const SetupClock& clock);
SparseRows smoothed_prolongation(const SparseRows& A, const std::vector<std::uint8_t>& strong,
                                 const std::vector<std::int32_t>& aggregate, arma::uword n_aggregates,
                                 const SetupClock& clock);

// Classical coarsening: the strong influences of each row (flags per entry
// of A), the splitting into C and F points (coarse[i], the coarse unknown
// of a C point or -1; returns the number of C points), and the
// interpolation of the F points from their strong C points.
std::vector<std::uint8_t> classical_strength(const SparseRows& A, double theta);
arma::uword split_coarse_fine(const SparseRows& A, const std::vector<std::uint8_t>& strong,
                              std::vector<std::int32_t>& coarse);
// d: the diagonal of A.
SparseRows classical_interpolation(const SparseRows& A, const arma::vec& d,
                                   const std::vector<std::uint8_t>& strong,
                                   const std::vector<std::int32_t>& coarse, arma::uword n_coarse, bool direct);
// What coarsening = "auto" measures on A (d its diagonal, eps the
// aggregation's strength threshold, asymmetry ||A - A'||_F / ||A||_F) and
// chooses.
struct CoarseningChoice {
  double skew = 0.0, weak_share = 0.0;
  bool classical = false;
  arma::vec diagonal;  // the diagonal of A it measured with, handed on to the hierarchy
};
CoarseningChoice choose_coarsening(const SparseRows& A, const arma::vec& d, double eps, double asymmetry);

// The sum of the couplings a_jl of row j of A whose sign is opposite to
// a_jj's, over the columns l that take(l) accepts: what an F neighbour j
// passes on to the interpolatory points of classical interpolation.
template <typename Take>
double opposite_couplings(const SparseRows& A, double a_jj, arma::uword j, Take take) {
  double sum = 0.0;
  for (arma::uword m = A.row_ptrs[j]; m < A.row_ptrs[j + 1]; ++m) {
    const arma::uword l = A.col_indices[m];
    if (l != j && A.values[m] * a_jj < 0.0 && take(l)) sum += A.values[m];
  }
  return sum;
}
// The first pass of the sequential splitting restricted to the strong
// couplings within rows [begin, end): S holds who strongly influences each
// row, ST whom each row influences; the C points it picks are set to 1 in
// state.
void first_pass_in_block(const SparseRows& S, const SparseRows& ST, arma::uword begin, arma::uword end,
                         std::vector<std::int8_t>& state);
// The parallel splittings PMIS and (hybrid) HMIS, with the same result as
// split_coarse_fine: coarse[i] and the number of C points.
arma::uword split_independent_sets(const SparseRows& A, const std::vector<std::uint8_t>& strong, bool hybrid,
                                   std::vector<std::int32_t>& coarse, const SetupClock& clock);
// Extended+i interpolation from the C points within distance two, each row
// truncated to at most max_weights weights, none below threshold times its
// largest; with `only`, the rows i where only[i] < 0 are left empty.
SparseRows extended_interpolation(const SparseRows& A, const arma::vec& d, const std::vector<std::uint8_t>& strong,
                                  const std::vector<std::int32_t>& coarse, arma::uword n_coarse,
                                  arma::uword max_weights, double threshold,
                                  const std::vector<std::int32_t>* only = nullptr);
// Aggressive coarsening. The graph of the n_coarse C points of a splitting
// (coarse[i]: the C point's number, in row order, or negative) that joins
// two of them when one or two strong couplings, in either direction, lead
// from one to the other; its rows are the C points, each with the value 1.
SparseRows distance_two_graph(const SparseRows& A, const std::vector<std::uint8_t>& strong,
                              const std::vector<std::int32_t>& coarse, arma::uword n_coarse,
                              const SetupClock& clock);
// The interpolation from the C points of a second splitting of the first
// one's C points: P = P1 P2, truncated by row (extended_interpolation.cpp).
SparseRows two_stage_interpolation(const SparseRows& A, const arma::vec& d, const std::vector<std::uint8_t>& strong,
                                   const std::vector<std::int32_t>& first, arma::uword n_first,
                                   const std::vector<std::int32_t>& second, arma::uword n_second,
                                   arma::uword max_weights, double threshold, const SetupClock& clock);

// The smoother of one level: the weights of the diagonal smoothers, the
// diagonal itself, and the eigenvalue interval of the Chebyshev smoother.
struct SmootherData {
  // Jacobi: omega / a_ii; SPAI(0): a_ii / ||a_i||^2; l1-Jacobi: 1 / ||a_i||_1
  arma::vec weights;
  // 1 / a_ii, 0 for a coarse unknown with an empty row; for l1 Gauss-Seidel
  // 1 / (a_ii + the l1 norm of the row outside its block)
  arma::vec inverse_diagonal;
  double lambda_max = 0.0, lambda_min = 0.0;
};
SmootherData setup_smoother(const SparseRows& A, Smoother kind, int level);
// The smoother's data as a sweep in precision V reads it.
template <typename V>
struct SmootherView {
  const V* weights = nullptr;
  const V* inverse_diagonal = nullptr;
  double lambda_max = 0.0, lambda_min = 0.0;
};
bool diagonal_smoother(Smoother kind);
// The recurrence of the Chebyshev smoother on [lambda_min, lambda_max]
// (smoothers.cpp): the first direction is D^{-1} r / theta, and step(k)
// gives step k's weights of the last direction and of D^{-1} r.
struct ChebyshevSteps {
  ChebyshevSteps(double lambda_min, double lambda_max)
      : theta(0.5 * (lambda_max + lambda_min)), delta(0.5 * (lambda_max - lambda_min)), sigma(theta / delta),
        rho(1.0 / sigma) {}
  void step(int k, double& keep, double& scale) {
    const double rho_next = k == 0 ? rho : 1.0 / (2.0 * sigma - rho);
    keep = k == 0 ? 0.0 : rho_next * rho;
    scale = k == 0 ? 1.0 / theta : 2.0 * rho_next / delta;
    if (k > 0) rho = rho_next;
  }
  const double theta, delta, sigma;
  double rho;
};

// The kernels of the cycle, for a level's operator with values of type M
// (and a prolongation with values of type P) on vectors of type V: the
// same steps in double, in float, or with a double finest A on float
// vectors, each row summed in SumOf<M, V> in the order of its entries.
//
// Sweeps with the smoother towards A x = b; zero_start: x is taken as 0.
// The Gauss-Seidel sweeps run forwards or backwards within each block of
// rows; scratch and scratch2 are work vectors of the level's size.
template <typename M, typename V>
void smooth(const RowsView<M>& A, Smoother kind, const SmootherView<V>& s, int degree, bool backward,
            const arma::Col<V>& b, arma::Col<V>& x, bool zero_start, arma::Col<V>& scratch,
            arma::Col<V>& scratch2);
// r = b - A x, one pass over the rows.
template <typename M, typename V>
void residual_of(const RowsView<M>& A, const arma::Col<V>& b, const arma::Col<V>& x, arma::Col<V>& r);
// After the coarse correction y: x += P y followed by `sweeps` backward
// sweeps; for the diagonal smoothers the first sweep is fused with the
// correction, at the same bits as the steps apart. With dots (in double),
// a single diagonal sweep also forms b'x in the fixed blocks of
// dot_product(), dots[blk] per block, and returns true; false when the
// sums were not formed.
template <typename M, typename P, typename V>
bool postsmooth(const RowsView<M>& A, Smoother kind, const SmootherView<V>& s, int degree, int sweeps,
                const RowsView<P>& Pm, const arma::Col<V>& y, const arma::Col<V>& b, arma::Col<V>& x,
                arma::Col<V>& scratch, arma::Col<V>& scratch2, double* dots = nullptr);

// The direct solve of the coarsest level: a sparse LU, or the minimum-norm
// least-squares solution from an eigen- or singular-value decomposition for
// a singular matrix (a pure Neumann problem, say).
class CoarseSolver {
 public:
  CoarseSolver() = default;
  ~CoarseSolver();
  CoarseSolver(const CoarseSolver&) = delete;
  CoarseSolver& operator=(const CoarseSolver&) = delete;
  enum class Outcome { factorised, singular, too_large, costly };
  // singular: A is singular to working precision and no decomposition was
  // made (allow_dense false); too_large: the factors (or the dense
  // decomposition) would take more than `budget` bytes, and none are kept;
  // costly: the symbolic analysis puts more than `entries` stored entries
  // on L and U (a level coarse in rows but dense in its couplings), and
  // nothing was factorised. The memory that the symbolic analysis puts on
  // the numeric factorisation is checked against the machine's before it
  // runs.
  Outcome factorise(const SparseRows& A, bool allow_dense, double budget,
                    double entries = std::numeric_limits<double>::infinity());
  void solve(const arma::vec& b, arma::vec& x, bool transposed) const;
  // X = A^{-1} B for the k columns of a block, each as solve() forms it;
  // also on row-interleaved arrays of n x k entries
  void solve_block(const Block& B, Block& X) const;
  void solve_block(const double* B, arma::uword k, double* X) const;
  double memory() const;
  bool singular() const { return !pinv_.is_empty(); }
  double estimated_bytes() const { return estimated_bytes_; }
  void release();

 private:
  double estimated_bytes_ = 0.0;
  std::vector<std::int64_t> ptr_, idx_;
  std::vector<double> val_;
  void* numeric_ = nullptr;
  arma::mat pinv_;
  arma::uword n_ = 0;
  mutable std::vector<std::int64_t> work_index_;
  mutable std::vector<double> work_;
  mutable arma::vec block_b_, block_x_;  // a column of a block solve
};

// y = P' r for the prolongation P of a level, from the rows of P: by
// windows of coarse entries per fixed run of rows of P, or by a stored
// R = P' where those windows would take more memory than R.
class Restriction {
 public:
  // The columns of P below `split` and those from it on are each numbered
  // in the order of the rows (the aggregates of the first pass and the
  // others): each run of rows then has one short window in each.
  void build(const SparseRows& P, arma::uword split);
  // Windows (or a stored R) in float, in place of the double ones, for the
  // single-precision cycle.
  void narrow();
  template <typename PM, typename V>
  void apply(const RowsView<PM>& P, const arma::Col<V>& r, arma::Col<V>& y) const;
  void apply(const SparseRows& P, const arma::vec& r, arma::vec& y) const { apply(view_of(P), r, y); }
  // The same with r_i = entry(i), formed as row i is reached (once, by the
  // thread of its run), so that r need not be stored; by windows only. The
  // team is sized by `work`, the entries that forming r reads, when that
  // is more than P's rows.
  template <typename PM, typename V, typename Entry>
  void apply_entries(const RowsView<PM>& P, Entry entry, arma::Col<V>& y, arma::uword work = 0) const;
  bool stored() const { return stored_; }
  double memory() const;
  // y = P' r for k columns at once, row-interleaved (block_cycle.cpp):
  // entries(i, r, sum) writes the k entries of row i of r into r (sum: k
  // entries of work in S); windows is the caller's work array. Each column
  // is summed as apply_entries() sums it alone. By windows only; the second
  // form takes r stored, by windows or by a stored R, as apply() does.
  template <typename S, typename PM, typename V, typename Entries>
  void apply_block(const RowsView<PM>& P, arma::uword k, Entries entries, filled_later<V>& windows, V* y) const;
  template <typename PM, typename V>
  void apply_block(const RowsView<PM>& P, arma::uword k, const V* r, filled_later<V>& windows, V* y) const;

 private:
  // adds the windows into y, each coarse entry in run order
  template <typename V>
  void sum_windows(const V* windows, arma::Col<V>& y) const;
  template <typename V>
  V* window_data() const;
  arma::uword n_coarse_ = 0, run_ = block_size, split_ = 0;  // run_: rows of P per run
  bool stored_ = false;
  SparseRows R_;
  filled_later<float> R_single_;  // R's values in float, R_'s then released
  // per window (2 r below the split and 2 r + 1 from it on, for run r):
  // its first coarse column, and where it starts in windows_; per block of
  // coarse entries: the windows that meet it, in order
  std::vector<arma::uword> first_, offset_, cover_ptr_, cover_;
  mutable arma::vec windows_;
  mutable arma::fvec windows_single_;
};

template <>
inline double* Restriction::window_data<double>() const {
  return windows_.memptr();
}
template <>
inline float* Restriction::window_data<float>() const {
  return windows_single_.memptr();
}

template <typename PM, typename V, typename Entry>
void Restriction::apply_entries(const RowsView<PM>& P, Entry entry, arma::Col<V>& y, arma::uword work) const {
  const long long runs = static_cast<long long>(first_.size() / 2);
  const int threads = static_cast<int>(std::min<long long>(region_threads(std::max(P.n_rows, work)), std::max(runs, 1LL)));
  V* windows = window_data<V>();
#pragma omp parallel for schedule(static) num_threads(threads) if (threads > 1)
  for (long long run = 0; run < runs; ++run) {
    const arma::uword begin = static_cast<arma::uword>(run) * run_, end = std::min(P.n_rows, begin + run_);
    std::fill(windows + offset_[2 * run], windows + offset_[2 * run + 2], V(0));
    V* const below = windows + offset_[2 * run];
    V* const above = windows + offset_[2 * run + 1];
    const arma::uword lo_below = first_[2 * run], lo_above = first_[2 * run + 1];
    for (arma::uword i = begin; i < end; ++i) {
      const V ri = entry(i);
      for (arma::uword k = P.row_ptrs[i]; k < P.row_ptrs[i + 1]; ++k) {
        const arma::uword c = P.col_indices[k];
        if (c < split_) below[c - lo_below] += P.values[k] * ri;
        else above[c - lo_above] += P.values[k] * ri;
      }
    }
  }
  sum_windows(windows, y);
}

template <typename V>
void Restriction::sum_windows(const V* windows, arma::Col<V>& y) const {
  y.set_size(n_coarse_);
  V* out = y.memptr();
  for_blocks(n_coarse_, [&](arma::uword c, arma::uword begin, arma::uword end) {
    std::fill(out + begin, out + end, V(0));
    for (arma::uword m = cover_ptr_[c]; m < cover_ptr_[c + 1]; ++m) {
      const arma::uword window = cover_[m], lo = first_[window], hi = lo + offset_[window + 1] - offset_[window];
      const V* w = windows + offset_[window];
      for (arma::uword j = std::max(begin, lo); j < std::min(end, hi); ++j) out[j] += w[j - lo];
    }
  });
}

template <typename PM, typename V>
void Restriction::apply(const RowsView<PM>& P, const arma::Col<V>& r, arma::Col<V>& y) const {
  if (stored_) {
    y.set_size(R_.n_rows);
    if (R_single_.empty()) multiply_into(view_of(R_), r.memptr(), y.memptr());
    else multiply_into(view_of(R_, R_single_), r.memptr(), y.memptr());
    return;
  }
  const V* rp = r.memptr();
  apply_entries(P, [rp](arma::uword i) { return rp[i]; }, y);
}

// The first sweep of a diagonal smoother from a zero start fused with the
// restriction y = P' r of its residual, which is then never stored; any
// other smoothing is followed by the restriction of r.
template <typename M, typename P, typename V>
void presmooth_and_restrict(const RowsView<M>& A, Smoother kind, const SmootherView<V>& s, int degree, int sweeps,
                            const arma::Col<V>& b, arma::Col<V>& x, arma::Col<V>& r, arma::Col<V>& scratch,
                            const RowsView<P>& Pm, const Restriction& restriction, arma::Col<V>& y);

struct Level;

// What a coarsening hands the hierarchy for one level: the prolongation P
// to the next coarser level (its column count is the coarse size, 0 when
// the level cannot be coarsened), and what a rebuild with new values keeps.
struct Transfer {
  SparseRows P;
  arma::uword n_coarse = 0;
  // the columns of P below `split` and those from it on are each numbered
  // in the order of the rows, which the restriction's windows follow
  arma::uword split = 0;
  // the coarse map: per row, the coarse unknown it belongs to (its
  // aggregate, or its own column for a C point) or -1
  std::vector<std::int32_t> coarse_map;
  SparseRows P_tent;             // the tentative prolongation of a near-nullspace
  arma::mat B_coarse;            // the near-nullspace of the coarse level
  arma::uword coarse_block = 1;  // unknowns per node of the coarse level
};

// The coarsenings: each forms the transfer of level `level` from its
// matrix, its diagonal d and, for aggregation, the near-nullspace B. With
// `reuse`, the coarse map (and tentative prolongation) that L keeps from
// the last build are used again and only the values are formed anew. Each
// polls `clock` between its phases.
Transfer aggregation_transfer(const Level& L, const arma::vec& d, const Settings& settings, int level,
                              const arma::mat& B, bool reuse, const SetupClock& clock);
Transfer classical_transfer(const Level& L, const arma::vec& d, const Settings& settings, int level,
                            bool reuse, const SetupClock& clock);

struct Level {
  SparseRows A, At;              // At: formed at the first transposed application
  SparseRows P;                  // to the next coarser level
  Restriction restriction;       // from it, by P'
  arma::uword split = 0;         // of the columns of P, as in Transfer
  // kept for a rebuild with new values: the coarse map, and the tentative
  // prolongation when it came from a near-nullspace
  std::vector<std::int32_t> coarse_map;
  SparseRows P_tent;
  arma::uword block = 1;         // unknowns per node
  SmootherData smoother;
  // b, x: the level's right-hand side and correction; s1, s2: work vectors
  // of its smoother and residual; e, w: the second visit of a W-cycle
  mutable arma::vec b, x, s1, s2, e, w;
  // the single-precision cycle's data (Settings::single): the values of A
  // (coarse levels; their double values are then released), of A' and of
  // P (likewise), the smoother's weights, and the level's vectors
  struct Single {
    bool has_A = false;
    filled_later<float> A, At, P;
    arma::fvec weights, inverse_diagonal;
    mutable arma::fvec b, x, s1, s2, e, w;
  } single;
};

// Why the coarsening stopped at the coarsest level: it was small enough
// for the direct solve; the coarsening found no coarse space or kept more
// than coarsening_stall of the unknowns (no strong connections at this
// strength, or a nearly diagonal A); max_levels; the next coarse operator
// would hold more than twice the entries of this level (classical
// coarsening of weakly coupled rows, say); or the direct solve's factors
// would take more than the hierarchy's budget.
enum class CoarsestCause { small_enough, no_coarsening, max_levels, dense_coarse, too_large };

// The whole hierarchy: set up once, then applied as one cycle from a zero
// start per preconditioner solve. A coarsest level with more rows than
// coarse_size (or whose factors would be too large) is not solved directly:
// the cycle smooths it with coarsest_sweeps forward and as many backward
// sweeps of the level's smoother, which keeps the cycle symmetric.
class Hierarchy {
 public:
  // nullspace: the near-nullspace of A by columns, or empty for the
  // constants (one per unknown of a node when block_size > 1). The set-up
  // polls `clock` between its phases. `diagonal`, when not empty, is the
  // diagonal of A, already measured.
  Hierarchy(SparseRows&& A, const Settings& settings, const arma::mat& nullspace, const SetupClock& clock,
            arma::vec diagonal = arma::vec());
  // New values on the pattern of the original A: the aggregates and the
  // tentative prolongations are kept, everything else is formed again.
  void update(SparseRows&& A, const SetupClock& clock);
  // New values with every prolongation (and restriction) kept as it is:
  // only the Galerkin products, the smoothers and the coarsest solve are
  // formed again, on A itself (not scaled).
  void update_values(SparseRows&& A, const SetupClock& clock);
  // x = M^{-1} b, or M^{-T} b.
  void apply(const arma::vec& b, arma::vec& x, bool transposed);
  // x = M^{-1} b and b'x, the sum formed by the cycle's last pass over the
  // finest level where it can, to the bits of dot_product(b, x).
  double apply_dot(const arma::vec& b, arma::vec& x);
  // X = M^{-1} B for the k columns of a block, each column to the bits of
  // apply() on it alone (block_cycle.cpp); with dots, also b'x per column,
  // to the bits of apply_dot().
  void apply_block(const Block& B, Block& X, double* dots = nullptr);

  const Settings settings;
  std::vector<Level> levels;
  CoarseSolver coarse;
  double memory() const;
  double grid_complexity() const;
  double operator_complexity() const;
  double reused_levels = 0;      // levels whose aggregates the last update kept
  CoarsestCause coarsest_cause = CoarsestCause::small_enough;
  bool coarsest_smoothed = false;
  // S of the finest level when it was coarsened as S A S, else empty
  const arma::vec& finest_scale() const { return scale_; }
  // whether the cycle runs in single precision (never for a hierarchy of
  // one level, which is a direct solve)
  bool single() const { return single_; }
  // level l's A, in double (widened from its float values)
  SparseRows level_matrix(arma::uword l) const;
  static constexpr double coarsening_stall = 0.8;
  static constexpr int coarsest_sweeps = 2;

 private:
  void build(bool reuse, arma::mat nullspace, const SetupClock& clock);
  // Sets up the solve of level l as the coarsest; false when it is singular
  // and allow_dense is false, so that coarsening must go on.
  bool finish_coarsest(arma::uword l, CoarsestCause cause, bool allow_dense);
  // x = M^{-1} b (or M^{-T} b); with dots, also the block sums of b'x,
  // returning whether it formed them
  bool run(const arma::vec& b, arma::vec& x, bool transposed, double* dots);
  template <typename V>
  bool cycle(arma::uword l, const arma::Col<V>& b, arma::Col<V>& x, bool transposed,
             double* dots = nullptr) const;
  mutable std::vector<double> dots_;  // the block sums of apply_dot()
  // the float copies of the single-precision cycle, made from the double
  // hierarchy after every build, and the double values of P given back
  // before a rebuild that keeps P
  void narrow_to_single();
  void widen_prolongations();
  bool single_ = false;
  void allocate_vectors();
  // The finest level may be coarsened as S A S, S = diag(|a_ii|)^{-1/2},
  // whose diagonal is 1: then D A D, for any positive diagonal D, gets the
  // hierarchy of A, since strength, coarsening, interpolation, smoothers
  // and coarse operators see the same numbers. The default near-nullspace
  // is then the constants of S A S, S^{-1} 1 for A, which are not A's own
  // constants: they suit unknowns in mixed units, but not jumping
  // coefficients, whose near-nullspace stays the constants of A. So the
  // scaling is chosen by which of the two is nearer a null vector, in the
  // Rayleigh quotient of S A S: q1 = 1' S A S 1 / n for its constants, q2
  // = 1' A 1 / trace(A) for A's; S A S is coarsened when q1 < q2 / 2.
  // levels[0] holds S A S while build() runs; afterwards it holds A again,
  // and its transfer and smoother are carried back (P_0 = S P^_0, W_0 = S
  // W^_0 S), so that the cycle on A and b is the cycle of S A S on S b,
  // scaled by S. scale_finest() puts A (or S A S, keeping A) into level 0
  // and returns whether it scaled.
  bool scale_finest(SparseRows& A, arma::vec d = arma::vec());
  void carry_scaling_to_finest(SparseRows&& A);
  arma::vec scale_;              // s_i = |a_ii|^{-1/2}, 1 where a_ii = 0; empty when unscaled
  arma::vec finest_diagonal_;    // the diagonal of an unscaled level 0, for its first build
  bool transposes_ready_ = false;
  // the work blocks of apply_block(), kept from one application to the next
  mutable std::shared_ptr<struct BlockWork> block_work_;
  // false while an update() is under way, and after one that an error or an
  // interrupt ended: its levels then mix old and new values
  bool complete_ = true;
};

// Raises an R error naming row i + 1 when the diagonal of A is not
// positive; on a coarse level an unknown whose row is empty (a column of
// P_tent that a small aggregate left at zero) is allowed.
void check_positive_diagonal(const SparseRows& A, const arma::vec& d, int level);

}  // namespace amg
}  // namespace itrovax

#endif
