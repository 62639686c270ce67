// Preconditioned biconjugate gradient for a general square A x = b (Barrett
// et al., Templates for the Solution of Linear Systems, 1994, Figure 2.7).
// Each pass solves M z = r and M' ztilde = rtilde; M is the preconditioner
// itself, not its inverse. Flag: 0 converged, 1 iteration limit reached,
// -1 breakdown (rho = 0: the shadow residual is orthogonal to z).
#include "itrovax.h"

using namespace itrovax;

// p = z + beta p and ptilde = ztilde + beta ptilde in one sweep. With the
// inverse diagonal dinv of a diagonal M, z and ztilde are dinv r and
// dinv rtilde, formed here instead of by the preconditioner's solves.
template <bool diagonal>
static void update_directions(arma::vec& p, arma::vec& ptilde, const arma::vec& z,
                              const arma::vec& ztilde, double beta, const arma::vec& dinv) {
  check_same_size(z, p, "addition");
  check_same_size(ztilde, ptilde, "addition");
  check_same_size(p, ptilde, "addition");
  double* pp = p.memptr();
  double* pt = ptilde.memptr();
  const double* pz = z.memptr();
  const double* pzt = ztilde.memptr();
  const double* dp = dinv.memptr();
  for_blocks(p.n_elem, [=](arma::uword, arma::uword begin, arma::uword end) {
#pragma omp simd
    for (arma::uword i = begin; i < end; ++i) {
      pp[i] = (diagonal ? pz[i] * dp[i] : pz[i]) + beta * pp[i];
      pt[i] = (diagonal ? pzt[i] * dp[i] : pzt[i]) + beta * pt[i];
    }
  });
}

// x += alpha p, r -= alpha q and rtilde -= alpha qtilde in one sweep; returns
// ||r|| and, with the inverse diagonal dinv of a diagonal M, the next pass's
// rho = (dinv r)' rtilde.
template <bool diagonal>
static std::array<double, 2> update_iterate(arma::vec& x, arma::vec& r, arma::vec& rtilde,
                                            const arma::vec& p, const arma::vec& q,
                                            const arma::vec& qtilde, double alpha, const arma::vec& dinv) {
  check_same_size(x, p, "addition");
  check_same_size(r, q, "subtraction");
  check_same_size(rtilde, qtilde, "subtraction");
  check_same_size(x, r, "subtraction");
  double* px = x.memptr();
  double* pr = r.memptr();
  double* prt = rtilde.memptr();
  const double* pp = p.memptr();
  const double* pq = q.memptr();
  const double* pqt = qtilde.memptr();
  const double* dp = dinv.memptr();
  const auto sums = sum_blocks<2>(x.n_elem, [=](arma::uword begin, arma::uword end, double* s) {
    double rr = 0.0, rho = 0.0;
#pragma omp simd reduction(+ : rr, rho)
    for (arma::uword i = begin; i < end; ++i) {
      px[i] += alpha * pp[i];
      pr[i] -= alpha * pq[i];
      prt[i] -= alpha * pqt[i];
      rr += pr[i] * pr[i];
      if (diagonal) rho += (pr[i] * dp[i]) * prt[i];
    }
    s[0] = rr;
    s[1] = rho;
  });
  return {norm_from_squares(sums[0], r), sums[1]};
}

template <typename MatT, typename RhsT>
static Rcpp::List bicg(const MatT& A, const RhsT& b, const arma::vec& xinit, double reltol,
                       int maxiter, Preconditioner& precond) {
  int iter = 0, flag = 0;
  const double bnrm2 = rhs_norm(b);
  arma::vec x = start_vector(A, b, xinit, reltol, A.n_rows);
  arma::vec r = residual(A, b, x);
  double error = norm_2(r) / bnrm2;
  arma::vec rtilde = r;

  const arma::uword n = A.n_rows;
  arma::vec z(n, arma::fill::zeros), ztilde(n, arma::fill::zeros);
  arma::vec p(n, arma::fill::zeros), ptilde(n, arma::fill::zeros);
  arma::vec q(n, arma::fill::zeros), qtilde(n, arma::fill::zeros);
  History errors(maxiter);
  errors.store(0, error);

  // the inverse diagonal of a diagonal M, known after its first application
  arma::vec dinv;
  InterruptCheck interrupt;
  double rho = 0.0, rho_1 = 0.0, rho_next = 0.0;
  bool converged = false, breakdown = false;
  while (iter < maxiter && !interrupt.requested()) {
    const bool fused = !dinv.is_empty();
    if (!fused) {
      precond.solve(r, z);
      precond.solve_transposed(rtilde, ztilde);
      rho = dot_product(z, rtilde);
      dinv = fusable_inverse_diagonal(precond, n);
    } else {
      rho = rho_next;
    }
    // rho = 0: the two Krylov sequences can no longer be kept biorthogonal
    if (rho == 0.0) {
      breakdown = true;
      break;
    }
    // new direction pair, biconjugate to the previous ones
    if (iter == 0) {
      p = z;
      ptilde = ztilde;
    } else if (fused) {
      update_directions<true>(p, ptilde, r, rtilde, rho / rho_1, dinv);
    } else {
      update_directions<false>(p, ptilde, z, ztilde, rho / rho_1, dinv);
    }
    // q = A p and the step length along p, the same for the shadow system
    const double ptilde_q = multiply_dot(A, p, q, ptilde);
    multiply_transposed(A, ptilde, qtilde);
    const double alpha = rho / ptilde_q;
    // advance x and both residuals
    const auto updated = dinv.is_empty() ? update_iterate<false>(x, r, rtilde, p, q, qtilde, alpha, dinv)
                                          : update_iterate<true>(x, r, rtilde, p, q, qtilde, alpha, dinv);
    error = updated[0] / bnrm2;
    rho_next = updated[1];
    if (iter < maxiter - 1) errors.store(iter + 1, error);
    interrupt.observe(error);
    if (error < reltol) {
      converged = true;
      break;
    }
    ++iter;
    rho_1 = rho;
  }
  // Inside the loop the test is strict; at the end a residual equal to
  // reltol counts as converged, and a NaN residual never does.
  if (converged || error <= reltol) flag = 0;
  else if (breakdown) flag = -1;
  else flag = 1;
  return krylov_result(x, iter, errors, flag, interrupt);
}

// [[Rcpp::export(rng = false)]]
Rcpp::List single_bicg(const arma::mat& A, const arma::vec& b, arma::vec& xinit, double reltol,
                       int maxiter, const arma::mat& M) {
  FactoredMatrix precond(M);
  return bicg(A, b, xinit, reltol, maxiter, precond);
}

// [[Rcpp::export(rng = false)]]
Rcpp::List single_bicg_sparse(arma::sp_mat A, arma::sp_mat b, arma::vec& xinit, double reltol,
                              int maxiter, arma::sp_mat M) {
  FactoredMatrix precond(M);
  SparseRows At = SparseRows::of_transpose(A);
  const SparseRows rows(std::move(A));
  return bicg(SparseRowsBoth(rows, std::move(At)), b, xinit, reltol, maxiter, precond);
}

Rcpp::List krylov_bicg(const arma::mat& A, const arma::vec& b, const arma::vec& xinit,
                     double reltol, int maxiter, Preconditioner& M, const KrylovParameters&) {
  return bicg(A, b, xinit, reltol, maxiter, M);
}

Rcpp::List krylov_bicg(const SparseRows& A, const arma::vec& b, const arma::vec& xinit,
                     double reltol, int maxiter, Preconditioner& M, const KrylovParameters&) {
  return bicg(SparseRowsBoth(A, transpose(A)), b, xinit, reltol, maxiter, M);
}

Rcpp::List krylov_bicg(const FunctionOperator& A, const arma::vec& b, const arma::vec& xinit,
                     double reltol, int maxiter, Preconditioner& M, const KrylovParameters&) {
  return bicg(A, b, xinit, reltol, maxiter, M);
}
