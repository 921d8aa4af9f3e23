// The per cell type statistics of the second library against the plain
// rank-sum test (rank_sum_p_value, the reference the filter is held to) and
// the arithmetic they document: random rows with ties, negatives, -0 and
// all-zero genes, dense and from compressed sparse columns, padding rows,
// a type holding every cell; then the checks of the slots, the codes and
// the non-finite values.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "check.hpp"
#include "filters/rank_sum.hpp"
#include "stats/cell_type_stats.hpp"
#include "stats/sparse_slots.hpp"

namespace {

using varnelo::DoubleMatrix;
using varnelo::Fallible;
using varnelo::IntegerView;
using varnelo::MatrixList;
using varnelo::MatrixView;
using varnelo::SparseMatrixView;
using varnelo::StringList;

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Column-major compressed sparse columns of a column-major dense matrix,
// stored zeros included where `keep_zero` says so.
struct Csc {
  std::vector<int> p, i;
  std::vector<double> x;
  SparseMatrixView view(std::size_t nrow, std::size_t ncol) const {
    SparseMatrixView v;
    v.nrow = nrow;
    v.ncol = ncol;
    v.p = p.data();
    v.p_size = p.size();
    v.i = i.data();
    v.i_size = i.size();
    v.x = x.data();
    v.x_size = x.size();
    return v;
  }
};

Csc to_csc(const std::vector<double>& dense, std::size_t nrow, std::size_t ncol, std::mt19937& rng) {
  Csc c;
  c.p.push_back(0);
  for (std::size_t j = 0; j < ncol; ++j) {
    for (std::size_t r = 0; r < nrow; ++r) {
      const double v = dense[r + j * nrow];
      if (v != 0.0 || rng() % 50 == 0) {  // now and then a stored zero
        c.i.push_back(static_cast<int>(r));
        c.x.push_back(v);
      }
    }
    c.p.push_back(static_cast<int>(c.i.size()));
  }
  return c;
}

const MatrixList& value_of(const Fallible<MatrixList>& r) {
  static const MatrixList empty;
  if (const auto* v = std::get_if<MatrixList>(&r)) return *v;
  native_test::fail(__FILE__, __LINE__, "routine error: " + std::get<varnelo::RoutineError>(r).message);
  return empty;
}

std::string error_of(const Fallible<MatrixList>& r) {
  if (const auto* e = std::get_if<varnelo::RoutineError>(&r)) return e->message;
  return "";
}

}  // namespace

TEST("per-type statistics: the plain test's p-values and the documented means, dense and sparse") {
  std::mt19937 rng(2027);
  for (int round = 0; round < 152; ++round) {
    // The last two rounds are large enough for the pool's threads.
    const bool large = round >= 150;
    const std::size_t n_genes = large ? 40 : 1 + rng() % 12;
    const std::size_t n_cells = large ? 2000 : 2 + rng() % 300;
    const std::size_t n_types = 1 + rng() % 5;
    const std::size_t pad = rng() % 3;
    const std::size_t nrow = n_genes + pad;
    std::vector<int> codes(n_cells);
    StringList labels;
    for (std::size_t j = 0; j < n_cells; ++j) {
      codes[j] = 1 + static_cast<int>(rng() % n_types);
      labels.push_back(std::string(1, static_cast<char>('a' + codes[j] - 1)));
    }
    std::vector<double> dense(nrow * n_cells, 0.0);
    const double share = static_cast<double>(rng() % 100) / 100.0;
    for (std::size_t j = 0; j < n_cells; ++j) {
      for (std::size_t r = 0; r < n_genes; ++r) {
        if (static_cast<double>(rng() % 1000) / 1000.0 >= share) continue;
        double v = static_cast<double>(static_cast<int>(rng() % 21) - 5) / 2.0;  // ties, negatives
        if (rng() % 40 == 0) v = -0.0;
        dense[r + j * nrow] = v;
      }
    }
    MatrixView block{dense.data(), dense.size(), nrow, n_cells};
    const IntegerView code_view{codes.data(), codes.size()};
    const auto got = varnelo::cell_type_stats_dense(block, static_cast<int>(n_genes), code_view,
                                                   static_cast<int>(n_types));
    const MatrixList& stats = value_of(got);
    if (stats.items.size() != 5) continue;
    CHECK(stats.items[0].nrow == n_genes && stats.items[0].ncol == n_types);
    CHECK(stats.items[3].values[0] == 0.0);
    for (std::size_t g = 0; g < n_genes; ++g) {
      std::vector<double> row(n_cells);
      for (std::size_t j = 0; j < n_cells; ++j) row[j] = dense[g + j * nrow];
      for (std::size_t t = 0; t < n_types; ++t) {
        const std::string name(1, static_cast<char>('a' + t));
        double sum = 0.0;
        std::size_t size = 0;
        std::size_t positive = 0;
        for (std::size_t j = 0; j < n_cells; ++j) {
          if (codes[j] != static_cast<int>(t) + 1) continue;
          ++size;
          if (row[j] != 0.0) sum += row[j];
          positive += row[j] > 0.0 ? 1 : 0;
        }
        const std::size_t at = g + t * n_genes;
        if (size == 0) continue;
        CHECK(same_bits(stats.items[0].values[at], sum / static_cast<double>(size)));
        CHECK(same_bits(stats.items[1].values[at],
                        static_cast<double>(positive) / static_cast<double>(size)));
        const auto p = varnelo::rank_sum_p_value(row.data(), n_cells, labels, name);
        if (size == n_cells) {
          CHECK(std::isnan(stats.items[2].values[at]));
        } else {
          CHECK(p.has_value() && same_bits(stats.items[2].values[at], *p));
        }
      }
    }
    // The same genes from compressed sparse columns, with a spare row
    // between them that is not asked for.
    const Csc csc = to_csc(dense, nrow, n_cells, rng);
    std::vector<int> rows(n_genes);
    for (std::size_t g = 0; g < n_genes; ++g) rows[g] = static_cast<int>(g) + 1;
    const auto sparse = varnelo::cell_type_stats_sparse(
        csc.view(nrow, n_cells), IntegerView{rows.data(), rows.size()}, code_view,
        static_cast<int>(n_types));
    // And on 1 to 4 threads, the columns cut into 4 to 16 ranges.
    const auto threaded = varnelo::cell_type_stats_threads(
        csc.view(nrow, n_cells), IntegerView{rows.data(), rows.size()}, code_view,
        static_cast<int>(n_types), 1 + rng() % 4);
    for (const MatrixList* from : {&value_of(sparse), &value_of(threaded)}) {
      if (from->items.size() != 5) continue;
      for (int k = 0; k < 3; ++k) {
        CHECK(from->items[k].values.size() == stats.items[k].values.size());
        for (std::size_t v = 0; v < stats.items[k].values.size(); ++v) {
          CHECK(same_bits(from->items[k].values[v], stats.items[k].values[v]));
        }
      }
    }
  }
}

TEST("per-type statistics: damaged slots, codes and rows are errors naming the argument") {
  std::vector<double> x = {1.0, 2.0, 3.0};
  std::vector<int> codes = {1, 2};
  const IntegerView code_view{codes.data(), codes.size()};
  std::vector<int> rows = {1, 2};
  const IntegerView row_view{rows.data(), rows.size()};
  struct Case {
    std::vector<int> p, i;
    std::size_t n_values;
    const char* text;
  };
  const std::vector<Case> cases = {
      {{0, 2}, {0, 1, 1}, 3, "slot p has length 2 for 2 columns"},
      {{1, 2, 3}, {0, 1, 1}, 3, "slot p does not start at 0"},
      {{0, 3, 2}, {0, 1, 1}, 3, "slot p decreases at column 2"},
      {{0, 2, 3}, {0, 1, 1}, 2, "its slot i holds 3 and its slot x 2"},
      {{0, 2, 3}, {0, 5, 1}, 3, "row 5 (0-based) in column 1"},
      {{0, 2, 3}, {0, -1, 1}, 3, "row -1 (0-based) in column 1"},
      {{0, 2, 3}, {1, 0, 1}, 3, "not strictly ascending within column 1"},
      {{0, 2, 3}, {1, 1, 1}, 3, "not strictly ascending within column 1"},
  };
  for (const Case& c : cases) {
    SparseMatrixView v;
    v.nrow = 2;
    v.ncol = 2;
    v.p = c.p.data();
    v.p_size = c.p.size();
    v.i = c.i.data();
    v.i_size = c.i.size();
    v.x = x.data();
    v.x_size = c.n_values;
    const std::string e = error_of(varnelo::cell_type_stats_sparse(v, row_view, code_view, 2));
    CHECK(e.find("`expr` is a damaged dgCMatrix") == 0);
    CHECK(e.find(c.text) != std::string::npos);
  }
  // Codes and rows.
  const std::vector<int> p = {0, 2, 3};
  const std::vector<int> i = {0, 1, 1};
  SparseMatrixView v;
  v.nrow = 2;
  v.ncol = 2;
  v.p = p.data();
  v.p_size = 3;
  v.i = i.data();
  v.i_size = 3;
  v.x = x.data();
  v.x_size = 3;
  std::vector<int> short_codes = {1};
  CHECK(error_of(varnelo::cell_type_stats_sparse(v, row_view, IntegerView{short_codes.data(), 1}, 2))
            .find("`labels` must hold one label per column of `expr`: 1 labels for 2 columns") == 0);
  std::vector<int> na_codes = {1, std::numeric_limits<int>::min()};
  CHECK(error_of(varnelo::cell_type_stats_sparse(v, row_view, IntegerView{na_codes.data(), 2}, 2))
            .find("type code out of 1 to 2 at cell 2") != std::string::npos);
  std::vector<int> bad_rows = {2, 1};
  CHECK(error_of(varnelo::cell_type_stats_sparse(v, IntegerView{bad_rows.data(), 2}, code_view, 2))
            .find("`rows` must be strictly ascending") == 0);
  std::vector<int> far_rows = {3};
  CHECK(!error_of(varnelo::cell_type_stats_sparse(v, IntegerView{far_rows.data(), 1}, code_view, 2))
             .empty());
  MatrixView block{x.data(), 2, 1, 2};
  CHECK(error_of(varnelo::cell_type_stats_dense(block, 2, code_view, 2)).find("`n_rows`") == 0);
  CHECK(error_of(varnelo::cell_type_stats_dense(block, 1, code_view, -1)).find("`n_types`") == 0);
}

TEST("per-type statistics: the first gene with a value that is not finite, and its kind") {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // 4 genes x 3 cells, column-major: gene 2 holds -Inf, gene 3 NaN and Inf.
  std::vector<double> dense = {1, 2, 0, 1, /**/ 0, -inf, nan, 0, /**/ 3, 0, inf, 0};
  std::vector<int> codes = {1, 2, 2};
  const IntegerView code_view{codes.data(), 3};
  MatrixView block{dense.data(), dense.size(), 4, 3};
  struct Want {
    int n_rows;
    double gene;
    double kind;
  };
  for (const Want& w : std::vector<Want>{{1, 0, 0}, {4, 2, 2}, {2, 2, 2}}) {
    const auto r = varnelo::cell_type_stats_dense(block, w.n_rows, code_view, 2);
    const MatrixList& m = value_of(r);
    if (m.items.size() != 5) continue;
    CHECK(m.items[3].values[0] == w.gene);
    CHECK(m.items[4].values[0] == w.kind);
    if (w.gene != 0) CHECK(m.items[0].nrow == 0);
  }
  // Gene 3 alone: NA wins over Inf in the same gene.
  std::vector<double> only = {nan, inf, 0};
  MatrixView one{only.data(), 3, 1, 3};
  const auto r = varnelo::cell_type_stats_dense(one, 1, code_view, 2);
  CHECK(value_of(r).items.size() == 5 && value_of(r).items[4].values[0] == 1.0);
  // Sparse: only the kept rows count.
  std::mt19937 rng(1);
  const Csc csc = to_csc(dense, 4, 3, rng);
  std::vector<int> rows = {1, 4};
  const auto clean = varnelo::cell_type_stats_sparse(csc.view(4, 3), IntegerView{rows.data(), 2},
                                                     code_view, 2);
  CHECK(value_of(clean).items.size() == 5 && value_of(clean).items[3].values[0] == 0.0);
  std::vector<int> rows3 = {1, 3, 4};
  const auto hit = varnelo::cell_type_stats_sparse(csc.view(4, 3), IntegerView{rows3.data(), 3},
                                                   code_view, 2);
  CHECK(value_of(hit).items.size() == 5 && value_of(hit).items[3].values[0] == 2.0 &&
        value_of(hit).items[4].values[0] == 1.0);
}

TEST("check of the slots: the first damaged entry in column order, on the pool's threads") {
  // 3 rows x 30,000 columns, every entry stored: enough for the pool.
  const std::size_t n_cols = 30000;
  std::vector<int> p = {0}, i;
  for (std::size_t c = 0; c < n_cols; ++c) {
    for (int r = 0; r < 3; ++r) i.push_back(r);
    p.push_back(static_cast<int>(i.size()));
  }
  const std::vector<double> x(i.size(), 1.0);
  struct Case {
    std::vector<std::pair<std::size_t, int>> set;  // (entry, row)
    const char* text;                              // "": sound
  };
  const std::vector<Case> cases = {
      {{}, ""},
      {{{3 * 25000 + 1, 0}, {3 * 20000 + 2, 7}}, "row 7 (0-based) in column 20001,"},
      {{{3 * 29999 + 2, 1}}, "not strictly ascending within column 30000"},
      {{{3 * 29999 + 2, 3}, {2, 1}}, "not strictly ascending within column 1"},
  };
  for (const Case& c : cases) {
    std::vector<int> damaged = i;
    for (const auto& [entry, row] : c.set) damaged[entry] = row;
    SparseMatrixView v;
    v.nrow = 3;
    v.ncol = n_cols;
    v.p = p.data();
    v.p_size = p.size();
    v.i = damaged.data();
    v.i_size = damaged.size();
    v.x = x.data();
    v.x_size = x.size();
    const auto got = varnelo::check_dgcmatrix(v);
    const std::string* text = std::get_if<std::string>(&got);
    CHECK(text != nullptr);
    if (text == nullptr) continue;
    if (*c.text == '\0') {
      CHECK(text->empty());
    } else {
      CHECK(text->find(c.text) != std::string::npos);
    }
  }
}
