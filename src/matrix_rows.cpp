// A sparse A converted to rows once for a whole call of the R front door:
// its solves, its start residuals and its certificates then share one
// conversion and one threaded product instead of converting A per solve
// and multiplying by its columns in R.
#include "itrovax.h"
#include "precond_types.h"

#include <algorithm>
#include <memory>

namespace itrovax {

namespace {

// The rows behind an external pointer: converted for the call, or lent by a
// preconditioner that keeps the same rows; and ||A - A'||_F / ||A||_F once
// it is known (NA before).
struct HeldRows {
  std::shared_ptr<const SparseRows> rows;
  std::shared_ptr<const SparseRows> transposed;  // the rows of A', once formed
  double asymmetry = NA_REAL;
  bool lent = false;
};

void finalize_rows(SEXP pointer) {
  auto* held = static_cast<HeldRows*>(R_ExternalPtrAddr(pointer));
  if (held == nullptr) return;
  R_ClearExternalPtr(pointer);
  delete held;
}

SEXP rows_tag() {
  static SEXP tag = Rf_install("itrovax_sparse_rows");
  return tag;
}

HeldRows* holder_of(SEXP x) {
  if (TYPEOF(x) != EXTPTRSXP || R_ExternalPtrTag(x) != rows_tag()) return nullptr;
  auto* held = static_cast<HeldRows*>(R_ExternalPtrAddr(x));
  if (held == nullptr) Rcpp::stop("the rows of 'A' were not kept: convert 'A' again");
  return held;
}

}  // namespace

const SparseRows* held_rows(SEXP x) {
  const HeldRows* held = holder_of(x);
  return held == nullptr ? nullptr : held->rows.get();
}

std::shared_ptr<const SparseRows> held_transposed_rows(SEXP x) {
  HeldRows* held = holder_of(x);
  if (held == nullptr) Rcpp::stop("'rows' must come from native_rows()");
  if (held->transposed == nullptr) held->transposed = std::make_shared<const SparseRows>(transpose(*held->rows));
  return held->transposed;
}

void lend_rows(SEXP x, std::shared_ptr<const SparseRows> rows) {
  HeldRows* held = holder_of(x);
  if (held == nullptr) Rcpp::stop("'rows' must come from native_rows()");
  held->rows = std::move(rows);
  held->lent = true;
}

double held_asymmetry(SEXP x) {
  HeldRows* held = holder_of(x);
  if (held == nullptr) Rcpp::stop("'rows' must come from native_rows()");
  if (ISNA(held->asymmetry)) held->asymmetry = relative_asymmetry(*held->rows);
  return held->asymmetry;
}

SparseRows copy_of_rows(const SparseRows& A) {
  if (A.borrowed()) return A.share();  // (another view of the same host entries)
  SparseRows C;
  C.n_rows = A.n_rows;
  C.n_cols = A.n_cols;
  C.row_ptrs.resize(A.row_ptrs.size());
  C.col_indices.resize(A.col_indices.size());
  C.values.resize(A.values.size());
  for_blocks(A.row_ptrs.size(), [&](arma::uword, arma::uword begin, arma::uword end) {
    std::copy(A.row_ptrs.begin() + begin, A.row_ptrs.begin() + end, C.row_ptrs.begin() + begin);
  });
  for_blocks(A.values.size(), [&](arma::uword, arma::uword begin, arma::uword end) {
    std::copy(A.col_indices.begin() + begin, A.col_indices.begin() + end, C.col_indices.begin() + begin);
    std::copy(A.values.begin() + begin, A.values.begin() + end, C.values.begin() + begin);
  });
  return C;
}

arma::vec diagonal_of_rows(const SparseRows& A) {
  arma::vec d(std::min(A.n_rows, A.n_cols), arma::fill::zeros);
  double* out = d.memptr();
  const std::uint32_t* rp = A.row_ptrs.data();
  const std::uint32_t* ci = A.col_indices.data();
  const double* v = A.values.data();
  for_blocks(d.n_elem, [=](arma::uword, arma::uword begin, arma::uword end) {
    for (arma::uword i = begin; i < end; ++i)
      for (arma::uword k = rp[i]; k < rp[i + 1]; ++k)
        if (ci[k] == i) out[i] += v[k];
  });
  return d;
}

}  // namespace itrovax

using namespace itrovax;

// The first i (from 1) with a_ii = 0 for rows from native_rows(), 0 when the
// diagonal has no zero.
// [[Rcpp::export(rng = false)]]
double native_first_zero_diagonal(SEXP rows) {
  const SparseRows* A = held_rows(rows);
  if (A == nullptr) Rcpp::stop("'rows' must come from native_rows()");
  const arma::vec d = diagonal_of_rows(*A);
  const auto zero = std::find(d.begin(), d.end(), 0.0);
  return zero == d.end() ? 0.0 : static_cast<double>(zero - d.begin() + 1);
}

// The rows of a sparse A (checked as every sparse argument is) behind an
// external pointer with a finalizer: those that the set-up behind the
// pointer `precond` keeps when A is its source matrix (no conversion and no
// second copy), else converted anew.
// [[Rcpp::export(rng = false)]]
SEXP native_rows(SEXP A, SEXP precond = R_NilValue) {
  std::unique_ptr<HeldRows> held(new HeldRows);
  held->rows = rows_lent_by(precond, A, held->asymmetry);
  held->lent = held->rows != nullptr;
  bool symmetric = false;
  if (!held->lent) held->rows = std::make_shared<const SparseRows>(import_sparse_rows(A, &symmetric));
  if (symmetric) held->asymmetry = 0.0;
  SEXP pointer = PROTECT(R_MakeExternalPtr(held.release(), rows_tag(), R_NilValue));
  R_RegisterCFinalizerEx(pointer, finalize_rows, TRUE);
  UNPROTECT(1);
  return pointer;
}

// TRUE when rows from native_rows() are those a preconditioner lent.
// [[Rcpp::export(rng = false)]]
bool native_rows_lent(SEXP rows) {
  const HeldRows* held = holder_of(rows);
  if (held == nullptr) Rcpp::stop("'rows' must come from native_rows()");
  return held->lent;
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

// A' x for rows from native_rows(), by the rows of A' that they keep (formed
// on the first call); each entry sums its column of A in row order.
// [[Rcpp::export(rng = false)]]
Rcpp::NumericVector native_rows_transposed_product(SEXP rows, const arma::vec& x) {
  const std::shared_ptr<const SparseRows> At = held_transposed_rows(rows);
  Rcpp::NumericVector out(At->n_rows);
  arma::vec y(out.begin(), At->n_rows, false, true);
  multiply(*At, x, y);
  return out;
}

// For each column j of A, from rows from native_rows() (by the rows of A'
// they keep): the sum of a_ij^2 in row order, as colSums(A^2) forms it, and
// whether any a_ij is nonzero.
// [[Rcpp::export(rng = false)]]
Rcpp::List native_rows_column_sums(SEXP rows) {
  const std::shared_ptr<const SparseRows> At = held_transposed_rows(rows);
  Rcpp::NumericVector squares(At->n_rows);
  Rcpp::LogicalVector nonzero(At->n_rows);
  double* sq = squares.begin();
  int* nz = nonzero.begin();
  const std::uint32_t* rp = At->row_ptrs.data();
  const double* v = At->values.data();
  for_blocks(At->n_rows, [=](arma::uword, arma::uword begin, arma::uword end) {
    for (arma::uword j = begin; j < end; ++j) {
      double sum = 0.0;
      bool any = false;
      for (arma::uword k = rp[j]; k < rp[j + 1]; ++k) {
        sum += v[k] * v[k];
        any = any || v[k] != 0.0;
      }
      sq[j] = sum;
      nz[j] = any;
    }
  });
  return Rcpp::List::create(Rcpp::Named("squares") = squares, Rcpp::Named("nonzero") = nonzero);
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

// ||x||_2 of a double vector: the kernels' sum of squares, rescaled only
// when that sum leaves the safe range.
// [[Rcpp::export(rng = false)]]
double native_norm2(SEXP x) {
  if (TYPEOF(x) != REALSXP) Rcpp::stop("'x' must be a double vector");
  const arma::vec v(REAL(x), static_cast<arma::uword>(Rf_xlength(x)), false, true);
  return norm_2(v);
}

// The certificate of an iterate x of A x = b for rows from native_rows(): the
// residual r = b - A x and ||r|| / bnorm (||r|| when bnorm is 0), in one
// threaded sweep over the rows; an x of zeros gives r = b without a product.
// [[Rcpp::export(rng = false)]]
Rcpp::List native_certify(SEXP rows, SEXP b, SEXP x, double bnorm) {
  const SparseRows* A = held_rows(rows);
  if (A == nullptr) Rcpp::stop("'rows' must come from native_rows()");
  const arma::uword n = A->n_rows;
  if (TYPEOF(b) != REALSXP || TYPEOF(x) != REALSXP || static_cast<arma::uword>(Rf_xlength(b)) != n ||
      static_cast<arma::uword>(Rf_xlength(x)) != A->n_cols)
    Rcpp::stop("'b' and 'x' must be double vectors matching the rows of 'A'");
  const double* pb = REAL(b);
  const double* px = REAL(x);
  Rcpp::NumericVector out(Rf_allocVector(REALSXP, static_cast<R_xlen_t>(n)));
  double* pr = out.begin();
  const arma::vec r(pr, n, false, true);
  const bool zero = sum_blocks<1>(A->n_cols, [=](arma::uword begin, arma::uword end, double* s) {
    for (arma::uword i = begin; i < end; ++i)
      if (px[i] != 0.0) {
        s[0] = 1.0;
        return;
      }
  })[0] == 0.0;
  double sumsq;
  if (zero) {
    for_blocks(n, [=](arma::uword, arma::uword begin, arma::uword end) { std::copy(pb + begin, pb + end, pr + begin); });
    sumsq = dot_product(r, r);
  } else {
    sumsq = residual_of_rows(*A, pb, px, pr);
  }
  const double rnorm = norm_from_squares(sumsq, r);
  return Rcpp::List::create(Rcpp::Named("r") = out,
                            Rcpp::Named("relative") = rnorm / (bnorm > 0.0 ? bnorm : 1.0));
}

// Checks the slots of a sparse matrix of one of the classes that the import
// reads, on the kernels' threads, before any other code reads them; FALSE
// for an object of another class, which the caller checks itself.
// [[Rcpp::export(rng = false)]]
bool native_check_slots(SEXP x) { return itrovax::check_sparse_slots(x); }

// ||A - A'||_F / ||A||_F of a dense A, a sparse one, or its rows from
// native_rows(), on the kernels' threads.
// [[Rcpp::export(rng = false)]]
double native_asymmetry(SEXP A) {
  if (held_rows(A) != nullptr) return held_asymmetry(A);
  if (is_dense_matrix(A)) return relative_asymmetry(dense_view(A));
  return relative_asymmetry(import_sparse_rows(A));
}
