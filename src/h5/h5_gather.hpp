// Some genes of a genes x cells matrix stored in an HDF5 file, as pieces
// gene-major for a range of cells or genes, which h5/partner_rows.hpp
// keeps as the compact rows the statistics and the shuffles read. The
// layouts:
//   - compressed by cell (10x's matrix/ and genome groups, .h5ad's CSR X):
//     `indptr` over the cells, `indices` the genes; every entry is read,
//     a slab of cells at a time, and the kept genes' taken;
//   - compressed by gene (.h5ad's CSC X): `indptr` over the genes, and
//     only the kept genes' entries are read;
//   - dense, a two-dimensional dataset of cells x genes (HDF5's order: an
//     .h5ad's dense X, an HDF5Array dataset written from R's genes x cells
//     matrix): the kept genes' columns, a slab of cells at a time.
// The raw chunks are read on the calling thread, decoded and gathered on
// the pool; the result is the same for any number of threads and any
// chunk shape. What is read is checked (lengths of indptr, indices, data
// and the shape; indices in range and ascending within each cell or
// gene); a fault throws Failure naming the file and the dataset. No R
// header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/large_alloc.hpp"
#include "h5/h5_file.hpp"

namespace varnelo {
namespace h5 {

enum class Layout { by_cell, by_gene, dense };

struct Source {
  Layout layout = Layout::by_cell;
  // by_cell and by_gene: the data, indices and indptr datasets; dense: the
  // dataset in `data`.
  std::string data, indices, indptr;
  std::size_t n_genes = 0;
  std::size_t n_cells = 0;
};

// How a piece stores its values: each piece takes the smallest form that
// gives every one of its values back exactly (bit for bit): whole numbers
// from 1 to 65,535 in 16 bits, values that a float holds exactly in 32,
// any other in a double.
enum class Coding : unsigned char { whole16, float32, double64 };

// A part of the result: the genes [first, last) of the kept (positions),
// for a range of cells, gene-major.
struct Piece {
  std::size_t first = 0;
  std::size_t last = 0;
  std::vector<std::size_t> start;  // last - first + 1
  std::size_t n = 0;               // entries
  // Mapped on their own when large (common/large_alloc.hpp), so that a
  // piece's memory goes back to the system when it is released.
  LargeBuffer<int> cell;
  Coding coding = Coding::double64;
  LargeBuffer<std::uint16_t> whole;  // Coding::whole16
  LargeBuffer<float> single;         // Coding::float32
  LargeBuffer<double> value;         // Coding::double64
  std::vector<unsigned char> bad;    // per gene: 1 NA or NaN, 2 infinite

  double value_at(std::size_t e) const noexcept {
    switch (coding) {
      case Coding::whole16: return static_cast<double>(whole[e]);
      case Coding::float32: return static_cast<double>(single[e]);
      default: return value[e];
    }
  }
  // The bytes its entries take.
  std::size_t bytes() const noexcept {
    const std::size_t v = coding == Coding::whole16 ? 2 : coding == Coding::float32 ? 4 : 8;
    return n * (sizeof(int) + v);
  }
  void release() noexcept {
    cell = LargeBuffer<int>();
    whole = LargeBuffer<std::uint16_t>();
    single = LargeBuffer<float>();
    value = LargeBuffer<double>();
  }
};

class Gather {
 public:
  // `rows`: the genes to take (0-based, strictly ascending).
  Gather(const File& file, const Source& source, std::vector<int> rows, std::size_t n_threads);

  std::size_t total() const noexcept { return total_; }

  // The pieces, handed over (h5/partner_rows.hpp keeps them as they are);
  // the gather holds none after.
  std::vector<Piece> take_pieces() noexcept { return std::move(pieces_); }

  // The first kept gene (position, 0-based) holding a value that is not
  // finite, or -1; `bad_missing`: it holds NA or NaN (else Inf only).
  long long bad_gene() const noexcept { return bad_gene_; }
  bool bad_missing() const noexcept { return bad_missing_; }

 private:
  void by_cell(const File& file, const Source& s, std::size_t n_threads);
  void by_gene(const File& file, const Source& s, std::size_t n_threads);
  void dense(const File& file, const Source& s, std::size_t n_threads);
  void finish();

  std::vector<int> rows_;
  std::vector<Piece> pieces_;
  std::size_t total_ = 0;
  long long bad_gene_ = -1;
  bool bad_missing_ = false;
};

}  // namespace h5
}  // namespace varnelo
