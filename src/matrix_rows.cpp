// A sparse A converted to rows once for a whole call of the R front door:
// its solves, its start residuals and its certificates then share one
// conversion and one threaded product instead of converting A per solve
// and multiplying by its columns in R.
#include "itrovax.h"

#include <memory>

namespace itrovax {

namespace {

void finalize_rows(SEXP pointer) {
  auto* rows = static_cast<SparseRows*>(R_ExternalPtrAddr(pointer));
  if (rows == nullptr) return;
  R_ClearExternalPtr(pointer);
  delete rows;
}

SEXP rows_tag() {
  static SEXP tag = Rf_install("itrovax_sparse_rows");
  return tag;
}

}  // namespace

const SparseRows* held_rows(SEXP x) {
  if (TYPEOF(x) != EXTPTRSXP || R_ExternalPtrTag(x) != rows_tag()) return nullptr;
  const auto* rows = static_cast<const SparseRows*>(R_ExternalPtrAddr(x));
  if (rows == nullptr) Rcpp::stop("the rows of 'A' were not kept: convert 'A' again");
  return rows;
}

}  // namespace itrovax

using namespace itrovax;

// The rows of a sparse A (checked as every sparse argument is) behind an
// external pointer with a finalizer.
// [[Rcpp::export(rng = false)]]
SEXP native_rows(SEXP A) {
  std::unique_ptr<SparseRows> rows(new SparseRows(import_sparse_rows(A)));
  SEXP pointer = PROTECT(R_MakeExternalPtr(rows.release(), rows_tag(), R_NilValue));
  R_RegisterCFinalizerEx(pointer, finalize_rows, TRUE);
  UNPROTECT(1);
  return pointer;
}

// A x for rows from native_rows(), on the kernels' threads; each entry sums
// its row in column order, as a product by the columns of A does.
// [[Rcpp::export(rng = false)]]
Rcpp::NumericVector native_rows_product(SEXP rows, const arma::vec& x) {
  const SparseRows* A = held_rows(rows);
  if (A == nullptr) Rcpp::stop("'rows' must come from native_rows()");
  Rcpp::NumericVector out(A->n_rows);
  arma::vec y(out.begin(), A->n_rows, false, true);
  multiply(*A, x, y);
  return out;
}

// TRUE when every entry of a double vector is finite, scanned on the
// kernels' threads (the check of every matrix argument's entries).
// [[Rcpp::export(rng = false)]]
bool native_all_finite(SEXP x) {
  if (TYPEOF(x) != REALSXP) Rcpp::stop("'x' must be a double vector");
  const double* v = REAL(x);
  return sum_blocks<1>(static_cast<arma::uword>(Rf_xlength(x)), [=](arma::uword begin, arma::uword end, double* s) {
    bool finite = true;
    for (arma::uword k = begin; k < end; ++k) finite = finite && std::isfinite(v[k]);
    if (!finite) s[0] = 1.0;
  })[0] == 0.0;
}

// The largest |x_i| of a double vector (0 when empty), on the kernels' threads.
// [[Rcpp::export(rng = false)]]
double native_max_abs(SEXP x) {
  if (TYPEOF(x) != REALSXP) Rcpp::stop("'x' must be a double vector");
  const arma::vec v(REAL(x), static_cast<arma::uword>(Rf_xlength(x)), false, true);
  return max_abs(v);
}

// ||x||_2 of a double vector by the scaled norm of the kernels.
// [[Rcpp::export(rng = false)]]
double native_norm2(SEXP x) {
  if (TYPEOF(x) != REALSXP) Rcpp::stop("'x' must be a double vector");
  const arma::vec v(REAL(x), static_cast<arma::uword>(Rf_xlength(x)), false, true);
  return scaled_norm(v);
}
