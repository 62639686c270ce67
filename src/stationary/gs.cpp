// Gauss-Seidel iteration for A x = b (Barrett et al., Templates for the
// Solution of Linear Systems, 1994, Section 2.2.2) with A = D + L + U:
// sweep 1 solves (D + L) x_new = b - U x (forward), 3 a forward sweep then
// (D + U) x_new = b - L x_half (symmetric), any other value the backward
// sweep alone. A singular triangle gets Armadillo's warning and its
// least-squares solution. The relative residual is measured against the
// starting residual; there is no flag.
#include "stationary.h"

using namespace itrovax;
using namespace itrovax::stationary;

namespace {

struct GaussSeidel {
  // Every dense A, and a sparse A whose triangles need the least-squares
  // fallback: the sweeps as solves with the matrices D + L and D + U.
  template <typename MatT, typename RhsT>
  static Rcpp::List by_matrices(const MatT& A, const StationaryCall<RhsT>& call, StopControl& stop,
                                const Splitting<MatT>& s, Start& start) {
    arma::vec x_half(A.n_rows, arma::fill::zeros), t;
    const int sweep = call.parameters.sweep;
    const bool forward = (sweep == 1 || sweep == 3), backward = (sweep != 1);
    const MatT lower = forward ? MatT(s.D + s.L) : MatT();
    const MatT upper = backward ? MatT(s.D + s.U) : MatT();
    FactoredMatrix forward_solve(lower), backward_solve(upper);
    const arma::vec bd = dense_column(call.b);
    return iterate_matrices(A, call, start, stop, [&](const arma::vec& x, arma::vec& x_new) {
      if (sweep == 1) {
        // forward sweep: (D + L) x_new = b - U x
        multiply(s.U, x, t);
        x_new = forward_solve.solve(bd - t);
      } else if (sweep == 3) {
        // forward sweep to x_half, then backward from it
        multiply(s.U, x, t);
        x_half = forward_solve.solve(bd - t);
        multiply(s.L, x_half, t);
        x_new = backward_solve.solve(bd - t);
      } else {
        // backward sweep: (D + U) x_new = b - L x
        multiply(s.L, x, t);
        x_new = backward_solve.solve(bd - t);
      }
    });
  }

  // the operation that a sparse A that is not square fails in
  static constexpr const char* operation = "subtraction";

  // Sparse A: each sweep is Gauss-Seidel's own substitution, row by row in
  // place over the stored entries of A, with the residual b - A x_new
  // formed behind the last sweep of the pass.
  static Rcpp::List by_rows(const SweepSetup& setup, const StationaryCall<arma::sp_mat>& call, StopControl& stop,
                            Start& start) {
    const double* bp = setup.b.memptr();
    const arma::vec dinv = 1.0 / setup.d;
    const double* dp = dinv.memptr();
    double* xp = start.x.memptr();
    // row i of (D + L) x_new = b - U x: the right-hand side from the old
    // unknowns, then substitution with the new ones before i
    const auto forward_row = [&](arma::uword i) {
      xp[i] = setup.rows.minus_lower(i, bp[i] - setup.rows.upper_part(i, xp), xp) * dp[i];
    };
    // row i of (D + U) x_new = b - L x
    const auto backward_row = [&](arma::uword i) {
      xp[i] = setup.rows.minus_upper(i, bp[i] - setup.rows.lower(i, xp), xp) * dp[i];
    };
    const int sweep = call.parameters.sweep;
    return iterate(start, call, stop, [&](arma::vec& x) {
      double sum;
      if (sweep == 1) {
        sum = setup.rows.sweep(true, forward_row, bp, xp);
      } else if (sweep == 3) {
        setup.rows.sweep(true, forward_row);
        sum = setup.rows.sweep(false, backward_row, bp, xp);
      } else {
        sum = setup.rows.sweep(false, backward_row, bp, xp);
      }
      return residual_norm(sum, setup.A, call.b, x);
    });
  }
};

}  // namespace

ITROVAX_BY_SPLITTING(gs, GaussSeidel)
