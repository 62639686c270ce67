// Products with an operator that R functions define.
#include "block_kernels.h"
#include "operators.h"
#include "preconditioner.h"
#include "stop_control.h"

#include <cmath>
#include <cstdio>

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

void FunctionPreconditioner::solve_dot_block(const Block& V, Block& Z, double* vz) {
  if (!apply_.takes_blocks()) return Preconditioner::solve_dot_block(V, Z, vz);
  apply_.apply_block(V, Z);
  for (arma::uword c = 0; c < V.k; ++c) vz[c] = dot_product(V.column(c), Z.column(c));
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

SEXP FunctionOperator::checked(SEXP value, const std::string& name, R_xlen_t length,
                              const std::string& wanted) const {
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
    Rcpp::stop("'%s' must return %s; it returned %s", name, wanted, described(value));
  if (Rf_xlength(value) != length)
    Rcpp::stop("'%s' must return %s; it returned %.0f values", name, wanted,
               static_cast<double>(Rf_xlength(value)));
  return value;
}

void FunctionOperator::call(SEXP f, const std::string& name, const arma::vec& x, arma::vec& y) const {
  Rcpp::NumericVector arg(x.begin(), x.end());
  Rcpp::Shield<SEXP> call(Rf_lang2(f, arg));
  char wanted[96];
  std::snprintf(wanted, sizeof wanted, "a numeric vector of length %.0f", static_cast<double>(n_rows));
  Rcpp::RObject value = checked(Rcpp::Rcpp_fast_eval(call, R_GlobalEnv), name,
                                static_cast<R_xlen_t>(n_rows), wanted);
  y.set_size(n_rows);
  std::copy(REAL(value), REAL(value) + n_rows, y.memptr());
  // a NaN or Inf in the product ends the solve at its next check
  if (stop_ != nullptr && !y.is_finite()) stop_->nonfinite();
}

void FunctionOperator::apply_block(const Block& X, Block& Y) const {
  const arma::uword n = n_rows, k = X.k;
  Rcpp::NumericMatrix arg(static_cast<int>(n), static_cast<int>(k));
  for (arma::uword i = 0; i < n; ++i)
    for (arma::uword c = 0; c < k; ++c) arg[c * n + i] = X.data[i * k + c];
  Rcpp::Shield<SEXP> call(Rf_lang2(apply_, arg));
  char wanted[128];
  std::snprintf(wanted, sizeof wanted, "a numeric %.0f x %.0f matrix (block_operator = TRUE)",
                static_cast<double>(n), static_cast<double>(k));
  Rcpp::RObject value = checked(Rcpp::Rcpp_fast_eval(call, R_GlobalEnv), name_,
                                static_cast<R_xlen_t>(n * k), wanted);
  if (Y.n != n || Y.k != k) Y = Block(n, k);
  const double* v = REAL(value);
  bool finite = true;
  for (arma::uword i = 0; i < n; ++i)
    for (arma::uword c = 0; c < k; ++c) {
      const double y = v[c * n + i];
      Y.data[i * k + c] = y;
      finite = finite && std::isfinite(y);
    }
  if (stop_ != nullptr && !finite) stop_->nonfinite();
}

// The block product of R functions: one call with the whole block where the
// function takes one, else one column after another; either way each
// column's p'q as the one-vector product forms it.
void multiply_dot(const FunctionOperator& A, const Block& P, Block& Q, double* pq) {
  if (A.takes_blocks()) {
    A.apply_block(P, Q);
    for (arma::uword c = 0; c < P.k; ++c) pq[c] = product_sums(Q.column(c), P.column(c))[0];
    return;
  }
  if (Q.n != A.n_rows || Q.k != P.k) Q = Block(A.n_rows, P.k);
  arma::vec q;
  for (arma::uword c = 0; c < P.k; ++c) {
    const arma::vec p = P.column(c);
    pq[c] = multiply_dot(A, p, q);
    Q.set_column(c, q);
  }
}

void multiply_dots(const FunctionOperator& A, const Block& P, Block& Q, const Block& W, double* wq, double* qq) {
  if (A.takes_blocks()) {
    A.apply_block(P, Q);
    for (arma::uword c = 0; c < P.k; ++c) {
      const auto sums = product_sums(Q.column(c), W.column(c));
      wq[c] = sums[0];
      if (qq != nullptr) qq[c] = sums[1];
    }
    return;
  }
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

