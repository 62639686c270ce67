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
  std::vector<std::string> reasons_;
};

// The batched methods: one KrylovResult per column of B, in column order.
template <typename Operator>
std::vector<KrylovResult> krylov_cg_batch(const Operator& A, const BatchCall& call, BatchControl& stop);

}  // namespace itrovax

#endif
