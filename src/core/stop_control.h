// The stop controller of a solve: what may end it before convergence or the
// iteration limit (a user interrupt, a time limit, stagnation, divergence, a
// non-finite product, a callback), and the trace lines and progress bar it
// shows while it runs.
#ifndef ITROVAX_STOP_CONTROL_H
#define ITROVAX_STOP_CONTROL_H

#include <RcppArmadillo.h>

#include <chrono>
#include <vector>

namespace itrovax {

// What may end a solve before convergence or the iteration limit, and what
// it shows while it runs. A user interrupt (Ctrl-C in R) is always honoured;
// the rest applies to a solve whose controller was built from these rules.
struct StopRules {
  double time_limit = R_PosInf;       // seconds from the start of the solve
  bool stagnation = false;
  SEXP callback = R_NilValue;         // an R function(iter, residual), or R_NilValue
  int callback_every = 1;
  bool verbose = false;
  int trace_every = 0;                // 0: a line about every half second
  int progress = 0;                   // 0 off, 1 on, 2 once the solve has run 2 s
  double target = 0.0;                // the loop's threshold, the right end of the bar
  double iteration_offset = 0.0;      // iterations done before this solve, for the counts shown
  arma::uword order = 0;              // the order n of the system, for the stagnation window
  double measure_scale = 1.0;         // turns the loop's measure into the one shown
  double bar_from = 0.0;              // the shown measure at the left end of the bar (0: the first)
  double bar_to = 0.0;                // the shown measure at its right end (0: the target)
  double bar_done = 0.0;              // the fraction an earlier solve of the same system reached
  bool judges = true;                 // false: the measure is only counted and shown, never
                                      // taken for divergence or a NaN (a batch's, whose columns judge theirs)
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
};

// The rules a control list from R asks for (NULL: interrupt only): entries
// time_limit, stagnation, callback, callback_every, verbose, trace_every,
// progress, iteration_offset, measure_scale, elapsed (seconds already
// spent, which the clock and the time limit count from), bar_from, bar_to
// and bar_done; target is the threshold the loop tests and order the order
// of the system.
StopRules stop_rules(SEXP control, double target, arma::uword order);

// The stop controller of one solve. The loop asks requested() once per pass
// (GMRES once per Arnoldi step) and reports each new residual measure to
// observe(), which counts the iterations. R is polled for an interrupt at
// most every 25 ms, and the time limit is read from the same clock, so the
// default controller costs nothing measurable per pass; without a callback
// no R code runs inside the loop.
class StopControl {
 public:
  enum class Reason { none, interrupt, time_limit, stagnation, divergence, nonfinite, callback };

  // Interrupts only: the controller of the native entry points.
  StopControl();
  // The rules, which must outlive the controller.
  explicit StopControl(const StopRules& rules);
  ~StopControl();
  StopControl(const StopControl&) = delete;
  StopControl& operator=(const StopControl&) = delete;

  bool requested();
  void observe(double error) {
    if (rules_ != nullptr) record(error);
  }
  // An interrupt that the user's R code caught (see FunctionOperator): the
  // next requested() ends the solve as a user interrupt.
  void interrupt() {
    if (reason_ == Reason::none) pending_ = Reason::interrupt;
  }
  // A stop that this controller's own rules asked for (stagnation,
  // divergence, a NaN measure, the callback), without polling R or reading
  // the clock: the controller of one
  // column of a batch, whose interrupts and time limit another one watches.
  bool ruled() {
    if (reason_ == Reason::none) reason_ = pending_;
    return reason_ != Reason::none;
  }
  // A product of the user's function held NaN or Inf: the next requested()
  // ends the solve.
  void nonfinite() {
    if (reason_ == Reason::none && pending_ == Reason::none) reason_ = Reason::nonfinite;
  }
  // Keeps a copy of each iterate handed to keep(), so that a solve that a
  // non-finite product ends returns its last finite iterate: a function A
  // or precond need not give the same products when asked again.
  void keep_iterates() { keeping_ = true; }
  // The iterate at the top of a pass, with the passes (GMRES: cycles) and
  // the steps done; a no-op unless keep_iterates() was called.
  void keep(const arma::vec& x, int iter, int steps = -1) {
    if (!keeping_ || reason_ == Reason::nonfinite) return;
    kept_ = x;
    kept_iter_ = iter;
    kept_steps_ = steps < 0 ? iter : steps;
  }
  // The kept iterate, when a non-finite product ended the solve after one
  // was kept: x, its passes and its steps; false otherwise.
  bool kept(arma::vec& x, int& iter, int& steps) const {
    if (kept_iter_ < 0 || reason_ != Reason::nonfinite) return false;
    x = kept_;
    iter = kept_iter_;
    steps = kept_steps_;
    return true;
  }
  // A user interrupt ended the solve.
  bool fired() const { return reason_ == Reason::interrupt; }
  // The rule that ended the solve, "" when none did.
  const char* reason() const;
  // Iterations (GMRES: Arnoldi steps) observed so far.
  arma::uword observed() const { return count_; }
  // Ends the display: erases the progress bar, prints the last trace line.
  void finish();

 private:
  void record(double error);
  bool stagnated(double error);
  bool diverged(double shown);
  double bar_left() const;
  void trace(double seconds, double error);
  void draw_bar(double seconds, double error);
  void erase_bar();
  double seconds(std::chrono::steady_clock::time_point now) const;
  double shown_count() const { return rules_->iteration_offset + static_cast<double>(count_); }

  const StopRules* rules_;
  std::chrono::steady_clock::time_point started_;
  std::chrono::steady_clock::time_point last_poll_;
  Reason reason_ = Reason::none;
  Reason pending_ = Reason::none;
  arma::uword count_ = 0;
  std::vector<double> measures_;      // the measures of iterations 1, 2, ... (with stagnation on)
  double first_ = R_NaN, last_ = R_NaN;
  arma::uword traced_ = 0;            // the iteration of the last trace line
  double last_trace_ = 0.0, last_draw_ = -1.0;
  int bar_width_ = 0;                 // characters of the bar on the console, 0 if none
  double bar_done_ = 0.0;             // the fraction the bar shows, never less than before
  arma::uword high_ = 0;              // the iterations in a row above the divergence height
  bool keeping_ = false;
  arma::vec kept_;
  int kept_iter_ = -1, kept_steps_ = -1;
};

// The fraction of the way from the measure `from` down to `to` that the
// measure `now` stands at, on a logarithmic scale, never less than `before`
// (what the bar showed already): 0 at or above from, 1 at or below to.
double progress_fraction(double from, double to, double now, double before);

}  // namespace itrovax

#endif
