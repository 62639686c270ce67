// The vector kernels of the Lanczos process that MINRES and MINRES-QLP
// share: the fused updates of the three-term recurrence and of a diagonal
// preconditioner's solve, each one threaded sweep whose sums go through the
// fixed blocks of sum_blocks.
#ifndef ITROVAX_MINRES_H
#define ITROVAX_MINRES_H

#include "itrovax.h"

#include <utility>

namespace itrovax {
namespace minres_kernels {

// y -= a r1 and returns v'y, in one sweep: the first half of the Lanczos
// step, whose second half y -= (v'y / beta) r2 needs that product.
inline double subtract_dot(arma::vec& y, double a, const arma::vec& r1, const arma::vec& v) {
  check_same_size(y, r1, "subtraction");
  check_dot_size(y, v);
  double* py = y.memptr();
  const double* pr = r1.memptr();
  const double* pv = v.memptr();
  return sum_blocks<1>(y.n_elem, [=](arma::uword begin, arma::uword end, double* s) {
    double sum = 0.0;
    for (arma::uword i = begin; i < end; ++i) {
      py[i] -= a * pr[i];
      sum += pv[i] * py[i];
    }
    s[0] = sum;
  })[0];
}

// z = M^{-1} v entry by entry for a fused M (F: z = v for M = I, z = dinv v
// for a diagonal M), returning v'z.
template <Fusion F>
double times_dot(const arma::vec& v, const arma::vec& dinv, arma::vec& z) {
  if (F == Fusion::diagonal) check_same_size(v, dinv, "element-wise multiplication");
  z.set_size(v.n_elem);
  const double* pv = v.memptr();
  const double* pd = dinv.memptr();
  double* pz = z.memptr();
  return sum_blocks<1>(v.n_elem, [=](arma::uword begin, arma::uword end, double* s) {
    double sum = 0.0;
    for (arma::uword i = begin; i < end; ++i) {
      pz[i] = fused_solve<F>(pv[i], pd, i);
      sum += pv[i] * pz[i];
    }
    s[0] = sum;
  })[0];
}

// v = y / d, threaded.
inline void divided(const arma::vec& y, double d, arma::vec& v) {
  check_same_size(v, y, "multiplication");
  const double* py = y.memptr();
  double* pv = v.memptr();
  for_blocks(y.n_elem, [=](arma::uword, arma::uword begin, arma::uword end) {
    for (arma::uword i = begin; i < end; ++i) pv[i] = py[i] / d;
  });
}

// The new direction w = (v - oldeps w1 - delta w2) / gamma from the two
// before it, written into out (the buffer of the oldest, no longer
// needed), and x += phi w, in one sweep.
inline void direction_and_step(arma::vec& out, const arma::vec& w1, const arma::vec& w2, const arma::vec& v,
                        arma::vec& x, double oldeps, double delta, double gamma, double phi) {
  check_same_size(w1, v, "subtraction");
  check_same_size(x, v, "addition");
  double* po = out.memptr();
  const double* pw1 = w1.memptr();
  const double* pw2 = w2.memptr();
  const double* pv = v.memptr();
  double* px = x.memptr();
  for_blocks(x.n_elem, [=](arma::uword, arma::uword begin, arma::uword end) {
    for (arma::uword i = begin; i < end; ++i) {
      po[i] = (pv[i] - oldeps * pw1[i] - delta * pw2[i]) / gamma;
      px[i] += phi * po[i];
    }
  });
}

// One step of the Lanczos process on A with the vectors of the last two
// (r1, r2) and y = M^{-1} r2: v = y / beta, then y = A v - (beta / oldb) r1
// - (alfa / beta) r2 (ratio = beta / oldb, 0 in the first step) with alfa =
// v' A v, returned. r1 and r2 then hold the old r2 and the new y, without a
// copy, and y's buffer is free for the next M^{-1} r2.
template <typename Operator>
double lanczos_step(const Operator& A, arma::vec& y, arma::vec& v, arma::vec& r1, arma::vec& r2,
                    double beta, double ratio) {
  divided(y, beta, v);
  multiply(A, v, y);
  const double alfa = subtract_dot(y, ratio, r1, v);
  axpy(y, alfa / beta, r2);
  std::swap(r1, r2);
  std::swap(r2, y);
  return alfa;
}

// z = M^{-1} r and r'z, fused into one sweep for M = I or a diagonal M.
class SolveDot {
 public:
  explicit SolveDot(Preconditioner& M) : M_(M) {
    M_.prepare();
    dinv_ = M_.inverse_diagonal();
  }
  double operator()(const arma::vec& r, arma::vec& z) const {
    if (M_.is_identity(r.n_elem)) return times_dot<Fusion::unit>(r, r, z);
    return dinv_ != nullptr ? times_dot<Fusion::diagonal>(r, *dinv_, z) : M_.solve_dot(r, z);
  }

 private:
  Preconditioner& M_;
  const arma::vec* dinv_;
};

// The start of the Lanczos process: x0, r1 = b - A x0 and y = M^{-1} r1,
// ||b|| in the M^{-1}-norm (the scale of the measure; ||b|| itself where
// that is 0) and beta1 = ||r0|| in the M^{-1}-norm; definite is false when
// M was found indefinite on b or r0.
struct LanczosStart {
  arma::vec x, r1, y;
  double bnorm, beta1;
  bool definite;
};

const Outcome indefinite_precond{-2, "breakdown: the preconditioner is not positive definite"};

// The result of a start whose M is indefinite: x0, with ||r0|| / ||b||.
inline KrylovResult indefinite_start(const LanczosStart& start, const KrylovCall& call, History& errors) {
  errors.store(0, norm_2(start.r1) / call.b_norm);
  return {start.x, 0, errors, indefinite_precond, 0, 0};
}

template <typename Operator>
LanczosStart lanczos_start(const Operator& A, const KrylovCall& call, const SolveDot& solve_dot) {
  const arma::uword n = A.n_cols;
  LanczosStart out;
  out.x = start_vector(A, call, n);
  out.r1 = residual(A, call.b, out.x);
  out.y.zeros(n);
  const double bm2 = solve_dot(call.b, out.y);
  out.bnorm = (bm2 > 0.0) ? std::sqrt(bm2) : call.b_norm;
  const double beta1_2 = solve_dot(out.r1, out.y);
  out.definite = beta1_2 >= 0.0 && bm2 >= 0.0;
  out.beta1 = out.definite ? std::sqrt(beta1_2) : 0.0;
  return out;
}

}  // namespace minres_kernels
}  // namespace itrovax

#endif
