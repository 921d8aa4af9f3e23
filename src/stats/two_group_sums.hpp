// The sums of two groups of cells under many shuffles at once, with AVX2:
// the one kernel of the shuffles of lr_analysis() (stats/shuffles.cpp) and
// of lr_compare()'s condition shuffles (stats/compare_shuffles.cpp).
//
// Entry k is the value value[k] of the cell (or position) index[k]; `bits`
// holds `stride` bytes per index, bit i of byte j set where that index is in
// the second group under shuffle 8 * j + i. Each sum starts at +0.0 and adds
// its group's values in entry order; the other group's lanes add +0.0,
// which leaves such a sum as it is, so the sums equal the scalar pass's bit
// for bit.
#ifndef VARNELO_STATS_TWO_GROUP_SUMS_HPP
#define VARNELO_STATS_TWO_GROUP_SUMS_HPP

#include <cstddef>
#include <cstdint>

#if defined(__GNUC__) && defined(__x86_64__)
#include <immintrin.h>
#define VARNELO_TWO_GROUP_AVX2 1

namespace varnelo {
namespace shuffles {

// Each half byte of bits as four lanes of all ones or zeros.
struct NibbleMasks {
  alignas(32) long long lane[16][4];
  NibbleMasks() noexcept {
    for (int n = 0; n < 16; ++n) {
      for (int i = 0; i < 4; ++i) lane[n][i] = ((n >> i) & 1) ? -1LL : 0LL;
    }
  }
};
inline const NibbleMasks kNibbles;

// Shuffles 8 * j0 to 8 * (j0 + NB) - 1 in 4 * NB registers of 4 lanes.
template <int NB, typename Index>
__attribute__((target("avx2"))) inline void two_group_block_avx2_n(
    const Index* index, const double* value, std::size_t n, const std::uint8_t* bits,
    std::size_t stride, std::size_t j0, double* first, double* second) {
  __m256d lo[2 * NB];
  __m256d hi[2 * NB];
#pragma GCC unroll 8
  for (int i = 0; i < 2 * NB; ++i) {
    lo[i] = _mm256_setzero_pd();
    hi[i] = _mm256_setzero_pd();
  }
  for (std::size_t k = 0; k < n; ++k) {
    const __m256d v = _mm256_set1_pd(value[k]);
    const std::uint8_t* m = bits + static_cast<std::size_t>(index[k]) * stride + j0;
#pragma GCC unroll 8
    for (int i = 0; i < NB; ++i) {
      const __m256d m0 = _mm256_load_pd(reinterpret_cast<const double*>(kNibbles.lane[m[i] & 15u]));
      const __m256d m1 = _mm256_load_pd(reinterpret_cast<const double*>(kNibbles.lane[m[i] >> 4]));
      hi[2 * i] = _mm256_add_pd(hi[2 * i], _mm256_and_pd(m0, v));
      lo[2 * i] = _mm256_add_pd(lo[2 * i], _mm256_andnot_pd(m0, v));
      hi[2 * i + 1] = _mm256_add_pd(hi[2 * i + 1], _mm256_and_pd(m1, v));
      lo[2 * i + 1] = _mm256_add_pd(lo[2 * i + 1], _mm256_andnot_pd(m1, v));
    }
  }
#pragma GCC unroll 8
  for (int i = 0; i < 2 * NB; ++i) {
    _mm256_storeu_pd(first + 4 * static_cast<std::size_t>(i), lo[i]);
    _mm256_storeu_pd(second + 4 * static_cast<std::size_t>(i), hi[i]);
  }
}

// Shuffles 8 * j0 to 8 * (j0 + n_bytes) - 1 into first[0, 8 * n_bytes) and
// second[0, 8 * n_bytes), the two groups.
template <typename Index>
__attribute__((target("avx2"))) inline void two_group_sums_avx2(
    const Index* index, const double* value, std::size_t n, const std::uint8_t* bits,
    std::size_t stride, std::size_t j0, std::size_t n_bytes, double* first, double* second) {
  for (std::size_t j = 0; j < n_bytes;) {
    if (n_bytes - j >= 2) {
      two_group_block_avx2_n<2>(index, value, n, bits, stride, j0 + j, first + 8 * j,
                                second + 8 * j);
      j += 2;
    } else {
      two_group_block_avx2_n<1>(index, value, n, bits, stride, j0 + j, first + 8 * j,
                                second + 8 * j);
      j += 1;
    }
  }
}

}  // namespace shuffles
}  // namespace varnelo

#endif
#endif
