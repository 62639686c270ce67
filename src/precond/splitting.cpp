// The splittings of A as preconditioners: Jacobi, Gauss-Seidel and SSOR,
// each keeping its triangles by rows so that a solve streams through them
// once; the incomplete factorisations are in incomplete.cpp.
#include "triangular.h"

namespace itrovax {

namespace {


class JacobiPreconditioner : public BuiltPreconditioner {
 public:
  explicit JacobiPreconditioner(const std::vector<double>& d) {
    require_nonzero_diagonal(d, "jacobi");
    diagonal_ = arma::vec(d);
    inverse_diagonal_ = 1.0 / diagonal_;
    memory_bytes = 2.0 * sizeof(double) * d.size();
  }
  void solve(const arma::vec& v, arma::vec& z) override {
    check_length(v, diagonal_.n_elem);
    divide(v, diagonal_, z);
  }
  void solve_transposed(const arma::vec& v, arma::vec& z) override { solve(v, z); }
  double solve_dot(const arma::vec& v, arma::vec& z) override {
    check_length(v, diagonal_.n_elem);
    return divide_dot(v, diagonal_, z);
  }
  void solve_dot_block(const Block& V, Block& Z, double* vz) override {
    if (V.n != diagonal_.n_elem) return BuiltPreconditioner::solve_dot_block(V, Z, vz);
    divide_dot(V, diagonal_, Z, vz);
  }
  const arma::vec* inverse_diagonal() const override { return &inverse_diagonal_; }

 private:
  arma::vec diagonal_, inverse_diagonal_;
};

// M = D + L (forward Gauss-Seidel), or with omega given, the symmetric
// SSOR preconditioner M = (D + w L) D^{-1} (D + w U) / (w (2 - w)), which is
// symmetric for a symmetric A (w = 1: symmetric Gauss-Seidel).
class SweepPreconditioner : public BuiltPreconditioner {
 public:
  SweepPreconditioner(const arma::sp_mat& A, bool symmetric_sweep, double omega)
      : symmetric_sweep_(symmetric_sweep) {
    const std::vector<double> d = diagonal_of(A);
    require_nonzero_diagonal(d, symmetric_sweep ? "ssor" : "gs");
    const SparseRows rows(A);
    const double w = symmetric_sweep ? omega : 1.0;
    scale_ = w * (2.0 - w);
    diag_ = d;
    for (arma::uword i = 0; i < rows.n_rows; ++i) {
      for (arma::uword k = rows.row_ptrs[i]; k < rows.row_ptrs[i + 1]; ++k) {
        const arma::uword j = rows.col_indices[k];
        if (j < i) lower_.add(j, w * rows.values[k]);
        else if (j > i && symmetric_sweep) upper_.add(j, w * rows.values[k]);
      }
      lower_.end_row();
      if (symmetric_sweep) upper_.end_row();
      lower_.inv_diag.push_back(1.0 / d[i]);
      if (symmetric_sweep) upper_.inv_diag.push_back(1.0 / d[i]);
    }
    scale_rows(lower_);
    if (symmetric_sweep) scale_rows(upper_);
    symmetric = symmetric_sweep;
    memory_bytes = lower_.bytes() + upper_.bytes() + sizeof(double) * d.size();
  }
  void solve(const arma::vec& v, arma::vec& z) override { apply(v, z, false); }
  void solve_transposed(const arma::vec& v, arma::vec& z) override { apply(v, z, true); }
  // k columns at once, each row of the triangles read once for all of
  // them, each column with the bits of solve and of its v'z
  void solve_dot_block(const Block& V, Block& Z, double* vz) override {
    if (V.n != lower_.n) return BuiltPreconditioner::solve_dot_block(V, Z, vz);
    Z = V;
    const arma::uword k = V.k;
    double* p = Z.data.data();
    triangular_solve_block(lower_, true, k, p);
    if (symmetric_sweep_) {
      for_row_blocks(V.n, k, [=](arma::uword, arma::uword begin, arma::uword end) {
        for (arma::uword i = begin; i < end; ++i)
          for (arma::uword c = 0; c < k; ++c) p[i * k + c] *= scale_ * diag_[i];
      });
      triangular_solve_block(upper_, false, k, p);
    }
    column_dots(V, Z, vz);
  }

 private:
  void apply(const arma::vec& v, arma::vec& z, bool transposed) {
    check_length(v, lower_.n);
    z = v;
    double* p = z.memptr();
    if (!symmetric_sweep_) return triangular_solve(lower_, true, transposed, p);
    // (D + w L)^{-1}, then w (2 - w) D, then (D + w U)^{-1}; the transpose
    // takes the triangular solves in the other order, each transposed
    triangular_solve(transposed ? upper_ : lower_, !transposed, transposed, p);
    for (arma::uword i = 0; i < z.n_elem; ++i) p[i] *= scale_ * diag_[i];
    triangular_solve(transposed ? lower_ : upper_, transposed, transposed, p);
  }

  bool symmetric_sweep_;
  double scale_ = 1.0;
  std::vector<double> diag_;
  TriangularRows lower_, upper_;
};

}  // namespace

std::unique_ptr<BuiltPreconditioner> build_jacobi(const std::vector<double>& diagonal) {
  return std::unique_ptr<BuiltPreconditioner>(new JacobiPreconditioner(diagonal));
}

std::unique_ptr<BuiltPreconditioner> build_factorisation(const std::string& type,
                                                         const arma::sp_mat& A,
                                                         const Options& options, const SetupClock& clock) {
  clock.phase("factorising A");
  if (type == "jacobi") return build_jacobi(diagonal_of(A));
  if (type == "gs") return std::unique_ptr<BuiltPreconditioner>(new SweepPreconditioner(A, false, 1.0));
  if (type == "ssor") {
    const double omega = options.number("omega", 1.0);
    std::unique_ptr<BuiltPreconditioner> p(new SweepPreconditioner(A, true, omega));
    p->figures.emplace_back("omega", omega);
    return p;
  }
  return build_incomplete(type, A, options, clock);
}

}  // namespace itrovax
