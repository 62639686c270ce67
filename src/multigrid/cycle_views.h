// What the multigrid cycle in precision V (double, or float for
// Settings::single) reads of a level: the smoother's data, the
// prolongation and the operator, shared by the one-column cycle
// (cycle.cpp) and the cycle on blocks of columns (block_cycle.cpp).
#ifndef ITROVAX_CYCLE_VIEWS_H
#define ITROVAX_CYCLE_VIEWS_H

#include "amg.h"

#include <type_traits>

namespace itrovax {
namespace amg {

template <typename V>
struct LevelData;
template <>
struct LevelData<double> {
  static SmootherView<double> smoother(const Level& L) {
    return {L.smoother.weights.memptr(), L.smoother.inverse_diagonal.memptr(), L.smoother.lambda_max,
            L.smoother.lambda_min};
  }
  static RowsView<double> P(const Level& L) { return view_of(L.P); }
};
template <>
struct LevelData<float> {
  static SmootherView<float> smoother(const Level& L) {
    return {L.single.weights.memptr(), L.single.inverse_diagonal.memptr(), L.smoother.lambda_max,
            L.smoother.lambda_min};
  }
  static RowsView<float> P(const Level& L) { return view_of(L.P, L.single.P); }
};

// Calls f with level L's A (or A') as the cycle in double reads it, or in
// single precision: the float values of a coarse level, the double ones
// of the finest.
template <typename F>
void with_operator(const Level& L, bool transposed, std::false_type, F f) {
  f(view_of(transposed ? L.At : L.A));
}
template <typename F>
void with_operator(const Level& L, bool transposed, std::true_type, F f) {
  if (L.single.has_A) f(view_of(transposed ? L.At : L.A, transposed ? L.single.At : L.single.A));
  else f(view_of(transposed ? L.At : L.A));
}

template <typename V>
using is_single = std::integral_constant<bool, std::is_same<V, float>::value>;

}  // namespace amg
}  // namespace itrovax

#endif
