// The thread count of the kernels. The R front door sets it for the length
// of a call and restores it afterwards; the entry points read whatever is
// current, one thread unless it was set. OpenMP's own global setting is
// never changed: every parallel region names its team size.
#include "itrovax.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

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

// The OpenMP runtime ends the process when it cannot create the threads of
// a team (with memory or the address space exhausted, as under ulimit -v),
// and that would end R. So before the first team of a size the process has
// not run before, the same number of threads, with the runtime's stack size,
// is started and joined here: a count that cannot be started is cut to the
// threads that could, and under a limit on the address space to the stacks
// that leave room for the call's own work. Once a team of k threads has run,
// the runtime keeps its workers and a team of k or fewer needs no new thread.
static int proven_threads = 1;

static void* idle_thread(void*) { return nullptr; }

// The stack size the runtime gives its workers: OMP_STACKSIZE (or
// GOMP_STACKSIZE) as a number with an optional unit B, K, M or G, kilobytes
// by default; 0 for the system's default.
static size_t worker_stack_size() {
  const char* text = std::getenv("OMP_STACKSIZE");
  if (text == nullptr) text = std::getenv("GOMP_STACKSIZE");
  if (text == nullptr) return 0;
  char* end = nullptr;
  const double value = std::strtod(text, &end);
  if (!(value > 0.0)) return 0;
  while (end != nullptr && std::isspace(static_cast<unsigned char>(*end))) ++end;
  const char unit = end == nullptr ? 'K' : static_cast<char>(std::toupper(static_cast<unsigned char>(*end)));
  const double scale = unit == 'B' ? 1.0 : unit == 'M' ? 1048576.0 : unit == 'G' ? 1073741824.0 : 1024.0;
  return static_cast<size_t>(value * scale);
}

// Under a limit on the address space, the stacks of a team may take no more
// than what leaves this much of it for the work of the call.
static const double reserved_address_space = 64e6;

static int startable_threads(int wanted) {
  if (wanted <= proven_threads) return wanted;
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return proven_threads;
  size_t stack = worker_stack_size();
  if (stack > 0) pthread_attr_setstacksize(&attr, stack);
  else pthread_attr_getstacksize(&attr, &stack);
  const double room = address_space_left() - reserved_address_space;
  if (std::isfinite(room) && stack > 0) {
    const double fitting = room > 0.0 ? std::floor(room / static_cast<double>(stack)) : 0.0;
    if (fitting + 1.0 < wanted) wanted = std::max(proven_threads, static_cast<int>(fitting) + 1);
    if (wanted <= proven_threads) {
      pthread_attr_destroy(&attr);
      return wanted;
    }
  }
  std::vector<pthread_t> started;
  started.reserve(static_cast<size_t>(wanted));
  for (int k = 1; k < wanted; ++k) {
    pthread_t thread;
    if (pthread_create(&thread, &attr, idle_thread, nullptr) != 0) break;
    started.push_back(thread);
  }
  for (pthread_t thread : started) pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
  const int able = static_cast<int>(started.size()) + 1;
  if (able == wanted) proven_threads = std::max(proven_threads, wanted);
  return able;
}

int thread_count() {
  if (forked_child || current_threads == 1) return 1;
  return startable_threads(current_threads);
}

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
