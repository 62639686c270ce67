// Quasi-minimal residual method for a general A x = b (Barrett et al., Templates
// for the Solution of Linear Systems, 1994, Figure 2.8): two coupled Lanczos
// sequences, with A and with A'. M = M1 M2 is applied as solves with M1, M2 and
// their transposes (dense: M1, M2 from the LU of M; sparse: given). Flag: 0 converged,
// 1 limit reached; breakdowns -1 rho, -2 beta, -3 gamma, -4 delta, -5 epsilon, -6 xi.
#include "itrovax.h"

#include <limits>

using namespace itrovax;

// The passes' vector steps, one sweep each. A null e stands for the
// identity; a non-null e is the inverse diagonal of a diagonal factor, whose
// solves are then the products formed here.

// delta = (z / xi)' (y / rho); with store, y and z are left normalised.
template <bool store>
static double normalised_dot(arma::vec& y, double rho, arma::vec& z, double xi) {
  check_dot_size(z, y);
  double* py = y.memptr();
  double* pz = z.memptr();
  return sum_blocks<1>(y.n_elem, [=](arma::uword begin, arma::uword end, double* s) {
    double sum = 0.0;
#pragma omp simd reduction(+ : sum)
    for (arma::uword i = begin; i < end; ++i) {
      const double yi = py[i] / rho, zi = pz[i] / xi;
      if (store) {
        py[i] = yi;
        pz[i] = zi;
      }
      sum += zi * yi;
    }
    s[0] = sum;
  })[0];
}

// p = ytilde - cp p and q = ztilde - cq q, with ytilde = e2 (y / rho) and
// ztilde = e1 (z / xi).
static void update_directions(arma::vec& p, arma::vec& q, const arma::vec& y, double rho, const double* e2,
                              const arma::vec& z, double xi, const double* e1, double cp, double cq) {
  check_same_size(y, p, "subtraction");
  check_same_size(z, q, "subtraction");
  check_same_size(p, q, "subtraction");
  double* pp = p.memptr();
  double* pq = q.memptr();
  const double* py = y.memptr();
  const double* pz = z.memptr();
  for_blocks(p.n_elem, [=](arma::uword, arma::uword begin, arma::uword end) {
#pragma omp simd
    for (arma::uword i = begin; i < end; ++i) {
      const double yt = (e2 != nullptr) ? (py[i] / rho) * e2[i] : py[i] / rho;
      const double zt = (e1 != nullptr) ? (pz[i] / xi) * e1[i] : pz[i] / xi;
      pp[i] = yt - cp * pp[i];
      pq[i] = zt - cq * pq[i];
    }
  });
}

// vtilde = ptilde - beta (vtilde / rho); with solved, also y = e1 vtilde
// (the solve with M1), returning y'y.
static double next_v(arma::vec& vtilde, arma::vec& y, const arma::vec& ptilde, double beta, double rho,
                     bool solved, const double* e1) {
  check_same_size(ptilde, vtilde, "subtraction");
  if (solved) y.set_size(vtilde.n_elem);
  double* pv = vtilde.memptr();
  double* py = y.memptr();
  const double* pt = ptilde.memptr();
  return sum_blocks<1>(vtilde.n_elem, [=](arma::uword begin, arma::uword end, double* s) {
    double sum = 0.0;
#pragma omp simd reduction(+ : sum)
    for (arma::uword i = begin; i < end; ++i) {
      pv[i] = pt[i] - beta * (pv[i] / rho);
      if (solved) {
        py[i] = (e1 != nullptr) ? pv[i] * e1[i] : pv[i];
        sum += py[i] * py[i];
      }
    }
    s[0] = sum;
  })[0];
}

// wtilde = A' q - beta (wtilde / xi) in the sweep that forms A' q; with
// solved, also z = e2 wtilde (the transposed solve with M2), returning z'z.
template <typename MatT>
static double next_w(const MatT& A, const arma::vec& q, arma::vec& wtilde, arma::vec& z, double beta,
                     double xi, bool solved, const double* e2) {
  if (wtilde.n_elem != A.n_cols) arma::arma_stop_logic_error(
      arma::arma_incompat_size_string(A.n_cols, 1, wtilde.n_elem, 1, "subtraction"));
  if (solved) z.set_size(wtilde.n_elem);
  double* pw = wtilde.memptr();
  double* pz = z.memptr();
  return sweep_rows_transposed<1>(A, q, [=](arma::uword i, double Atq, double* s) {
    pw[i] = Atq - beta * (pw[i] / xi);
    if (solved) {
      pz[i] = (e2 != nullptr) ? pw[i] * e2[i] : pw[i];
      s[0] += pz[i] * pz[i];
    }
  })[0];
}

// d = eta p + c d, s = eta ptilde + c s, x += d and r -= s in one sweep;
// returns ||r||.
static double update_iterate(arma::vec& x, arma::vec& r, arma::vec& d, arma::vec& s, const arma::vec& p,
                             const arma::vec& ptilde, double eta, double c) {
  check_same_size(p, d, "addition");
  check_same_size(ptilde, s, "addition");
  check_same_size(x, d, "addition");
  check_same_size(r, s, "subtraction");
  double* px = x.memptr();
  double* pr = r.memptr();
  double* pd = d.memptr();
  double* ps = s.memptr();
  const double* pp = p.memptr();
  const double* pt = ptilde.memptr();
  const double sumsq = sum_blocks<1>(x.n_elem, [=](arma::uword begin, arma::uword end, double* sum) {
    double rr = 0.0;
#pragma omp simd reduction(+ : rr)
    for (arma::uword i = begin; i < end; ++i) {
      pd[i] = eta * pp[i] + c * pd[i];
      ps[i] = eta * pt[i] + c * ps[i];
      px[i] += pd[i];
      pr[i] -= ps[i];
      rr += pr[i] * pr[i];
    }
    sum[0] = rr;
  })[0];
  return norm_from_squares(sumsq, r);
}

// The inverse diagonal of a diagonal factor as a pointer, null for the
// identity (whose solves are copies).
static const double* factor_inverse(const arma::vec& e) {
  for (arma::uword i = 0; i < e.n_elem; ++i)
    if (e[i] != 1.0) return e.memptr();
  return nullptr;
}

template <typename MatT, typename RhsT>
static Rcpp::List qmr(const MatT& A, const RhsT& b, const arma::vec& xinit, double reltol,
                      int maxiter, Preconditioner& precond1,
                      Preconditioner& precond2) {
  int iter = 0;
  const double bnrm2 = rhs_norm(b);
  arma::vec x = start_vector(A, b, xinit, reltol, A.n_rows);
  arma::vec r = residual(A, b, x);
  double error = norm_2(r) / bnrm2;
  History errors(maxiter);
  errors.store(0, error);

  const arma::uword n = A.n_rows;
  arma::vec ytilde(n, arma::fill::zeros), ztilde(n, arma::fill::zeros);
  arma::vec p(n, arma::fill::zeros), q(n, arma::fill::zeros), ptilde(n, arma::fill::zeros);
  arma::vec d(n, arma::fill::zeros), s(n, arma::fill::zeros);

  arma::vec vtilde = r;
  arma::vec y = precond1.solve(vtilde);
  double rho = norm_2(y);
  arma::vec wtilde = r;
  arma::vec z = precond2.solve_transposed(wtilde);
  double xi = norm_2(z);
  // Two diagonal factors (a diagonal M1 and M2 = I, say) are applied inside
  // the vector steps, and y and z are then normalised where they are read.
  const arma::vec e1 = fusable_inverse_diagonal(precond1, n), e2 = fusable_inverse_diagonal(precond2, n);
  const bool fused = !e1.is_empty() && !e2.is_empty();
  const double* e1p = fused ? factor_inverse(e1) : nullptr;
  const double* e2p = fused ? factor_inverse(e2) : nullptr;
  double gamma = 1.0, eta = -1.0, theta = 0.0;
  // beta, delta and epsilon are NaN until first computed, so that a
  // breakdown before then is not reported as theirs.
  const double unset = std::numeric_limits<double>::quiet_NaN();
  double beta = unset, delta = unset, epsilon = unset;

  InterruptCheck interrupt;
  while (iter < maxiter && !interrupt.requested()) {
    // rho = 0 or xi = 0: a Lanczos sequence has ended; stop
    if (rho == 0.0 || xi == 0.0) break;
    // normalise the preconditioned Lanczos vectors y and z; the normalised
    // v = vtilde / rho and w = wtilde / xi are formed where they are used
    // delta = 0: the two sequences are orthogonal; stop
    delta = fused ? normalised_dot<false>(y, rho, z, xi) : normalised_dot<true>(y, rho, z, xi);
    if (delta == 0.0) break;
    // new search directions, right and left, from M2^{-1} y and M1^{-T} z
    const double cp = (iter > 0) ? xi * delta / epsilon : 0.0;
    const double cq = (iter > 0) ? rho * delta / epsilon : 0.0;
    if (fused) {
      update_directions(p, q, y, rho, e2p, z, xi, e1p, cp, cq);
    } else {
      precond2.solve(y, ytilde);
      precond1.solve_transposed(z, ztilde);
      update_directions(p, q, ytilde, 1.0, nullptr, ztilde, 1.0, nullptr, cp, cq);
    }
    // epsilon = 0: q is orthogonal to A p; stop
    epsilon = multiply_dot(A, p, ptilde, q);
    if (epsilon == 0.0) break;
    beta = epsilon / delta;
    if (beta == 0.0) break;
    // next Lanczos vectors of both sequences
    const double rho_1 = rho;
    const double yy = next_v(vtilde, y, ptilde, beta, rho, fused, e1p);
    if (!fused) precond1.solve(vtilde, y);
    rho = fused ? norm_from_squares(yy, y) : norm_2(y);
    const double zz = next_w(A, q, wtilde, z, beta, xi, fused, e2p);
    if (!fused) precond2.solve_transposed(wtilde, z);
    xi = fused ? norm_from_squares(zz, z) : norm_2(z);
    // quasi-minimisation: the Givens-like scalars theta and gamma
    const double gamma_1 = gamma, theta_1 = theta;
    theta = rho / (gamma_1 * beta);
    gamma = 1.0 / std::sqrt(1.0 + theta * theta);
    if (gamma == 0.0) break;
    eta = -eta * rho_1 * gamma * gamma / (beta * gamma_1 * gamma_1);
    // corrections of x and of r (s = A d)
    const double c = (iter > 0) ? (theta_1 * gamma) * (theta_1 * gamma) : 0.0;
    error = update_iterate(x, r, d, s, p, ptilde, eta, c) / bnrm2;
    if (iter < maxiter - 1) errors.store(iter + 1, error);
    interrupt.observe(error);
    if (error < reltol) break;
    ++iter;
  }
  // the first rule that applies names the outcome; a residual exactly at
  // reltol counts as converged here although it did not stop the loop
  int flag = 1;
  if (error <= reltol) flag = 0;
  else if (rho == 0.0) flag = -1;
  else if (beta == 0.0) flag = -2;
  else if (gamma == 0.0) flag = -3;
  else if (delta == 0.0) flag = -4;
  else if (epsilon == 0.0) flag = -5;
  else if (xi == 0.0) flag = -6;
  return krylov_result(x, iter, errors, flag, interrupt);
}

// [[Rcpp::export(rng = false)]]
Rcpp::List single_qmr(const arma::mat& A, const arma::vec& b, arma::vec& xinit, double reltol,
                      int maxiter, const arma::mat& M) {
  // M = M1 M2 with M1 the row-permuted unit lower and M2 the upper LU factor.
  // Armadillo empties both factors when the decomposition fails, and the
  // first solve with M1 then reports the mismatch of sizes.
  // A diagonal M (the identity of "none", say) factorises as L = I, U = M
  // without pivoting, which is what lu() would return: no O(n^3) work.
  arma::mat M1, M2;
  if (M.is_square() && M.is_diagmat()) {
    M1.eye(M.n_rows, M.n_cols);
    M2 = M;
  } else if (!arma::lu(M1, M2, M)) {
    arma::arma_warn_level(2, "lu(): decomposition failed");
  }
  FactoredMatrix precond1(M1), precond2(M2);
  return qmr(A, b, xinit, reltol, maxiter, precond1, precond2);
}

// The sparse variant takes M1 and M2 as given; M is not read.
// [[Rcpp::export(rng = false)]]
Rcpp::List single_qmr_sparse(arma::sp_mat A, arma::sp_mat b, arma::vec& xinit, double reltol,
                             int maxiter, arma::sp_mat M, arma::sp_mat M1, arma::sp_mat M2) {
  FactoredMatrix precond1(M1), precond2(M2);
  SparseRows At = SparseRows::of_transpose(A);
  const SparseRows rows(std::move(A));
  return qmr(SparseRowsBoth(rows, std::move(At)), b, xinit, reltol, maxiter, precond1, precond2);
}

// With any preconditioner: its own split M = M1 M2.
Rcpp::List krylov_qmr(const arma::mat& A, const arma::vec& b, const arma::vec& xinit,
                      double reltol, int maxiter, Preconditioner& M, const KrylovParameters&) {
  SplitFactor M1(M, Side::left), M2(M, Side::right);
  return qmr(A, b, xinit, reltol, maxiter, M1, M2);
}

Rcpp::List krylov_qmr(const SparseRows& A, const arma::vec& b, const arma::vec& xinit,
                      double reltol, int maxiter, Preconditioner& M, const KrylovParameters&) {
  SplitFactor M1(M, Side::left), M2(M, Side::right);
  return qmr(SparseRowsBoth(A, transpose(A)), b, xinit, reltol, maxiter, M1, M2);
}

Rcpp::List krylov_qmr(const FunctionOperator& A, const arma::vec& b, const arma::vec& xinit,
                      double reltol, int maxiter, Preconditioner& M, const KrylovParameters&) {
  SplitFactor M1(M, Side::left), M2(M, Side::right);
  return qmr(A, b, xinit, reltol, maxiter, M1, M2);
}
