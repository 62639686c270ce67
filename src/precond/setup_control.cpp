// The options of a set-up, its clock, and the counts of set-ups that every
// preconditioner's constructor and destructor keep.
#include "precond_types.h"

namespace itrovax {

long setups_run = 0;
long BuiltPreconditioner::live_setups = 0;

// A name whose value is NULL counts as missing, so number() and text() return their fallback for
// it.
bool Options::has(const char* name) const {
  return list_.containsElementNamed(name) && !Rf_isNull(list_[name]);
}
SEXP Options::get(const char* name) const { return has(name) ? SEXP(list_[name]) : R_NilValue; }
double Options::number(const char* name, double fallback) const {
  return has(name) ? Rcpp::as<double>(list_[name]) : fallback;
}
std::string Options::text(const char* name, const std::string& fallback) const {
  return has(name) ? Rcpp::as<std::string>(list_[name]) : fallback;
}

namespace {
const auto interrupt_interval = std::chrono::milliseconds(50);
void check_interrupt(void*) { R_CheckUserInterrupt(); }
}  // namespace

SetupClock::SetupClock()
    : started_(clock::now()), deadline_(clock::time_point::max()), next_interrupt_check_(started_) {}

SetupClock::SetupClock(double seconds) : SetupClock() {
  // Infinity and NaN fail this test and keep the far-off deadline of the delegated constructor.
  // The bound also keeps the cast in range: 1e9 s is 1e18 ns, which fits in 64 bits. A negative
  // limit becomes 0, so poll() throws as soon as the clock has moved on.
  if (seconds < 1e9)
    deadline_ = started_ + std::chrono::duration_cast<clock::duration>(
                               std::chrono::duration<double>(std::max(seconds, 0.0)));
}

void SetupClock::poll() const {
  const clock::time_point now = clock::now();
  if (now > deadline_) throw SetupTimeUp();
  if (now < next_interrupt_check_) return;
  next_interrupt_check_ = now + interrupt_interval;
  // R_CheckUserInterrupt() leaves by a long jump that would skip C++ destructors. R_ToplevelExec()
  // contains the jump and returns FALSE, and the exception then unwinds the set-up normally.
  if (R_ToplevelExec(check_interrupt, nullptr) == FALSE) throw Rcpp::internal::InterruptedException();
}

double SetupClock::elapsed() const { return std::chrono::duration<double>(clock::now() - started_).count(); }

}  // namespace itrovax
