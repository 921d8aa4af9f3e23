// The shuffle kernel (stats/shuffles.hpp) and the gene-major gather
// (stats/gene_major.hpp): draws that depend on (seed, k) alone, means of a
// batch equal to a plain recomputation from the same draws, the shuffle that
// moves nothing giving the observed scores bit for bit, and the checks of
// damaged input.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <cstdint>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "check.hpp"
#include "common/failure.hpp"
#include "stats/gene_major.hpp"
#include "stats/shuffles.hpp"

namespace {

using namespace varnelo::shuffles;

// A small random-looking fixture: genes x cells values with many zeros,
// gene-major, and labels.
struct Fixture {
  std::size_t n_cells = 0;
  std::size_t n_genes = 0;
  std::vector<double> dense;  // genes x cells, column-major
  std::vector<std::size_t> start;
  std::vector<int> cell;
  std::vector<double> value;
  std::vector<int> group;
  std::size_t n_groups = 0;

  GeneMajor genes() const { return {start.data(), n_genes, cell.data(), value.data()}; }
  Labels labels() const { return {group.data(), n_cells, n_groups, nullptr, 1}; }
};

Fixture make_fixture(std::size_t n_genes, std::size_t n_cells, std::size_t n_groups) {
  Fixture f;
  f.n_cells = n_cells;
  f.n_genes = n_genes;
  f.n_groups = n_groups;
  f.dense.assign(n_genes * n_cells, 0.0);
  std::uint64_t s = 12345;
  auto next = [&s]() {
    s = s * 6364136223846793005ULL + 1442695040888963407ULL;
    return s >> 33;
  };
  for (std::size_t c = 0; c < n_cells; ++c) {
    for (std::size_t g = 0; g < n_genes; ++g) {
      if (next() % 3 == 0) f.dense[g + c * n_genes] = static_cast<double>(next() % 1000) / 7.0 - 20.0;
    }
    f.group.push_back(static_cast<int>(c % n_groups == 0 ? 0 : next() % n_groups));
  }
  f.start.push_back(0);
  for (std::size_t g = 0; g < n_genes; ++g) {
    for (std::size_t c = 0; c < n_cells; ++c) {
      const double v = f.dense[g + c * n_genes];
      if (v != 0.0) {
        f.cell.push_back(static_cast<int>(c));
        f.value.push_back(v);
      }
    }
    f.start.push_back(f.cell.size());
  }
  return f;
}

// Means as the observed ones are defined: each group's values in cell
// order from 0, divided by its size.
std::vector<double> plain_means(const Fixture& f, const std::vector<std::uint32_t>& codes) {
  std::vector<double> sums(f.n_genes * f.n_groups, 0.0);
  std::vector<double> sizes(f.n_groups, 0.0);
  for (std::size_t c = 0; c < f.n_cells; ++c) sizes[codes[c]] += 1;
  for (std::size_t g = 0; g < f.n_genes; ++g) {
    for (std::size_t c = 0; c < f.n_cells; ++c) {
      const double v = f.dense[g + c * f.n_genes];
      if (v != 0.0) sums[g * f.n_groups + codes[c]] += v;
    }
  }
  for (std::size_t k = 0; k < sums.size(); ++k) sums[k] /= sizes[k % f.n_groups];
  return sums;
}

std::vector<std::uint32_t> draw(const Shuffler& s, std::uint64_t k) {
  std::vector<std::uint32_t> out(s.n_cells()), scratch(s.n_cells());
  s.draw<std::uint32_t>(k, out.data(), scratch.data());
  return out;
}

bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t k = 0; k < a.size(); ++k) {
    if (std::memcmp(&a[k], &b[k], sizeof(double)) != 0) return false;
  }
  return true;
}

// Whether the means of a batch of `count` shuffles from `first` (genes x
// shuffles x groups, as shuffled_means() writes them) are, bit for bit,
// those recomputed plainly for each shuffle alone.
bool batch_is_plain(const Fixture& f, const Shuffler& s, std::uint64_t first,
                    std::size_t count, const std::vector<double>& means) {
  for (std::size_t b = 0; b < count; ++b) {
    const std::vector<double> plain = plain_means(f, draw(s, first + b));
    for (std::size_t g = 0; g < f.n_genes; ++g) {
      for (std::size_t t = 0; t < f.n_groups; ++t) {
        const double got = means[(g * count + b) * f.n_groups + t];
        if (std::memcmp(&got, &plain[g * f.n_groups + t], sizeof(double)) != 0) return false;
      }
    }
  }
  return true;
}

std::string failure_text(const std::function<void()>& f) {
  try {
    f();
  } catch (const varnelo::Failure& e) {
    return e.text();
  }
  return "";
}

TEST("shuffle_draws_depend_on_seed_and_index_only") {
  const Fixture f = make_fixture(3, 500, 7);
  const Shuffler a(f.labels(), 42);
  const Shuffler b(f.labels(), 42);
  const Shuffler other(f.labels(), 43);
  CHECK(draw(a, 5) == draw(b, 5));
  CHECK(draw(a, 5) != draw(a, 6));
  CHECK(draw(a, 5) != draw(other, 5));
  // Narrower codes give the same draw.
  std::vector<std::uint8_t> narrow(f.n_cells), scratch(f.n_cells);
  a.draw<std::uint8_t>(5, narrow.data(), scratch.data());
  CHECK(std::vector<std::uint32_t>(narrow.begin(), narrow.end()) == draw(a, 5));
  // A permutation of the labels.
  std::vector<std::uint32_t> d = draw(a, 9);
  std::vector<std::uint32_t> g(f.group.begin(), f.group.end());
  std::sort(d.begin(), d.end());
  std::sort(g.begin(), g.end());
  CHECK(d == g);
  // Negative seeds are seeds like any other.
  CHECK(draw(Shuffler(f.labels(), -1), 0) != draw(Shuffler(f.labels(), 1), 0));
}

TEST("shuffles_within_strata_keep_each_stratum_s_groups") {
  const Fixture f = make_fixture(2, 300, 4);
  std::vector<int> stratum(f.n_cells);
  for (std::size_t c = 0; c < f.n_cells; ++c) stratum[c] = static_cast<int>((c * 7) % 3);
  Labels labels = f.labels();
  labels.stratum = stratum.data();
  labels.n_strata = 3;
  const Shuffler s(labels, 7);
  const std::vector<std::uint32_t> d = draw(s, 3);
  bool moved = false;
  for (int st = 0; st < 3; ++st) {
    std::vector<std::uint32_t> before, after;
    for (std::size_t c = 0; c < f.n_cells; ++c) {
      if (stratum[c] != st) continue;
      before.push_back(static_cast<std::uint32_t>(f.group[c]));
      after.push_back(d[c]);
    }
    moved = moved || before != after;
    std::sort(before.begin(), before.end());
    std::sort(after.begin(), after.end());
    CHECK(before == after);
  }
  CHECK(moved);
}

TEST("fisher_yates_draws_every_order_alike") {
  std::vector<int> group = {0, 1, 2};
  const Labels labels{group.data(), 3, 3, nullptr, 1};
  const Shuffler s(labels, 2024);
  std::map<std::vector<std::uint32_t>, int> seen;
  const int n = 60000;
  for (int k = 0; k < n; ++k) ++seen[draw(s, static_cast<std::uint64_t>(k))];
  CHECK(seen.size() == 6);
  for (const auto& kv : seen) CHECK(std::abs(kv.second - n / 6) < 500);  // about 6 sd
}

TEST("batch_means_equal_a_plain_recomputation_from_the_draws") {
  // Batches below a block (6), of one block (16), of blocks and a part of
  // one (21, 40); groups whose places in a block fit a byte (5) and those
  // that do not (20); 37 genes: chunks of genes and an odd one out.
  const struct {
    std::size_t n_groups;
    std::size_t count;
  } cases[] = {{5, 6}, {5, 16}, {5, 21}, {5, 40}, {20, 21}, {20, 8}};
  for (const auto& c : cases) {
    const Fixture f = make_fixture(37, 3000, c.n_groups);
    const Shuffler s(f.labels(), 99);
    const std::uint64_t first = 11;
    for (std::size_t threads : {1, 2, 3}) {
      std::vector<double> means(f.n_genes * c.count * f.n_groups);
      shuffled_means(f.genes(), f.labels(), s, first, c.count, threads, means.data());
      CHECK(batch_is_plain(f, s, first, c.count, means));
    }
  }
  const Fixture f = make_fixture(37, 3000, 5);
  const Shuffler s(f.labels(), 99);
  const std::uint64_t first = 11;
  // One shuffle of a batch is that shuffle alone.
  std::vector<double> one(f.n_genes * f.n_groups);
  shuffled_means(f.genes(), f.labels(), s, first + 4, 1, 2, one.data());
  CHECK(same_bits(one, plain_means(f, draw(s, first + 4))));
}

TEST("two_groups_per_stratum_means_equal_a_plain_recomputation_with_every_pass") {
  // Conditions shuffled within types: 4 types (the strata), groups type +
  // 4 x condition; type 3 has cells of one condition only, and group 7 (type
  // 3's other condition) none. The values hold negative ones, so that sums
  // pass through and cancel around 0.
  Fixture f = make_fixture(23, 2500, 8);
  std::vector<int> stratum(f.n_cells);
  std::uint64_t r = 77;
  for (std::size_t c = 0; c < f.n_cells; ++c) {
    r = r * 6364136223846793005ULL + 1442695040888963407ULL;
    const int type = static_cast<int>((r >> 33) % 4);
    const int cond = type == 3 ? 0 : static_cast<int>((r >> 40) % 3 == 0);
    stratum[c] = type;
    f.group[c] = type + 4 * cond;
  }
  const Labels labels{f.group.data(), f.n_cells, f.n_groups, stratum.data(), 4};
  const Shuffler s(labels, -5);
  for (Kernel kernel : {Kernel::widest, Kernel::avx2, Kernel::general}) {
    for (std::size_t count : {1, 7, 8, 9, 40, 64, 65, 130}) {
      for (std::size_t threads : {1, 2, 3}) {
        const std::uint64_t first = 3;
        std::vector<double> means(f.n_genes * count * f.n_groups);
        shuffled_means(f.genes(), labels, s, first, count, threads, means.data(), kernel);
        CHECK(batch_is_plain(f, s, first, count, means));
      }
    }
  }
  // A group that spans two strata takes the general pass, with the same
  // means as a plain recomputation.
  f.group[0] = 1;  // cell 0 is of type stratum[0]; group 1 is type 1's
  stratum[0] = 0;
  const Labels mixed{f.group.data(), f.n_cells, f.n_groups, stratum.data(), 4};
  const Shuffler sm(mixed, 8);
  std::vector<double> means(f.n_genes * 9 * f.n_groups);
  shuffled_means(f.genes(), mixed, sm, 0, 9, 2, means.data());
  CHECK(batch_is_plain(f, sm, 0, 9, means));
}

TEST("group_sums_add_in_cell_order_and_count_the_cells_above_0") {
  const Fixture f = make_fixture(19, 1700, 6);
  std::vector<double> sums(f.n_genes * f.n_groups), plain(sums.size(), 0.0);
  std::vector<double> positive(sums.size()), plain_positive(sums.size(), 0.0);
  for (std::size_t g = 0; g < f.n_genes; ++g) {
    for (std::size_t c = 0; c < f.n_cells; ++c) {
      const double v = f.dense[g + c * f.n_genes];
      if (v == 0.0) continue;
      plain[g * f.n_groups + static_cast<std::size_t>(f.group[c])] += v;
      if (v > 0.0) plain_positive[g * f.n_groups + static_cast<std::size_t>(f.group[c])] += 1.0;
    }
  }
  for (std::size_t threads : {1, 2, 3}) {
    group_sums(f.genes(), f.labels(), threads, sums.data(), positive.data());
    CHECK(same_bits(sums, plain));
    CHECK(positive == plain_positive);
  }
  Fixture bad = f;
  std::swap(bad.cell[3], bad.cell[4]);
  CHECK(failure_text([&] {
          group_sums(bad.genes(), bad.labels(), 2, sums.data(), positive.data());
        }).find("gene 1 of the shuffled genes") != std::string::npos);
}

TEST("the_shuffle_that_moves_nothing_gives_the_observed_scores") {
  const Fixture f = make_fixture(12, 2500, 6);
  // One stratum per cell: every shuffle leaves each cell its group.
  std::vector<int> stratum(f.n_cells);
  for (std::size_t c = 0; c < f.n_cells; ++c) stratum[c] = static_cast<int>(c);
  Labels fixed = f.labels();
  fixed.stratum = stratum.data();
  fixed.n_strata = f.n_cells;
  const Shuffler s(fixed, 5);
  // Partners: genes 0..9 alone, and complexes {10, 3}, {11, 4, 5}.
  std::vector<std::size_t> pstart = {0};
  std::vector<int> pgene;
  for (int g = 0; g < 10; ++g) {
    pgene.push_back(g);
    pstart.push_back(pgene.size());
  }
  for (int g : {10, 3}) pgene.push_back(g);
  pstart.push_back(pgene.size());
  for (int g : {11, 4, 5}) pgene.push_back(g);
  pstart.push_back(pgene.size());
  const Partners partners{pstart.data(), pstart.size() - 1, pgene.data()};
  std::vector<int> lig, rec, snd, rcv;
  for (int j = 0; j < 12; ++j) {
    for (int t = 0; t < 6; ++t) {
      lig.push_back(j);
      rec.push_back((j * 5 + 1) % 12);
      snd.push_back(t);
      rcv.push_back((t + j) % 6);
    }
  }
  const Rows rows{lig.data(), rec.data(), snd.data(), rcv.data(), lig.size()};
  std::vector<double> observed(rows.n_rows);
  observed_scores(f.genes(), f.labels(), partners, rows, 2, observed.data());
  // The observed scores as R computes them from the observed means.
  const std::vector<std::uint32_t> codes(f.group.begin(), f.group.end());
  const std::vector<double> m = plain_means(f, codes);
  bool same = true;
  for (std::size_t r = 0; r < rows.n_rows; ++r) {
    auto pmean = [&](int j, int t) {
      double v = m[pgene[pstart[j]] * f.n_groups + t];
      for (std::size_t k = pstart[j] + 1; k < pstart[j + 1]; ++k) {
        const double w = m[pgene[k] * f.n_groups + t];
        if (w < v) v = w;
      }
      return v;
    };
    const double l = pmean(lig[r], snd[r]);
    const double rr = pmean(rec[r], rcv[r]);
    const double want = std::sqrt((0.0 > l ? 0.0 : l) * (0.0 > rr ? 0.0 : rr));
    same = same && std::memcmp(&want, &observed[r], 8) == 0;
  }
  CHECK(same);
  // Every shuffle gives the observed score: every one counts.
  std::vector<int> counts(rows.n_rows, 0);
  count_at_least(f.genes(), fixed, s, partners, rows, observed.data(), 0, 9, 2, counts.data());
  CHECK(std::all_of(counts.begin(), counts.end(), [](int n) { return n == 9; }));
  // And the means of such a shuffle are the observed means bit for bit.
  std::vector<double> shuffled(f.n_genes * f.n_groups), obs(f.n_genes * f.n_groups);
  shuffled_means(f.genes(), fixed, s, 3, 1, 2, shuffled.data());
  observed_means(f.genes(), f.labels(), 2, obs.data());
  CHECK(same_bits(shuffled, obs));
  CHECK(same_bits(obs, m));
}

TEST("counts_do_not_depend_on_threads_or_batches") {
  const Fixture f = make_fixture(20, 4000, 4);
  const Shuffler s(f.labels(), 3);
  std::vector<std::size_t> pstart = {0, 1, 2, 4};
  std::vector<int> pgene = {0, 7, 3, 12};
  const Partners partners{pstart.data(), 3, pgene.data()};
  std::vector<int> lig = {0, 1, 2, 2}, rec = {1, 2, 0, 2}, snd = {0, 1, 2, 3}, rcv = {3, 2, 1, 0};
  const Rows rows{lig.data(), rec.data(), snd.data(), rcv.data(), 4};
  std::vector<double> observed(4);
  observed_scores(f.genes(), f.labels(), partners, rows, 1, observed.data());
  std::vector<int> whole(4, 0), parts(4, 0);
  count_at_least(f.genes(), f.labels(), s, partners, rows, observed.data(), 0, 40, 1, whole.data());
  for (std::uint64_t first = 0; first < 40; first += 7) {
    const std::size_t n = std::min<std::uint64_t>(7, 40 - first);
    count_at_least(f.genes(), f.labels(), s, partners, rows, observed.data(), first, n, 2,
                   parts.data());
  }
  CHECK(whole == parts);
}

TEST("cellphonedb_rows_score_the_mean_of_the_means_under_the_same_shuffles") {
  const Fixture f = make_fixture(20, 3000, 4);
  const Shuffler s(f.labels(), 8);
  std::vector<std::size_t> pstart = {0, 1, 2, 4};
  std::vector<int> pgene = {0, 7, 3, 12};
  const Partners partners{pstart.data(), 3, pgene.data()};
  // The same four rows scored both ways, and each way alone.
  std::vector<int> lig = {0, 1, 2, 2}, rec = {1, 2, 0, 2}, snd = {0, 1, 2, 3}, rcv = {3, 2, 1, 0};
  std::vector<int> lig2, rec2, snd2, rcv2, kind2, cpdb(4, kCellPhoneDB);
  for (int k : {kGeometricMean, kCellPhoneDB}) {
    for (int r = 0; r < 4; ++r) {
      lig2.push_back(lig[r]);
      rec2.push_back(rec[r]);
      snd2.push_back(snd[r]);
      rcv2.push_back(rcv[r]);
      kind2.push_back(k);
    }
  }
  const Rows both{lig2.data(), rec2.data(), snd2.data(), rcv2.data(), 8, kind2.data()};
  const Rows geo{lig.data(), rec.data(), snd.data(), rcv.data(), 4};
  const Rows mean{lig.data(), rec.data(), snd.data(), rcv.data(), 4, cpdb.data()};
  std::vector<double> ob(8), og(4), om(4);
  observed_scores(f.genes(), f.labels(), partners, both, 2, ob.data());
  observed_scores(f.genes(), f.labels(), partners, geo, 2, og.data());
  observed_scores(f.genes(), f.labels(), partners, mean, 2, om.data());
  // Observed: (l + r) / 2 from the observed means, 0 when either is 0.
  const std::vector<std::uint32_t> codes(f.group.begin(), f.group.end());
  const std::vector<double> m = plain_means(f, codes);
  bool same = true;
  for (std::size_t r = 0; r < 4; ++r) {
    auto pmean = [&](int j, int t) {
      double v = m[pgene[pstart[j]] * f.n_groups + t];
      for (std::size_t k = pstart[j] + 1; k < pstart[j + 1]; ++k) {
        v = std::min(v, m[pgene[k] * f.n_groups + t]);
      }
      return 0.0 > v ? 0.0 : v;
    };
    const double l = pmean(lig[r], snd[r]);
    const double rr = pmean(rec[r], rcv[r]);
    const double want = (l == 0.0 || rr == 0.0) ? 0.0 : (l + rr) / 2.0;
    same = same && std::memcmp(&want, &om[r], 8) == 0;
    same = same && std::memcmp(&og[r], &ob[r], 8) == 0 && std::memcmp(&om[r], &ob[r + 4], 8) == 0;
  }
  CHECK(same);
  std::vector<int> cb(8, 0), cg(4, 0), cm(4, 0);
  count_at_least(f.genes(), f.labels(), s, partners, both, ob.data(), 0, 30, 2, cb.data());
  count_at_least(f.genes(), f.labels(), s, partners, geo, og.data(), 0, 30, 1, cg.data());
  count_at_least(f.genes(), f.labels(), s, partners, mean, om.data(), 0, 30, 2, cm.data());
  CHECK(std::equal(cg.begin(), cg.end(), cb.begin()));
  CHECK(std::equal(cm.begin(), cm.end(), cb.begin() + 4));
  // A score that is neither is refused.
  std::vector<int> bad(4, 2);
  const Rows wrong{lig.data(), rec.data(), snd.data(), rcv.data(), 4, bad.data()};
  bool refused = false;
  try {
    check_table(partners, wrong, f.n_genes, f.n_groups);
  } catch (const varnelo::Failure&) {
    refused = true;
  }
  CHECK(refused);
}

TEST("gather_from_compressed_and_dense_columns_agree") {
  const Fixture f = make_fixture(9, 700, 3);
  // The fixture's matrix as compressed columns.
  std::vector<int> p = {0}, i;
  std::vector<double> x;
  for (std::size_t c = 0; c < f.n_cells; ++c) {
    for (std::size_t g = 0; g < f.n_genes; ++g) {
      const double v = f.dense[g + c * f.n_genes];
      if (v != 0.0) {
        i.push_back(static_cast<int>(g));
        x.push_back(v);
      }
    }
    p.push_back(static_cast<int>(i.size()));
  }
  const std::vector<int> rows = {1, 4, 5, 8};
  const varnelo::SparseMatrixView sparse{f.n_genes, f.n_cells, p.data(), p.size(),
                                         i.data(),  i.size(),  x.data(), x.size()};
  const varnelo::MatrixView dense{f.dense.data(), f.dense.size(), f.n_genes, f.n_cells};
  for (std::size_t threads : {1, 2}) {
    RowGather a(sparse, rows.data(), rows.size(), "`expr`");
    RowGather b(dense, rows.data(), rows.size(), "`expr`");
    const std::size_t n = a.count(threads);
    CHECK(n == b.count(3));
    std::vector<double> sa(rows.size() + 1), sb(rows.size() + 1), va(n), vb(n);
    std::vector<int> ca(n), cb(n);
    a.fill(sa.data(), ca.data(), va.data(), threads);
    b.fill(sb.data(), cb.data(), vb.data(), 2);
    CHECK(sa == sb && ca == cb && va == vb);
    // Row 4 of the matrix is gene 4 of the fixture.
    const auto g4 = static_cast<std::size_t>(f.start[4]);
    CHECK(static_cast<std::size_t>(sa[2] - sa[1]) == f.start[5] - g4);
    CHECK(std::equal(ca.begin() + static_cast<long>(sa[1]), ca.begin() + static_cast<long>(sa[2]),
                     f.cell.begin() + static_cast<long>(g4)));
  }
}

TEST("gather_refuses_damaged_slots_and_names_non_finite_values") {
  std::vector<int> p = {0, 2, 3}, i = {0, 2, 1};
  std::vector<double> x = {1.0, 2.0, 3.0};
  const std::vector<int> rows = {0, 1, 2};
  using M = varnelo::SparseMatrixView;
  auto gather = [&](const M& m) {
    RowGather g(m, rows.data(), rows.size(), "`expr`");
    g.count(2);
  };
  M m{3, 2, p.data(), p.size(), i.data(), i.size(), x.data(), x.size()};
  CHECK(failure_text([&] { gather(m); }).empty());
  M short_p = m;
  short_p.p_size = 2;
  CHECK(failure_text([&] { gather(short_p); }).find("slot p has length 2 for 2 columns") !=
        std::string::npos);
  M short_x = m;
  short_x.x_size = 2;
  CHECK(failure_text([&] { gather(short_x); }).find("its slot x 2") != std::string::npos);
  std::vector<int> bad_p = {0, 3, 2};
  M dec = m;
  dec.p = bad_p.data();
  CHECK(failure_text([&] { gather(dec); }).find("`expr` is a damaged dgCMatrix: its slot p decreases") ==
        0);
  // Repeated rows within a column: the cells of that row's gene repeat,
  // which the shuffle kernel refuses.
  std::vector<int> bad_i = {0, 0, 1};
  M repeated = m;
  repeated.i = bad_i.data();
  RowGather g(repeated, rows.data(), rows.size(), "`expr`");
  const std::size_t n = g.count(1);
  std::vector<double> start(rows.size() + 1), value(n);
  std::vector<int> cell(n);
  g.fill(start.data(), cell.data(), value.data(), 1);
  CHECK(cell[0] == 0 && cell[1] == 0);
  std::vector<int> far_i = {0, 5, 1};
  M far = m;
  far.i = far_i.data();
  CHECK(failure_text([&] { gather(far); }).find("outside its 3 rows") != std::string::npos);
  std::vector<double> inf_x = {1.0, 2.0, -std::numeric_limits<double>::infinity()};
  M inf = m;
  inf.x = inf_x.data();
  // A value that is not finite is no failure: the lowest kept row holding
  // one is named, with its kind, for any number of threads.
  CHECK(failure_text([&] { gather(inf); }).empty());
  for (std::size_t threads : {1, 2}) {
    RowGather named(inf, rows.data(), rows.size(), "`expr`");
    named.count(threads);
    CHECK(named.bad_row() == 1 && !named.bad_missing());
  }
  // Row 1 holds Inf (column 2), row 2 NaN (column 1) and -Inf (column 2):
  // row 1 is named, infinite; without it, row 2, with NA or NaN.
  std::vector<double> both_x = {std::numeric_limits<double>::quiet_NaN(),
                                std::numeric_limits<double>::infinity(),
                                -std::numeric_limits<double>::infinity()};
  std::vector<int> both_p = {0, 1, 3}, both_i = {2, 1, 2};
  M both{3, 2, both_p.data(), both_p.size(), both_i.data(), both_i.size(), both_x.data(), both_x.size()};
  for (std::size_t threads : {1, 2}) {
    RowGather all(both, rows.data(), rows.size(), "`expr`");
    all.count(threads);
    CHECK(all.bad_row() == 1 && !all.bad_missing());
    const std::vector<int> last = {2};
    RowGather two(both, last.data(), last.size(), "`expr`");
    two.count(threads);
    CHECK(two.bad_row() == 0 && two.bad_missing());
  }
  // A non-finite value in a row that is not taken is never read.
  const std::vector<int> first_rows = {0, 2};
  RowGather skip(inf, first_rows.data(), first_rows.size(), "`expr`");
  CHECK(skip.count(1) == 2);
  CHECK(skip.bad_row() == first_rows.size());
}

TEST("shuffle_kernel_refuses_cells_out_of_order_and_codes_out_of_range") {
  Fixture f = make_fixture(2, 50, 3);
  std::vector<int> group = f.group;
  group[7] = 3;
  const Labels bad{group.data(), f.n_cells, 3, nullptr, 1};
  CHECK(failure_text([&] { Shuffler s(bad, 1); }).find("group of cell 8") != std::string::npos);
  std::swap(f.cell[0], f.cell[1]);
  const Shuffler s(f.labels(), 1);
  std::vector<double> means(f.n_genes * 2 * f.n_groups);
  CHECK(failure_text([&] {
          shuffled_means(f.genes(), f.labels(), s, 0, 2, 2, means.data());
        }).find("gene 1 of the shuffled genes") != std::string::npos);
  // The same in the pass for two groups per stratum (one stratum, groups 0
  // and 1), with every version.
  std::vector<int> two(f.n_cells), one_stratum(f.n_cells, 0);
  for (std::size_t c = 0; c < f.n_cells; ++c) two[c] = static_cast<int>(c % 2);
  const Labels paired{two.data(), f.n_cells, 2, one_stratum.data(), 1};
  const Shuffler sp(paired, 1);
  std::vector<double> paired_means(f.n_genes * 9 * 2);
  for (Kernel kernel : {Kernel::widest, Kernel::avx2, Kernel::general}) {
    CHECK(failure_text([&] {
            shuffled_means(f.genes(), paired, sp, 0, 9, 2, paired_means.data(), kernel);
          }).find("gene 1 of the shuffled genes") != std::string::npos);
  }
  f.cell[0] = 50;
  f.cell[1] = 51;
  CHECK(!failure_text([&] {
           shuffled_means(f.genes(), f.labels(), s, 0, 2, 1, means.data());
         }).empty());
  for (Kernel kernel : {Kernel::widest, Kernel::avx2, Kernel::general}) {
    CHECK(!failure_text([&] {
             shuffled_means(f.genes(), paired, sp, 0, 9, 1, paired_means.data(), kernel);
           }).empty());
  }
}

}  // namespace

TEST("gather_of_stored_entries_equals_a_plain_recomputation_for_any_threads") {
  // Compressed columns with stored zeros of either sign, NaN and infinite
  // values, some columns empty; kept rows scattered over the rows.
  std::mt19937 rng(35);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  for (int round = 0; round < 20; ++round) {
    const std::size_t n_rows = 1 + rng() % 30;
    const std::size_t n_cols = 1 + rng() % 200;
    std::vector<int> p = {0}, i;
    std::vector<double> x;
    for (std::size_t c = 0; c < n_cols; ++c) {
      for (std::size_t r = 0; r < n_rows; ++r) {
        if (rng() % 3 != 0) continue;
        const double pick[] = {1.5, -2.0, 0.0, -0.0, nan, inf, 3.25, 7.0};
        i.push_back(static_cast<int>(r));
        x.push_back(pick[rng() % 8]);
      }
      p.push_back(static_cast<int>(i.size()));
    }
    std::vector<int> rows;
    for (std::size_t r = 0; r < n_rows; ++r) {
      if (rng() % 2 == 0) rows.push_back(static_cast<int>(r));
    }
    const varnelo::SparseMatrixView m{n_rows, n_cols, p.data(), p.size(),
                                      i.data(), i.size(), x.data(), x.size()};
    // The plain gather: each kept row's stored entries, column by column.
    std::vector<double> want_start = {0};
    std::vector<int> want_cell;
    std::vector<std::uint64_t> want_bits;
    for (const int r : rows) {
      for (std::size_t c = 0; c < n_cols; ++c) {
        for (int e = p[c]; e < p[c + 1]; ++e) {
          if (i[static_cast<std::size_t>(e)] != r) continue;
          want_cell.push_back(static_cast<int>(c));
          std::uint64_t bits;
          std::memcpy(&bits, &x[static_cast<std::size_t>(e)], sizeof bits);
          want_bits.push_back(bits);
        }
      }
      want_start.push_back(static_cast<double>(want_cell.size()));
    }
    for (std::size_t threads : {1, 2, 3, 7}) {
      RowGather g(m, rows.data(), rows.size(), "`expr`");
      CHECK(!g.count_stored(threads).has_value());
      const std::size_t n = g.total();
      CHECK(n == want_cell.size());
      std::vector<double> start(rows.size() + 1), value(n);
      std::vector<int> cell(n);
      g.fill_stored(start.data(), cell.data(), value.data(), threads);
      std::vector<std::uint64_t> bits(n);
      if (n > 0) std::memcpy(bits.data(), value.data(), n * sizeof(double));
      CHECK(start == want_start && cell == want_cell && bits == want_bits);
    }
  }
}

TEST("gather_of_stored_entries_finds_the_first_damaged_entry_in_column_order") {
  // 3 rows x 6 columns; each case damages the entries named, the first in
  // column order being reported whatever the number of threads.
  std::vector<int> p = {0, 2, 3, 5, 6, 8, 9};
  const std::vector<int> sound = {0, 2, 1, 0, 1, 2, 0, 2, 1};
  std::vector<double> x(9, 1.0);
  const std::vector<int> rows = {1};
  struct Case {
    std::vector<std::pair<int, int>> set;  // (entry, row)
    int column, entry;                     // -1: none
  };
  const std::vector<Case> cases = {
      {{}, -1, -1},
      {{{8, 3}}, 5, 8},             // past the rows, last column
      {{{1, -1}}, 0, 1},            // negative
      {{{4, 0}, {7, 7}}, 2, 4},     // not ascending, then past the rows
      {{{7, 0}, {4, 0}}, 2, 4},     // two faults: the earlier one
      {{{7, 0}}, 4, 7},             // a repeated row in a later column
  };
  for (const Case& c : cases) {
    std::vector<int> i = sound;
    for (const auto& [entry, row] : c.set) i[static_cast<std::size_t>(entry)] = row;
    const varnelo::SparseMatrixView m{3, 6, p.data(), p.size(), i.data(), i.size(), x.data(), x.size()};
    for (std::size_t threads : {1, 2, 3}) {
      RowGather g(m, rows.data(), rows.size(), "`expr`");
      const auto fault = g.count_stored(threads);
      CHECK(fault.has_value() == (c.column >= 0));
      if (fault) {
        CHECK(fault->column == static_cast<std::size_t>(c.column) &&
              fault->entry == static_cast<std::size_t>(c.entry));
      }
    }
  }
}

TEST("shuffled_means_refuse_cells_out_of_order_or_range_in_any_pass") {
  // Below a block's shuffles (add_means()) and in blocks; a cell repeated,
  // a cell past the last, a negative one.
  for (std::size_t count : {3, 16}) {
    for (int fault = 0; fault < 3; ++fault) {
      Fixture f = make_fixture(9, 400, 4);
      const std::size_t at = f.start[4] + 2;  // gene 5's third non-zero
      f.cell[at] = fault == 0 ? f.cell[at - 1] : (fault == 1 ? 400 : -1);
      const Shuffler s(f.labels(), 3);
      std::vector<double> means(f.n_genes * count * f.n_groups);
      for (std::size_t threads : {1, 2}) {
        const std::string text = failure_text(
            [&] { shuffled_means(f.genes(), f.labels(), s, 0, count, threads, means.data()); });
        CHECK(text.find("the cells of gene 5 of the shuffled genes") != std::string::npos);
      }
    }
  }
}
