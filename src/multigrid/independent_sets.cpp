// Parallel C/F splittings of classical coarsening by independent sets
// (De Sterck, Yang and Heys, Reducing complexity in parallel algebraic
// multigrid preconditioners, 2006).
//
// PMIS gives each point the weight w_i = |S_i^T| + h(i), the number of
// points it strongly influences plus a fraction hashed from its index, and
// repeats one round until every point is decided: an undecided point whose
// weight exceeds that of every undecided point it influences or depends on
// becomes C, and then every undecided point that strongly depends on a new
// C point becomes F. A point that influences nobody is F from the start.
// HMIS first runs the classical first pass inside each of the package's
// fixed blocks of rows, over the strong couplings within the block, and
// hands its C points to PMIS as the first independent set.
//
// Each round reads the states of the last round and writes new ones, and
// the blocks do not depend on the thread count, so the splitting is the
// same at any thread count.
//
// Aggressive coarsening splits twice: the C points of the first splitting
// are split again over the graph that joins two of them when a path of one
// or two strong couplings, in either direction, leads from one to the
// other (the distance-two strength of Stueben 2001 and of hypre's
// aggressive levels), and only the C points of that second splitting stay
// coarse.
#include "amg.h"

#include <algorithm>
#include <utility>

namespace itrovax {
namespace amg {

namespace {

enum : std::int8_t { undecided = 0, c_point = 1, f_point = -1 };

// A fraction in [0, 1) that depends only on the index.
double hashed_fraction(arma::uword i) {
  std::uint64_t h = (static_cast<std::uint64_t>(i) + 0x632BE59BD9B4E019ULL) * 0x9E3779B97F4A7C15ULL;
  h ^= h >> 30;
  h *= 0xBF58476D1CE4E5B9ULL;
  h ^= h >> 27;
  h *= 0x94D049BB133111EBULL;
  h ^= h >> 31;
  return static_cast<double>(h >> 11) / 9007199254740992.0;
}

// The pattern of the strong couplings of A: row i holds the points that
// strongly influence i.
SparseRows strong_pattern(const SparseRows& A, const std::vector<std::uint8_t>& strong) {
  SparseRows S;
  S.n_rows = S.n_cols = A.n_rows;
  S.row_ptrs.assign(A.n_rows + 1, 0);
  for_blocks(A.n_rows, [&](arma::uword, arma::uword begin, arma::uword end) {
    for (arma::uword i = begin; i < end; ++i)
      for (arma::uword k = A.row_ptrs[i]; k < A.row_ptrs[i + 1]; ++k) S.row_ptrs[i + 1] += strong[k];
  });
  prefix_sum(S.row_ptrs);
  reserve_entries(S, "strong couplings");
  for_blocks(A.n_rows, [&](arma::uword, arma::uword begin, arma::uword end) {
    for (arma::uword i = begin; i < end; ++i) {
      arma::uword at = S.row_ptrs[i];
      for (arma::uword k = A.row_ptrs[i]; k < A.row_ptrs[i + 1]; ++k)
        if (strong[k]) {
          S.col_indices[at] = A.col_indices[k];
          S.values[at++] = 1.0;
        }
    }
  });
  return S;
}

}  // namespace

// Rows are formed per fixed block of C points into the block's own buffer,
// with a thread's own marker, and copied in block order, so that the graph
// is the same at any thread count.
SparseRows distance_two_graph(const SparseRows& A, const std::vector<std::uint8_t>& strong,
                              const std::vector<std::int32_t>& coarse, arma::uword n_coarse,
                              const SetupClock& clock) {
  const arma::uword n = A.n_rows;
  // the strong couplings in either direction, and the C points in row order
  const SparseRows S = strong_pattern(A, strong);
  const SparseRows ST = transpose_rows(S);
  clock.poll();
  std::vector<std::uint32_t> point(n_coarse);
  for_blocks(n, [&](arma::uword, arma::uword begin, arma::uword end) {
    for (arma::uword i = begin; i < end; ++i)
      if (coarse[i] >= 0) point[coarse[i]] = static_cast<std::uint32_t>(i);
  });
  struct Rows {
    std::vector<std::uint32_t> count, column;
  };
  std::vector<Rows> blocks(block_count(n_coarse));
  for_blocks(n_coarse, [&](arma::uword b, arma::uword begin, arma::uword end) {
    // a thread's marker: C point j is in the row being formed when
    // stamp[j] is that row's mark, which no earlier row of the thread had
    thread_local std::vector<std::uint64_t> stamp;
    thread_local std::uint64_t rows_formed = 0;
    if (stamp.size() != n_coarse) stamp.assign(n_coarse, 0);
    Rows& out = blocks[b];
    out.count.reserve(end - begin);
    for (arma::uword c = begin; c < end; ++c) {
      const arma::uword i = point[c];
      const std::uint64_t mark = ++rows_formed;
      stamp[c] = mark;
      const arma::uword first = out.column.size();
      auto reach = [&](arma::uword j) {
        if (coarse[j] >= 0 && stamp[coarse[j]] != mark) {
          stamp[coarse[j]] = mark;
          out.column.push_back(static_cast<std::uint32_t>(coarse[j]));
        }
      };
      auto around = [&](arma::uword k, auto visit) {
        for (arma::uword m = S.row_ptrs[k]; m < S.row_ptrs[k + 1]; ++m) visit(S.col_indices[m]);
        for (arma::uword m = ST.row_ptrs[k]; m < ST.row_ptrs[k + 1]; ++m) visit(ST.col_indices[m]);
      };
      around(i, [&](arma::uword k) {
        reach(k);
        around(k, reach);
      });
      std::sort(out.column.begin() + static_cast<long>(first), out.column.end());
      out.count.push_back(static_cast<std::uint32_t>(out.column.size() - first));
    }
  });
  SparseRows G;
  G.n_rows = G.n_cols = n_coarse;
  G.row_ptrs.assign(n_coarse + 1, 0);
  for_blocks(n_coarse, [&](arma::uword b, arma::uword begin, arma::uword end) {
    for (arma::uword c = begin; c < end; ++c) G.row_ptrs[c + 1] = blocks[b].count[c - begin];
  });
  prefix_sum(G.row_ptrs);
  reserve_entries(G, "distance-two strong couplings");
  for_blocks(n_coarse, [&](arma::uword b, arma::uword begin, arma::uword) {
    std::copy(blocks[b].column.begin(), blocks[b].column.end(), G.col_indices.begin() + G.row_ptrs[begin]);
    std::fill(G.values.begin() + G.row_ptrs[begin], G.values.begin() + G.row_ptrs[begin] + blocks[b].column.size(),
              1.0);
    Rows().column.swap(blocks[b].column);
  });
  return G;
}

arma::uword split_independent_sets(const SparseRows& A, const std::vector<std::uint8_t>& strong, bool hybrid,
                                   std::vector<std::int32_t>& coarse, const SetupClock& clock) {
  const arma::uword n = A.n_rows;
  const SparseRows S = strong_pattern(A, strong);
  const SparseRows ST = transpose_rows(S);
  clock.poll();
  std::vector<double> weight(n);
  std::vector<std::int8_t> state(n, undecided), next(n);
  if (hybrid)
    for_blocks(n, [&](arma::uword, arma::uword begin, arma::uword end) { first_pass_in_block(S, ST, begin, end, state); });
  for_blocks(n, [&](arma::uword, arma::uword begin, arma::uword end) {
    for (arma::uword i = begin; i < end; ++i) {
      weight[i] = static_cast<double>(ST.row_ptrs[i + 1] - ST.row_ptrs[i]) + hashed_fraction(i);
      if (state[i] == undecided && ST.row_ptrs[i + 1] == ST.row_ptrs[i]) state[i] = f_point;
    }
  });
  // the points that depend on a C point become F; with `fresh`, only on a
  // C point of this round
  auto mark_fine = [&](const std::vector<std::int8_t>& fresh) {
    for_blocks(n, [&](arma::uword, arma::uword begin, arma::uword end) {
      for (arma::uword i = begin; i < end; ++i) {
        next[i] = state[i];
        if (state[i] != undecided) continue;
        if (fresh[i] == c_point) {
          next[i] = c_point;
          continue;
        }
        for (arma::uword k = S.row_ptrs[i]; k < S.row_ptrs[i + 1]; ++k)
          if (fresh[S.col_indices[k]] == c_point) {
            next[i] = f_point;
            break;
          }
      }
    });
    state.swap(next);
  };
  if (hybrid) mark_fine(state);
  std::vector<std::int8_t> chosen(n);
  for (;;) {
    // an undecided point heavier than each undecided neighbour, ties (which
    // the hash makes rare) going to the higher index
    const double left = sum_blocks<1>(n, [&](arma::uword begin, arma::uword end, double* count) {
      for (arma::uword i = begin; i < end; ++i) {
        chosen[i] = undecided;
        if (state[i] != undecided) continue;
        count[0] += 1.0;
        bool heaviest = true;
        auto lighter = [&](arma::uword j) {
          return state[j] != undecided || weight[j] < weight[i] || (weight[j] == weight[i] && j < i);
        };
        for (arma::uword k = S.row_ptrs[i]; k < S.row_ptrs[i + 1] && heaviest; ++k) heaviest = lighter(S.col_indices[k]);
        for (arma::uword k = ST.row_ptrs[i]; k < ST.row_ptrs[i + 1] && heaviest; ++k)
          heaviest = lighter(ST.col_indices[k]);
        if (heaviest) chosen[i] = c_point;
      }
    })[0];
    if (left == 0.0) break;
    mark_fine(chosen);
    clock.poll();
  }
  // the C points numbered in row order: counted per block, then offset
  const arma::uword blocks = block_count(n);
  std::vector<arma::uword> first(blocks + 1, 0);
  for_blocks(n, [&](arma::uword b, arma::uword begin, arma::uword end) {
    for (arma::uword i = begin; i < end; ++i) first[b + 1] += state[i] == c_point;
  });
  for (arma::uword b = 0; b < blocks; ++b) first[b + 1] += first[b];
  coarse.resize(n);
  for_blocks(n, [&](arma::uword b, arma::uword begin, arma::uword end) {
    std::int32_t count = static_cast<std::int32_t>(first[b]);
    for (arma::uword i = begin; i < end; ++i) coarse[i] = state[i] == c_point ? count++ : -1;
  });
  return first[blocks];
}

}  // namespace amg
}  // namespace itrovax
