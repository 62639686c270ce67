// Checked import of sparse host matrices. RcppArmadillo's importer copies the
// slots of a Matrix object straight into Armadillo's arrays; an object whose
// slots disagree would make it read or write out of bounds, so every slot it
// reads is checked first and an inconsistent object is an error that names
// the problem.
#include "itrovax.h"

#include <algorithm>
#include <string>

namespace itrovax {

namespace {

// Tried in this order; the first class that the object is, or extends, decides.
const char* const sparse_classes[] = {"dgCMatrix", "dtCMatrix", "dsCMatrix", "dgTMatrix",
                                      "dtTMatrix", "dsTMatrix", "dgRMatrix", "dtRMatrix",
                                      "dsRMatrix", "indMatrix", "pMatrix",   "ddiMatrix"};

class Checker {
 public:
  Checker(const std::string& what) : what_(what) {}

  [[noreturn]] void fail(const std::string& problem) const {
    Rcpp::stop("invalid " + what_ + ": " + problem);
  }

  void require(bool ok, const std::string& problem) const {
    if (!ok) fail(problem);
  }

  SEXP slot(Rcpp::S4& object, const char* name) const {
    require(object.hasSlot(name), std::string("no slot '") + name + "'");
    return object.slot(name);
  }

  // An integer slot of the given length (any length when length < 0).
  Rcpp::IntegerVector integers(SEXP value, const char* name, R_xlen_t length = -1) const {
    require(TYPEOF(value) == INTSXP, std::string("slot '") + name + "' must be of type integer");
    Rcpp::IntegerVector v(value);
    if (length >= 0)
      require(v.size() == length, std::string("slot '") + name + "' must have " +
                                      std::to_string(length) + " entries, not " +
                                      std::to_string(v.size()));
    for (R_xlen_t k = 0; k < v.size(); ++k)
      if (v[k] == NA_INTEGER) fail(std::string("slot '") + name + "' holds NA");
    return v;
  }

  void numeric(SEXP value, const char* name, R_xlen_t length) const {
    const int type = TYPEOF(value);
    require(type == REALSXP || type == INTSXP || type == LGLSXP,
            std::string("slot '") + name + "' must be numeric");
    require(Rf_xlength(value) == length, std::string("slot '") + name + "' must have " +
                                             std::to_string(length) + " entries, not " +
                                             std::to_string(Rf_xlength(value)));
  }

  void single_string(SEXP value, const char* name, const char* a, const char* b) const {
    require(TYPEOF(value) == STRSXP && Rf_xlength(value) == 1 && STRING_ELT(value, 0) != NA_STRING,
            std::string("slot '") + name + "' must be a single string");
    const std::string s = CHAR(STRING_ELT(value, 0));
    require(s == a || s == b, std::string("slot '") + name + "' must be \"" + a + "\" or \"" + b + "\"");
  }

  // Compressed pointers: length count + 1, starting at 0, never decreasing,
  // ending at the number of stored entries.
  void pointers(const Rcpp::IntegerVector& p, const char* name, int count, R_xlen_t nnz) const {
    require(p.size() == static_cast<R_xlen_t>(count) + 1,
            std::string("slot '") + name + "' must have " + std::to_string(count + 1) +
                " entries, not " + std::to_string(p.size()));
    require(p[0] == 0, std::string("slot '") + name + "' must start at 0");
    for (int k = 0; k < count; ++k)
      if (p[k] > p[k + 1]) fail(std::string("slot '") + name + "' decreases at position " + std::to_string(k + 1));
    require(p[count] == nnz, std::string("slot '") + name + "' must end at the number of stored entries (" +
                                 std::to_string(nnz) + "), not at " + std::to_string(p[count]));
  }

  // Indices within each compressed segment: in [0, extent), strictly increasing.
  void compressed_indices(const Rcpp::IntegerVector& idx, const Rcpp::IntegerVector& p,
                          const char* name, int extent) const {
    for (R_xlen_t seg = 0; seg + 1 < p.size(); ++seg)
      for (int k = p[seg]; k < p[seg + 1]; ++k) {
        if (idx[k] < 0 || idx[k] >= extent)
          fail(std::string("slot '") + name + "' holds index " + std::to_string(idx[k]) +
               " outside 0.." + std::to_string(extent - 1));
        if (k > p[seg] && idx[k - 1] >= idx[k])
          fail(std::string("slot '") + name + "' is not strictly increasing within segment " +
               std::to_string(seg + 1));
      }
  }

  void range(const Rcpp::IntegerVector& idx, const char* name, int lo, int hi) const {
    for (R_xlen_t k = 0; k < idx.size(); ++k)
      if (idx[k] < lo || idx[k] > hi)
        fail(std::string("slot '") + name + "' holds index " + std::to_string(idx[k]) + " outside " +
             std::to_string(lo) + ".." + std::to_string(hi));
  }

 private:
  std::string what_;
};

// A solve keeps the matrix in compressed-column form (a pointer per column,
// an index and a value per entry) and works on dense columns of its order,
// all of them filled when allocated. Declared dimensions far beyond the
// stored entries would make those allocations exhaust memory, so they are
// refused before anything is built.
// No NA in an integer vector, scanned on the kernels' threads.
bool holds_na(SEXP v) {
  const int* x = INTEGER(v);
  return sum_blocks<1>(static_cast<arma::uword>(Rf_xlength(v)), [=](arma::uword begin, arma::uword end, double* s) {
    for (arma::uword k = begin; k < end; ++k)
      if (x[k] == NA_INTEGER) s[0] = 1.0;
  })[0] > 0.0;
}

// Every segment of idx (by pointers p already checked) strictly increasing
// inside 0..extent-1, scanned on the kernels' threads.
bool indices_increase(const int* idx, const int* p, int segments, int extent) {
  return sum_blocks<1>(static_cast<arma::uword>(segments), [=](arma::uword begin, arma::uword end, double* s) {
    for (arma::uword seg = begin; seg < end; ++seg)
      for (int k = p[seg]; k < p[seg + 1]; ++k)
        if (idx[k] < 0 || idx[k] >= extent || (k > p[seg] && idx[k - 1] >= idx[k])) s[0] = 1.0;
  })[0] == 0.0;
}

// A "dgCMatrix" whose values are doubles: the one class that is converted
// by threaded copies rather than by RcppArmadillo's importer.
bool plain_dgc(Rcpp::S4& object) {
  return Rcpp::as<std::string>(object.slot("class")) == "dgCMatrix" && TYPEOF(object.slot("x")) == REALSXP;
}

// The compressed columns of a checked plain "dgCMatrix", copied as
// RcppArmadillo copies them (explicit zeros kept), on the kernels' threads.
arma::sp_mat columns_of_dgc(Rcpp::S4& object) {
  const Rcpp::IntegerVector dim = object.slot("Dim");
  SEXP i = object.slot("i"), p = object.slot("p"), x = object.slot("x");
  const arma::uword nnz = static_cast<arma::uword>(Rf_xlength(x)), ncol = dim[1];
  arma::sp_mat A(dim[0], dim[1]);
  A.mem_resize(nnz);
  A.sync();
  const int* pi = INTEGER(i);
  const int* pp = INTEGER(p);
  const double* px = REAL(x);
  arma::uword* row_indices = arma::access::rwp(A.row_indices);
  arma::uword* col_ptrs = arma::access::rwp(A.col_ptrs);
  double* values = arma::access::rwp(A.values);
  for_blocks(nnz, [=](arma::uword, arma::uword begin, arma::uword end) {
    for (arma::uword k = begin; k < end; ++k) {
      row_indices[k] = static_cast<arma::uword>(pi[k]);
      values[k] = px[k];
    }
  });
  for (arma::uword j = 0; j <= ncol; ++j) col_ptrs[j] = static_cast<arma::uword>(pp[j]);
  return A;
}

void require_solve_memory(const std::string& type, int nrow, int ncol, double entries) {
  const double word = sizeof(arma::uword), value = sizeof(double);
  const double bytes = word * (ncol + 2.0) + (word + value) * entries +
                       2.0 * value * std::max(nrow, ncol);
  require_memory(bytes, "a " + std::to_string(nrow) + " x " + std::to_string(ncol) + " " + type +
                            " (its compressed columns and two working vectors)");
}

void check_s4(Rcpp::S4& object, const std::string& type) {
  const Checker check(type);
  Rcpp::IntegerVector dim = check.integers(check.slot(object, "Dim"), "Dim", 2);
  const int nrow = dim[0], ncol = dim[1];
  check.require(nrow >= 0 && ncol >= 0, "negative dimension in slot 'Dim'");
  const bool square = nrow == ncol;
  const char kind = type[1];     // g, t, s (general, triangular, symmetric)
  const char storage = type[2];  // C, T, R (compressed column, triplet, compressed row)

  if (type == "indMatrix" || type == "pMatrix") {
    // (a pMatrix extends indMatrix and is read as one)
    Rcpp::IntegerVector perm = check.integers(check.slot(object, "perm"), "perm", nrow);
    check.range(perm, "perm", 1, ncol);
    // the conversion counts ncol + 1 column pointers in an int
    check.require(ncol < INT_MAX, "an index matrix must have fewer than " + std::to_string(INT_MAX) + " columns");
    require_solve_memory(type, nrow, ncol, nrow);
    return;
  }
  if (type == "ddiMatrix") {
    check.require(square, "a diagonal matrix must be square");
    SEXP diag = check.slot(object, "diag");
    check.single_string(diag, "diag", "N", "U");
    if (std::string(CHAR(STRING_ELT(diag, 0))) == "N") check.numeric(check.slot(object, "x"), "x", ncol);
    require_solve_memory(type, nrow, ncol, ncol);
    return;
  }

  if (kind == 't') check.single_string(check.slot(object, "diag"), "diag", "N", "U");
  if (kind == 's') check.single_string(check.slot(object, "uplo"), "uplo", "U", "L");
  if (kind != 'g') check.require(square, std::string(kind == 't' ? "a triangular" : "a symmetric") +
                                             " matrix must be square");
  SEXP x = check.slot(object, "x");
  const R_xlen_t nnz = Rf_xlength(x);
  check.numeric(x, "x", nnz);

  if (storage == 'C') {
    // the serial checks run only to name the fault that the threaded scan found
    SEXP i_slot = check.slot(object, "i");
    const bool fast = TYPEOF(i_slot) == INTSXP && Rf_xlength(i_slot) == nnz && !holds_na(i_slot);
    Rcpp::IntegerVector i = fast ? Rcpp::IntegerVector(i_slot) : check.integers(i_slot, "i", nnz);
    Rcpp::IntegerVector p = check.integers(check.slot(object, "p"), "p");
    check.pointers(p, "p", ncol, nnz);
    if (!indices_increase(i.begin(), p.begin(), ncol, nrow)) check.compressed_indices(i, p, "i", nrow);
  } else if (storage == 'R') {
    // the conversion to columns counts ncol + 1 column pointers in an int
    check.require(ncol < INT_MAX, "a row-compressed matrix must have fewer than " + std::to_string(INT_MAX) + " columns");
    Rcpp::IntegerVector j = check.integers(check.slot(object, "j"), "j", nnz);
    Rcpp::IntegerVector p = check.integers(check.slot(object, "p"), "p");
    check.pointers(p, "p", nrow, nnz);
    check.compressed_indices(j, p, "j", ncol);
  } else {
    Rcpp::IntegerVector i = check.integers(check.slot(object, "i"), "i", nnz);
    Rcpp::IntegerVector j = check.integers(check.slot(object, "j"), "j", nnz);
    check.range(i, "i", 0, nrow - 1);
    check.range(j, "j", 0, ncol - 1);
  }
  // a symmetric matrix stores both triangles, a unit triangular one its diagonal
  const double entries = (kind == 's' ? 2.0 : 1.0) * static_cast<double>(nnz) + (kind == 't' ? ncol : 0);
  require_solve_memory(type, nrow, ncol, entries);
}

// A "simple_triplet_matrix": 1-based i and j of equal length with v, inside
// nrow x ncol. Its elements are read as RcppArmadillo reads them, so a
// missing element or a list without names fails with Rcpp's own message.
void check_triplets(SEXP x) {
  const Checker check("simple_triplet_matrix");
  Rcpp::List list(x);
  SEXP i = list["i"], j = list["j"], v = list["v"], nrow = list["nrow"], ncol = list["ncol"];
  auto dimension = [&](SEXP d, const char* name) {
    check.require((TYPEOF(d) == INTSXP || TYPEOF(d) == REALSXP) && Rf_xlength(d) == 1,
                  std::string("element '") + name + "' must be a single number");
    const double value = Rf_asReal(d);
    check.require(!ISNAN(value) && value >= 0 && value <= INT_MAX && value == std::floor(value),
                  std::string("element '") + name + "' must be a whole number in 0.." + std::to_string(INT_MAX));
    return static_cast<int>(value);
  };
  const int m = dimension(nrow, "nrow"), n = dimension(ncol, "ncol");
  const int tv = TYPEOF(v);
  check.require(tv == REALSXP || tv == INTSXP || tv == LGLSXP, "element 'v' must be numeric");
  const R_xlen_t nnz = Rf_xlength(v);
  auto indices = [&](SEXP idx, const char* name, int extent) {
    check.require(TYPEOF(idx) == INTSXP || TYPEOF(idx) == REALSXP,
                  std::string("element '") + name + "' must be numeric");
    check.require(Rf_xlength(idx) == nnz, std::string("element '") + name +
                                              "' must have as many entries as 'v'");
    Rcpp::NumericVector values(idx);
    for (R_xlen_t k = 0; k < values.size(); ++k)
      if (!(values[k] >= 1 && values[k] <= extent && values[k] == std::floor(values[k])))
        check.fail(std::string("element '") + name + "' holds an index outside 1.." + std::to_string(extent));
  };
  indices(i, "i", m);
  indices(j, "j", n);
  require_solve_memory("simple_triplet_matrix", m, n, static_cast<double>(nnz));
}

}  // namespace

// The class of the sparse classes above that the object is or extends, or
// nullptr for any other.
const char* sparse_class_of(Rcpp::S4& object) {
  const std::string type = Rcpp::as<std::string>(object.slot("class"));
  for (const char* name : sparse_classes)
    if (type == name || object.is(name)) return name;
  return nullptr;
}

arma::sp_mat import_sparse(SEXP x) {
  if (Rf_inherits(x, "simple_triplet_matrix")) {
    check_triplets(x);
    return Rcpp::as<arma::sp_mat>(x);
  }
  Rcpp::S4 object(x);
  const char* name = sparse_class_of(object);
  if (name == nullptr) Rcpp::stop(Rcpp::as<std::string>(object.slot("class")) + " is not supported.");
  check_s4(object, name);
  if (plain_dgc(object)) return columns_of_dgc(object);
  return Rcpp::as<arma::sp_mat>(x);
}

std::vector<double> import_sparse_diagonal(SEXP x, arma::uword& n_rows, arma::uword& n_cols) {
  if (Rf_isS4(x)) {
    Rcpp::S4 object(x);
    if (plain_dgc(object)) {
      check_s4(object, "dgCMatrix");
      const Rcpp::IntegerVector dim = object.slot("Dim");
      n_rows = dim[0];
      n_cols = dim[1];
      std::vector<double> d(std::min(n_rows, n_cols), 0.0);
      const int* p = INTEGER(object.slot("p"));
      const int* i = INTEGER(object.slot("i"));
      const double* v = REAL(object.slot("x"));
      double* out = d.data();
      for_blocks(d.size(), [=](arma::uword, arma::uword begin, arma::uword end) {
        for (arma::uword j = begin; j < end; ++j) {
          const int* at = std::lower_bound(i + p[j], i + p[j + 1], static_cast<int>(j));
          if (at != i + p[j + 1] && *at == static_cast<int>(j)) out[j] = v[at - i];
        }
      });
      return d;
    }
  }
  const arma::sp_mat A = import_sparse(x);
  n_rows = A.n_rows;
  n_cols = A.n_cols;
  const arma::vec d(A.diag());
  return std::vector<double>(d.begin(), d.end());
}

SparseRows import_sparse_rows(SEXP x, bool* symmetric) {
  if (symmetric != nullptr) *symmetric = false;
  if (!Rf_isS4(x)) return SparseRows(import_sparse(x));
  Rcpp::S4 object(x);
  if (!plain_dgc(object)) return SparseRows(import_sparse(x));
  check_s4(object, "dgCMatrix");
  const Rcpp::IntegerVector dim = object.slot("Dim");
  SEXP p = object.slot("p"), i = object.slot("i"), v = object.slot("x");
  // a symmetric A's rows are its columns: they stay in A's slots, held
  // as long as the rows live
  const std::shared_ptr<const void> keeper = std::make_shared<const Rcpp::List>(Rcpp::List::create(p, i, v));
  return rows_of_columns(dim[0], dim[1], INTEGER(p), INTEGER(i), REAL(v), symmetric, keeper);
}

namespace {

// A bijective mix of a 64-bit word (the finaliser of MurmurHash3), so that
// a sum of mixed words changes with any single word.
inline std::uint64_t mix64(std::uint64_t h) {
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ULL;
  h ^= h >> 33;
  return h;
}

// The hash of n words, each mixed with its position, so that moved entries
// change it too; a sum over the fixed blocks of the kernels, added in block
// order, gives the same value at any thread count.
template <typename Word>
std::uint64_t hash_words(const Word* w, arma::uword n, std::uint64_t seed) {
  std::vector<std::uint64_t> partial(block_count(n), 0);
  std::uint64_t* out = partial.data();
  for_blocks(n, [=](arma::uword blk, arma::uword begin, arma::uword end) {
    std::uint64_t h = 0;
    for (arma::uword k = begin; k < end; ++k)
      h += mix64(static_cast<std::uint64_t>(w[k]) ^ (seed + 0x9e3779b97f4a7c15ULL * k));
    out[blk] = h;
  });
  std::uint64_t h = mix64(seed ^ n);
  for (const std::uint64_t b : partial) h = mix64(h + b);
  return h;
}

std::uint64_t hash_dgc(SEXP p, SEXP i, SEXP x) {
  const auto* words = reinterpret_cast<const std::uint64_t*>(REAL(x));
  std::uint64_t h = hash_words(reinterpret_cast<const std::uint32_t*>(INTEGER(p)),
                               static_cast<arma::uword>(Rf_xlength(p)), 1);
  h = mix64(h + hash_words(reinterpret_cast<const std::uint32_t*>(INTEGER(i)),
                           static_cast<arma::uword>(Rf_xlength(i)), 2));
  return mix64(h + hash_words(words, static_cast<arma::uword>(Rf_xlength(x)), 3));
}

// The slots p, i, x of a "dgCMatrix" with double values and integer
// indices, or false.
bool dgc_slots(SEXP A, int& n_rows, int& n_cols, SEXP& p, SEXP& i, SEXP& x) {
  if (!Rf_isS4(A)) return false;
  Rcpp::S4 object(A);
  if (!object.hasSlot("x") || !plain_dgc(object)) return false;
  SEXP dim = object.slot("Dim");
  p = object.slot("p");
  i = object.slot("i");
  x = object.slot("x");
  if (TYPEOF(dim) != INTSXP || Rf_xlength(dim) != 2 || TYPEOF(p) != INTSXP || TYPEOF(i) != INTSXP) return false;
  n_rows = INTEGER(dim)[0];
  n_cols = INTEGER(dim)[1];
  return true;
}

}  // namespace

SourceMatrix::SourceMatrix(SEXP A, bool hold) {
  SEXP p, i, x;
  if (!dgc_slots(A, n_rows_, n_cols_, p, i, x)) return;
  nnz_ = Rf_xlength(x);
  hash_ = hash_dgc(p, i, x);
  if (hold) held_ = Rcpp::List::create(p, i, x);
  valid_ = true;
}

bool SourceMatrix::same_as(SEXP A) const {
  int n_rows, n_cols;
  SEXP p, i, x;
  if (!valid_ || !dgc_slots(A, n_rows, n_cols, p, i, x)) return false;
  if (n_rows != n_rows_ || n_cols != n_cols_ || Rf_xlength(x) != nnz_ || Rf_xlength(i) != nnz_ ||
      Rf_xlength(p) != static_cast<R_xlen_t>(n_cols) + 1)
    return false;
  if (held_.size() == 3 && p == VECTOR_ELT(held_, 0) && i == VECTOR_ELT(held_, 1) && x == VECTOR_ELT(held_, 2))
    return true;
  return hash_dgc(p, i, x) == hash_;
}

bool check_sparse_slots(SEXP x) {
  if (!Rf_isS4(x)) return false;
  Rcpp::S4 object(x);
  const char* name = sparse_class_of(object);
  if (name == nullptr) return false;
  check_s4(object, name);
  return true;
}

}  // namespace itrovax
