// The thread count of the kernels. The R front door sets it for the length
// of a call and restores it afterwards; the entry points read whatever is
// current, one thread unless it was set. OpenMP's own global setting is
// never changed: every parallel region names its team size.
#include "itrovax.h"

#include <cstdio>

#include <pthread.h>

#ifdef _OPENMP
#include <omp.h>
#endif

namespace itrovax {

static int current_threads = 1;

// A child that fork() made (parallel::mclapply, mcparallel) inherits the
// OpenMP runtime's state but none of its worker threads: its first team of
// more than one thread waits for ever on workers that do not exist. So in a
// forked child every region runs on the calling thread alone, whatever
// count is set; the parent keeps its threads. The handler is registered once,
// when the library is loaded.
static bool forked_child = false;

static void note_forked_child() { forked_child = true; }

static const int fork_handler = pthread_atfork(nullptr, nullptr, note_forked_child);

int thread_count() { return forked_child ? 1 : current_threads; }

int thread_number() {
#ifdef _OPENMP
  return omp_get_thread_num();
#else
  return 0;
#endif
}

}  // namespace itrovax

// Sets the kernels' thread count and returns the previous one.
// [[Rcpp::export(rng = false)]]
int native_threads(int threads) {
  if (threads == NA_INTEGER || threads < 1) Rcpp::stop("'threads' must be a whole number >= 1");
  const int previous = itrovax::current_threads;
  itrovax::current_threads = threads;
  return previous;
}

// The kernels' current thread count (1 in a forked child).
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

// The threads a region of `work` entries runs on at the current count.
// [[Rcpp::export(rng = false)]]
int native_region_threads(double work) {
  if (!(work >= 0.0)) Rcpp::stop("'work' must be a number >= 0");
  return itrovax::region_threads(static_cast<arma::uword>(work));
}

// The threads of the whole machine that are running or ready to run now,
// this process's own included (Linux's procs_running), NA where unknown.
// A default thread count is cut to the cores this leaves idle: on a busy
// machine extra threads only wait at the barriers of the kernels.
// [[Rcpp::export(rng = false)]]
int native_running_threads() {
  std::FILE* stat = std::fopen("/proc/stat", "r");
  if (stat == nullptr) return NA_INTEGER;
  char line[256];
  int running = NA_INTEGER;
  while (std::fgets(line, sizeof line, stat) != nullptr)
    if (std::sscanf(line, "procs_running %d", &running) == 1) break;
  std::fclose(stat);
  return running;
}
