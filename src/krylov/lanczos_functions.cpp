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
#include <cstddef>
#include <stdexcept>

// LAPACK's eigensolver of a symmetric tridiagonal matrix (the trailing
// arguments are the lengths of the two character arguments).
extern "C" void dstevr_(const char* jobz, const char* range, const int* n, double* d, double* e, const double* vl,
                        const double* vu, const int* il, const int* iu, const double* abstol, int* m, double* w,
                        double* z, const int* ldz, int* isuppz, double* work, const int* lwork, int* iwork,
                        const int* liwork, int* info, std::size_t jobz_length, std::size_t range_length);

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
    if (split_.inverse != nullptr) {
      multiply(*split_.inverse_transposed, v, t_);
      multiply(A_, t_, q_);
      multiply(*split_.inverse, q_, w);
      return dot_product(v, w);
    }
    if (split_.factors == nullptr) return multiply_dot(A_, v, w);
    split_.factors->solve_right(false, v, t_);
    multiply(A_, t_, q_);
    split_.factors->solve_left(false, q_, w);
    return dot_product(v, w);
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
      Rcpp::stop("the products with 'A' are not finite (step %d of %s)", steps() + 1, run_name().c_str());
    pivot_ = alpha_.empty() ? alpha : alpha - beta_prev * beta_prev / pivot_;
    alpha_.push_back(alpha);
    if (!(pivot_ > 0.0))
      Rcpp::stop("'A' is not positive definite: the Lanczos recurrence met a non-positive curvature "
                 "%g at step %d of %s",
                 pivot_, steps(), run_name().c_str());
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
  // probe n for n > 0; 0 numbers the run for the spectral interval
  std::string run_name() const {
    return probe_ > 0 ? "probe " + std::to_string(probe_) : std::string("the run for the spectral interval");
  }
  SplitOperator<Operator>& B_;
  double norm_;
  arma::vec v_, v_prev_, w_;
  std::vector<double> alpha_, beta_;
  double pivot_ = 0.0;
  int probe_;
};

// The eigenvalues theta and the eigenvectors U of the tridiagonal T_k
// (alpha, and the first k - 1 betas), by LAPACK's dstevr: relatively robust
// representations, O(k^2) for all the pairs where a dense symmetric solver
// takes O(k^3). On runs of several hundred steps, checked every k / 10
// steps, the dense solver cost more than the products with A.
void tridiagonal_eigen(const std::vector<double>& alpha, const std::vector<double>& beta, arma::vec& theta,
                       arma::mat& U) {
  int k = static_cast<int>(alpha.size());
  std::vector<double> d(alpha.begin(), alpha.end()), e(std::max(k, 1), 0.0);
  std::copy(beta.begin(), beta.begin() + std::max(k - 1, 0), e.begin());
  theta.set_size(k);
  U.set_size(k, k);
  std::vector<int> support(2 * std::max(k, 1));
  const char jobz = 'V', range = 'A';
  const double unused = 0.0, abstol = 0.0;
  const int none = 0;
  int found = 0, info = 0, lwork = -1, liwork = -1, iwork_size = 0;
  double work_size = 0.0;
  // a workspace query, then the decomposition
  dstevr_(&jobz, &range, &k, d.data(), e.data(), &unused, &unused, &none, &none, &abstol, &found,
          theta.memptr(), U.memptr(), &k, support.data(), &work_size, &lwork, &iwork_size, &liwork, &info, 1, 1);
  lwork = std::max(static_cast<int>(work_size), 20 * k);
  liwork = std::max(iwork_size, 10 * k);
  std::vector<double> work(lwork);
  std::vector<int> iwork(liwork);
  if (info == 0)
    dstevr_(&jobz, &range, &k, d.data(), e.data(), &unused, &unused, &none, &none, &abstol, &found,
            theta.memptr(), U.memptr(), &k, support.data(), work.data(), &lwork, iwork.data(), &liwork, &info,
            1, 1);
  if (info != 0 || found != k) throw std::runtime_error("the eigenvalues of the Lanczos matrix did not converge");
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
SpectralInterval ritz_interval(const Operator& A, const Split& split, int max_steps, StopControl& stop) {
  SplitOperator<Operator> B(A, split);
  arma::vec z(A.n_rows);
  fill_probe(z, 0, ProbeKind::start, 0);
  Recurrence<Operator> lanczos(B, z, 0);
  double low = R_NaN, high = R_NaN, drop = 0.0;
  bool exact = false;
  SpectralInterval out;
  out.steps = run_checked(lanczos, max_steps, stop, [&](const arma::vec& theta, const arma::mat&, bool more, double) {
    const double now_low = theta.min(), now_high = theta.max();
    drop = std::isnan(low) ? now_low : std::max(low - now_low, 0.0);
    exact = !more;
    const bool settled = exact || (drop <= 1e-2 * now_low && std::abs(now_high - high) <= 1e-2 * now_high);
    low = now_low;
    high = now_high;
    out.settled = settled;
    return settled;
  });
  out.lower = exact ? 0.98 * low : std::max(0.1 * low, std::min(0.98 * low, low - 10.0 * drop));
  out.upper = 1.01 * high;
  return out;
}

template <typename Operator>
void split_product(const Operator& A, const Split& split, const Block& U, Block& Y) {
  const arma::uword k = U.k;
  if (split.inverse != nullptr) {
    Block T(U.n, k), W(U.n, k);
    std::vector<double> unused(k);
    multiply_dot(*split.inverse_transposed, U, T, unused.data());
    multiply_dot(A, T, W, unused.data());
    multiply_dot(*split.inverse, W, Y, unused.data());
    return;
  }
  if (split.factors == nullptr) {
    std::vector<double> unused(k);
    multiply_dot(A, U, Y, unused.data());
    return;
  }
  if (Y.n != U.n || Y.k != k) Y = Block(U.n, k);
  arma::vec u, t, q, y;
  for (arma::uword c = 0; c < k; ++c) {
    u = U.column(c);
    split.factors->solve_right(false, u, t);
    multiply(A, t, q);
    split.factors->solve_left(false, q, y);
    Y.set_column(c, y);
  }
}

namespace {

// One step of the recurrences of a batch, all columns at once, in Paige's
// order. In the first pass column c of U holds u_j = beta_{j-1} v_j (so
// that no sweep normalises it: v_j = s_j u_j), column c of P the previous
// u_{j-1}. The product sweep forms w' = s_j B u_j - beta_{j-1} s_{j-1}
// u_{j-1} into P and u_j' w' (alpha_j = s_j u_j' w'); the orthogonal sweep
// w = w' - alpha_j s_j u_j in place, with its sum of squares. The second
// pass knows alpha and beta from the first, so one product sweep forms
// v_{j+1} = (B v_j - alpha_j v_j - beta_{j-1} v_{j-1}) / beta_j (on_y =
// 1 / beta_j, on_u = alpha_j / beta_j, on_p = beta_{j-1} / beta_j) and adds
// c_j v_j to X: the classical two-pass Lanczos, with five streams of n x k
// a step rather than eight. Each entry of a column is formed from that
// column alone, in the order of a run by itself, so that a column's bits
// never depend on the columns beside it.

// The product sweep for any B: Y = B U first (the block product; with the
// factors of M = L L', the two triangular solves around A, column by
// column), then P = on_y Y - on_u U - on_p P with the dots u'p, and X +=
// on_x U when X is given.
template <typename Operator>
void product_sweep_via(const Operator& A, const Split& split, const Block& U, Block& P, Block& Y, const double* on_y,
                       const double* on_u, const double* on_p, double* dots, Block* X, const double* on_x) {
  const arma::uword k = U.k;
  split_product(A, split, U, Y);
  const double* pu = U.data.data();
  const double* py = Y.data.data();
  double* pp = P.data.data();
  double* px = X == nullptr ? nullptr : X->data.data();
  sum_row_blocks<1>(U.n, k, dots, [=](arma::uword begin, arma::uword end, double* s) {
    for (arma::uword i = begin; i < end; ++i) {
      _Pragma("omp simd") for (arma::uword c = 0; c < k; ++c) {
        const arma::uword at = i * k + c;
        const double w = on_y[c] * py[at] - on_u[c] * pu[at] - on_p[c] * pp[at];
        pp[at] = w;
        s[c] += pu[at] * w;
      }
      if (px != nullptr)
        _Pragma("omp simd") for (arma::uword c = 0; c < k; ++c) px[i * k + c] += on_x[c] * pu[i * k + c];
    }
  });
}

// ... and for a sparse B by rows (unless the factors of M stand around A):
// the product row by row, each row's k sums held locally, fused with the
// update of P.
template <typename Operator>
void product_sweep(const Operator& A, const Split& split, const Block& U, Block& P, Block& Y, const double* on_y,
                   const double* on_u, const double* on_p, double* dots, Block* X, const double* on_x) {
  product_sweep_via(A, split, U, P, Y, on_y, on_u, on_p, dots, X, on_x);
}
void product_sweep(const SparseRows& A, const Split& split, const Block& U, Block& P, Block& Y, const double* on_y,
                   const double* on_u, const double* on_p, double* dots, Block* X, const double* on_x) {
  if (split.factors != nullptr || split.inverse != nullptr)
    return product_sweep_via(A, split, U, P, Y, on_y, on_u, on_p, dots, X, on_x);
  const arma::uword k = U.k;
  const std::uint32_t* rp = A.row_ptrs.data();
  const std::uint32_t* ci = A.col_indices.data();
  const double* a = A.values.data();
  const double* pu = U.data.data();
  double* pp = P.data.data();
  double* px = X == nullptr ? nullptr : X->data.data();
  sum_row_blocks<1>(U.n, k, dots, [=](arma::uword begin, arma::uword end, double* s) {
    double y[max_batch];
    if (k == 1) {
      // one column: the same sums, held in a register rather than memory
      for (arma::uword i = begin; i < end; ++i) {
        double sum = 0.0;
        for (std::uint32_t e = rp[i]; e < rp[i + 1]; ++e) sum += a[e] * pu[ci[e]];
        const double w = on_y[0] * sum - on_u[0] * pu[i] - on_p[0] * pp[i];
        pp[i] = w;
        s[0] += pu[i] * w;
        if (px != nullptr) px[i] += on_x[0] * pu[i];
      }
      return;
    }
    for (arma::uword i = begin; i < end; ++i) {
      std::fill(y, y + k, 0.0);
      for (std::uint32_t e = rp[i]; e < rp[i + 1]; ++e) {
        const double aij = a[e];
        const double* x = pu + static_cast<arma::uword>(ci[e]) * k;
        _Pragma("omp simd") for (arma::uword c = 0; c < k; ++c) y[c] += aij * x[c];
      }
      const double* u = pu + i * k;
      double* p = pp + i * k;
      _Pragma("omp simd") for (arma::uword c = 0; c < k; ++c) {
        const double w = on_y[c] * y[c] - on_u[c] * u[c] - on_p[c] * p[c];
        p[c] = w;
        s[c] += u[c] * w;
      }
      if (px != nullptr) {
        double* x = px + i * k;
        _Pragma("omp simd") for (arma::uword c = 0; c < k; ++c) x[c] += on_x[c] * u[c];
      }
    }
  });
}

// The orthogonal sweep: P -= on_u U with the sums of squares of P.
void orthogonal_sweep(const Block& U, Block& P, const double* on_u, double* sumsq) {
  const arma::uword k = U.k;
  const double* pu = U.data.data();
  double* pp = P.data.data();
  sum_row_blocks<1>(U.n, k, sumsq, [=](arma::uword begin, arma::uword end, double* s) {
    for (arma::uword i = begin; i < end; ++i) {
      const arma::uword row = i * k;
      _Pragma("omp simd") for (arma::uword c = 0; c < k; ++c) {
        const double w = pp[row + c] - on_u[c] * pu[row + c];
        pp[row + c] = w;
        s[c] += w * w;
      }
    }
  });
}

// Keeps the columns `keep` of each block of a batch, in that order.
void keep_columns(const std::vector<arma::uword>& keep, std::initializer_list<Block*> blocks) {
  for (Block* b : blocks)
    if (b->k != keep.size()) *b = b->columns(keep);
}

// Runs body(c) for c in [0, count) on the kernels' threads: the checks of
// the columns of a batch, each on its own column's data, so that the
// thread count only decides who checks which column. The first exception
// is rethrown after the loop.
template <typename Body>
void for_columns(arma::uword count, Body body) {
  const int threads = std::min<int>(thread_count(), static_cast<int>(count));
  std::exception_ptr failure = nullptr;
#pragma omp parallel for schedule(dynamic) num_threads(threads) if (threads > 1)
  for (long long c = 0; c < static_cast<long long>(count); ++c) {
    try {
      body(static_cast<arma::uword>(c));
    } catch (...) {
#pragma omp critical(itrovax_failure)
      if (failure == nullptr) failure = std::current_exception();
    }
  }
  if (failure != nullptr) std::rethrow_exception(failure);
}

// The per-column state of a recurrence in a batch: the scales of U and P,
// the coefficients of T so far, the LDL' pivot of T and the probe's number
// for messages.
struct Column {
  double scale = 0.0, prev_scale = 0.0, pivot = 0.0;
  std::vector<double> alpha, beta;
  int probe = 0;
};

// Step j of the first pass for every column of the batch: the product,
// the pivot check, the orthogonal sweep and beta_j. more[c] is false once
// beta_j vanished for column c (an invariant subspace: T_j is exact).
template <typename Operator>
void batch_step(const Operator& A, const Split& split, Block& U, Block& P, Block& Y, std::vector<Column>& cols,
                std::vector<char>& more) {
  const arma::uword k = U.k;
  std::vector<double> dots(k), on_y(k), on_u(k, 0.0), on_p(k), sumsq(k);
  for (arma::uword c = 0; c < k; ++c) {
    on_y[c] = cols[c].scale;
    on_p[c] = (cols[c].beta.empty() ? 0.0 : cols[c].beta.back()) * cols[c].prev_scale;
  }
  product_sweep(A, split, U, P, Y, on_y.data(), on_u.data(), on_p.data(), dots.data(), nullptr, nullptr);
  for (arma::uword c = 0; c < k; ++c) {
    Column& col = cols[c];
    const double alpha = dots[c] * col.scale;
    const double beta_prev = col.beta.empty() ? 0.0 : col.beta.back();
    if (!std::isfinite(alpha))
      Rcpp::stop("the products with 'A' are not finite (step %d of probe %d)", static_cast<int>(col.alpha.size()) + 1,
                 col.probe);
    col.pivot = col.alpha.empty() ? alpha : alpha - beta_prev * beta_prev / col.pivot;
    col.alpha.push_back(alpha);
    if (!(col.pivot > 0.0))
      Rcpp::stop("'A' is not positive definite: the Lanczos recurrence met a non-positive curvature "
                 "%g at step %d of probe %d",
                 col.pivot, static_cast<int>(col.alpha.size()), col.probe);
    on_u[c] = alpha * col.scale;
  }
  orthogonal_sweep(U, P, on_u.data(), sumsq.data());
  for (arma::uword c = 0; c < k; ++c) {
    Column& col = cols[c];
    const double beta = norm_from_squares(sumsq[c], [&] { return scaled_norm(P.column(c)); });
    more[c] = beta > 1e-14 * std::abs(col.alpha.back());
    col.beta.push_back(beta);
    col.prev_scale = col.scale;
    col.scale = 1.0 / beta;
  }
  std::swap(U, P);
}

// A fresh batch started at the columns of Z: u_1 = z, scale 1 / ||z||.
void start_batch(const Block& Z, const std::vector<int>& probes, Block& U, Block& P, std::vector<Column>& cols) {
  U = Z;
  P = Block(Z.n, Z.k);
  std::vector<double> zz(Z.k);
  self_dots(Z, zz.data());
  cols.assign(Z.k, Column());
  for (arma::uword c = 0; c < Z.k; ++c) {
    cols[c].scale = 1.0 / norm_from_squares(zz[c], [&] { return scaled_norm(Z.column(c)); });
    cols[c].probe = probes[c];
  }
}

}  // namespace

template <typename Operator>
SampleBatch inverse_sqrt_batch(const Operator& A, const Split& split, const Block& Z, const std::vector<int>& probes,
                               int max_steps, double tol, StopControl& stop) {
  const arma::uword count = Z.k;
  SampleBatch out;
  out.x = Block(Z.n, count);
  out.steps.assign(count, 0);
  out.converged.assign(count, 0);
  std::vector<arma::vec> coef(count), previous(count);
  std::vector<std::vector<double>> alphas(count), betas(count);
  std::vector<double> norms(count);
  {
    std::vector<double> zz(count);
    self_dots(Z, zz.data());
    for (arma::uword c = 0; c < count; ++c)
      norms[c] = norm_from_squares(zz[c], [&] { return scaled_norm(Z.column(c)); });
  }
  // the first pass: the coefficients c = ||z|| T_k^{-1/2} e_1 of each column,
  // checked every check_every steps (every k / 10 past 50), all columns at
  // the same steps
  Block U, P, Y;
  std::vector<Column> cols;
  start_batch(Z, probes, U, P, cols);
  std::vector<arma::uword> active(count);
  for (arma::uword c = 0; c < count; ++c) active[c] = c;
  std::vector<char> more(count, 1);
  int next_check = check_every, last_check = 0;
  for (int k = 1; !active.empty(); ++k) {
    if (stop.requested()) Rcpp::stop("interrupted");
    batch_step(A, split, U, P, Y, cols, more);
    bool check = k >= max_steps || k >= next_check;
    for (arma::uword c = 0; c < active.size(); ++c) check = check || !more[c];
    if (!check) continue;
    const double scale = static_cast<double>(check_every) / (k - last_check);
    const bool any_check = k >= next_check || k >= max_steps;
    std::vector<char> done(active.size(), 0);
    for_columns(active.size(), [&](arma::uword c) {
      if (!(any_check || !more[c])) return;
      const arma::uword j = active[c];
      arma::vec theta;
      arma::mat V;
      tridiagonal_eigen(cols[c].alpha, cols[c].beta, theta, V);
      arma::vec now = norms[j] * (V * (V.row(0).t() / arma::sqrt(theta)));
      bool met = !more[c];
      if (!met && !previous[j].is_empty()) {
        arma::vec change = now;
        change.head(previous[j].n_elem) -= previous[j];
        met = scale * arma::norm(change) <= tol * arma::norm(now);
      }
      previous[j] = now;
      if (met || k >= max_steps) {
        coef[j] = std::move(now);
        alphas[j] = cols[c].alpha;
        betas[j] = cols[c].beta;
        out.steps[j] = k;
        out.converged[j] = met;
        done[c] = 1;
      }
    });
    if (any_check) {
      last_check = k;
      next_check = k + std::max(check_every, k / 10);
    }
    std::vector<arma::uword> keep, still;
    for (arma::uword c = 0; c < active.size(); ++c)
      if (!done[c]) {
        keep.push_back(c);
        still.push_back(active[c]);
      }
    if (keep.size() != active.size()) {
      keep_columns(keep, {&U, &P});
      std::vector<Column> kept;
      std::vector<char> kept_more;
      for (const arma::uword c : keep) {
        kept.push_back(std::move(cols[c]));
        kept_more.push_back(more[c]);
      }
      cols.swap(kept);
      more.swap(kept_more);
      active.swap(still);
    }
  }
  // the second pass: the same recurrences again from the coefficients of
  // the first, summing c_j v_j, each column leaving after its own number of
  // steps (the last adds c_K v_K alone)
  U = Z;
  {
    double* pu = U.data.data();
    const double* pn = norms.data();
    for_row_blocks(Z.n, count, [=](arma::uword, arma::uword begin, arma::uword end) {
      for (arma::uword i = begin; i < end; ++i)
        for (arma::uword c = 0; c < count; ++c) pu[i * count + c] /= pn[c];
    });
  }
  P = Block(Z.n, count);
  Block X(Z.n, count);
  active.resize(count);
  for (arma::uword c = 0; c < count; ++c) active[c] = c;
  std::vector<double> on_y, on_u, on_p, on_x, dots;
  for (int j = 0; !active.empty(); ++j) {
    if (stop.requested()) Rcpp::stop("interrupted");
    const arma::uword k = active.size();
    on_y.assign(k, 0.0);
    on_u.assign(k, 0.0);
    on_p.assign(k, 0.0);
    on_x.resize(k);
    dots.resize(k);
    for (arma::uword c = 0; c < k; ++c) {
      const arma::uword i = active[c];
      on_x[c] = coef[i](j);
      if (j + 1 < out.steps[i]) {
        on_y[c] = 1.0 / betas[i][j];
        on_u[c] = alphas[i][j] * on_y[c];
        on_p[c] = j == 0 ? 0.0 : betas[i][j - 1] * on_y[c];
      }
    }
    product_sweep(A, split, U, P, Y, on_y.data(), on_u.data(), on_p.data(), dots.data(), &X, on_x.data());
    std::swap(U, P);
    std::vector<arma::uword> keep, still;
    for (arma::uword c = 0; c < k; ++c) {
      if (out.steps[active[c]] == j + 1) {
        out.x.set_column(active[c], X.column(c));
      } else {
        keep.push_back(c);
        still.push_back(active[c]);
      }
    }
    if (keep.size() != k) {
      keep_columns(keep, {&U, &P, &X});
      active.swap(still);
    }
  }
  to_original(split, out.x);
  return out;
}

void to_original(const Split& split, Block& Y) {
  const arma::uword k = Y.k;
  if (split.inverse != nullptr) {
    Block T(Y.n, k);
    std::vector<double> unused(k);
    multiply_dot(*split.inverse_transposed, Y, T, unused.data());
    Y = std::move(T);
  } else if (split.unscale != nullptr) {
    const double* s = split.unscale->memptr();
    double* py = Y.data.data();
    for_row_blocks(Y.n, k, [=](arma::uword, arma::uword begin, arma::uword end) {
      for (arma::uword i = begin; i < end; ++i)
        for (arma::uword c = 0; c < k; ++c) py[i * k + c] *= s[i];
    });
  } else if (split.factors != nullptr) {
    arma::vec y;
    for (arma::uword c = 0; c < k; ++c) {
      y = Y.column(c);
      to_original(split, y);
      Y.set_column(c, y);
    }
  }
}

void to_original(const Split& split, arma::vec& y) {
  if (split.inverse != nullptr) {
    arma::vec t;
    multiply(*split.inverse_transposed, y, t);
    y = std::move(t);
  } else if (split.unscale != nullptr) {
    y %= *split.unscale;
  } else if (split.factors != nullptr) {
    arma::vec t;
    split.factors->solve_right(false, y, t);
    y = std::move(t);
  }
}

#define ITROVAX_LANCZOS_FUNCTIONS(Operator)                                                               \
  template LanczosProbe log_quadrature<Operator>(const Operator&, const Split&, const arma::vec&, int,    \
                                                 double, double, int, StopControl&);                      \
  template SampleBatch inverse_sqrt_batch<Operator>(const Operator&, const Split&, const Block&,            \
                                                    const std::vector<int>&, int, double, StopControl&);  \
  template SpectralInterval ritz_interval<Operator>(const Operator&, const Split&, int, StopControl&);         \
  template void split_product<Operator>(const Operator&, const Split&, const Block&, Block&);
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
