// A user's preconditioner matrix M as a preconditioner: z = M^{-1} v and
// z = M^{-T} v, with M analysed and factorised once per solve at its first use.
#include "itrovax.h"

#include <limits>

#include <umfpack.h>

namespace itrovax {

namespace {

// Solves M z = v and M' z = v for a dense or sparse M. The first apply() or solve_dot() triggers
// the analysis, which reads the zero pattern of M, picks a solver to match and records it in
// kind_; later calls only dispatch on kind_. A square M that is singular to working precision ends
// in a truncated SVD, which a sparse one that is not diagonal reaches through a dense copy and the
// dense analysis. The object holds pointers to the caller's matrix, so M must outlive it and stay
// unchanged: triangular and rectangular solves read its entries again each time.
const double eps = std::numeric_limits<double>::epsilon();

// The sparse analysis and solve reinterpret Armadillo's index arrays as UMFPACK's without copying
// them, which needs equal widths.
static_assert(sizeof(SuiteSparse_long) == sizeof(arma::uword),
              "UMFPACK's index type must match Armadillo's 64-bit index word");

// Armadillo's wording when it falls back to the least-squares solution.
void warn_singular(double rcond) {
  // An rcond of exactly 0 also stands for "not estimated", as after a zero pivot, so no number is
  // printed for it.
  if (rcond == 0.0)
    arma::arma_warn_level(2, "solve(): system is singular; attempting approx solution");
  else
    arma::arma_warn_level(2, "solve(): system is singular (rcond: ", rcond, "); attempting approx solution");
}

// min |d_i| / max |d_i|: the reciprocal condition number of a diagonal
// matrix and an upper bound for that of a triangular one; 0 for a zero
// diagonal entry and NaN for a NaN one.
double diagonal_rcond(const arma::vec& d) {
  if (d.n_elem == 0) return 1.0;
  // Tested first because min and max work by comparisons, which a NaN can slip through.
  if (d.has_nan()) return arma::datum::nan;
  const arma::vec mag = arma::abs(d);
  const double largest = mag.max();
  // For d = (4, -2, 0.5) this is 0.5 / 4 = 0.125. An all-zero diagonal is caught before it becomes
  // 0 / 0.
  return largest == 0.0 ? 0.0 : mag.min() / largest;
}

// Written as a negation so that a NaN rcond, which fails every comparison, counts as singular too.
bool too_singular(double rcond) { return !(rcond >= eps); }

enum class Structure { diagonal, lower, upper, general };

Structure dense_structure(const arma::mat& M) {
  bool lower = true, upper = true;
  // The scan ends after the first column by which both flags are cleared, so a full matrix costs
  // little. A NaN off the diagonal compares unequal to zero and counts as an entry.
  for (arma::uword j = 0; j < M.n_cols && (lower || upper); ++j)
    for (arma::uword i = 0; i < M.n_rows; ++i)
      if (i != j && M(i, j) != 0.0) {
        // An entry above the diagonal, such as M(0, 2), rules out lower; one below it rules out
        // upper.
        if (i < j) lower = false; else upper = false;
      }
  if (lower && upper) return Structure::diagonal;
  return lower ? Structure::lower : (upper ? Structure::upper : Structure::general);
}

Structure sparse_structure(const arma::sp_mat& M) {
  bool lower = true, upper = true;
  for (arma::uword j = 0; j < M.n_cols; ++j)
    for (arma::uword k = M.col_ptrs[j]; k < M.col_ptrs[j + 1]; ++k) {
      const arma::uword i = M.row_indices[k];
      // Explicitly stored zeros are ignored, so the values decide the structure and not the stored
      // pattern.
      if (i != j && M.values[k] != 0.0) {
        if (i < j) lower = false; else upper = false;
      }
    }
  if (lower && upper) return Structure::diagonal;
  return lower ? Structure::lower : (upper ? Structure::upper : Structure::general);
}

// Substitution with a sparse triangular T held in compressed-sparse-column
// form. A lower T is solved column by column (forward), an upper one
// backward; with the transpose the columns of T are the rows of T', so each
// unknown is a dot product with the unknowns already found.
void sparse_triangular_solve(const arma::sp_mat& T, const arma::vec& diagonal, bool lower,
                             bool transposed, arma::vec& z) {
  const arma::uword n = T.n_cols;
  const arma::uword* cp = T.col_ptrs;
  const arma::uword* ri = T.row_indices;
  const double* val = T.values;
  double* x = z.memptr();
  // Transposing a triangle swaps its kind: lower as it stands and upper transposed both run
  // forward, the other two backward.
  const bool forward = (lower != transposed);
  for (arma::uword step = 0; step < n; ++step) {
    const arma::uword j = forward ? step : n - 1 - step;
    if (!transposed) {
      // x[j] is final here, since the columns already visited have subtracted their share. With T
      // = [2 0; 1 4] and z = (2, 9): x0 = 2 / 2 = 1, then x1 = (9 - 1) / 4 = 2.
      const double xj = x[j] / diagonal[j];
      x[j] = xj;
      for (arma::uword k = cp[j]; k < cp[j + 1]; ++k)
        if (ri[k] != j) x[ri[k]] -= val[k] * xj;
    } else {
      // For the same T transposed and z = (4, 8) the order is backward: x1 = 8 / 4 = 2, then x0 =
      // (4 - 1 * 2) / 2 = 1.
      double sum = x[j];
      for (arma::uword k = cp[j]; k < cp[j + 1]; ++k)
        if (ri[k] != j) sum -= val[k] * x[ri[k]];
      x[j] = sum / diagonal[j];
    }
  }
}

}  // namespace

// Only the address is kept; exactly one of dense_ and sparse_ is non-null, and that choice steers
// analyse() and apply().
FactoredMatrix::FactoredMatrix(const arma::mat& M) : dense_(&M), sparse_(nullptr) {}
FactoredMatrix::FactoredMatrix(const arma::sp_mat& M) : dense_(nullptr), sparse_(&M) {}

FactoredMatrix::~FactoredMatrix() {
  if (umfpack_numeric_ != nullptr) umfpack_dl_free_numeric(&umfpack_numeric_);
}

void FactoredMatrix::analyse() {
  if (dense_ != nullptr) analyse_dense(*dense_);
  else analyse_sparse(*sparse_);
}

void FactoredMatrix::analyse_dense(const arma::mat& M) {
  // Points at the caller's M or at dense_copy_ when a sparse M fell back to here; apply() reads a
  // non-null value as "use LAPACK for triangles".
  dense_M_ = &M;
  if (!M.is_square()) {
    // A rectangular M has no factorisation to keep: Armadillo's own
    // least-squares solve is used as it stands.
    kind_ = Kind::rectangular;
    return;
  }
  arma::blas_int n = static_cast<arma::blas_int>(M.n_rows);
  double* m_data = const_cast<double*>(M.memptr());  // read only: LAPACK's interface is not const
  switch (dense_structure(M)) {
    case Structure::diagonal: {
      diagonal_ = M.diag();
      const double rcond = diagonal_rcond(diagonal_);
      if (too_singular(rcond)) return prepare_least_squares(M, rcond);
      kind_ = Kind::diagonal;
      inverse_diagonal_ = 1.0 / diagonal_;
      return;
    }
    case Structure::lower:
    case Structure::upper: {
      const bool lower = dense_structure(M) == Structure::lower;
      diagonal_ = M.diag();
      // Stays 0 when the diagonal has a zero or a NaN, so trcon is skipped and the test below
      // sends M to least squares.
      double rcond = 0.0;
      if (diagonal_rcond(diagonal_) > 0.0) {
        char norm_id = '1', uplo = lower ? 'L' : 'U', diag = 'N';
        arma::blas_int info = 0;
        std::vector<double> work(3 * M.n_rows);
        std::vector<arma::blas_int> iwork(M.n_rows);
        arma::lapack::trcon(&norm_id, &uplo, &diag, &n, m_data, &n, &rcond, work.data(),
                            iwork.data(), &info);
      }
      if (too_singular(rcond)) return prepare_least_squares(M, rcond);
      kind_ = lower ? Kind::lower : Kind::upper;
      return;
    }
    case Structure::general: {
      // getrf overwrites its input with the factors, so it works on a copy and the caller's M
      // stays intact for the SVD fallback.
      lu_ = M;
      pivots_.assign(M.n_rows, 0);
      arma::blas_int info = 0;
      char norm_id = '1';
      std::vector<double> work(4 * M.n_rows);
      std::vector<arma::blas_int> iwork(M.n_rows);
      // gecon needs the 1-norm of M itself, which can't be read off the factors.
      const double anorm = arma::lapack::lange(&norm_id, &n, &n, m_data, &n, work.data());
      arma::lapack::getrf(&n, &n, lu_.memptr(), &n, pivots_.data(), &info);
      double rcond = 0.0;
      // A positive info from getrf means an exactly zero pivot; the factors can't be used then and
      // rcond is reported as 0.
      if (info == 0)
        arma::lapack::gecon(&norm_id, &n, lu_.memptr(), &n, const_cast<double*>(&anorm), &rcond, work.data(),
                            iwork.data(), &info);
      if (info != 0 || too_singular(rcond)) {
        lu_.reset();
        return prepare_least_squares(M, info != 0 ? 0.0 : rcond);
      }
      kind_ = Kind::dense_lu;
      return;
    }
  }
}

void FactoredMatrix::analyse_sparse(const arma::sp_mat& M) {
  // Unlike the dense path, a rectangular sparse M is an error and not a least-squares problem.
  if (M.n_rows != M.n_cols) arma::arma_stop_logic_error("spsolve(): matrix A must be square sized");
  const arma::uword n = M.n_rows;
  bool singular = false;
  const Structure structure = sparse_structure(M);
  if (structure != Structure::general) {
    diagonal_ = arma::vec(M.diag());
    // For a triangle the ratio is an upper bound on the true value, so falling below eps is enough
    // to prove it singular to working precision.
    singular = too_singular(diagonal_rcond(diagonal_));
    if (!singular) {
      kind_ = structure == Structure::diagonal ? Kind::diagonal
              : structure == Structure::lower  ? Kind::lower
                                                : Kind::upper;
      if (kind_ == Kind::diagonal) inverse_diagonal_ = 1.0 / diagonal_;
      return;
    }
    if (structure == Structure::diagonal) {
      // The least-squares solution of a diagonal system needs no dense copy.
      arma::mat D = arma::diagmat(diagonal_);
      return prepare_least_squares(D, diagonal_rcond(diagonal_));
    }
  } else {
    const SuiteSparse_long* cp = reinterpret_cast<const SuiteSparse_long*>(M.col_ptrs);
    const SuiteSparse_long* ri = reinterpret_cast<const SuiteSparse_long*>(M.row_indices);
    double control[UMFPACK_CONTROL], info[UMFPACK_INFO];
    umfpack_dl_defaults(control);
    control[UMFPACK_IRSTEP] = 0;
    void* symbolic = nullptr;
    const SuiteSparse_long nn = static_cast<SuiteSparse_long>(n);
    SuiteSparse_long status = umfpack_dl_symbolic(nn, nn, cp, ri, M.values, &symbolic, control, info);
    // The symbolic analysis serves only this numeric step and is released right after it, whether
    // or not the step succeeded.
    if (status == UMFPACK_OK)
      status = umfpack_dl_numeric(cp, ri, M.values, symbolic, &umfpack_numeric_, control, info);
    if (symbolic != nullptr) umfpack_dl_free_symbolic(&symbolic);
    // Kept apart from singularity: lack of memory must not lead on to a dense copy, which needs
    // even more.
    if (status == UMFPACK_ERROR_out_of_memory)
      Rcpp::stop("not enough memory for the sparse LU factorisation of the preconditioner M");
    // The short circuit matters: info[UMFPACK_RCOND] is read only when the status is UMFPACK_OK.
    singular = status == UMFPACK_WARNING_singular_matrix || status != UMFPACK_OK ||
               too_singular(info[UMFPACK_RCOND]);
    if (!singular) {
      kind_ = Kind::sparse_lu;
      return;
    }
    // UMFPACK returns a numeric object even with its singular warning. Freeing it also nulls the
    // pointer, so the destructor does not free it again.
    if (umfpack_numeric_ != nullptr) umfpack_dl_free_numeric(&umfpack_numeric_);
  }
  // Singular: Armadillo's dense analysis decides, on a dense copy, while one
  // is affordable.
  if (n > dense_fallback_limit)
    Rcpp::stop("the preconditioner M is singular to working precision (a zero or negligible "
               "pivot in its sparse factorisation); with %.0f rows it is too large for the "
               "dense least-squares fallback (at most %.0f rows)",
               static_cast<double>(n), static_cast<double>(dense_fallback_limit));
  // Held in a member because analyse_dense() stores its address in dense_M_ for later solves; a
  // local would leave that pointer dangling.
  dense_copy_ = arma::mat(M);
  analyse_dense(dense_copy_);
}

// Minimum-norm least-squares solution from a truncated SVD, with LAPACK
// gelsd's rank cut-off, max(m, n) eps s_max.
void FactoredMatrix::prepare_least_squares(const arma::mat& M, double rcond) {
  warn_singular(rcond);
  arma::mat U, V;
  arma::vec s;
  if (!arma::svd(U, s, V, M)) arma::arma_stop_runtime_error("solve(): solution not found");
  // For a 3 x 3 matrix with s = (2, 1, 1e-17) the cut-off is about 3 * 2.2e-16 * 2 = 1.3e-15, so
  // two values are kept. The strict comparison below also drops exact zeros, by which apply()
  // would otherwise divide.
  const double cutoff = (s.n_elem == 0) ? 0.0 : std::max(M.n_rows, M.n_cols) * eps * s.max();
  const arma::uvec kept = arma::find(s > cutoff);
  U_ = U.cols(kept);
  V_ = V.cols(kept);
  s_ = s.elem(kept);
  kind_ = Kind::least_squares;
}

void FactoredMatrix::apply(const arma::vec& v, arma::vec& z, bool transposed) {
  if (kind_ == Kind::unanalysed) analyse();
  // Handled before the length check, because the length v must have depends on whether M is
  // transposed.
  if (kind_ == Kind::rectangular) {
    if (transposed) z = arma::solve(dense_M_->t(), v);
    else z = arma::solve(*dense_M_, v);
    return;
  }
  // Taken from the matrix given to the constructor, since dense_M_ is null for a sparse M that
  // needed no dense analysis.
  const arma::uword n = (dense_ != nullptr) ? dense_->n_rows : sparse_->n_rows;
  if (v.n_rows != n) arma::arma_stop_logic_error("solve(): number of rows in given matrices must be the same");

  switch (kind_) {
    case Kind::diagonal:
      // A diagonal matrix is its own transpose, so the flag plays no part.
      divide(v, diagonal_, z);
      return;
    case Kind::lower:
    case Kind::upper: {
      z = v;
      if (dense_M_ != nullptr) {
        char uplo = (kind_ == Kind::lower) ? 'L' : 'U', trans = transposed ? 'T' : 'N', diag = 'N';
        arma::blas_int nn = static_cast<arma::blas_int>(n), nrhs = 1, info = 0;
        arma::lapack::trtrs(&uplo, &trans, &diag, &nn, &nrhs, const_cast<double*>(dense_M_->memptr()), &nn,
                            z.memptr(), &nn, &info);
      } else {
        sparse_triangular_solve(*sparse_, diagonal_, kind_ == Kind::lower, transposed, z);
      }
      return;
    }
    case Kind::dense_lu: {
      z = v;
      char trans = transposed ? 'T' : 'N';
      arma::blas_int nn = static_cast<arma::blas_int>(n), nrhs = 1, info = 0;
      // The one factorisation serves both directions; getrs applies the factors and row swaps in
      // the order that trans asks for.
      arma::lapack::getrs(&trans, &nn, &nrhs, lu_.memptr(), &nn, pivots_.data(), z.memptr(), &nn, &info);
      return;
    }
    case Kind::sparse_lu: {
      z.set_size(n);
      double control[UMFPACK_CONTROL], info[UMFPACK_INFO];
      umfpack_dl_defaults(control);
      // Turns off iterative refinement, so each solve is just the two substitutions with the
      // stored factors.
      control[UMFPACK_IRSTEP] = 0;
      const SuiteSparse_long* cp = reinterpret_cast<const SuiteSparse_long*>(sparse_->col_ptrs);
      const SuiteSparse_long* ri = reinterpret_cast<const SuiteSparse_long*>(sparse_->row_indices);
      const SuiteSparse_long status =
          umfpack_dl_solve(transposed ? UMFPACK_At : UMFPACK_A, cp, ri, sparse_->values, z.memptr(),
                           v.memptr(), umfpack_numeric_, control, info);
      if (status != UMFPACK_OK && status != UMFPACK_WARNING_singular_matrix)
        arma::arma_stop_runtime_error("spsolve(): solution not found");
      return;
    }
    case Kind::least_squares:
      // With M = U S V' the pseudo-inverse is V S^{-1} U', and transposing M swaps the roles of U
      // and V.
      z = transposed ? arma::vec(U_ * ((V_.t() * v) / s_)) : arma::vec(V_ * ((U_.t() * v) / s_));
      return;
    default:
      return;
  }
}

double FactoredMatrix::solve_dot(const arma::vec& v, arma::vec& z) {
  if (kind_ == Kind::unanalysed) analyse();
  // Only the diagonal kind forms z and v'z in one pass. A v of the wrong length is also sent to
  // apply(), whose length check raises the error.
  if (kind_ != Kind::diagonal || v.n_rows != diagonal_.n_rows) {
    apply(v, z, false);
    return dot_product(v, z);
  }
  return divide_dot(v, diagonal_, z);
}

}  // namespace itrovax
