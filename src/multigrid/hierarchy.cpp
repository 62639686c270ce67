// The hierarchy of a multigrid preconditioner: levels coarsened one by one
// until the direct solve of the coarsest is cheap, the Galerkin operator
// P' A P of each, and the memory and complexities it reports.
#include "amg.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <utility>

namespace itrovax {
namespace amg {

namespace {

void require_finite(const SparseRows& A) {
  const double* v = A.values.data();
  const double bad = sum_blocks<1>(A.values.size(), [=](arma::uword begin, arma::uword end, double* s) {
    for (arma::uword k = begin; k < end; ++k)
      if (!std::isfinite(v[k])) s[0] = 1.0;
  })[0];
  if (bad != 0.0) Rcpp::stop("'A' contains NA, NaN or infinite values");
}

}  // namespace

Hierarchy::Hierarchy(SparseRows&& A, const Settings& s, const arma::mat& nullspace, const SetupClock& clock,
                     arma::vec diagonal)
    : settings(s) {
  require_finite(A);
  const arma::uword n = A.n_rows;
  // room for every level up front: a growing vector would copy the levels
  // built so far, matrices and all, since Armadillo's moves may throw
  levels.reserve(static_cast<arma::uword>(settings.max_levels));
  levels.emplace_back();
  const bool scaled = scale_finest(A, std::move(diagonal));
  levels[0].block = settings.block_size;
  // the user's near-nullspace of A is S^{-1} B for S A S; the default one
  // is the constants of the level
  arma::mat B = nullspace;
  if (scaled && !B.is_empty()) B.each_col() /= scale_;
  if (B.is_empty() && settings.block_size > 1) {
    B.zeros(n, settings.block_size);
    for (arma::uword i = 0; i < n; ++i) B(i, i % settings.block_size) = 1.0;
  }
  build(false, B, clock);
  if (scaled) carry_scaling_to_finest(std::move(A));
  narrow_to_single();
}

bool Hierarchy::scale_finest(SparseRows& A, arma::vec d) {
  if (d.n_elem != A.n_rows) d = diagonal_of_rows(A);
  check_positive_diagonal(A, d, 0);  // naming A's own entries, not the scaled ones
  // A constant diagonal d makes 1' S A S 1 / n below equal to 1' A 1 /
  // trace(A) up to rounding, so A is scaled only when 1' A 1 < 0: that sum
  // streams through A's values, where the test below gathers the scale of
  // every column (a cache miss per entry on a random graph).
  const double* dd = d.memptr();
  const double first = d.is_empty() ? 0.0 : d[0];
  const bool constant = sum_blocks<1>(d.n_elem, [=](arma::uword begin, arma::uword end, double* s) {
    for (arma::uword i = begin; i < end; ++i)
      if (dd[i] != first) {
        s[0] = 1.0;
        return;
      }
  })[0] == 0.0;
  if (constant) {
    const auto plain = sum_blocks<1>(A.n_rows, [&](arma::uword begin, arma::uword end, double* s) {
      for (arma::uword i = begin; i < end; ++i) {
        double row = 0.0;
        for (arma::uword k = A.row_ptrs[i]; k < A.row_ptrs[i + 1]; ++k) row += A.values[k];
        s[0] += row;
      }
    });
    if (!(plain[0] < 0.0)) {
      scale_.reset();
      finest_diagonal_ = d;
      levels[0].A = std::move(A);
      return false;
    }
  }
  scale_.set_size(A.n_rows);
  for_blocks(A.n_rows, [&](arma::uword, arma::uword begin, arma::uword end) {
    for (arma::uword i = begin; i < end; ++i) scale_[i] = d[i] != 0.0 ? 1.0 / std::sqrt(std::abs(d[i])) : 1.0;
  });
  // 1' S A S 1, 1' A 1 and trace(A)
  const auto sums = sum_blocks<3>(A.n_rows, [&](arma::uword begin, arma::uword end, double* s) {
    for (arma::uword i = begin; i < end; ++i) {
      double scaled = 0.0, plain = 0.0;
      for (arma::uword k = A.row_ptrs[i]; k < A.row_ptrs[i + 1]; ++k) {
        scaled += A.values[k] * scale_[A.col_indices[k]];
        plain += A.values[k];
      }
      s[0] += scale_[i] * scaled;
      s[1] += plain;
      s[2] += d[i];
    }
  });
  const double q_scaled = sums[0] / std::max(1.0, static_cast<double>(A.n_rows));
  const double q_plain = sums[2] != 0.0 ? sums[1] / sums[2] : 0.0;
  if (!(q_scaled < 0.5 * q_plain)) {
    scale_.reset();
    finest_diagonal_ = d;
    levels[0].A = std::move(A);
    return false;
  }
  SparseRows& S = levels[0].A;
  S.n_rows = A.n_rows;
  S.n_cols = A.n_cols;
  S.row_ptrs = A.row_ptrs;
  S.col_indices = A.col_indices;
  require_memory(static_cast<double>(A.values.size()) * sizeof(double),
                 "the scaled finest level of precond = \"amg\"");
  S.values.resize(A.values.size());
  for_blocks(A.n_rows, [&](arma::uword, arma::uword begin, arma::uword end) {
    for (arma::uword i = begin; i < end; ++i)
      for (arma::uword k = A.row_ptrs[i]; k < A.row_ptrs[i + 1]; ++k)
        S.values[k] = scale_[i] * A.values[k] * scale_[A.col_indices[k]];
  });
  return true;
}

void Hierarchy::carry_scaling_to_finest(SparseRows&& A) {
  Level& L = levels[0];
  L.A = std::move(A);
  L.At = SparseRows();
  if (levels.size() > 1) {
    for_blocks(L.P.n_rows, [&](arma::uword, arma::uword begin, arma::uword end) {
      for (arma::uword i = begin; i < end; ++i)
        for (arma::uword k = L.P.row_ptrs[i]; k < L.P.row_ptrs[i + 1]; ++k) L.P.values[k] *= scale_[i];
    });
    L.restriction.build(L.P, L.split);
  }
  for (arma::vec* w : {&L.smoother.weights, &L.smoother.inverse_diagonal})
    if (!w->is_empty()) *w %= arma::square(scale_);
}

void Hierarchy::update(SparseRows&& rows, const SetupClock& clock) {
  const SparseRows& old = levels[0].A;
  if (rows.n_rows != old.n_rows || rows.row_ptrs != old.row_ptrs || rows.col_indices != old.col_indices)
    Rcpp::stop("'A' must have the sparsity pattern of the matrix the preconditioner was built for");
  require_finite(rows);
  complete_ = false;
  const bool scaled = scale_finest(rows);
  build(true, arma::mat(), clock);
  if (scaled) carry_scaling_to_finest(std::move(rows));
  narrow_to_single();
  complete_ = true;
}

namespace {

// The Galerkin operator P' A P. When `bounded`, a coarse operator must not
// hold more than coarse_growth times the entries of A: past that,
// ProductTooLarge is thrown as soon as the rows formed hold that many.
const double coarse_growth = 2.0;
SparseRows galerkin(const SparseRows& A, const SparseRows& P, const SetupClock& clock, bool bounded) {
  const double entries = static_cast<double>(A.values.size());
  return galerkin_product(A, P, clock, bounded ? coarse_growth * entries : std::numeric_limits<double>::infinity());
}

}  // namespace

// Coarsens level by level until a level is small enough for the direct
// solve, polling for an interrupt between the phases of each level and
// between the passes of its products, so that the longest stretch without
// a poll is one pass of a product. A singular level (a pure Neumann
// problem) is coarsened further, to a size where a dense decomposition is
// cheap. With reuse, the levels and the coarse maps and tentative
// prolongations of the last build are kept.
void Hierarchy::build(bool reuse, arma::mat B, const SetupClock& clock) {
  const arma::uword dense_size = 400;
  arma::uword target = settings.coarse_size;
  reused_levels = 0;
  transposes_ready_ = false;
  for (arma::uword l = 0;; ++l) {
    clock.poll();
    Level& L = levels[l];
    L.At = SparseRows();
    arma::vec d;
    if (l == 0 && finest_diagonal_.n_elem == L.A.n_rows) d = std::move(finest_diagonal_);
    else d = diagonal_of_rows(L.A);
    finest_diagonal_.reset();
    check_positive_diagonal(L.A, d, static_cast<int>(l));
    const arma::uword n = L.A.n_rows;
    const bool last_allowed = l + 1 >= static_cast<arma::uword>(settings.max_levels);
    if (reuse ? l + 1 == levels.size() : (n <= target || last_allowed)) {
      const CoarsestCause cause =
          reuse ? coarsest_cause : n <= target ? CoarsestCause::small_enough : CoarsestCause::max_levels;
      clock.phase("factorising the coarsest level (" + std::to_string(n) + " rows)");
      if (finish_coarsest(l, cause, reuse || n <= dense_size || last_allowed)) break;
      target = dense_size;
    }
    clock.phase("coarsening level " + std::to_string(l + 1) + " (" + std::to_string(n) + " rows)");
    Transfer t = settings.coarsening == Coarsening::classical
                     ? classical_transfer(L, d, settings, static_cast<int>(l), reuse, clock)
                     : aggregation_transfer(L, d, settings, static_cast<int>(l), B, reuse, clock);
    if (t.n_coarse == 0 || static_cast<double>(t.n_coarse) > coarsening_stall * static_cast<double>(n)) {
      L.coarse_map.clear();
      finish_coarsest(l, CoarsestCause::no_coarsening, true);
      break;
    }
    if (reuse) ++reused_levels;
    clock.poll();
    clock.phase("forming the Galerkin product of level " + std::to_string(l + 1));
    SparseRows coarse_A;
    try {
      coarse_A = galerkin(L.A, t.P, clock, !reuse);
    } catch (const ProductTooLarge&) {
      L.coarse_map.clear();
      finish_coarsest(l, CoarsestCause::dense_coarse, true);
      break;
    }
    L.P = std::move(t.P);
    L.split = t.split;
    L.coarse_map = std::move(t.coarse_map);
    L.P_tent = std::move(t.P_tent);
    L.restriction.build(L.P, L.split);
    if (!reuse) {
      levels.emplace_back();
      levels[l + 1].block = t.coarse_block;
      B = std::move(t.B_coarse);
    }
    levels[l + 1].A = std::move(coarse_A);
  }
  clock.phase("setting up the smoothers");
  for (arma::uword l = 0; l < levels.size(); ++l) {
    clock.poll();
    if (l + 1 < levels.size() || coarsest_smoothed)
      levels[l].smoother = setup_smoother(levels[l].A, settings.smoother, static_cast<int>(l));
    else
      levels[l].smoother = SmootherData();
  }
  allocate_vectors();
}

// The direct solve's factors may take up to 4 times the storage of the
// finest level's A, and at least 16 MB; a coarsest level whose factors
// would take more, or that has more rows than coarse_size, is smoothed.
// While coarsening may go on (allow_dense false), a level whose factors
// would hold more than a quarter of the finest level's stored entries is
// coarsened once more instead: the coarse levels of a 3D operator keep
// few rows but couple each to some 60 others, and their LU fills in. On 3D
// Poisson 64^3, 2288 coarse rows with 145 thousand entries had factors of
// 3.3 million entries (1.8 times the finest A) and took 0.11 s of a 0.16 s
// set-up, where one more level of 136 rows costs nearly nothing; the
// coarsest levels of 2D problems of 10^6 unknowns stay well inside (0.08
// to 0.21 of the finest entries).
const double coarse_factor_share = 0.25;

bool Hierarchy::finish_coarsest(arma::uword l, CoarsestCause cause, bool allow_dense) {
  const SparseRows& A = levels[l].A;
  coarsest_cause = cause;
  coarsest_smoothed = A.n_rows > settings.coarse_size;
  if (coarsest_smoothed) {
    coarse.release();
    return true;
  }
  const double budget = std::max(16e6, 4.0 * memory_of(levels[0].A));
  const double entries = allow_dense ? std::numeric_limits<double>::infinity()
                                     : coarse_factor_share * static_cast<double>(levels[0].A.values.size());
  switch (coarse.factorise(A, allow_dense, budget, entries)) {
    case CoarseSolver::Outcome::factorised:
      return true;
    case CoarseSolver::Outcome::singular:
    case CoarseSolver::Outcome::costly:
      return false;
    case CoarseSolver::Outcome::too_large:
      break;
  }
  coarsest_cause = CoarsestCause::too_large;
  coarsest_smoothed = true;
  return true;
}

void Hierarchy::allocate_vectors() {
  for (arma::uword l = 0; l < levels.size(); ++l) {
    Level& L = levels[l];
    const arma::uword n = L.A.n_rows;
    const bool coarsest = l + 1 == levels.size() && !coarsest_smoothed;
    if (l > 0) {
      L.b.zeros(n);
      L.x.zeros(n);
    }
    L.s1.reset();
    L.s2.reset();
    L.e.reset();
    L.w.reset();
    if (!coarsest) L.s1.zeros(n);
    if (!coarsest && settings.smoother == Smoother::chebyshev) L.s2.zeros(n);
    if (l > 0 && !coarsest && settings.cycle == 2) {
      L.e.zeros(n);
      L.w.zeros(n);
    }
  }
}

// The finest level's A counts only when the hierarchy holds a copy: a view
// of the host matrix's slots takes no memory of its own.
double Hierarchy::memory() const {
  double bytes = coarse.memory() - (levels[0].A.borrowed() ? memory_of(levels[0].A) : 0.0);
  for (const Level& L : levels) {
    bytes += memory_of(L.A) + memory_of(L.At) + memory_of(L.P) + L.restriction.memory() + memory_of(L.P_tent);
    bytes += static_cast<double>(L.coarse_map.size()) * sizeof(std::int32_t);
    bytes += sizeof(double) * static_cast<double>(L.smoother.weights.n_elem +
                                                  L.smoother.inverse_diagonal.n_elem + L.b.n_elem +
                                                  L.x.n_elem + L.s1.n_elem + L.s2.n_elem + L.e.n_elem +
                                                  L.w.n_elem);
    const Level::Single& f = L.single;
    bytes += sizeof(float) * static_cast<double>(f.A.size() + f.At.size() + f.P.size() + f.weights.n_elem +
                                                 f.inverse_diagonal.n_elem + f.b.n_elem + f.x.n_elem +
                                                 f.s1.n_elem + f.s2.n_elem + f.e.n_elem + f.w.n_elem);
  }
  return bytes;
}

double Hierarchy::grid_complexity() const {
  double rows = 0.0;
  for (const Level& L : levels) rows += static_cast<double>(L.A.n_rows);
  return rows / std::max(1.0, static_cast<double>(levels[0].A.n_rows));
}

double Hierarchy::operator_complexity() const {
  double entries = 0.0;
  for (const Level& L : levels) entries += static_cast<double>(L.A.col_indices.size());
  return entries / std::max(1.0, static_cast<double>(levels[0].A.col_indices.size()));
}

void Hierarchy::update_values(SparseRows&& rows, const SetupClock& clock) {
  const SparseRows& old = levels[0].A;
  if (rows.n_rows != old.n_rows || rows.row_ptrs != old.row_ptrs || rows.col_indices != old.col_indices)
    Rcpp::stop("'A' must have the sparsity pattern of the matrix the preconditioner was built for");
  require_finite(rows);
  complete_ = false;
  transposes_ready_ = false;
  check_positive_diagonal(rows, diagonal_of_rows(rows), 0);
  widen_prolongations();
  levels[0].A = std::move(rows);
  for (arma::uword l = 0; l + 1 < levels.size(); ++l) {
    clock.poll();
    levels[l].At = SparseRows();
    clock.phase("forming the Galerkin product of level " + std::to_string(l + 1));
    levels[l + 1].A = galerkin(levels[l].A, levels[l].P, clock, false);
  }
  const arma::uword last = levels.size() - 1;
  levels[last].At = SparseRows();
  clock.phase("factorising the coarsest level");
  finish_coarsest(last, coarsest_cause, true);
  clock.phase("setting up the smoothers");
  for (arma::uword l = 0; l < levels.size(); ++l) {
    clock.poll();
    levels[l].smoother = l + 1 < levels.size() || coarsest_smoothed
                             ? setup_smoother(levels[l].A, settings.smoother, static_cast<int>(l))
                             : SmootherData();
  }
  reused_levels = static_cast<double>(last);
  scale_.reset();
  allocate_vectors();
  narrow_to_single();
  complete_ = true;
}

namespace {

template <typename From, typename To>
void narrow_values(const From& in, To& out) {
  out.resize(in.size());
  for_blocks(in.size(), [&](arma::uword, arma::uword begin, arma::uword end) {
    for (arma::uword k = begin; k < end; ++k) out[k] = static_cast<typename To::value_type>(in[k]);
  });
}

template <typename Values>
void release(Values& values) {
  Values().swap(values);
}

arma::fvec narrowed(const arma::vec& v) { return arma::conv_to<arma::fvec>::from(v); }

}  // namespace

// The float copies of the single-precision cycle: every level's P (and
// its restriction) and smoother data, the coarse levels' A; the double
// values they replace are released. The finest A stays in double: it is
// the Krylov method's own matrix, and its rows summed in double keep the
// finest residual as accurate as the float vectors allow. A direct solve
// on one level has nothing to narrow.
void Hierarchy::narrow_to_single() {
  single_ = settings.single && levels.size() > 1;
  for (arma::uword l = 0; l < levels.size(); ++l) {
    Level& L = levels[l];
    if (!single_) {
      L.single = Level::Single();
      continue;
    }
    Level::Single& f = L.single;
    if (l > 0) {
      narrow_values(L.A.values, f.A);
      release(L.A.values);
      f.has_A = true;
    }
    f.At.clear();
    if (l + 1 < levels.size()) {
      if (!L.P.values.empty()) {
        narrow_values(L.P.values, f.P);
        release(L.P.values);
      }
      L.restriction.narrow();
    }
    f.weights = narrowed(L.smoother.weights);
    f.inverse_diagonal = narrowed(L.smoother.inverse_diagonal);
    L.smoother.weights.reset();
    L.smoother.inverse_diagonal.reset();
    // the vectors: all in float, but for the double right-hand side and
    // solution of a coarsest level solved directly
    const bool solved = l + 1 == levels.size() && !coarsest_smoothed;
    for (arma::fvec* v : {&f.b, &f.x}) v->zeros(L.A.n_rows);
    for (arma::vec* v : {&L.b, &L.x}) v->reset();
    if (solved) {
      L.b.zeros(L.A.n_rows);
      L.x.zeros(L.A.n_rows);
    }
    f.s1.zeros(L.s1.n_elem);
    f.s2.zeros(L.s2.n_elem);
    f.e.zeros(L.e.n_elem);
    f.w.zeros(L.w.n_elem);
    for (arma::vec* v : {&L.s1, &L.s2, &L.e, &L.w}) v->reset();
  }
  transposes_ready_ = false;
  for (Level& L : levels) L.At = SparseRows();
}

// Gives P its double values back (the float ones widened) before a rebuild
// that keeps the prolongations: P' A P is then formed with the P that the
// cycle applies.
void Hierarchy::widen_prolongations() {
  if (!single_) return;
  for (arma::uword l = 0; l + 1 < levels.size(); ++l) {
    Level& L = levels[l];
    if (L.single.P.empty()) continue;
    narrow_values(L.single.P, L.P.values);
    release(L.single.P);
  }
}

SparseRows Hierarchy::level_matrix(arma::uword l) const {
  const Level& L = levels[l];
  if (!L.single.has_A) return L.A;
  SparseRows A;
  A.n_rows = L.A.n_rows;
  A.n_cols = L.A.n_cols;
  A.row_ptrs = L.A.row_ptrs;
  A.col_indices = L.A.col_indices;
  narrow_values(L.single.A, A.values);
  return A;
}

}  // namespace amg
}  // namespace itrovax
