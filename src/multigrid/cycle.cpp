// The multigrid cycle (Briggs, Henson and McCormick, A Multigrid Tutorial,
// 2000): on each level, pre-smoothing from a zero start, restriction of the
// residual by P', the coarse correction by the next level (twice in a
// W-cycle), prolongation by P, post-smoothing; the coarsest level is solved
// directly. One cycle is one application of M^{-1}.
//
// The transposed application M^{-T} is the same cycle on the transposed
// operators: with error propagation E = S_post (I - P A_c^{-1} R A) S_pre,
// E' on A' is S~_pre (I - R' A_c^{-T} P' A') S~_post, where S~ sweeps with
// W' on A'. Restricting by P' = R and prolonging by R' = P, with the
// Gauss-Seidel sweeps on A' forward before and backward after, and with the
// counts of pre- and post-sweeps exchanged, that is the cycle of the
// hierarchy of A_l'.
//
// In single precision (Settings::single) the cycle runs on float vectors
// with the coarse levels' operators, the prolongations and the smoothers'
// data in float, while the Krylov method around it stays in double: the
// right-hand side is rounded to float on entry, the correction widened to
// double on exit. The finest level's A keeps its double values (its rows
// are summed in double), and the coarsest level's direct solve runs in
// double on the widened restriction.
#include "cycle_views.h"

namespace itrovax {
namespace amg {

namespace {

template <typename V>
struct LevelVectors;
template <>
struct LevelVectors<double> : LevelData<double> {
  static arma::vec& b(const Level& L) { return L.b; }
  static arma::vec& x(const Level& L) { return L.x; }
  static arma::vec& s1(const Level& L) { return L.s1; }
  static arma::vec& s2(const Level& L) { return L.s2; }
  static arma::vec& e(const Level& L) { return L.e; }
  static arma::vec& w(const Level& L) { return L.w; }
};
template <>
struct LevelVectors<float> : LevelData<float> {
  static arma::fvec& b(const Level& L) { return L.single.b; }
  static arma::fvec& x(const Level& L) { return L.single.x; }
  static arma::fvec& s1(const Level& L) { return L.single.s1; }
  static arma::fvec& s2(const Level& L) { return L.single.s2; }
  static arma::fvec& e(const Level& L) { return L.single.e; }
  static arma::fvec& w(const Level& L) { return L.single.w; }
};

// out = x in the precision of out, entry by entry
template <typename To, typename From>
void convert(const arma::Col<From>& x, arma::Col<To>& out) {
  out.set_size(x.n_elem);
  const From* in = x.memptr();
  To* o = out.memptr();
  for_blocks(x.n_elem, [=](arma::uword, arma::uword begin, arma::uword end) {
    for (arma::uword i = begin; i < end; ++i) o[i] = static_cast<To>(in[i]);
  });
}

// The coarsest level's direct solve, in double.
void coarse_solve(const CoarseSolver& coarse, const Level&, const arma::vec& b, arma::vec& x, bool transposed) {
  coarse.solve(b, x, transposed);
}
void coarse_solve(const CoarseSolver& coarse, const Level& L, const arma::fvec& b, arma::fvec& x,
                  bool transposed) {
  convert(b, L.b);
  coarse.solve(L.b, L.x, transposed);
  convert(L.x, x);
}

}  // namespace

void Hierarchy::apply(const arma::vec& b, arma::vec& x, bool transposed) { run(b, x, transposed, nullptr); }

double Hierarchy::apply_dot(const arma::vec& b, arma::vec& x) {
  dots_.resize(block_count(b.n_elem));
  if (!run(b, x, false, dots_.data())) return dot_product(b, x);
  double total = 0.0;
  for (const double d : dots_) total += d;
  return total;
}

bool Hierarchy::run(const arma::vec& b, arma::vec& x, bool transposed, double* dots) {
  if (!complete_)
    Rcpp::stop("precond = \"amg\": its last update() did not finish; update it again, or build it "
               "again with preconditioner()");
  if (b.n_elem != levels[0].A.n_rows)
    Rcpp::stop("precond = \"amg\" was built for %.0f unknowns, not %.0f",
               static_cast<double>(levels[0].A.n_rows), static_cast<double>(b.n_elem));
  if (transposed && !transposes_ready_) {
    for (arma::uword l = 0; l + 1 < levels.size() || (coarsest_smoothed && l < levels.size()); ++l) {
      Level& L = levels[l];
      if (!L.single.has_A) {
        L.At = transpose_rows(L.A);
        continue;
      }
      // the float values of A' from a double A widened for the transpose
      SparseRows At = transpose_rows(level_matrix(l));
      L.single.At.resize(At.values.size());
      for_blocks(At.values.size(), [&](arma::uword, arma::uword begin, arma::uword end) {
        for (arma::uword k = begin; k < end; ++k) L.single.At[k] = static_cast<float>(At.values[k]);
      });
      decltype(At.values)().swap(At.values);
      L.At = std::move(At);
    }
    transposes_ready_ = true;
  }
  if (levels.size() == 1 && !scale_.is_empty()) {
    // a direct solve of S A S: x = S (S A S)^{-1} S b
    const Level& L = levels[0];
    L.s1 = b % scale_;
    coarse.solve(L.s1, x, transposed);
    x %= scale_;
    return false;
  }
  if (!single_) return cycle(0, b, x, transposed, dots);
  const Level& L = levels[0];
  convert(b, L.single.b);
  cycle(0, L.single.b, L.single.x, transposed);
  // z widened to double, with b'z while each block is in cache
  x.set_size(b.n_elem);
  const float* in = L.single.x.memptr();
  const double* bp = b.memptr();
  double* out = x.memptr();
  for_blocks(b.n_elem, [=](arma::uword blk, arma::uword begin, arma::uword end) {
    for (arma::uword i = begin; i < end; ++i) out[i] = static_cast<double>(in[i]);
    if (dots != nullptr) dots[blk] = dot_range(bp, out, begin, end);
  });
  return dots != nullptr;
}

template <typename V>
bool Hierarchy::cycle(arma::uword l, const arma::Col<V>& b, arma::Col<V>& x, bool transposed,
                      double* dots) const {
  using Vectors = LevelVectors<V>;
  const is_single<V> single;
  const Level& L = levels[l];
  if (l + 1 == levels.size() && coarsest_smoothed) {
    with_operator(L, transposed, single, [&](const auto& A) {
      for (int sweep = 0; sweep < 2 * coarsest_sweeps; ++sweep)
        smooth(A, settings.smoother, Vectors::smoother(L), settings.degree, sweep >= coarsest_sweeps, b, x,
               sweep == 0, Vectors::s1(L), Vectors::s2(L));
    });
    return false;
  }
  if (l + 1 == levels.size()) {
    coarse_solve(coarse, L, b, x, transposed);
    return false;
  }
  const Level& C = levels[l + 1];
  const Smoother kind = settings.smoother;
  const int pre = transposed ? settings.post : settings.pre;
  const int post = transposed ? settings.pre : settings.post;
  const SmootherView<V> smoother = Vectors::smoother(L);
  const auto P = Vectors::P(L);
  with_operator(L, transposed, single, [&](const auto& A) {
    presmooth_and_restrict(A, kind, smoother, settings.degree, pre, b, x, Vectors::s1(L), Vectors::s2(L), P,
                           L.restriction, Vectors::b(C));
  });
  cycle(l + 1, Vectors::b(C), Vectors::x(C), transposed);
  if (settings.cycle == 2 && l + 2 < levels.size()) {
    with_operator(C, transposed, single,
                     [&](const auto& Ac) { residual_of(Ac, Vectors::b(C), Vectors::x(C), Vectors::w(C)); });
    cycle(l + 1, Vectors::w(C), Vectors::e(C), transposed);
    Vectors::x(C) += Vectors::e(C);
  }
  bool summed = false;
  with_operator(L, transposed, single, [&](const auto& A) {
    summed = postsmooth(A, kind, smoother, settings.degree, post, P, Vectors::x(C), b, x, Vectors::s1(L),
                        Vectors::s2(L), dots);
  });
  return summed;
}

}  // namespace amg
}  // namespace itrovax
