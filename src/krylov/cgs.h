// The vector updates of CGS (cgs.cpp describes the method), shared by the
// one-column method and the batched one (cgs_batch.cpp), so that a column
// of a batch goes through the same sweeps as its solve alone.
#ifndef ITROVAX_CGS_H
#define ITROVAX_CGS_H

#include "itrovax.h"

namespace itrovax {
namespace cgs_kernels {

const Outcome rho_breakdown{-1, "breakdown: rho = 0"};

// u = r + beta q and p = u + beta (q + beta p) in one sweep; with a fused
// M (F) also phat = M^{-1} p, the preconditioner's solve.
template <Fusion F>
inline void update_directions(arma::vec& u, arma::vec& p, arma::vec& phat, const arma::vec& r,
                              const arma::vec& q, double beta, const arma::vec& dinv) {
  check_same_size(r, q, "addition");
  check_same_size(q, p, "addition");
  u.set_size(r.n_rows);
  if (F != Fusion::none) phat.set_size(r.n_rows);
  double* pu = u.memptr();
  double* pp = p.memptr();
  double* ph = phat.memptr();
  const double* pr = r.memptr();
  const double* pq = q.memptr();
  const double* dp = dinv.memptr();
  for_blocks(r.n_rows, [=](arma::uword, arma::uword begin, arma::uword end) {
#pragma omp simd
    for (arma::uword i = begin; i < end; ++i) {
      pu[i] = pr[i] + beta * pq[i];
      pp[i] = pu[i] + beta * (pq[i] + beta * pp[i]);
      if (F != Fusion::none) ph[i] = fused_solve<F>(pp[i], dp, i);
    }
  });
}

// q = u - alpha vhat and the right-hand side u + q of the second
// preconditioner solve, in one sweep; with a fused M (F) that solve too,
// uhat = M^{-1} (u + q), written into uq.
template <Fusion F>
inline void update_q(arma::vec& q, arma::vec& uq, const arma::vec& u, const arma::vec& vhat,
                     double alpha, const arma::vec& dinv) {
  check_same_size(u, vhat, "subtraction");
  q.set_size(u.n_rows);
  uq.set_size(u.n_rows);
  double* pq = q.memptr();
  double* puq = uq.memptr();
  const double* pu = u.memptr();
  const double* pv = vhat.memptr();
  const double* dp = dinv.memptr();
  for_blocks(u.n_rows, [=](arma::uword, arma::uword begin, arma::uword end) {
#pragma omp simd
    for (arma::uword i = begin; i < end; ++i) {
      pq[i] = pu[i] - alpha * pv[i];
      puq[i] = fused_solve<F>(pu[i] + pq[i], dp, i);
    }
  });
}

// x += alpha uhat and r -= alpha qhat in one sweep; returns ||r|| and the
// next pass's rho = rtilde' r.
inline std::array<double, 2> update_iterate(arma::vec& x, arma::vec& r, const arma::vec& uhat,
                                            const arma::vec& qhat, const arma::vec& rtilde, double alpha) {
  check_same_size(x, uhat, "addition");
  check_same_size(r, qhat, "subtraction");
  check_same_size(x, r, "subtraction");
  check_dot_size(rtilde, r);
  double* px = x.memptr();
  double* pr = r.memptr();
  const double* pu = uhat.memptr();
  const double* pq = qhat.memptr();
  const double* prt = rtilde.memptr();
  const auto sums = sum_blocks<2>(x.n_elem, [=](arma::uword begin, arma::uword end, double* s) {
    double rr = 0.0, rho = 0.0;
#pragma omp simd reduction(+ : rr, rho)
    for (arma::uword i = begin; i < end; ++i) {
      px[i] += alpha * pu[i];
      pr[i] -= alpha * pq[i];
      rr += pr[i] * pr[i];
      rho += prt[i] * pr[i];
    }
    s[0] = rr;
    s[1] = rho;
  });
  return {norm_from_squares(sums[0], r), sums[1]};
}

}  // namespace cgs_kernels
}  // namespace itrovax

#endif
