// The whole matrix's sum and minimum, streamed (src/h5/whole_values.hpp).
#include "h5/whole_values.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "common/failure.hpp"

namespace varnelo {
namespace h5 {
namespace {

// Values read per slab (8 bytes each).
constexpr std::size_t slab_values = std::size_t{1} << 22;

// R's NA: a NaN whose low word is 1954.
bool is_r_na(double v) noexcept {
  if (!std::isnan(v)) return false;
  std::uint64_t bits = 0;
  std::memcpy(&bits, &v, sizeof bits);
  return (bits & 0xffffffffu) == 1954u;
}

// The running sum and minimum, as R's sum() and min() of one vector.
class Accumulator {
 public:
  void add(const double* v, std::size_t n) noexcept {
    for (std::size_t k = 0; k < n; ++k) {
      const double x = v[k];
      sum_ += x;
      if (std::isnan(x)) {
        if (!is_r_na(min_)) min_ = x;  // NA trumps NaN
        nan_ = true;
      } else if (!nan_ && x < min_) {
        min_ = x;
      }
    }
  }
  double sum() const noexcept {
    if (sum_ > DBL_MAX) return std::numeric_limits<double>::infinity();
    if (sum_ < -DBL_MAX) return -std::numeric_limits<double>::infinity();
    return static_cast<double>(sum_);
  }
  double min() const noexcept { return min_; }

 private:
  long double sum_ = 0.0L;
  double min_ = std::numeric_limits<double>::infinity();
  bool nan_ = false;
};

std::string num(std::size_t v) { return std::to_string(v); }

// A compressed matrix's stored values, in the order of its `data`.
WholeValues compressed(const File& file, const Source& s, std::size_t n_threads) {
  const Dataset data(file, s.data);
  if (data.dims().size() != 1) throw Failure(data.where() + " is not one-dimensional", VARNELO_HERE);
  if (!data.numeric()) throw Failure(data.where() + " does not hold numbers", VARNELO_HERE);
  const std::size_t n = data.length();
  // Slabs of whole chunks; a chunk larger than a slab (or a dataset not
  // chunked, whose "chunk" is all of it) is read a slab at a time.
  const std::size_t chunk = std::max<std::size_t>(1, data.chunk().empty() ? 1 : data.chunk()[0]);
  const std::size_t slab = chunk > slab_values ? slab_values : slab_values / chunk * chunk;
  std::vector<double> buffer(std::min(n, slab));
  Accumulator acc;
  for (std::size_t a = 0; a < n; a += slab) {
    const std::size_t b = std::min(n, a + slab);
    data.read_ranges({{a, b}}, buffer.data(), n_threads);
    acc.add(buffer.data(), b - a);
  }
  WholeValues out;
  out.sum = acc.sum();
  out.min = acc.min();
  out.zeros = static_cast<double>(s.n_genes) * static_cast<double>(s.n_cells) > static_cast<double>(n);
  return out;
}

// A dense dataset of cells x genes: slabs of whole cells, added cell after
// cell, each cell's genes in order (the file's order).
WholeValues dense(const File& file, const Source& s, std::size_t n_threads) {
  const Dataset ds(file, s.data);
  if (ds.dims().size() != 2 || ds.dims()[0] != s.n_cells || ds.dims()[1] != s.n_genes) {
    throw Failure(ds.where() + " does not have the shape " + num(s.n_cells) + " cells x " +
                      num(s.n_genes) + " genes",
                  VARNELO_HERE);
  }
  if (!ds.numeric()) throw Failure(ds.where() + " does not hold numbers", VARNELO_HERE);
  Accumulator acc;
  if (s.n_cells > 0 && s.n_genes > 0) {
    const std::size_t cr = std::max<std::size_t>(1, ds.chunk().empty() ? 1 : ds.chunk()[0]);
    std::size_t height = std::max<std::size_t>(1, slab_values / s.n_genes);
    if (height >= cr) height = height / cr * cr;
    height = std::min(s.n_cells, height);
    std::vector<std::size_t> cols(s.n_genes);
    for (std::size_t g = 0; g < s.n_genes; ++g) cols[g] = g;
    std::vector<double> buffer(height * s.n_genes);
    std::vector<double> cell(s.n_genes);
    for (std::size_t r0 = 0; r0 < s.n_cells; r0 += height) {
      const std::size_t r1 = std::min(s.n_cells, r0 + height);
      const std::size_t n_rows = r1 - r0;
      // Column after column: gene g of the slab's cell r at g * n_rows + r.
      ds.read_columns(r0, r1, cols, buffer.data(), n_threads);
      for (std::size_t r = 0; r < n_rows; ++r) {
        for (std::size_t g = 0; g < s.n_genes; ++g) cell[g] = buffer[g * n_rows + r];
        acc.add(cell.data(), s.n_genes);
      }
    }
  }
  WholeValues out;
  out.sum = acc.sum();
  out.min = acc.min();
  return out;
}

}  // namespace

WholeValues whole_values(const File& file, const Source& source, std::size_t n_threads) {
  return source.layout == Layout::dense ? dense(file, source, n_threads)
                                        : compressed(file, source, n_threads);
}

}  // namespace h5
}  // namespace varnelo
