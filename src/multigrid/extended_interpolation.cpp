// Extended+i interpolation (De Sterck, Falgout, Nolting and Yang,
// Distance-two interpolation for parallel algebraic multigrid, 2008): an F
// point i interpolates from the set C^_i of its strong C points and the
// strong C points of its strong F neighbours F_i, so that a splitting as
// sparse as PMIS still interpolates well. With a_kl kept only when its sign
// is opposite to a_kk (written a'_kl),
//   w_ij = -(a_ij + sum_{k in F_i} a_ik a'_kj / sum_{l in C^_i + {i}} a'_kl) / a~_ii,
//   a~_ii = a_ii + sum_{weak n not in C^_i} a_in + sum_{k in F_i} a_ik a'_ki / sum_{l in C^_i + {i}} a'_kl;
// a strong F neighbour whose row has no such coupling into C^_i + {i} is
// added to the diagonal instead. Each row is then truncated: weights below
// `threshold` times the row's largest are dropped, at most `max_weights`
// of the largest are kept, and the kept ones are scaled to the sum of all.
//
// Rows are formed per fixed block of rows into the block's own buffers,
// with a thread's own marker over the points, and copied into P in block
// order, so that P is the same at any thread count.
#include "amg.h"

#include <algorithm>
#include <cmath>

namespace itrovax {
namespace amg {

namespace {

struct BlockRows {
  std::vector<std::uint32_t> count, column;
  std::vector<double> value;
};

// A thread's scratch: place[j] is the position of point j in the row being
// formed when stamp[j] is that row's stamp.
struct DistanceTwoScratch {
  std::vector<std::uint64_t> stamp;
  std::vector<std::uint32_t> place, point;
  std::vector<double> weight;
  std::vector<arma::uword> order;
  std::uint64_t row = 0;
};

// Keeps the weights of the row in s that pass the truncation and appends
// them, in increasing column order, to out; column(j) is the coarse
// column of point j.
template <typename Column>
void truncate_row(DistanceTwoScratch& s, Column column, arma::uword max_weights, double threshold,
                  BlockRows& out) {
  const arma::uword m = s.point.size();
  double largest = 0.0, all = 0.0;
  for (arma::uword q = 0; q < m; ++q) {
    largest = std::max(largest, std::abs(s.weight[q]));
    all += s.weight[q];
  }
  s.order.clear();
  for (arma::uword q = 0; q < m; ++q)
    if (s.weight[q] != 0.0 && std::abs(s.weight[q]) >= threshold * largest) s.order.push_back(q);
  if (s.order.size() > max_weights) {
    std::stable_sort(s.order.begin(), s.order.end(), [&](arma::uword a, arma::uword b) {
      return std::abs(s.weight[a]) > std::abs(s.weight[b]);
    });
    s.order.resize(max_weights);
  }
  std::sort(s.order.begin(), s.order.end(), [&](arma::uword a, arma::uword b) { return s.point[a] < s.point[b]; });
  double kept = 0.0;
  for (arma::uword q : s.order) kept += s.weight[q];
  const double scale = kept != 0.0 && s.order.size() < m ? all / kept : 1.0;
  for (arma::uword q : s.order) {
    out.column.push_back(static_cast<std::uint32_t>(column(s.point[q])));
    out.value.push_back(scale * s.weight[q]);
  }
  out.count.push_back(static_cast<std::uint32_t>(s.order.size()));
}

// The n x n_coarse matrix whose rows the fixed blocks of rows formed.
SparseRows assemble_rows(std::vector<BlockRows>& blocks, arma::uword n, arma::uword n_coarse) {
  SparseRows P;
  P.n_rows = n;
  P.n_cols = n_coarse;
  P.row_ptrs.assign(n + 1, 0);
  for_blocks(n, [&](arma::uword b, arma::uword begin, arma::uword end) {
    for (arma::uword i = begin; i < end; ++i) P.row_ptrs[i + 1] = blocks[b].count[i - begin];
  });
  prefix_sum(P.row_ptrs);
  reserve_entries(P, "interpolation");
  for_blocks(n, [&](arma::uword b, arma::uword begin, arma::uword) {
    std::copy(blocks[b].column.begin(), blocks[b].column.end(), P.col_indices.begin() + P.row_ptrs[begin]);
    std::copy(blocks[b].value.begin(), blocks[b].value.end(), P.values.begin() + P.row_ptrs[begin]);
    BlockRows().count.swap(blocks[b].count);
  });
  return P;
}

}  // namespace

SparseRows extended_interpolation(const SparseRows& A, const arma::vec& d, const std::vector<std::uint8_t>& strong,
                                  const std::vector<std::int32_t>& coarse, arma::uword n_coarse,
                                  arma::uword max_weights, double threshold, const std::vector<std::int32_t>* only) {
  const arma::uword n = A.n_rows;
  std::vector<BlockRows> blocks(block_count(n));
  for_blocks(n, [&](arma::uword b, arma::uword begin, arma::uword end) {
    thread_local DistanceTwoScratch s;
    if (s.stamp.size() != n) {
      s.stamp.assign(n, 0);
      s.place.resize(n);
    }
    BlockRows& out = blocks[b];
    out.count.reserve(end - begin);
    for (arma::uword i = begin; i < end; ++i) {
      if (only != nullptr && (*only)[i] < 0) {
        out.count.push_back(0);
        continue;
      }
      if (coarse[i] >= 0) {
        out.count.push_back(1);
        out.column.push_back(static_cast<std::uint32_t>(coarse[i]));
        out.value.push_back(1.0);
        continue;
      }
      const std::uint64_t stamp = ++s.row;
      s.point.clear();
      s.weight.clear();
      auto add_point = [&](arma::uword j) {
        if (s.stamp[j] == stamp) return;
        s.stamp[j] = stamp;
        s.place[j] = static_cast<std::uint32_t>(s.point.size());
        s.point.push_back(static_cast<std::uint32_t>(j));
        s.weight.push_back(0.0);
      };
      // C^_i: the strong C points of i and of its strong F neighbours
      for (arma::uword k = A.row_ptrs[i]; k < A.row_ptrs[i + 1]; ++k) {
        if (!strong[k]) continue;
        const arma::uword j = A.col_indices[k];
        if (coarse[j] >= 0) {
          add_point(j);
          continue;
        }
        for (arma::uword m = A.row_ptrs[j]; m < A.row_ptrs[j + 1]; ++m)
          if (strong[m] && coarse[A.col_indices[m]] >= 0) add_point(A.col_indices[m]);
      }
      if (s.point.empty()) {
        out.count.push_back(0);
        continue;
      }
      auto in_set = [&](arma::uword j) { return s.stamp[j] == stamp; };
      double diagonal = d[i];
      for (arma::uword k = A.row_ptrs[i]; k < A.row_ptrs[i + 1]; ++k) {
        const arma::uword j = A.col_indices[k];
        if (j == i) continue;
        if (in_set(j)) {
          s.weight[s.place[j]] += A.values[k];
          continue;
        }
        if (!strong[k]) {
          diagonal += A.values[k];
          continue;
        }
        // a strong F neighbour j: its couplings into C^_i and to i, of the
        // sign opposite to its diagonal
        const double a_jj = d[j];
        const double into = opposite_couplings(A, a_jj, j, [&](arma::uword l) { return l == i || in_set(l); });
        if (into == 0.0) {
          diagonal += A.values[k];
          continue;
        }
        const double share = A.values[k] / into;
        for (arma::uword m = A.row_ptrs[j]; m < A.row_ptrs[j + 1]; ++m) {
          const arma::uword l = A.col_indices[m];
          if (l == j || A.values[m] * a_jj >= 0.0) continue;
          if (l == i) diagonal += share * A.values[m];
          else if (in_set(l)) s.weight[s.place[l]] += share * A.values[m];
        }
      }
      const double scale = diagonal != 0.0 ? -1.0 / diagonal : 0.0;
      for (double& w : s.weight) w *= scale;
      truncate_row(s, [&](arma::uword j) { return coarse[j]; }, max_weights, threshold, out);
    }
  });
  return assemble_rows(blocks, n, n_coarse);
}

// P1 interpolates every F point of the first splitting from its C points
// (first); P2 interpolates those C points from the C points of the second
// splitting (second: their coarse columns, -1 for an F point of the first
// splitting, -2 for a C point of the first that the second made F), by
// extended+i on the rows of A, through the strong F neighbours of either
// kind. P = P1 P2 then reaches the coarse points within distance four,
// and each of its rows is truncated as those of P1 and P2 are.
SparseRows two_stage_interpolation(const SparseRows& A, const arma::vec& d, const std::vector<std::uint8_t>& strong,
                                   const std::vector<std::int32_t>& first, arma::uword n_first,
                                   const std::vector<std::int32_t>& second, arma::uword n_second,
                                   arma::uword max_weights, double threshold, const SetupClock& clock) {
  const arma::uword n = A.n_rows;
  const SparseRows P1 = extended_interpolation(A, d, strong, first, n_first, max_weights, threshold);
  clock.poll();
  // P2: the rows of the first C points, in their order, which is row order
  SparseRows P2;
  {
    const SparseRows rows = extended_interpolation(A, d, strong, second, n_second, max_weights, threshold, &first);
    P2.n_rows = n_first;
    P2.n_cols = n_second;
    P2.row_ptrs.assign(n_first + 1, 0);
    for_blocks(n, [&](arma::uword, arma::uword begin, arma::uword end) {
      for (arma::uword i = begin; i < end; ++i)
        if (first[i] >= 0) P2.row_ptrs[first[i] + 1] = rows.row_ptrs[i + 1] - rows.row_ptrs[i];
    });
    prefix_sum(P2.row_ptrs);
    // the rows left out are empty, so the entries are those of rows, in order
    P2.col_indices = rows.col_indices;
    P2.values = rows.values;
  }
  clock.poll();
  const SparseRows P = multiply(P1, P2, clock);
  clock.poll();
  std::vector<BlockRows> blocks(block_count(n));
  for_blocks(n, [&](arma::uword b, arma::uword begin, arma::uword end) {
    thread_local DistanceTwoScratch s;
    BlockRows& out = blocks[b];
    out.count.reserve(end - begin);
    for (arma::uword i = begin; i < end; ++i) {
      s.point.assign(P.col_indices.begin() + P.row_ptrs[i], P.col_indices.begin() + P.row_ptrs[i + 1]);
      s.weight.assign(P.values.begin() + P.row_ptrs[i], P.values.begin() + P.row_ptrs[i + 1]);
      truncate_row(s, [](arma::uword c) { return c; }, max_weights, threshold, out);
    }
  });
  return assemble_rows(blocks, n, n_second);
}

}  // namespace amg
}  // namespace itrovax
