// The restriction R = P' of the cycle, applied from the rows of P so that
// the hierarchy holds one copy of the prolongation rather than two.
//
// Each run of rows of P adds its terms r_i p_ij, in row order, into
// windows of its own: the spans of coarse columns its rows touch, one among
// the aggregates of the first pass of the aggregation (numbered in the
// order of their roots) and one among the others (numbered in the order of
// their first rows). Each coarse entry then sums the windows that cover
// it, in order. The runs are fixed by the size of P alone, not by the
// threads, so the sums are the same at any thread count. Both numberings
// follow the rows, so a run's windows are short: the aggregates of its
// rows and of their neighbours. Where the windows would still cost more
// than R itself, as for a matrix whose numbering scatters its neighbours,
// R is stored instead.
#include "amg.h"

#include <algorithm>

namespace itrovax {
namespace amg {

namespace {

// body(run, begin, end) for each run of `length` rows of [0, n), runs
// shared out between threads; the result must not depend on who runs what.
template <typename Body>
void for_runs(arma::uword n, arma::uword length, Body body) {
  const long long runs = static_cast<long long>((n + length - 1) / length);
  const int threads = region_threads(n);
#pragma omp parallel for schedule(static) num_threads(threads) if (threads > 1)
  for (long long run = 0; run < runs; ++run) {
    const arma::uword begin = static_cast<arma::uword>(run) * length;
    body(static_cast<arma::uword>(run), begin, std::min(n, begin + length));
  }
}

}  // namespace

// Runs of one to four blocks, as long as that leaves 64 of them to share
// out: a window reaches past its run by the span of the neighbours'
// aggregates, so longer runs waste less of it.
void Restriction::build(const SparseRows& P, arma::uword split) {
  *this = Restriction();
  n_coarse_ = P.n_cols;
  split_ = split;
  run_ = block_size * std::min<arma::uword>(4, std::max<arma::uword>(1, P.n_rows / (64 * block_size)));
  const arma::uword runs = (P.n_rows + run_ - 1) / run_, windows = 2 * runs;
  first_.assign(windows, 0);
  std::vector<arma::uword> width(windows, 0);
  for_runs(P.n_rows, run_, [&](arma::uword run, arma::uword begin, arma::uword end) {
    arma::uword lo[2] = {n_coarse_, n_coarse_}, hi[2] = {0, 0};
    for (arma::uword k = P.row_ptrs[begin]; k < P.row_ptrs[end]; ++k) {
      const arma::uword c = P.col_indices[k], part = c < split ? 0 : 1;
      lo[part] = std::min(lo[part], c);
      hi[part] = std::max(hi[part], c + 1);
    }
    for (int part = 0; part < 2; ++part)
      if (hi[part] > lo[part]) {
        first_[2 * run + part] = lo[part];
        width[2 * run + part] = hi[part] - lo[part];
      }
  });
  offset_.assign(windows + 1, 0);
  for (arma::uword w = 0; w < windows; ++w) offset_[w + 1] = offset_[w] + width[w];
  if (offset_.back() > P.values.size()) {
    first_.clear();
    offset_.clear();
    R_ = transpose_rows(P);
    stored_ = true;
    return;
  }
  // the windows that meet each block of coarse entries, in order
  const arma::uword coarse_blocks = block_count(n_coarse_);
  cover_ptr_.assign(coarse_blocks + 1, 0);
  for (int pass = 0; pass < 2; ++pass) {
    std::vector<arma::uword> next(cover_ptr_.begin(), cover_ptr_.end() - 1);
    for (arma::uword w = 0; w < windows; ++w) {
      if (width[w] == 0) continue;
      const arma::uword last = (first_[w] + width[w] - 1) / block_size;
      for (arma::uword c = first_[w] / block_size; c <= last; ++c) {
        if (pass == 0) ++cover_ptr_[c + 1];
        else cover_[next[c]++] = w;
      }
    }
    if (pass == 0) {
      for (arma::uword c = 0; c < coarse_blocks; ++c) cover_ptr_[c + 1] += cover_ptr_[c];
      cover_.resize(cover_ptr_.back());
    }
  }
  windows_.set_size(offset_.back());
}

void Restriction::narrow() {
  if (stored_ && !R_.values.empty()) {
    R_single_.resize(R_.values.size());
    for_blocks(R_.values.size(), [&](arma::uword, arma::uword begin, arma::uword end) {
      for (arma::uword k = begin; k < end; ++k) R_single_[k] = static_cast<float>(R_.values[k]);
    });
    decltype(R_.values)().swap(R_.values);
  }
  if (windows_.n_elem > 0) {
    windows_single_.zeros(windows_.n_elem);
    windows_.reset();
  }
}

double Restriction::memory() const {
  return memory_of(R_) + sizeof(double) * static_cast<double>(windows_.n_elem) +
         sizeof(float) * static_cast<double>(windows_single_.n_elem + R_single_.size()) +
         sizeof(arma::uword) * static_cast<double>(first_.size() + offset_.size() + cover_ptr_.size() +
                                                   cover_.size());
}

}  // namespace amg
}  // namespace itrovax
