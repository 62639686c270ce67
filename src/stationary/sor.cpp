// Successive over-relaxation for A x = b (Barrett et al., Templates for the
// Solution of Linear Systems, 1994, Section 2.2.3) with A = D + L + U: each
// pass solves (D + omega L) x_new = omega b - (omega U + (omega - 1) D) x,
// a forward Gauss-Seidel sweep blended with x by omega (any omega is taken
// as given). A singular triangle gets Armadillo's warning and its
// least-squares solution. The relative residual is measured against the
// starting residual; there is no flag.
#include "stationary.h"

using namespace itrovax;
using namespace itrovax::stationary;

namespace {

struct Sor {
  // Every dense A, and a sparse A whose triangle needs the least-squares
  // fallback: the sweep as a solve with the matrix D + omega L.
  template <typename MatT, typename RhsT>
  static Rcpp::List by_matrices(const MatT& A, const StationaryCall<RhsT>& call, StopControl& stop,
                                const Splitting<MatT>& s, Start& start) {
    arma::vec t;
    const double omega = call.parameters.omega;
    const MatT lower = s.D + omega * s.L;
    const MatT N = omega * s.U + (omega - 1.0) * s.D;
    const arma::vec omega_b = omega * dense_column(call.b);
    FactoredMatrix forward_solve(lower);
    return iterate_matrices(A, call, start, stop, [&](const arma::vec& x, arma::vec& x_new) {
      // over-relaxed forward sweep: (D + omega L) x_new = omega b - N x
      multiply(N, x, t);
      x_new = forward_solve.solve(omega_b - t);
    });
  }

  // the operation that a sparse A that is not square fails in
  static constexpr const char* operation = "addition";

  // Sparse A: the sweep runs row by row in place over the stored entries of
  // A, with the residual b - A x_new formed behind it.
  static Rcpp::List by_rows(const SweepSetup& setup, const StationaryCall<arma::sp_mat>& call, StopControl& stop,
                            Start& start) {
    const double omega = call.parameters.omega;
    const double omega_minus_one = omega - 1.0;
    const arma::vec dinv = 1.0 / setup.d;
    const double* bp = setup.b.memptr();
    const double* dp = setup.d.memptr();
    const double* ip = dinv.memptr();
    double* xp = start.x.memptr();
    return iterate(start, call, stop, [&](arma::vec& x) {
      // row i of (D + omega L) x_new = omega b - (omega U + (omega - 1) D) x:
      // the right-hand side from the old unknowns, then the new ones before i
      const double sum = setup.rows.sweep(
          true,
          [&](arma::uword i) {
            const double rhs = omega * (bp[i] - setup.rows.upper_part(i, xp)) - omega_minus_one * dp[i] * xp[i];
            xp[i] = rhs * ip[i] - omega * ip[i] * setup.rows.lower(i, xp);
          },
          bp, xp);
      return residual_norm(sum, setup.A, call.b, x);
    });
  }
};

}  // namespace

ITROVAX_BY_SPLITTING(sor, Sor)
