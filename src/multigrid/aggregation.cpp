// Smoothed-aggregation coarsening (Vanek, Mandel and Brezina, 1996), each
// step a function over compressed rows: strength of connection, greedy
// aggregation, the tentative prolongation and its smoothing with the
// filtered matrix. Only the aggregation is sequential.
#include "amg.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace itrovax {
namespace amg {

bool any_strong(const std::vector<std::uint8_t>& strong) {
  const std::uint8_t* flag = strong.data();
  return sum_blocks<1>(strong.size(), [=](arma::uword begin, arma::uword end, double* s) {
    for (arma::uword k = begin; k < end; ++k)
      if (flag[k]) {
        s[0] = 1.0;
        return;
      }
  })[0] != 0.0;
}

// An entry with a^2 <= eps^2 |a_ii| min_j |a_jj| is weak whatever a_jj is
// (rounding is monotone), which spares the lookup of a_jj, a cache miss on
// an unstructured A, for the weak entries that fill a nearly diagonal one.
std::vector<std::uint8_t> strong_connections(const SparseRows& A, const arma::vec& d, double eps) {
  std::vector<std::uint8_t> strong(A.values.size(), 0);
  const double eps2 = eps * eps, smallest = d.is_empty() ? 0.0 : arma::min(arma::abs(d));
  for_blocks(A.n_rows, [&](arma::uword, arma::uword begin, arma::uword end) {
    for (arma::uword i = begin; i < end; ++i) {
      const double surely_weak = eps2 * (std::abs(d[i]) * smallest);
      for (arma::uword k = A.row_ptrs[i]; k < A.row_ptrs[i + 1]; ++k) {
        const arma::uword j = A.col_indices[k];
        const double a = A.values[k];
        strong[k] = j != i && a * a > surely_weak && a * a > eps2 * std::abs(d[i] * d[j]);
      }
    }
  });
  return strong;
}

// Three greedy passes in row order (Vanek, Mandel and Brezina): a row whose
// strong neighbours are all free starts an aggregate with them; a row left
// over joins the aggregate of a neighbour from the first pass; what remains
// forms aggregates of its own with its free neighbours.
arma::uword aggregate_rows(const SparseRows& A, const std::vector<std::uint8_t>& strong,
                           std::vector<std::int32_t>& aggregate, arma::uword& first_pass) {
  const arma::uword n = A.n_rows;
  const std::int32_t free = -2, excluded = -1;
  aggregate.assign(n, free);
  for (arma::uword i = 0; i < n; ++i) {
    bool any = false;
    for (arma::uword k = A.row_ptrs[i]; k < A.row_ptrs[i + 1] && !any; ++k) any = strong[k] != 0;
    if (!any) aggregate[i] = excluded;
  }
  std::int32_t count = 0;
  for (arma::uword i = 0; i < n; ++i) {
    if (aggregate[i] != free) continue;
    bool all_free = true;
    for (arma::uword k = A.row_ptrs[i]; k < A.row_ptrs[i + 1] && all_free; ++k)
      if (strong[k]) all_free = aggregate[A.col_indices[k]] == free;
    if (!all_free) continue;
    aggregate[i] = count;
    for (arma::uword k = A.row_ptrs[i]; k < A.row_ptrs[i + 1]; ++k)
      if (strong[k]) aggregate[A.col_indices[k]] = count;
    ++count;
  }
  // second pass: joins are marked tentatively (below -2), so that a row
  // joins only aggregates of the first pass
  for (arma::uword i = 0; i < n; ++i) {
    if (aggregate[i] != free) continue;
    for (arma::uword k = A.row_ptrs[i]; k < A.row_ptrs[i + 1]; ++k)
      if (strong[k] && aggregate[A.col_indices[k]] >= 0) {
        aggregate[i] = -3 - aggregate[A.col_indices[k]];
        break;
      }
  }
  for (arma::uword i = 0; i < n; ++i)
    if (aggregate[i] <= -3) aggregate[i] = -3 - aggregate[i];
  first_pass = static_cast<arma::uword>(count);
  for (arma::uword i = 0; i < n; ++i) {
    if (aggregate[i] != free) continue;
    aggregate[i] = count;
    for (arma::uword k = A.row_ptrs[i]; k < A.row_ptrs[i + 1]; ++k)
      if (strong[k] && aggregate[A.col_indices[k]] == free) aggregate[A.col_indices[k]] = count;
    ++count;
  }
  return static_cast<arma::uword>(count);
}

SparseRows tentative_prolongation(const std::vector<std::int32_t>& aggregate, arma::uword n_aggregates,
                                  const arma::mat& B, arma::mat& B_coarse) {
  const arma::uword n = aggregate.size(), k = B.n_cols;
  // the rows of each aggregate, in row order
  std::vector<arma::uword> first(n_aggregates + 1, 0), rows;
  for (arma::uword i = 0; i < n; ++i)
    if (aggregate[i] >= 0) ++first[aggregate[i] + 1];
  prefix_sum(first);
  rows.resize(first.back());
  std::vector<arma::uword> next(first.begin(), first.end() - 1);
  for (arma::uword i = 0; i < n; ++i)
    if (aggregate[i] >= 0) rows[next[aggregate[i]]++] = i;
  SparseRows P;
  P.n_rows = n;
  P.n_cols = n_aggregates * k;
  P.row_ptrs.assign(n + 1, 0);
  for (arma::uword i = 0; i < n; ++i) P.row_ptrs[i + 1] = aggregate[i] >= 0 ? k : 0;
  prefix_sum(P.row_ptrs);
  reserve_entries(P, "tentative prolongation");
  B_coarse.zeros(n_aggregates * k, k);
  for_blocks(n_aggregates, [&](arma::uword, arma::uword begin, arma::uword end) {
    for (arma::uword a = begin; a < end; ++a) {
      const arma::uword m = first[a + 1] - first[a];
      arma::mat Ba(m, k), Q, R;
      for (arma::uword r = 0; r < m; ++r) Ba.row(r) = B.row(rows[first[a] + r]);
      if (!arma::qr_econ(Q, R, Ba))
        throw std::runtime_error("precond = \"amg\": the QR factorisation of an aggregate of 'nullspace' failed");
      for (arma::uword r = 0; r < m; ++r) {
        const arma::uword at = P.row_ptrs[rows[first[a] + r]];
        for (arma::uword c = 0; c < k; ++c) {
          P.col_indices[at + c] = static_cast<std::uint32_t>(a * k + c);
          P.values[at + c] = c < Q.n_cols ? Q(r, c) : 0.0;
        }
      }
      B_coarse.submat(a * k, 0, a * k + R.n_rows - 1, k - 1) = R;
    }
  });
  return P;
}

// N = E' (A .* A) E with E the sum over the unknowns of each node, then the
// square root of each entry.
SparseRows node_matrix(const SparseRows& A, arma::uword block, const SetupClock& clock) {
  SparseRows squares = A;
  for (double& v : squares.values) v *= v;
  SparseRows E;
  E.n_rows = A.n_rows;
  E.n_cols = A.n_rows / block;
  E.row_ptrs.resize(A.n_rows + 1);
  for (arma::uword i = 0; i <= A.n_rows; ++i) E.row_ptrs[i] = i;
  E.col_indices.resize(A.n_rows);
  for (arma::uword i = 0; i < A.n_rows; ++i) E.col_indices[i] = static_cast<std::uint32_t>(i / block);
  E.values.assign(A.n_rows, 1.0);
  SparseRows N = multiply(transpose_rows(E), multiply(squares, E, clock), clock);
  for (double& v : N.values) v = std::sqrt(v);
  return N;
}

std::vector<std::uint8_t> node_strong_connections(const SparseRows& A, const SparseRows& N,
                                                  const std::vector<std::uint8_t>& node_strong,
                                                  arma::uword block) {
  std::vector<std::uint8_t> strong(A.values.size(), 0);
  for_blocks(A.n_rows, [&](arma::uword, arma::uword begin, arma::uword end) {
    for (arma::uword i = begin; i < end; ++i) {
      const arma::uword I = i / block;
      const std::uint32_t* row = N.col_indices.data() + N.row_ptrs[I];
      const arma::uword length = N.row_ptrs[I + 1] - N.row_ptrs[I];
      for (arma::uword k = A.row_ptrs[i]; k < A.row_ptrs[i + 1]; ++k) {
        const arma::uword j = A.col_indices[k], J = j / block;
        if (J == I) {
          strong[k] = j != i;
        } else {
          const arma::uword at = std::lower_bound(row, row + length, static_cast<std::uint32_t>(J)) - row;
          strong[k] = node_strong[N.row_ptrs[I] + at];
        }
      }
    }
  });
  return strong;
}

// Row i of P is row i of P_tent less omega / d_i times the combination of
// the rows of P_tent by the strong entries and the lumped diagonal of row i
// of A, so that S = I - omega D_F^{-1} A_F is never formed. tentative(j,
// emit) gives the entries of row j of P_tent, of which there are about
// `entries` in all.
template <typename TentativeRow>
SparseRows smooth_tentative(const SparseRows& A, const std::vector<std::uint8_t>& strong, arma::uword n_coarse,
                            double entries, TentativeRow tentative, const SetupClock& clock) {
  const arma::uword n = A.n_rows;
  arma::vec dF(n), bound(n);
  for_blocks(n, [&](arma::uword, arma::uword begin, arma::uword end) {
    for (arma::uword i = begin; i < end; ++i) {
      double d = 0.0, off = 0.0;
      for (arma::uword k = A.row_ptrs[i]; k < A.row_ptrs[i + 1]; ++k) {
        if (strong[k]) off += std::abs(A.values[k]);
        else d += A.values[k];  // the diagonal and the weak entries, lumped
      }
      dF[i] = d;
      bound[i] = d != 0.0 ? 1.0 + off / std::abs(d) : 1.0;
    }
  });
  const double omega = (4.0 / 3.0) / bound.max();
  const double terms = static_cast<double>(A.values.size()) * entries / std::max<double>(1.0, static_cast<double>(n));
  return product_rows(n, n_coarse, terms, [&](arma::uword i, auto&& emit) {
    const double scale = dF[i] != 0.0 ? omega / dF[i] : 0.0;
    for (arma::uword k = A.row_ptrs[i]; k < A.row_ptrs[i + 1]; ++k) {
      const arma::uword j = A.col_indices[k];
      double s;
      if (j == i) s = 1.0 - scale * dF[i];
      else if (strong[k]) s = -scale * A.values[k];
      else continue;
      tentative(j, [&](std::uint32_t c, double v) { emit(c, s * v); });
    }
  }, "smoothed prolongation", clock);
}

SparseRows smoothed_prolongation(const SparseRows& A, const std::vector<std::uint8_t>& strong,
                                 const SparseRows& P_tent, const SetupClock& clock) {
  return smooth_tentative(A, strong, P_tent.n_cols, static_cast<double>(P_tent.values.size()),
                          [&](arma::uword j, auto&& emit) {
                            for (arma::uword m = P_tent.row_ptrs[j]; m < P_tent.row_ptrs[j + 1]; ++m)
                              emit(P_tent.col_indices[m], P_tent.values[m]);
                          }, clock);
}

// The piecewise-constant P_tent has the entry 1 in column aggregate[j] of
// row j, and none in a row left out.
SparseRows smoothed_prolongation(const SparseRows& A, const std::vector<std::uint8_t>& strong,
                                 const std::vector<std::int32_t>& aggregate, arma::uword n_aggregates,
                                 const SetupClock& clock) {
  return smooth_tentative(A, strong, n_aggregates, static_cast<double>(aggregate.size()),
                          [&](arma::uword j, auto&& emit) {
                            if (aggregate[j] >= 0) emit(static_cast<std::uint32_t>(aggregate[j]), 1.0);
                          }, clock);
}

namespace {

// The strong connections of a level, by unknowns or by nodes; for nodes,
// the node matrix N and its flags are handed back for the aggregation.
std::vector<std::uint8_t> strength_of(const Level& L, const arma::vec& d, double eps, SparseRows& N,
                                      std::vector<std::uint8_t>& node_strong, const SetupClock& clock) {
  if (L.block == 1) return strong_connections(L.A, d, eps);
  N = node_matrix(L.A, L.block, clock);
  node_strong = strong_connections(N, diagonal_of_rows(N), eps);
  return node_strong_connections(L.A, N, node_strong, L.block);
}

}  // namespace

// The threshold is halved on each coarser level. Each node's unknowns join
// its aggregate; with a near-nullspace of k columns, an aggregate gives k
// coarse unknowns and the tentative prolongation its QR factors.
Transfer aggregation_transfer(const Level& L, const arma::vec& d, const Settings& settings, int level,
                              const arma::mat& B, bool reuse, const SetupClock& clock) {
  const arma::uword n = L.A.n_rows;
  const double eps = settings.strength * std::pow(0.5, static_cast<double>(level));
  SparseRows N;
  std::vector<std::uint8_t> node_strong;
  const std::vector<std::uint8_t> strong = strength_of(L, d, eps, N, node_strong, clock);
  clock.poll();
  Transfer t;
  // no strong connection: every row would be left out of the coarse space
  if (!reuse && !any_strong(strong)) return t;
  t.coarse_block = B.is_empty() ? 1 : B.n_cols;
  if (reuse) {
    t.coarse_map = L.coarse_map;
    t.P_tent = L.P_tent;
    t.n_coarse = L.P.n_cols;
    t.split = L.split;
  } else {
    arma::uword n_aggregates, first_pass;
    if (L.block == 1) {
      n_aggregates = aggregate_rows(L.A, strong, t.coarse_map, first_pass);
    } else {
      std::vector<std::int32_t> node_aggregate;
      n_aggregates = aggregate_rows(N, node_strong, node_aggregate, first_pass);
      t.coarse_map.resize(n);
      for (arma::uword i = 0; i < n; ++i) t.coarse_map[i] = node_aggregate[i / L.block];
    }
    t.n_coarse = n_aggregates * t.coarse_block;
    t.split = first_pass * t.coarse_block;
    if (n_aggregates == 0 || t.n_coarse >= n) return Transfer();
    if (!B.is_empty()) t.P_tent = tentative_prolongation(t.coarse_map, n_aggregates, B, t.B_coarse);
  }
  clock.poll();
  t.P = t.P_tent.n_rows > 0 ? smoothed_prolongation(L.A, strong, t.P_tent, clock)
                            : smoothed_prolongation(L.A, strong, t.coarse_map, t.n_coarse, clock);
  return t;
}

}  // namespace amg
}  // namespace itrovax
