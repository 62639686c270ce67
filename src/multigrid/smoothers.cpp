// The smoothers of the multigrid levels, each a sweep x <- x + W^{-1} (b - A x):
// damped Jacobi (W = D / omega, omega = 2/3), SPAI(0) (the diagonal that
// minimises ||I - W^{-1} A||_F, Broeker and Grote), Chebyshev (a polynomial
// in D^{-1} A of given degree on [lambda_max / 30, lambda_max], Adams et al.
// 2003) and hybrid Gauss-Seidel: Gauss-Seidel within each of the package's
// fixed blocks of rows, Jacobi between them, forward before the coarse
// correction and backward after it, so that the cycle stays symmetric.
// The l1 variants (Baker, Falgout, Kolev and Yang, Multigrid smoothers for
// ultraparallel computing, 2011) add to each diagonal entry the l1 norm of
// the couplings the sweep treats by Jacobi: the whole off-diagonal row for
// l1-Jacobi, the entries outside the row's block for l1 Gauss-Seidel. That
// makes both convergent for any symmetric positive definite A, with no
// weight to choose.
//
// Each row reads only values fixed before the sweep or rows of its own
// block, so a sweep gives the same bits at any thread count.
#include "amg.h"

#include <algorithm>
#include <cmath>

namespace itrovax {
namespace amg {

void check_positive_diagonal(const SparseRows& A, const arma::vec& d, int level) {
  const double nonpositive = sum_blocks<1>(d.n_elem, [&](arma::uword begin, arma::uword end, double* count) {
    for (arma::uword i = begin; i < end; ++i) count[0] += d[i] > 0.0 ? 0.0 : 1.0;
  })[0];
  if (nonpositive == 0.0) return;
  for (arma::uword i = 0; i < d.n_elem; ++i) {
    if (d[i] > 0.0) continue;
    if (level > 0 && d[i] == 0.0 &&
        std::all_of(A.values.begin() + A.row_ptrs[i], A.values.begin() + A.row_ptrs[i + 1],
                    [](double v) { return v == 0.0; }))
      continue;
    if (level == 0 && d[i] == 0.0)
      Rcpp::stop("precond = \"amg\" needs a diagonal of 'A' without zeros, but A[%.0f, %.0f] is 0",
                 static_cast<double>(i + 1), static_cast<double>(i + 1));
    if (level == 0)
      Rcpp::stop("precond = \"amg\" needs a positive diagonal of 'A', but A[%.0f, %.0f] is %g",
                 static_cast<double>(i + 1), static_cast<double>(i + 1), d[i]);
    Rcpp::stop("precond = \"amg\": the coarse operator of level %d has the diagonal entry %g in row %.0f; "
               "A is far from positive definite, try another preconditioner",
               level + 1, d[i], static_cast<double>(i + 1));
  }
}

namespace {

const double jacobi_omega = 2.0 / 3.0;
const int power_iterations = 15;
const double lambda_safety = 1.1;
const double lambda_ratio = 30.0;

// A start vector for the power iteration that depends only on the index.
double hashed_entry(arma::uword i) {
  std::uint64_t h = (static_cast<std::uint64_t>(i) + 1) * 0x9E3779B97F4A7C15ULL;
  h ^= h >> 31;
  h *= 0xBF58476D1CE4E5B9ULL;
  h ^= h >> 29;
  return static_cast<double>(h >> 11) / 9007199254740992.0 + 0.5;
}

// The largest eigenvalue of D^{-1} A, from a power iteration whose norms
// are the package's fixed-block sums; d_inv is the inverse of D.
double largest_eigenvalue(const SparseRows& A, const arma::vec& d_inv) {
  const arma::uword n = A.n_rows;
  arma::vec v(n), y(n);
  for_blocks(n, [&](arma::uword, arma::uword begin, arma::uword end) {
    for (arma::uword i = begin; i < end; ++i) v[i] = hashed_entry(i);
  });
  v /= norm_2(v);
  double lambda = 0.0;
  for (int it = 0; it < power_iterations; ++it) {
    multiply(A, v, y);
    for_blocks(n, [&](arma::uword, arma::uword begin, arma::uword end) {
      for (arma::uword i = begin; i < end; ++i) y[i] *= d_inv[i];
    });
    lambda = norm_2(y);
    if (!(lambda > 0.0) || !std::isfinite(lambda)) break;
    for_blocks(n, [&](arma::uword, arma::uword begin, arma::uword end) {
      for (arma::uword i = begin; i < end; ++i) v[i] = y[i] / lambda;
    });
  }
  return lambda > 0.0 && std::isfinite(lambda) ? lambda : 1.0;
}

}  // namespace

SmootherData setup_smoother(const SparseRows& A, Smoother kind, int level) {
  SmootherData s;
  const arma::vec d = diagonal_of_rows(A);
  check_positive_diagonal(A, d, level);
  const arma::uword n = A.n_rows;
  auto inverse_diagonal = [&] {
    arma::vec d_inv(n);
    for_blocks(n, [&](arma::uword, arma::uword begin, arma::uword end) {
      for (arma::uword i = begin; i < end; ++i) d_inv[i] = d[i] > 0.0 ? 1.0 / d[i] : 0.0;
    });
    return d_inv;
  };
  switch (kind) {
    case Smoother::jacobi:
      s.weights = inverse_diagonal();
      for_blocks(n, [&](arma::uword, arma::uword begin, arma::uword end) {
        for (arma::uword i = begin; i < end; ++i) s.weights[i] *= jacobi_omega;
      });
      break;
    case Smoother::spai0:
      s.weights.set_size(n);
      for_blocks(n, [&](arma::uword, arma::uword begin, arma::uword end) {
        for (arma::uword i = begin; i < end; ++i) {
          double sq = 0.0;
          for (arma::uword k = A.row_ptrs[i]; k < A.row_ptrs[i + 1]; ++k) sq += A.values[k] * A.values[k];
          s.weights[i] = sq > 0.0 ? d[i] / sq : 0.0;
        }
      });
      break;
    case Smoother::chebyshev:
      s.inverse_diagonal = inverse_diagonal();
      s.lambda_max = lambda_safety * largest_eigenvalue(A, s.inverse_diagonal);
      s.lambda_min = s.lambda_max / lambda_ratio;
      break;
    case Smoother::gauss_seidel:
      s.inverse_diagonal = inverse_diagonal();
      break;
    case Smoother::l1_jacobi:
    case Smoother::l1_gauss_seidel: {
      const bool whole_row = kind == Smoother::l1_jacobi;
      arma::vec& w = whole_row ? s.weights : s.inverse_diagonal;
      w.set_size(n);
      for_blocks(n, [&](arma::uword, arma::uword begin, arma::uword end) {
        for (arma::uword i = begin; i < end; ++i) {
          double l1 = d[i];
          for (arma::uword k = A.row_ptrs[i]; k < A.row_ptrs[i + 1]; ++k) {
            const arma::uword j = A.col_indices[k];
            if (j != i && (whole_row || j < begin || j >= end)) l1 += std::abs(A.values[k]);
          }
          w[i] = l1 > 0.0 ? 1.0 / l1 : 0.0;
        }
      });
      break;
    }
  }
  return s;
}

bool diagonal_smoother(Smoother kind) {
  return kind == Smoother::jacobi || kind == Smoother::spai0 || kind == Smoother::l1_jacobi;
}

namespace {

// Row i of the first sweep of a diagonal smoother from a zero start,
// x = W^{-1} b: sets x_i and returns the residual (b - A x)_i, forming the
// entries of x it reads from w and b, as they are stored.
template <typename M, typename V>
inline V first_sweep_row(const RowsView<M>& A, const V* w, const V* b, arma::uword i, V* x) {
  SumOf<M, V> sum = 0;
  for (arma::uword k = A.row_ptrs[i]; k < A.row_ptrs[i + 1]; ++k) {
    const arma::uword j = A.col_indices[k];
    sum += A.values[k] * (w[j] * b[j]);
  }
  x[i] = w[i] * b[i];
  return static_cast<V>(b[i] - sum);
}

// That sweep with its residual r, in one pass.
template <typename M, typename V>
void first_diagonal_sweep(const RowsView<M>& A, const V* w, const arma::Col<V>& b, arma::Col<V>& x,
                          arma::Col<V>& r) {
  x.set_size(A.n_rows);
  r.set_size(A.n_rows);
  const V* bp = b.memptr();
  V* xp = x.memptr();
  V* rp = r.memptr();
  for_rows_by_entries(A, [=](arma::uword begin, arma::uword end) {
    for (arma::uword i = begin; i < end; ++i) rp[i] = first_sweep_row(A, w, bp, i, xp);
  });
}

// One sweep of a diagonal smoother from `from` into x: x = t + W^{-1} (b - A t)
// with t = from, in one pass, since t is not overwritten.
template <typename M, typename V>
void diagonal_sweep_from(const RowsView<M>& A, const V* w, const arma::Col<V>& b, const arma::Col<V>& from,
                         arma::Col<V>& x) {
  x.set_size(A.n_rows);
  const V* t = from.memptr();
  const V* bp = b.memptr();
  V* xp = x.memptr();
  for_rows_by_entries(A, [=](arma::uword begin, arma::uword end) {
    for (arma::uword i = begin; i < end; ++i) {
      SumOf<M, V> sum = 0;
      for (arma::uword k = A.row_ptrs[i]; k < A.row_ptrs[i + 1]; ++k) sum += A.values[k] * t[A.col_indices[k]];
      xp[i] = static_cast<V>(t[i] + w[i] * (bp[i] - sum));
    }
  });
}

template <typename M, typename V>
void diagonal_sweep(const RowsView<M>& A, const V* w, const arma::Col<V>& b, arma::Col<V>& x, bool zero_start,
                    arma::Col<V>& next) {
  const arma::uword n = A.n_rows;
  if (zero_start) {
    x.set_size(n);
    for_blocks(n, [&](arma::uword, arma::uword begin, arma::uword end) {
      for (arma::uword i = begin; i < end; ++i) x[i] = w[i] * b[i];
    });
    return;
  }
  residual_of(A, b, x, next);
  for_blocks(n, [&](arma::uword, arma::uword begin, arma::uword end) {
    for (arma::uword i = begin; i < end; ++i) x[i] += w[i] * next[i];
  });
}

// One application of the Chebyshev polynomial of the given degree (Saad,
// Iterative Methods for Sparse Linear Systems, algorithm 12.1) to the
// system D^{-1} A x = D^{-1} b; r and dir are work vectors.
template <typename M, typename V>
void chebyshev_sweep(const RowsView<M>& A, const SmootherView<V>& s, int degree, const arma::Col<V>& b,
                     arma::Col<V>& x, bool zero_start, arma::Col<V>& r, arma::Col<V>& dir) {
  const arma::uword n = A.n_rows;
  ChebyshevSteps steps(s.lambda_min, s.lambda_max);
  const double theta = steps.theta;
  const V* d_inv = s.inverse_diagonal;
  if (zero_start) x.zeros(n);
  dir.set_size(n);
  for (int k = 0; k < degree; ++k) {
    if (k == 0 && zero_start) {
      for_blocks(n, [&](arma::uword, arma::uword begin, arma::uword end) {
        for (arma::uword i = begin; i < end; ++i) dir[i] = static_cast<V>(b[i] * d_inv[i] / theta);
      });
    } else {
      residual_of(A, b, x, r);
      double keep, step;
      steps.step(k, keep, step);
      // (the first step reads no earlier direction: dir may hold anything)
      for_blocks(n, [&](arma::uword, arma::uword begin, arma::uword end) {
        if (k == 0)
          for (arma::uword i = begin; i < end; ++i) dir[i] = static_cast<V>(step * r[i] * d_inv[i]);
        else
          for (arma::uword i = begin; i < end; ++i) dir[i] = static_cast<V>(keep * dir[i] + step * r[i] * d_inv[i]);
      });
    }
    for_blocks(n, [&](arma::uword, arma::uword begin, arma::uword end) {
      for (arma::uword i = begin; i < end; ++i) x[i] += dir[i];
    });
  }
}

// Gauss-Seidel inside each block of rows; entries of other blocks are read
// from the copy of x made before the sweep (zero from a zero start). The l1
// variant, whose scaling is not 1 / a_ii, corrects x_i by its scaled
// residual, x_i + (b - A x)_i / d~_i, which is the sweep of the splitting
// D~ + L and keeps the forward and backward sweeps adjoint.
template <typename M, typename V>
void gauss_seidel_sweep(const RowsView<M>& A, const V* d_inv, bool backward, const arma::Col<V>& b,
                        arma::Col<V>& x, bool zero_start, arma::Col<V>& before, bool l1) {
  const arma::uword n = A.n_rows;
  if (zero_start) x.zeros(n);
  else before = x;
  const V* old = before.memptr();
  for_blocks(n, [&](arma::uword, arma::uword begin, arma::uword end) {
    for (arma::uword step = begin; step < end; ++step) {
      const arma::uword i = backward ? end - 1 - (step - begin) : step;
      SumOf<M, V> sum = b[i];
      for (arma::uword k = A.row_ptrs[i]; k < A.row_ptrs[i + 1]; ++k) {
        const arma::uword j = A.col_indices[k];
        if (j == i && !l1) continue;
        if (j >= begin && j < end) sum -= A.values[k] * x[j];
        else if (!zero_start) sum -= A.values[k] * old[j];
      }
      x[i] = static_cast<V>(l1 ? x[i] + sum * d_inv[i] : sum * d_inv[i]);
    }
  });
}

// The sweep x = t + W^{-1} (b - A t) by fixed blocks of rows, each block
// then adding b'x over its rows as dot_product() adds them, while they are
// in cache: dots[blk] is the block's sum. In double only: the single cycle
// forms b'x as it widens x.
template <typename M>
bool last_sweep_dots(const RowsView<M>& A, const double* w, const arma::vec& b, const arma::vec& from,
                     arma::vec& x, double* dots) {
  x.set_size(A.n_rows);
  const double* t = from.memptr();
  const double* bp = b.memptr();
  double* xp = x.memptr();
  for_blocks(A.n_rows, [=](arma::uword blk, arma::uword begin, arma::uword end) {
    for (arma::uword i = begin; i < end; ++i) {
      SumOf<M, double> sum = 0;
      for (arma::uword k = A.row_ptrs[i]; k < A.row_ptrs[i + 1]; ++k) sum += A.values[k] * t[A.col_indices[k]];
      xp[i] = t[i] + w[i] * (bp[i] - sum);
    }
    dots[blk] = dot_range(bp, xp, begin, end);
  });
  return true;
}
template <typename M>
bool last_sweep_dots(const RowsView<M>&, const float*, const arma::fvec&, const arma::fvec&, arma::fvec&, double*) {
  return false;
}

template <typename M, typename V>
void presmooth(const RowsView<M>& A, Smoother kind, const SmootherView<V>& s, int degree, int sweeps,
               const arma::Col<V>& b, arma::Col<V>& x, arma::Col<V>& r, arma::Col<V>& scratch) {
  if (sweeps == 0) {
    x.zeros(A.n_rows);
    r = b;
    return;
  }
  if (sweeps == 1 && diagonal_smoother(kind)) return first_diagonal_sweep(A, s.weights, b, x, r);
  for (int sweep = 0; sweep < sweeps; ++sweep) smooth(A, kind, s, degree, false, b, x, sweep == 0, r, scratch);
  residual_of(A, b, x, r);
}

// out = x + P y, one pass over the rows of P.
template <typename P, typename V>
void add_product(const RowsView<P>& Pm, const arma::Col<V>& y, const arma::Col<V>& x, arma::Col<V>& out) {
  out.set_size(Pm.n_rows);
  const V* yp = y.memptr();
  const V* xp = x.memptr();
  V* op = out.memptr();
  for_rows_by_entries(Pm, [=](arma::uword begin, arma::uword end) {
    for (arma::uword i = begin; i < end; ++i) {
      SumOf<P, V> sum = 0;
      for (arma::uword k = Pm.row_ptrs[i]; k < Pm.row_ptrs[i + 1]; ++k) sum += Pm.values[k] * yp[Pm.col_indices[k]];
      op[i] = static_cast<V>(xp[i] + sum);
    }
  });
}

}  // namespace

template <typename M, typename V>
void residual_of(const RowsView<M>& A, const arma::Col<V>& b, const arma::Col<V>& x, arma::Col<V>& r) {
  r.set_size(A.n_rows);
  const V* bp = b.memptr();
  const V* xp = x.memptr();
  V* rp = r.memptr();
  for_rows_by_entries(A, [=](arma::uword begin, arma::uword end) {
    for (arma::uword i = begin; i < end; ++i) {
      SumOf<M, V> sum = 0;
      for (arma::uword k = A.row_ptrs[i]; k < A.row_ptrs[i + 1]; ++k) sum += A.values[k] * xp[A.col_indices[k]];
      rp[i] = static_cast<V>(bp[i] - sum);
    }
  });
}

template <typename M, typename P, typename V>
void presmooth_and_restrict(const RowsView<M>& A, Smoother kind, const SmootherView<V>& s, int degree, int sweeps,
                            const arma::Col<V>& b, arma::Col<V>& x, arma::Col<V>& r, arma::Col<V>& scratch,
                            const RowsView<P>& Pm, const Restriction& restriction, arma::Col<V>& y) {
  if (sweeps != 1 || !diagonal_smoother(kind) || restriction.stored()) {
    presmooth(A, kind, s, degree, sweeps, b, x, r, scratch);
    restriction.apply(Pm, r, y);
    return;
  }
  x.set_size(A.n_rows);
  const V* w = s.weights;
  const V* bp = b.memptr();
  V* xp = x.memptr();
  restriction.apply_entries(Pm, [&](arma::uword i) { return first_sweep_row(A, w, bp, i, xp); }, y,
                            A.entries() + Pm.entries());
}

template <typename M, typename P, typename V>
bool postsmooth(const RowsView<M>& A, Smoother kind, const SmootherView<V>& s, int degree, int sweeps,
                const RowsView<P>& Pm, const arma::Col<V>& y, const arma::Col<V>& b, arma::Col<V>& x,
                arma::Col<V>& scratch, arma::Col<V>& scratch2, double* dots) {
  if (sweeps == 0 || !diagonal_smoother(kind)) {
    add_product(Pm, y, x, x);
    for (int sweep = 0; sweep < sweeps; ++sweep) smooth(A, kind, s, degree, true, b, x, false, scratch, scratch2);
    return false;
  }
  add_product(Pm, y, x, scratch);
  if (dots != nullptr && sweeps == 1) return last_sweep_dots(A, s.weights, b, scratch, x, dots);
  diagonal_sweep_from(A, s.weights, b, scratch, x);
  for (int sweep = 1; sweep < sweeps; ++sweep) diagonal_sweep(A, s.weights, b, x, false, scratch);
  return false;
}

template <typename M, typename V>
void smooth(const RowsView<M>& A, Smoother kind, const SmootherView<V>& s, int degree, bool backward,
            const arma::Col<V>& b, arma::Col<V>& x, bool zero_start, arma::Col<V>& scratch,
            arma::Col<V>& scratch2) {
  switch (kind) {
    case Smoother::jacobi:
    case Smoother::spai0:
    case Smoother::l1_jacobi:
      return diagonal_sweep(A, s.weights, b, x, zero_start, scratch);
    case Smoother::chebyshev:
      return chebyshev_sweep(A, s, degree, b, x, zero_start, scratch, scratch2);
    case Smoother::gauss_seidel:
    case Smoother::l1_gauss_seidel:
      return gauss_seidel_sweep(A, s.inverse_diagonal, backward, b, x, zero_start, scratch,
                                kind == Smoother::l1_gauss_seidel);
  }
}

// The cycle in double; in single precision on the coarse levels' float
// operators and on the finest level's double A.
#define ITROVAX_CYCLE_KERNELS(M, P, V)                                                                        \
  template void smooth<M, V>(const RowsView<M>&, Smoother, const SmootherView<V>&, int, bool,               \
                             const arma::Col<V>&, arma::Col<V>&, bool, arma::Col<V>&, arma::Col<V>&);        \
  template void residual_of<M, V>(const RowsView<M>&, const arma::Col<V>&, const arma::Col<V>&,             \
                                  arma::Col<V>&);                                                             \
  template void presmooth_and_restrict<M, P, V>(const RowsView<M>&, Smoother, const SmootherView<V>&, int,  \
                                                int, const arma::Col<V>&, arma::Col<V>&, arma::Col<V>&,       \
                                                arma::Col<V>&, const RowsView<P>&, const Restriction&,        \
                                                arma::Col<V>&);                                               \
  template bool postsmooth<M, P, V>(const RowsView<M>&, Smoother, const SmootherView<V>&, int, int,         \
                                    const RowsView<P>&, const arma::Col<V>&, const arma::Col<V>&,             \
                                    arma::Col<V>&, arma::Col<V>&, arma::Col<V>&, double*);
ITROVAX_CYCLE_KERNELS(double, double, double)
ITROVAX_CYCLE_KERNELS(double, float, float)
ITROVAX_CYCLE_KERNELS(float, float, float)
#undef ITROVAX_CYCLE_KERNELS

}  // namespace amg
}  // namespace itrovax
