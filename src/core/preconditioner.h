// The preconditioner interface through which every Krylov method applies
// its M, and the kinds a single solve holds: the identity, one factor of a
// split M = M1 M2, a user's matrix M factorised once, and an R function.
// The kinds set up once and applied by many solves (the splittings, the
// incomplete factorisations, multigrid) are in precond_types.h.
#ifndef ITROVAX_PRECONDITIONER_H
#define ITROVAX_PRECONDITIONER_H

#include "operators.h"

#include <type_traits>

namespace itrovax {

struct Block;

// The one interface through which every Krylov method applies its
// preconditioner: z = M^{-1} v into a caller-owned z (which keeps its memory
// from pass to pass), the same with M', and QMR's solves with the two
// factors of M = M1 M2. The methods never ask which kind of M they hold.
// The two sides of a split M = M1 M2.
enum class Side { left, right };

class Preconditioner {
 public:
  virtual ~Preconditioner() = default;
  virtual void solve(const arma::vec& v, arma::vec& z) = 0;
  virtual void solve_transposed(const arma::vec& v, arma::vec& z) = 0;
  // z = M^{-1} v and returns v'z, in one sweep where M allows it.
  virtual double solve_dot(const arma::vec& v, arma::vec& z) {
    solve(v, z);
    return dot_product(v, z);
  }
  // The same for each column of a block of vectors (block_kernels.h), vz[c]
  // getting column c's v'z, each column with the bits of solve_dot. Unless
  // a kind solves k columns at once, one column after another.
  virtual void solve_dot_block(const Block& V, Block& Z, double* vz);
  // The inverse 1 / d of the diagonal of a diagonal M = diag(d), formed once
  // when M is set up (or analysed), so that a pass can fuse z = M^{-1} v into
  // its vector updates as a product; nullptr for any other M (and for a
  // matrix M not yet analysed by prepare() or a first application).
  virtual const arma::vec* inverse_diagonal() const { return nullptr; }
  // Whether M = I for vectors of n > 0 entries, which a pass fuses as
  // z = v with no data of M at all.
  virtual bool is_identity(arma::uword) const { return false; }
  // Analyses M now rather than at its first application.
  virtual void prepare() {}
  // Solves with the left factor M1 or the right factor M2 of M = M1 M2, or
  // with its transpose. Unless a kind has factors of its own, M1 = M and
  // M2 = I.
  virtual void solve_left(bool transposed, const arma::vec& v, arma::vec& z) {
    if (transposed) solve_transposed(v, z);
    else solve(v, z);
  }
  virtual void solve_right(bool, const arma::vec& v, arma::vec& z) { z = v; }
  // The factor on one side as a preconditioner of its own, for a kind that
  // holds M1 and M2 apart; nullptr otherwise.
  virtual const Preconditioner* factor(Side) const { return nullptr; }

  arma::vec solve(const arma::vec& v) {
    arma::vec z;
    solve(v, z);
    return z;
  }
  arma::vec solve_transposed(const arma::vec& v) {
    arma::vec z;
    solve_transposed(v, z);
    return z;
  }
};

// M = I: no matrix at all, only its order. The passes fuse it into their
// updates as z = v (see Fusion) instead of copying z = v.
class IdentityPreconditioner : public Preconditioner {
 public:
  explicit IdentityPreconditioner(arma::uword n) : n_(n) {}
  bool is_identity(arma::uword n) const override { return n == n_ && n > 0; }
  void solve(const arma::vec& v, arma::vec& z) override { z = v; }
  void solve_transposed(const arma::vec& v, arma::vec& z) override { z = v; }
  double solve_dot(const arma::vec& v, arma::vec& z) override {
    z = v;
    return dot_product(v, v);
  }
  void solve_dot_block(const Block& V, Block& Z, double* vz) override;

 private:
  arma::uword n_;
};

// One factor of another preconditioner's split M = M1 M2, seen as a
// preconditioner of its own (QMR applies the two separately).
class SplitFactor : public Preconditioner {
 public:
  SplitFactor(Preconditioner& whole, Side side) : whole_(whole), side_(side) {}
  void solve(const arma::vec& v, arma::vec& z) override { apply(false, v, z); }
  void solve_transposed(const arma::vec& v, arma::vec& z) override { apply(true, v, z); }
  void prepare() override { whole_.prepare(); }
  // A kind that holds its two factors apart answers for each; a diagonal M
  // (the identity among them) has no factors of its own: M1 = M, and M2 = I.
  const arma::vec* inverse_diagonal() const override {
    if (const Preconditioner* factor = whole_.factor(side_)) return factor->inverse_diagonal();
    return side_ == Side::left ? whole_.inverse_diagonal() : nullptr;
  }
  bool is_identity(arma::uword n) const override {
    if (const Preconditioner* factor = whole_.factor(side_)) return factor->is_identity(n);
    if (whole_.is_identity(n)) return true;
    if (side_ == Side::left) return false;
    const arma::vec* dinv = whole_.inverse_diagonal();
    return dinv != nullptr && dinv->n_elem == n && n > 0;
  }

 private:
  void apply(bool transposed, const arma::vec& v, arma::vec& z) {
    if (side_ == Side::left) whole_.solve_left(transposed, v, z);
    else whole_.solve_right(transposed, v, z);
  }
  Preconditioner& whole_;
  Side side_;
};

// Applies z = M^{-1} v (and z = M^{-T} v) for the preconditioner matrix M
// itself, never its inverse. M is analysed and factorised once, at the first
// application (or at prepare()), so that its errors arrive where a solve
// with M would raise them: a diagonal M is divided by, a triangular M solved
// by substitution, a general dense M by one LU factorisation and a general
// sparse M by one sparse LU factorisation (UMFPACK). A singular or badly
// conditioned M gets Armadillo's warning once and its minimum-norm
// least-squares solution, prepared once from an SVD; for a sparse M that
// needs a dense copy, so beyond dense_fallback_limit rows a singular sparse
// M is an error. M itself is referenced, not copied: it must outlive this.
class FactoredMatrix : public Preconditioner {
 public:
  explicit FactoredMatrix(const arma::mat& M);
  explicit FactoredMatrix(const arma::sp_mat& M);
  ~FactoredMatrix() override;
  FactoredMatrix(const FactoredMatrix&) = delete;
  FactoredMatrix& operator=(const FactoredMatrix&) = delete;

  using Preconditioner::solve;
  using Preconditioner::solve_transposed;
  void solve(const arma::vec& v, arma::vec& z) override { apply(v, z, false); }
  void solve_transposed(const arma::vec& v, arma::vec& z) override { apply(v, z, true); }
  double solve_dot(const arma::vec& v, arma::vec& z) override;
  const arma::vec* inverse_diagonal() const override {
    return kind_ == Kind::diagonal ? &inverse_diagonal_ : nullptr;
  }
  // Analyses and factorises M now rather than at the first application.
  void prepare() override {
    if (kind_ == Kind::unanalysed) analyse();
  }

  static const arma::uword dense_fallback_limit = 4000;

 private:
  enum class Kind { unanalysed, rectangular, diagonal, lower, upper, dense_lu, sparse_lu, least_squares };

  void apply(const arma::vec& v, arma::vec& z, bool transposed);
  void analyse();
  void analyse_dense(const arma::mat& M);
  void analyse_sparse(const arma::sp_mat& M);
  void prepare_least_squares(const arma::mat& M, double rcond);

  const arma::mat* dense_;
  const arma::sp_mat* sparse_;
  Kind kind_ = Kind::unanalysed;
  arma::mat dense_copy_;              // dense copy of a small singular sparse M
  const arma::mat* dense_M_ = nullptr;  // the dense matrix the dense kinds read
  arma::vec diagonal_;
  arma::vec inverse_diagonal_;        // 1 / diagonal_ (diagonal)
  arma::mat lu_;                      // LU factors (dense_lu)
  std::vector<arma::blas_int> pivots_;
  arma::mat U_, V_;                   // truncated SVD M = U diag(s) V' (least_squares)
  arma::vec s_;
  void* umfpack_numeric_ = nullptr;   // UMFPACK factors (sparse_lu)
};

// M = M1 M2 given by its two factors, as QMR's native entry points take it.
class FactorPair : public Preconditioner {
 public:
  FactorPair(Preconditioner& left, Preconditioner& right) : left_(left), right_(right) {}
  void solve(const arma::vec& v, arma::vec& z) override {
    arma::vec t;
    left_.solve(v, t);
    right_.solve(t, z);
  }
  void solve_transposed(const arma::vec& v, arma::vec& z) override {
    arma::vec t;
    right_.solve_transposed(v, t);
    left_.solve_transposed(t, z);
  }
  void prepare() override {
    left_.prepare();
    right_.prepare();
  }
  void solve_left(bool transposed, const arma::vec& v, arma::vec& z) override {
    if (transposed) left_.solve_transposed(v, z);
    else left_.solve(v, z);
  }
  void solve_right(bool transposed, const arma::vec& v, arma::vec& z) override {
    if (transposed) right_.solve_transposed(v, z);
    else right_.solve(v, z);
  }
  const Preconditioner* factor(Side side) const override { return side == Side::left ? &left_ : &right_; }

 private:
  Preconditioner& left_;
  Preconditioner& right_;
};

// The inverse diagonal of a diagonal preconditioner for vectors of n
// entries, as the preconditioner holds it; empty for any other (or a not yet
// analysed) preconditioner, which is applied by its solves.
template <typename PrecT>
const arma::vec& fusable_inverse_diagonal(const PrecT& precond, arma::uword n) {
  static const arma::vec none;
  const arma::vec* dinv = precond.inverse_diagonal();
  if (dinv == nullptr || dinv->n_elem != n || n == 0) return none;
  return *dinv;
}
// How the passes of a solve apply M: by its solves (none), or fused into
// their vector updates, as z = v for M = I (unit), which moves no data of
// M, or as z = dinv v with the inverse diagonal of a diagonal M.
enum class Fusion { none, unit, diagonal };

// z_i = (M^{-1} v)_i in a fused update of kind F; dinv is read only for a
// diagonal M.
template <Fusion F>
inline double fused_solve(double v, const double* dinv, arma::uword i) {
  return F == Fusion::diagonal ? v * dinv[i] : v;
}

// The fusion of M for vectors of n entries.
template <typename PrecT>
Fusion fusion_of(const PrecT& M, arma::uword n) {
  if (M.is_identity(n)) return Fusion::unit;
  return fusable_inverse_diagonal(M, n).is_empty() ? Fusion::none : Fusion::diagonal;
}

// run(std::integral_constant<Fusion, F>()) for the fusion F of a solve of
// order n, decided once before its loop, with M analysed then. A solve of
// no iterations never applies M and leaves it unanalysed.
template <typename Run>
auto by_fusion(Preconditioner& M, arma::uword n, int maxiter, Run run) {
  const Fusion fusion = maxiter <= 0 ? Fusion::none : (M.prepare(), fusion_of(M, n));
  if (fusion == Fusion::unit) return run(std::integral_constant<Fusion, Fusion::unit>());
  if (fusion == Fusion::diagonal) return run(std::integral_constant<Fusion, Fusion::diagonal>());
  return run(std::integral_constant<Fusion, Fusion::none>());
}

// A preconditioner given as an R function v -> M^{-1} v: the function
// applies the inverse itself, where a matrix M is solved with. There is no
// transpose to apply.
class FunctionPreconditioner : public Preconditioner {
 public:
  FunctionPreconditioner(SEXP apply, arma::uword n) : apply_(apply, R_NilValue, n, "precond", "precond") {}
  void solve(const arma::vec& v, arma::vec& z) override { apply_.apply(v, z); }
  void solve_transposed(const arma::vec& v, arma::vec& z) override;
  void report_to(StopControl& stop) { apply_.report_to(stop); }
  // one call of the function for a whole block, where it takes n x k matrices
  void take_blocks() { apply_.take_blocks(); }
  void solve_dot_block(const Block& V, Block& Z, double* vz) override;

 private:
  FunctionOperator apply_;
};

}  // namespace itrovax

#endif
