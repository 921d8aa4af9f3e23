// The per-gene ranking and test of the Wilcoxon filter: for one gene of the
// copy (counts_copy.hpp), whether some cell type's values are significantly
// higher than the other cells'. Runs on the pool's threads, each with its
// own scratch; reads the copy and the cell types, shared and unchanged. No R
// header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "filters/counts_copy.hpp"
#include "common/boundary.hpp"

namespace varnelo {

// The cell types of one call.
struct CellTypes {
  StringList names;              // distinct labels, in order of first appearance
  std::vector<CellCode> code;    // per cell: index into names
  std::vector<std::size_t> size; // per type: number of cells
};

// True for rows too long for the exact integer rank sums of the fast path
// (N (N + 1) > 2^53 for N cells): they are tested by the plain form, on a
// dense copy.
bool exceeds_exact_rank_sums(std::size_t n_cells);

// One value of a gene in the ranking: its order key and its cell's type.
struct RankEntry {
  std::uint64_t key;  // total_order_ukey of the value
  CellCode code;
};

// Per-thread scratch, grown to the largest gene seen and reused.
struct GeneScratch {
  std::vector<RankEntry> entries;
  std::vector<RankEntry> spare;
  std::vector<std::uint64_t> twice_rank_sum;  // per type
  std::vector<std::size_t> nonzero_in_type;   // per type
  // Ranking by distinct values
  std::vector<std::uint64_t> slot_key;      // hash table of keys, 0: empty
  std::vector<std::uint32_t> slot_value;    // the distinct value in a slot
  std::vector<std::uint64_t> value_key;     // per distinct value
  std::vector<std::uint32_t> value_count;   // per distinct value
  std::vector<std::uint32_t> value_order;   // distinct values by key
  std::vector<std::uint64_t> value_twice_rank;
  std::vector<std::uint32_t> entry_value;   // per entry: its distinct value
};

// True when some type of `types`, tried in order, gives gene `gene` of
// `store` a one-sided rank-sum p-value below `pval_threshold`: the same
// answer, bit for bit, as is_over_expressed (rank_sum.hpp) on the gene's
// row. `labels` (one per cell) serves the plain form for rows that exceed
// the exact rank sums. Memory for the scratch that cannot be had is a
// Failure naming its size.
bool gene_is_over_expressed(const GeneStore& store, const CellTypes& types,
                            const StringList& labels, double pval_threshold,
                            std::size_t gene, GeneScratch& s);

}  // namespace varnelo
