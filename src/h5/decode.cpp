// Chunks decoded on the pool (src/h5/decode.hpp).
#include "h5/decode.hpp"

#include <zlib.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>

#include "common/failure.hpp"

namespace varnelo {
namespace h5 {
namespace {

template <typename T>
T load(const unsigned char* p) noexcept {
  T v;
  std::memcpy(&v, p, sizeof(T));
  return v;
}

template <typename T, typename Out>
void convert(const unsigned char* bytes, std::size_t n, Out* out) noexcept {
  for (std::size_t k = 0; k < n; ++k) out[k] = static_cast<Out>(load<T>(bytes + k * sizeof(T)));
}

template <typename T>
void convert_int(const unsigned char* bytes, std::size_t n, std::int64_t* out, bool& bad) noexcept {
  for (std::size_t k = 0; k < n; ++k) {
    const T v = load<T>(bytes + k * sizeof(T));
    if constexpr (std::is_floating_point_v<T>) {
      if (!(std::floor(v) == v) || std::fabs(v) > 9.0e15) {
        bad = true;
        out[k] = 0;
        continue;
      }
    } else if constexpr (std::is_unsigned_v<T> && sizeof(T) == 8) {
      if (v > static_cast<T>(std::numeric_limits<std::int64_t>::max())) {
        bad = true;
        out[k] = 0;
        continue;
      }
    }
    out[k] = static_cast<std::int64_t>(v);  // NOLINT(bugprone-signed-char-misuse): int8 data are signed numbers
  }
}

void inflate_into(const unsigned char* in, std::size_t in_size, unsigned char* out,
                  std::size_t out_size, const std::string& what) {
  // An HDF5 chunk holds less than 4 GB, so one call of inflate() does.
  if (in_size > std::numeric_limits<uInt>::max() || out_size > std::numeric_limits<uInt>::max()) {
    throw Failure("a chunk of " + what + " is too large to inflate", VARNELO_HERE);
  }
  z_stream z{};
  if (inflateInit(&z) != Z_OK) throw Failure("zlib could not start inflating " + what, VARNELO_HERE);
  z.next_in = const_cast<unsigned char*>(in);  // zlib's API is not const
  z.avail_in = static_cast<uInt>(in_size);
  z.next_out = out;
  z.avail_out = static_cast<uInt>(out_size);
  const int rc = inflate(&z, Z_FINISH);
  const auto produced = static_cast<std::size_t>(z.total_out);
  const std::string why = z.msg != nullptr ? z.msg : (rc == Z_BUF_ERROR && z.avail_out == 0
                                                          ? "more bytes than its size"
                                                          : "truncated data");
  inflateEnd(&z);
  if (rc != Z_STREAM_END || produced != out_size) {
    throw Failure("a chunk of " + what + " is damaged: it does not inflate to its " +
                      std::to_string(out_size) + " bytes (zlib: " +
                      (rc == Z_STREAM_END ? "it holds " + std::to_string(produced) + " bytes" : why) +
                      ")",
                  VARNELO_HERE);
  }
}

}  // namespace

std::size_t kind_size(Kind kind) noexcept {
  switch (kind) {
    case Kind::i8:
    case Kind::u8:
      return 1;
    case Kind::i16:
    case Kind::u16:
      return 2;
    case Kind::f32:
    case Kind::i32:
    case Kind::u32:
      return 4;
    default:
      return 8;
  }
}

void unshuffle(const unsigned char* in, std::size_t size, std::size_t element, unsigned char* out) {
  if (element <= 1) {
    std::memcpy(out, in, size);
    return;
  }
  const std::size_t n = size / element;
  for (std::size_t j = 0; j < element; ++j) {
    const unsigned char* from = in + j * n;
    for (std::size_t i = 0; i < n; ++i) out[i * element + j] = from[i];
  }
  const std::size_t rest = size - n * element;
  if (rest) std::memcpy(out + n * element, in + n * element, rest);
}

void unfilter(const std::vector<Filter>& filters, unsigned skipped, const unsigned char* raw,
              std::size_t raw_size, std::size_t element, unsigned char* out, std::size_t out_size,
              std::vector<unsigned char>& scratch, const std::string& what) {
  // The filters applied, last first: each step reads `from` and writes
  // into `out` when it is the last step, else into scratch.
  std::vector<std::size_t> steps;
  for (std::size_t k = filters.size(); k-- > 0;) {
    if (!((skipped >> k) & 1U)) steps.push_back(k);
  }
  if (steps.empty()) {
    if (raw_size != out_size) {
      throw Failure("a chunk of " + what + " is damaged: it holds " + std::to_string(raw_size) +
                        " bytes, not " + std::to_string(out_size),
                    VARNELO_HERE);
    }
    std::memcpy(out, raw, out_size);
    return;
  }
  const unsigned char* from = raw;
  std::size_t from_size = raw_size;
  std::vector<unsigned char> other;
  for (std::size_t s = 0; s < steps.size(); ++s) {
    const bool last = s + 1 == steps.size();
    std::vector<unsigned char>& buffer = (s % 2 == 0) ? scratch : other;
    unsigned char* to = out;
    if (!last) {
      buffer.resize(out_size);
      to = buffer.data();
    }
    if (filters[steps[s]] == Filter::deflate) {
      inflate_into(from, from_size, to, out_size, what);
    } else {
      if (from_size != out_size) {
        throw Failure("a chunk of " + what + " is damaged: its shuffled bytes number " +
                          std::to_string(from_size) + ", not " + std::to_string(out_size),
                      VARNELO_HERE);
      }
      unshuffle(from, from_size, element, to);
    }
    from = to;
    from_size = out_size;
  }
}

void to_double(Kind kind, const unsigned char* bytes, std::size_t n, double* out) noexcept {
  switch (kind) {
    case Kind::f32: convert<float>(bytes, n, out); break;
    case Kind::f64: convert<double>(bytes, n, out); break;
    case Kind::i8: convert<std::int8_t>(bytes, n, out); break;
    case Kind::i16: convert<std::int16_t>(bytes, n, out); break;
    case Kind::i32: convert<std::int32_t>(bytes, n, out); break;
    case Kind::i64: convert<std::int64_t>(bytes, n, out); break;
    case Kind::u8: convert<std::uint8_t>(bytes, n, out); break;
    case Kind::u16: convert<std::uint16_t>(bytes, n, out); break;
    case Kind::u32: convert<std::uint32_t>(bytes, n, out); break;
    case Kind::u64: convert<std::uint64_t>(bytes, n, out); break;
  }
}

void to_int64(Kind kind, const unsigned char* bytes, std::size_t n, std::int64_t* out,
              bool& bad) noexcept {
  switch (kind) {
    case Kind::f32: convert_int<float>(bytes, n, out, bad); break;
    case Kind::f64: convert_int<double>(bytes, n, out, bad); break;
    case Kind::i8: convert_int<std::int8_t>(bytes, n, out, bad); break;
    case Kind::i16: convert_int<std::int16_t>(bytes, n, out, bad); break;
    case Kind::i32: convert_int<std::int32_t>(bytes, n, out, bad); break;
    case Kind::i64: convert_int<std::int64_t>(bytes, n, out, bad); break;
    case Kind::u8: convert_int<std::uint8_t>(bytes, n, out, bad); break;
    case Kind::u16: convert_int<std::uint16_t>(bytes, n, out, bad); break;
    case Kind::u32: convert_int<std::uint32_t>(bytes, n, out, bad); break;
    case Kind::u64: convert_int<std::uint64_t>(bytes, n, out, bad); break;
  }
}

}  // namespace h5
}  // namespace varnelo
