// The Wilcoxon over-expression filter: checks, cell types, the copy out of
// R's memory, the parallel pass over genes and the ordered join. No R
// header: `counts.data` is only read here, on the calling (R's) thread,
// before the pool starts.
//
// How a gene is tested. For one gene every test pools the whole row, so the
// sorted order, the runs of ties, the average ranks and the tie term T are
// the same for every cell type; only the group's rank sum R1 differs. The
// gene is therefore ranked once (its non-zero values sorted, or only their
// distinct values when they hold many ties), and one walk over its runs
// gives T and the rank sums of all types at once. What keeps this equal,
// bit for bit, to testing each type on its own (the plain form in
// rank_sum.cpp):
//   - zeros of both signs are equal, so they form one run whose place in the
//     sorted order is after the negative values and before the positive
//     ones; they are counted, not sorted, and their run enters T in that
//     place (T is summed in run order because its sum can round);
//   - a run of any other value holds one bit pattern only (non-zero,
//     non-NaN doubles are equal exactly when their bits are), so equal keys
//     mark a run and the order of entries inside a run does not matter;
//   - ranks are multiples of 0.5, so twice a rank is an integer; rank sums
//     are added as integers and turned into a double once. The plain form
//     adds the same halves in doubles, which is exact while every partial
//     sum stays below 2^52, that is while N (N + 1) <= 2^53 for N cells.
//     Longer rows are tested by the plain form itself;
//   - the p-value is formed by the one function both forms call.
// The types are still tried in order with the first p-value under the
// cut-off ending the decision; since every type's R1 is at hand, this is
// only the order of the comparisons.
//
// NA and NaN in `counts` are refused with a routine error that names the
// first one in column-major order, found while the values are copied.
#include "filters/fp_contract.h"
#include "filters/wilcoxon_filter.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "filters/parallel.hpp"
#include "filters/rank_sum.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace varnelo {
namespace {

using CellCode = std::uint32_t;

// Genes handed to a worker at a time. Fixed, so the split of the work does
// not depend on the number of threads (the results do not either: every
// gene writes its own answer and the join is in row order).
constexpr std::size_t kGenesPerChunk = 8;

// Below this many matrix elements the pass runs on the calling thread:
// starting a team costs more than it saves.
constexpr std::size_t kSerialElements = 1U << 16;

// Longest row whose rank sums the integer accumulation reproduces exactly:
// N (N + 1) <= 2^53.
constexpr double kExactRankSumLimit = 9007199254740992.0;

bool exceeds_exact_rank_sums(std::size_t n_cells) {
  const auto n = static_cast<double>(n_cells);
  return n * (n + 1.0) > kExactRankSumLimit;
}

std::string count_text(std::size_t n) { return std::to_string(n); }

// Buffers for the copy of the matrix: uninitialised (they are filled at
// once), large ones mapped with huge pages and given back to the system at
// the end of the call. Exhaustion is a Failure naming the size, which the
// call protocol raises as an R error: the R session survives it.
template <typename T>
using Buffer = LargeBuffer<T>;

template <typename T>
Buffer<T> allocate_buffer(std::size_t n, const char* purpose) {
  return Buffer<T>(n, purpose);
}

// ---------------------------------------------------------------------------
// Cell types

struct CellTypes {
  StringList names;              // distinct labels, in order of first appearance
  std::vector<CellCode> code;    // per cell: index into names
  std::vector<std::size_t> size; // per type: number of cells
};

CellTypes assign_cell_types(const StringList& labels) {
  CellTypes types;
  types.code.resize(labels.size());
  std::unordered_map<std::string_view, CellCode> seen;
  for (std::size_t j = 0; j < labels.size(); ++j) {
    const std::string_view label(labels[j]);  // compared by length and bytes
    auto found = seen.find(label);
    if (found == seen.end()) {
      const auto code = static_cast<CellCode>(types.names.size());
      found = seen.emplace(label, code).first;
      types.names.push_back(labels[j]);
      types.size.push_back(0);
    }
    types.code[j] = found->second;
    ++types.size[found->second];
  }
  return types;
}

// ---------------------------------------------------------------------------
// The copy out of R's memory
//
// Single-cell matrices are mostly zeros, so the copy keeps, gene after gene,
// only the non-zero values, each with the type code of its cell (12 bytes a
// non-zero); the test counts the zeros. It is made in two steps:
//   1. on R's thread, one pass over R's memory in its own (column) order
//      lists each column's non-zeros with their rows, in blocks, and counts
//      them per gene and per column range; NA/NaN is looked for in the same
//      pass (list_nonzeros);
//   2. on the pool, the column ranges regroup their entries by gene, each
//      range writing to slots fixed by the counts, so the layout does not
//      depend on the number of threads (regroup_by_gene).
// Both forms exist during step 2, 24 bytes a non-zero: at most one copy of
// the matrix (8 bytes a value) while at most one value in three is not
// zero. A denser matrix is copied whole instead, gene after gene
// (copy_dense), and the test finds its zeros.

struct NanPosition {
  std::size_t row;
  std::size_t col;
};

RoutineError nan_error(const NanPosition& at, SourcePosition where) {
  return RoutineError{"counts must not contain NA or NaN values (row " +
                          count_text(at.row + 1) + ", column " +
                          count_text(at.col + 1) + ")",
                      where};
}

// The first NA/NaN in column-major order (lowest column, then lowest row
// within it), the order in which every copy below reads and reports.
std::optional<NanPosition> find_nan(const MatrixView& counts) {
  const std::size_t nrow = counts.nrow;
  for (std::size_t j = 0; j < counts.ncol; ++j) {
    const double* col = counts.data + j * nrow;
    bool any_nan = false;
    for (std::size_t i = 0; i < nrow; ++i) any_nan |= (col[i] != col[i]);
    if (any_nan) {
      for (std::size_t i = 0; i < nrow; ++i) {
        if (col[i] != col[i]) return NanPosition{i, j};
      }
    }
  }
  return std::nullopt;
}

struct GeneStore {
  std::size_t ncol = 0;
  bool dense = false;
  // Sparse: gene i's non-zeros are slots start[i] to start[i + 1] - 1 of
  // values and codes, in cell order. Dense: gene i's values are slots
  // i * ncol to (i + 1) * ncol - 1 of values, in cell order.
  std::vector<std::size_t> start;
  Buffer<double> values;
  Buffer<CellCode> codes;
};

// Step 1's result: the non-zeros of each column, and their counts.
struct ColumnLists {
  struct Block {
    Buffer<double> values;
    Buffer<std::uint32_t> rows;
    std::size_t size = 0;
    std::size_t capacity = 0;
  };
  std::vector<Block> blocks;
  std::vector<std::uint32_t> block_of;  // per column
  std::vector<std::size_t> begin;       // per column: first slot in its block
  std::vector<std::size_t> end;         // per column: one past its last slot
  std::size_t n_ranges = 0;
  std::vector<std::uint32_t> range_count;  // [range * nrow + gene]
  std::size_t total = 0;
};

// Column ranges of step 2: at most 64, and at most 2^22 counters in all so
// that matrices with very many genes keep the counts small.
std::size_t column_ranges(std::size_t nrow, std::size_t ncol) {
  const std::size_t by_counters = (std::size_t{1} << 22) / std::max<std::size_t>(nrow, 1);
  return std::max<std::size_t>(1, std::min({std::size_t{64}, ncol, by_counters}));
}

std::size_t range_begin(std::size_t range, std::size_t n_ranges, std::size_t ncol) {
  return range * ncol / n_ranges;
}

// A block holds a million entries (12 MB), or one column if that is more.
constexpr std::size_t kBlockEntries = std::size_t{1} << 20;

enum class Listing { kDone, kFoundNan, kTooDense };

// Writes the rows of a column's non-zeros (and of its NaNs) to `hit`, in
// order, and returns their number; sets any_nan when the column holds a NaN
// (NA_real_ is a NaN too). No branch depends on the data: about nine values
// in ten are zeros, and a branch on them would be mispredicted often. With
// SSE2 (every x86-64 processor) two values are compared at once, which
// brings this loop to the speed of reading the column.
std::size_t list_column(const double* col, std::size_t nrow,
                        std::uint32_t* hit, bool& any_nan) {
  std::size_t n = 0;
  std::size_t i = 0;
#if defined(__SSE2__)
  const __m128d zero = _mm_setzero_pd();
  __m128d nan = _mm_setzero_pd();
  for (; i + 2 <= nrow; i += 2) {
    const __m128d v = _mm_loadu_pd(col + i);
    const int nonzero = _mm_movemask_pd(_mm_cmpneq_pd(v, zero));
    nan = _mm_or_pd(nan, _mm_cmpunord_pd(v, v));
    hit[n] = static_cast<std::uint32_t>(i);
    n += static_cast<std::size_t>(nonzero & 1);
    hit[n] = static_cast<std::uint32_t>(i + 1);
    n += static_cast<std::size_t>(nonzero >> 1);
  }
  bool found = _mm_movemask_pd(nan) != 0;
#else
  bool found = false;
  for (; i + 2 <= nrow; i += 2) {
    const double a = col[i];
    const double b = col[i + 1];
    hit[n] = static_cast<std::uint32_t>(i);
    n += static_cast<std::size_t>(a != 0.0);
    hit[n] = static_cast<std::uint32_t>(i + 1);
    n += static_cast<std::size_t>(b != 0.0);
    found |= (a != a) | (b != b);
  }
#endif
  for (; i < nrow; ++i) {
    const double v = col[i];
    hit[n] = static_cast<std::uint32_t>(i);
    n += static_cast<std::size_t>(v != 0.0);
    found |= (v != v);
  }
  any_nan = found;
  return n;
}

Listing list_nonzeros(const MatrixView& counts, ColumnLists& lists,
                      NanPosition& nan) {
  const std::size_t nrow = counts.nrow;
  const std::size_t ncol = counts.ncol;
  const std::size_t limit = counts.count / 3;
  lists.n_ranges = column_ranges(nrow, ncol);
  lists.range_count.assign(lists.n_ranges * nrow, 0);
  lists.block_of.resize(ncol);
  lists.begin.resize(ncol);
  lists.end.resize(ncol);
  std::vector<std::uint32_t> hits(nrow + 1);
  std::uint32_t* hit = hits.data();

  for (std::size_t k = 0; k < lists.n_ranges; ++k) {
    std::uint32_t* count = lists.range_count.data() + k * nrow;
    const std::size_t last = range_begin(k + 1, lists.n_ranges, ncol);
    for (std::size_t j = range_begin(k, lists.n_ranges, ncol); j < last; ++j) {
      const double* col = counts.data + j * nrow;
      bool any_nan = false;
      const std::size_t n_hits = list_column(col, nrow, hit, any_nan);
      if (any_nan) {
        for (std::size_t i = 0; i < nrow; ++i) {
          if (col[i] != col[i]) {
            nan = NanPosition{i, j};
            return Listing::kFoundNan;
          }
        }
      }
      lists.total += n_hits;
      if (lists.total > limit) return Listing::kTooDense;

      if (lists.blocks.empty() ||
          lists.blocks.back().size + n_hits > lists.blocks.back().capacity) {
        ColumnLists::Block block;
        block.capacity = std::max(kBlockEntries, nrow);
        block.values = allocate_buffer<double>(block.capacity, "the copy of counts");
        block.rows = allocate_buffer<std::uint32_t>(block.capacity, "the copy of counts");
        lists.blocks.push_back(std::move(block));
      }
      ColumnLists::Block& block = lists.blocks.back();
      lists.block_of[j] = static_cast<std::uint32_t>(lists.blocks.size() - 1);
      lists.begin[j] = block.size;
      double* values = block.values.get();
      std::uint32_t* rows = block.rows.get();
      std::size_t at = block.size;
      for (std::size_t h = 0; h < n_hits; ++h) {
        const std::uint32_t i = hit[h];
        values[at] = col[i];
        rows[at] = i;
        ++at;
        ++count[i];
      }
      block.size = at;
      lists.end[j] = at;
    }
  }
  return Listing::kDone;
}

void regroup_by_gene(ColumnLists& lists, const CellTypes& types,
                     std::size_t nrow, std::size_t ncol, std::size_t n_threads,
                     GeneStore& store) {
  const std::size_t n_ranges = lists.n_ranges;
  // Slots: genes one after the other; within a gene, the column ranges in
  // order, so each gene's entries end up in cell order.
  store.dense = false;
  store.start.assign(nrow + 1, 0);
  std::vector<std::size_t> slot(n_ranges * nrow);
  std::size_t next = 0;
  for (std::size_t i = 0; i < nrow; ++i) {
    store.start[i] = next;
    for (std::size_t k = 0; k < n_ranges; ++k) {
      slot[k * nrow + i] = next;
      next += lists.range_count[k * nrow + i];
    }
  }
  store.start[nrow] = next;
  store.values = allocate_buffer<double>(next, "the copy of counts");
  store.codes = allocate_buffer<CellCode>(next, "the copy of counts");

  double* values = store.values.get();
  CellCode* codes = store.codes.get();
  const CellCode* cell_code = types.code.data();
  for_each_chunk(n_ranges, n_threads, [&](std::size_t k, std::size_t) {
    std::size_t* at = slot.data() + k * nrow;
    const std::size_t last = range_begin(k + 1, n_ranges, ncol);
    for (std::size_t j = range_begin(k, n_ranges, ncol); j < last; ++j) {
      const ColumnLists::Block& block = lists.blocks[lists.block_of[j]];
      const double* from_values = block.values.get();
      const std::uint32_t* from_rows = block.rows.get();
      const CellCode c = cell_code[j];
      for (std::size_t p = lists.begin[j]; p < lists.end[j]; ++p) {
        const std::size_t to = at[from_rows[p]]++;
        values[to] = from_values[p];
        codes[to] = c;
      }
    }
  });
  lists = ColumnLists();
}

// Genes copied together by copy_dense: for each column the copy reads this
// many of their values and writes to as many rows, few enough that the open
// cache lines of the destinations stay in the core's caches.
constexpr std::size_t kCopyBlock = 256;

// The whole matrix, gene after gene. Returns the first NA/NaN in
// column-major order, if any (blocks of genes are read one after the other,
// so the smallest position over the blocks is kept).
std::optional<NanPosition> copy_dense(const MatrixView& counts,
                                      GeneStore& store) {
  const std::size_t nrow = counts.nrow;
  const std::size_t ncol = counts.ncol;
  store.dense = true;
  store.start.clear();
  store.values = allocate_buffer<double>(nrow * ncol, "the copy of counts");
  double* dv = store.values.get();
  std::optional<NanPosition> first;
  for (std::size_t b = 0; b < nrow; b += kCopyBlock) {
    const std::size_t m = std::min(kCopyBlock, nrow - b);
    for (std::size_t j = 0; j < ncol; ++j) {
      const double* col = counts.data + j * nrow + b;
      bool any_nan = false;
      for (std::size_t r = 0; r < m; ++r) {
        const double v = col[r];
        dv[(b + r) * ncol + j] = v;
        any_nan |= (v != v);
      }
      if (any_nan && (!first || j < first->col)) {
        std::size_t r = 0;
        while (col[r] == col[r]) ++r;
        first = NanPosition{b + r, j};
      }
    }
  }
  return first;
}

// ---------------------------------------------------------------------------
// One gene

struct Entry {
  std::uint64_t key;  // total_order_ukey of the value
  CellCode code;      // the cell's type
};

// Per-worker scratch, grown to the largest gene seen and reused.
struct Scratch {
  std::vector<Entry> entries;
  std::vector<Entry> spare;
  std::vector<std::uint64_t> twice_rank_sum;  // per type
  std::vector<std::size_t> nonzero_in_type;   // per type
  // rank_by_distinct_values
  std::vector<std::uint64_t> slot_key;      // hash table of keys, 0: empty
  std::vector<std::uint32_t> slot_value;    // the distinct value in a slot
  std::vector<std::uint64_t> value_key;     // per distinct value
  std::vector<std::uint32_t> value_count;   // per distinct value
  std::vector<std::uint32_t> value_order;   // distinct values by key
  std::vector<std::uint64_t> value_twice_rank;
  std::vector<std::uint32_t> entry_value;   // per entry: its distinct value
};

void add_tie(double& ties, std::size_t run) {
  if (run >= 2) {
    const double m = static_cast<double>(run);
    ties += m * m * m - m;
  }
}

// Genes with many ties (counts, and values normalised by a few size factors
// take few distinct values): the distinct values are found with a small hash
// table and only they are sorted; each entry then takes the rank of its
// value. The runs are the distinct values (equal keys, equal values), walked
// in ascending order with the zeros' run in its place, exactly as the sorted
// walk does. Gives up, returning false, when the entries hold more than
// `limit` distinct values; the caller then sorts the entries.
bool rank_by_distinct_values(const Entry* entries, std::size_t n,
                             std::size_t n_zero, std::size_t limit,
                             Scratch& s, double& ties) {
  std::size_t slots = 16;
  while (slots < 2 * limit) slots *= 2;
  int shift = 64;
  for (std::size_t v = slots; v > 1; v /= 2) --shift;
  const std::size_t mask = slots - 1;
  s.slot_key.assign(slots, 0);  // total_order_ukey of a non-NaN is never 0
  s.slot_value.resize(slots);
  s.value_key.resize(limit);
  s.value_count.resize(limit);
  if (s.entry_value.size() < n) s.entry_value.resize(n);

  std::uint64_t* slot_key = s.slot_key.data();
  std::uint32_t* slot_value = s.slot_value.data();
  std::uint32_t* count = s.value_count.data();
  std::uint32_t* entry_value = s.entry_value.data();
  std::size_t n_values = 0;
  for (std::size_t e = 0; e < n; ++e) {
    const std::uint64_t key = entries[e].key;
    std::size_t h = static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ULL) >> shift);
    while (slot_key[h] != key && slot_key[h] != 0) h = (h + 1) & mask;
    if (slot_key[h] == 0) {
      if (n_values == limit) return false;
      slot_key[h] = key;
      slot_value[h] = static_cast<std::uint32_t>(n_values);
      s.value_key[n_values] = key;
      count[n_values] = 0;
      ++n_values;
    }
    const std::uint32_t v = slot_value[h];
    ++count[v];
    entry_value[e] = v;
  }

  s.value_order.resize(n_values);
  for (std::size_t v = 0; v < n_values; ++v) s.value_order[v] = static_cast<std::uint32_t>(v);
  const std::uint64_t* value_key = s.value_key.data();
  std::sort(s.value_order.begin(), s.value_order.end(),
            [value_key](std::uint32_t a, std::uint32_t b) { return value_key[a] < value_key[b]; });

  // Positions in the full sorted row: negatives, the zeros, positives.
  s.value_twice_rank.resize(n_values);
  std::uint64_t* twice_rank = s.value_twice_rank.data();
  constexpr std::uint64_t kFirstPositive = 0x8000000000000000ULL;  // ukey(+0.0)
  std::uint64_t position = 0;
  bool zeros_placed = false;
  for (std::uint32_t v : s.value_order) {
    if (!zeros_placed && value_key[v] > kFirstPositive) {
      add_tie(ties, n_zero);
      position += n_zero;
      zeros_placed = true;
    }
    const std::uint64_t i = position;
    const std::uint64_t j = position + count[v];
    twice_rank[v] = i + 1 + j;  // 1-based ranks i+1 .. j, mean (i + 1 + j) / 2
    add_tie(ties, count[v]);
    position = j;
  }
  if (!zeros_placed) add_tie(ties, n_zero);

  std::uint64_t* twice = s.twice_rank_sum.data();
  std::size_t* nz_type = s.nonzero_in_type.data();
  for (std::size_t e = 0; e < n; ++e) {
    const CellCode c = entries[e].code;
    twice[c] += twice_rank[entry_value[e]];
    ++nz_type[c];
  }
  return true;
}

// Sorts entries ascending by key. LSD radix sort over the key's 8 bytes,
// skipping the bytes on which all keys agree; insertion sort for short
// lists. Returns the buffer that holds the sorted entries (a or b).
Entry* sort_entries(Entry* a, Entry* b, std::size_t n) {
  if (n < 48) {
    for (std::size_t i = 1; i < n; ++i) {
      const Entry e = a[i];
      std::size_t k = i;
      while (k > 0 && a[k - 1].key > e.key) {
        a[k] = a[k - 1];
        --k;
      }
      a[k] = e;
    }
    return a;
  }
  std::size_t hist[8][256];
  std::memset(hist, 0, sizeof hist);
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint64_t k = a[i].key;
    for (int d = 0; d < 8; ++d) ++hist[d][(k >> (8 * d)) & 0xFF];
  }
  Entry* src = a;
  Entry* dst = b;
  for (int d = 0; d < 8; ++d) {
    std::size_t* h = hist[d];
    if (h[(src[0].key >> (8 * d)) & 0xFF] == n) continue;  // one value only
    std::size_t sum = 0;
    for (int v = 0; v < 256; ++v) {
      const std::size_t c = h[v];
      h[v] = sum;
      sum += c;
    }
    for (std::size_t i = 0; i < n; ++i) {
      const Entry e = src[i];
      dst[h[(e.key >> (8 * d)) & 0xFF]++] = e;
    }
    std::swap(src, dst);
  }
  return src;
}

struct FilterInput {
  const GeneStore* store;
  const CellTypes* types;
  const StringList* labels;
  double pval_threshold;
};

bool gene_is_over_expressed(const FilterInput& in, std::size_t gene,
                            Scratch& s) {
  const GeneStore& store = *in.store;
  const CellTypes& types = *in.types;
  const std::size_t n_cells = store.ncol;
  const std::size_t n_types = types.names.size();
  if (store.dense) {
    const double* values = store.values.get() + gene * n_cells;
    if (exceeds_exact_rank_sums(n_cells)) {
      // Too long for exact integer rank sums: the plain form. Such rows are
      // always copied dense, so the row is at hand in cell order.
      return is_over_expressed(values, n_cells, *in.labels, types.names,
                               in.pval_threshold);
    }
    if (s.entries.size() < n_cells) {
      s.entries.resize(n_cells);
      s.spare.resize(n_cells);
    }
  } else {
    const std::size_t nz = store.start[gene + 1] - store.start[gene];
    if (s.entries.size() < nz) {
      s.entries.resize(nz);
      s.spare.resize(nz);
    }
  }
  s.twice_rank_sum.assign(n_types, 0);
  s.nonzero_in_type.assign(n_types, 0);

  // Non-zero values with their types; negatives counted.
  Entry* entries = s.entries.data();
  std::size_t n_negative = 0;
  std::size_t n = 0;
  if (store.dense) {
    const double* values = store.values.get() + gene * n_cells;
    const CellCode* cell_code = types.code.data();
    for (std::size_t j = 0; j < n_cells; ++j) {
      const double v = values[j];
      if (v == 0.0) continue;
      n_negative += static_cast<std::size_t>(v < 0.0);
      entries[n++] = Entry{total_order_ukey(v), cell_code[j]};
    }
  } else {
    const double* values = store.values.get() + store.start[gene];
    const CellCode* codes = store.codes.get() + store.start[gene];
    n = store.start[gene + 1] - store.start[gene];
    for (std::size_t k = 0; k < n; ++k) {
      const double v = values[k];
      n_negative += static_cast<std::size_t>(v < 0.0);
      entries[k] = Entry{total_order_ukey(v), codes[k]};
    }
  }
  const std::size_t n_zero = n_cells - n;

  double ties = 0.0;
  // Try the distinct values first when a gene is long enough for it to pay;
  // a partial attempt leaves nothing behind but `ties` still at 0.0.
  const std::size_t limit = std::min<std::size_t>(n / 8, 1024);
  if (n < 256 || !rank_by_distinct_values(entries, n, n_zero, limit, s, ties)) {
    const Entry* sorted = sort_entries(entries, s.spare.data(), n);

    // Walk the runs in sorted order. Position p of the full sorted row is
    // the entry's index, shifted by the zero run for positive values.
    std::uint64_t* twice = s.twice_rank_sum.data();
    std::size_t* nz_type = s.nonzero_in_type.data();
    auto walk = [&](std::size_t from, std::size_t to, std::size_t shift) {
      std::size_t a = from;
      while (a < to) {
        std::size_t b = a + 1;
        while (b < to && sorted[b].key == sorted[a].key) ++b;
        // 1-based ranks i+1 .. j of the run, whose mean is (i + 1 + j) / 2.
        const std::uint64_t i = a + shift;
        const std::uint64_t j = b + shift;
        const std::uint64_t twice_rank = i + 1 + j;
        for (std::size_t k = a; k < b; ++k) {
          twice[sorted[k].code] += twice_rank;
          ++nz_type[sorted[k].code];
        }
        add_tie(ties, b - a);
        a = b;
      }
    };
    walk(0, n_negative, 0);
    add_tie(ties, n_zero);  // the zeros' run, between negatives and positives
    walk(n_negative, n, n_zero);
  }
  std::uint64_t* twice = s.twice_rank_sum.data();
  std::size_t* nz_type = s.nonzero_in_type.data();
  const std::uint64_t zero_twice_rank =
      2 * static_cast<std::uint64_t>(n_negative) + n_zero + 1;

  for (std::size_t t = 0; t < n_types; ++t) {
    const std::size_t n1 = types.size[t];
    const std::size_t n2 = n_cells - n1;
    if (n1 == 0 || n2 == 0) continue;
    const std::uint64_t zeros = n1 - nz_type[t];
    const std::uint64_t twice_r1 = twice[t] + zeros * zero_twice_rank;
    const double r1 = static_cast<double>(twice_r1) * 0.5;
    const double p = rank_sum_upper_tail(static_cast<double>(n1),
                                         static_cast<double>(n2), r1, ties);
    if (p < in.pval_threshold) return true;
  }
  return false;
}

}  // namespace

Fallible<StringList> tovi_wilcoxon_filter(const MatrixView& counts,
                                          StringList labels,
                                          StringList gene_names,
                                          double pval_threshold) {
  const std::size_t nrow = counts.nrow;
  const std::size_t ncol = counts.ncol;
  if (labels.size() != ncol) {
    return RoutineError{"length(labels) (" + count_text(labels.size()) +
                            ") must equal ncol(counts) (" + count_text(ncol) +
                            ")",
                        VARNELO_HERE};
  }
  if (gene_names.size() != nrow) {
    return RoutineError{"length(gene_names) (" +
                            count_text(gene_names.size()) +
                            ") must equal nrow(counts) (" + count_text(nrow) +
                            ")",
                        VARNELO_HERE};
  }
  if (nrow != 0 && counts.count / nrow != ncol) {
    throw Failure("internal error: matrix size does not match its dimensions",
                  VARNELO_HERE);
  }

  const CellTypes types = assign_cell_types(labels);

  // With fewer than two types no test has both a group and a rest; a
  // matrix with NA or NaN is refused all the same.
  if (nrow == 0 || types.names.size() < 2) {
    if (const auto nan = find_nan(counts)) return nan_error(*nan, VARNELO_HERE);
    return StringList();
  }

  const std::size_t n_threads =
      counts.count < kSerialElements ? 1 : pool_thread_count();
  GeneStore store;
  store.ncol = ncol;
  Listing listing = Listing::kTooDense;
  if (!exceeds_exact_rank_sums(ncol)) {
    ColumnLists lists;
    NanPosition nan{0, 0};
    listing = list_nonzeros(counts, lists, nan);
    if (listing == Listing::kFoundNan) return nan_error(nan, VARNELO_HERE);
    if (listing == Listing::kDone) {
      regroup_by_gene(lists, types, nrow, ncol, n_threads, store);
    }
  }  // a partial listing is released here, before a dense copy is made
  if (listing == Listing::kTooDense) {
    if (const auto nan = copy_dense(counts, store)) return nan_error(*nan, VARNELO_HERE);
  }

  const FilterInput input{&store, &types, &labels, pval_threshold};
  const std::size_t n_chunks = (nrow + kGenesPerChunk - 1) / kGenesPerChunk;
  std::vector<Scratch> scratch(std::min(n_threads, n_chunks));
  std::vector<unsigned char> keep(nrow, 0);
  for_each_chunk(n_chunks, scratch.size(),
                 [&](std::size_t chunk, std::size_t worker) {
                   Scratch& s = scratch[worker];
                   const std::size_t first = chunk * kGenesPerChunk;
                   const std::size_t last =
                       std::min(first + kGenesPerChunk, nrow);
                   for (std::size_t i = first; i < last; ++i) {
                     keep[i] = gene_is_over_expressed(input, i, s) ? 1 : 0;
                   }
                 });
  store = GeneStore();  // release the copy before the result grows

  gene_names.keep_if([&keep](std::size_t i) { return keep[i] != 0; });
  return gene_names;
}

}  // namespace varnelo
