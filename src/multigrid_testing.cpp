// Small entry points through which the tests compare the steps of the
// multigrid set-up with Matrix: the operators of a level, the restriction
// as the cycle applies it, and the sparse products and transposes.
#include "multigrid_preconditioner.h"

using namespace itrovax;

// The operators of level `level` (from 1) of an "amg" hierarchy: A, and to
// the next level P, R and the coarse map: the coarse unknown of each row
// (its aggregate or its C point), 0 for a row left out or an F point.
// [[Rcpp::export(rng = false)]]
Rcpp::List amg_level_matrices(SEXP pointer, int level) {
  const amg::Hierarchy& h = multigrid_of(pointer).hierarchy;
  if (level < 1 || level > static_cast<int>(h.levels.size())) Rcpp::stop("no level %d", level);
  const amg::Level& L = h.levels[level - 1];
  Rcpp::List out = Rcpp::List::create(Rcpp::Named("A") = sparse_of_rows(h.level_matrix(level - 1)));
  if (level < static_cast<int>(h.levels.size())) {
    Rcpp::NumericVector coarse_map(L.coarse_map.size());
    for (arma::uword i = 0; i < L.coarse_map.size(); ++i) coarse_map[i] = static_cast<double>(L.coarse_map[i] + 1);
    SparseRows P = L.P;
    if (h.single()) P.values.assign(L.single.P.begin(), L.single.P.end());
    out["P"] = sparse_of_rows(P);
    out["R"] = sparse_of_rows(amg::transpose_rows(P));
    out["coarse_map"] = coarse_map;
  }
  // the S of a finest level coarsened as S A S (P is then S times the
  // transfer of S A S), or NULL
  if (level == 1 && !h.finest_scale().is_empty())
    out["scale"] = Rcpp::NumericVector(h.finest_scale().begin(), h.finest_scale().end());
  return out;
}

// The restriction P' v of level `level` (from 1) of an "amg" hierarchy as
// the cycle applies it, and whether it holds P' (rather than windows of P).
// [[Rcpp::export(rng = false)]]
Rcpp::List amg_restrict(SEXP pointer, int level, const arma::vec& v) {
  const amg::Hierarchy& h = multigrid_of(pointer).hierarchy;
  if (level < 1 || level >= static_cast<int>(h.levels.size())) Rcpp::stop("no restriction from level %d", level);
  const amg::Level& L = h.levels[level - 1];
  if (v.n_elem != L.P.n_rows) Rcpp::stop("'v' must have %.0f entries", static_cast<double>(L.P.n_rows));
  arma::vec y;
  if (h.single()) {
    arma::fvec yf;
    L.restriction.apply(amg::view_of(L.P, L.single.P), arma::fvec(arma::conv_to<arma::fvec>::from(v)), yf);
    y = arma::conv_to<arma::vec>::from(yf);
  } else {
    L.restriction.apply(L.P, v, y);
  }
  return Rcpp::List::create(Rcpp::Named("y") = Rcpp::NumericVector(y.begin(), y.end()),
                            Rcpp::Named("stored") = L.restriction.stored());
}

// The sparse product A B and the transpose A' of the multigrid set-up, on
// compressed rows.
// [[Rcpp::export(rng = false)]]
arma::sp_mat amg_product(arma::sp_mat A, arma::sp_mat B) {
  return sparse_of_rows(amg::multiply(SparseRows(A), SparseRows(B), SetupClock()));
}
// [[Rcpp::export(rng = false)]]
arma::sp_mat amg_transpose(arma::sp_mat A) { return sparse_of_rows(amg::transpose_rows(SparseRows(A))); }
