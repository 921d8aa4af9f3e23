// The compact kept genes of a matrix in an HDF5 file (see partner_rows.hpp).
#include "h5/partner_rows.hpp"

#include <cstddef>
#include <cstring>

#include "common/parallel.hpp"

namespace varnelo {
namespace h5 {

// A gene's count adds up its segments over all the pieces, since a gene read by cell or from a
// dense dataset can be spread over several. Callers of read() size their output by it.
PartnerRows::PartnerRows(std::vector<Piece> pieces, std::size_t n_genes, std::size_t n_cells)
    : pieces_(std::move(pieces)), count_(n_genes, 0), n_cells_(n_cells) {
  for (const Piece& p : pieces_) {
    for (std::size_t g = p.first; g < p.last && g < n_genes; ++g) {
      count_[g] += p.start[g - p.first + 1] - p.start[g - p.first];
    }
    total_ += p.n;
  }
}

// Fills the first count(g) places of `cell` and `value`, which the caller must provide; a gene
// without entries writes nothing.
void PartnerRows::read(std::size_t g, int* cell, double* value) const {
  // The pieces holding g come in cell order (Gather's order).
  std::size_t at = 0;
  for (const Piece& p : pieces_) {
    if (g < p.first || g >= p.last) continue;
    const std::size_t from = p.start[g - p.first];
    const std::size_t n = p.start[g - p.first + 1] - from;
    if (n == 0) continue;
    std::memcpy(cell + at, p.cell.get() + from, n * sizeof(int));
    double* out = value + at;
    // The form is chosen once per segment, which keeps the choice out of the inner loops.
    switch (p.coding) {
      case Coding::whole16:
        for (std::size_t e = 0; e < n; ++e) out[e] = static_cast<double>(p.whole[from + e]);
        break;
      case Coding::float32:
        for (std::size_t e = 0; e < n; ++e) out[e] = static_cast<double>(p.single[from + e]);
        break;
      default: std::memcpy(out, p.value.get() + from, n * sizeof(double));
    }
    at += n;
  }
}

void PartnerRows::drain(const std::vector<std::size_t>& genes,
                        const std::vector<std::size_t>& offset, int* cell, double* value,
                        std::size_t n_threads) {
  // The next free place of each gene in the output. It moves on by the length of each segment
  // copied, so segments of 3 and 2 entries at offset 10 go to 10 and 13.
  std::vector<std::size_t> next(offset.begin(), offset.begin() + static_cast<std::ptrdiff_t>(genes.size()));
  drained_ = true;
  // Pieces go one at a time and only the genes within a piece run in parallel. A gene listed once
  // then has a single task using next[k], and no task still reads the piece when it is released.
  for (Piece& p : pieces_) {
    // The piece's segment of each gene after the segments of the pieces
    // before it (cell order), a gene per task.
    for_each_chunk(genes.size(), n_threads, [&](std::size_t k, std::size_t) {
      const std::size_t g = genes[k];
      if (g < p.first || g >= p.last) return;
      const std::size_t from = p.start[g - p.first];
      const std::size_t n = p.start[g - p.first + 1] - from;
      if (n == 0) return;
      std::memcpy(cell + next[k], p.cell.get() + from, n * sizeof(int));
      double* out = value + next[k];
      for (std::size_t e = 0; e < n; ++e) out[e] = p.value_at(from + e);
      next[k] += n;
    });
    p.release();
  }
  pieces_.clear();
}

std::size_t PartnerRows::bytes() const noexcept {
  std::size_t b = 0;
  for (const Piece& p : pieces_) b += p.bytes();
  return b;
}

std::size_t PartnerRows::value_bytes() const noexcept {
  return bytes() - total_ * sizeof(int);
}

}  // namespace h5
}  // namespace varnelo
