// The stop control of a batched solve.
#include "batch.h"

#include <algorithm>
#include <cmath>

namespace itrovax {

// every_ is held at 1 or more because observe() takes passes_ modulo it; a callback_every of 0
// thus means every pass.
BatchControl::BatchControl(const StopRules& rules, arma::uword k, std::vector<int> labels,
                           const std::vector<double>& starts)
    : batch_rules_(rules), batch_(batch_rules_), callback_(rules.callback),
      every_(std::max(rules.callback_every, 1)), labels_(std::move(labels)), reasons_(k) {
  // the whole batch's controller: no stagnation, and the callback is called here
  batch_rules_.stagnation = false;
  batch_rules_.judges = false;
  batch_rules_.callback = R_NilValue;
  // Each column gets the rules as given, stagnation included, minus what must act once for the
  // whole batch: time limit, callback and output.
  StopRules column = rules;
  column.time_limit = R_PosInf;
  column.callback = R_NilValue;
  column.verbose = false;
  column.progress = 0;
  // Filled to its full size before any controller is built from an element, so the elements don't
  // move afterwards.
  column_rules_.assign(k, column);
  for (arma::uword c = 0; c < k && c < starts.size(); ++c) column_rules_[c].bar_from = starts[c];
  columns_.reserve(k);
  for (arma::uword c = 0; c < k; ++c) columns_.emplace_back(new StopControl(column_rules_[c]));
  // Labels that don't number k are dropped as a whole for 1 to k, so labels_[cols[s]] in observe()
  // stays in range.
  if (labels_.size() != k) {
    labels_.resize(k);
    for (arma::uword c = 0; c < k; ++c) labels_[c] = static_cast<int>(c) + 1;
  }
}

bool BatchControl::batch_requested() {
  // Latched: after the first true, batch_ is not asked again and the remaining columns get the
  // same answer.
  if (!stopped_) stopped_ = called_off_ || batch_.requested();
  return stopped_;
}

bool BatchControl::leaves(arma::uword c) {
  // The column's own rule comes first, so its reason stands even if the whole batch stops at the
  // same pass.
  if (columns_[c]->ruled()) {
    reasons_[c] = columns_[c]->reason();
    return true;
  }
  if (!batch_requested()) return false;
  reasons_[c] = called_off_ ? "callback" : batch_.reason();
  return true;
}

void BatchControl::observe(const std::vector<arma::uword>& cols, const std::vector<double>& errors) {
  double largest = 0.0;
  bool nan = false;
  for (std::size_t s = 0; s < cols.size(); ++s) {
    columns_[cols[s]]->observe(errors[s]);
    // std::max(largest, NaN) would return largest and lose the NaN, so it is flagged apart: errors
    // 0.5, NaN, 0.1 reach batch_ as NaN.
    if (std::isnan(errors[s])) nan = true;
    else largest = std::max(largest, errors[s]);
  }
  batch_.observe(nan ? R_NaN : largest);
  ++passes_;
  if (callback_ == R_NilValue || passes_ % static_cast<arma::uword>(every_) != 0) return;
  Rcpp::NumericVector residuals(errors.begin(), errors.end());
  Rcpp::IntegerVector names(cols.size());
  for (std::size_t s = 0; s < cols.size(); ++s) names[s] = labels_[cols[s]];
  residuals.attr("names") = Rcpp::as<Rcpp::CharacterVector>(names);
  Rcpp::Function callback(callback_);
  const Rcpp::RObject iter(passes_ <= static_cast<arma::uword>(INT_MAX) ? Rf_ScalarInteger(static_cast<int>(passes_))
                                                                         : Rf_ScalarReal(static_cast<double>(passes_)));
  const Rcpp::RObject answer = callback(iter, residuals);
  // Only a single logical FALSE calls the batch off; NULL, NA or 0 let it go on. The columns leave
  // at their next leaves().
  if (TYPEOF(answer) == LGLSXP && Rf_xlength(answer) == 1 && LOGICAL(answer)[0] == FALSE) called_off_ = true;
}

Rcpp::List BatchControl::result(arma::uword c, const KrylovResult& result) {
  // (the column's own controller restores the iterate it kept)
  Rcpp::List list = krylov_result(result, keeping_ ? *columns_[c] : plain_, true);
  if (reasons_[c] == "interrupt") list.attr("interrupted") = true;
  else if (!reasons_[c].empty()) list.attr("stop_reason") = reasons_[c];
  return list;
}

void block_starts(const SparseRows& A, const BatchCall& call, std::vector<History>& errors,
                  std::vector<double>& error, Block& X, Block& R) {
  // The explicit <SparseRows> picks the template; a plain call would choose this overload again
  // and recurse without end.
  if (call.random_restart || call.X0.n_rows != A.n_cols || call.B.n_rows != A.n_rows)
    return block_starts<SparseRows>(A, call, errors, error, X, R);
  const arma::uword n = A.n_rows, k = call.B.n_cols;
  errors.assign(k, History(call.maxiter));
  error.assign(k, 0.0);
  // the columns of X0 and B interleaved by rows
  const auto interleave = [k](const arma::mat& from, Block& to) {
    to = Block::unset(from.n_rows, k);
    const double* in = from.memptr();
    double* out = to.data.data();
    const arma::uword rows = from.n_rows;
    for_row_blocks(rows, k, [=](arma::uword, arma::uword begin, arma::uword end) {
      // With 4 rows and k = 3, row 2 of column 1 moves from in[6] to out[7].
      for (arma::uword i = begin; i < end; ++i)
        for (arma::uword c = 0; c < k; ++c) out[i * k + c] = in[c * rows + i];
    });
  };
  interleave(call.X0, X);
  interleave(call.B, R);
  Block Q;
  std::vector<double> unused(k), squares(k);
  // Only the product Q is wanted here; the dot products that come with it are discarded.
  multiply_dot(A, X, Q, unused.data());
  double* r = R.data.data();
  const double* q = Q.data.data();
  for_row_blocks(n, k, [=](arma::uword, arma::uword begin, arma::uword end) {
    // begin and end count rows, hence the factor k: rows 2 to 4 with k = 3 are entries 6 to 14.
    for (arma::uword e = begin * k; e < end * k; ++e) r[e] -= q[e];
  });
  self_dots(R, squares.data());
  for (arma::uword c = 0; c < k; ++c) {
    error[c] = norm_from_squares(squares[c], [&] { return scaled_norm(R.column(c)); }) / call.b_norms[c];
    errors[c].store(0, error[c]);
  }
}

}  // namespace itrovax
