// The rank-sum test against its textbook form: average ranks over runs of
// ties, the group's rank sum, the tie-corrected variance and the
// Abramowitz-Stegun 7.1.26 tail, written out here step by step. Both the
// plain form (rank_sum.hpp) and the per-gene kernel of the filter
// (gene_test.hpp, over the copy of counts_copy.hpp) must agree with it bit
// for bit: the kernel is asked at the threshold p, where it must say no,
// and at the next double above p, where it must say yes.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <numeric>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "check.hpp"
#include "filters/counts_copy.hpp"
#include "filters/gene_test.hpp"
#include "filters/rank_sum.hpp"
#include "filters/wilcoxon_filter.hpp"

namespace {

using varnelo::StringList;

StringList list_of(const std::vector<std::string>& v) {
  StringList out;
  for (const std::string& s : v) out.push_back(s);
  return out;
}

// The textbook test of the cells labelled `type` against the others: NaN
// when the group or the rest is empty.
double textbook_p(const std::vector<double>& row, const std::vector<std::string>& labels,
                  const std::string& type, double* z_out = nullptr) {
  const std::size_t n = row.size();
  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), 0);
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return row[a] < row[b]; });
  std::vector<double> rank(n);
  double ties = 0.0;
  for (std::size_t i = 0; i < n;) {
    std::size_t j = i + 1;
    while (j < n && row[order[j]] == row[order[i]]) ++j;
    for (std::size_t k = i; k < j; ++k) rank[order[k]] = static_cast<double>(i + 1 + j) * 0.5;
    const double m = static_cast<double>(j - i);
    if (j - i >= 2) ties += m * m * m - m;
    i = j;
  }
  double n1 = 0.0;
  double r1 = 0.0;
  for (std::size_t c = 0; c < n; ++c) {
    if (labels[c] == type) {
      n1 += 1.0;
      r1 += rank[c];
    }
  }
  const double n2 = static_cast<double>(n) - n1;
  if (n1 == 0.0 || n2 == 0.0) return std::numeric_limits<double>::quiet_NaN();
  const double nd = n2 + n1;
  const double variance = ((nd + 1.0) - ties / ((nd - 1.0) * nd)) * (n1 * n2 / 12.0);
  if (variance == 0.0) return 1.0;
  const double u = r1 - ((n1 + 1.0) * n1) * 0.5;
  const double z = (u - (n1 * n2) * 0.5) / std::sqrt(variance);
  if (z_out != nullptr) *z_out = z;
  const double x = z / 1.4142135623730951;
  const double t = 1.0 / (1.0 + 0.3275911 * std::fabs(x));
  const double poly =
      ((((1.061405429 * t - 1.453152027) * t + 1.421413741) * t - 0.284496736) * t +
       0.254829592) * t;
  const double y = 1.0 - std::exp(x * (-x)) * poly;
  const double erf = x >= 0.0 ? y : -y;
  return 1.0 - (erf + 1.0) * 0.5;
}

bool same_bits(double a, double b) {
  return std::memcmp(&a, &b, sizeof a) == 0 || (std::isnan(a) && std::isnan(b));
}

std::string show(double v) {
  char text[40];
  std::snprintf(text, sizeof text, "%.17g", v);
  return text;
}

// A genes x cells matrix, column-major as R holds it, with its labels.
struct Matrix {
  std::size_t nrow;
  std::size_t ncol;
  std::vector<double> values;  // [i + j * nrow]
  std::vector<std::string> labels;
  std::vector<double> row(std::size_t i) const {
    std::vector<double> r(ncol);
    for (std::size_t j = 0; j < ncol; ++j) r[j] = values[i + j * nrow];
    return r;
  }
  varnelo::MatrixView view() const { return {values.data(), values.size(), nrow, ncol}; }
};

// zero_share: the share of exact zeros; pool: the values drawn from (empty:
// continuous values); signed: also negative values, -0.0 and infinities.
Matrix make_matrix(std::size_t nrow, std::size_t ncol, double zero_share,
                   const std::vector<double>& pool, bool with_signs, std::uint32_t seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  Matrix m{nrow, ncol, std::vector<double>(nrow * ncol), {}};
  const char* types[] = {"T", "B", "NK", "Mono", "DC"};
  const double share[] = {0.4, 0.25, 0.2, 0.1, 0.05};
  for (std::size_t j = 0; j < ncol; ++j) {
    double u = unit(rng);
    std::size_t t = 0;
    while (t < 4 && u > share[t]) u -= share[t++];
    m.labels.push_back(types[t]);
  }
  m.labels[ncol - 1] = "Single";  // a type of one cell
  for (std::size_t i = 0; i < nrow; ++i) {
    const double lift = 1.0 + static_cast<double>(i % 3);  // some genes higher in "B"
    for (std::size_t j = 0; j < ncol; ++j) {
      double v = 0.0;
      if (unit(rng) >= zero_share) {
        v = pool.empty() ? unit(rng) * 10.0 : pool[rng() % pool.size()];
        if (m.labels[j] == "B") v *= lift;
        if (with_signs) {
          const std::uint64_t r = rng() % 20;
          if (r < 5) v = -v;
          if (r == 5) v = -0.0;
          if (r == 6) v = std::numeric_limits<double>::infinity();
          if (r == 7) v = -std::numeric_limits<double>::infinity();
        }
      }
      m.values[i + j * nrow] = v;
    }
  }
  return m;
}

varnelo::CellTypes cell_types(const std::vector<std::string>& labels) {
  varnelo::CellTypes types;
  std::unordered_map<std::string, varnelo::CellCode> seen;
  for (const std::string& l : labels) {
    auto found = seen.find(l);
    if (found == seen.end()) {
      found = seen.emplace(l, static_cast<varnelo::CellCode>(types.names.size())).first;
      types.names.push_back(l);
      types.size.push_back(0);
    }
    types.code.push_back(found->second);
    ++types.size[found->second];
  }
  return types;
}

struct Shape {
  const char* name;
  std::size_t nrow;
  std::size_t ncol;
  double zero_share;
  std::vector<double> pool;
  bool with_signs;
};

std::vector<Shape> shapes() {
  const std::vector<double> few = {0.5, 1.0, 1.5, 2.0, 3.0, 7.25};
  return {
      {"sparse, few distinct values (ranked by value)", 24, 3000, 0.85, few, false},
      {"sparse, continuous values (sorted)", 24, 2000, 0.8, {}, false},
      {"dense, signs, -0.0 and infinities", 20, 600, 0.2, few, true},
      {"dense, continuous with signs", 17, 500, 0.1, {}, true},
      {"short rows", 30, 40, 0.5, few, true},
      {"no zeros at all", 9, 300, 0.0, few, false},
  };
}

}  // namespace

TEST("rank sum: the worked examples") {
  struct Example {
    std::vector<double> row;
    std::vector<std::string> labels;
    const char* type;
    double p;
  };
  const std::vector<Example> examples = {
      {{3, 1, 2, 2}, {"A", "B", "A", "B"}, "A", 0.110},
      {{3, 1, 2, 2}, {"A", "B", "A", "B"}, "B", 0.890},
      {{5, 4, 3, 2, 1}, {"A", "A", "B", "B", "B"}, "A", 0.0416},
      {{-0.0, 0.0, 1.0}, {"A", "B", "B"}, "A", 0.760},
  };
  for (const Example& e : examples) {
    const auto p = varnelo::rank_sum_p_value(e.row.data(), e.row.size(), list_of(e.labels), e.type);
    CHECK(p.has_value());
    if (p) CHECK_NOTE(std::fabs(*p - e.p) < 0.0006, show(*p));
  }
  // z = 0 gives a hair below 0.5, through the approximation's coefficients.
  const std::vector<double> tie = {1, 2, 2, 1};
  const auto half = varnelo::rank_sum_p_value(tie.data(), 4, list_of({"A", "A", "B", "B"}), "A");
  CHECK(half && *half < 0.5 && *half > 0.5 - 1e-9);
  // 50 cells at 10 against 50 at 0: exactly 0 one way, exactly 1 the other.
  std::vector<double> split(100, 0.0);
  std::vector<std::string> split_labels(100, "B");
  for (std::size_t j = 0; j < 50; ++j) {
    split[j] = 10.0;
    split_labels[j] = "A";
  }
  CHECK(varnelo::rank_sum_p_value(split.data(), 100, list_of(split_labels), "A") == 0.0);
  CHECK(varnelo::rank_sum_p_value(split.data(), 100, list_of(split_labels), "B") == 1.0);
  const std::vector<double> flat(100, 1.0);
  CHECK(varnelo::rank_sum_p_value(flat.data(), 100, list_of(split_labels), "A") == 1.0);
  // No rest, or no group: no result.
  CHECK(!varnelo::rank_sum_p_value(flat.data(), 3, list_of({"A", "A", "A"}), "A"));
  CHECK(!varnelo::rank_sum_p_value(flat.data(), 3, list_of({"A", "A", "A"}), "B"));
}

TEST("rank sum: the plain form equals the textbook form bit for bit") {
  for (const Shape& s : shapes()) {
    const Matrix m = make_matrix(s.nrow, s.ncol, s.zero_share, s.pool, s.with_signs, 11);
    const varnelo::CellTypes types = cell_types(m.labels);
    const StringList labels = list_of(m.labels);
    int mismatches = 0;
    for (std::size_t i = 0; i < m.nrow; ++i) {
      const std::vector<double> row = m.row(i);
      for (std::string_view type : types.names) {
        const double want = textbook_p(row, m.labels, std::string(type));
        const auto got = varnelo::rank_sum_p_value(row.data(), row.size(), labels, type);
        if (!same_bits(got.value_or(std::numeric_limits<double>::quiet_NaN()), want)) ++mismatches;
      }
    }
    CHECK_NOTE(mismatches == 0, std::string(s.name) + ": " + std::to_string(mismatches));
  }
}

TEST("rank sum: the textbook form is within the approximation's error of the normal tail") {
  const Matrix m = make_matrix(10, 400, 0.5, {}, false, 5);
  double worst = 0.0;
  for (std::size_t i = 0; i < m.nrow; ++i) {
    const std::vector<double> row = m.row(i);
    for (const char* type : {"T", "B", "NK"}) {
      double z = 0.0;
      const double p = textbook_p(row, m.labels, type, &z);
      worst = std::max(worst, std::fabs(p - 0.5 * std::erfc(z / std::sqrt(2.0))));
    }
  }
  CHECK_NOTE(worst < 1e-7, show(worst));
}

TEST("rank sum: the filter's per-gene kernel equals the textbook form bit for bit") {
  for (const Shape& s : shapes()) {
    const Matrix m = make_matrix(s.nrow, s.ncol, s.zero_share, s.pool, s.with_signs, 23);
    const varnelo::CellTypes types = cell_types(m.labels);
    const StringList labels = list_of(m.labels);
    for (std::size_t threads : {1u, 2u}) {
      for (bool sparse_allowed : {true, false}) {
        varnelo::GeneStore store;
        CHECK(varnelo::copy_counts(m.view(), types.code, sparse_allowed, threads, store));
        varnelo::GeneScratch scratch;
        int mismatches = 0;
        std::string first;
        for (std::size_t i = 0; i < m.nrow; ++i) {
          const std::vector<double> row = m.row(i);
          double best = std::numeric_limits<double>::infinity();
          for (std::string_view type : types.names) {
            const double p = textbook_p(row, m.labels, std::string(type));
            if (!std::isnan(p)) best = std::min(best, p);
          }
          const bool at = varnelo::gene_is_over_expressed(store, types, labels, best, i, scratch);
          const double above = std::nextafter(best, std::numeric_limits<double>::infinity());
          const bool over = varnelo::gene_is_over_expressed(store, types, labels, above, i, scratch);
          if (at || !over) {
            if (mismatches++ == 0) first = "gene " + std::to_string(i) + ", p " + show(best);
          }
        }
        CHECK_NOTE(mismatches == 0, std::string(s.name) + (store.dense ? " (dense copy)" : " (sparse copy)") +
                                        ", " + std::to_string(threads) + " threads: " +
                                        std::to_string(mismatches) + " genes, first " + first);
      }
    }
  }
}

TEST("wilcoxon filter: the routine keeps the genes the plain form keeps, on 1 and 2 threads") {
  for (const Shape& s : shapes()) {
    const Matrix m = make_matrix(s.nrow * 40, s.ncol, s.zero_share, s.pool, s.with_signs, 31);
    std::vector<std::string> genes;
    for (std::size_t i = 0; i < m.nrow; ++i) genes.push_back("G" + std::to_string(i));
    const varnelo::CellTypes types = cell_types(m.labels);
    const StringList labels = list_of(m.labels);
    std::vector<std::string> expected;
    for (std::size_t i = 0; i < m.nrow; ++i) {
      const std::vector<double> row = m.row(i);
      if (varnelo::is_over_expressed(row.data(), row.size(), labels, types.names, 0.01)) {
        expected.push_back(genes[i]);
      }
    }
    for (const char* threads : {"1", "2"}) {
      setenv("VARNELO_NUM_THREADS", threads, 1);
      auto result = varnelo::tovi_wilcoxon_filter(m.view(), list_of(m.labels), list_of(genes), 0.01);
      CHECK(std::holds_alternative<StringList>(result));
      if (auto* kept = std::get_if<StringList>(&result)) {
        std::vector<std::string> got;
        for (std::string_view g : *kept) got.emplace_back(g);
        CHECK_NOTE(got == expected, std::string(s.name) + ", " + threads + " threads");
      }
    }
    unsetenv("VARNELO_NUM_THREADS");
  }
}

TEST("wilcoxon filter: the first NA/NaN in column-major order is named on every path") {
  struct Case {
    const char* name;
    double zero_share;
    std::vector<std::string> labels_override;  // empty: the matrix's own
  };
  const std::vector<Case> cases = {{"sparse copy", 0.9, {}}, {"dense copy", 0.1, {}},
                                   {"one cell type", 0.9, std::vector<std::string>(50, "A")}};
  for (const Case& c : cases) {
    Matrix m = make_matrix(30, 50, c.zero_share, {1.0, 2.0}, false, 3);
    if (!c.labels_override.empty()) m.labels = c.labels_override;
    // NaNs at (row 7, column 20), (row 2, column 21) and (row 1, column 40):
    // the first in column-major order is (7, 20), whatever the copy reads first.
    m.values[7 + 20 * 30] = std::numeric_limits<double>::quiet_NaN();
    m.values[2 + 21 * 30] = std::numeric_limits<double>::quiet_NaN();
    m.values[1 + 40 * 30] = std::numeric_limits<double>::quiet_NaN();
    std::vector<std::string> genes(30, "g");
    auto result = varnelo::tovi_wilcoxon_filter(m.view(), list_of(m.labels), list_of(genes), 0.05);
    const auto* error = std::get_if<varnelo::RoutineError>(&result);
    CHECK_NOTE(error != nullptr, c.name);
    if (error != nullptr) {
      CHECK_NOTE(error->message == "counts must not contain NA or NaN values (row 8, column 21)",
                 std::string(c.name) + ": " + error->message);
    }
  }
}
