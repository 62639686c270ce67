// The least-squares methods LSQR and LSMR: min ||b - A x|| (with damp,
// min ||b - A x||^2 + damp^2 ||x||^2) for an m x n A of either shape, with
// a right preconditioner N, x = N y. Both run on the scaled system
// Abar N = [A; damp I] N, whose products the class below forms, so that
// damp is a row block of the operator rather than a term of the
// recurrences, and N may be any column scaling or preconditioner.
#ifndef ITROVAX_LEAST_SQUARES_H
#define ITROVAX_LEAST_SQUARES_H

#include "itrovax.h"

#include <algorithm>

namespace itrovax {

// [A; damp I] N for a dense A or a sparse one by rows with the rows of
// A'. N is diag(scale) when a
// scale is given, M^{-1} of a preconditioner M when one is, else I.
template <typename Operator>
class ScaledSystem {
 public:
  ScaledSystem(const Operator& A, double damp, const arma::vec* scale, Preconditioner* right)
      : A_(A), damp_(damp), scale_(scale), right_(right), m_(A.n_rows),
        n_rows(A.n_rows + (damp > 0.0 ? A.n_cols : 0)), n_cols(A.n_cols) {}

  // u = [A; damp I] N y
  void forward(const arma::vec& y, arma::vec& u) const {
    const arma::vec& z = apply_N(y, z_);
    if (damp_ == 0.0) {
      u.set_size(m_);
      multiply(A_, z, u);
      return;
    }
    multiply(A_, z, Az_);
    u.set_size(n_rows);
    u.head(m_) = Az_;
    u.tail(n_cols) = damp_ * z;
  }
  // v = N' [A' damp I] u
  void backward(const arma::vec& u, arma::vec& v) const {
    if (damp_ == 0.0) {
      multiply_transposed(A_, u, t_);
    } else {
      const arma::vec head(const_cast<double*>(u.memptr()), m_, false, true);
      multiply_transposed(A_, head, t_);
      t_ += damp_ * u.tail(n_cols);
    }
    if (scale_ != nullptr) times_scale(t_, v);
    else if (right_ != nullptr) right_->solve_transposed(t_, v);
    else v = t_;
  }
  // x = N y
  arma::vec solution(const arma::vec& y) const {
    arma::vec z;
    return apply_N(y, z);
  }

 private:
  const arma::vec& apply_N(const arma::vec& y, arma::vec& z) const {
    if (scale_ != nullptr) {
      times_scale(y, z);
      return z;
    }
    if (right_ != nullptr) {
      right_->solve(y, z);
      return z;
    }
    return y;
  }
  void times_scale(const arma::vec& v, arma::vec& z) const {
    check_same_size(v, *scale_, "element-wise multiplication");
    z.set_size(v.n_elem);
    const double* in = v.memptr();
    const double* s = scale_->memptr();
    double* out = z.memptr();
    for_blocks(v.n_elem, [=](arma::uword, arma::uword begin, arma::uword end) {
      for (arma::uword i = begin; i < end; ++i) out[i] = s[i] * in[i];
    });
  }

  const Operator& A_;
  double damp_;
  const arma::vec* scale_;
  Preconditioner* right_;
  arma::uword m_;
  mutable arma::vec z_, Az_, t_;

 public:
  const arma::uword n_rows, n_cols;
};

// What a least-squares solve is given: the right-hand side of the scaled
// system, the tolerances of the three stopping rules of Paige and Saunders
// (atol on ||A'r|| / (||A|| ||r||), btol on ||r|| / ||b|| with atol's
// share of ||A|| ||x|| / ||b||, conlim on the estimate of cond(A)), an
// absolute bound on ||r|| that also counts as consistent, and the limit.
struct LeastSquaresCall {
  const arma::vec& b;
  double atol, btol, conlim, rnorm_bound;
  int maxiter;
};

// How it stopped, with the flag and status of the result list.
const Outcome consistent{0, "converged: consistent"};
const Outcome least_squares{0, "converged: least-squares solution"};
const Outcome ill_conditioned{-1, "ill-conditioned"};
const Outcome nan_residual{1, "NaN residual"};

// A finished least-squares solve: y (x = N y), the iterations, the
// estimates after each, ||r|| / ||b|| and ||A'r|| / (||A|| ||r||) (the
// start first), and the last estimates of ||r||, ||A'r||, ||A|| (Frobenius
// norm of the bidiagonal so far), cond(A), ||y||, and for LSMR the
// backward error ||A'r|| / ||r|| (NaN for LSQR).
struct LeastSquaresResult {
  arma::vec y;
  int iter;
  std::vector<double> residuals, normal_residuals;
  Outcome outcome;
  double rnorm, arnorm, anorm, acond, ynorm, backward_error;
};

// The rule that a step's estimates meet, in Paige and Saunders' order of
// precedence (consistent before least squares before ill-conditioned), and
// each also at the level of rounding, where the tolerance is below it;
// nullptr when none is met.
inline const Outcome* stopping_rule(const LeastSquaresCall& call, double rnorm, double arnorm,
                                    double anorm, double acond, double ynorm, double bnorm) {
  const double test1 = rnorm / bnorm;
  const double test2 = arnorm / (anorm * rnorm);
  const double test3 = 1.0 / acond;
  const double t1 = test1 / (1.0 + anorm * ynorm / bnorm);
  const double rtol = call.btol + call.atol * anorm * ynorm / bnorm;
  if (test1 <= rtol || 1.0 + t1 <= 1.0 || rnorm <= call.rnorm_bound) return &consistent;
  if (test2 <= call.atol || 1.0 + test2 <= 1.0) return &least_squares;
  if (test3 <= 1.0 / call.conlim || 1.0 + test3 <= 1.0) return &ill_conditioned;
  return nullptr;
}

// The estimates of a step: its ||r|| / ||b|| and ||A'r|| / (||A|| ||r||)
// into the histories, the smaller of the two (the measure that falls to
// the tolerance under either rule) to the stop controller, and the rule
// they meet.
inline const Outcome* record_step(LeastSquaresResult& out, const LeastSquaresCall& call, StopControl& stop,
                                  double rnorm, double arnorm, double anorm, double acond, double ynorm,
                                  double bnorm) {
  const double test2 = arnorm / (anorm * rnorm);
  out.residuals.push_back(rnorm / bnorm);
  out.normal_residuals.push_back(test2);
  stop.observe(std::min(rnorm / bnorm, test2));
  return stopping_rule(call, rnorm, arnorm, anorm, acond, ynorm, bnorm);
}

// The result of a solve that ended with y, the outcome and the last estimates.
inline LeastSquaresResult& finished(LeastSquaresResult& out, const arma::vec& y, const Outcome& outcome,
                                    double rnorm, double arnorm, double anorm, double acond, double ynorm) {
  out.y = y;
  out.outcome = outcome;
  out.rnorm = rnorm;
  out.arnorm = arnorm;
  out.anorm = anorm;
  out.acond = acond;
  out.ynorm = ynorm;
  return out;
}

// The Golub-Kahan step of both methods: u = w - alpha u, returning ||u||.
inline double bidiagonal_step(arma::vec& u, const arma::vec& w, double alpha) {
  check_same_size(u, w, "subtraction");
  double* pu = u.memptr();
  const double* pw = w.memptr();
  const double sumsq = sum_blocks<1>(u.n_elem, [=](arma::uword begin, arma::uword end, double* s) {
    double ss = 0.0;
    for (arma::uword i = begin; i < end; ++i) {
      pu[i] = pw[i] - alpha * pu[i];
      ss += pu[i] * pu[i];
    }
    s[0] = ss;
  })[0];
  return norm_from_squares(sumsq, u);
}

inline void scale_by(arma::vec& u, double c) {
  double* pu = u.memptr();
  for_blocks(u.n_elem, [=](arma::uword, arma::uword begin, arma::uword end) {
    for (arma::uword i = begin; i < end; ++i) pu[i] *= c;
  });
}

template <typename System>
LeastSquaresResult krylov_lsqr(const System& A, const LeastSquaresCall& call, StopControl& stop);
template <typename System>
LeastSquaresResult krylov_lsmr(const System& A, const LeastSquaresCall& call, StopControl& stop);

}  // namespace itrovax

#endif
