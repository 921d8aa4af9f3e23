// lr_compare()'s shuffles of the condition labels on a plan (see
// stats/compare_shuffles.hpp).
#include "filters/fp_contract.h"

#include "stats/compare_shuffles.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "common/failure.hpp"
#include "common/large_alloc.hpp"
#include "common/parallel.hpp"
#include "stats/two_group_sums.hpp"

#if defined(__GNUC__) && defined(__x86_64__)
#include <immintrin.h>
// Guards the AVX2 functions and their choice in pick_versions() alike. They carry a target
// attribute, so the rest of the code is still built for the baseline processor.
#define VARNELO_COMPARE_VECTORS 1
#endif

namespace varnelo {
namespace shuffles {
namespace {

// Means "no unit", "no complex yet" or "no slot". As the largest std::size_t it cannot collide
// with a real index.
constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();
constexpr std::size_t kChunkUnits = 4;
constexpr std::size_t kChunkRows = 1024;
// Cells per run in draw_bits(), and also the size of its buffer on the stack, so a large value
// costs stack in every worker.
constexpr std::size_t kBitCells = 256;

// R's pmax(x, 0): x unless 0 > x (NaN kept).
inline double at_least_zero(double x) noexcept { return 0.0 > x ? 0.0 : x; }

// One unit's entries and the bits of a batch (`stride` bytes per position,
// bit i of byte j set where the position's cell is in its stratum's second
// group under shuffle 8 * j + i).
}  // namespace

// A view that owns nothing: `pos` and `value` point at one unit's stretch of the plan's arrays,
// while `bits` is the whole batch's table. Position 5 with a stride of 3 has its bits in bytes 15
// to 17.
struct UnitInput {
  const std::uint32_t* pos = nullptr;
  const double* value = nullptr;
  std::size_t n = 0;
  const std::uint8_t* bits = nullptr;
  std::size_t stride = 0;
};

namespace {

// The sums of both groups for shuffles [0, 8 * stride), from 0, each value
// added to its own group's sum in entry (cell) order.
void unit_sums_scalar(const UnitInput& in, double* first, double* second) {
  // The width is the shuffle count rounded up to a multiple of 8, so `first` and `second` must
  // each have room for that many sums: 16 for a batch of 10.
  const std::size_t width = 8 * in.stride;
  std::fill(first, first + width, 0.0);
  std::fill(second, second + width, 0.0);
  for (std::size_t k = 0; k < in.n; ++k) {
    const double v = in.value[k];
    // Widened before the multiplication, which could overflow in 32 bits.
    const std::uint8_t* m = in.bits + static_cast<std::size_t>(in.pos[k]) * in.stride;
    for (std::size_t b = 0; b < width; ++b) {
      // Shuffle 13 is bit 5 of byte 1.
      if ((m[b >> 3] >> (b & 7u)) & 1u) {
        second[b] += v;
      } else {
        first[b] += v;
      }
    }
  }
}

#if defined(VARNELO_COMPARE_VECTORS)
// 16 shuffles at a time in 8 registers of 4 lanes (stats/two_group_sums.hpp).
__attribute__((target("avx2"))) void unit_sums_avx2(const UnitInput& in, double* first,
                                                    double* second) {
  two_group_sums_avx2(in.pos, in.value, in.n, in.bits, in.stride, 0, in.stride, first, second);
}

// The shuffles of [0, count) whose |score(test) - score(ref)| >= obs, four
// at a time: the scalar arithmetic lane by lane (max(0, x) keeps a NaN x as
// _mm256_max_pd returns its second operand then; the square root is
// correctly rounded in both).
__attribute__((target("avx2"))) int row_count_avx2(const double* lig_ref, const double* rec_ref,
                                                   const double* lig_test,
                                                   const double* rec_test, std::size_t count,
                                                   double obs) {
  const __m256d zero = _mm256_setzero_pd();
  // All bits but the sign; the AND with it below gives the absolute value.
  const __m256d magnitude = _mm256_castsi256_pd(_mm256_set1_epi64x(0x7fffffffffffffffLL));
  const __m256d o = _mm256_set1_pd(obs);
  int n = 0;
  std::size_t b = 0;
  for (; b + 4 <= count; b += 4) {
    const __m256d lr = _mm256_max_pd(zero, _mm256_loadu_pd(lig_ref + b));
    const __m256d rr = _mm256_max_pd(zero, _mm256_loadu_pd(rec_ref + b));
    const __m256d lt = _mm256_max_pd(zero, _mm256_loadu_pd(lig_test + b));
    const __m256d rt = _mm256_max_pd(zero, _mm256_loadu_pd(rec_test + b));
    const __m256d d =
        _mm256_sub_pd(_mm256_sqrt_pd(_mm256_mul_pd(lt, rt)), _mm256_sqrt_pd(_mm256_mul_pd(lr, rr)));
    // An ordered comparison, false when either side is NaN, just as >= is in the scalar code; a
    // row without a defined difference is never counted.
    const __m256d hit = _mm256_cmp_pd(_mm256_and_pd(d, magnitude), o, _CMP_GE_OQ);
    n += __builtin_popcount(static_cast<unsigned>(_mm256_movemask_pd(hit)));
  }
  // The shuffles left after the groups of four: for a count of 10, numbers 8 and 9. The formula
  // must stay the same as in row_count_scalar().
  for (; b < count; ++b) {
    const double d = std::sqrt(at_least_zero(lig_test[b]) * at_least_zero(rec_test[b])) -
                     std::sqrt(at_least_zero(lig_ref[b]) * at_least_zero(rec_ref[b]));
    n += std::fabs(d) >= obs;
  }
  return n;
}
#endif

// A score is the square root of the product of the two means, each raised to at least 0. Test
// means 4 and 9 give 6, reference means 1 and 4 give 2; the difference 4 counts for an `obs` of 4,
// because equality counts. A NaN difference does not.
int row_count_scalar(const double* lig_ref, const double* rec_ref, const double* lig_test,
                     const double* rec_test, std::size_t count, double obs) {
  int n = 0;
  for (std::size_t b = 0; b < count; ++b) {
    const double d = std::sqrt(at_least_zero(lig_test[b]) * at_least_zero(rec_test[b])) -
                     std::sqrt(at_least_zero(lig_ref[b]) * at_least_zero(rec_ref[b]));
    n += std::fabs(d) >= obs;
  }
  return n;
}

using UnitSums = void (*)(const UnitInput&, double*, double*);
using RowCount = int (*)(const double*, const double*, const double*, const double*, std::size_t,
                         double);

// The versions this processor runs (every version gives the same values).
// Called on R's thread.
void pick_versions(UnitSums& sums, RowCount& rows) {
  sums = &unit_sums_scalar;
  rows = &row_count_scalar;
#if defined(VARNELO_COMPARE_VECTORS)
  __builtin_cpu_init();
  // Decided at run time, since a processor without AVX2 would stop on an illegal instruction.
  if (__builtin_cpu_supports("avx2")) {
    sums = &unit_sums_avx2;
    rows = &row_count_avx2;
  }
#endif
}

// The bits of shuffles [first, first + count) at each position. Each
// shuffle is drawn on its own (a thread each); then, for a run of cells at a
// time, byte j of every cell is made from eight shuffles' codes side by side
// and written at the cell's position.
template <typename Code>
void draw_bits(const Shuffler& shuffler, const std::vector<std::uint32_t>& pos_of,
               const std::vector<int>& second_of, std::uint64_t first, std::size_t count,
               std::size_t stride, std::size_t n_threads, std::vector<std::uint8_t>& bits) {
  const std::size_t n = shuffler.n_cells();
  std::vector<Code> drawn;
  // One row of n codes per shuffle, so threads that draw different shuffles write to separate
  // rows.
  resize_or_fail(drawn, n * count, "the shuffled labels");
  std::vector<std::vector<Code>> scratch(std::max<std::size_t>(1, n_threads));
  for_each_chunk(count, n_threads, [&](std::size_t b, std::size_t worker) {
    // Allocated by the worker at its first shuffle and then reused, as n stays the same for the
    // whole call.
    if (scratch[worker].size() < n) resize_or_fail(scratch[worker], n, "a shuffle's scratch");
    shuffler.draw<Code>(first + b, drawn.data() + b * n, scratch[worker].data());
  });
  resize_or_fail(bits, n * stride, "the shuffled labels");
  for_each_chunk((n + kBitCells - 1) / kBitCells, n_threads, [&](std::size_t chunk, std::size_t) {
    const std::size_t c0 = chunk * kBitCells;
    // The last run may be short: 600 cells give runs of 256, 256 and 88.
    const std::size_t m = std::min(n, c0 + kBitCells) - c0;
    const int* sec = second_of.data() + c0;
    std::uint8_t byte[kBitCells];
    for (std::size_t j = 0; j < stride; ++j) {
      std::fill(byte, byte + m, std::uint8_t{0});
      // The second condition ends the last byte early. With 10 shuffles, byte 1 gets bits 0 and 1
      // and the other six stay 0; the sums for those six are made but never copied out by
      // batch_means().
      for (std::size_t i = 0; i < 8 && 8 * j + i < count; ++i) {
        const Code* row = drawn.data() + (8 * j + i) * n + c0;
        for (std::size_t c = 0; c < m; ++c) {
          // The comparison gives 0 or 1, shifted to the shuffle's bit. A stratum with a single
          // group has -1 in `sec`, which no group code equals, so its cells always stay in the
          // first group.
          byte[c] = static_cast<std::uint8_t>(
              byte[c] | (static_cast<unsigned>(static_cast<int>(row[c]) == sec[c]) << i));
        }
      }
      // Drawn by cell but stored by position. Every cell has a position of its own, so runs on
      // different threads never write the same byte.
      for (std::size_t c = 0; c < m; ++c) bits[pos_of[c0 + c] * stride + j] = byte[c];
    }
  });
}

}  // namespace

// Returns nullptr when the labels or genes do not fit a plan: no strata, a code out of range, a
// group in two strata, a stratum of more than two groups, or a gene's cells not strictly
// ascending. `test` must have as many rows as `ref`; its partners are not read, only its groups.
std::unique_ptr<ComparePlan> ComparePlan::make(const GeneMajor& genes, const Labels& labels,
                                               const Partners& partners, const Rows& ref,
                                               const Rows& test, std::size_t n_threads) {
  // Positions are stored as 32-bit numbers, which this limit keeps in range.
  if (labels.stratum == nullptr ||
      labels.n_cells > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    return nullptr;
  }
  const std::size_t n_cells = labels.n_cells;
  const std::size_t n_groups = labels.n_groups;
  const std::size_t n_strata = labels.n_strata;
  // Each group's stratum and each stratum's two groups, the lower first.
  std::vector<int> home(n_groups, -1);
  std::vector<int> first(n_strata, -1);
  std::vector<int> second(n_strata, -1);
  for (std::size_t c = 0; c < n_cells; ++c) {
    const int g = labels.group[c];
    const int s = labels.stratum[c];
    if (g < 0 || static_cast<std::size_t>(g) >= n_groups || s < 0 ||
        static_cast<std::size_t>(s) >= n_strata) {
      return nullptr;
    }
    int& h = home[static_cast<std::size_t>(g)];
    // The group was already entered for this stratum, so each group takes one of the stratum's two
    // places only once.
    if (h == s) continue;
    if (h != -1) return nullptr;
    h = s;
    int& a = first[static_cast<std::size_t>(s)];
    int& b = second[static_cast<std::size_t>(s)];
    if (a == -1) {
      a = g;
    } else if (b == -1) {
      b = g;
    } else {
      return nullptr;
    }
  }
  for (std::size_t s = 0; s < n_strata; ++s) {
    // The groups were entered in the order their cells appear: cells of groups 3, 1, 3 give first
    // 3 and second 1, swapped here to 1 and 3.
    if (second[s] != -1 && second[s] < first[s]) std::swap(first[s], second[s]);
  }

  std::unique_ptr<ComparePlan> plan(new ComparePlan());
  ComparePlan& p = *plan;
  p.n_cells_ = n_cells;
  p.n_rows_ = ref.n_rows;
  p.n_groups_ = n_groups;
  // Positions: the cells stratum by stratum, in cell order.
  p.stratum_start_.assign(n_strata + 1, 0);
  // Counted one place further on, so the running sum turns the counts into starts. Strata 0, 1, 0
  // count as 0, 2, 1 and become 0, 2, 3.
  for (std::size_t c = 0; c < n_cells; ++c) ++p.stratum_start_[labels.stratum[c] + 1];
  for (std::size_t s = 0; s < n_strata; ++s) p.stratum_start_[s + 1] += p.stratum_start_[s];
  resize_or_fail(p.pos_of_, n_cells, "the cells of the strata");
  resize_or_fail(p.second_of_, n_cells, "the cells of the strata");
  {
    // A cursor per stratum, starting at the stratum's first position. For strata 0, 1, 0 the cells
    // get positions 0, 2 and 1, so a stratum's cells lie together.
    std::vector<std::size_t> fill(p.stratum_start_.begin(), p.stratum_start_.end() - 1);
    for (std::size_t c = 0; c < n_cells; ++c) {
      const auto s = static_cast<std::size_t>(labels.stratum[c]);
      const std::size_t q = fill[s]++;
      p.pos_of_[c] = static_cast<std::uint32_t>(q);
      p.second_of_[c] = second[s];
    }
  }
  // Taken once from the given labels: exchanging labels within a stratum leaves the group sizes
  // unchanged, so they serve as divisors for every shuffle.
  const std::vector<std::size_t> sizes = group_sizes(labels);

  // The (gene, stratum) units the rows read.
  const std::size_t n_genes = genes.n_genes;
  std::vector<std::size_t> unit_of(n_genes * n_strata, kNone);
  const auto mark = [&](int partner, int group) {
    const int h = home[static_cast<std::size_t>(group)];
    // A group without cells has no stratum and so no unit; slot() sends its means to the NaN slot.
    if (h < 0) return;
    const auto j = static_cast<std::size_t>(partner);
    for (std::size_t s = partners.start[j]; s < partners.start[j + 1]; ++s) {
      unit_of[static_cast<std::size_t>(partners.gene[s]) * n_strata +
              static_cast<std::size_t>(h)] = 0;
    }
  };
  // All four means of a row are marked, so every unit that slot() looks up below has a number.
  for (std::size_t r = 0; r < ref.n_rows; ++r) {
    mark(ref.ligand[r], ref.sender[r]);
    mark(ref.ligand[r], test.sender[r]);
    mark(ref.receptor[r], ref.receiver[r]);
    mark(ref.receptor[r], test.receiver[r]);
  }
  std::size_t n_units = 0;
  for (std::size_t& u : unit_of) {
    // Marked places get consecutive numbers, gene by gene, so a gene's units are neighbours.
    if (u != kNone) u = n_units++;
  }
  p.n_units_ = n_units;
  p.size_.assign(2 * n_units, 0.0);
  for (std::size_t g = 0; g < n_genes; ++g) {
    for (std::size_t s = 0; s < n_strata; ++s) {
      const std::size_t u = unit_of[g * n_strata + s];
      if (u == kNone) continue;
      p.size_[2 * u] = static_cast<double>(sizes[static_cast<std::size_t>(first[s])]);
      // Without a second group the size stays 0 and that mean comes out as NaN, but no row refers
      // to it.
      if (second[s] >= 0) {
        p.size_[2 * u + 1] = static_cast<double>(sizes[static_cast<std::size_t>(second[s])]);
      }
    }
  }

  // The units' entries: counted per unit (a gene's units are its own), then
  // written in cell order; a gene's cells checked on the way.
  std::vector<std::size_t> count(n_units + 1, 0);
  std::vector<char> bad(n_genes, 0);
  const auto n_cells_ll = static_cast<long long>(n_cells);
  for_each_chunk(n_genes, n_threads, [&](std::size_t g, std::size_t) {
    long long last = -1;
    const std::size_t* units = unit_of.data() + g * n_strata;
    for (std::size_t e = genes.start[g]; e < genes.start[g + 1]; ++e) {
      const long long c = genes.cell[e];
      // Starting from -1, this refuses negative, repeated, descending and too large cells, and
      // does so before the cell is used as an index into the strata.
      if (c <= last || c >= n_cells_ll) {
        bad[g] = 1;
        return;
      }
      last = c;
      const std::size_t u = units[static_cast<std::size_t>(labels.stratum[c])];
      if (u != kNone) ++count[u + 1];
    }
  });
  // The fill pass below repeats none of these checks, so it may only run once every gene has
  // passed.
  if (std::find(bad.begin(), bad.end(), 1) != bad.end()) return nullptr;
  for (std::size_t u = 0; u < n_units; ++u) count[u + 1] += count[u];
  // Copied before the fill, which uses `count` as write cursors and moves each unit's start to its
  // end.
  p.unit_start_ = count;
  resize_or_fail(p.pos_, count.back(), "the non-zeros of the shuffled types");
  resize_or_fail(p.value_, count.back(), "the non-zeros of the shuffled types");
  for_each_chunk(n_genes, n_threads, [&](std::size_t g, std::size_t) {
    const std::size_t* units = unit_of.data() + g * n_strata;
    for (std::size_t e = genes.start[g]; e < genes.start[g + 1]; ++e) {
      const auto c = static_cast<std::size_t>(genes.cell[e]);
      const std::size_t u = units[static_cast<std::size_t>(labels.stratum[c])];
      if (u == kNone) continue;
      const std::size_t at = count[u]++;
      // The position is stored in place of the cell, so summing a unit reads only its own
      // stratum's stretch of the bit table.
      p.pos_[at] = p.pos_of_[c];
      p.value_[at] = genes.value[e];
    }
  });

  // Slots: each (partner, group) a row reads.
  std::vector<std::size_t> complex_of(partners.n_partners * n_groups, kNone);
  std::size_t n_complex = 0;
  p.complex_start_.assign(1, 0);
  // Numbers the mean that a row needs. Slots 2 * u and 2 * u + 1 are the two groups of unit u, the
  // complexes follow from 2 * n_units, and the NaN slot is last. With 5 units and 3 complexes
  // these are 0-9, 10-12 and 13.
  const auto slot = [&](int partner, int group) -> std::size_t {
    const int h = home[static_cast<std::size_t>(group)];
    if (h < 0) return kNone;  // the NaN slot, numbered below
    const std::size_t k = group == first[static_cast<std::size_t>(h)] ? 0 : 1;
    const auto j = static_cast<std::size_t>(partner);
    const auto gene_slot = [&](std::size_t s) {
      return 2 * unit_of[static_cast<std::size_t>(partners.gene[s]) * n_strata +
                         static_cast<std::size_t>(h)] +
             k;
    };
    // A partner of one gene uses that gene's mean directly and needs no slot of its own.
    if (partners.start[j + 1] - partners.start[j] == 1) return gene_slot(partners.start[j]);
    std::size_t& c = complex_of[j * n_groups + static_cast<std::size_t>(group)];
    // The first row to ask creates the complex and lists its genes' slots; later rows with the
    // same partner and group share it.
    if (c == kNone) {
      c = n_complex++;
      for (std::size_t s = partners.start[j]; s < partners.start[j + 1]; ++s) {
        p.complex_slot_.push_back(gene_slot(s));
      }
      p.complex_start_.push_back(p.complex_slot_.size());
    }
    return 2 * n_units + c;
  };
  resize_or_fail(p.row_slot_, 4 * ref.n_rows, "the rows' means");
  for (std::size_t r = 0; r < ref.n_rows; ++r) {
    std::size_t* out = p.row_slot_.data() + 4 * r;
    // This order (reference ligand and receptor, then test ligand and receptor) is what observed()
    // and count() read back by index.
    out[0] = slot(ref.ligand[r], ref.sender[r]);
    out[1] = slot(ref.receptor[r], ref.receiver[r]);
    out[2] = slot(ref.ligand[r], test.sender[r]);
    out[3] = slot(ref.receptor[r], test.receiver[r]);
  }
  // The number of complexes is final only after the last row, which is why the rows held kNone
  // until now.
  p.nan_slot_ = 2 * n_units + n_complex;
  for (std::size_t& s : p.row_slot_) {
    if (s == kNone) s = p.nan_slot_;
  }
  return plan;
}

// Fills `means` with one row of `count` values per slot, so shuffle b of slot s is at s * count +
// b. The units must be finished before the complexes, which read their rows.
void ComparePlan::batch_means(const std::vector<std::uint8_t>& bits, std::size_t count,
                              std::size_t n_threads, void (*unit_sums)(const UnitInput&, double*,
                                                                       double*),
                              std::vector<double>& means) const {
  const std::size_t stride = (count + 7) / 8;
  const std::size_t width = 8 * stride;
  const std::size_t n_complex = complex_start_.size() - 1;
  resize_or_fail(means, (2 * n_units_ + n_complex + 1) * count, "the means of a batch of shuffles");
  std::vector<std::vector<double>> scratch(std::max<std::size_t>(1, n_threads));
  for_each_chunk((n_units_ + kChunkUnits - 1) / kChunkUnits, n_threads,
                 [&](std::size_t chunk, std::size_t worker) {
                   std::vector<double>& w = scratch[worker];
                   // The first half takes the sums of the first group, the second half those of
                   // the second; unit_sums() resets both for each unit.
                   if (w.empty()) resize_or_fail(w, 2 * width, "the sums of a unit");
                   const std::size_t u1 = std::min(n_units_, (chunk + 1) * kChunkUnits);
                   for (std::size_t u = chunk * kChunkUnits; u < u1; ++u) {
                     const std::size_t e0 = unit_start_[u];
                     const UnitInput in{pos_.data() + e0, value_.data() + e0,
                                        unit_start_[u + 1] - e0, bits.data(), stride};
                     unit_sums(in, w.data(), w.data() + width);
                     for (std::size_t k = 0; k < 2; ++k) {
                       const double* sum = w.data() + k * width;
                       const double size = size_[2 * u + k];
                       double* out = means.data() + (2 * u + k) * count;
                       // Only the real shuffles are copied; the sums up to `width` that merely
                       // fill the last byte are left behind.
                       for (std::size_t b = 0; b < count; ++b) out[b] = sum[b] / size;
                     }
                   }
                 });
  std::fill(means.begin() + static_cast<std::ptrdiff_t>(nan_slot_ * count),
            means.begin() + static_cast<std::ptrdiff_t>((nan_slot_ + 1) * count),
            std::numeric_limits<double>::quiet_NaN());
  // A complex's mean: its first subunit's, replaced by each later one that
  // is smaller (the first of equal ones).
  for_each_chunk(n_complex, n_threads, [&](std::size_t c, std::size_t) {
    double* m = means.data() + (2 * n_units_ + c) * count;
    const std::size_t s0 = complex_start_[c];
    const double* head = means.data() + complex_slot_[s0] * count;
    std::copy(head, head + count, m);
    for (std::size_t s = s0 + 1; s < complex_start_[c + 1]; ++s) {
      const double* other = means.data() + complex_slot_[s] * count;
      for (std::size_t b = 0; b < count; ++b) {
        // A NaN in the first subunit stays, since nothing compares as smaller, while a NaN in a
        // later one is passed over.
        if (other[b] < m[b]) m[b] = other[b];
      }
    }
  });
}

// Writes the signed difference, test minus reference, for each row. It goes through batch_means()
// like the shuffles do, so a shuffle that reproduces the labels gives exactly the same difference
// and is counted as a tie.
void ComparePlan::observed(const Labels& labels, std::size_t n_threads,
                           double* differences) const {
  if (labels.n_cells != n_cells_) throw Failure("the plan was made for other labels", VARNELO_HERE);
  UnitSums unit_sums = nullptr;
  RowCount row_count = nullptr;
  pick_versions(unit_sums, row_count);
  // The labels as they stand: one shuffle that moves nothing.
  std::vector<std::uint8_t> bits;
  resize_or_fail(bits, n_cells_, "the labels");
  for (std::size_t c = 0; c < n_cells_; ++c) {
    // One shuffle needs one byte per position, of which only bit 0 is used.
    bits[pos_of_[c]] = static_cast<std::uint8_t>(labels.group[c] == second_of_[c]);
  }
  std::vector<double> means;
  batch_means(bits, 1, n_threads, unit_sums, means);
  for (std::size_t r = 0; r < n_rows_; ++r) {
    const std::size_t* s = row_slot_.data() + 4 * r;
    // With a single shuffle in the batch, the slot number is itself the index into `means`.
    differences[r] = std::sqrt(at_least_zero(means[s[2]]) * at_least_zero(means[s[3]])) -
                     std::sqrt(at_least_zero(means[s[0]]) * at_least_zero(means[s[1]]));
  }
}

// Adds to `counts` without clearing them, so successive batches with advancing `first` add up; the
// caller has to start them at 0. `observed` holds the signed differences from observed().
void ComparePlan::count(const Shuffler& shuffler, const double* observed, std::uint64_t first,
                        std::size_t count, std::size_t n_threads, int* counts) const {
  if (count == 0) return;
  if (shuffler.n_cells() != n_cells_) {
    throw Failure("the shuffler was made for other labels", VARNELO_HERE);
  }
  UnitSums unit_sums = nullptr;
  RowCount row_count = nullptr;
  pick_versions(unit_sums, row_count);
  const std::size_t stride = (count + 7) / 8;
  std::vector<std::uint8_t> bits;
  // The narrowest type that holds codes up to n_groups - 1 is used, as the table of drawn labels
  // has a code for every cell and shuffle: 256 groups still fit a byte, 257 need two.
  if (n_groups_ <= 256) {
    draw_bits<std::uint8_t>(shuffler, pos_of_, second_of_, first, count, stride,
                            n_threads, bits);
  } else if (n_groups_ <= 65536) {
    draw_bits<std::uint16_t>(shuffler, pos_of_, second_of_, first, count, stride,
                             n_threads, bits);
  } else {
    draw_bits<std::uint32_t>(shuffler, pos_of_, second_of_, first, count, stride,
                             n_threads, bits);
  }

  std::vector<double> means;
  batch_means(bits, count, n_threads, unit_sums, means);
  const double* base = means.data();
  for_each_chunk((n_rows_ + kChunkRows - 1) / kChunkRows, n_threads,
                 [&](std::size_t chunk, std::size_t) {
                   const std::size_t r1 = std::min(n_rows_, (chunk + 1) * kChunkRows);
                   for (std::size_t r = chunk * kChunkRows; r < r1; ++r) {
                     const std::size_t* s = row_slot_.data() + 4 * r;
                     // Each row belongs to one chunk, so its count is updated by one thread only.
                     // The sign of the observed difference is dropped here, which makes the
                     // comparison two-sided.
                     counts[r] += row_count(base + s[0] * count, base + s[1] * count,
                                            base + s[2] * count, base + s[3] * count, count,
                                            std::fabs(observed[r]));
                   }
                 });
}

}  // namespace shuffles
}  // namespace varnelo
