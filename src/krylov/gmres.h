// The arithmetic of one GMRES cycle for one right-hand side (gmres.cpp
// describes the method): the basis V, the Hessenberg matrix H kept upper
// triangular by Givens rotations, and the rotated right-hand side s. The
// one-column GMRES and the batched one (gmres_batch.cpp) share these steps,
// so that a column of a batch goes through the same operations, in the same
// order, as its solve alone.
#ifndef ITROVAX_GMRES_H
#define ITROVAX_GMRES_H

#include "itrovax.h"

#include <algorithm>

namespace itrovax {

// An exact breakdown on a singular Hessenberg block whose update leaves the
// residual above tolerance.
const Outcome singular_hessenberg{1, "breakdown: singular Hessenberg matrix"};

// The Givens rotation (c, s) with -s a + c b = 0, which annihilates b
// against a; the larger of |a| and |b| is divided by, so nothing overflows.
inline arma::vec rotmat(double a, double b) {
  arma::vec cs(2);
  if (b == 0.0) {
    cs(0) = 1.0;
    cs(1) = 0.0;
  } else if (b * b > a * a) {
    const double t = a / b;
    cs(1) = 1.0 / std::sqrt(1.0 + t * t);
    cs(0) = t * cs(1);
  } else {
    const double t = b / a;
    cs(0) = 1.0 / std::sqrt(1.0 + t * t);
    cs(1) = t * cs(0);
  }
  return cs;
}

// The basis, the Hessenberg matrix and the rotations of a cycle of at most
// m steps on vectors of n entries, kept for a whole solve; step i writes
// column i of H and column i+1 of V before reading them.
struct GmresCycle {
  GmresCycle(arma::uword n, arma::uword m)
      : V(n, m + 1, arma::fill::zeros), H(m + 1, m, arma::fill::zeros), cs(m, arma::fill::zeros),
        sn(m, arma::fill::zeros), e1(std::max(n, m + 1), arma::fill::zeros), s(e1.n_elem, arma::fill::zeros),
        m(m) {
    // s holds m+1 rotated entries even when m >= n, so a cycle that exhausts
    // the Krylov space ends in its exact breakdown, |s(i+1)| = 0
    e1(0) = 1.0;
  }

  // The cycle starts from the normalised residual r.
  void begin(const arma::vec& r) {
    const double rnrm = arma::norm(r, 2);
    // (a cycle of no steps, with m = 0 or an empty system, has no basis)
    if (m > 0) V.col(0) = r / rnrm;
    s = rnrm * e1;
  }

  // Step i from w, the operator applied to v_i: w is orthogonalised against
  // the basis by modified Gram-Schmidt into v_{i+1}, and the rotations of
  // the cycle so far, then the one that removes H(i+1, i), are applied.
  // Returns whether the step broke down exactly, H(i+1, i) = 0.
  bool step(arma::uword i, arma::vec& w) {
    const arma::uword n = V.n_rows;
    for (arma::uword j = 0; j <= i; ++j) {
      const arma::vec vj(V.colptr(j), n, false, true);
      H(j, i) = pairwise_dot(w, vj);
      axpy(w, H(j, i), vj);
    }
    H(i + 1, i) = pairwise_norm(w);
    const bool exact_breakdown = (H(i + 1, i) == 0.0);
    arma::vec vnext(V.colptr(i + 1), n, false, true);
    vnext = w / H(i + 1, i);
    for (arma::uword j = 0; j < i; ++j) {
      const double t = cs(j) * H(j, i) + sn(j) * H(j + 1, i);
      H(j + 1, i) = -sn(j) * H(j, i) + cs(j) * H(j + 1, i);
      H(j, i) = t;
    }
    const arma::vec rot = rotmat(H(i, i), H(i + 1, i));
    cs(i) = rot(0);
    sn(i) = rot(1);
    const double t = cs(i) * s(i);
    s(i + 1) = -sn(i) * s(i);
    s(i) = t;
    H(i, i) = cs(i) * H(i, i) + sn(i) * H(i + 1, i);
    H(i + 1, i) = 0.0;
    return exact_breakdown;
  }

  // |s(i+1)|: the residual norm of the minimiser after step i, in the
  // measure the cycle minimises.
  double estimate(arma::uword i) const { return std::abs(s(i + 1)); }

  // Whether the rotated block of steps 0..i has a zero on its diagonal: A
  // is singular on the Krylov space, and the least-squares update of an
  // exact breakdown need not solve anything.
  bool singular(arma::uword i) const {
    for (arma::uword j = 0; j <= i; ++j)
      if (H(j, j) == 0.0) return true;
    return false;
  }

  // x = x + V(:, 0..k-1) y with y solving the leading k x k block of the
  // triangularised H against s(0..k-1): the least-squares minimiser over the
  // first k basis vectors, moved by M^{-1} when right is the preconditioner
  // applied from the right. A block or right-hand side that holds a NaN or
  // an infinity (an overflow in the products or the preconditioner) has no
  // solution: x becomes NaN, as the other methods' iterates do, and the
  // caller ends the solve with a NaN residual.
  void update(arma::vec& x, arma::uword k, Preconditioner* right) const {
    const arma::vec sk = s.subvec(0, k - 1);
    const arma::mat Hk = H.submat(0, 0, k - 1, k - 1);
    arma::vec y;
    if (!sk.is_finite() || !Hk.is_finite() || !arma::solve(y, Hk, sk)) {
      x.fill(arma::datum::nan);
      return;
    }
    const arma::mat Vk(const_cast<double*>(V.memptr()), V.n_rows, k, false, true);
    if (right == nullptr) {
      x += Vk * y;
      return;
    }
    arma::vec z;
    right->solve(arma::vec(Vk * y), z);
    x += z;
  }

  arma::mat V, H;
  arma::vec cs, sn, e1, s;
  arma::uword m;
};

// The memory of the basis and Hessenberg matrix of GMRES(m) on n rows, in
// bytes.
inline double gmres_cycle_bytes(arma::uword n, arma::uword m) {
  return sizeof(double) * (static_cast<double>(n) + m + 1.0) * (m + 1.0);
}

}  // namespace itrovax

#endif
