// The copy of the counts out of R's memory (see counts_copy.hpp).
//
// Single-cell matrices are mostly zeros, so the copy keeps, gene after gene,
// only the non-zero values, each with the type code of its cell (12 bytes a
// non-zero); the test counts the zeros. It is made in two steps:
//   1. on R's thread, one pass over R's memory in its own (column) order
//      lists each column's non-zeros with their rows, in blocks, and counts
//      them per gene and per column range (list_nonzeros);
//   2. on the pool, the column ranges regroup their entries by gene, each
//      range writing to slots fixed by the counts, so the layout does not
//      depend on the number of threads (regroup_by_gene).
// Both forms exist during step 2, 24 bytes a non-zero: at most one copy of
// the matrix (8 bytes a value) while at most one value in three is not
// zero. A denser matrix is copied whole instead, gene after gene
// (copy_dense), and the test finds its zeros.
//
// Both copies note whether they met an NA/NaN while they read (NA_real_ is
// a NaN too); find_nan alone says where.
#include "filters/counts_copy.hpp"

#include <algorithm>
#include <utility>

#include "common/parallel.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace varnelo {
namespace {

constexpr const char* kPurpose = "the copy of counts";

// Step 1's result: the non-zeros of each column, and their counts.
struct ColumnLists {
  struct Block {
    LargeBuffer<double> values;
    LargeBuffer<std::uint32_t> rows;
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

// A block holds a million entries (12 MB), or the most the listing can hold
// if that is less, or one column if that is more.
constexpr std::size_t kBlockEntries = std::size_t{1} << 20;

enum class Listing { kDone, kFoundNan, kTooDense };

// Writes the rows of a column's non-zeros (and of its NaNs) to `hit`, in
// order, and returns their number; sets any_nan when the column holds a NaN.
// No branch depends on the data: about nine values in ten are zeros, and a
// branch on them would be mispredicted often. With SSE2 (every x86-64
// processor) two values are compared at once, which brings this loop to the
// speed of reading the column.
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

Listing list_nonzeros(const MatrixView& counts, ColumnLists& lists) {
  const std::size_t nrow = counts.nrow;
  const std::size_t ncol = counts.ncol;
  const std::size_t limit = counts.count / 3;
  lists.n_ranges = column_ranges(nrow, ncol);
  resize_or_fail(lists.range_count, lists.n_ranges * nrow, kPurpose);
  resize_or_fail(lists.block_of, ncol, kPurpose);
  resize_or_fail(lists.begin, ncol, kPurpose);
  resize_or_fail(lists.end, ncol, kPurpose);
  std::vector<std::uint32_t> hits;
  resize_or_fail(hits, nrow + 1, kPurpose);
  std::uint32_t* hit = hits.data();

  for (std::size_t k = 0; k < lists.n_ranges; ++k) {
    std::uint32_t* count = lists.range_count.data() + k * nrow;
    const std::size_t last = range_begin(k + 1, lists.n_ranges, ncol);
    for (std::size_t j = range_begin(k, lists.n_ranges, ncol); j < last; ++j) {
      const double* col = counts.data + j * nrow;
      bool any_nan = false;
      const std::size_t n_hits = list_column(col, nrow, hit, any_nan);
      if (any_nan) return Listing::kFoundNan;
      lists.total += n_hits;
      if (lists.total > limit) return Listing::kTooDense;

      if (lists.blocks.empty() ||
          lists.blocks.back().size + n_hits > lists.blocks.back().capacity) {
        ColumnLists::Block block;
        block.capacity = std::max(std::min(kBlockEntries, limit), nrow);
        block.values = LargeBuffer<double>(block.capacity, kPurpose);
        block.rows = LargeBuffer<std::uint32_t>(block.capacity, kPurpose);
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

void regroup_by_gene(ColumnLists& lists, const std::vector<CellCode>& cell_code,
                     std::size_t nrow, std::size_t ncol, std::size_t n_threads,
                     GeneStore& store) {
  const std::size_t n_ranges = lists.n_ranges;
  // Slots: genes one after the other; within a gene, the column ranges in
  // order, so each gene's entries end up in cell order.
  store.dense = false;
  resize_or_fail(store.start, nrow + 1, kPurpose);
  std::vector<std::size_t> slot;
  resize_or_fail(slot, n_ranges * nrow, kPurpose);
  std::size_t next = 0;
  for (std::size_t i = 0; i < nrow; ++i) {
    store.start[i] = next;
    for (std::size_t k = 0; k < n_ranges; ++k) {
      slot[k * nrow + i] = next;
      next += lists.range_count[k * nrow + i];
    }
  }
  store.start[nrow] = next;
  store.values = LargeBuffer<double>(next, kPurpose);
  store.codes = LargeBuffer<CellCode>(next, kPurpose);

  double* values = store.values.get();
  CellCode* codes = store.codes.get();
  const CellCode* code_of = cell_code.data();
  for_each_chunk(n_ranges, n_threads, [&](std::size_t k, std::size_t) {
    std::size_t* at = slot.data() + k * nrow;
    const std::size_t last = range_begin(k + 1, n_ranges, ncol);
    for (std::size_t j = range_begin(k, n_ranges, ncol); j < last; ++j) {
      const ColumnLists::Block& block = lists.blocks[lists.block_of[j]];
      const double* from_values = block.values.get();
      const std::uint32_t* from_rows = block.rows.get();
      const CellCode c = code_of[j];
      for (std::size_t p = lists.begin[j]; p < lists.end[j]; ++p) {
        const std::size_t to = at[from_rows[p]]++;
        values[to] = from_values[p];
        codes[to] = c;
      }
    }
  });
}

// Genes copied together by copy_dense: for each column the copy reads this
// many of their values and writes to as many rows, few enough that the open
// cache lines of the destinations stay in the core's caches.
constexpr std::size_t kCopyBlock = 256;

// The whole matrix, gene after gene. False when it holds an NA/NaN.
bool copy_dense(const MatrixView& counts, GeneStore& store) {
  const std::size_t nrow = counts.nrow;
  const std::size_t ncol = counts.ncol;
  store.dense = true;
  store.values = LargeBuffer<double>(nrow * ncol, kPurpose);
  double* dv = store.values.get();
  bool any_nan = false;
  for (std::size_t b = 0; b < nrow; b += kCopyBlock) {
    const std::size_t m = std::min(kCopyBlock, nrow - b);
    for (std::size_t j = 0; j < ncol; ++j) {
      const double* col = counts.data + j * nrow + b;
      for (std::size_t r = 0; r < m; ++r) {
        const double v = col[r];
        dv[(b + r) * ncol + j] = v;
        any_nan |= (v != v);
      }
    }
  }
  return !any_nan;
}

}  // namespace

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

bool copy_counts(const MatrixView& counts, const std::vector<CellCode>& cell_code,
                 bool sparse_allowed, std::size_t n_threads, GeneStore& store) {
  store = GeneStore();
  store.ncol = counts.ncol;
  bool clean = true;
  Listing listing = Listing::kTooDense;
  if (sparse_allowed) {
    ColumnLists lists;
    listing = list_nonzeros(counts, lists);
    if (listing == Listing::kDone) {
      regroup_by_gene(lists, cell_code, counts.nrow, counts.ncol, n_threads, store);
    }
  }  // the listing is released here, before a dense copy is made
  if (listing == Listing::kFoundNan) clean = false;
  if (listing == Listing::kTooDense) clean = copy_dense(counts, store);
  if (!clean) store = GeneStore();
  return clean;
}

}  // namespace varnelo
