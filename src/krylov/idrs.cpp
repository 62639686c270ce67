// IDR(s) for a general square A x = b (Sonneveld and van Gijzen, IDR(s): a
// family of simple and fast algorithms for solving large nonsymmetric
// systems of linear equations, SIAM J. Sci. Comput. 31, 2008), in the
// biorthogonal variant of van Gijzen and Sonneveld (Algorithm 913: an
// elegant IDR(s) variant that efficiently exploits biorthogonality
// properties, ACM TOMS 38, 2011): the residuals are forced into the
// nested spaces G_j, each the image under (I - omega_j A) of G_{j-1}
// intersected with the orthogonal complement of the s shadow vectors P,
// with the new basis vectors of G_j made biorthogonal to P, so that each
// step is one product and a few short recurrences; omega_j minimises the
// residual of the (s+1)-th step, raised where the angle between t = A v
// and r is below 0.7 ("maintaining the convergence", Sleijpen and van
// Gijzen 2010). P is n x s, orthonormalised, from a generator of our own
// with a fixed seed, so that it is the same at any thread count and leaves
// R's random-number stream alone. Each step solves M z = v once; M is the
// preconditioner itself, applied from the right (the residual measured is
// the true one, ||b - A x|| / ||b||) or, with side "left", from the left
// (||M^{-1} (b - A x)|| / ||M^{-1} b||). iter counts steps, one product
// with A each; the stopping rule is that measure <= reltol after a step.
// Outcomes: converged (0), iteration limit reached (1, also a NaN
// residual), P'G singular (-1) and omega = 0 (-2).
#include "itrovax.h"

#include <algorithm>
#include <cstdint>

namespace itrovax {

namespace {

const Outcome singular_projection{-1, "breakdown: P'G is singular"};
const Outcome omega_breakdown{-2, "breakdown: omega = 0"};

// The shadow space: n x s standard normal values from splitmix64 (one
// fixed seed, entries drawn column by column, Box-Muller pairs), then
// orthonormalised by modified Gram-Schmidt.
arma::mat shadow_space(arma::uword n, arma::uword s) {
  std::uint64_t state = 0x1d5c0ffee2027ULL;
  const auto uniform = [&state]() {
    std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    z ^= z >> 31;
    // in (0, 1): 53 random bits, offset by half a unit
    return (static_cast<double>(z >> 11) + 0.5) * 0x1.0p-53;
  };
  arma::mat P(n, s);
  double* p = P.memptr();
  for (arma::uword i = 0; i < n * s; i += 2) {
    const double radius = std::sqrt(-2.0 * std::log(uniform())), angle = 2.0 * arma::datum::pi * uniform();
    p[i] = radius * std::cos(angle);
    if (i + 1 < n * s) p[i + 1] = radius * std::sin(angle);
  }
  for (arma::uword j = 0; j < s; ++j) {
    arma::vec pj(P.colptr(j), n, false, true);
    for (arma::uword i = 0; i < j; ++i) {
      const arma::vec pi(P.colptr(i), n, false, true);
      axpy(pj, pairwise_dot(pj, pi), pi);
    }
    pj /= pairwise_norm(pj);
  }
  return P;
}

// Q(:, first..)' v, every dot product summed in fixed blocks.
arma::vec multi_dot(const arma::mat& Q, arma::uword first, const arma::vec& v) {
  const arma::uword k = Q.n_cols - first, n = Q.n_rows;
  check_dot_size(v, arma::vec(const_cast<double*>(Q.memptr()), n, false, true));
  std::vector<double> partial(k * block_count(n), 0.0);
  double* out = partial.data();
  const double* pv = v.memptr();
  for_blocks(n, [&](arma::uword blk, arma::uword begin, arma::uword end) {
    for (arma::uword j = 0; j < k; ++j) out[blk * k + j] = dot_range(Q.colptr(first + j), pv, begin, end);
  });
  arma::vec total(k, arma::fill::zeros);
  for (arma::uword blk = 0; blk < block_count(n); ++blk)
    for (arma::uword j = 0; j < k; ++j) total(j) += out[blk * k + j];
  return total;
}

// out = a y + sign Q(:, first..) c, entry by entry.
void combine(arma::vec& out, double a, const arma::vec& y, double sign, const arma::mat& Q, arma::uword first,
             const arma::vec& c) {
  const arma::uword k = c.n_elem, n = Q.n_rows;
  check_same_size(y, arma::vec(const_cast<double*>(Q.memptr()), n, false, true), "addition");
  out.set_size(n);
  double* po = out.memptr();
  const double* py = y.memptr();
  const double* q = Q.colptr(first);
  const double* pc = c.memptr();
  for_blocks(n, [=](arma::uword, arma::uword begin, arma::uword end) {
    for (arma::uword i = begin; i < end; ++i) {
      double sum = 0.0;
      for (arma::uword j = 0; j < k; ++j) sum += q[j * n + i] * pc[j];
      po[i] = a * py[i] + sign * sum;
    }
  });
}

}  // namespace

template <typename Operator>
KrylovResult krylov_idrs(const Operator& A, const KrylovCall& call, StopControl& stop) {
  const double reltol = call.tolerance;
  const int maxiter = call.maxiter;
  Preconditioner& precond = call.M;
  const arma::vec& b = call.b;
  const bool right = call.parameters.right;
  int iter = 0;
  arma::vec x = start_vector(A, call, A.n_rows);
  arma::vec r = residual(A, b, x);
  if (!right) r = precond.solve(r);
  const double bnorm = right ? call.b_norm : rhs_norm(precond.solve(b));
  double error = norm_2(r) / bnorm;
  History errors(maxiter);
  errors.store(0, error);

  if (call.parameters.s < 1) Rcpp::stop("'s' must be at least 1");
  // more shadow vectors than unknowns add nothing
  const arma::uword n = A.n_rows, s = std::min<arma::uword>(call.parameters.s, std::max<arma::uword>(n, 1));
  require_memory(sizeof(double) * 3.0 * static_cast<double>(n) * static_cast<double>(s),
                 "the shadow space and bases of IDR(" + std::to_string(s) + ")");
  const arma::mat P = shadow_space(n, s);
  // G = A U, both biorthogonal to P as they are built; Mp = P'G is lower triangular
  arma::mat G(n, s, arma::fill::zeros), U(n, s, arma::fill::zeros), Mp(s, s, arma::fill::eye);
  arma::vec v(n), vhat(n), t(n), Au(n), unew(n);
  double omega = 1.0;
  Outcome outcome = iteration_limit;
  bool ended_in_step = false;

  // after a step's update of r and x: its measure, the history and the test
  const auto leaves = [&](double rnorm) {
    error = rnorm / bnorm;
    if (iter < maxiter - 1) errors.store(iter + 1, error);
    stop.observe(error);
    // a NaN or an overflow: no later step can recover
    if (error <= reltol || !std::isfinite(error)) {
      ended_in_step = true;
      return true;
    }
    ++iter;
    return iter >= maxiter || stop.requested();
  };
  // z = M^{-1} w from the right, z = w from the left
  const auto right_solve = [&](const arma::vec& w, arma::vec& z) {
    if (right) precond.solve(w, z);
    else z = w;
  };
  // g = A u from the right, g = M^{-1} A u from the left
  const auto product = [&](const arma::vec& u, arma::vec& g) {
    if (right) {
      multiply(A, u, g);
    } else {
      multiply(A, u, Au);
      precond.solve(Au, g);
    }
  };

  bool done = false;
  while (!done && iter < maxiter && !stop.requested()) {
    arma::vec f = multi_dot(P, 0, r);
    for (arma::uword k = 0; k < s; ++k) {
      // the new direction in G_j: v = r - G(:, k..) c with P(:, k..)' v = 0
      const arma::vec c = arma::solve(arma::trimatl(Mp.submat(k, k, s - 1, s - 1)), f.subvec(k, s - 1));
      combine(v, 1.0, r, -1.0, G, k, c);
      right_solve(v, vhat);
      combine(unew, omega, vhat, 1.0, U, k, c);
      arma::vec uk(U.colptr(k), n, false, true), gk(G.colptr(k), n, false, true);
      uk = unew;
      product(uk, gk);
      // made biorthogonal to the shadow vectors before it
      for (arma::uword i = 0; i < k; ++i) {
        const arma::vec pi(const_cast<double*>(P.colptr(i)), n, false, true);
        const arma::vec gi(G.colptr(i), n, false, true), ui(U.colptr(i), n, false, true);
        const double alpha = dot_product(pi, gk) / Mp(i, i);
        axpy(gk, alpha, gi);
        axpy(uk, alpha, ui);
      }
      Mp.submat(k, k, s - 1, k) = multi_dot(P, k, gk);
      if (Mp(k, k) == 0.0) {
        outcome = singular_projection;
        ended_in_step = true;
        done = true;
        break;
      }
      // r stays orthogonal to P(:, 0..k)
      const double beta = f(k) / Mp(k, k);
      if (leaves(update_iterate(x, r, uk, gk, beta))) {
        done = true;
        break;
      }
      if (k + 1 < s) f.subvec(k + 1, s - 1) -= beta * Mp.submat(k + 1, k, s - 1, k);
    }
    if (done) break;
    // the step into the next space: r = (I - omega A) r
    right_solve(r, vhat);
    product(vhat, t);
    const std::array<double, 2> sums = product_sums(t, r);    // t'r, t't
    const double tr = sums[0], tnorm = std::sqrt(sums[1]), rnorm = norm_2(r);
    omega = tr / sums[1];
    const double cosine = std::abs(tr) / (tnorm * rnorm);
    if (cosine < 0.7) omega *= 0.7 / cosine;
    if (omega == 0.0) {
      outcome = omega_breakdown;
      ended_in_step = true;
      break;
    }
    if (leaves(update_iterate(x, r, vhat, t, omega))) break;
  }
  // a NaN residual is not convergence
  if (error <= reltol) outcome = converged;
  const int steps = iter + (ended_in_step ? 1 : 0);
  return {x, iter, errors, outcome, steps, steps};
}

template KrylovResult krylov_idrs(const arma::mat&, const KrylovCall&, StopControl&);
template KrylovResult krylov_idrs(const SparseRows&, const KrylovCall&, StopControl&);
template KrylovResult krylov_idrs(const FunctionOperator&, const KrylovCall&, StopControl&);

}  // namespace itrovax
