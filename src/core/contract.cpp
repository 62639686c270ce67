// The solver contract shared by every method: the random restart, the
// residual history, the memory check and the result lists.
#include "itrovax.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

namespace itrovax {

arma::vec random_start(arma::uword n) {
  // The scope loads R's random state before the draw and writes it back on return, so the draw
  // advances R's own stream.
  Rcpp::RNGScope scope;
  return arma::randn<arma::vec>(n);
}

// Only the limit is set here and no storage is taken, so a large maxiter costs nothing until
// values are stored. A negative maxiter wraps to a huge length_ in the cast, but the throw in the
// body stops such an object from existing.
History::History(int maxiter) : length_(static_cast<arma::uword>(maxiter)) {
  if (maxiter < 0) arma::arma_stop_logic_error("arma::memory::acquire(): requested size is too large");
}

void History::store(arma::uword k, double value) {
  if (k >= length_) arma::arma_stop_bounds_error("Mat::operator(): index out of bounds");
  // Grows just far enough to hold k; positions skipped on the way read as 0.
  if (k >= values_.size()) values_.resize(k + 1, 0.0);
  values_[k] = value;
}

// Entry 0 counts as well, so iter = 7 with a length_ of 100 gives 8 entries. A negative iter, or
// one at or past length_, gives all length_ entries.
arma::vec History::trimmed(int iter) const {
  const arma::uword n = (iter >= 0 && static_cast<arma::uword>(iter) < length_)
                            ? static_cast<arma::uword>(iter) + 1
                            : length_;
  arma::vec out(n, arma::fill::zeros);
  // Fewer values may be stored than are returned; the rest of out keeps its zero fill.
  const arma::uword stored = std::min<arma::uword>(n, values_.size());
  std::copy(values_.begin(), values_.begin() + stored, out.begin());
  return out;
}

// R's matrices have int dimensions; a longer column cannot be returned.
static SEXP column_matrix(const arma::vec& v) {
  if (v.n_elem > static_cast<arma::uword>(INT_MAX))
    Rcpp::stop("result has %.0f entries, more than an R matrix can hold", static_cast<double>(v.n_elem));
  return Rcpp::wrap(v);
}

// Bytes the process may still map under its soft RLIMIT_AS: a limit of 4294967296 with VmSize at
// 1048576 kB leaves 3221225472. Infinity means no limit is set or the usage could not be read.
double address_space_left() {
  struct rlimit limit;
  if (getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
    return std::numeric_limits<double>::infinity();
  std::FILE* status = std::fopen("/proc/self/status", "r");
  double kb = -1.0;
  if (status != nullptr) {
    char line[256];
    while (std::fgets(line, sizeof line, status) != nullptr)
      if (std::sscanf(line, "VmSize: %lf kB", &kb) == 1) break;
    std::fclose(status);
  }
  if (kb < 0.0) return std::numeric_limits<double>::infinity();
  // Clamped because usage can already exceed a limit that was lowered later.
  return std::max(0.0, static_cast<double>(limit.rlim_cur) - kb * 1024.0);
}

double available_memory() {
  const double mappable = address_space_left();
  std::FILE* meminfo = std::fopen("/proc/meminfo", "r");
  if (meminfo != nullptr) {
    char line[256];
    double kb = -1.0;
    while (std::fgets(line, sizeof line, meminfo) != nullptr)
      if (std::sscanf(line, "MemAvailable: %lf kB", &kb) == 1) break;
    std::fclose(meminfo);
    // Both bounds apply: free memory is of no use beyond the address space left, and the reverse.
    if (kb >= 0.0) return std::min(kb * 1024.0, mappable);
  }
  if (std::isfinite(mappable)) return mappable;
#if defined(_SC_PHYS_PAGES) && defined(_SC_PAGESIZE)
  const long pages = sysconf(_SC_PHYS_PAGES), page_size = sysconf(_SC_PAGESIZE);
  if (pages > 0 && page_size > 0) return static_cast<double>(pages) * static_cast<double>(page_size);
#endif
  return std::numeric_limits<double>::infinity();
}

void require_memory(double bytes, const std::string& what) {
  const double available = available_memory();
  // An infinite estimate lets every finite request through, so an unknown amount of memory does
  // not block a solve.
  if (bytes > available)
    Rcpp::stop("%s needs %.1f GB of memory, more than the %.1f GB available", what.c_str(),
               bytes / 1e9, available / 1e9);
}

static Rcpp::List base_result(const arma::vec& x, int iter, const History& errors) {
  Rcpp::List result;
  result["x"] = column_matrix(x);
  result["iter"] = iter;
  result["errors"] = column_matrix(errors.trimmed(iter));
  return result;
}

Rcpp::List mark(Rcpp::List result, StopControl& interrupt) {
  // Must come before fired() and reason() are read below.
  interrupt.finish();
  if (interrupt.fired()) result.attr("interrupted") = true;
  // an interrupt keeps the one attribute it always had
  if (*interrupt.reason() != '\0' && !interrupt.fired()) result.attr("stop_reason") = interrupt.reason();
  return result;
}

Rcpp::List stationary_result(const arma::vec& x, int iter, const History& errors, StopControl& stop) {
  return mark(base_result(x, iter, errors), stop);
}

Rcpp::List krylov_result(const KrylovResult& result, StopControl& stop, bool with_work) {
  // a solve that a non-finite product ended returns the last finite iterate
  // it kept, with the passes (GMRES: cycles) and steps that led to it
  arma::vec kept;
  int iter = result.iter, steps = result.steps, cycles = result.cycles;
  // Asked before the list is built, because iter also decides how much of the residual history
  // base_result returns.
  const bool restored = stop.kept(kept, iter, steps);
  if (restored) cycles = iter;
  Rcpp::List list = base_result(restored ? kept : result.x, iter, result.errors);
  list["flag"] = result.outcome.flag;
  if (with_work) {
    list["status"] = result.outcome.status;
    list["steps"] = steps;
    list["cycles"] = cycles;
    if (!result.estimates.empty()) list["estimates"] = result.estimates;
  }
  return mark(list, stop);
}

}  // namespace itrovax
