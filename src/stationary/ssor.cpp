// Symmetric successive over-relaxation for A x = b (Barrett et al., Templates
// for the Solution of Linear Systems, 1994, Section 2.2.4) with
// A = D + L + U: a forward over-relaxed sweep, (D + omega L) y =
// ((1 - omega) D - omega U) x, a backward one, (D + omega U) x_new =
// ((1 - omega) D - omega L) y, and the constant part
// c = omega (2 - omega) (D + omega U)^{-1} D (D + omega L)^{-1} b added. A
// singular triangle gets Armadillo's warning and its least-squares solution.
// The relative residual is measured against the starting residual; no flag.
#include "stationary.h"

using namespace itrovax;
using namespace itrovax::stationary;

namespace {

struct Ssor {
  // Every dense A, and a sparse A whose triangles need the least-squares
  // fallback: both sweeps as solves with D + omega L and D + omega U, their
  // right-hand sides as products with the matrices of the splitting.
  template <typename MatT, typename RhsT>
  static Rcpp::List by_matrices(const MatT& A, const StationaryCall<RhsT>& call, StopControl& stop,
                                const Splitting<MatT>& s, Start& start) {
    arma::vec y(A.n_rows, arma::fill::zeros), t;
    const double omega = call.parameters.omega;
    const MatT lower = s.D + omega * s.L;
    const MatT upper = s.D + omega * s.U;
    const MatT forward_rhs = (1.0 - omega) * s.D - omega * s.U;
    const MatT backward_rhs = (1.0 - omega) * s.D - omega * s.L;
    FactoredMatrix forward_solve(lower), backward_solve(upper);
    // the part of a pass that does not depend on x
    arma::vec c = forward_solve.solve(dense_column(call.b));
    multiply(s.D, arma::vec(c), t);
    c = backward_solve.solve(t);
    c *= omega * (2.0 - omega);
    return iterate_matrices(A, call, start, stop, [&](const arma::vec& x, arma::vec& x_new) {
      // forward sweep, then backward sweep, then the constant part
      multiply(forward_rhs, x, t);
      y = forward_solve.solve(t);
      multiply(backward_rhs, y, t);
      x_new = backward_solve.solve(t);
      x_new += c;
    });
  }

  // the operation that a sparse A that is not square fails in
  static constexpr const char* operation = "addition";

  // Sparse A: both sweeps run row by row over the stored entries of A, the
  // backward one in place over the forward one's result, with the residual
  // b - A x_new formed behind it.
  static Rcpp::List by_rows(const SweepSetup& setup, const StationaryCall<arma::sp_mat>& call, StopControl& stop,
                            Start& start) {
    const arma::uword n = setup.A.n_rows;
    arma::vec y(n, arma::fill::zeros);
    const double omega = call.parameters.omega;
    const double one_minus_omega = 1.0 - omega;
    const double* bp = setup.b.memptr();
    const double* dp = setup.d.memptr();
    double* yp = y.memptr();
    // the part of a pass that does not depend on x: (D + omega L) t = b,
    // then (D + omega U) c = D t, scaled by omega (2 - omega)
    arma::vec c(n, arma::fill::zeros);
    double* cp = c.memptr();
    setup.rows.sweep(true, [&](arma::uword i) { yp[i] = (bp[i] - omega * setup.rows.lower(i, yp)) / dp[i]; });
    setup.rows.sweep(false, [&](arma::uword i) { cp[i] = (dp[i] * yp[i] - omega * setup.rows.upper_part(i, cp)) / dp[i]; });
    c *= omega * (2.0 - omega);

    const arma::vec dinv = 1.0 / setup.d;
    const double* ip = dinv.memptr();
    double* xp = start.x.memptr();
    return iterate(start, call, stop, [&](arma::vec& x) {
      // forward sweep: (D + omega L) y = ((1 - omega) D - omega U) x
      setup.rows.sweep(true, [&](arma::uword i) {
        const double rhs = one_minus_omega * dp[i] * xp[i] - omega * setup.rows.upper_part(i, xp);
        yp[i] = rhs * ip[i] - omega * ip[i] * setup.rows.lower(i, yp);
      });
      // backward sweep in place over y: (D + omega U) w = ((1 - omega) D - omega L) y,
      // and x_new = w + c
      const double sum = setup.rows.sweep(
          false,
          [&](arma::uword i) {
            const double rhs = one_minus_omega * dp[i] * yp[i] - omega * setup.rows.lower(i, yp);
            yp[i] = rhs * ip[i] - omega * ip[i] * setup.rows.upper_part(i, yp);
            xp[i] = yp[i] + cp[i];
          },
          bp, xp);
      return residual_norm(sum, setup.A, call.b, x);
    });
  }
};

}  // namespace

ITROVAX_BY_SPLITTING(ssor, Ssor)
