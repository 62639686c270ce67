// Classical coarsening: a splitting of the unknowns into
// coarse (C) and fine (F) points over the graph of strong influences, and
// the interpolation of each F point from its strongly influencing C points
// (Ruge and Stueben, Algebraic multigrid, 1987; Stueben, An introduction to
// algebraic multigrid, 2001). Unlike aggregation it follows the direction
// of the couplings, which is what convection-dominated, nonsymmetric
// matrices need.
//
// The splitting is sequential, as is the greedy aggregation, and so the
// same at any thread count; the strength flags and the interpolation are
// formed row by row on the kernels' threads.
#include "amg.h"

#include <algorithm>
#include <cmath>

namespace itrovax {
namespace amg {

// j strongly influences i when -a_ij >= theta max_{k != i} (-a_ik): the
// large couplings of the sign opposite to the (positive) diagonal. A row
// whose off-diagonal entries sum in magnitude to at most dominant_row times
// its diagonal depends on nothing: Jacobi alone reduces its error by that
// factor a sweep, and interpolation has nothing to add (hypre's max_row_sum
// rule, in l1 form). A weakly coupled, nearly diagonal A so has no strong
// connection at all, and is not coarsened; on the rows of a 2D or 3D
// Poisson matrix the ratio is 1, and 1/2 at a corner.
const double dominant_row = 0.25;

std::vector<std::uint8_t> classical_strength(const SparseRows& A, double theta) {
  std::vector<std::uint8_t> strong(A.values.size(), 0);
  for_blocks(A.n_rows, [&](arma::uword, arma::uword begin, arma::uword end) {
    for (arma::uword i = begin; i < end; ++i) {
      double largest = 0.0, diagonal = 0.0, off = 0.0;
      for (arma::uword k = A.row_ptrs[i]; k < A.row_ptrs[i + 1]; ++k)
        if (A.col_indices[k] != i) {
          largest = std::max(largest, -A.values[k]);
          off += std::abs(A.values[k]);
        } else {
          diagonal = A.values[k];
        }
      if (largest <= 0.0 || off <= dominant_row * std::abs(diagonal)) continue;
      for (arma::uword k = A.row_ptrs[i]; k < A.row_ptrs[i + 1]; ++k)
        strong[k] = A.col_indices[k] != i && -A.values[k] >= theta * largest;
    }
  });
  return strong;
}

namespace {

// The end of a list of points, or no point left.
const std::uint32_t no_point = UINT32_MAX;

// The unassigned points by their measure, in buckets of doubly linked
// lists, so that taking the largest and moving a point up or down by one
// are O(1). A point's links and measure sit together: the moves touch
// points in no particular order, and one cache line then serves each.
class MeasureBuckets {
 public:
  using Index = std::uint32_t;
  MeasureBuckets(arma::uword n, arma::uword largest) : head_(largest + 1, no_point), node_(n) {}
  void insert(Index i, Index measure) {
    Node& p = node_[i];
    p.measure = measure;
    p.next = head_[measure];
    p.prev = no_point;
    if (p.next != no_point) node_[p.next].prev = i;
    head_[measure] = i;
    top_ = std::max(top_, measure);
  }
  void remove(Index i) {
    const Node& p = node_[i];
    if (p.prev != no_point) node_[p.prev].next = p.next;
    else head_[p.measure] = p.next;
    if (p.next != no_point) node_[p.next].prev = p.prev;
  }
  void move(Index i, int step) {
    remove(i);
    const long measure = static_cast<long>(node_[i].measure) + step;
    insert(i, static_cast<Index>(std::max(0L, std::min(measure, static_cast<long>(head_.size()) - 1))));
  }
  // the unassigned point of largest positive measure, or no_point
  Index largest() {
    while (top_ > 0 && head_[top_] == no_point) --top_;
    return top_ > 0 ? head_[top_] : no_point;
  }

 private:
  struct Node {
    Index next, prev, measure;
  };
  std::vector<Index> head_;
  std::vector<Node> node_;
  Index top_ = 0;
};

}  // namespace

// The first pass of the splitting below, over the strong couplings inside
// the rows [begin, end) only (S: who strongly influences each row; ST: whom
// each row strongly influences); marks the C points it picks in state.
void first_pass_in_block(const SparseRows& S, const SparseRows& ST, arma::uword begin, arma::uword end,
                         std::vector<std::int8_t>& state) {
  const arma::uword m = end - begin;
  auto inside = [&](arma::uword j) { return j >= begin && j < end; };
  std::vector<std::uint32_t> measure(m, 0);
  arma::uword bound = 1;
  for (arma::uword i = 0; i < m; ++i) {
    for (arma::uword k = ST.row_ptrs[begin + i]; k < ST.row_ptrs[begin + i + 1]; ++k)
      measure[i] += inside(ST.col_indices[k]);
    bound = std::max<arma::uword>(bound, measure[i] + S.row_ptrs[begin + i + 1] - S.row_ptrs[begin + i] + 1);
  }
  MeasureBuckets buckets(m, bound);
  for (arma::uword i = m; i-- > 0;) buckets.insert(static_cast<std::uint32_t>(i), measure[i]);
  enum : std::int8_t { unassigned, c_point, f_point };
  std::vector<std::int8_t> local(m, unassigned);
  for (std::uint32_t i; (i = buckets.largest()) != no_point;) {
    buckets.remove(i);
    local[i] = c_point;
    state[begin + i] = 1;
    for (arma::uword k = ST.row_ptrs[begin + i]; k < ST.row_ptrs[begin + i + 1]; ++k) {
      const arma::uword j = ST.col_indices[k];
      if (!inside(j) || local[j - begin] != unassigned) continue;
      buckets.remove(static_cast<std::uint32_t>(j - begin));
      local[j - begin] = f_point;
      for (arma::uword q = S.row_ptrs[j]; q < S.row_ptrs[j + 1]; ++q) {
        const arma::uword h = S.col_indices[q];
        if (inside(h) && local[h - begin] == unassigned) buckets.move(static_cast<std::uint32_t>(h - begin), 1);
      }
    }
    for (arma::uword q = S.row_ptrs[begin + i]; q < S.row_ptrs[begin + i + 1]; ++q) {
      const arma::uword h = S.col_indices[q];
      if (inside(h) && local[h - begin] == unassigned) buckets.move(static_cast<std::uint32_t>(h - begin), -1);
    }
  }
}

// The first pass takes as C point the unassigned point that strongly
// influences the most others (counting twice those that have just become
// F), and makes F every unassigned point it influences; the second makes C
// an F point that has no C point among its strong influences, or a strong
// F neighbour j of an F point i that shares none of i's C points, so that
// every F point can be interpolated. Returns the number of C points, and
// coarse[i], the coarse unknown of a C point or -1 for an F point.
arma::uword split_coarse_fine(const SparseRows& A, const std::vector<std::uint8_t>& strong,
                              std::vector<std::int32_t>& coarse) {
  const arma::uword n = A.n_rows;
  // S': for each j, the points i that j strongly influences
  std::vector<std::uint32_t> ptr(n + 1, 0);
  for (arma::uword k = 0; k < strong.size(); ++k)
    if (strong[k]) ++ptr[A.col_indices[k] + 1];
  for (arma::uword j = 0; j < n; ++j) ptr[j + 1] += ptr[j];
  filled_later<std::uint32_t> influenced(ptr[n]);
  {
    std::vector<std::uint32_t> next(ptr.begin(), ptr.end() - 1);
    for (arma::uword i = 0; i < n; ++i)
      for (arma::uword k = A.row_ptrs[i]; k < A.row_ptrs[i + 1]; ++k)
        if (strong[k]) influenced[next[A.col_indices[k]]++] = static_cast<std::uint32_t>(i);
  }
  enum : std::int8_t { unassigned, c_point, f_point };
  std::vector<std::int8_t> state(n, unassigned);
  // a measure grows by one for each strong influence that becomes F
  arma::uword bound = 1;
  for (arma::uword i = 0; i < n; ++i)
    bound = std::max<arma::uword>(bound, ptr[i + 1] - ptr[i] + A.row_ptrs[i + 1] - A.row_ptrs[i] + 1);
  MeasureBuckets buckets(n, bound);
  for (arma::uword i = n; i-- > 0;) {
    bool influences = ptr[i + 1] > ptr[i], depends = false;
    for (arma::uword k = A.row_ptrs[i]; k < A.row_ptrs[i + 1] && !depends; ++k) depends = strong[k] != 0;
    if (!influences && !depends) state[i] = f_point;
    else buckets.insert(static_cast<std::uint32_t>(i), ptr[i + 1] - ptr[i]);
  }
  for (std::uint32_t i; (i = buckets.largest()) != no_point;) {
    buckets.remove(i);
    state[i] = c_point;
    for (arma::uword m = ptr[i]; m < ptr[i + 1]; ++m) {
      const arma::uword j = influenced[m];
      if (state[j] != unassigned) continue;
      buckets.remove(static_cast<std::uint32_t>(j));
      state[j] = f_point;
      for (arma::uword k = A.row_ptrs[j]; k < A.row_ptrs[j + 1]; ++k) {
        const arma::uword h = A.col_indices[k];
        if (strong[k] && state[h] == unassigned) buckets.move(static_cast<std::uint32_t>(h), 1);
      }
    }
    for (arma::uword k = A.row_ptrs[i]; k < A.row_ptrs[i + 1]; ++k) {
      const arma::uword h = A.col_indices[k];
      if (strong[k] && state[h] == unassigned) buckets.move(static_cast<std::uint32_t>(h), -1);
    }
  }
  for (std::int8_t& s : state)
    if (s == unassigned) s = f_point;
  // second pass, in row order; mark[j] == i + 1: j is a strong C point of i
  std::vector<std::uint32_t> mark(n, 0);
  for (arma::uword i = 0; i < n; ++i) {
    if (state[i] != f_point) continue;
    bool any_strong = false, any_c = false;
    for (arma::uword k = A.row_ptrs[i]; k < A.row_ptrs[i + 1]; ++k) {
      if (!strong[k]) continue;
      any_strong = true;
      if (state[A.col_indices[k]] == c_point) {
        mark[A.col_indices[k]] = i + 1;
        any_c = true;
      }
    }
    if (!any_strong) continue;
    if (!any_c) {
      state[i] = c_point;
      continue;
    }
    for (arma::uword k = A.row_ptrs[i]; k < A.row_ptrs[i + 1]; ++k) {
      const arma::uword j = A.col_indices[k];
      if (!strong[k] || state[j] != f_point) continue;
      bool shared = false;
      for (arma::uword m = A.row_ptrs[j]; m < A.row_ptrs[j + 1] && !shared; ++m)
        shared = strong[m] && mark[A.col_indices[m]] == i + 1;
      if (!shared) {
        state[j] = c_point;
        mark[j] = i + 1;
      }
    }
  }
  coarse.assign(n, -1);
  std::int32_t count = 0;
  for (arma::uword i = 0; i < n; ++i)
    if (state[i] == c_point) coarse[i] = count++;
  return static_cast<arma::uword>(count);
}

namespace {

// The row of P being formed by one thread: its interpolatory C points (in
// increasing order, as A's columns), their coarse columns and weights.
struct InterpolationRow {
  std::vector<std::uint32_t> point, column;
  std::vector<double> weight;
  std::vector<arma::uword> order;
  // the place of C point j among them, or -1
  long place(std::uint32_t j) const {
    const auto at = std::lower_bound(point.begin(), point.end(), j);
    return at != point.end() && *at == j ? static_cast<long>(at - point.begin()) : -1;
  }
};

// The weights an interpolated row keeps.
const arma::uword max_weights = 4;

// Writes the `count` weights of the row in s into P at `at`: all of them,
// or the largest max_weights scaled to the same sum, in column order.
void write_row(InterpolationRow& s, arma::uword count, SparseRows& P, arma::uword at) {
  if (count <= max_weights) {
    for (arma::uword m = 0; m < count; ++m) {
      P.col_indices[at + m] = s.column[m];
      P.values[at + m] = s.weight[m];
    }
    return;
  }
  s.order.resize(count);
  for (arma::uword m = 0; m < count; ++m) s.order[m] = m;
  std::stable_sort(s.order.begin(), s.order.end(), [&](arma::uword a, arma::uword b) {
    return std::abs(s.weight[a]) > std::abs(s.weight[b]);
  });
  std::sort(s.order.begin(), s.order.begin() + max_weights);
  double all = 0.0, kept = 0.0;
  for (arma::uword m = 0; m < count; ++m) all += s.weight[m];
  for (arma::uword m = 0; m < max_weights; ++m) kept += s.weight[s.order[m]];
  const double scale = kept != 0.0 ? all / kept : 1.0;
  for (arma::uword m = 0; m < max_weights; ++m) {
    P.col_indices[at + m] = s.column[s.order[m]];
    P.values[at + m] = scale * s.weight[s.order[m]];
  }
}

}  // namespace

// A C point keeps its value: its row of P is the unit row of its coarse
// unknown. An F point i is interpolated from its strong C points C_i.
// Classical interpolation (Stueben 2001, eq. 7.2, with the modification that
// distributes only couplings of the sign opposite to the diagonal):
//   w_ij = -(a_ij + sum_{k in F_i} a_ik a_kj / sum_{m in C_i} a_km) / (a_ii + sum_{k weak} a_ik),
// F_i its strong F neighbours, whose couplings go to C_i through the row of
// k, or to the diagonal when that row has no coupling into C_i. Direct
// interpolation scales the couplings into C_i to stand for the whole row:
//   w_ij = -(sum_{k != i} a_ik / sum_{m in C_i} a_im) a_ij / a_ii.
// An F point with no strong C point gets a zero row: the smoother alone
// handles it. A row keeps its largest weights (max_weights), scaled to the
// sum of all of them, so that the coarse operators stay sparse (Stueben
// 2001, section 7.2.4).
SparseRows classical_interpolation(const SparseRows& A, const arma::vec& d,
                                   const std::vector<std::uint8_t>& strong,
                                   const std::vector<std::int32_t>& coarse, arma::uword n_coarse,
                                   bool direct) {
  const arma::uword n = A.n_rows;
  SparseRows P;
  P.n_rows = n;
  P.n_cols = n_coarse;
  P.row_ptrs.assign(n + 1, 0);
  for_blocks(n, [&](arma::uword, arma::uword begin, arma::uword end) {
    for (arma::uword i = begin; i < end; ++i) {
      std::uint32_t count = coarse[i] >= 0 ? 1 : 0;
      if (coarse[i] < 0)
        for (arma::uword k = A.row_ptrs[i]; k < A.row_ptrs[i + 1]; ++k)
          count += strong[k] && coarse[A.col_indices[k]] >= 0;
      P.row_ptrs[i + 1] = std::min<std::uint32_t>(count, max_weights);
    }
  });
  prefix_sum(P.row_ptrs);
  reserve_entries(P, "interpolation");
  for_blocks(n, [&](arma::uword, arma::uword begin, arma::uword end) {
    thread_local InterpolationRow s;
    for (arma::uword i = begin; i < end; ++i) {
      const arma::uword at = P.row_ptrs[i];
      if (coarse[i] >= 0) {
        P.col_indices[at] = static_cast<std::uint32_t>(coarse[i]);
        P.values[at] = 1.0;
        continue;
      }
      if (P.row_ptrs[i + 1] == at) continue;
      s.point.clear();
      s.weight.clear();
      s.column.clear();
      const double diagonal = d[i];
      double row_sum = 0.0, coarse_sum = 0.0;
      arma::uword next = 0;
      for (arma::uword k = A.row_ptrs[i]; k < A.row_ptrs[i + 1]; ++k) {
        const arma::uword j = A.col_indices[k];
        if (j == i) continue;
        row_sum += A.values[k];
        if (strong[k] && coarse[j] >= 0) {
          ++next;
          s.point.push_back(static_cast<std::uint32_t>(j));
          s.column.push_back(static_cast<std::uint32_t>(coarse[j]));
          s.weight.push_back(A.values[k]);
          coarse_sum += A.values[k];
        }
      }
      if (direct) {
        const double scale = coarse_sum != 0.0 && diagonal != 0.0 ? -row_sum / (coarse_sum * diagonal) : 0.0;
        for (double& w : s.weight) w *= scale;
        write_row(s, next, P, at);
        continue;
      }
      double lumped = diagonal;
      for (arma::uword k = A.row_ptrs[i]; k < A.row_ptrs[i + 1]; ++k) {
        const arma::uword j = A.col_indices[k];
        if (j == i || (strong[k] && coarse[j] >= 0)) continue;
        if (!strong[k]) {
          lumped += A.values[k];
          continue;
        }
        // a strong F neighbour j: its couplings into C_i of the sign
        // opposite to its diagonal
        const double a_jj = d[j];
        const double into = opposite_couplings(A, a_jj, j, [&](arma::uword c) {
          return s.place(static_cast<std::uint32_t>(c)) >= 0;
        });
        if (into == 0.0) {
          lumped += A.values[k];
          continue;
        }
        for (arma::uword m = A.row_ptrs[j]; m < A.row_ptrs[j + 1]; ++m) {
          const std::uint32_t c = A.col_indices[m];
          const long place = c != j && A.values[m] * a_jj < 0.0 ? s.place(c) : -1;
          if (place >= 0) s.weight[place] += A.values[k] * A.values[m] / into;
        }
      }
      const double scale = lumped != 0.0 ? -1.0 / lumped : 0.0;
      for (double& w : s.weight) w *= scale;
      write_row(s, next, P, at);
    }
  });
  return P;
}

// The same threshold on every level; the coarse map is the numbering of
// the C points. On the first aggressive_levels levels the C points are
// split again over their distance-two graph, and the coarse map marks -2
// the C points of the first splitting that the second made F, so that a
// rebuild on new values forms the same two stages again.
Transfer classical_transfer(const Level& L, const arma::vec& d, const Settings& settings, int level, bool reuse,
                            const SetupClock& clock) {
  const std::vector<std::uint8_t> strong = classical_strength(L.A, settings.strength);
  clock.poll();
  Transfer t;
  // with no strong connection the splitting would find no C point: the
  // level is not coarsened, and that is known before the splitting runs
  if (!reuse && !any_strong(strong)) return t;
  auto split = [&](const SparseRows& M, const std::vector<std::uint8_t>& flags, std::vector<std::int32_t>& c) {
    return settings.splitting == Splitting::sequential
               ? split_coarse_fine(M, flags, c)
               : split_independent_sets(M, flags, settings.splitting == Splitting::hmis, c, clock);
  };
  std::vector<std::int32_t> first;
  arma::uword n_first = 0;
  if (reuse) {
    t.coarse_map = L.coarse_map;
    t.n_coarse = L.P.n_cols;
    if (std::find(t.coarse_map.begin(), t.coarse_map.end(), -2) != t.coarse_map.end()) {
      first.resize(t.coarse_map.size());
      for (arma::uword i = 0; i < first.size(); ++i)
        first[i] = t.coarse_map[i] >= 0 || t.coarse_map[i] == -2 ? static_cast<std::int32_t>(n_first++) : -1;
    }
  } else {
    t.n_coarse = split(L.A, strong, t.coarse_map);
    if (t.n_coarse == 0 || t.n_coarse >= L.A.n_rows) return Transfer();
    if (level < settings.aggressive_levels) {
      clock.poll();
      const SparseRows G = distance_two_graph(L.A, strong, t.coarse_map, t.n_coarse, clock);
      std::vector<std::int32_t> second;
      const arma::uword n_second = split(G, std::vector<std::uint8_t>(G.values.size(), 1), second);
      if (n_second > 0 && n_second < t.n_coarse) {
        first.swap(t.coarse_map);
        n_first = t.n_coarse;
        t.coarse_map.resize(first.size());
        for_blocks(first.size(), [&](arma::uword, arma::uword begin, arma::uword end) {
          for (arma::uword i = begin; i < end; ++i)
            t.coarse_map[i] = first[i] < 0 ? -1 : second[first[i]] >= 0 ? second[first[i]] : -2;
        });
        t.n_coarse = n_second;
      }
    }
  }
  t.split = t.n_coarse;
  clock.poll();
  if (n_first > 0)
    t.P = two_stage_interpolation(L.A, d, strong, first, n_first, t.coarse_map, t.n_coarse, settings.max_weights,
                                  settings.truncation, clock);
  else
    t.P = settings.interpolation == Interpolation::extended
              ? extended_interpolation(L.A, d, strong, t.coarse_map, t.n_coarse, settings.max_weights,
                                       settings.truncation)
              : classical_interpolation(L.A, d, strong, t.coarse_map, t.n_coarse,
                                        settings.interpolation == Interpolation::direct);
  return t;
}

}  // namespace amg
}  // namespace itrovax
