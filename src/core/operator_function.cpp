// Products with an operator that R functions define.
#include "block_kernels.h"
#include "operators.h"
#include "preconditioner.h"
#include "stop_control.h"

namespace itrovax {

FunctionOperator::FunctionOperator(SEXP apply, SEXP apply_transposed, arma::uword n, std::string name,
                                   std::string transposed_name)
    : n_rows(n), n_cols(n), apply_(apply), apply_transposed_(apply_transposed), name_(std::move(name)),
      transposed_name_(std::move(transposed_name)) {
  if (!Rf_isFunction(apply_)) Rcpp::stop("'%s' must be a function", name_);
  if (!Rf_isNull(apply_transposed_) && !Rf_isFunction(apply_transposed_))
    Rcpp::stop("'%s' must be a function", transposed_name_);
}

void FunctionOperator::apply_transposed(const arma::vec& x, arma::vec& y) const {
  // the methods that need A' check for it before they start
  if (Rf_isNull(apply_transposed_))
    Rcpp::stop("this method needs the transpose of '%s': give it as the function '%s'", name_,
               transposed_name_);
  call(apply_transposed_, transposed_name_, x, y);
}

void FunctionPreconditioner::solve_transposed(const arma::vec&, arma::vec&) {
  Rcpp::stop("a function 'precond' applies M^{-1} only, and this method also needs M^{-T}: give "
             "the matrix M");
}

static std::string described(SEXP y) {
  if (OBJECT(y)) {
    const Rcpp::CharacterVector classes = Rf_getAttrib(y, R_ClassSymbol);
    return "an object of class \"" + std::string(classes[0]) + "\"";
  }
  return std::string("a value of type ") + Rf_type2char(TYPEOF(y));
}

void FunctionOperator::call(SEXP f, const std::string& name, const arma::vec& x, arma::vec& y) const {
  Rcpp::NumericVector arg(x.begin(), x.end());
  Rcpp::Shield<SEXP> call(Rf_lang2(f, arg));
  Rcpp::RObject value = Rcpp::Rcpp_fast_eval(call, R_GlobalEnv);
  // an interrupt landed while the function ran and was resumed: the pass
  // goes on with the complete product, and the loop stops at its next check
  if (stop_ != nullptr && Rf_getAttrib(value, Rf_install("itrovax_interrupt")) != R_NilValue)
    stop_->interrupt();
  // integers are numbers too, and an S4 object (a product of package Matrix
  // is one of its matrices) is read through its as.numeric() method
  if (TYPEOF(value) == INTSXP && !Rf_isFactor(value)) {
    value = Rf_coerceVector(value, REALSXP);
  } else if (Rf_isS4(value)) {
    Rcpp::Shield<SEXP> coerce(Rf_lang2(Rf_install("as.numeric"), value));
    value = Rcpp::Rcpp_fast_eval(coerce, R_BaseEnv);
  }
  if (TYPEOF(value) != REALSXP)
    Rcpp::stop("'%s' must return a numeric vector of length %.0f; it returned %s", name,
               static_cast<double>(n_rows), described(value));
  const R_xlen_t length = Rf_xlength(value);
  if (static_cast<arma::uword>(length) != n_rows)
    Rcpp::stop("'%s' must return a numeric vector of length %.0f; it returned %.0f values", name,
               static_cast<double>(n_rows), static_cast<double>(length));
  y.set_size(n_rows);
  std::copy(REAL(value), REAL(value) + length, y.memptr());
  // a NaN or Inf in the product ends the solve at its next check
  if (stop_ != nullptr && !y.is_finite()) stop_->nonfinite();
}

// The block product of R functions: one column after another, each as the
// one-vector product forms it.
void multiply_dot(const FunctionOperator& A, const Block& P, Block& Q, double* pq) {
  if (Q.n != A.n_rows || Q.k != P.k) Q = Block(A.n_rows, P.k);
  arma::vec q;
  for (arma::uword c = 0; c < P.k; ++c) {
    const arma::vec p = P.column(c);
    pq[c] = multiply_dot(A, p, q);
    Q.set_column(c, q);
  }
}

void multiply_dots(const FunctionOperator& A, const Block& P, Block& Q, const Block& W, double* wq, double* qq) {
  if (Q.n != A.n_rows || Q.k != P.k) Q = Block(A.n_rows, P.k);
  arma::vec q;
  for (arma::uword c = 0; c < P.k; ++c) {
    const auto sums = multiply_dots(A, P.column(c), q, W.column(c));
    wq[c] = sums[0];
    if (qq != nullptr) qq[c] = sums[1];
    Q.set_column(c, q);
  }
}

}  // namespace itrovax

