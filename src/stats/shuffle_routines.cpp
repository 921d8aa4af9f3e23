// The shuffle routines of the second library (see shuffle_routines.hpp).
#include "stats/shuffle_routines.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/parallel.hpp"
#include "stats/shuffles.hpp"

namespace varnelo {
namespace {

using shuffles::GeneMajor;
using shuffles::Labels;
using shuffles::Partners;
using shuffles::Rows;

RoutineError error_at(std::string text, SourcePosition where) {
  return RoutineError{std::move(text), where};
}

// Rejects NaN and the infinities through isfinite() and fractions through floor(); both bounds are
// allowed. Callers cast to std::size_t only after this test, so the cast is always of a value in
// range.
bool whole_in(double x, double lo, double hi) {
  return std::isfinite(x) && x == std::floor(x) && x >= lo && x <= hi;
}

using Model = ShuffleTask;

// 1-based codes to 0-based, with their largest value; false when one is
// below 1.
bool zero_based(IntegerView codes, std::vector<int>& out, std::size_t& most) {
  // Codes 1, 3, 3 become 0, 2, 2 with `most` 3: the largest 1-based code serves as the number of
  // codes, and a skipped code is a group without cells. Empty input succeeds with `most` 0. R's NA
  // is the smallest int, so the test below 1 rejects it too.
  out.resize(codes.size);
  most = 0;
  for (std::size_t k = 0; k < codes.size; ++k) {
    const int v = codes.data[k];
    if (v < 1) return false;
    out[k] = v - 1;
    if (static_cast<std::size_t>(v) > most) most = static_cast<std::size_t>(v);
  }
  return true;
}

std::optional<RoutineError> read_labels(IntegerView groups, IntegerView strata, Model& m) {
  if (!zero_based(groups, m.group, m.n_groups)) {
    return error_at("`groups` must hold codes from 1", VARNELO_HERE);
  }
  // With no strata, m.stratum stays empty and m.n_strata keeps its default of 1; the labels then
  // carry a null stratum pointer, which the kernel takes as one stratum of all cells.
  if (strata.size != 0) {
    if (strata.size != groups.size) {
      return error_at("`strata` must be empty or hold one code per cell", VARNELO_HERE);
    }
    if (!zero_based(strata, m.stratum, m.n_strata)) {
      return error_at("`strata` must hold codes from 1", VARNELO_HERE);
    }
  }
  // The labels point into m's own vectors, so m.group and m.stratum must not be resized after
  // this.
  m.labels = Labels{m.group.data(), m.group.size(), m.n_groups,
                    m.stratum.empty() ? nullptr : m.stratum.data(), m.n_strata};
  return std::nullopt;
}

// The genes (start, cell, value) into m.start and m.genes.
std::optional<RoutineError> read_genes(DoubleView start, IntegerView cell, DoubleView value,
                                       Model& m) {
  // n + 1 offsets describe n genes, so a lone 0 is valid and means no genes, while an empty vector
  // would make the size - 1 below wrap around.
  if (start.size == 0) return error_at("`start` must hold at least one offset", VARNELO_HERE);
  if (cell.size != value.size) {
    return error_at("`cell` and `value` must have the same length", VARNELO_HERE);
  }
  m.start.resize(start.size);
  const auto total = static_cast<double>(cell.size);
  for (std::size_t g = 0; g < start.size; ++g) {
    const double s = start.data[g];
    // The lower bound is the offset before, so equal neighbours are allowed and give a gene
    // without entries: 0, 2, 2, 5 over five cells makes genes of 2, 0 and 3 entries.
    if (!whole_in(s, g == 0 ? 0.0 : static_cast<double>(m.start[g - 1]), total) ||
        (g == 0 && s != 0.0)) {
      return error_at("`start` must rise from 0 to the length of `cell` in whole numbers",
                      VARNELO_HERE);
    }
    m.start[g] = static_cast<std::size_t>(s);
  }
  // Offsets that rise within range can still stop short, which would leave the last entries in no
  // gene.
  if (m.start.back() != cell.size) {
    return error_at("`start` must end at the length of `cell`", VARNELO_HERE);
  }
  // Only the offsets are copied; cells and values stay where the caller holds them. That the cells
  // ascend and are in range is not checked here: the passes in shuffles.cpp test it as they walk
  // each gene.
  m.genes = GeneMajor{m.start.data(), start.size - 1, cell.data, value.data};
  return std::nullopt;
}

std::optional<RoutineError> read_model(DoubleView start, IntegerView cell, DoubleView value,
                                       IntegerView partner_start, IntegerView partner_genes,
                                       IntegerView rows, Model& m, int n_cols = 4) {
  // The genes come first because partner_genes is checked against their number. The labels must
  // have been read before this call, since the limits of the group columns come from m.n_groups.
  if (auto e = read_genes(start, cell, value, m)) return e;
  if (partner_start.size == 0 || partner_start.data[0] != 0) {
    return error_at("`partner_start` must start at 0", VARNELO_HERE);
  }
  m.partner_start.resize(partner_start.size);
  for (std::size_t j = 0; j < partner_start.size; ++j) {
    const int s = partner_start.data[j];
    // Unlike the genes' offsets these must rise strictly, because partner_means() reads a
    // partner's first gene without asking whether there is one. Offsets 0, 1, 3 over genes 4, 2, 7
    // make partner 1 gene 4 alone and partner 2 the complex of genes 2 and 7.
    if (s < 0 || static_cast<std::size_t>(s) > partner_genes.size ||
        (j > 0 && static_cast<std::size_t>(s) <= m.partner_start[j - 1])) {
      return error_at("`partner_start` must rise by at least 1 up to the length of `partner_genes`",
                      VARNELO_HERE);
    }
    m.partner_start[j] = static_cast<std::size_t>(s);
  }
  if (m.partner_start.back() != partner_genes.size) {
    return error_at("`partner_start` must end at the length of `partner_genes`", VARNELO_HERE);
  }
  m.partner_gene.resize(partner_genes.size);
  for (std::size_t k = 0; k < partner_genes.size; ++k) {
    const int g = partner_genes.data[k];
    if (g < 1 || static_cast<std::size_t>(g) > m.genes.n_genes) {
      return error_at("`partner_genes` must hold genes 1 to " + std::to_string(m.genes.n_genes),
                      VARNELO_HERE);
    }
    m.partner_gene[k] = g - 1;
  }
  m.partners = Partners{m.partner_start.data(), partner_start.size - 1, m.partner_gene.data()};

  const auto cols = static_cast<std::size_t>(n_cols);
  if (rows.size % cols != 0) {
    return error_at("`rows` must have " + std::to_string(n_cols) + " columns", VARNELO_HERE);
  }
  const std::size_t n_rows = rows.size / cols;
  // A table's fifth column, when it has one, is each row's score
  // (shuffles.hpp, RowScore, 1-based); a comparison's fifth and sixth are
  // groups.
  const std::size_t limit[6] = {m.partners.n_partners, m.partners.n_partners, m.n_groups,
                                m.n_groups,
                                n_cols == 5 ? static_cast<std::size_t>(shuffles::kRowScores)
                                            : m.n_groups,
                                m.n_groups};
  // `rows` is column-major: with 3 rows, the sender of the first row (k = 2, r = 0) is at index 6.
  // Values are compared with the limits while still 1-based, so a value equal to its limit is
  // valid.
  for (int k = 0; k < n_cols; ++k) {
    m.row[k].resize(n_rows);
    for (std::size_t r = 0; r < n_rows; ++r) {
      const int v = rows.data[static_cast<std::size_t>(k) * n_rows + r];
      if (v < 1 || static_cast<std::size_t>(v) > limit[k]) {
        return error_at("row " + std::to_string(r + 1) + " of `rows` is out of range",
                        VARNELO_HERE);
      }
      m.row[k][r] = v - 1;
    }
  }
  // The score pointer is set for 5 columns only; with 6, column index 4 holds the test's senders.
  // A null pointer makes row_kind() choose the geometric mean.
  m.rows = Rows{m.row[0].data(), m.row[1].data(), m.row[2].data(), m.row[3].data(), n_rows,
                n_cols == 5 ? m.row[4].data() : nullptr};
  return std::nullopt;
}

// The reference's rows (m.rows) and the test's (columns 5 and 6 of a
// comparison's rows).
Rows test_rows(const Model& m) {
  // Valid only for a model read with 6 columns, as the last two columns are empty otherwise.
  // Ligands and receptors are the reference's own arrays, so both sets of rows name the same
  // partners, as check_row_pairs() demands.
  return Rows{m.row[0].data(), m.row[1].data(), m.row[4].data(), m.row[5].data(), m.rows.n_rows};
}

// A batch (seed, first, count); false with `e` set when it is not one.
struct Batch {
  std::int64_t seed = 0;
  std::uint64_t first = 0;
  std::size_t count = 0;
};

std::optional<RoutineError> read_batch(IntegerView batch, Batch& out) {
  if (batch.size != 3) {
    return error_at("`batch` must hold three integers: seed, first, count", VARNELO_HERE);
  }
  // R's NA_integer_ is the smallest int. Other negative seeds are valid; for `first` and `count`
  // the test below zero catches NA as well.
  if (batch.data[0] == std::numeric_limits<int>::min()) {
    return error_at("`seed` must not be NA", VARNELO_HERE);
  }
  if (batch.data[1] < 0 || batch.data[2] < 0) {
    return error_at("`first` and `count` must be whole numbers >= 0", VARNELO_HERE);
  }
  out.seed = batch.data[0];
  out.first = static_cast<std::uint64_t>(batch.data[1]);
  out.count = static_cast<std::size_t>(batch.data[2]);
  return std::nullopt;
}

// The task of a routine of `row_columns` columns (4 for the table's, which
// also take a fifth, the rows' scores).
std::optional<RoutineError> task_of(ShuffleTaskRef ref, std::size_t row_columns,
                                    const ShuffleTask*& out) {
  // The null test must come first, as the rest reads through the pointer. `out` is set only on
  // success.
  const bool fits = ref.task != nullptr &&
                    (ref.task->row_columns == row_columns ||
                     (row_columns == 4 && ref.task->row_columns == 5));
  if (!fits) {
    return error_at(row_columns == 4 ? "`task` must be a task of the table's shuffles"
                                     : "`task` must be a task of the comparison's shuffles",
                    VARNELO_HERE);
  }
  out = ref.task;
  return std::nullopt;
}

MatrixList one_column(const char* name, std::vector<double>&& values) {
  // The row count is taken from `values` before the vector is moved into the matrix.
  MatrixList out;
  out.names.emplace_back(name);
  DoubleMatrix m;
  m.nrow = values.size();
  m.ncol = 1;
  m.values = std::move(values);
  out.items.push_back(std::move(m));
  return out;
}

}  // namespace

Fallible<std::unique_ptr<ShuffleTask>> make_shuffle_task(
    DoubleView start, IntegerView cell, DoubleView value, IntegerView groups, IntegerView strata,
    IntegerView partner_start, IntegerView partner_genes, IntegerView rows,
    std::size_t row_columns) {
  // These bounds also keep the column loop of read_model() within the six entries of `row` and
  // `limit`.
  if (row_columns < 4 || row_columns > 6) {
    return error_at("`rows` must have 4, 5 or 6 columns", VARNELO_HERE);
  }
  // The views inside the task point into its own vectors, so it is built in place on the heap and
  // handed on by pointer, never copied.
  auto task = std::make_unique<ShuffleTask>();
  task->row_columns = row_columns;
  if (auto e = read_labels(groups, strata, *task)) return *e;
  if (auto e = read_model(start, cell, value, partner_start, partner_genes, rows, *task,
                          static_cast<int>(row_columns))) {
    return *e;
  }
  // The plan is made once here, from the finished views, and then serves every batch run on this
  // task.
  if (row_columns == 6) {
    task->compare_plan = shuffles::ComparePlan::make(task->genes, task->labels, task->partners,
                                                     task->rows, test_rows(*task),
                                                     pool_thread_count());
  }
  return task;
}

Fallible<MatrixList> shuffle_observed(ShuffleTaskRef ref) {
  const ShuffleTask* m = nullptr;
  if (auto e = task_of(ref, 4, m)) return *e;
  std::vector<double> scores(m->rows.n_rows);
  shuffles::observed_scores(m->genes, m->labels, m->partners, m->rows, pool_thread_count(),
                            scores.data());
  return one_column("score", std::move(scores));
}

Fallible<MatrixList> shuffle_counts(ShuffleTaskRef ref, DoubleView observed, IntegerView batch) {
  const ShuffleTask* m = nullptr;
  if (auto e = task_of(ref, 4, m)) return *e;
  Batch b;
  if (auto e = read_batch(batch, b)) return *e;
  // The kernel indexes `observed` by row through a bare pointer, so its length has to be settled
  // here.
  if (observed.size != m->rows.n_rows) {
    return error_at("`observed` must hold one score per row", VARNELO_HERE);
  }
  // Rebuilt on each call, yet batches agree: a shuffle's draw depends only on the labels, the seed
  // and its own number. Batches (0, 100) and (100, 50) of one seed therefore cover the same
  // shuffles as (0, 150), and their counts can be added.
  const shuffles::Shuffler shuffler(m->labels, b.seed);
  // count_at_least() adds to the counts, so they must start at 0; with a batch of 0 shuffles it
  // returns early and the zeros are the result.
  std::vector<int> counts(m->rows.n_rows, 0);
  shuffles::count_at_least(m->genes, m->labels, shuffler, m->partners, m->rows, observed.data,
                           b.first, b.count, pool_thread_count(), counts.data());
  return one_column("count", std::vector<double>(counts.begin(), counts.end()));
}

Fallible<MatrixList> shuffle_compare_observed(ShuffleTaskRef ref) {
  const ShuffleTask* m = nullptr;
  if (auto e = task_of(ref, 6, m)) return *e;
  std::vector<double> differences(m->rows.n_rows);
  if (m->compare_plan != nullptr) {
    // The general pass below checks the row pairs itself; on the plan's route the check is made
    // here, before the plan runs.
    shuffles::check_row_pairs(m->partners, m->rows, test_rows(*m), m->genes.n_genes,
                              m->labels.n_groups);
    m->compare_plan->observed(m->labels, pool_thread_count(), differences.data());
    return one_column("difference", std::move(differences));
  }
  shuffles::observed_differences(m->genes, m->labels, m->partners, m->rows, test_rows(*m),
                                 pool_thread_count(), differences.data());
  return one_column("difference", std::move(differences));
}

Fallible<MatrixList> shuffle_compare_counts(ShuffleTaskRef ref, DoubleView observed,
                                            IntegerView batch) {
  const ShuffleTask* m = nullptr;
  if (auto e = task_of(ref, 6, m)) return *e;
  Batch b;
  if (auto e = read_batch(batch, b)) return *e;
  if (observed.size != m->rows.n_rows) {
    return error_at("`observed` must hold one difference per row", VARNELO_HERE);
  }
  const shuffles::Shuffler shuffler(m->labels, b.seed);
  // Zeros again, because the general pass adds its tallies to what is there. It compares absolute
  // values, and a tie counts: an observed -0.5 is matched by a shuffled 0.5.
  std::vector<int> counts(m->rows.n_rows, 0);
  if (m->compare_plan != nullptr) {
    shuffles::check_row_pairs(m->partners, m->rows, test_rows(*m), m->genes.n_genes,
                              m->labels.n_groups);
    m->compare_plan->count(shuffler, observed.data, b.first, b.count, pool_thread_count(),
                           counts.data());
    return one_column("count", std::vector<double>(counts.begin(), counts.end()));
  }
  shuffles::count_differences_at_least(m->genes, m->labels, shuffler, m->partners, m->rows,
                                       test_rows(*m), observed.data, b.first, b.count,
                                       pool_thread_count(), counts.data());
  return one_column("count", std::vector<double>(counts.begin(), counts.end()));
}

Fallible<MatrixList> shuffle_group_sums(DoubleView start, IntegerView cell, DoubleView value,
                                        IntegerView groups, int n_groups) {
  Model m;
  if (auto e = read_labels(groups, IntegerView{}, m)) return *e;
  // `n_groups` may exceed the largest code: groups 1, 1, 2 with n_groups 4 give four rows per
  // gene, the last two all 0.
  if (n_groups < 1 || m.n_groups > static_cast<std::size_t>(n_groups)) {
    return error_at("`n_groups` must be >= 1 and >= every code of `groups`", VARNELO_HERE);
  }
  m.n_groups = static_cast<std::size_t>(n_groups);
  // The labels hold their own copy of the group count, taken in read_labels(). group_sums() steps
  // from gene to gene by that copy, so it must equal the row count of the matrices below.
  m.labels.n_groups = m.n_groups;
  if (auto e = read_genes(start, cell, value, m)) return *e;
  const std::size_t n = m.n_groups * m.genes.n_genes;
  MatrixList out;
  // The order of the names fixes which matrix is items[0] and which items[1] in the call below.
  // With groups as rows, a gene's groups lie side by side, at g * n_groups + t, just as
  // group_sums() writes them.
  for (const char* name : {"sum", "positive"}) {
    DoubleMatrix d;
    d.nrow = m.n_groups;
    d.ncol = m.genes.n_genes;
    d.values.resize(n);
    out.names.emplace_back(name);
    out.items.push_back(std::move(d));
  }
  shuffles::group_sums(m.genes, m.labels, pool_thread_count(), out.items[0].values.data(),
                       out.items[1].values.data());
  return out;
}

}  // namespace varnelo
