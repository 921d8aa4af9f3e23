// The decoding of HDF5 chunks on the pool (h5/decode.hpp): deflate and the
// byte shuffle undone in the writer's order, chunks whose filters were
// skipped, damaged chunks refused, and the conversions of every number
// type.
#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "check.hpp"
#include "common/failure.hpp"
#include "h5/decode.hpp"

namespace {

using namespace varnelo::h5;

std::vector<unsigned char> bytes_of(const std::vector<double>& v) {
  std::vector<unsigned char> out(v.size() * sizeof(double));
  std::memcpy(out.data(), v.data(), out.size());
  return out;
}

std::vector<unsigned char> deflated(const std::vector<unsigned char>& in) {
  uLongf size = compressBound(static_cast<uLong>(in.size()));
  std::vector<unsigned char> out(size);
  compress2(out.data(), &size, in.data(), static_cast<uLong>(in.size()), 6);
  out.resize(size);
  return out;
}

// HDF5's shuffle as the writer applies it.
std::vector<unsigned char> shuffled(const std::vector<unsigned char>& in, std::size_t element) {
  std::vector<unsigned char> out(in.size());
  const std::size_t n = in.size() / element;
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < element; ++j) out[j * n + i] = in[i * element + j];
  }
  for (std::size_t k = n * element; k < in.size(); ++k) out[k] = in[k];
  return out;
}

const std::vector<double> values = {0, 1.5, -2.25, 3e300, 0, 7, 1e-300, 42, 0, 0, 5.5};

}  // namespace

TEST("h5 decode: deflate and shuffle undone in the writer's order, skipped filters left out") {
  const std::vector<unsigned char> plain = bytes_of(values);
  std::vector<unsigned char> out(plain.size());
  std::vector<unsigned char> scratch;
  // Written shuffle first, then deflate (HDF5's pipeline order).
  const std::vector<Filter> both = {Filter::shuffle, Filter::deflate};
  const std::vector<unsigned char> raw = deflated(shuffled(plain, 8));
  unfilter(both, 0, raw.data(), raw.size(), 8, out.data(), out.size(), scratch, "test");
  CHECK(out == plain);
  // A chunk whose deflate was skipped (bit 1 of the mask) is only shuffled.
  const std::vector<unsigned char> only_shuffled = shuffled(plain, 8);
  std::fill(out.begin(), out.end(), 0);
  unfilter(both, 2U, only_shuffled.data(), only_shuffled.size(), 8, out.data(), out.size(), scratch,
           "test");
  CHECK(out == plain);
  // Deflate alone; no filter at all.
  const std::vector<unsigned char> raw_deflate = deflated(plain);
  unfilter({Filter::deflate}, 0, raw_deflate.data(), raw_deflate.size(), 8, out.data(), out.size(),
           scratch, "test");
  CHECK(out == plain);
  unfilter({}, 0, plain.data(), plain.size(), 8, out.data(), out.size(), scratch, "test");
  CHECK(out == plain);
  // Bytes past the whole elements stay in place.
  std::vector<unsigned char> odd(plain.begin(), plain.begin() + 13);
  std::vector<unsigned char> back(odd.size());
  unshuffle(shuffled(odd, 4).data(), odd.size(), 4, back.data());
  CHECK(back == odd);
}

TEST("h5 decode: a truncated, garbled or mis-sized chunk is a Failure naming the dataset") {
  const std::vector<unsigned char> plain = bytes_of(values);
  std::vector<unsigned char> out(plain.size());
  std::vector<unsigned char> scratch;
  std::vector<unsigned char> raw = deflated(plain);
  const auto refused = [&](const std::vector<unsigned char>& r, std::size_t out_size) {
    std::vector<unsigned char> o(out_size);
    try {
      unfilter({Filter::deflate}, 0, r.data(), r.size(), 8, o.data(), o.size(), scratch, "X/data");
    } catch (const varnelo::Failure& f) {
      return f.text().find("a chunk of X/data is damaged") != std::string::npos;
    }
    return false;
  };
  CHECK(refused(std::vector<unsigned char>(raw.begin(), raw.begin() + static_cast<std::ptrdiff_t>(raw.size() / 2)),
                plain.size()));
  CHECK(refused(raw, plain.size() - 8));  // more bytes than the chunk holds
  CHECK(refused(raw, plain.size() + 8));  // fewer
  std::vector<unsigned char> garbage(raw.size(), 0x5a);
  CHECK(refused(garbage, plain.size()));
}

TEST("h5 decode: every number type as doubles and as 64-bit indices") {
  const std::int16_t i16[] = {-3, 0, 32767};
  const std::uint32_t u32[] = {0, 7, 4000000000U};
  const float f32[] = {0.1f, -2.5f, 3.0f};
  double d[3];
  to_double(Kind::i16, reinterpret_cast<const unsigned char*>(i16), 3, d);
  CHECK(d[0] == -3 && d[1] == 0 && d[2] == 32767);
  to_double(Kind::u32, reinterpret_cast<const unsigned char*>(u32), 3, d);
  CHECK(d[2] == 4000000000.0);
  to_double(Kind::f32, reinterpret_cast<const unsigned char*>(f32), 3, d);
  CHECK(d[0] == static_cast<double>(0.1f) && d[1] == -2.5);
  std::int64_t n[3];
  bool bad = false;
  to_int64(Kind::f32, reinterpret_cast<const unsigned char*>(f32 + 1), 2, n, bad);
  CHECK(bad);  // -2.5 is not a whole number
  bad = false;
  to_int64(Kind::u32, reinterpret_cast<const unsigned char*>(u32), 3, n, bad);
  CHECK(!bad && n[2] == 4000000000LL);
  CHECK(kind_size(Kind::i8) == 1 && kind_size(Kind::u64) == 8 && kind_size(Kind::f32) == 4);
}
