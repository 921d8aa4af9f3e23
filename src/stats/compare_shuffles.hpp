// lr_compare()'s test without samples on a plan made once per task: the
// condition labels shuffled within each cell type, each row's difference of
// scores counted against its observed one, with the counts of
// count_differences_at_least() (stats/shuffles.hpp) bit for bit, for fewer
// operations. Pure C++, no R header; the passes run on the package's pool
// and their results do not depend on the number of threads.
//
// What the plan saves:
//   - a gene's sums are made only in the strata (types) where a row reads
//     its partner (a ligand in its senders, a receptor in its receivers):
//     the rows keep a partner in the types it is detected in, so most of a
//     gene's non-zeros lie in types no row reads;
//   - the non-zeros each (gene, stratum) adds are sorted out of the gene
//     once, in cell order, with each cell's position in its stratum: a
//     batch reads them in one run, and the bits of a stratum's cells lie
//     side by side;
//   - the means of a batch are laid out shuffle after shuffle for each
//     (gene, group), so the rows read four runs of doubles and score eight
//     shuffles at a time (the same operations as the scalar score:
//     correctly rounded square roots, R's pmax(x, 0) with NaN kept).
// The sums add the same values in the same (cell) order from 0 as the
// general pass, so every mean, score and count is the same bit for bit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "stats/shuffles.hpp"

namespace varnelo {
namespace shuffles {

// One unit's non-zeros and a batch's bits (compare_shuffles.cpp).
struct UnitInput;

class ComparePlan {
 public:
  // The plan of these rows (`ref` and `test` as check_row_pairs() accepts
  // them), or null when the labels are not two groups per stratum with every
  // group in one stratum, or a gene's cells are out of range or not
  // ascending (the general pass then does the work, and reports that).
  static std::unique_ptr<ComparePlan> make(const GeneMajor& genes, const Labels& labels,
                                           const Partners& partners, const Rows& ref,
                                           const Rows& test, std::size_t n_threads);

  // As count_differences_at_least(): adds to counts[row] the shuffles of
  // [first, first + count) whose |difference| >= |observed[row]|.
  void count(const Shuffler& shuffler, const double* observed, std::uint64_t first,
             std::size_t count, std::size_t n_threads, int* counts) const;

  // As observed_differences(): each row's difference as `labels` (those
  // the plan was made from) stand, into differences[0, n_rows).
  void observed(const Labels& labels, std::size_t n_threads, double* differences) const;

  // The number of non-zeros the batches add (for tests and the batch size).
  std::size_t n_entries() const noexcept { return value_.size(); }

 private:
  ComparePlan() = default;
  // The means of every slot under the shuffles whose bits are `bits`
  // (`count` shuffles, (count + 7) / 8 bytes per position), `count` values
  // a slot.
  void batch_means(const std::vector<std::uint8_t>& bits, std::size_t count,
                   std::size_t n_threads,
                   void (*unit_sums)(const UnitInput&, double*, double*),
                   std::vector<double>& means) const;

  std::size_t n_cells_ = 0;
  std::size_t n_rows_ = 0;
  std::size_t n_groups_ = 0;
  std::vector<std::size_t> stratum_start_;  // positions of each stratum's cells
  std::vector<std::uint32_t> pos_of_;  // each cell's position
  std::vector<int> second_of_;         // its stratum's second group, -1: none
  // Units: the (gene, stratum) pairs some row reads; unit u adds entries
  // [unit_start_[u], unit_start_[u + 1]) of pos_ and value_, into its
  // stratum's two groups, of sizes size_[2u] and size_[2u + 1].
  std::vector<std::size_t> unit_start_;
  std::vector<std::uint32_t> pos_;
  std::vector<double> value_;
  std::vector<double> size_;
  // Slots of a batch's means, `count` values each: 2u + k is unit u's group
  // k (0 the stratum's first group, 1 its second); then the complexes'
  // means (slot 2 * n_units + c, the smallest of slots
  // complex_slot_[complex_start_[c] .. complex_start_[c + 1]) in that
  // order); then one slot of NaN (a group of no cells).
  std::size_t n_units_ = 0;
  std::vector<std::size_t> complex_start_;
  std::vector<std::size_t> complex_slot_;
  std::size_t nan_slot_ = 0;
  // Each row's four slots: ligand and receptor in the reference's sender
  // and receiver, then in the test's.
  std::vector<std::size_t> row_slot_;
};

}  // namespace shuffles
}  // namespace varnelo
