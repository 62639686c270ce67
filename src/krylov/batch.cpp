// The stop control of a batched solve.
#include "batch.h"

#include <algorithm>
#include <cmath>

namespace itrovax {

BatchControl::BatchControl(const StopRules& rules, arma::uword k, std::vector<int> labels,
                           const std::vector<double>& starts)
    : batch_rules_(rules), batch_(batch_rules_), callback_(rules.callback),
      every_(std::max(rules.callback_every, 1)), labels_(std::move(labels)), reasons_(k) {
  // the whole batch's controller: no stagnation, and the callback is called here
  batch_rules_.stagnation = false;
  batch_rules_.judges = false;
  batch_rules_.callback = R_NilValue;
  StopRules column = rules;
  column.time_limit = R_PosInf;
  column.callback = R_NilValue;
  column.verbose = false;
  column.progress = 0;
  column_rules_.assign(k, column);
  for (arma::uword c = 0; c < k && c < starts.size(); ++c) column_rules_[c].bar_from = starts[c];
  columns_.reserve(k);
  for (arma::uword c = 0; c < k; ++c) columns_.emplace_back(new StopControl(column_rules_[c]));
  if (labels_.size() != k) {
    labels_.resize(k);
    for (arma::uword c = 0; c < k; ++c) labels_[c] = static_cast<int>(c) + 1;
  }
}

bool BatchControl::batch_requested() {
  if (!stopped_) stopped_ = called_off_ || batch_.requested();
  return stopped_;
}

bool BatchControl::leaves(arma::uword c) {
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
  if (TYPEOF(answer) == LGLSXP && Rf_xlength(answer) == 1 && LOGICAL(answer)[0] == FALSE) called_off_ = true;
}

Rcpp::List BatchControl::result(arma::uword c, const KrylovResult& result) {
  // (the column's own controller restores the iterate it kept)
  Rcpp::List list = krylov_result(result, keeping_ ? *columns_[c] : plain_, true);
  if (reasons_[c] == "interrupt") list.attr("interrupted") = true;
  else if (!reasons_[c].empty()) list.attr("stop_reason") = reasons_[c];
  return list;
}

}  // namespace itrovax
