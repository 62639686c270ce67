// Many right-hand sides in one solve: the columns of B iterate in lockstep
// through the block kernels (block_kernels.h), and a column leaves the batch
// when it meets its test, stops by its own rule or reaches the iteration
// limit, while the rest go on. Every column's x, iteration count, history
// and outcome are those of the one-column method on that column alone.
#ifndef ITROVAX_BATCH_H
#define ITROVAX_BATCH_H

#include "itrovax.h"

#include <memory>
#include <string>
#include <vector>

namespace itrovax {

// A batched solve: the k columns of B with their norms and tolerances, the
// starts X0, the iteration limit common to all, the preconditioner and the
// method's parameters (see KrylovCall, which this holds per column).
struct BatchCall {
  const arma::mat& B;
  std::vector<double> b_norms;
  const arma::mat& X0;
  std::vector<double> tolerances;
  int maxiter;
  Preconditioner& M;
  KrylovParameters parameters;
  bool random_restart;
};

// The stop control of a batch. An interrupt, the time limit and the user's
// callback act on the whole batch, through one controller that also draws
// the trace and the progress bar (from the largest residual of the active
// columns); stagnation is judged per column, by a controller of its own
// that sees that column's residuals alone, as in a one-column solve. The
// callback gets the pass and the residuals of the columns active in it,
// named by labels.
class BatchControl {
 public:
  // starts[c]: column c's residual measure at its start, which its
  // divergence is judged against (as a one-column solve's bar_from).
  BatchControl(const StopRules& rules, arma::uword k, std::vector<int> labels,
               const std::vector<double>& starts);
  BatchControl(const BatchControl&) = delete;
  BatchControl& operator=(const BatchControl&) = delete;

  // Whether column c leaves at the top of a pass: by its own rule, or
  // because the whole batch stops; the reason is kept for its result.
  bool leaves(arma::uword c);
  // The measures of the active columns after a pass, errors[s] of column cols[s].
  void observe(const std::vector<arma::uword>& cols, const std::vector<double>& errors);
  // Keeps each column's iterate at the top of its passes, as a one-column
  // solve with a function A or precond keeps its own (StopControl::keep):
  // a column that a non-finite product ends returns its last finite one.
  void keep_iterates() {
    keeping_ = true;
    for (auto& column : columns_) column->keep_iterates();
  }
  bool keeping() const { return keeping_; }
  void keep(arma::uword c, const arma::vec& x, int iter, int steps = -1) { columns_[c]->keep(x, iter, steps); }
  // The result list of column c, marked with the reason it left for.
  Rcpp::List result(arma::uword c, const KrylovResult& result);
  void finish() { batch_.finish(); }

 private:
  bool batch_requested();

  StopRules batch_rules_;
  std::vector<StopRules> column_rules_;
  StopControl batch_;
  StopControl plain_;
  std::vector<std::unique_ptr<StopControl>> columns_;
  SEXP callback_;
  int every_;
  std::vector<int> labels_;
  arma::uword passes_ = 0;
  bool called_off_ = false;
  bool stopped_ = false;
  bool keeping_ = false;
  std::vector<std::string> reasons_;
};

// The start of every column of a batch as the one-column methods form it:
// x from start_vector(), r = b - A x, its relative norm as error[c] and as
// entry 0 of errors[c]; set(c, x, r) takes the column's x and r.
template <typename Operator, typename Set>
void batch_starts(const Operator& A, const BatchCall& call, std::vector<History>& errors,
                  std::vector<double>& error, Set set) {
  const arma::uword n = A.n_cols;
  for (arma::uword c = 0; c < call.B.n_cols; ++c) {
    const arma::vec b = call.B.col(c), x0 = call.X0.col(c);
    const arma::vec x = start_vector(A, b, x0, call.tolerances[c], n, call.random_restart);
    const arma::vec r = residual(A, b, x);
    error[c] = norm_2(r) / call.b_norms[c];
    errors[c].store(0, error[c]);
    set(c, x, r);
  }
}

// The same into the blocks X and R of the batch's k columns, with one
// History per column for maxiter passes and the starting measures in error.
template <typename Operator>
void block_starts(const Operator& A, const BatchCall& call, std::vector<History>& errors, std::vector<double>& error,
                  Block& X, Block& R) {
  const arma::uword n = A.n_cols, k = call.B.n_cols;
  errors.assign(k, History(call.maxiter));
  error.assign(k, 0.0);
  X = Block(n, k);
  R = Block(n, k);
  batch_starts(A, call, errors, error, [&](arma::uword c, const arma::vec& x, const arma::vec& r) {
    X.set_column(c, x);
    R.set_column(c, r);
  });
}
// For a sparse A without random restarts, every column at once: X = X0,
// and R = B - A X from one product of A with the block, each column's
// entries and norm as residual() and norm_2() form them alone.
void block_starts(const SparseRows& A, const BatchCall& call, std::vector<History>& errors,
                  std::vector<double>& error, Block& X, Block& R);

// The starting measures as the methods that take ||r|| by Armadillo's norm
// (GMRES, Chebyshev) form them, over those of block_starts.
inline void armadillo_start_norms(const BatchCall& call, const Block& R, std::vector<History>& errors,
                                  std::vector<double>& error) {
  for (arma::uword c = 0; c < R.k; ++c) {
    error[c] = arma::norm(R.column(c), 2) / call.b_norms[c];
    errors[c].store(0, error[c]);
  }
}

// The vectors of the batch's columns, each held apart, gathered into the
// columns of the block P (P.n rows, one column per vector), and a block
// scattered back into such vectors: the methods that keep each column's
// vectors apart and apply A and M to them together.
inline void gather_columns(const std::vector<const double*>& vectors, Block& P) {
  const arma::uword width = vectors.size();
  if (P.k != width) P = Block(P.n, width);
  double* out = P.data.data();
  for_row_blocks(P.n, width, [&](arma::uword, arma::uword begin, arma::uword end) {
    for (arma::uword s = 0; s < width; ++s)
      for (arma::uword i = begin; i < end; ++i) out[i * width + s] = vectors[s][i];
  });
}
inline void scatter_columns(const Block& P, const std::vector<double*>& vectors) {
  const arma::uword width = P.k;
  const double* in = P.data.data();
  for_row_blocks(P.n, width, [&](arma::uword, arma::uword begin, arma::uword end) {
    for (arma::uword s = 0; s < width; ++s)
      for (arma::uword i = begin; i < end; ++i) vectors[s][i] = in[i * width + s];
  });
}

// The results the columns left the batch with, in column order.
inline std::vector<KrylovResult> in_column_order(const std::vector<std::unique_ptr<KrylovResult>>& done) {
  std::vector<KrylovResult> out;
  out.reserve(done.size());
  for (const auto& result : done) out.push_back(*result);
  return out;
}

// The batched methods: one KrylovResult per column of B, in column order,
// each instantiated for a dense A, a sparse A by rows and R functions.
#define ITROVAX_BATCH_INSTANCES(name) \
  template std::vector<KrylovResult> name(const arma::mat&, const BatchCall&, BatchControl&); \
  template std::vector<KrylovResult> name(const SparseRows&, const BatchCall&, BatchControl&); \
  template std::vector<KrylovResult> name(const FunctionOperator&, const BatchCall&, BatchControl&);

template <typename Operator>
std::vector<KrylovResult> krylov_cg_batch(const Operator& A, const BatchCall& call, BatchControl& stop);
template <typename Operator>
std::vector<KrylovResult> krylov_bicgstab_batch(const Operator& A, const BatchCall& call, BatchControl& stop);
template <typename Operator>
std::vector<KrylovResult> krylov_gmres_batch(const Operator& A, const BatchCall& call, BatchControl& stop);
template <typename Operator>
std::vector<KrylovResult> krylov_cheby_batch(const Operator& A, const BatchCall& call, BatchControl& stop);
template <typename Operator>
std::vector<KrylovResult> krylov_minres_batch(const Operator& A, const BatchCall& call, BatchControl& stop);
template <typename Operator>
std::vector<KrylovResult> krylov_cgs_batch(const Operator& A, const BatchCall& call, BatchControl& stop);
// Block CG (block_cg.cpp): one Krylov space shared by the columns.
template <typename Operator>
std::vector<KrylovResult> krylov_block_cg(const Operator& A, const BatchCall& call, BatchControl& stop);
// Block GMRES (block_gmres.cpp): restarted, with deflation.
template <typename Operator>
std::vector<KrylovResult> krylov_block_gmres(const Operator& A, const BatchCall& call, BatchControl& stop);

}  // namespace itrovax

#endif
