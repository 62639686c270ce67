// Kernels of the solver passes: products with a dense or a compressed-column
// A, the row sweeps that fuse a product with the work on each of its
// entries, and the vector updates of the Krylov methods, each one sweep over
// memory where the equivalent Armadillo expression would need two or a
// temporary. Every kernel runs on the current thread count; its reductions
// go through sum_blocks, so its result does not depend on that count.
#ifndef ITROVAX_KERNELS_H
#define ITROVAX_KERNELS_H

#include <RcppArmadillo.h>

#include "parallel.h"

#include <array>
#include <cmath>

namespace itrovax {

class SparseRows;

// The relative asymmetry of a square A, ||A - A'||_F / ||A||_F (0 for
// A = 0), summed by rows on the kernels' threads in fixed blocks. The rows
// of a sparse A must hold their column indices in increasing order, as
// every conversion to rows leaves them.
double relative_asymmetry(const SparseRows& A);
double relative_asymmetry(const arma::sp_mat& A);
double relative_asymmetry(const arma::mat& A);

// A is taken as symmetric when its relative asymmetry is at most this: the
// rounding of an assembly that meant A to be symmetric.
const double symmetry_tolerance = 1e-12;

// Every kernel below runs on the current thread count; its reductions go
// through sum_blocks, so its result does not depend on that count.

// y = A x for a compressed-sparse-column A into a preallocated y; the
// product with the transpose, A' x, reads the same arrays column by column,
// one dot product per column.
void multiply(const arma::sp_mat& A, const arma::vec& x, arma::vec& y);
void multiply_transposed(const arma::sp_mat& A, const arma::vec& x, arma::vec& y);
// Dense A x and A' x: rows of y shared out between threads (each entry of
// A x sums over the columns in order), A' x one dot product per column.
void multiply(const arma::mat& A, const arma::vec& x, arma::vec& y);
void multiply_transposed(const arma::mat& A, const arma::vec& x, arma::vec& y);

// q = A p with p'q (multiply_dot), or with w'q (multiply_dot with w) and q'q
// (multiply_dots), for a dense A.
double multiply_dot(const arma::mat& A, const arma::vec& p, arma::vec& q);
double multiply_dot(const arma::mat& A, const arma::vec& p, arma::vec& q, const arma::vec& w);
std::array<double, 2> multiply_dots(const arma::mat& A, const arma::vec& p, arma::vec& q, const arma::vec& w);
// w'q and q'q of a product q formed beforehand, accumulated row by row as
// the sweep over the rows of a sparse A does, so that a dense A, a sparse A
// and an operator give the same numbers.
std::array<double, 2> product_sums(const arma::vec& q, const arma::vec& w);

// body(i, y_i, sums) with N partial sums per block of entries, for a
// product y formed beforehand; sweep_rows and sweep_rows_transposed do the
// same for A x and A' x (a dense A forms the product first, a sparse A by
// rows in the same sweep).
template <int N, typename Body>
std::array<double, N> sweep_entries(const arma::vec& y, Body body) {
  const double* py = y.memptr();
  return sum_blocks<N>(y.n_elem, [=](arma::uword begin, arma::uword end, double* s) {
    for (arma::uword i = begin; i < end; ++i) body(i, py[i], s);
  });
}
template <int N, typename Body>
std::array<double, N> sweep_rows(const arma::mat& A, const arma::vec& x, Body body) {
  arma::vec Ax;
  multiply(A, x, Ax);
  return sweep_entries<N>(Ax, body);
}
template <int N, typename Body>
std::array<double, N> sweep_rows_transposed(const arma::mat& A, const arma::vec& x, Body body) {
  arma::vec Atx;
  multiply_transposed(A, x, Atx);
  return sweep_entries<N>(Atx, body);
}


// ---------------------------------------------------------------------------
// Vector updates

inline void check_same_size(const arma::vec& a, const arma::vec& b, const char* operation) {
  arma::arma_assert_same_size(a.n_rows, 1, b.n_rows, 1, operation);
}
inline void check_dot_size(const arma::vec& a, const arma::vec& b) {
  if (a.n_elem != b.n_elem) arma::arma_stop_logic_error("dot(): objects must have the same number of elements");
}

// p = z + beta p, in place.
inline void xpby(const arma::vec& z, double beta, arma::vec& p) {
  check_same_size(p, z, "addition");
  double* pp = p.memptr();
  const double* zp = z.memptr();
  for_blocks(p.n_elem, [=](arma::uword, arma::uword begin, arma::uword end) {
    for (arma::uword i = begin; i < end; ++i) pp[i] = zp[i] + beta * pp[i];
  });
}

// Dot product and Euclidean norm of dense columns.
inline double dot_product(const arma::vec& a, const arma::vec& b) {
  check_dot_size(a, b);
  const double* pa = a.memptr();
  const double* pb = b.memptr();
  return sum_blocks<1>(a.n_elem, [=](arma::uword begin, arma::uword end, double* s) {
    s[0] = dot_range(pa, pb, begin, end);
  })[0];
}
// The Euclidean norm from a sum of squares formed in a sweep (inside a fused
// update, say). Where that sum may have under- or overflowed, or is not a
// number, exact() recomputes the norm by a scaled algorithm instead.
template <typename Exact>
double norm_from_squares(double sumsq, Exact exact) {
  if (sumsq >= 1e-280 && sumsq <= 1e280) return std::sqrt(sumsq);
  return exact();
}
// Multiplication by 2^-e for the exponent e of a finite x > 0, bringing x
// to [1, 2) exactly; in two factors, since 2^-e alone overflows for a
// subnormal x.
struct UnitScale {
  explicit UnitScale(double x) {
    const int e = -std::ilogb(x);
    const int part = std::min(e, 1000);
    first = std::ldexp(1.0, part);
    second = std::ldexp(1.0, e - part);
  }
  double apply(double v) const { return v * first * second; }
  double undo(double v) const { return v / first / second; }
  double first, second;
};

// The largest |a_i| (0 for an empty a, NaN when an entry is NaN), at any
// thread count the same.
double max_abs(const arma::vec& a);
// ||a||_2 formed as LAPACK's dnrm2 forms it, safe from over- and underflow:
// the entries divided by the power of two nearest the largest of them (so
// exactly), squared and summed in fixed blocks; NaN for a vector with a NaN
// entry, Inf for one with an infinite entry.
double scaled_norm(const arma::vec& a);
// ... the norm of a itself, by the scaled norm
inline double norm_from_squares(double sumsq, const arma::vec& a) {
  return norm_from_squares(sumsq, [&a] { return scaled_norm(a); });
}
inline double norm_2(const arma::vec& a) { return norm_from_squares(dot_product(a, a), a); }

// x += alpha p and r -= alpha q in one sweep; returns the new ||r||.
inline double update_iterate(arma::vec& x, arma::vec& r, const arma::vec& p, const arma::vec& q,
                             double alpha) {
  check_same_size(x, p, "addition");
  check_same_size(r, q, "subtraction");
  check_same_size(x, r, "subtraction");
  double* px = x.memptr();
  double* pr = r.memptr();
  const double* pp = p.memptr();
  const double* pq = q.memptr();
  const double sumsq = sum_blocks<1>(x.n_elem, [=](arma::uword begin, arma::uword end, double* s) {
    double s0 = 0.0, s1 = 0.0;
    arma::uword i = begin;
    for (; i + 2 <= end; i += 2) {
      px[i] += alpha * pp[i];
      px[i + 1] += alpha * pp[i + 1];
      pr[i] -= alpha * pq[i];
      pr[i + 1] -= alpha * pq[i + 1];
      s0 += pr[i] * pr[i];
      s1 += pr[i + 1] * pr[i + 1];
    }
    for (; i < end; ++i) {
      px[i] += alpha * pp[i];
      pr[i] -= alpha * pq[i];
      s0 += pr[i] * pr[i];
    }
    s[0] = s0 + s1;
  })[0];
  return norm_from_squares(sumsq, r);
}

// The Gram-Schmidt steps of GMRES: w -= h v; and a dot product and a norm
// whose blocks sum with two interleaved partial sums, as Armadillo's own
// loop for short vectors does, so that a system of one block is
// orthogonalised to the same numbers as by Armadillo's dot() and norm().
inline void axpy(arma::vec& w, double h, const arma::vec& v) {
  check_same_size(w, v, "subtraction");
  double* pw = w.memptr();
  const double* pv = v.memptr();
  for_blocks(w.n_elem, [=](arma::uword, arma::uword begin, arma::uword end) {
    for (arma::uword i = begin; i < end; ++i) pw[i] -= pv[i] * h;
  });
}
inline double pairwise_dot(const arma::vec& a, const arma::vec& b) {
  check_dot_size(a, b);
  const double* pa = a.memptr();
  const double* pb = b.memptr();
  return sum_blocks<1>(a.n_elem, [=](arma::uword begin, arma::uword end, double* s) {
    double s0 = 0.0, s1 = 0.0;
    arma::uword i = begin;
    for (; i + 1 < end; i += 2) {
      s0 += pa[i] * pb[i];
      s1 += pa[i + 1] * pb[i + 1];
    }
    if (i < end) s0 += pa[i] * pb[i];
    s[0] = s0 + s1;
  })[0];
}
inline double pairwise_norm(const arma::vec& a) { return norm_from_squares(pairwise_dot(a, a), a); }

// z = v / d entry by entry (a diagonal preconditioner's solve), and the same
// returning v'z.
inline void divide(const arma::vec& v, const arma::vec& d, arma::vec& z) {
  z.set_size(v.n_elem);
  const double* in = v.memptr();
  const double* dp = d.memptr();
  double* out = z.memptr();
  for_blocks(v.n_elem, [=](arma::uword, arma::uword begin, arma::uword end) {
    for (arma::uword i = begin; i < end; ++i) out[i] = in[i] / dp[i];
  });
}
inline double divide_dot(const arma::vec& v, const arma::vec& d, arma::vec& z) {
  z.set_size(v.n_elem);
  const double* in = v.memptr();
  const double* dp = d.memptr();
  double* out = z.memptr();
  return sum_blocks<1>(v.n_elem, [=](arma::uword begin, arma::uword end, double* s) {
    double sum = 0.0;
    for (arma::uword i = begin; i < end; ++i) {
      out[i] = in[i] / dp[i];
      sum += in[i] * out[i];
    }
    s[0] = sum;
  })[0];
}

}  // namespace itrovax

#endif
