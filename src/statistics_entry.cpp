// The native entry points of logdet(), rnorm_precision() and
// diag_inverse(): Lanczos runs over a range of probes for A dense, sparse
// (a dgCMatrix, or its rows from native_rows()) or a function x -> A x, on
// the split M = S S' that R chose (see Split); the probes of the stochastic
// estimators; the distance-k colouring of probing; and log det M.
#include "precond_types.h"
#include "statistics.h"

using namespace itrovax;

namespace {

// run(A) for the operator that the R value A stands for.
template <typename Run>
SEXP with_operator(SEXP A, arma::uword n, Run run) {
  if (Rf_isFunction(A)) {
    const FunctionOperator products(A, R_NilValue, n, "A", "At");
    return run(products);
  }
  if (is_dense_matrix(A)) {
    const arma::mat dense = dense_view(A);
    return run(dense);
  }
  if (const SparseRows* rows = held_rows(A)) return run(*rows);
  const SparseRows rows = import_sparse_rows(A);
  return run(rows);
}

// The seed as the generator's 64-bit key (R checked it is a whole number
// of at most 2^53 in magnitude).
std::uint64_t key_of(double seed) { return static_cast<std::uint64_t>(static_cast<std::int64_t>(seed)); }

// B = S^{-1} A S^{-1} for S = diag(s)^{-1}: a_ij s_i s_j, the matrix of
// the diagonal split, formed once.
SparseRows scaled_both_sides(const SparseRows& A, const arma::vec& s) {
  SparseRows B = A;
  const std::uint32_t* rp = B.row_ptrs.data();
  const std::uint32_t* ci = B.col_indices.data();
  double* v = B.values.data();
  const double* ps = s.memptr();
  for_blocks(B.n_rows, [=](arma::uword, arma::uword begin, arma::uword end) {
    for (arma::uword i = begin; i < end; ++i)
      for (std::uint32_t k = rp[i]; k < rp[i + 1]; ++k) v[k] *= ps[i] * ps[ci[k]];
  });
  return B;
}
arma::mat scaled_both_sides(const arma::mat& A, const arma::vec& s) { return (s * s.t()) % A; }
FunctionOperator scaled_both_sides(const FunctionOperator&, const arma::vec&) {
  throw Rcpp::exception("the diagonal split needs the matrix 'A'", false);
}

// The split from R's choice: scale = diag(A)^{-1/2} (a numeric vector), or
// precond, the pointer of a built preconditioner with factors M = L L'.
// run(B) then runs on the operator of the split: A scaled on both sides
// for the diagonal, A itself otherwise.
class GivenSplit {
 public:
  GivenSplit(SEXP scale, SEXP precond, arma::uword n, int inverse_levels = 0) : levels_(inverse_levels) {
    if (!Rf_isNull(scale)) {
      scale_ = Rcpp::as<arma::vec>(scale);
      if (scale_.n_elem != n) Rcpp::stop("the scaling has %.0f entries, not %.0f", double(scale_.n_elem), double(n));
      split.unscale = &scale_;
    } else if (!Rf_isNull(precond)) {
      split.factors = preconditioner_of(precond);
      split.factors->prepare();
    }
  }
  template <typename Operator, typename Run>
  void run(const Operator& A, Run body) {
    if (levels_ > 0) {
      factor_ = inverse_factor_of(A, levels_);
      split.inverse = &factor_.rows;
      split.inverse_transposed = &factor_.transposed;
    }
    if (split.unscale == nullptr) return body(A);
    const auto B = scaled_both_sides(A, scale_);
    body(B);
  }
  Split split;

 private:
  // The pattern of A^2 where its lower triangle averages at most 24 entries
  // a row (2D and 3D nearest-neighbour stencils and their squares), that of
  // A otherwise: on the 2D Matern precision of bench/statistics.R (13
  // entries a row, 19.5 in the lower triangle of A^2), 61 Chebyshev steps
  // a sample against 139 with A's pattern, 1.3 times faster in all.
  static SparseInverseFactor inverse_factor_of(const SparseRows& A, int levels) {
    return sparse_inverse_factor(A, levels, 24.0);
  }
  template <typename Operator>
  static SparseInverseFactor inverse_factor_of(const Operator&, int) {
    throw Rcpp::exception("the sparse approximate inverse needs a sparse 'Q'", false);
  }
  arma::vec scale_;
  int levels_;
  SparseInverseFactor factor_;
};

}  // namespace

// Probes first, ..., first + count - 1 (numbered from 0) of log det by
// Lanczos quadrature: for each Rademacher probe z, z' log(B) z with at most
// max_steps steps, stopped once five steps change it by at most relative
// times |log_det_M + z' log(B) z|. Returns the values, the steps and
// whether each met the rule.
// [[Rcpp::export(rng = false)]]
Rcpp::List lanczos_logdet_probes(SEXP A, double n, SEXP scale, SEXP precond, double seed, int first, int count,
                                 int max_steps, double relative, double log_det_M) {
  const arma::uword order = static_cast<arma::uword>(n);
  GivenSplit given(scale, precond, order);
  StopControl stop;
  Rcpp::NumericVector values(count);
  Rcpp::IntegerVector steps(count);
  Rcpp::LogicalVector converged(count);
  with_operator(A, order, [&](const auto& op) -> SEXP {
    given.run(op, [&](const auto& B) {
      arma::vec z(order);
      for (int p = 0; p < count; ++p) {
        fill_probe(z, key_of(seed), ProbeKind::rademacher, static_cast<std::uint64_t>(first + p));
        const LanczosProbe run = log_quadrature(B, given.split, z, max_steps, relative, log_det_M, first + p + 1, stop);
        values[p] = run.value;
        steps[p] = run.steps;
        converged[p] = run.converged;
      }
    });
    return R_NilValue;
  });
  return Rcpp::List::create(Rcpp::Named("values") = values, Rcpp::Named("steps") = steps,
                            Rcpp::Named("converged") = converged);
}

// Samples first, ..., first + count - 1 of x = S^{-T} B^{-1/2} z, z
// standard normal, whose covariance is A^{-1} (inverse > 0: the split by
// the sparse approximate inverse factor G of a sparse A on the pattern of
// the lower triangle of A^inverse or A, see inverse_factor_of(), S^{-1} =
// G, rather than scale or precond): a matrix of count columns,
// with the products of each and whether each met tol. method "chebyshev"
// expands B^{-1/2} on the interval of ritz_interval() (returned as
// interval, with the Lanczos steps that found it); "lanczos" runs each
// sample's own Lanczos recurrence twice. The samples run in batches of
// columns in lockstep, at most 64, as even as the count allows, and as
// many as keep the blocks of a batch within 5 x 2^25 entries: at 10^6
// rows, 100 samples go by Chebyshev as 2 x 50 (three blocks), by Lanczos
// as 4 x 25 (five), each product reading each row of A once for a batch.
// [[Rcpp::export(rng = false)]]
Rcpp::List native_samples(SEXP A, double n, SEXP scale, SEXP precond, int inverse, double seed, int first,
                          int count, int max_steps, double tol, std::string method) {
  const arma::uword order = static_cast<arma::uword>(n);
  const bool chebyshev = method == "chebyshev";
  GivenSplit given(scale, precond, order, inverse);
  StopControl stop;
  Rcpp::NumericMatrix x(static_cast<int>(order), count);
  Rcpp::IntegerVector steps(count);
  Rcpp::LogicalVector converged(count);
  // Lanczos holds five blocks of the batch, Chebyshev three (and the Y of
  // a product that is not fused), in 5 x 2^25 entries (1.3 GB) at most
  const int blocks = inverse > 0 ? 5 : chebyshev ? (Rf_isFunction(A) || is_dense_matrix(A) || !Rf_isNull(precond) ? 4 : 3) : 5;
  const arma::uword most = std::max<arma::uword>(
      1, std::min<arma::uword>(max_batch, (arma::uword(5) << 25) / (blocks * std::max<arma::uword>(order, 1))));
  const arma::uword batches = (static_cast<arma::uword>(count) + most - 1) / most;
  const arma::uword width = batches == 0 ? 1 : (static_cast<arma::uword>(count) + batches - 1) / batches;
  if (count > 0) require_block_memory(order, width, blocks, "rnorm_precision");
  SpectralInterval interval;
  with_operator(A, order, [&](const auto& op) -> SEXP {
    given.run(op, [&](const auto& B) {
      InverseSqrtSeries series;
      if (chebyshev && count > 0) {
        interval = ritz_interval(B, given.split, max_steps, stop);
        series = inverse_sqrt_series(interval.lower, interval.upper, max_steps + 1);
      }
      arma::vec z(order);
      for (int start = 0; start < count; start += static_cast<int>(width)) {
        const int k = std::min(count - start, static_cast<int>(width));
        Block Z(order, k);
        std::vector<int> probes(k);
        for (int c = 0; c < k; ++c) {
          fill_probe(z, key_of(seed), ProbeKind::normal, static_cast<std::uint64_t>(first + start + c));
          Z.set_column(c, z);
          probes[c] = first + start + c + 1;
        }
        double* out = x.begin() + static_cast<R_xlen_t>(start) * order;
        SampleBatch run;
        if (chebyshev) {
          run = chebyshev_batch(B, given.split, std::move(Z), series, max_steps, tol, stop, out);
        } else {
          run = inverse_sqrt_batch(B, given.split, Z, probes, max_steps, tol, stop);
          const double* in = run.x.data.data();
          for_blocks(order, [=](arma::uword, arma::uword begin, arma::uword end) {
            for (int c = 0; c < k; ++c)
              for (arma::uword i = begin; i < end; ++i) out[c * order + i] = in[i * k + c];
          });
        }
        for (int c = 0; c < k; ++c) {
          steps[start + c] = run.steps[c];
          converged[start + c] = run.converged[c] != 0;
        }
      }
    });
    return R_NilValue;
  });
  return Rcpp::List::create(Rcpp::Named("x") = x, Rcpp::Named("steps") = steps,
                            Rcpp::Named("converged") = converged,
                            Rcpp::Named("interval") = Rcpp::NumericVector::create(interval.lower, interval.upper),
                            Rcpp::Named("interval_steps") = interval.steps,
                            Rcpp::Named("interval_settled") = interval.settled || !chebyshev || count == 0);
}

// Probes first, ..., first + count - 1 of length n of the Rademacher
// stream (log det's probes, kind "rademacher") or of the normal stream
// (the draws z of the samples, kind "normal") as the columns of a matrix.
// [[Rcpp::export(rng = false)]]
Rcpp::NumericMatrix native_probes(double seed, int first, int count, double n, std::string kind) {
  const arma::uword order = static_cast<arma::uword>(n);
  const ProbeKind which = kind == "normal" ? ProbeKind::normal : ProbeKind::rademacher;
  Rcpp::NumericMatrix out(static_cast<int>(order), count);
  arma::vec z(order);
  for (int p = 0; p < count; ++p) {
    fill_probe(z, key_of(seed), which, static_cast<std::uint64_t>(first + p));
    std::copy(z.begin(), z.end(), out.begin() + static_cast<R_xlen_t>(p) * order);
  }
  return out;
}

// The distance-k colouring of the graph of a sparse A, colours from 1.
// [[Rcpp::export(rng = false)]]
Rcpp::IntegerVector graph_colouring(SEXP A, int k) {
  const SparseRows* rows = held_rows(A);
  SparseRows imported;
  if (rows == nullptr) {
    imported = import_sparse_rows(A);
    rows = &imported;
  }
  const std::vector<int> colour = distance_colouring(*rows, k);
  Rcpp::IntegerVector out(colour.size());
  for (std::size_t i = 0; i < colour.size(); ++i) out[i] = colour[i] + 1;
  return out;
}

// log det M of a built preconditioner whose factors give it exactly (NA
// for the others).
// [[Rcpp::export(rng = false)]]
double precond_log_determinant(SEXP pointer) { return preconditioner_of(pointer)->log_determinant(); }
