// Shuffles of cell labels (stats/shuffles.hpp): the draws, the means of a
// batch of shuffles in one pass over the non-zeros, and the table's counts.
#include "filters/fp_contract.h"

#include "stats/shuffles.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <string>

#include "common/failure.hpp"
#include "common/large_alloc.hpp"
#include "common/parallel.hpp"
#include "stats/two_group_sums.hpp"

#if defined(__GNUC__) && defined(__x86_64__)
#include <immintrin.h>
#endif

namespace varnelo {
namespace shuffles {
namespace {

// ---- the generator ------------------------------------------------------

// SplitMix64's output function.
inline std::uint64_t mix(std::uint64_t z) noexcept {
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

inline std::uint64_t rotl(std::uint64_t x, int k) noexcept { return (x << k) | (x >> (64 - k)); }

// xoshiro256**, its state four outputs of SplitMix64 started at `start`.
class Generator {
 public:
  explicit Generator(std::uint64_t start) noexcept {
    for (std::uint64_t& word : s_) {
      start += 0x9e3779b97f4a7c15ULL;
      word = mix(start);
    }
  }

  std::uint64_t next() noexcept {
    const std::uint64_t result = rotl(s_[1] * 5, 7) * 9;
    const std::uint64_t t = s_[1] << 17;
    s_[2] ^= s_[0];
    s_[3] ^= s_[1];
    s_[1] ^= s_[2];
    s_[0] ^= s_[3];
    s_[2] ^= t;
    s_[3] = rotl(s_[3], 45);
    return result;
  }

  // Uniform in [0, range), range >= 1: Lemire's multiply with rejection,
  // from the upper 32 bits of an output.
  std::uint32_t below(std::uint32_t range) noexcept {
    std::uint64_t m = static_cast<std::uint64_t>(next() >> 32) * range;
    auto low = static_cast<std::uint32_t>(m);
    if (low < range) {
      const std::uint32_t threshold = (0u - range) % range;
      while (low < threshold) {
        m = static_cast<std::uint64_t>(next() >> 32) * range;
        low = static_cast<std::uint32_t>(m);
      }
    }
    return static_cast<std::uint32_t>(m >> 32);
  }

 private:
  std::uint64_t s_[4] = {};
};

template <typename Code>
void fisher_yates(Code* a, std::size_t n, Generator& gen) noexcept {
  for (std::size_t i = n; i > 1; --i) {
    const std::uint32_t j = gen.below(static_cast<std::uint32_t>(i));
    std::swap(a[i - 1], a[j]);
  }
}

// ---- the means ----------------------------------------------------------

// Cells of a tile: the codes of a tile of cells for every shuffle of the
// batch stay in the core's cache while every gene of a chunk adds its
// values from them.
constexpr std::size_t kTileBytes = std::size_t{256} << 10;
// Genes given to a thread at a time.
constexpr std::size_t kChunkGenes = 8;

[[noreturn]] void bad_cells(std::size_t gene) {
  throw Failure("the cells of gene " + std::to_string(gene + 1) +
                    " of the shuffled genes are out of range or not ascending",
                VARNELO_HERE);
}

// sums -> means for `count` shuffles of genes [g0, g1), with `codes`
// (cells x count, the groups of each cell in each shuffle).
template <typename Code>
void add_means(const GeneMajor& genes, const Code* codes, std::size_t n_cells, std::size_t count,
               std::size_t n_groups, const std::vector<std::size_t>& sizes, std::size_t n_threads,
               double* means) {
  const std::size_t per_gene = count * n_groups;
  const std::size_t n_chunks = (genes.n_genes + kChunkGenes - 1) / kChunkGenes;
  const std::size_t tile =
      std::max<std::size_t>(1024, kTileBytes / std::max<std::size_t>(1, count * sizeof(Code)));
  for_each_chunk(n_chunks, n_threads, [&](std::size_t chunk, std::size_t) {
    const std::size_t g0 = chunk * kChunkGenes;
    const std::size_t g1 = std::min(genes.n_genes, g0 + kChunkGenes);
    std::size_t cursor[kChunkGenes];
    long long last_cell[kChunkGenes];
    for (std::size_t g = g0; g < g1; ++g) {
      cursor[g - g0] = genes.start[g];
      last_cell[g - g0] = -1;
      std::fill(means + g * per_gene, means + (g + 1) * per_gene, 0.0);
    }
    for (std::size_t begin = 0; begin < n_cells; begin += tile) {
      const auto end_cell = static_cast<long long>(std::min(n_cells, begin + tile));
      for (std::size_t g = g0; g < g1; ++g) {
        std::size_t pos = cursor[g - g0];
        const std::size_t end = genes.start[g + 1];
        long long last = last_cell[g - g0];
        double* acc = means + g * per_gene;
        for (; pos < end; ++pos) {
          const long long c = genes.cell[pos];
          if (c >= end_cell) break;
          if (c <= last) bad_cells(g);
          last = c;
          const double v = genes.value[pos];
          const Code* code = codes + static_cast<std::size_t>(c) * count;
          for (std::size_t b = 0; b < count; ++b) acc[b * n_groups + code[b]] += v;
        }
        cursor[g - g0] = pos;
        last_cell[g - g0] = last;
      }
    }
    for (std::size_t g = g0; g < g1; ++g) {
      if (cursor[g - g0] != genes.start[g + 1]) bad_cells(g);
      double* acc = means + g * per_gene;
      for (std::size_t b = 0; b < count; ++b) {
        for (std::size_t t = 0; t < n_groups; ++t) {
          acc[b * n_groups + t] /= static_cast<double>(sizes[t]);
        }
      }
    }
  });
}

// The codes of shuffles [first, first + count), cells x count. A batch's
// buffers are a few MB (the batches are sized for that); they come from the
// C heap, which hands the same memory to the next batch, not from fresh
// mappings whose pages would be faulted in anew at every call (several ms
// per MB here).
template <typename Code>
std::vector<Code> draw_codes(const Shuffler& shuffler, std::uint64_t first, std::size_t count,
                             std::size_t n_threads) {
  const std::size_t n = shuffler.n_cells();
  std::vector<Code> codes;
  resize_or_fail(codes, n * count, "the shuffled labels");
  if (count == 1) {
    std::vector<Code> scratch;
    resize_or_fail(scratch, n, "a shuffle's scratch");
    shuffler.draw<Code>(first, codes.data(), scratch.data());
    return codes;
  }
  // Each shuffle drawn on its own (a thread each), then laid out cell by
  // cell: the draws never share a cache line.
  std::vector<Code> drawn;
  resize_or_fail(drawn, n * count, "the shuffled labels");
  std::vector<std::vector<Code>> scratch(std::min(n_threads, count));
  for_each_chunk(count, n_threads, [&](std::size_t b, std::size_t worker) {
    if (scratch[worker].empty()) resize_or_fail(scratch[worker], n, "a shuffle's scratch");
    shuffler.draw<Code>(first + b, drawn.data() + b * n, scratch[worker].data());
  });
  constexpr std::size_t kCells = 4096;
  for_each_chunk((n + kCells - 1) / kCells, n_threads, [&](std::size_t chunk, std::size_t) {
    const std::size_t c1 = std::min(n, (chunk + 1) * kCells);
    for (std::size_t c = chunk * kCells; c < c1; ++c) {
      Code* out = codes.data() + c * count;
      for (std::size_t b = 0; b < count; ++b) out[b] = drawn[b * n + c];
    }
  });
  return codes;
}

// ---- the general pass in blocks of shuffles --------------------------------
//
// The shuffles of a batch go in blocks of kLanes. A gene's sums of a block
// lie group-major, lane after lane (the sum of group t in lane l at t *
// kLanes + l), and for each block each cell holds those places of its
// groups in the block's shuffles (`Slot`, the narrowest unsigned type that
// holds n_groups * kLanes): a non-zero adds its value to sums[slot[l]] for
// each lane l, one load of its place and one add per shuffle. Each sum
// still adds the values of its group's cells in cell order from 0, as
// add_means() does, so the means are the same bit for bit. Below kLanes / 2 shuffles
// a batch goes to add_means(): a block would add mostly unused lanes.
constexpr std::size_t kLanes = 16;

// A buffer of n values left unset, from the C heap (which hands the memory
// of one batch to the next), that fails cleanly.
template <typename T>
class UnsetBuffer {
 public:
  UnsetBuffer(std::size_t n, const char* purpose) {
    if (n > std::numeric_limits<std::size_t>::max() / sizeof(T)) {
      throw_out_of_memory(std::numeric_limits<std::size_t>::max(), purpose);
    }
    data_.reset(new (std::nothrow) T[n]);
    if (n != 0 && data_ == nullptr) throw_out_of_memory(n * sizeof(T), purpose);
  }
  T* data() noexcept { return data_.get(); }
  const T* data() const noexcept { return data_.get(); }
  void release() noexcept { data_.reset(); }

 private:
  std::unique_ptr<T[]> data_;
};

template <typename Code, typename Slot>
void blocked_means(const GeneMajor& genes, const Labels& labels, const Shuffler& shuffler,
                   std::uint64_t first, std::size_t count, std::size_t n_threads,
                   double* means) {
  const std::size_t n = shuffler.n_cells();
  const std::size_t n_groups = labels.n_groups;
  const std::size_t n_blocks = (count + kLanes - 1) / kLanes;
  // Each shuffle drawn on its own (a thread each), then its groups written
  // as places, block by block and cell by cell. The two buffers are left
  // unset until written: at a million cells and 16 shuffles they hold 16 MB
  // each, and setting them first would cost a pass of its own per batch.
  UnsetBuffer<Code> drawn(n * count, "the shuffled labels");
  std::vector<std::vector<Code>> scratch(std::max<std::size_t>(1, std::min(n_threads, count)));
  for_each_chunk(count, n_threads, [&](std::size_t b, std::size_t worker) {
    if (scratch[worker].empty()) resize_or_fail(scratch[worker], n, "a shuffle's scratch");
    shuffler.draw<Code>(first + b, drawn.data() + b * n, scratch[worker].data());
  });
  UnsetBuffer<Slot> slots(n_blocks * n * kLanes, "the shuffled labels");
  constexpr std::size_t kCells = 4096;
  const std::size_t n_cell_chunks = (n + kCells - 1) / kCells;
  for_each_chunk(n_blocks * n_cell_chunks, n_threads, [&](std::size_t task, std::size_t) {
    const std::size_t block = task / n_cell_chunks;
    const std::size_t c0 = (task % n_cell_chunks) * kCells;
    const std::size_t c1 = std::min(n, c0 + kCells);
    const std::size_t b0 = block * kLanes;
    const std::size_t lanes = std::min(kLanes, count - b0);
    Slot* __restrict out = slots.data() + block * n * kLanes;
    for (std::size_t lane = 0; lane < kLanes; ++lane) {
      if (lane >= lanes) {  // past the batch: group 0, never read
        for (std::size_t c = c0; c < c1; ++c) out[c * kLanes + lane] = static_cast<Slot>(lane);
        continue;
      }
      const Code* __restrict in = drawn.data() + (b0 + lane) * n;
      for (std::size_t c = c0; c < c1; ++c) {
        out[c * kLanes + lane] = static_cast<Slot>(static_cast<std::size_t>(in[c]) * kLanes + lane);
      }
    }
  });
  drawn.release();

  const std::vector<std::size_t> sizes = group_sizes(labels);
  const std::size_t per_gene = count * n_groups;
  const std::size_t width = n_groups * kLanes;  // a gene's sums of one block
  const std::size_t tile = std::max<std::size_t>(1024, kTileBytes / (kLanes * sizeof(Slot)));
  const std::size_t n_chunks = (genes.n_genes + kChunkGenes - 1) / kChunkGenes;
  std::vector<std::vector<double>> room(std::max<std::size_t>(1, n_threads));
  for_each_chunk(n_chunks * n_blocks, n_threads, [&](std::size_t task, std::size_t worker) {
    const std::size_t chunk = task / n_blocks;
    const std::size_t block = task % n_blocks;
    const std::size_t g0 = chunk * kChunkGenes;
    const std::size_t g1 = std::min(genes.n_genes, g0 + kChunkGenes);
    std::vector<double>& sums = room[worker];
    if (sums.empty()) resize_or_fail(sums, kChunkGenes * width, "the sums of a block");
    std::fill(sums.begin(), sums.begin() + static_cast<std::ptrdiff_t>((g1 - g0) * width), 0.0);
    const Slot* block_slots = slots.data() + block * n * kLanes;
    const int* cells = genes.cell;
    const double* values = genes.value;
    std::size_t cursor[kChunkGenes];
    long long last_cell[kChunkGenes];
    for (std::size_t g = g0; g < g1; ++g) {
      cursor[g - g0] = genes.start[g];
      last_cell[g - g0] = -1;
    }
    for (std::size_t begin = 0; begin < n; begin += tile) {
      const auto end_cell = static_cast<long long>(std::min(n, begin + tile));
      // Two genes side by side: their sums lie apart, so the adds of one
      // never wait on the other's stores.
      auto add = [&](std::size_t g, std::size_t& pos, long long& last, double* __restrict acc) {
        const long long c = cells[pos];
        if (c <= last) bad_cells(g);
        last = c;
        const double v = values[pos];
        const Slot* __restrict slot = block_slots + static_cast<std::size_t>(c) * kLanes;
#pragma GCC unroll 16
        for (std::size_t lane = 0; lane < kLanes; ++lane) acc[slot[lane]] += v;
        ++pos;
      };
      std::size_t g = g0;
      for (; g + 1 < g1; g += 2) {
        std::size_t p0 = cursor[g - g0];
        std::size_t p1 = cursor[g + 1 - g0];
        const std::size_t e0 = genes.start[g + 1];
        const std::size_t e1 = genes.start[g + 2];
        long long l0 = last_cell[g - g0];
        long long l1 = last_cell[g + 1 - g0];
        double* __restrict a0 = sums.data() + (g - g0) * width;
        double* __restrict a1 = a0 + width;
        while (p0 < e0 && p1 < e1 && cells[p0] < end_cell && cells[p1] < end_cell) {
          add(g, p0, l0, a0);
          add(g + 1, p1, l1, a1);
        }
        while (p0 < e0 && cells[p0] < end_cell) add(g, p0, l0, a0);
        while (p1 < e1 && cells[p1] < end_cell) add(g + 1, p1, l1, a1);
        cursor[g - g0] = p0;
        cursor[g + 1 - g0] = p1;
        last_cell[g - g0] = l0;
        last_cell[g + 1 - g0] = l1;
      }
      for (; g < g1; ++g) {
        std::size_t pos = cursor[g - g0];
        const std::size_t end = genes.start[g + 1];
        long long last = last_cell[g - g0];
        double* __restrict acc = sums.data() + (g - g0) * width;
        while (pos < end && cells[pos] < end_cell) add(g, pos, last, acc);
        cursor[g - g0] = pos;
        last_cell[g - g0] = last;
      }
    }
    const std::size_t b0 = block * kLanes;
    const std::size_t lanes = std::min(kLanes, count - b0);
    for (std::size_t g = g0; g < g1; ++g) {
      if (cursor[g - g0] != genes.start[g + 1]) bad_cells(g);
      const double* acc = sums.data() + (g - g0) * width;
      double* out = means + g * per_gene;
      for (std::size_t lane = 0; lane < lanes; ++lane) {
        for (std::size_t t = 0; t < n_groups; ++t) {
          out[(b0 + lane) * n_groups + t] = acc[t * kLanes + lane] / static_cast<double>(sizes[t]);
        }
      }
    }
  });
}

// ---- two groups per stratum ------------------------------------------------
//
// When every stratum holds the cells of at most two groups and every group
// lies in one stratum (two conditions shuffled within each cell type), a
// cell's stratum never moves: a shuffle only decides which of its
// stratum's two groups the cell joins, one bit per cell and shuffle. A
// batch then sorts each gene's non-zeros by stratum (cell order kept within
// each), and for each stratum and block of shuffles keeps the sums of both
// groups of every shuffle of the block in vector registers while the
// stratum's non-zeros add their values, each to the sum of the group its
// cell is in under that shuffle: the same values, added in the same (cell)
// order from 0 as add_means() adds them, so the means are the same bit for
// bit. Where a version adds +0.0 to the other group's sum instead of
// leaving it, nothing changes either: a sum that starts at +0.0 and adds
// non-zero values is never -0.0, and adding +0.0 to anything else leaves it.

// Each stratum's two groups, the lower code first (-1: none).
struct StratumPairs {
  std::vector<int> first;
  std::vector<int> second;
};

bool stratum_pairs(const Labels& labels, StratumPairs& out) {
  if (labels.stratum == nullptr) return false;
  out.first.assign(labels.n_strata, -1);
  out.second.assign(labels.n_strata, -1);
  std::vector<int> home(labels.n_groups, -1);
  for (std::size_t c = 0; c < labels.n_cells; ++c) {
    const int g = labels.group[c];
    const int s = labels.stratum[c];
    int& h = home[static_cast<std::size_t>(g)];
    if (h == s) continue;
    if (h != -1) return false;
    h = s;
    int& a = out.first[static_cast<std::size_t>(s)];
    int& b = out.second[static_cast<std::size_t>(s)];
    if (a == -1) {
      a = g;
    } else if (b == -1) {
      b = g;
    } else {
      return false;
    }
  }
  for (std::size_t s = 0; s < labels.n_strata; ++s) {
    if (out.second[s] != -1 && out.second[s] < out.first[s]) std::swap(out.first[s], out.second[s]);
  }
  return true;
}

// The non-zeros of one stratum of one gene (cells ascending) and the bits of
// a batch: `bits` holds `stride` bytes per cell, bit i of byte j set where
// the cell is in its stratum's second group under shuffle 8 * j + i.
struct PairInput {
  const int* cell = nullptr;
  const double* value = nullptr;
  std::size_t n = 0;
  const std::uint8_t* bits = nullptr;
  std::size_t stride = 0;
};

// Sums of shuffles 8 * j0 to 8 * (j0 + n_bytes) - 1 into first[0, 8 *
// n_bytes) and second[0, 8 * n_bytes) (the two groups), from 0.
using PairBlock = void (*)(const PairInput& in, std::size_t j0, std::size_t n_bytes,
                           double* first, double* second);

#if defined(__GNUC__) && defined(__x86_64__)
#define VARNELO_PAIR_VECTORS 1

// Up to 64 shuffles at a time in 16 registers of 8 lanes; a masked add leaves the
// lanes of the other group as they are.
template <int NB>
__attribute__((target("avx512f"))) void pair_block_avx512_n(const PairInput& in, std::size_t j0,
                                                           double* first, double* second) {
  __m512d lo[NB];
  __m512d hi[NB];
#pragma GCC unroll 8
  for (int i = 0; i < NB; ++i) {
    lo[i] = _mm512_setzero_pd();
    hi[i] = _mm512_setzero_pd();
  }
  for (std::size_t k = 0; k < in.n; ++k) {
    const __m512d v = _mm512_set1_pd(in.value[k]);
    const std::uint8_t* m = in.bits + static_cast<std::size_t>(in.cell[k]) * in.stride + j0;
#pragma GCC unroll 8
    for (int i = 0; i < NB; ++i) {
      const auto bits = static_cast<__mmask8>(m[i]);
      hi[i] = _mm512_mask_add_pd(hi[i], bits, hi[i], v);
      lo[i] = _mm512_mask_add_pd(lo[i], static_cast<__mmask8>(~bits), lo[i], v);
    }
  }
#pragma GCC unroll 8
  for (int i = 0; i < NB; ++i) {
    _mm512_storeu_pd(first + 8 * static_cast<std::size_t>(i), lo[i]);
    _mm512_storeu_pd(second + 8 * static_cast<std::size_t>(i), hi[i]);
  }
}

__attribute__((target("avx512f"))) void pair_block_avx512(const PairInput& in, std::size_t j0,
                                                         std::size_t n_bytes, double* first,
                                                         double* second) {
  for (std::size_t j = 0; j < n_bytes;) {
    const std::size_t left = n_bytes - j;
    double* f = first + 8 * j;
    double* s = second + 8 * j;
    switch (left >= 8 ? 8 : left) {
      case 8: pair_block_avx512_n<8>(in, j0 + j, f, s); j += 8; break;
      case 7: pair_block_avx512_n<7>(in, j0 + j, f, s); j += 7; break;
      case 6: pair_block_avx512_n<6>(in, j0 + j, f, s); j += 6; break;
      case 5: pair_block_avx512_n<5>(in, j0 + j, f, s); j += 5; break;
      case 4: pair_block_avx512_n<4>(in, j0 + j, f, s); j += 4; break;
      case 3: pair_block_avx512_n<3>(in, j0 + j, f, s); j += 3; break;
      case 2: pair_block_avx512_n<2>(in, j0 + j, f, s); j += 2; break;
      default: pair_block_avx512_n<1>(in, j0 + j, f, s); j += 1; break;
    }
  }
}

// 16 shuffles at a time in 8 registers of 4 lanes (stats/two_group_sums.hpp).
__attribute__((target("avx2"))) void pair_block_avx2(const PairInput& in, std::size_t j0,
                                                     std::size_t n_bytes, double* first,
                                                     double* second) {
  two_group_sums_avx2(in.cell, in.value, in.n, in.bits, in.stride, j0, n_bytes, first, second);
}
#endif

// The version of the sums for `kernel` that this processor runs (all give
// the same sums), or null: the general pass (add_means()) then does the
// work. Called on R's thread.
PairBlock pair_block_version(Kernel kernel) {
#if defined(VARNELO_PAIR_VECTORS)
  if (kernel == Kernel::general) return nullptr;
  __builtin_cpu_init();
  if (kernel == Kernel::widest && __builtin_cpu_supports("avx512f")) return &pair_block_avx512;
  if (__builtin_cpu_supports("avx2")) return &pair_block_avx2;
#else
  (void)kernel;
#endif
  return nullptr;
}

// The bits of shuffles [first, first + count): `stride` bytes per cell,
// cell after cell (the bits past count are 0).
template <typename Code>
std::vector<std::uint8_t> draw_pair_bits(const Shuffler& shuffler, const Labels& labels,
                                         const StratumPairs& pairs, std::uint64_t first,
                                         std::size_t count, std::size_t stride,
                                         std::size_t n_threads) {
  const std::size_t n = shuffler.n_cells();
  std::vector<Code> drawn;
  resize_or_fail(drawn, n * count, "the shuffled labels");
  std::vector<std::vector<Code>> scratch(std::max<std::size_t>(1, n_threads));
  for_each_chunk(count, n_threads, [&](std::size_t b, std::size_t worker) {
    if (scratch[worker].size() < n) resize_or_fail(scratch[worker], n, "a shuffle's scratch");
    shuffler.draw<Code>(first + b, drawn.data() + b * n, scratch[worker].data());
  });
  std::vector<std::uint8_t> bits;
  resize_or_fail(bits, n * stride, "the shuffled labels");
  constexpr std::size_t kCells = 4096;
  for_each_chunk((n + kCells - 1) / kCells, n_threads, [&](std::size_t chunk, std::size_t) {
    const std::size_t c1 = std::min(n, (chunk + 1) * kCells);
    for (std::size_t c = chunk * kCells; c < c1; ++c) {
      const int second = pairs.second[static_cast<std::size_t>(labels.stratum[c])];
      std::uint8_t* out = bits.data() + c * stride;
      for (std::size_t j = 0; j < stride; ++j) {
        unsigned byte = 0;
        for (std::size_t i = 0; i < 8 && 8 * j + i < count; ++i) {
          if (static_cast<int>(drawn[(8 * j + i) * n + c]) == second) byte |= 1u << i;
        }
        out[j] = static_cast<std::uint8_t>(byte);
      }
    }
  });
  return bits;
}

// A worker's room for one gene: its non-zeros sorted by stratum and the
// sums of one stratum.
struct PairScratch {
  std::vector<int> cell;
  std::vector<double> value;
  std::vector<std::size_t> at;
  std::vector<double> sums;
};

// The means of a batch with two groups per stratum (see above), laid out
// as add_means() writes them.
template <typename Code>
void pair_means(const GeneMajor& genes, const Labels& labels, const StratumPairs& pairs,
                PairBlock block, const Shuffler& shuffler, std::uint64_t first,
                std::size_t count, std::size_t n_threads, double* means) {
  const std::size_t stride = (count + 7) / 8;
  const std::size_t width = 8 * stride;
  const std::vector<std::uint8_t> bits =
      draw_pair_bits<Code>(shuffler, labels, pairs, first, count, stride, n_threads);
  const std::vector<std::size_t> sizes = group_sizes(labels);
  const std::size_t n_groups = labels.n_groups;
  const std::size_t n_strata = labels.n_strata;
  const auto n_cells = static_cast<long long>(labels.n_cells);
  std::vector<PairScratch> scratch(std::max<std::size_t>(1, n_threads));
  for_each_chunk(genes.n_genes, n_threads, [&](std::size_t g, std::size_t worker) {
    PairScratch& w = scratch[worker];
    const std::size_t p0 = genes.start[g];
    const std::size_t nnz = genes.start[g + 1] - p0;
    if (w.cell.size() < nnz) {
      resize_or_fail(w.cell, nnz, "a gene's sorted cells");
      resize_or_fail(w.value, nnz, "a gene's sorted values");
    }
    if (w.sums.empty()) {
      resize_or_fail(w.sums, 2 * width, "the sums of a stratum");
      w.at.resize(n_strata + 1);
    }
    // Counting sort by stratum, cell order kept; the cells checked.
    std::fill(w.at.begin(), w.at.end(), 0);
    long long last = -1;
    for (std::size_t p = p0; p < p0 + nnz; ++p) {
      const long long c = genes.cell[p];
      if (c <= last || c >= n_cells) bad_cells(g);
      last = c;
      ++w.at[static_cast<std::size_t>(labels.stratum[c]) + 1];
    }
    for (std::size_t s = 0; s < n_strata; ++s) w.at[s + 1] += w.at[s];
    for (std::size_t p = p0; p < p0 + nnz; ++p) {
      const int c = genes.cell[p];
      const std::size_t q = w.at[static_cast<std::size_t>(labels.stratum[c])]++;
      w.cell[q] = c;
      w.value[q] = genes.value[p];
    }
    // w.at[s] is now the end of stratum s.
    double* out = means + g * count * n_groups;
    std::fill(out, out + count * n_groups, 0.0);
    for (std::size_t s = 0; s < n_strata; ++s) {
      const std::size_t q0 = s == 0 ? 0 : w.at[s - 1];
      const std::size_t q1 = w.at[s];
      if (q1 == q0) continue;
      const PairInput in{w.cell.data() + q0, w.value.data() + q0, q1 - q0, bits.data(), stride};
      double* f = w.sums.data();
      double* sec = f + width;
      block(in, 0, stride, f, sec);
      const int groups[2] = {pairs.first[s], pairs.second[s]};
      const double* sums[2] = {f, sec};
      for (int k = 0; k < 2; ++k) {
        if (groups[k] < 0) continue;
        const auto t = static_cast<std::size_t>(groups[k]);
        for (std::size_t b = 0; b < count; ++b) out[b * n_groups + t] = sums[k][b];
      }
    }
    for (std::size_t b = 0; b < count; ++b) {
      for (std::size_t t = 0; t < n_groups; ++t) {
        out[b * n_groups + t] /= static_cast<double>(sizes[t]);
      }
    }
  });
}

template <typename Code>
void batch_means(const GeneMajor& genes, const Labels& labels, const Shuffler& shuffler,
                 std::uint64_t first, std::size_t count, std::size_t n_threads, Kernel kernel,
                 double* means) {
  StratumPairs pairs;
  const PairBlock block = pair_block_version(kernel);
  if (block != nullptr && stratum_pairs(labels, pairs)) {
    pair_means<Code>(genes, labels, pairs, block, shuffler, first, count, n_threads, means);
    return;
  }
  // A block's sums of a gene take 8 * kLanes bytes per group: up to 4,096
  // groups (512 KB) in blocks, more through add_means().
  const std::size_t widest = labels.n_groups * kLanes;
  if (count >= kLanes / 2 && widest <= 65536) {
    if (widest <= 256) {
      blocked_means<Code, std::uint8_t>(genes, labels, shuffler, first, count, n_threads, means);
    } else {
      blocked_means<Code, std::uint16_t>(genes, labels, shuffler, first, count, n_threads, means);
    }
    return;
  }
  const std::vector<Code> codes = draw_codes<Code>(shuffler, first, count, n_threads);
  add_means<Code>(genes, codes.data(), labels.n_cells, count, labels.n_groups, group_sizes(labels),
                  n_threads, means);
}

template <typename Code>
void identity_means(const GeneMajor& genes, const Labels& labels, std::size_t n_threads,
                    double* means) {
  LargeBuffer<Code> codes(labels.n_cells, "the labels");
  for (std::size_t c = 0; c < labels.n_cells; ++c) codes[c] = static_cast<Code>(labels.group[c]);
  add_means<Code>(genes, codes.get(), labels.n_cells, 1, labels.n_groups, group_sizes(labels),
                  n_threads, means);
}

// The code type by the number of groups: the narrowest that holds them.
template <typename F>
void with_code_type(std::size_t n_groups, F&& f) {
  if (n_groups <= 256) {
    f(std::uint8_t{});
  } else if (n_groups <= 65536) {
    f(std::uint16_t{});
  } else {
    f(std::uint32_t{});
  }
}

void check_labels(const Labels& labels) {
  if (labels.n_cells > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    throw Failure("too many cells to shuffle", VARNELO_HERE);
  }
  for (std::size_t c = 0; c < labels.n_cells; ++c) {
    const int g = labels.group[c];
    if (g < 0 || static_cast<std::size_t>(g) >= labels.n_groups) {
      throw Failure("the group of cell " + std::to_string(c + 1) + " is out of range", VARNELO_HERE);
    }
    if (labels.stratum != nullptr) {
      const int s = labels.stratum[c];
      if (s < 0 || static_cast<std::size_t>(s) >= labels.n_strata) {
        throw Failure("the stratum of cell " + std::to_string(c + 1) + " is out of range",
                      VARNELO_HERE);
      }
    }
  }
}

// ---- the table ----------------------------------------------------------

// R's pmax(x, 0): x unless 0 > x.
inline double at_least_zero(double x) noexcept { return 0.0 > x ? 0.0 : x; }

// Each partner's means (n_partners pointers to `count * n_groups` values):
// a gene's own, or the smallest of its genes' into `store`.
std::vector<const double*> partner_means(const Partners& partners, const double* means,
                                         std::size_t per_gene, std::vector<double>& store,
                                         std::size_t n_threads) {
  std::vector<const double*> out(partners.n_partners, nullptr);
  std::vector<std::size_t> at(partners.n_partners, 0);
  std::size_t n_complex = 0;
  for (std::size_t j = 0; j < partners.n_partners; ++j) {
    if (partners.start[j + 1] - partners.start[j] > 1) at[j] = n_complex++;
  }
  resize_or_fail(store, n_complex * per_gene, "the means of the complexes");
  for_each_chunk(partners.n_partners, n_threads, [&](std::size_t j, std::size_t) {
    const std::size_t s0 = partners.start[j];
    const std::size_t s1 = partners.start[j + 1];
    const double* first = means + static_cast<std::size_t>(partners.gene[s0]) * per_gene;
    if (s1 - s0 == 1) {
      out[j] = first;
      return;
    }
    double* m = store.data() + at[j] * per_gene;
    std::copy(first, first + per_gene, m);
    for (std::size_t s = s0 + 1; s < s1; ++s) {
      const double* other = means + static_cast<std::size_t>(partners.gene[s]) * per_gene;
      for (std::size_t k = 0; k < per_gene; ++k) {
        if (other[k] < m[k]) m[k] = other[k];
      }
    }
    out[j] = m;
  });
  return out;
}

inline double row_score(const double* ligand, const double* receptor, std::size_t b,
                        std::size_t n_groups, int sender, int receiver,
                        int kind = kGeometricMean) noexcept {
  const double l = at_least_zero(ligand[b * n_groups + static_cast<std::size_t>(sender)]);
  const double r = at_least_zero(receptor[b * n_groups + static_cast<std::size_t>(receiver)]);
  if (kind == kCellPhoneDB) return (l == 0.0 || r == 0.0) ? 0.0 : (l + r) / 2.0;
  return std::sqrt(l * r);
}

inline int row_kind(const Rows& rows, std::size_t r) noexcept {
  return rows.kind == nullptr ? kGeometricMean : rows.kind[r];
}

constexpr std::size_t kChunkRows = 1024;

}  // namespace

// ---- public -------------------------------------------------------------

Shuffler::Shuffler(const Labels& labels, std::int64_t seed)
    : n_cells_(labels.n_cells), key_(mix(static_cast<std::uint64_t>(seed))) {
  check_labels(labels);
  const std::size_t n_strata = labels.stratum == nullptr ? 1 : labels.n_strata;
  stratum_start_.assign(n_strata + 1, 0);
  if (labels.stratum != nullptr) {
    for (std::size_t c = 0; c < n_cells_; ++c) ++stratum_start_[labels.stratum[c] + 1];
  } else {
    stratum_start_[1] = n_cells_;
  }
  for (std::size_t s = 0; s < n_strata; ++s) stratum_start_[s + 1] += stratum_start_[s];
  resize_or_fail(groups_, n_cells_, "the labels to shuffle");
  if (labels.stratum == nullptr) {
    for (std::size_t c = 0; c < n_cells_; ++c) groups_[c] = static_cast<std::uint32_t>(labels.group[c]);
    return;
  }
  resize_or_fail(cells_, n_cells_, "the cells of the strata");
  std::vector<std::size_t> fill(stratum_start_.begin(), stratum_start_.end() - 1);
  for (std::size_t c = 0; c < n_cells_; ++c) {
    const std::size_t q = fill[labels.stratum[c]]++;
    cells_[q] = static_cast<std::uint32_t>(c);
    groups_[q] = static_cast<std::uint32_t>(labels.group[c]);
  }
}

template <typename Code>
void Shuffler::draw(std::uint64_t k, Code* out, Code* scratch) const {
  Generator gen(mix(key_ ^ k));
  const std::size_t n_strata = stratum_start_.size() - 1;
  Code* work = cells_.empty() ? out : scratch;
  for (std::size_t q = 0; q < n_cells_; ++q) work[q] = static_cast<Code>(groups_[q]);
  for (std::size_t s = 0; s < n_strata; ++s) {
    fisher_yates(work + stratum_start_[s], stratum_start_[s + 1] - stratum_start_[s], gen);
  }
  if (!cells_.empty()) {
    for (std::size_t q = 0; q < n_cells_; ++q) out[cells_[q]] = work[q];
  }
}

template void Shuffler::draw<std::uint8_t>(std::uint64_t, std::uint8_t*, std::uint8_t*) const;
template void Shuffler::draw<std::uint16_t>(std::uint64_t, std::uint16_t*, std::uint16_t*) const;
template void Shuffler::draw<std::uint32_t>(std::uint64_t, std::uint32_t*, std::uint32_t*) const;

std::vector<std::size_t> group_sizes(const Labels& labels) {
  std::vector<std::size_t> sizes(labels.n_groups, 0);
  for (std::size_t c = 0; c < labels.n_cells; ++c) ++sizes[static_cast<std::size_t>(labels.group[c])];
  return sizes;
}

void shuffled_means(const GeneMajor& genes, const Labels& labels, const Shuffler& shuffler,
                    std::uint64_t first, std::size_t count, std::size_t n_threads, double* means,
                    Kernel kernel) {
  if (shuffler.n_cells() != labels.n_cells) {
    throw Failure("the shuffler was made for other labels", VARNELO_HERE);
  }
  if (count == 0) return;
  with_code_type(labels.n_groups, [&](auto code) {
    batch_means<decltype(code)>(genes, labels, shuffler, first, count, n_threads, kernel, means);
  });
}

void group_sums(const GeneMajor& genes, const Labels& labels, std::size_t n_threads,
                double* sums, double* positive) {
  check_labels(labels);
  const std::size_t n_groups = labels.n_groups;
  const auto n_cells = static_cast<long long>(labels.n_cells);
  const std::size_t n_chunks = (genes.n_genes + kChunkGenes - 1) / kChunkGenes;
  for_each_chunk(n_chunks, n_threads, [&](std::size_t chunk, std::size_t) {
    const std::size_t g1 = std::min(genes.n_genes, (chunk + 1) * kChunkGenes);
    for (std::size_t g = chunk * kChunkGenes; g < g1; ++g) {
      double* sum = sums + g * n_groups;
      double* pos = positive + g * n_groups;
      std::fill(sum, sum + n_groups, 0.0);
      std::fill(pos, pos + n_groups, 0.0);
      long long last = -1;
      for (std::size_t e = genes.start[g]; e < genes.start[g + 1]; ++e) {
        const long long c = genes.cell[e];
        if (c <= last || c >= n_cells) bad_cells(g);
        last = c;
        const double v = genes.value[e];
        const auto t = static_cast<std::size_t>(labels.group[c]);
        sum[t] += v;
        if (v > 0.0) pos[t] += 1.0;
      }
    }
  });
}

void observed_means(const GeneMajor& genes, const Labels& labels, std::size_t n_threads,
                    double* means) {
  check_labels(labels);
  with_code_type(labels.n_groups, [&](auto code) {
    identity_means<decltype(code)>(genes, labels, n_threads, means);
  });
}

void check_table(const Partners& partners, const Rows& rows, std::size_t n_genes,
                 std::size_t n_groups) {
  if (partners.start[0] != 0) throw Failure("the partners' genes must start at 0", VARNELO_HERE);
  for (std::size_t j = 0; j < partners.n_partners; ++j) {
    if (partners.start[j + 1] <= partners.start[j]) {
      throw Failure("partner " + std::to_string(j + 1) + " has no gene", VARNELO_HERE);
    }
    for (std::size_t s = partners.start[j]; s < partners.start[j + 1]; ++s) {
      const int g = partners.gene[s];
      if (g < 0 || static_cast<std::size_t>(g) >= n_genes) {
        throw Failure("a gene of partner " + std::to_string(j + 1) + " is out of range",
                      VARNELO_HERE);
      }
    }
  }
  const auto in = [](int v, std::size_t n) { return v >= 0 && static_cast<std::size_t>(v) < n; };
  for (std::size_t r = 0; r < rows.n_rows; ++r) {
    if (!in(rows.ligand[r], partners.n_partners) || !in(rows.receptor[r], partners.n_partners) ||
        !in(rows.sender[r], n_groups) || !in(rows.receiver[r], n_groups) ||
        !in(row_kind(rows, r), kRowScores)) {
      throw Failure("row " + std::to_string(r + 1) + " of the table is out of range", VARNELO_HERE);
    }
  }
}

void observed_scores(const GeneMajor& genes, const Labels& labels, const Partners& partners,
                     const Rows& rows, std::size_t n_threads, double* scores) {
  check_table(partners, rows, genes.n_genes, labels.n_groups);
  std::vector<double> means;
  resize_or_fail(means, genes.n_genes * labels.n_groups, "the observed means");
  observed_means(genes, labels, n_threads, means.data());
  std::vector<double> store;
  const std::vector<const double*> pm =
      partner_means(partners, means.data(), labels.n_groups, store, n_threads);
  for (std::size_t r = 0; r < rows.n_rows; ++r) {
    scores[r] = row_score(pm[rows.ligand[r]], pm[rows.receptor[r]], 0, labels.n_groups,
                          rows.sender[r], rows.receiver[r], row_kind(rows, r));
  }
}

namespace {

// The means of a batch of shuffles (or, with `shuffler` null, of the labels
// as they stand) and each partner's means in them.
struct BatchMeans {
  std::vector<double> means;
  std::vector<double> store;
  std::vector<const double*> partner;
};

void batch_partner_means(const GeneMajor& genes, const Labels& labels, const Shuffler* shuffler,
                         const Partners& partners, std::uint64_t first, std::size_t count,
                         std::size_t n_threads, BatchMeans& out) {
  const std::size_t per_gene = count * labels.n_groups;
  resize_or_fail(out.means, genes.n_genes * per_gene, "the means of a batch of shuffles");
  if (shuffler == nullptr) {
    observed_means(genes, labels, n_threads, out.means.data());
  } else {
    shuffled_means(genes, labels, *shuffler, first, count, n_threads, out.means.data());
  }
  out.partner = partner_means(partners, out.means.data(), per_gene, out.store, n_threads);
}

}  // namespace

void count_at_least(const GeneMajor& genes, const Labels& labels, const Shuffler& shuffler,
                    const Partners& partners, const Rows& rows, const double* observed,
                    std::uint64_t first, std::size_t count, std::size_t n_threads, int* counts) {
  check_table(partners, rows, genes.n_genes, labels.n_groups);
  if (count == 0) return;
  BatchMeans batch;
  batch_partner_means(genes, labels, &shuffler, partners, first, count, n_threads, batch);
  const std::vector<const double*>& pm = batch.partner;
  const std::size_t n_groups = labels.n_groups;
  for_each_chunk((rows.n_rows + kChunkRows - 1) / kChunkRows, n_threads,
                 [&](std::size_t chunk, std::size_t) {
                   const std::size_t r1 = std::min(rows.n_rows, (chunk + 1) * kChunkRows);
                   for (std::size_t r = chunk * kChunkRows; r < r1; ++r) {
                     const double* lig = pm[rows.ligand[r]];
                     const double* rec = pm[rows.receptor[r]];
                     const double obs = observed[r];
                     const int kind = row_kind(rows, r);
                     int n = 0;
                     for (std::size_t b = 0; b < count; ++b) {
                       n += row_score(lig, rec, b, n_groups, rows.sender[r], rows.receiver[r],
                                      kind) >= obs;
                     }
                     counts[r] += n;
                   }
                 });
}

void check_row_pairs(const Partners& partners, const Rows& ref, const Rows& test,
                     std::size_t n_genes, std::size_t n_groups) {
  if (ref.n_rows != test.n_rows) {
    throw Failure("the reference's and the test's rows differ in number", VARNELO_HERE);
  }
  check_table(partners, ref, n_genes, n_groups);
  check_table(partners, test, n_genes, n_groups);
  for (std::size_t r = 0; r < ref.n_rows; ++r) {
    if (ref.ligand[r] != test.ligand[r] || ref.receptor[r] != test.receptor[r]) {
      throw Failure("row " + std::to_string(r + 1) +
                        " has other partners in the reference than in the test",
                    VARNELO_HERE);
    }
  }
}

namespace {

// score(test) - score(ref) of row r under shuffle b of a batch.
inline double row_difference(const std::vector<const double*>& pm, const Rows& ref,
                             const Rows& test, std::size_t r, std::size_t b,
                             std::size_t n_groups) noexcept {
  const double* lig = pm[ref.ligand[r]];
  const double* rec = pm[ref.receptor[r]];
  return row_score(lig, rec, b, n_groups, test.sender[r], test.receiver[r]) -
         row_score(lig, rec, b, n_groups, ref.sender[r], ref.receiver[r]);
}

}  // namespace

void observed_differences(const GeneMajor& genes, const Labels& labels, const Partners& partners,
                          const Rows& ref, const Rows& test, std::size_t n_threads,
                          double* differences) {
  check_row_pairs(partners, ref, test, genes.n_genes, labels.n_groups);
  BatchMeans batch;
  batch_partner_means(genes, labels, nullptr, partners, 0, 1, n_threads, batch);
  for (std::size_t r = 0; r < ref.n_rows; ++r) {
    differences[r] = row_difference(batch.partner, ref, test, r, 0, labels.n_groups);
  }
}

void count_differences_at_least(const GeneMajor& genes, const Labels& labels,
                                const Shuffler& shuffler, const Partners& partners,
                                const Rows& ref, const Rows& test, const double* observed,
                                std::uint64_t first, std::size_t count, std::size_t n_threads,
                                int* counts) {
  check_row_pairs(partners, ref, test, genes.n_genes, labels.n_groups);
  if (count == 0) return;
  BatchMeans batch;
  batch_partner_means(genes, labels, &shuffler, partners, first, count, n_threads, batch);
  const std::size_t n_groups = labels.n_groups;
  for_each_chunk((ref.n_rows + kChunkRows - 1) / kChunkRows, n_threads,
                 [&](std::size_t chunk, std::size_t) {
                   const std::size_t r1 = std::min(ref.n_rows, (chunk + 1) * kChunkRows);
                   for (std::size_t r = chunk * kChunkRows; r < r1; ++r) {
                     const double obs = std::fabs(observed[r]);
                     int n = 0;
                     for (std::size_t b = 0; b < count; ++b) {
                       n += std::fabs(row_difference(batch.partner, ref, test, r, b, n_groups)) >= obs;
                     }
                     counts[r] += n;
                   }
                 });
}

}  // namespace shuffles
}  // namespace varnelo
