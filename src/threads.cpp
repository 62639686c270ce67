// The thread count of the kernels. The R front door sets it for the length
// of a call and restores it afterwards; the entry points read whatever is
// current, one thread unless it was set. OpenMP's own global setting is
// never changed: every parallel region names its team size.
#include "itrovax.h"

#ifdef _OPENMP
#include <omp.h>
#endif

namespace itrovax {

static int current_threads = 1;

int thread_count() { return current_threads; }

}  // namespace itrovax

// Sets the kernels' thread count and returns the previous one.
// [[Rcpp::export(rng = false)]]
int native_threads(int threads) {
  if (threads == NA_INTEGER || threads < 1) Rcpp::stop("'threads' must be a whole number >= 1");
  const int previous = itrovax::current_threads;
  itrovax::current_threads = threads;
  return previous;
}

// The kernels' current thread count.
// [[Rcpp::export(rng = false)]]
int native_thread_count() { return itrovax::thread_count(); }

// The processors this process may run on (its affinity mask), 1 where the
// library was built without OpenMP: then every kernel is sequential.
// [[Rcpp::export(rng = false)]]
int native_cores() {
#ifdef _OPENMP
  return omp_get_num_procs();
#else
  return 1;
#endif
}
