// What a preconditioner's set-up reads and what tells it to stop: its
// options by name, and a clock that carries the call's deadline and polls
// for the user's interrupt. The clock is handed down to every long set-up
// (the multigrid hierarchy, the factorisations, BoomerAMG) as an argument.
#ifndef ITROVAX_SETUP_CONTROL_H
#define ITROVAX_SETUP_CONTROL_H

#include <RcppArmadillo.h>

#include <chrono>
#include <string>

namespace itrovax {

// Options of a type, read by name; defaults where a name is missing.
class Options {
 public:
  explicit Options(const Rcpp::List& list) : list_(list) {}
  double number(const char* name, double fallback) const;
  std::string text(const char* name, const std::string& fallback) const;
  bool has(const char* name) const;
  SEXP get(const char* name) const;

 private:
  Rcpp::List list_;
};

// Thrown by SetupClock::poll() once the time limit of the set-up has
// passed; precond_build() then returns NULL instead of a set-up.
struct SetupTimeUp {};

// The deadline of one set-up and the poll for an interrupt. poll() is cheap
// enough to call every few thousand rows: it reads the steady clock, and
// asks R for an interrupt only when 50 ms have passed since it last asked.
// Only the thread that R called may poll.
class SetupClock {
 public:
  using clock = std::chrono::steady_clock;
  // No deadline: only an interrupt stops the set-up.
  SetupClock();
  // A deadline `seconds` from now; infinite or above 1e9 for none.
  explicit SetupClock(double seconds);
  // Throws SetupTimeUp past the deadline, and R's interrupt when the user
  // asked for one.
  void poll() const;
  // The seconds since the clock was started.
  double elapsed() const;
  // The phase under way, which an out-of-memory error names.
  void phase(std::string what) const { phase_ = std::move(what); }
  const std::string& phase() const { return phase_; }

 private:
  mutable std::string phase_ = "setting it up";
  clock::time_point started_, deadline_;
  mutable clock::time_point next_interrupt_check_;
};

}  // namespace itrovax

#endif
