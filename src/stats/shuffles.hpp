// Shuffles of cell labels: the draws, and the per-group means of genes under
// a batch of shuffles, all shuffles of the batch in one pass over the genes'
// non-zeros. Pure C++, no R header; the passes run on the package's pool
// (common/parallel.hpp) and their results do not depend on the number of
// threads.
//
// The model, general enough for the two uses of the package:
//   - each cell has a group (a code in [0, n_groups)): the cell type for the
//     sender -> receiver table, or any other coding of the cells, such as
//     type x condition for a comparison of conditions;
//   - each cell has a stratum (a code in [0, n_strata)); a shuffle permutes
//     the groups among the cells of each stratum, never across strata, so
//     every stratum keeps its own mix of groups and every group its size.
//     One stratum holding every cell (the table's case) permutes all the
//     labels; strata = cell types and groups = conditions shuffles the
//     condition labels within each type.
//
// The draws. Shuffle k (k = 0, 1, ...) depends on (seed, k) only, never on
// the batch it is drawn in, the thread that draws it or the other shuffles:
//   - its generator is xoshiro256** whose 256-bit state is four outputs of
//     SplitMix64 started at mix(mix(seed) ^ k), `mix` being SplitMix64's
//     output function, and `seed` taken as a 64-bit two's complement
//     integer;
//   - for each stratum in turn (stratum 0 first), the groups of its cells in
//     cell order are permuted by Fisher-Yates from the last position down
//     (position i swaps with j drawn uniformly from [0, i]); j is Lemire's
//     unbiased bounded integer from the upper 32 bits of one output (a
//     multiply, and a rejection of the few outputs that would bias it);
//   - the cell at the q-th position of its stratum gets the q-th group of
//     the permuted list.
//
// The means. For a shuffle, the sum of a gene in a group adds the values of
// the group's cells in cell order, starting from 0 (zeros add nothing), and
// the mean is that sum divided by the group's size (which a shuffle within
// strata never changes): the arithmetic of the observed means, so the
// shuffle that moves nothing gives them bit for bit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace varnelo {
namespace shuffles {

// The non-zeros of some genes, gene after gene: gene g's are entries
// [start[g], start[g + 1]) of `cell` and `value`, cells strictly ascending.
// The arrays are borrowed for the duration of a call.
struct GeneMajor {
  const std::size_t* start = nullptr;  // n_genes + 1 offsets, start[0] == 0
  std::size_t n_genes = 0;
  const int* cell = nullptr;
  const double* value = nullptr;
};

// Each cell's group and stratum. `stratum` may be null: one stratum.
struct Labels {
  const int* group = nullptr;
  std::size_t n_cells = 0;
  std::size_t n_groups = 0;
  const int* stratum = nullptr;
  std::size_t n_strata = 1;
};

// The draws of Labels from a seed. Made once per call (it sorts the cells
// by stratum: memory of one index per cell); draw() may then be called from
// any thread.
class Shuffler {
 public:
  // Throws Failure when a code is out of range.
  Shuffler(const Labels& labels, std::int64_t seed);

  std::size_t n_cells() const noexcept { return n_cells_; }

  // The group of every cell under shuffle k, into out[0, n_cells), for Code
  // std::uint8_t, std::uint16_t or std::uint32_t (wide enough for the
  // groups). `scratch` holds at least n_cells values (used with several
  // strata); it and `out` are the caller's.
  template <typename Code>
  void draw(std::uint64_t k, Code* out, Code* scratch) const;

 private:
  std::size_t n_cells_ = 0;
  std::uint64_t key_ = 0;
  std::vector<std::size_t> stratum_start_;  // n_strata + 1 offsets into cells_
  std::vector<std::uint32_t> cells_;        // the cells, stratum by stratum, in cell order
  std::vector<std::uint32_t> groups_;       // their groups, in the same order
};

// How many cells each group holds.
std::vector<std::size_t> group_sizes(const Labels& labels);

// Which pass adds the values of a batch when every stratum holds at most
// two groups and every group lies in one stratum (conditions shuffled
// within types): the widest vector version this processor runs, the AVX2
// version (where it runs), or the general pass that serves every labelling.
// All give the same means bit for bit; the choice is for tests.
enum class Kernel { widest, avx2, general };

// The means of every gene of `genes` in every group under shuffles
// [first, first + count) of `shuffler` (count >= 1), on n_threads threads:
// means[(g * count + b) * n_groups + t] for gene g, shuffle first + b and
// group t. `means` holds n_genes * count * n_groups values. Throws Failure
// when a gene's cells are out of range or not ascending.
void shuffled_means(const GeneMajor& genes, const Labels& labels, const Shuffler& shuffler,
                    std::uint64_t first, std::size_t count, std::size_t n_threads, double* means,
                    Kernel kernel = Kernel::widest);

// The sum of every gene in every group as the labels stand (the group's
// values in cell order from 0, as the means add them) into sums[g * n_groups
// + t], and the number of the group's cells with a value above 0 into
// positive[g * n_groups + t]; each holds n_genes * n_groups values. Throws
// Failure when a gene's cells are out of range or not ascending, or a code
// is out of range.
void group_sums(const GeneMajor& genes, const Labels& labels, std::size_t n_threads,
                double* sums, double* positive);

// The means of every gene in every group as the labels stand (no shuffle),
// laid out as shuffled_means() with count = 1.
void observed_means(const GeneMajor& genes, const Labels& labels, std::size_t n_threads,
                    double* means);

// ---------------------------------------------------------------------------
// Scores of the sender -> receiver table.

// Partners: partner j stands for the genes gene[start[j] .. start[j + 1])
// (indices into GeneMajor), its mean in a group the smallest of theirs (the
// first of equal ones), taken in that order; a partner needs at least one
// gene.
struct Partners {
  const std::size_t* start = nullptr;  // n_partners + 1 offsets
  std::size_t n_partners = 0;
  const int* gene = nullptr;
};

// Rows of the table: ligand partner, receptor partner, sender group and
// receiver group of each (0-based), and how each is scored (`kind`, null
// for kGeometricMean throughout). With l the ligand's mean in the sender
// and r the receptor's in the receiver, a negative mean counting as 0:
//   - kGeometricMean: sqrt(l * r) (R's sqrt(pmax(l, 0) * pmax(r, 0)),
//     operation by operation);
//   - kCellPhoneDB: (l + r) / 2, and 0 when l or r is 0 (CellPhoneDB's mean
//     of the two means; R's ifelse(l == 0 | r == 0, 0, (l + r) / 2)).
// A row listed once per kind is scored under the same shuffled means: one
// pass over the genes serves every score.
enum RowScore : int { kGeometricMean = 0, kCellPhoneDB = 1 };
constexpr int kRowScores = 2;

struct Rows {
  const int* ligand = nullptr;
  const int* receptor = nullptr;
  const int* sender = nullptr;
  const int* receiver = nullptr;
  std::size_t n_rows = 0;
  const int* kind = nullptr;
};

// Checks partners and rows against the numbers of genes and groups; throws
// Failure naming what is out of range.
void check_table(const Partners& partners, const Rows& rows, std::size_t n_genes,
                 std::size_t n_groups);

// The observed score of every row, into scores[0, n_rows).
void observed_scores(const GeneMajor& genes, const Labels& labels, const Partners& partners,
                     const Rows& rows, std::size_t n_threads, double* scores);

// For each row, adds to counts[row] the number of shuffles of
// [first, first + count) whose score is at least observed[row] (a NaN
// observed score counts nothing).
void count_at_least(const GeneMajor& genes, const Labels& labels, const Shuffler& shuffler,
                    const Partners& partners, const Rows& rows, const double* observed,
                    std::uint64_t first, std::size_t count, std::size_t n_threads, int* counts);

// ---------------------------------------------------------------------------
// Differences between two conditions (lr_compare()'s test without samples).
//
// Each row is scored twice, with the same partners: in the reference's
// groups (`ref`: its sender and receiver groups) and in the test
// condition's (`test`: the same ligand and receptor, other groups). The
// statistic is score(test) - score(ref), each score as above. With groups =
// type x condition and strata = types, a shuffle permutes the condition
// labels among the cells of each type.

// Checks that `ref` and `test` have the same rows and partners, and both
// against the numbers of genes and groups; throws Failure naming the fault.
void check_row_pairs(const Partners& partners, const Rows& ref, const Rows& test,
                     std::size_t n_genes, std::size_t n_groups);

// The observed difference of every row, into differences[0, n_rows).
void observed_differences(const GeneMajor& genes, const Labels& labels, const Partners& partners,
                          const Rows& ref, const Rows& test, std::size_t n_threads,
                          double* differences);

// For each row, adds to counts[row] the number of shuffles of
// [first, first + count) whose difference is at least as far from 0 as
// observed[row] (|d| >= |observed|, the two-sided count; a NaN observed
// difference counts nothing, a NaN shuffled one is not counted).
void count_differences_at_least(const GeneMajor& genes, const Labels& labels,
                                const Shuffler& shuffler, const Partners& partners,
                                const Rows& ref, const Rows& test, const double* observed,
                                std::uint64_t first, std::size_t count, std::size_t n_threads,
                                int* counts);

}  // namespace shuffles
}  // namespace varnelo
