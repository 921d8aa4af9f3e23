// The comparison of two conditions on the shuffle kernel (the differences
// of stats/shuffles.hpp: counts equal to a plain recomputation from the
// same draws within strata, the same for any thread count and batch; the
// plan of stats/compare_shuffles.hpp: the general pass's counts) and
// the counts per group of cells (stats/pseudobulk.hpp: sums in cell order,
// the same from a dgCMatrix's slots and from dense blocks, the check of the
// values, and the refusal of damaged input).
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <variant>
#include <vector>

#include "check.hpp"
#include "common/failure.hpp"
#include "stats/compare_shuffles.hpp"
#include "stats/pseudobulk.hpp"
#include "stats/shuffles.hpp"

namespace {

using namespace varnelo::shuffles;

// Genes x cells values with many zeros, gene-major; 3 types, 2 conditions:
// group = type + condition * 3, stratum = type.
struct Two {
  std::size_t n_genes = 5;
  std::size_t n_cells = 240;
  std::vector<double> dense;
  std::vector<std::size_t> start;
  std::vector<int> cell;
  std::vector<double> value;
  std::vector<int> group, stratum;
  Two() {
    std::uint64_t s = 777;
    auto next = [&s]() {
      s = s * 6364136223846793005ULL + 1442695040888963407ULL;
      return s >> 33;
    };
    dense.assign(n_genes * n_cells, 0.0);
    for (std::size_t c = 0; c < n_cells; ++c) {
      const int type = static_cast<int>(next() % 3);
      const int cond = static_cast<int>(next() % 2);
      stratum.push_back(type);
      group.push_back(type + 3 * cond);
      for (std::size_t g = 0; g < n_genes; ++g) {
        if (next() % 2 == 0) dense[g + c * n_genes] = static_cast<double>(next() % 50) / 3.0;
      }
    }
    start.push_back(0);
    for (std::size_t g = 0; g < n_genes; ++g) {
      for (std::size_t c = 0; c < n_cells; ++c) {
        if (dense[g + c * n_genes] != 0.0) {
          cell.push_back(static_cast<int>(c));
          value.push_back(dense[g + c * n_genes]);
        }
      }
      start.push_back(cell.size());
    }
  }
  GeneMajor genes() const { return {start.data(), n_genes, cell.data(), value.data()}; }
  Labels labels() const { return {group.data(), n_cells, 6, stratum.data(), 3}; }
};

// Partners: genes 0, 1, {2, 3} (a complex), 4. Rows: ligand, receptor,
// sender and receiver in the reference (types 0-2), then in the test
// (types 3-5).
const std::size_t kPartnerStart[] = {0, 1, 2, 4, 5};
const int kPartnerGene[] = {0, 1, 2, 3, 4};
const int kLig[] = {0, 2, 3, 1};
const int kRec[] = {1, 3, 0, 2};
const int kSendRef[] = {0, 1, 2, 0};
const int kRecvRef[] = {1, 1, 0, 2};
const int kSendTest[] = {3, 4, 5, 3};
const int kRecvTest[] = {4, 4, 3, 5};

Partners partners() { return {kPartnerStart, 4, kPartnerGene}; }
Rows ref_rows() { return {kLig, kRec, kSendRef, kRecvRef, 4}; }
Rows test_rows() { return {kLig, kRec, kSendTest, kRecvTest, 4}; }

// The difference of each row under the groups `codes`, recomputed plainly.
std::vector<double> plain_differences(const Two& f, const std::vector<std::uint32_t>& codes) {
  std::vector<double> sums(f.n_genes * 6, 0.0), size(6, 0.0);
  for (std::size_t c = 0; c < f.n_cells; ++c) size[codes[c]] += 1;
  for (std::size_t g = 0; g < f.n_genes; ++g) {
    for (std::size_t c = 0; c < f.n_cells; ++c) {
      const double v = f.dense[g + c * f.n_genes];
      if (v != 0.0) sums[g * 6 + codes[c]] += v;
    }
  }
  auto mean = [&](int partner, int grp) {
    double m = std::numeric_limits<double>::infinity();
    for (std::size_t k = kPartnerStart[partner]; k < kPartnerStart[partner + 1]; ++k) {
      m = std::min(m, sums[static_cast<std::size_t>(kPartnerGene[k]) * 6 + grp] / size[grp]);
    }
    return m < 0 ? 0.0 : m;
  };
  std::vector<double> out(4);
  for (int r = 0; r < 4; ++r) {
    out[r] = std::sqrt(mean(kLig[r], kSendTest[r]) * mean(kRec[r], kRecvTest[r])) -
             std::sqrt(mean(kLig[r], kSendRef[r]) * mean(kRec[r], kRecvRef[r]));
  }
  return out;
}

std::vector<std::uint32_t> as_codes(const std::vector<int>& g) {
  return std::vector<std::uint32_t>(g.begin(), g.end());
}

TEST("compare_differences_count_as_a_plain_recomputation_from_the_draws") {
  const Two f;
  const Labels labels = f.labels();
  std::vector<double> observed(4);
  observed_differences(f.genes(), labels, partners(), ref_rows(), test_rows(), 2, observed.data());
  const std::vector<double> plain = plain_differences(f, as_codes(f.group));
  for (int r = 0; r < 4; ++r) CHECK(std::fabs(observed[r] - plain[r]) < 1e-12);

  const Shuffler shuffler(labels, 5);
  const std::size_t n = 40;
  std::vector<int> expect(4, 0);
  std::vector<std::uint32_t> codes(f.n_cells), scratch(f.n_cells);
  for (std::size_t k = 0; k < n; ++k) {
    shuffler.draw<std::uint32_t>(k, codes.data(), scratch.data());
    for (std::size_t c = 0; c < f.n_cells; ++c) CHECK(codes[c] % 3 == static_cast<std::uint32_t>(f.stratum[c]));
    const std::vector<double> d = plain_differences(f, codes);
    for (int r = 0; r < 4; ++r) expect[r] += std::fabs(d[r]) >= std::fabs(observed[r]) - 1e-12;
  }
  // One batch, 1 or 2 threads, or batches of 7: the same counts.
  for (std::size_t threads : {1u, 2u}) {
    std::vector<int> one(4, 0), split(4, 0);
    count_differences_at_least(f.genes(), labels, shuffler, partners(), ref_rows(), test_rows(),
                               observed.data(), 0, n, threads, one.data());
    for (std::size_t first = 0; first < n; first += 7) {
      count_differences_at_least(f.genes(), labels, shuffler, partners(), ref_rows(), test_rows(),
                                 observed.data(), first, std::min<std::size_t>(7, n - first),
                                 threads, split.data());
    }
    CHECK(one == expect);
    CHECK(split == expect);
  }
  // A NaN observed difference counts nothing.
  std::vector<double> nan_obs(4, std::nan(""));
  std::vector<int> none(4, 0);
  count_differences_at_least(f.genes(), labels, shuffler, partners(), ref_rows(), test_rows(),
                             nan_obs.data(), 0, 5, 2, none.data());
  CHECK(none == std::vector<int>(4, 0));
}

TEST("compare_plan_counts_as_the_general_pass") {
  // As drawn; with negative values and a type without cells in the test
  // condition (group 5 empty: NaN means); and with a row reading only some
  // types, so that most (gene, type) pairs are never summed.
  for (int variant = 0; variant < 3; ++variant) {
    Two f;
    if (variant == 1) {
      for (std::size_t k = 0; k < f.value.size(); k += 3) f.value[k] = -f.value[k];
      for (std::size_t c = 0; c < f.n_cells; ++c) {
        if (f.group[c] == 5) f.group[c] = 2;
      }
    }
    const std::size_t n_rows = variant == 2 ? 1 : 4;
    const Rows ref{kLig, kRec, kSendRef, kRecvRef, n_rows};
    const Rows test{kLig, kRec, kSendTest, kRecvTest, n_rows};
    const Labels labels = f.labels();
    std::vector<double> observed(n_rows);
    observed_differences(f.genes(), labels, partners(), ref, test, 2, observed.data());
    const Shuffler shuffler(labels, -3);
    const std::size_t n = 75;
    std::vector<int> expect(n_rows, 0);
    count_differences_at_least(f.genes(), labels, shuffler, partners(), ref, test,
                               observed.data(), 0, n, 2, expect.data());
    for (std::size_t threads : {1u, 2u, 3u}) {
      const auto plan = ComparePlan::make(f.genes(), labels, partners(), ref, test, threads);
      CHECK(plan != nullptr);
      if (variant == 2) CHECK(plan->n_entries() < f.value.size() / 2);
      std::vector<double> plan_observed(n_rows);
      plan->observed(labels, threads, plan_observed.data());
      for (std::size_t r = 0; r < n_rows; ++r) {
        CHECK(std::memcmp(&plan_observed[r], &observed[r], sizeof(double)) == 0 ||
              (std::isnan(plan_observed[r]) && std::isnan(observed[r])));
      }
      std::vector<int> one(n_rows, 0), split(n_rows, 0);
      plan->count(shuffler, observed.data(), 0, n, threads, one.data());
      for (std::size_t first = 0; first < n; first += 11) {
        plan->count(shuffler, observed.data(), first, std::min<std::size_t>(11, n - first),
                    threads, split.data());
      }
      CHECK(one == expect);
      CHECK(split == expect);
    }
  }
  // Three groups in one stratum, or a gene's cells out of order: no plan.
  Two f;
  std::vector<int> one_stratum(f.n_cells, 0);
  const Labels mixed{f.group.data(), f.n_cells, 6, one_stratum.data(), 1};
  CHECK(ComparePlan::make(f.genes(), mixed, partners(), ref_rows(), test_rows(), 2) == nullptr);
  std::swap(f.cell[0], f.cell[1]);
  CHECK(ComparePlan::make(f.genes(), f.labels(), partners(), ref_rows(), test_rows(), 2) ==
        nullptr);
}

TEST("compare_rows_out_of_range_or_unpaired_are_refused") {
  const Two f;
  std::vector<double> out(4);
  const int bad_group[] = {3, 4, 6, 3};
  const Rows bad{kLig, kRec, bad_group, kRecvTest, 4};
  bool threw = false;
  try {
    observed_differences(f.genes(), f.labels(), partners(), ref_rows(), bad, 1, out.data());
  } catch (const varnelo::Failure&) {
    threw = true;
  }
  CHECK(threw);
  const int other_lig[] = {1, 2, 3, 1};
  const Rows unpaired{other_lig, kRec, kSendTest, kRecvTest, 4};
  threw = false;
  try {
    observed_differences(f.genes(), f.labels(), partners(), ref_rows(), unpaired, 1, out.data());
  } catch (const varnelo::Failure& e) {
    threw = e.text().find("other partners") != std::string::npos;
  }
  CHECK(threw);
}

// ---- pseudobulk -----------------------------------------------------------

struct Csc {
  std::size_t nrow = 0, ncol = 0;
  std::vector<int> p, i;
  std::vector<double> x;
  varnelo::SparseMatrixView view() const {
    return {nrow, ncol, p.data(), p.size(), i.data(), i.size(), x.data(), x.size()};
  }
};

Csc to_csc(const std::vector<double>& dense, std::size_t nrow, std::size_t ncol) {
  Csc m;
  m.nrow = nrow;
  m.ncol = ncol;
  m.p.push_back(0);
  for (std::size_t j = 0; j < ncol; ++j) {
    for (std::size_t r = 0; r < nrow; ++r) {
      if (dense[r + j * nrow] != 0.0) {
        m.i.push_back(static_cast<int>(r));
        m.x.push_back(dense[r + j * nrow]);
      }
    }
    m.p.push_back(static_cast<int>(m.i.size()));
  }
  return m;
}

const varnelo::MatrixList& ok(const varnelo::Fallible<varnelo::MatrixList>& r) {
  static const varnelo::MatrixList empty;
  if (std::holds_alternative<varnelo::RoutineError>(r)) {
    native_test::fail(__FILE__, __LINE__, std::get<varnelo::RoutineError>(r).message);
    return empty;
  }
  return std::get<varnelo::MatrixList>(r);
}

std::string error_of(const varnelo::Fallible<varnelo::MatrixList>& r) {
  return std::holds_alternative<varnelo::RoutineError>(r)
             ? std::get<varnelo::RoutineError>(r).message
             : std::string();
}

TEST("pseudobulk_sums_in_cell_order_alike_from_slots_and_blocks") {
  // 2,500 genes (more than a chunk) x 60 cells of counts, 4 groups.
  const std::size_t nrow = 2500, ncol = 60, n_groups = 4;
  std::vector<double> dense(nrow * ncol, 0.0);
  std::vector<int> groups(ncol);
  std::uint64_t s = 99;
  auto next = [&s]() {
    s = s * 6364136223846793005ULL + 1442695040888963407ULL;
    return s >> 33;
  };
  for (std::size_t j = 0; j < ncol; ++j) {
    groups[j] = static_cast<int>(next() % n_groups) + 1;
    for (std::size_t r = 0; r < nrow; ++r) {
      if (next() % 4 == 0) dense[r + j * nrow] = static_cast<double>(next() % 20);
    }
  }
  std::vector<double> expect(nrow * n_groups, 0.0);
  for (std::size_t j = 0; j < ncol; ++j) {
    for (std::size_t r = 0; r < nrow; ++r) {
      expect[r + static_cast<std::size_t>(groups[j] - 1) * nrow] += dense[r + j * nrow];
    }
  }
  const Csc m = to_csc(dense, nrow, ncol);
  const varnelo::IntegerView g{groups.data(), groups.size()};
  const auto sparse = varnelo::pseudobulk_sparse(m.view(), g, 4);
  const varnelo::MatrixList& a = ok(sparse);
  CHECK(a.names.size() == 3 && a.names[0] == "sums");
  if (a.names.size() != 3) return;
  CHECK(a.items[0].values == expect);
  CHECK(a.items[1].values[0] == 0 && a.items[2].values[0] == 0);
  // A dense block with padding rows below the genes.
  const std::size_t ld = nrow + 3;
  std::vector<double> padded(ld * ncol, std::nan(""));
  for (std::size_t j = 0; j < ncol; ++j) {
    for (std::size_t r = 0; r < nrow; ++r) padded[r + j * ld] = dense[r + j * nrow];
  }
  const varnelo::MatrixView block{padded.data(), padded.size(), ld, ncol};
  const auto from_block = varnelo::pseudobulk_dense(block, static_cast<int>(nrow), g, 4);
  const varnelo::MatrixList& b = ok(from_block);
  if (b.names.size() != 3) return;
  CHECK(b.items[0].values == expect);
  CHECK(b.items[2].values[0] == 0);
}

TEST("pseudobulk_counts_values_that_are_not_whole_and_missing_ones") {
  const std::vector<double> dense = {1, 0.5, -2, std::nan(""),
                                     std::numeric_limits<double>::infinity(), 3};
  const std::vector<int> groups = {1, 2, 1};
  const varnelo::IntegerView g{groups.data(), groups.size()};
  const Csc m = to_csc(dense, 2, 3);
  for (const auto& r : {varnelo::pseudobulk_sparse(m.view(), g, 2),
                        varnelo::pseudobulk_dense({dense.data(), 6, 2, 3}, 2, g, 2)}) {
    const varnelo::MatrixList& l = ok(r);
    if (l.items.size() != 3) continue;
    CHECK(l.items[1].values[0] == 3);  // 0.5, -2, Inf
    CHECK(l.items[2].values[0] == 1);  // NaN
  }
}

TEST("pseudobulk_refuses_damaged_slots_and_bad_groups") {
  const std::vector<double> dense = {1, 0, 2, 3, 0, 4};
  std::vector<int> groups = {1, 2, 1};
  const varnelo::IntegerView g{groups.data(), groups.size()};
  Csc m = to_csc(dense, 2, 3);
  Csc swapped = m;
  std::swap(swapped.i[1], swapped.i[2]);  // column 2: rows 1, 0
  CHECK(error_of(varnelo::pseudobulk_sparse(swapped.view(), g, 2)).find("not strictly ascending") !=
        std::string::npos);
  Csc out_of_range = m;
  out_of_range.i[0] = 7;
  CHECK(error_of(varnelo::pseudobulk_sparse(out_of_range.view(), g, 2)).find("outside") !=
        std::string::npos);
  Csc short_p = m;
  short_p.p.pop_back();
  CHECK(error_of(varnelo::pseudobulk_sparse(short_p.view(), g, 2)).find("slot p") !=
        std::string::npos);
  std::vector<int> wrong = {1, 3, 1};
  CHECK(error_of(varnelo::pseudobulk_sparse(m.view(), {wrong.data(), 3}, 2)).find("`groups`") !=
        std::string::npos);
  CHECK(error_of(varnelo::pseudobulk_sparse(m.view(), {groups.data(), 2}, 2)).find("`groups`") !=
        std::string::npos);
  CHECK(!error_of(varnelo::pseudobulk_sparse(m.view(), g, 0)).empty());
  CHECK(!error_of(varnelo::pseudobulk_dense({dense.data(), 6, 2, 3}, 3, g, 2)).empty());
}

}  // namespace
