// The stop controller of the solver loops: user interrupt, time limit,
// stagnation, divergence, a non-finite product, the user's callback, and
// the trace lines and progress bar that a long solve shows on R's console.
#include "stop_control.h"

#include <algorithm>
#include <cstdio>
#include <limits>

namespace itrovax {

namespace {

void check_interrupt(void*) { R_CheckUserInterrupt(); }

// A stall is a measure frozen over the last max(50, 5% of the iterations so
// far, 2 sqrt(n)) iterations: its largest and smallest value there differ by
// less than a millionth. That is what a method that cannot converge shows --
// a GMRES(m) whose cycles gain nothing repeats one residual, QMR caught on a
// plateau holds its quasi-residual to ten digits -- while a solve that will
// converge moves: BiCG and its kin rise far above the start and CG on an
// indefinite A wanders before they fall, and a slow steady solve still gains
// more than a millionth over the window. Slow progress is never taken for
// a stall. The window is judged every eighth of its length.
const arma::uword stall_window = 50;
const double stall_spread = 1e-6;

// Divergence: the residual of BiCGSTAB and CGS on convection-dominated
// problems may rise far above its start before it falls. Measured over 480
// solves of central and upwind convection-diffusion (bench/divergence.R),
// the 220 that converged on their own peaked at most 5e5 times
// max(1, start). Every solve that went above 1e10 times it for 50
// iterations in a row either never converged (residuals of 1e20 to 1e150
// to the iteration limit) or ended its run with a true residual far above
// its start, having lost the digits of its iterate (a gap of eps times the
// peak between its recurrence and the true residual), and converged only
// when the iteration was started afresh from that iterate. So a residual
// that stays above divergence_height times max(1, start) for
// divergence_window iterations in a row has diverged, and the run stops
// there. The front door restarts it once from that iterate, which then
// converges in 17 of the 18 measured cases that came back after such a
// peak; a second divergence in a row ends the solve. An overflow, the
// other way to diverge, stops at once as a non-finite measure.
const double divergence_height = 1e10;
const arma::uword divergence_window = 50;

const double trace_interval = 0.5;    // seconds between trace lines by default
const double bar_interval = 0.1;      // seconds between redraws of the bar
const double bar_delay = 2.0;         // an automatic bar waits this long
const int bar_cells = 30;

}  // namespace

double progress_fraction(double from, double to, double now, double before) {
  double done = std::log(from / now) / std::log(from / to);
  // (a measure above the left end, a NaN, or an empty range gives no progress)
  if (!(done > 0.0)) done = 0.0;
  if (done > 1.0) done = 1.0;
  return std::max(done, before);
}

StopRules stop_rules(SEXP control, double target, arma::uword order) {
  StopRules rules;
  rules.target = target;
  rules.order = order;
  if (Rf_isNull(control)) return rules;
  const Rcpp::List list(control);
  const auto has = [&](const char* name) { return list.containsElementNamed(name) && !Rf_isNull(list[name]); };
  if (has("time_limit")) rules.time_limit = Rcpp::as<double>(list["time_limit"]);
  if (has("stagnation")) rules.stagnation = Rcpp::as<bool>(list["stagnation"]);
  if (has("callback")) rules.callback = list["callback"];
  if (has("callback_every")) rules.callback_every = Rcpp::as<int>(list["callback_every"]);
  if (has("verbose")) rules.verbose = Rcpp::as<bool>(list["verbose"]);
  if (has("trace_every")) rules.trace_every = Rcpp::as<int>(list["trace_every"]);
  if (has("progress")) rules.progress = Rcpp::as<int>(list["progress"]);
  if (has("iteration_offset")) rules.iteration_offset = Rcpp::as<double>(list["iteration_offset"]);
  if (has("measure_scale")) rules.measure_scale = Rcpp::as<double>(list["measure_scale"]);
  // a solve that goes on from an earlier one (a restart) shows its time and
  // its bar from where that one started
  if (has("elapsed"))
    rules.started -= std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(Rcpp::as<double>(list["elapsed"])));
  if (has("bar_from")) rules.bar_from = Rcpp::as<double>(list["bar_from"]);
  if (has("bar_to")) rules.bar_to = Rcpp::as<double>(list["bar_to"]);
  if (has("bar_done")) rules.bar_done = Rcpp::as<double>(list["bar_done"]);
  if (rules.callback != R_NilValue && !Rf_isFunction(rules.callback))
    Rcpp::stop("'callback' must be a function");
  return rules;
}

StopControl::StopControl()
    : rules_(nullptr), started_(std::chrono::steady_clock::now()), last_poll_(started_) {}

StopControl::StopControl(const StopRules& rules)
    : rules_(&rules), started_(rules.started), last_poll_(std::chrono::steady_clock::now()),
      bar_done_(rules.bar_done) {}

StopControl::~StopControl() {
  // a solve left by an error still takes its bar off the console
  if (bar_width_ > 0) erase_bar();
}

double StopControl::seconds(std::chrono::steady_clock::time_point now) const {
  return std::chrono::duration<double>(now - started_).count();
}

bool StopControl::requested() {
  if (reason_ != Reason::none) return true;
  if (pending_ != Reason::none) {
    reason_ = pending_;
    return true;
  }
  const auto now = std::chrono::steady_clock::now();
  if (rules_ != nullptr && seconds(now) >= rules_->time_limit) {
    reason_ = Reason::time_limit;
    return true;
  }
  if (now - last_poll_ < std::chrono::milliseconds(25)) return false;
  last_poll_ = now;
  // R_ToplevelExec returns FALSE when R_CheckUserInterrupt would have jumped.
  if (R_ToplevelExec(check_interrupt, nullptr) == FALSE) reason_ = Reason::interrupt;
  return reason_ != Reason::none;
}

const char* StopControl::reason() const {
  switch (reason_) {
    case Reason::interrupt: return "interrupt";
    case Reason::time_limit: return "time_limit";
    case Reason::stagnation: return "stagnation";
    case Reason::divergence: return "divergence";
    case Reason::nonfinite: return "nonfinite";
    case Reason::callback: return "callback";
    default: return "";
  }
}

void StopControl::record(double error) {
  const StopRules& rules = *rules_;
  ++count_;
  if (count_ == 1) first_ = error;
  last_ = error;
  // a NaN or Inf measure ends the solve at once: no later pass can mend it
  if (rules.judges) {
    if (!std::isfinite(error)) nonfinite();
    else if (diverged(rules.measure_scale * error)) pending_ = Reason::divergence;
  }
  if (rules.stagnation && stagnated(error)) pending_ = Reason::stagnation;
  // the counts the user sees go on from the iterations before this solve
  const double shown = shown_count();
  if (rules.callback != R_NilValue && std::fmod(shown, std::max(rules.callback_every, 1)) == 0.0) {
    Rcpp::Function callback(rules.callback);
    const Rcpp::RObject iter(shown <= INT_MAX ? Rf_ScalarInteger(static_cast<int>(shown)) : Rf_ScalarReal(shown));
    // an error in the callback leaves through here as a C++ exception
    const Rcpp::RObject answer = callback(iter, rules.measure_scale * error);
    if (TYPEOF(answer) == LGLSXP && Rf_xlength(answer) == 1 && LOGICAL(answer)[0] == FALSE)
      pending_ = Reason::callback;
  }
  if (!rules.verbose && rules.progress == 0) return;
  const double now = seconds(std::chrono::steady_clock::now());
  if (rules.verbose) {
    const bool due = rules.trace_every > 0
                         ? std::fmod(shown, rules.trace_every) == 0.0
                         : count_ == 1 || now - last_trace_ >= trace_interval;
    if (due) trace(now, error);
  }
  if (rules.progress == 1 || (rules.progress == 2 && now >= bar_delay))
    if (now - last_draw_ >= bar_interval) draw_bar(now, error);
}

// The shown measure at the start of the solve: the one R gave, else the
// first observed.
double StopControl::bar_left() const {
  return rules_->bar_from > 0.0 ? rules_->bar_from : rules_->measure_scale * first_;
}

bool StopControl::diverged(double shown) {
  high_ = shown > divergence_height * std::max(1.0, bar_left()) ? high_ + 1 : 0;
  return high_ >= divergence_window;
}

bool StopControl::stagnated(double error) {
  measures_.push_back(error);
  const arma::uword crossing = static_cast<arma::uword>(std::ceil(2.0 * std::sqrt(static_cast<double>(rules_->order))));
  const arma::uword window = std::max({stall_window, count_ / 20, crossing});
  if (count_ <= window || count_ % std::max<arma::uword>(window / 8, 1) != 0) return false;
  const auto last = measures_.end();
  const auto range = std::minmax_element(last - static_cast<std::ptrdiff_t>(window) - 1, last);
  const double low = *range.first, high = *range.second;
  // (a NaN measure is never frozen)
  return low > 0.0 && high <= low * (1.0 + stall_spread);
}

void StopControl::trace(double seconds, double error) {
  if (bar_width_ > 0) erase_bar();
  Rprintf("iteration %8.0f   residual %.4e   %8.2f s\n", shown_count(), rules_->measure_scale * error,
          seconds);
  traced_ = count_;
  last_trace_ = seconds;
}

// [=========>          ] on the log-residual scale from the start of the
// solve to its tolerance (R gives both, so that a restart goes on from where
// the bar stood); the bar never moves back.
void StopControl::draw_bar(double seconds, double error) {
  const double scale = rules_->measure_scale;
  const double to = rules_->bar_to > 0.0 ? rules_->bar_to : scale * rules_->target;
  const double done = bar_done_ = progress_fraction(bar_left(), to, scale * error, bar_done_);
  const int filled = static_cast<int>(done * bar_cells);
  char bar[bar_cells + 1];
  for (int i = 0; i < bar_cells; ++i) bar[i] = i < filled ? '=' : (i == filled ? '>' : ' ');
  bar[bar_cells] = '\0';
  char line[160];
  const int width = std::snprintf(line, sizeof line, "[%s] %3.0f%%  iteration %.0f  residual %.2e  %.1f s",
                                  bar, 100.0 * done, shown_count(), rules_->measure_scale * error, seconds);
  Rprintf("\r%s", line);
  // a shorter line than the last leaves no characters of it behind
  if (width < bar_width_) Rprintf("%*s", bar_width_ - width, "");
  R_FlushConsole();
  bar_width_ = std::max(width, 1);
  last_draw_ = seconds;
}

void StopControl::erase_bar() {
  Rprintf("\r%*s\r", bar_width_, "");
  R_FlushConsole();
  bar_width_ = 0;
}

void StopControl::finish() {
  if (bar_width_ > 0) erase_bar();
  if (rules_ != nullptr && rules_->verbose && count_ > traced_)
    trace(seconds(std::chrono::steady_clock::now()), last_);
}

}  // namespace itrovax
