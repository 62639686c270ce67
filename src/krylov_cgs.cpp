// Preconditioned conjugate gradient squared for a general square A x = b
// (Barrett et al., Templates for the Solution of Linear Systems, 1994,
// Figure 2.9). Each pass solves M phat = p and M uhat = u + q; M is the
// preconditioner itself, not its inverse. Flag: 0 converged, 1 iteration
// limit reached, -1 breakdown (rho = 0: rtilde is orthogonal to r).
#include "itrovax.h"

using namespace itrovax;

// u = r + beta q and p = u + beta (q + beta p) in one sweep; with the
// inverse diagonal dinv of a diagonal M also phat = dinv p, the preconditioner's solve.
template <bool diagonal>
static void update_directions(arma::vec& u, arma::vec& p, arma::vec& phat, const arma::vec& r,
                              const arma::vec& q, double beta, const arma::vec& dinv) {
  check_same_size(r, q, "addition");
  check_same_size(q, p, "addition");
  u.set_size(r.n_rows);
  if (diagonal) phat.set_size(r.n_rows);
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
      if (diagonal) ph[i] = pp[i] * dp[i];
    }
  });
}

// q = u - alpha vhat and the right-hand side u + q of the second
// preconditioner solve, in one sweep; with the inverse diagonal dinv of a diagonal M
// that solve too, uhat = dinv (u + q), written into uq.
template <bool diagonal>
static void update_q(arma::vec& q, arma::vec& uq, const arma::vec& u, const arma::vec& vhat,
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
      puq[i] = diagonal ? (pu[i] + pq[i]) * dp[i] : pu[i] + pq[i];
    }
  });
}

// x += alpha uhat and r -= alpha qhat in one sweep; returns ||r|| and the
// next pass's rho = rtilde' r.
static std::array<double, 2> update_iterate(arma::vec& x, arma::vec& r, const arma::vec& uhat,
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

template <typename MatT, typename RhsT>
static Rcpp::List cgs(const MatT& A, const RhsT& b, const arma::vec& xinit, double reltol,
                      int maxiter, Preconditioner& precond) {
  int iter = 0, flag = 0;
  const double bnrm2 = rhs_norm(b);
  arma::vec x = start_vector(A, b, xinit, reltol, A.n_cols);
  arma::vec r = residual(A, b, x);
  arma::vec rtilde = r;

  const arma::uword n = A.n_cols;
  arma::vec u(n, arma::fill::zeros), p(n, arma::fill::zeros), q(n, arma::fill::zeros);
  arma::vec phat(n, arma::fill::zeros), vhat(n, arma::fill::zeros), uhat(n, arma::fill::zeros);
  arma::vec qhat(n, arma::fill::zeros), uq(n, arma::fill::zeros);
  double error = norm_2(r) / bnrm2;
  History errors(maxiter);
  errors.store(0, error);

  // the inverse diagonal of a diagonal M, known after its first application
  arma::vec dinv;
  InterruptCheck interrupt;
  double rho = 0.0, rho_1 = 0.0, rho_next = 0.0;
  bool breakdown = false;
  while (iter < maxiter && !interrupt.requested()) {
    // rtilde' r, formed as r was updated after the first pass
    rho = (iter > 0) ? rho_next : dot_product(rtilde, r);
    // rho = 0: the shadow residual is orthogonal to r; stop
    if (rho == 0.0) {
      breakdown = true;
      break;
    }
    // u and p from the squared residual and direction polynomials, and phat = M^{-1} p
    if (iter == 0) {
      u = r;
      p = u;
    } else if (!dinv.is_empty()) {
      update_directions<true>(u, p, phat, r, q, rho / rho_1, dinv);
    } else {
      update_directions<false>(u, p, phat, r, q, rho / rho_1, dinv);
    }
    if (dinv.is_empty()) {
      precond.solve(p, phat);
      dinv = fusable_inverse_diagonal(precond, n);
    }
    // step length from the shadow residual
    const double alpha = rho / multiply_dot(A, phat, vhat, rtilde);
    // q, and uhat = M^{-1} (u + q)
    if (!dinv.is_empty()) {
      update_q<true>(q, uhat, u, vhat, alpha, dinv);
    } else {
      update_q<false>(q, uq, u, vhat, alpha, dinv);
      precond.solve(uq, uhat);
    }
    multiply(A, uhat, qhat);
    // advance x and r along uhat
    const auto updated = update_iterate(x, r, uhat, qhat, rtilde, alpha);
    error = updated[0] / bnrm2;
    rho_next = updated[1];
    if (iter < maxiter - 1) errors.store(iter + 1, error);
    interrupt.observe(error);
    if (error <= reltol) break;
    ++iter;
    rho_1 = rho;
  }
  // a NaN residual is not convergence
  if (error <= reltol) flag = 0;
  else if (breakdown) flag = -1;
  else flag = 1;
  return krylov_result(x, iter, errors, flag, interrupt);
}

// [[Rcpp::export(rng = false)]]
Rcpp::List single_cgs(const arma::mat& A, const arma::vec& b, arma::vec& xinit, double reltol,
                      int maxiter, const arma::mat& M) {
  FactoredMatrix precond(M);
  return cgs(A, b, xinit, reltol, maxiter, precond);
}

// [[Rcpp::export(rng = false)]]
Rcpp::List single_cgs_sparse(arma::sp_mat A, arma::sp_mat b, arma::vec& xinit, double reltol,
                             int maxiter, arma::sp_mat M) {
  FactoredMatrix precond(M);
  return cgs(SparseRows(std::move(A)), b, xinit, reltol, maxiter, precond);
}

Rcpp::List krylov_cgs(const arma::mat& A, const arma::vec& b, const arma::vec& xinit,
                     double reltol, int maxiter, Preconditioner& M, const KrylovParameters&) {
  return cgs(A, b, xinit, reltol, maxiter, M);
}

Rcpp::List krylov_cgs(const SparseRows& A, const arma::vec& b, const arma::vec& xinit,
                     double reltol, int maxiter, Preconditioner& M, const KrylovParameters&) {
  return cgs(A, b, xinit, reltol, maxiter, M);
}

Rcpp::List krylov_cgs(const FunctionOperator& A, const arma::vec& b, const arma::vec& xinit,
                     double reltol, int maxiter, Preconditioner& M, const KrylovParameters&) {
  return cgs(A, b, xinit, reltol, maxiter, M);
}
