// Stochastic Lanczos quadrature (Ubaru, Chen and Saad, SIAM J. Matrix Anal.
// Appl. 38, 2017) and the Lanczos approximation of B^{-1/2} z (Chow and
// Saad, SIAM J. Sci. Comput. 36, 2014), on B = S^{-1} A S^{-T}. For a unit
// start v_1 = z / ||z||, k steps give B V_k = V_k T_k + beta_k v_{k+1} e_k',
// and f(B) z is approximated by ||z|| V_k f(T_k) e_1; z' f(B) z by the Gauss
// rule ||z||^2 e_1' f(T_k) e_1 = ||z||^2 sum_i u_{1i}^2 f(theta_i). T_k of a
// positive definite B is positive definite, so each step checks the pivot
// d_j = alpha_j - beta_{j-1}^2 / d_{j-1} of its LDL' factorisation (the
// curvature that CG would meet): a pivot that is not positive proves A is
// not positive definite, and is an error rather than the log of a negative
// number.
#include "statistics.h"

#include <cmath>

namespace itrovax {

namespace {

// splitmix64's finaliser: a bijection of 64-bit words whose output bits
// each depend on every input bit.
inline std::uint64_t mix(std::uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}
// a uniform draw in (0, 1) from the top 53 bits of a hash
inline double uniform_of(std::uint64_t h) { return (static_cast<double>(h >> 11) + 0.5) * 0x1.0p-53; }

const int check_every = 5;

// B v = S^{-1} A S^{-T} v into w, returning v'w.
template <typename Operator>
class SplitOperator {
 public:
  SplitOperator(const Operator& A, const Split& split) : A_(A), split_(split), t_(A.n_rows), q_(A.n_rows) {}

  double apply(const arma::vec& v, arma::vec& w) {
    w.set_size(v.n_elem);
    if (split_.factors == nullptr) return multiply_dot(A_, v, w);
    split_.factors->solve_right(false, v, t_);
    multiply(A_, t_, q_);
    split_.factors->solve_left(false, q_, w);
    return dot_product(v, w);
  }

  // x = S^{-T} y in place: the map from B's coordinates back to A's.
  void unsplit(arma::vec& y) {
    if (split_.unscale != nullptr) {
      const double* s = split_.unscale->memptr();
      double* py = y.memptr();
      for_blocks(y.n_elem, [=](arma::uword, arma::uword begin, arma::uword end) {
        for (arma::uword i = begin; i < end; ++i) py[i] *= s[i];
      });
    } else if (split_.factors != nullptr) {
      split_.factors->solve_right(false, y, t_);
      y = t_;
    }
  }

 private:
  const Operator& A_;
  Split split_;
  arma::vec t_, q_;
};

// The three-term recurrence without reorthogonalisation: v holds v_j, and
// step() forms alpha_j = v_j' B v_j, beta_j = ||B v_j - alpha_j v_j -
// beta_{j-1} v_{j-1}|| and moves on to v_{j+1}. The pivots of T are checked
// as they come.
template <typename Operator>
class Recurrence {
 public:
  Recurrence(SplitOperator<Operator>& B, const arma::vec& z, int probe)
      : B_(B), norm_(norm_2(z)), v_(z / norm_2(z)), v_prev_(z.n_elem, arma::fill::zeros), probe_(probe) {}

  double norm() const { return norm_; }
  const arma::vec& v() const { return v_; }
  const std::vector<double>& alpha() const { return alpha_; }
  const std::vector<double>& beta() const { return beta_; }

  // One step; false when beta_j vanishes (an invariant subspace: T_j is
  // exact for z and the run is complete).
  bool step() {
    const double alpha = B_.apply(v_, w_);
    const double beta_prev = beta_.empty() ? 0.0 : beta_.back();
    if (!std::isfinite(alpha))
      Rcpp::stop("the products with 'A' are not finite (step %d of probe %d)", steps() + 1, probe_);
    pivot_ = alpha_.empty() ? alpha : alpha - beta_prev * beta_prev / pivot_;
    alpha_.push_back(alpha);
    if (!(pivot_ > 0.0))
      Rcpp::stop("'A' is not positive definite: the Lanczos recurrence met a non-positive curvature "
                 "%g at step %d of probe %d",
                 pivot_, steps(), probe_);
    double* pw = w_.memptr();
    const double* pv = v_.memptr();
    const double* pp = v_prev_.memptr();
    const double sumsq = sum_blocks<1>(w_.n_elem, [=](arma::uword begin, arma::uword end, double* s) {
      double acc = 0.0;
      for (arma::uword i = begin; i < end; ++i) {
        pw[i] -= alpha * pv[i] + beta_prev * pp[i];
        acc += pw[i] * pw[i];
      }
      s[0] = acc;
    })[0];
    const double beta = norm_from_squares(sumsq, w_);
    if (!(beta > 1e-14 * std::abs(alpha))) return false;
    beta_.push_back(beta);
    std::swap(v_prev_, v_);
    const double inv = 1.0 / beta;
    double* pnext = v_.memptr();
    for_blocks(w_.n_elem, [=](arma::uword, arma::uword begin, arma::uword end) {
      for (arma::uword i = begin; i < end; ++i) pnext[i] = pw[i] * inv;
    });
    return true;
  }
  int steps() const { return static_cast<int>(alpha_.size()); }

 private:
  SplitOperator<Operator>& B_;
  double norm_;
  arma::vec v_, v_prev_, w_;
  std::vector<double> alpha_, beta_;
  double pivot_ = 0.0;
  int probe_;
};

// The eigenvalues theta and the eigenvectors U of the tridiagonal T_k
// (alpha, and the first k - 1 betas).
void tridiagonal_eigen(const std::vector<double>& alpha, const std::vector<double>& beta, arma::vec& theta,
                       arma::mat& U) {
  const arma::uword k = alpha.size();
  arma::mat T(k, k, arma::fill::zeros);
  for (arma::uword j = 0; j < k; ++j) {
    T(j, j) = alpha[j];
    if (j + 1 < k) T(j, j + 1) = T(j + 1, j) = beta[j];
  }
  if (!arma::eig_sym(theta, U, T)) Rcpp::stop("the eigenvalues of the Lanczos matrix did not converge");
}

// Steps the recurrence until met(theta, U, more, scale) says the function
// of T_k has settled, or until max_steps; returns the steps taken. met is
// called every check_every steps (less often on long runs) and at the last
// step, with more: whether the recurrence could go on, and scale:
// check_every over the steps since the last check, so that a test on the
// change since then judges the change over check_every steps.
template <typename Operator, typename Met>
int run_checked(Recurrence<Operator>& lanczos, int max_steps, StopControl& stop, Met met) {
  arma::vec theta;
  arma::mat U;
  int next_check = check_every, last_check = 0;
  for (;;) {
    if (stop.requested()) Rcpp::stop("interrupted");
    const bool more = lanczos.step();
    const int k = lanczos.steps();
    const bool last = !more || k >= max_steps;
    bool settled = false;
    if (last || k >= next_check) {
      tridiagonal_eigen(lanczos.alpha(), lanczos.beta(), theta, U);
      settled = met(theta, U, more, static_cast<double>(check_every) / (k - last_check));
      last_check = k;
      // each check costs O(k^3): past 50 steps they come every k / 10 steps,
      // so that they stay a small part of the run
      next_check = k + std::max(check_every, k / 10);
    }
    if (last || settled) return k;
  }
}

}  // namespace

void fill_probe(arma::vec& z, std::uint64_t seed, ProbeKind kind, std::uint64_t probe) {
  const std::uint64_t key = mix(mix(mix(seed) ^ static_cast<std::uint64_t>(kind)) + probe);
  double* out = z.memptr();
  const bool signs = kind == ProbeKind::rademacher;
  for_blocks(z.n_elem, [=](arma::uword, arma::uword begin, arma::uword end) {
    for (arma::uword i = begin; i < end; ++i) {
      const std::uint64_t h = mix(key + 2 * static_cast<std::uint64_t>(i));
      if (signs) {
        out[i] = (h >> 63) ? 1.0 : -1.0;
      } else {
        const double u1 = uniform_of(h), u2 = uniform_of(mix(key + 2 * static_cast<std::uint64_t>(i) + 1));
        out[i] = std::sqrt(-2.0 * std::log(u1)) * std::cos(6.283185307179586 * u2);
      }
    }
  });
}

template <typename Operator>
LanczosProbe log_quadrature(const Operator& A, const Split& split, const arma::vec& z, int max_steps,
                            double relative, double offset, int probe, StopControl& stop) {
  SplitOperator<Operator> B(A, split);
  Recurrence<Operator> lanczos(B, z, probe);
  LanczosProbe out;
  const double norm2 = lanczos.norm() * lanczos.norm();
  double previous = R_NaN;
  out.steps = run_checked(lanczos, max_steps, stop, [&](const arma::vec& theta, const arma::mat& U, bool more,
                                                         double scale) {
    const arma::vec u = U.row(0).t();
    out.value = norm2 * arma::dot(u % u, arma::log(theta));
    out.converged = !more || scale * std::abs(out.value - previous) <= relative * std::abs(offset + out.value);
    previous = out.value;
    return out.converged;
  });
  return out;
}

template <typename Operator>
LanczosProbe inverse_sqrt(const Operator& A, const Split& split, const arma::vec& z, int max_steps,
                          double tol, int probe, StopControl& stop) {
  SplitOperator<Operator> B(A, split);
  LanczosProbe out;
  arma::vec c, previous;
  {
    Recurrence<Operator> lanczos(B, z, probe);
    out.steps = run_checked(lanczos, max_steps, stop, [&](const arma::vec& theta, const arma::mat& U, bool more,
                                                           double scale) {
      // ||z|| T_k^{-1/2} e_1
      c = lanczos.norm() * (U * (U.row(0).t() / arma::sqrt(theta)));
      if (!more) {
        out.converged = true;
      } else if (!previous.is_empty()) {
        arma::vec change = c;
        change.head(previous.n_elem) -= previous;
        out.converged = scale * arma::norm(change) <= tol * arma::norm(c);
      }
      previous = c;
      return out.converged;
    });
  }
  // the second pass: the same recurrence again, summing c_j v_j
  Recurrence<Operator> lanczos(B, z, probe);
  out.x.zeros(z.n_elem);
  for (int j = 0; j < out.steps; ++j) {
    if (stop.requested()) Rcpp::stop("interrupted");
    axpy(out.x, -c(j), lanczos.v());
    if (j + 1 < out.steps) lanczos.step();
  }
  B.unsplit(out.x);
  return out;
}

#define ITROVAX_LANCZOS_FUNCTIONS(Operator)                                                               \
  template LanczosProbe log_quadrature<Operator>(const Operator&, const Split&, const arma::vec&, int,    \
                                                 double, double, int, StopControl&);                      \
  template LanczosProbe inverse_sqrt<Operator>(const Operator&, const Split&, const arma::vec&, int, double, \
                                               int, StopControl&);
ITROVAX_LANCZOS_FUNCTIONS(arma::mat)
ITROVAX_LANCZOS_FUNCTIONS(SparseRows)
ITROVAX_LANCZOS_FUNCTIONS(FunctionOperator)
#undef ITROVAX_LANCZOS_FUNCTIONS

std::vector<int> distance_colouring(const SparseRows& A, int k) {
  const arma::uword n = A.n_rows;
  std::vector<int> colour(n, -1);
  // seen[j] == i + 1: row j was reached from row i; taken[c] == i + 1:
  // colour c is used within distance k of row i
  std::vector<arma::uword> seen(n, 0), taken;
  std::vector<std::uint32_t> frontier, next;
  for (arma::uword i = 0; i < n; ++i) {
    const arma::uword mark = i + 1;
    frontier.assign(1, static_cast<std::uint32_t>(i));
    seen[i] = mark;
    for (int depth = 0; depth < k && !frontier.empty(); ++depth) {
      next.clear();
      for (const std::uint32_t r : frontier)
        for (std::uint32_t p = A.row_ptrs[r]; p < A.row_ptrs[r + 1]; ++p) {
          const std::uint32_t j = A.col_indices[p];
          if (seen[j] == mark || A.values[p] == 0.0) continue;
          seen[j] = mark;
          next.push_back(j);
          if (colour[j] >= 0) {
            if (static_cast<arma::uword>(colour[j]) >= taken.size()) taken.resize(colour[j] + 1, 0);
            taken[colour[j]] = mark;
          }
        }
      std::swap(frontier, next);
    }
    int c = 0;
    while (static_cast<arma::uword>(c) < taken.size() && taken[c] == mark) ++c;
    colour[i] = c;
  }
  return colour;
}

}  // namespace itrovax
