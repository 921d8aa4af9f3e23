// The chunks of an HDF5 dataset as the pool's tasks decode them: the
// filters undone (deflate through zlib, HDF5's byte shuffle) and the
// elements converted to doubles or to 64-bit integers. Pure C++: no R and
// no HDF5 header, so any thread may run it, and the native unit tests
// test it on its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace varnelo {
namespace h5 {

// The filters the reader undoes itself, in the order the writer applied
// them (HDF5's pipeline order); a dataset with any other filter is read
// through HDF5 instead (src/h5/h5_file.hpp).
enum class Filter { deflate, shuffle };

// An element as stored: little-endian numbers of these kinds.
enum class Kind { f32, f64, i8, i16, i32, i64, u8, u16, u32, u64 };

std::size_t kind_size(Kind kind) noexcept;

// Undoes `filters` on the `raw_size` bytes of one chunk (`skipped`: bit k
// set when filter k was not applied to this chunk, as HDF5's filter mask
// says) into `out`, which holds exactly `out_size` bytes: a chunk whose
// bytes do not inflate to that size is damaged, and throws Failure naming
// `what`. `element` is the size of one element (the shuffle's stride);
// `scratch` is the caller's buffer for the step between two filters.
void unfilter(const std::vector<Filter>& filters, unsigned skipped, const unsigned char* raw,
              std::size_t raw_size, std::size_t element, unsigned char* out, std::size_t out_size,
              std::vector<unsigned char>& scratch, const std::string& what);

// HDF5's shuffle undone: byte j of element i is at in[j * n + i] for the
// n whole elements; the bytes after them are copied as they are.
void unshuffle(const unsigned char* in, std::size_t size, std::size_t element, unsigned char* out);

// `n` elements of kind `kind` at `bytes` (little-endian, any alignment) as
// doubles (exact for every kind but 64-bit integers beyond 2^53, rounded
// as a cast rounds) or as 64-bit integers (a float that is not a whole
// number, or an unsigned value beyond the range, sets `bad`).
void to_double(Kind kind, const unsigned char* bytes, std::size_t n, double* out) noexcept;
void to_int64(Kind kind, const unsigned char* bytes, std::size_t n, std::int64_t* out,
              bool& bad) noexcept;

}  // namespace h5
}  // namespace varnelo
