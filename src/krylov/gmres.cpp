// Restarted GMRES(restart) with left preconditioning for A x = b (Barrett et
// al., Templates for the Solution of Linear Systems, 1994, Figure 2.6): each
// cycle builds an orthonormal basis of the Krylov space of M^{-1} A by
// Arnoldi with modified Gram-Schmidt and keeps the Hessenberg matrix upper
// triangular by Givens rotations. With right preconditioning (Saad,
// Iterative Methods for Sparse Linear Systems, 2003, Algorithm 9.5) the
// basis spans the Krylov space of A M^{-1} from b - A x, x moves by M^{-1} V y,
// and the residual that the cycle minimises, and measures, is the true one,
// ||b - A x|| / ||b||. Every application of M solves M z = v; M is
// the preconditioner itself, not its inverse. iter counts cycles; the
// result's steps count Arnoldi steps in all, its cycles the cycles begun,
// and its estimates follow the residual step by step: the start, then the
// least-squares residual |s(i+1)| that each step leaves.
// Outcomes: converged (0), cycle limit reached (1, also a NaN residual), and
// an exact breakdown on a singular Hessenberg block whose update leaves the
// residual above tolerance (1 as well: the method has no breakdown flag).
#include "itrovax.h"

#include <algorithm>

namespace itrovax {

namespace {

const Outcome singular_hessenberg{1, "breakdown: singular Hessenberg matrix"};

// The Givens rotation (c, s) with -s a + c b = 0, which annihilates b
// against a; the larger of |a| and |b| is divided by, so nothing overflows.
arma::vec rotmat(double a, double b) {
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

// x = x + V(:, 0..k-1) y with y solving the leading k x k block of the
// triangularised H against s(0..k-1): the least-squares minimiser over the
// first k basis vectors. A block or right-hand side that holds a NaN or an
// infinity (an overflow in the products or the preconditioner) has no
// solution: x becomes NaN, as the other methods' iterates do, and the
// caller ends the solve with a NaN residual.
void update_iterate(arma::vec& x, const arma::mat& V, const arma::mat& H, const arma::vec& s,
                    arma::uword k, Preconditioner* right) {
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

}  // namespace

template <typename Operator>
KrylovResult krylov_gmres(const Operator& A, const KrylovCall& call, StopControl& stop) {
  const double reltol = call.tolerance;
  const int maxiter = call.maxiter, restart = call.parameters.restart;
  Preconditioner& precond = call.M;
  const arma::vec& b = call.b;
  int iter = 0;
  arma::vec x = start_vector(A, call, A.n_rows);
  arma::vec r = residual(A, b, x);
  double error = arma::norm(r, 2) / call.b_norm;

  if (restart < 0) arma::arma_stop_logic_error("arma::memory::acquire(): requested size is too large");
  // a cycle of n steps spans the whole space: longer cycles add nothing but storage
  const arma::uword n = A.n_rows, m = std::min(static_cast<arma::uword>(restart), n);
  require_memory(sizeof(double) * (static_cast<double>(n) + m + 1.0) * (m + 1.0),
                 "the Krylov basis and Hessenberg matrix of GMRES(" + std::to_string(m) + ")");
  // the basis V, the Hessenberg matrix H and the rotations, kept for a whole
  // call; step i writes column i of H and column i+1 of V before reading them
  arma::mat V(n, m + 1, arma::fill::zeros), H(m + 1, m, arma::fill::zeros);
  arma::vec cs(m, arma::fill::zeros), sn(m, arma::fill::zeros);
  // s holds restart+1 rotated entries even when restart >= n, so a cycle that
  // exhausts the Krylov space ends in its exact breakdown, |s(i+1)| = 0
  arma::vec e1(std::max(n, m + 1), arma::fill::zeros), s(e1.n_elem, arma::fill::zeros);
  arma::vec w(n, arma::fill::zeros), q(n, arma::fill::zeros);
  e1(0) = 1.0;
  History errors(maxiter);
  errors.store(0, error);
  std::vector<double> estimates{error};

  // left: preconditioned residuals are measured against ||M^{-1} b||, so
  // that the test does not depend on the scale of M; right: true residuals
  // against ||b||
  const bool right = call.parameters.right;
  Preconditioner* right_precond = right ? &precond : nullptr;
  const double mnrm2 = right ? call.b_norm : rhs_norm(precond.solve(b));
  // the residual a cycle starts from: M^{-1} (b - A x), or b - A x itself
  const auto cycle_residual = [&](const arma::vec& x) {
    return right ? residual(A, b, x) : arma::vec(precond.solve(residual(A, b, x)));
  };
  if (!right) r = precond.solve(r);
  arma::vec z(n, arma::fill::zeros);
  int steps = 0, cycles = 0;
  bool singular_breakdown = false;
  while (iter < maxiter && !stop.requested()) {
    stop.keep(x, iter, steps);
    ++cycles;
    // the cycle starts from the normalised preconditioned residual
    const double rnrm = arma::norm(r, 2);
    // (a cycle of no steps, with restart 0 or an empty system, has no basis)
    if (m > 0) V.col(0) = r / rnrm;
    s = rnrm * e1;
    arma::uword k = 0;
    for (arma::uword i = 0; i < m; ++i) {
      if (i > 0 && stop.requested()) break;
      const arma::vec vi(V.colptr(i), n, false, true);
      if (right) {
        precond.solve(vi, z);
        multiply(A, z, w);
      } else {
        multiply(A, vi, q);
        w = precond.solve(q);
      }
      // modified Gram-Schmidt against the basis so far
      for (arma::uword j = 0; j <= i; ++j) {
        const arma::vec vj(V.colptr(j), n, false, true);
        H(j, i) = pairwise_dot(w, vj);
        axpy(w, H(j, i), vj);
      }
      H(i + 1, i) = pairwise_norm(w);
      const bool exact_breakdown = (H(i + 1, i) == 0.0);
      arma::vec vnext(V.colptr(i + 1), n, false, true);
      vnext = w / H(i + 1, i);
      // the earlier rotations of this cycle, then the one that removes H(i+1, i)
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
      k = i + 1;
      ++steps;
      // |s(i+1)| is the residual norm of the minimiser so far, in the measure
      // the cycle minimises: M^{-1} (b - A x) from the left, b - A x from the right
      error = std::abs(s(i + 1)) / mnrm2;
      estimates.push_back(error);
      stop.observe(error);
      // a NaN or an overflow: no later step can recover
      if (!std::isfinite(error)) break;
      // an exact breakdown makes s(i+1) zero, but a zero on the diagonal of
      // the rotated block means A is singular on the Krylov space and the
      // least-squares update need not solve anything
      if (exact_breakdown) {
        for (arma::uword j = 0; j <= i; ++j) singular_breakdown = singular_breakdown || H(j, j) == 0.0;
        if (singular_breakdown) break;
      }
      if (error <= reltol) break;
    }
    // the update of a singular breakdown is judged by its own residual; a
    // further cycle would repeat the same steps
    if (singular_breakdown) {
      update_iterate(x, V, H, s, k, right_precond);
      r = cycle_residual(x);
      error = arma::norm(r, 2) / mnrm2;
      break;
    }
    // converged inside the cycle (or, with restart 0, before it): no history entry
    if (error <= reltol) {
      if (k > 0) update_iterate(x, V, H, s, k, right_precond);
      break;
    }
    update_iterate(x, V, H, s, k, right_precond);
    // the preconditioned residual of the new x ends this cycle and starts the next
    r = cycle_residual(x);
    error = arma::norm(r, 2) / mnrm2;
    if (iter < maxiter - 1) errors.store(iter + 1, error);
    if (error <= reltol || std::isnan(error)) break;
    ++iter;
  }
  // a NaN residual is not convergence
  const Outcome outcome = (error <= reltol) ? converged : singular_breakdown ? singular_hessenberg : iteration_limit;
  return {x, iter, errors, outcome, steps, cycles, std::move(estimates)};
}

template KrylovResult krylov_gmres(const arma::mat&, const KrylovCall&, StopControl&);
template KrylovResult krylov_gmres(const SparseRows&, const KrylovCall&, StopControl&);
template KrylovResult krylov_gmres(const FunctionOperator&, const KrylovCall&, StopControl&);

}  // namespace itrovax

