// The direct solve of the coarsest level, by UMFPACK's sparse LU, or by a
// dense decomposition for a singular level.
#include "amg.h"

#include <umfpack.h>

namespace itrovax {
namespace amg {

namespace {
const double singular_rcond = 1e-11;
}

CoarseSolver::~CoarseSolver() { release(); }

void CoarseSolver::release() {
  if (numeric_ != nullptr) umfpack_dl_free_numeric(&numeric_);
  numeric_ = nullptr;
  pinv_.reset();
  ptr_.clear();
  idx_.clear();
  val_.clear();
}

// The compressed rows of A are the compressed columns of A', which UMFPACK
// factorises; a solve with A is then its solve with the transpose.
CoarseSolver::Outcome CoarseSolver::factorise(const SparseRows& A, bool allow_dense, double budget,
                                              double entries) {
  release();
  n_ = A.n_rows;
  ptr_.assign(A.row_ptrs.begin(), A.row_ptrs.end());
  idx_.assign(A.col_indices.begin(), A.col_indices.end());
  val_.assign(A.values.begin(), A.values.end());
  double control[UMFPACK_CONTROL], info[UMFPACK_INFO];
  umfpack_dl_defaults(control);
  control[UMFPACK_IRSTEP] = 0;
  void* symbolic = nullptr;
  const SuiteSparse_long nn = static_cast<SuiteSparse_long>(n_);
  const SuiteSparse_long* p = reinterpret_cast<const SuiteSparse_long*>(ptr_.data());
  const SuiteSparse_long* i = reinterpret_cast<const SuiteSparse_long*>(idx_.data());
  SuiteSparse_long status = umfpack_dl_symbolic(nn, nn, p, i, val_.data(), &symbolic, control, info);
  if (status == UMFPACK_OK) {
    // the symbolic analysis's upper bounds on the factors and on the
    // numeric factorisation's peak, in bytes. The bound can exceed the
    // factors several times over (6 MB against 16 on a coarse Poisson
    // level), so only a bound far above the budget refuses the
    // factorisation unseen; the factors made are measured below.
    estimated_bytes_ = info[UMFPACK_NUMERIC_SIZE_ESTIMATE] * info[UMFPACK_SIZE_OF_UNIT];
    if (info[UMFPACK_LNZ_ESTIMATE] + info[UMFPACK_UNZ_ESTIMATE] > entries) {
      umfpack_dl_free_symbolic(&symbolic);
      release();
      return Outcome::costly;
    }
    if (estimated_bytes_ > 8.0 * budget) {
      umfpack_dl_free_symbolic(&symbolic);
      release();
      return Outcome::too_large;
    }
    require_memory(info[UMFPACK_PEAK_MEMORY_ESTIMATE] * info[UMFPACK_SIZE_OF_UNIT], "the LU factorisation of the coarsest level of precond = \"amg\" (" +
                                         std::to_string(n_) + " rows, " + std::to_string(A.values.size()) +
                                         " stored entries)");
    status = umfpack_dl_numeric(p, i, val_.data(), symbolic, &numeric_, control, info);
  }
  if (symbolic != nullptr) umfpack_dl_free_symbolic(&symbolic);
  if (status == UMFPACK_ERROR_out_of_memory)
    Rcpp::stop("precond = \"amg\": not enough memory for the LU factorisation of the coarsest level "
               "(%.0f rows)", static_cast<double>(n_));
  if (status == UMFPACK_OK && memory() > budget) {
    estimated_bytes_ = memory();
    release();
    return Outcome::too_large;
  }
  if (status == UMFPACK_OK && info[UMFPACK_RCOND] >= singular_rcond) return Outcome::factorised;
  if (numeric_ != nullptr) umfpack_dl_free_numeric(&numeric_);
  numeric_ = nullptr;
  if (!allow_dense) return Outcome::singular;
  estimated_bytes_ = 3.0 * n_ * n_ * sizeof(double);
  if (estimated_bytes_ > budget) {
    release();
    return Outcome::too_large;
  }
  require_memory(estimated_bytes_, "the dense coarsest solve of precond = \"amg\"");
  arma::mat dense(n_, n_, arma::fill::zeros);
  for (arma::uword r = 0; r < n_; ++r)
    for (arma::uword k = A.row_ptrs[r]; k < A.row_ptrs[r + 1]; ++k) dense(r, A.col_indices[k]) += A.values[k];
  if (dense.is_symmetric(1e-12 * arma::abs(dense).max())) {
    arma::vec lambda;
    arma::mat V;
    arma::eig_sym(lambda, V, arma::symmatu(dense));
    const double cut = n_ * std::numeric_limits<double>::epsilon() * arma::abs(lambda).max();
    arma::vec inv(lambda.n_elem, arma::fill::zeros);
    for (arma::uword k = 0; k < lambda.n_elem; ++k)
      if (std::abs(lambda[k]) > cut) inv[k] = 1.0 / lambda[k];
    pinv_ = V * arma::diagmat(inv) * V.t();
  } else {
    pinv_ = arma::pinv(dense);
  }
  if (pinv_.is_empty()) pinv_.zeros(n_, n_);
  return Outcome::factorised;
}

void CoarseSolver::solve(const arma::vec& b, arma::vec& x, bool transposed) const {
  x.set_size(n_);
  if (n_ == 0) return;
  if (!pinv_.is_empty()) {
    if (transposed) x = pinv_.t() * b;
    else x = pinv_ * b;
    return;
  }
  double control[UMFPACK_CONTROL], info[UMFPACK_INFO];
  umfpack_dl_defaults(control);
  control[UMFPACK_IRSTEP] = 0;
  // the work arrays kept from one solve to the next, so that a cycle
  // allocates nothing (n of each suffice without iterative refinement)
  if (work_index_.size() != n_) {
    work_index_.resize(n_);
    work_.resize(n_);
  }
  umfpack_dl_wsolve(transposed ? UMFPACK_A : UMFPACK_At, reinterpret_cast<const SuiteSparse_long*>(ptr_.data()),
                    reinterpret_cast<const SuiteSparse_long*>(idx_.data()), val_.data(), x.memptr(), b.memptr(),
                    numeric_, control, info, work_index_.data(), work_.data());
}

// The columns of a block one after another from the one factorisation,
// with UMFPACK's work arrays allocated once for all of them (its solve
// otherwise allocates them per call); each column gets the bits of solve().
void CoarseSolver::solve_block(const Block& B, Block& X) const {
  if (X.n != n_ || X.k != B.k) X = Block(n_, B.k);
  solve_block(B.data.data(), B.k, X.data.data());
}

void CoarseSolver::solve_block(const double* B, arma::uword k, double* X) const {
  if (n_ == 0 || k == 0) return;
  if (work_index_.size() != n_) {
    work_index_.resize(n_);
    work_.resize(n_);
  }
  block_b_.set_size(n_);
  block_x_.set_size(n_);
  double* b = block_b_.memptr();
  const bool direct = pinv_.is_empty() && numeric_ != nullptr;
  double control[UMFPACK_CONTROL], info[UMFPACK_INFO];
  umfpack_dl_defaults(control);
  control[UMFPACK_IRSTEP] = 0;
  for (arma::uword c = 0; c < k; ++c) {
    for (arma::uword i = 0; i < n_; ++i) b[i] = B[i * k + c];
    if (direct)
      umfpack_dl_wsolve(UMFPACK_At, reinterpret_cast<const SuiteSparse_long*>(ptr_.data()),
                        reinterpret_cast<const SuiteSparse_long*>(idx_.data()), val_.data(), block_x_.memptr(), b, numeric_, control,
                        info, work_index_.data(), work_.data());
    else
      solve(block_b_, block_x_, false);
    const double* out = block_x_.memptr();
    for (arma::uword i = 0; i < n_; ++i) X[i * k + c] = out[i];
  }
}

double CoarseSolver::memory() const {
  double bytes = static_cast<double>(pinv_.n_elem) * sizeof(double) +
                 static_cast<double>(val_.size()) * (sizeof(double) + sizeof(std::int64_t)) +
                 static_cast<double>(ptr_.size()) * sizeof(std::int64_t);
  if (numeric_ != nullptr) {
    SuiteSparse_long lnz = 0, unz = 0, nr = 0, nc = 0, nz_udiag = 0;
    umfpack_dl_get_lunz(&lnz, &unz, &nr, &nc, &nz_udiag, numeric_);
    bytes += static_cast<double>(lnz + unz) * (sizeof(double) + sizeof(SuiteSparse_long));
  }
  return bytes;
}

}  // namespace amg
}  // namespace itrovax
