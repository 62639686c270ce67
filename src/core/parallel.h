// Loops over a vector on the kernels' thread count, and the one reduction
// rule that makes a solve independent of that count: a vector is cut into
// blocks of block_size entries, whatever the number of threads, each block
// forms its partial sums in its own fixed order, and the block sums are
// added in block order after the loop. Threads only decide who computes
// which block.
#ifndef ITROVAX_PARALLEL_H
#define ITROVAX_PARALLEL_H

#include <RcppArmadillo.h>

#include <algorithm>
#include <array>
#include <exception>
#include <memory>
#include <utility>
#include <vector>

namespace itrovax {

// The thread count the kernels run at: set by the R front door for a call,
// 1 unless set.
int thread_count();
// The number of the calling thread inside a parallel region, 0 outside.
int thread_number();

const arma::uword block_size = 4096;

// A thread joins a region only with at least this many entries of work to
// feed it. Measured on a fused update-and-dot sweep: two threads gain 1.1x
// over one at 4096 entries each and 1.6x at 8192, eight gain 2.2x at 2048
// entries each and 4x at 4096, and a thread with less than that costs more
// at the region's barrier than it saves -- far more when the machine is
// busy and a thread waits to be scheduled. Two blocks a thread leaves room
// for that.
const arma::uword min_work_per_thread = 2 * block_size;

// The threads a region of `work` entries runs on: the kernels' count, cut
// to what the work can feed; 1 means the region runs serially. Every
// threaded region of the package takes its team size from here.
inline int region_threads(arma::uword work) {
  const arma::uword fed = work / min_work_per_thread;
  const int threads = thread_count();
  return fed >= static_cast<arma::uword>(threads) ? threads : std::max(1, static_cast<int>(fed));
}

inline arma::uword block_count(arma::uword n) { return (n + block_size - 1) / block_size; }

// An allocator whose resize() leaves new entries unset, for arrays that a
// threaded loop fills at once: the serial zero fill would cost as much as
// the loop, and the threads' first touch places the pages near them.
template <typename T>
struct unset_allocator : std::allocator<T> {
  template <typename U>
  struct rebind {
    using other = unset_allocator<U>;
  };
  unset_allocator() = default;
  template <typename U>
  unset_allocator(const unset_allocator<U>&) noexcept {}
  template <typename U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <typename U, typename... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};
template <typename T>
using filled_later = std::vector<T, unset_allocator<T>>;

// Runs body(b, begin, end) for every block b = [begin, end) of [0, n),
// blocks shared out in contiguous runs. An exception thrown by a block is
// caught inside the parallel region (it must not cross it) and rethrown
// after it, once every thread has finished.
template <typename Body>
void for_blocks(arma::uword n, Body body) {
  const long long blocks = static_cast<long long>(block_count(n));
  const int threads = region_threads(n);
  std::exception_ptr failure = nullptr;
#pragma omp parallel for schedule(static) num_threads(threads) if (threads > 1)
  for (long long blk = 0; blk < blocks; ++blk) {
    try {
      const arma::uword begin = static_cast<arma::uword>(blk) * block_size;
      body(static_cast<arma::uword>(blk), begin, std::min(n, begin + block_size));
    } catch (...) {
#pragma omp critical(itrovax_failure)
      if (failure == nullptr) failure = std::current_exception();
    }
  }
  if (failure != nullptr) std::rethrow_exception(failure);
}

// N sums over [0, n): body(begin, end, sums) writes the N partial sums of
// one block into sums; the totals add the blocks in order.
template <int N, typename Body>
std::array<double, N> sum_blocks(arma::uword n, Body body) {
  thread_local std::vector<double> partial;
  partial.assign(N * block_count(n), 0.0);
  double* out = partial.data();
  for_blocks(n, [&](arma::uword blk, arma::uword begin, arma::uword end) { body(begin, end, out + N * blk); });
  std::array<double, N> total{};
  for (arma::uword blk = 0; blk < block_count(n); ++blk)
    for (int j = 0; j < N; ++j) total[j] += out[N * blk + j];
  return total;
}

// Sum of a[i] b[i] over [begin, end) with four interleaved partial sums, so
// that the loop runs at memory speed.
inline double dot_range(const double* a, const double* b, arma::uword begin, arma::uword end) {
  double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
  arma::uword i = begin;
  for (; i + 4 <= end; i += 4) {
    s0 += a[i] * b[i];
    s1 += a[i + 1] * b[i + 1];
    s2 += a[i + 2] * b[i + 2];
    s3 += a[i + 3] * b[i + 3];
  }
  for (; i < end; ++i) s0 += a[i] * b[i];
  return (s0 + s1) + (s2 + s3);
}

}  // namespace itrovax

#endif
