// The restriction R = P' of the cycle, applied from the rows of P so that
// the hierarchy holds one copy of the prolongation rather than two.
//
// Each fixed block of rows of P adds its terms r_i p_ij, in row order, into
// a window of its own: the run of coarse columns its rows touch. Each
// coarse entry then sums the windows that cover it, in block order. The
// blocks are the package's fixed blocks of rows, not the threads' shares,
// so the sums are the same at any thread count. Since the aggregates are
// numbered by their first row, a block's window is short (the aggregates
// of its rows and of their neighbours); where it is not, as after a
// numbering that scatters the rows of an aggregate, the windows would cost
// more than R itself, and R is stored instead.
#include "amg.h"

#include <algorithm>

namespace itrovax {
namespace amg {

void Restriction::build(const SparseRows& P) {
  *this = Restriction();
  n_coarse_ = P.n_cols;
  const arma::uword blocks = block_count(P.n_rows);
  first_.assign(blocks, 0);
  std::vector<arma::uword> width(blocks, 0);
  for_blocks(P.n_rows, [&](arma::uword blk, arma::uword begin, arma::uword end) {
    if (P.row_ptrs[begin] == P.row_ptrs[end]) return;
    const auto lowest = std::min_element(P.col_indices.begin() + P.row_ptrs[begin],
                                         P.col_indices.begin() + P.row_ptrs[end]);
    const auto highest = std::max_element(P.col_indices.begin() + P.row_ptrs[begin],
                                          P.col_indices.begin() + P.row_ptrs[end]);
    first_[blk] = *lowest;
    width[blk] = static_cast<arma::uword>(*highest) - *lowest + 1;
  });
  offset_.assign(blocks + 1, 0);
  for (arma::uword blk = 0; blk < blocks; ++blk) offset_[blk + 1] = offset_[blk] + width[blk];
  if (offset_.back() > P.values.size()) {
    first_.clear();
    offset_.clear();
    R_ = transpose_rows(P);
    stored_ = true;
    return;
  }
  // the blocks whose windows meet each block of coarse entries, in order
  const arma::uword coarse_blocks = block_count(n_coarse_);
  cover_ptr_.assign(coarse_blocks + 1, 0);
  for (int pass = 0; pass < 2; ++pass) {
    std::vector<arma::uword> next(cover_ptr_.begin(), cover_ptr_.end() - 1);
    for (arma::uword blk = 0; blk < blocks; ++blk) {
      if (width[blk] == 0) continue;
      const arma::uword last = (first_[blk] + width[blk] - 1) / block_size;
      for (arma::uword c = first_[blk] / block_size; c <= last; ++c) {
        if (pass == 0) ++cover_ptr_[c + 1];
        else cover_[next[c]++] = blk;
      }
    }
    if (pass == 0) {
      for (arma::uword c = 0; c < coarse_blocks; ++c) cover_ptr_[c + 1] += cover_ptr_[c];
      cover_.resize(cover_ptr_.back());
    }
  }
  windows_.set_size(offset_.back());
}

void Restriction::apply(const SparseRows& P, const arma::vec& r, arma::vec& y) const {
  if (stored_) {
    multiply(R_, r, y);
    return;
  }
  double* windows = windows_.memptr();
  for_blocks(P.n_rows, [&](arma::uword blk, arma::uword begin, arma::uword end) {
    double* w = windows + offset_[blk];
    std::fill(w, windows + offset_[blk + 1], 0.0);
    const arma::uword lo = first_[blk];
    for (arma::uword i = begin; i < end; ++i) {
      const double ri = r[i];
      for (arma::uword k = P.row_ptrs[i]; k < P.row_ptrs[i + 1]; ++k) w[P.col_indices[k] - lo] += P.values[k] * ri;
    }
  });
  y.set_size(n_coarse_);
  for_blocks(n_coarse_, [&](arma::uword c, arma::uword begin, arma::uword end) {
    std::fill(y.memptr() + begin, y.memptr() + end, 0.0);
    for (arma::uword m = cover_ptr_[c]; m < cover_ptr_[c + 1]; ++m) {
      const arma::uword blk = cover_[m], lo = first_[blk], hi = lo + offset_[blk + 1] - offset_[blk];
      const double* w = windows + offset_[blk];
      for (arma::uword j = std::max(begin, lo); j < std::min(end, hi); ++j) y[j] += w[j - lo];
    }
  });
}

double Restriction::memory() const {
  return memory_of(R_) + sizeof(double) * static_cast<double>(windows_.n_elem) +
         sizeof(arma::uword) * static_cast<double>(first_.size() + offset_.size() + cover_ptr_.size() +
                                                   cover_.size());
}

}  // namespace amg
}  // namespace itrovax
