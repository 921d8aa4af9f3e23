// Kept genes of a matrix in an HDF5 file, gene-major (src/h5/h5_gather.hpp).
#include "h5/h5_gather.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include "common/failure.hpp"
#include "common/parallel.hpp"

namespace varnelo {
namespace h5 {
namespace {

// Entries (or values) read per slab: the slab's buffers take about 16
// bytes each.
constexpr std::size_t slab_entries = std::size_t{1} << 23;

std::string num(std::size_t v) { return std::to_string(v); }

// Whether a float holds v exactly, bit for bit (the sign of a zero too).
bool float_exact(double v) noexcept {
  // NaN and infinities count as not exact, so a piece holding one is stored in doubles and the
  // bits of its NaN, which tell R's NA from other NaNs, are not put through a float. The test
  // against the float's maximum comes before the cast below, which is undefined for a finite value
  // out of range.
  if (!std::isfinite(v) || std::fabs(v) > static_cast<double>(std::numeric_limits<float>::max())) {
    return false;
  }
  // 0.5 comes back with the same bits, while 0.1 comes back as about 0.10000000149 and so needs a
  // double.
  const double back = static_cast<double>(static_cast<float>(v));
  std::uint64_t a = 0;
  std::uint64_t b = 0;
  std::memcpy(&a, &v, sizeof a);
  std::memcpy(&b, &back, sizeof b);
  return a == b;
}

// The gene-major piece of the kept genes [first, last) from one pass over
// some entries: visit(emit) calls emit(position, cell, value) for every
// entry of a kept gene, in cell order within each gene. Two passes of
// `visit`: one counts, one writes.
template <typename Visit>
Piece make_piece(std::size_t first, std::size_t last, Visit&& visit) {
  // The counting pass also settles the bad flags and the coding, so every buffer can be allocated
  // once at its exact size before the writing pass. Both passes must see the same entries in the
  // same order: the second writes without checking against the counts of the first.
  Piece p;
  p.first = first;
  p.last = last;
  const std::size_t n = last - first;
  std::vector<std::size_t> count(n, 0);
  p.bad.assign(n, 0);
  bool whole = true;
  bool single = true;
  visit([&](std::size_t at, int, double v) {
    // Drops zeros, including -0.0 and zeros stored explicitly in a compressed matrix. The writing
    // pass must keep this same test, or its entries would run past the segments counted here.
    if (v != 0.0 || std::isnan(v)) {
      // `at` is a position among all the kept genes, while the piece's own vectors start at
      // `first`.
      ++count[at - first];
      if (!std::isfinite(v)) p.bad[at - first] |= std::isnan(v) ? 1 : 2;
      whole = whole && v >= 1.0 && v <= 65535.0 && std::floor(v) == v;
      single = single && float_exact(v);
    }
  });
  p.start.assign(n + 1, 0);
  // Counts of 3, 0 and 2 give the starts 0, 3, 3, 5: gene g owns [start[g], start[g + 1]), which
  // is empty for a gene without entries.
  for (std::size_t g = 0; g < n; ++g) p.start[g + 1] = p.start[g] + count[g];
  p.n = p.start[n];
  p.cell = LargeBuffer<int>(p.n, "the kept genes' cells of a slab");
  // One value decides for the whole piece: 1 and 7 take 16 bits, 0.5 beside them moves all to
  // floats, 0.1 moves all to doubles. 65536 is outside the 16-bit range but fits a float. A piece
  // with no entries ends as whole16.
  p.coding = whole ? Coding::whole16 : single ? Coding::float32 : Coding::double64;
  switch (p.coding) {
    case Coding::whole16:
      p.whole = LargeBuffer<std::uint16_t>(p.n, "the kept genes' values of a slab");
      break;
    case Coding::float32:
      p.single = LargeBuffer<float>(p.n, "the kept genes' values of a slab");
      break;
    default: p.value = LargeBuffer<double>(p.n, "the kept genes' values of a slab");
  }
  // One write cursor per gene, without the closing total. Each cursor moves from its gene's start
  // to the start of the next gene, so entries keep the order in which they are emitted.
  std::vector<std::size_t> next(p.start.begin(), p.start.end() - 1);
  visit([&](std::size_t at, int c, double v) {
    if (v != 0.0 || std::isnan(v)) {
      const std::size_t e = next[at - first]++;
      p.cell[e] = c;
      switch (p.coding) {
        case Coding::whole16: p.whole[e] = static_cast<std::uint16_t>(v); break;
        case Coding::float32: p.single[e] = static_cast<float>(v); break;
        default: p.value[e] = v;
      }
    }
  });
  return p;
}

// The parts of one slab as one piece: each gene's segments in the parts'
// order (cell order for a gene), the values in the widest form of the
// parts (each form holds the narrower ones exactly). Mapped buffers are
// whole 2 MiB pages, so a few large pieces waste less than many small ones;
// each part is released once copied.
Piece merge_parts(std::vector<Piece>& parts, std::size_t n_threads) {
  Piece m;
  if (parts.empty()) return m;
  // The merged range spans all the parts. Those of by_cell cover the same genes and differ in
  // their cells, while those of by_gene and dense each hold genes of their own; the same code
  // serves both.
  m.first = parts.front().first;
  m.last = parts.front().last;
  Coding coding = Coding::whole16;
  for (const Piece& p : parts) {
    m.first = std::min(m.first, p.first);
    m.last = std::max(m.last, p.last);
    // Relies on the enumerators of Coding standing from narrowest to widest. Parts without entries
    // have no say in the form.
    if (p.n > 0 && static_cast<int>(p.coding) > static_cast<int>(coding)) coding = p.coding;
  }
  const std::size_t n = m.last - m.first;
  m.start.assign(n + 1, 0);
  m.bad.assign(n, 0);
  for (const Piece& p : parts) {
    for (std::size_t g = p.first; g < p.last; ++g) {
      // Holds plain counts at first, one place to the right; the running sum further down turns
      // them into offsets. Two parts with 2 and 3 entries of the first gene give start[1] = 5.
      m.start[g - m.first + 1] += p.start[g - p.first + 1] - p.start[g - p.first];
      m.bad[g - m.first] |= p.bad[g - p.first];
    }
  }
  for (std::size_t g = 0; g < n; ++g) m.start[g + 1] += m.start[g];
  m.n = m.start[n];
  m.coding = coding;
  m.cell = LargeBuffer<int>(m.n, "the kept genes' cells of a slab");
  switch (coding) {
    case Coding::whole16: m.whole = LargeBuffer<std::uint16_t>(m.n, "the kept genes' values of a slab"); break;
    case Coding::float32: m.single = LargeBuffer<float>(m.n, "the kept genes' values of a slab"); break;
    default: m.value = LargeBuffer<double>(m.n, "the kept genes' values of a slab");
  }
  // Genes are copied in parallel without locks, since each writes only its own segment of the
  // merged buffers. Within a gene the parts are taken in order, which keeps its cells ascending.
  for_each_chunk(n, n_threads, [&](std::size_t k, std::size_t) {
    const std::size_t g = m.first + k;
    std::size_t at = m.start[k];
    for (const Piece& p : parts) {
      if (g < p.first || g >= p.last) continue;
      const std::size_t from = p.start[g - p.first];
      const std::size_t count = p.start[g - p.first + 1] - from;
      std::copy(p.cell.get() + from, p.cell.get() + from + count, m.cell.get() + at);
      for (std::size_t e = 0; e < count; ++e) {
        // Goes through a double whatever the part's own form, as parts of one slab may differ in
        // coding. Narrowing again is exact because the merged form is at least as wide as that of
        // every part with entries.
        const double v = p.value_at(from + e);
        switch (coding) {
          case Coding::whole16: m.whole[at + e] = static_cast<std::uint16_t>(v); break;
          case Coding::float32: m.single[at + e] = static_cast<float>(v); break;
          default: m.value[at + e] = v;
        }
      }
      at += count;
    }
  });
  for (Piece& p : parts) p.release();
  parts.clear();
  return m;
}

// Reads a one-dimensional dataset of offsets (indptr) whole and checks it:
// n + 1 values from 0, never decreasing, ending at `entries`.
std::vector<std::int64_t> read_indptr(const Dataset& ds, std::size_t n, std::size_t entries,
                                      const std::string& over, std::size_t n_threads) {
  if (ds.dims().size() != 1 || ds.length() != n + 1) {
    throw Failure(ds.where() + " holds " + num(ds.length()) + " offsets, but the matrix has " + num(n) +
                      " " + over + " (it must hold one more)",
                  VARNELO_HERE);
  }
  // The checks below give the callers what they count on: starting at 0, never decreasing and
  // ending at `entries`, the offsets cannot be negative and every [p[k], p[k + 1]) lies within the
  // indices and the data. The callers cast them to unsigned without looking again.
  std::vector<std::int64_t> p(n + 1);
  ds.read_ranges({{0, n + 1}}, p.data(), n_threads);
  if (p[0] != 0) throw Failure(ds.where() + " does not start at 0", VARNELO_HERE);
  for (std::size_t k = 0; k < n; ++k) {
    // The message drops the last letter of `over`, so "cells" reads "cell", and counts from 1.
    if (p[k + 1] < p[k]) {
      throw Failure(ds.where() + " decreases at " + over.substr(0, over.size() - 1) + " " + num(k + 1),
                    VARNELO_HERE);
    }
  }
  if (static_cast<std::size_t>(p[n]) != entries) {
    throw Failure(ds.where() + " counts " + num(static_cast<std::size_t>(p[n])) +
                      " entries, but the indices and the data hold " + num(entries),
                  VARNELO_HERE);
  }
  return p;
}

void check_entries(const Dataset& indices, const Dataset& data) {
  if (indices.dims().size() != 1 || data.dims().size() != 1) {
    throw Failure("the datasets \"" + indices.name() + "\" and \"" + data.name() +
                      "\" must be one-dimensional (" + indices.where() + ")",
                  VARNELO_HERE);
  }
  if (indices.length() != data.length()) {
    throw Failure(indices.where() + " holds " + num(indices.length()) + " indices but \"" + data.name() +
                      "\" holds " + num(data.length()) + " values",
                  VARNELO_HERE);
  }
  if (!data.numeric() || !indices.numeric()) {
    throw Failure("the datasets \"" + indices.name() + "\" and \"" + data.name() + "\" must hold numbers (" +
                      indices.where() + ")",
                  VARNELO_HERE);
  }
}

}  // namespace

Gather::Gather(const File& file, const Source& source, std::vector<int> rows, std::size_t n_threads)
    : rows_(std::move(rows)) {
  // With 0 threads the layouts would split each slab into 0 parts and its entries would be lost
  // without an error.
  n_threads = std::max<std::size_t>(1, n_threads);
  // Pieces store cells as int, and the layouts cast cell numbers to int without a further check.
  if (source.n_cells > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    throw Failure("the matrix of the file \"" + file.path() + "\" has too many cells", VARNELO_HERE);
  }
  // Strict order also rules out duplicates. With the rows {3, 3}, by_cell would map gene 3 to
  // position 1 alone and position 0 would stay empty.
  for (std::size_t k = 0; k < rows_.size(); ++k) {
    if (rows_[k] < 0 || static_cast<std::size_t>(rows_[k]) >= source.n_genes ||
        (k > 0 && rows_[k] <= rows_[k - 1])) {
      throw Failure("internal error: the genes to read must be ascending and within the matrix",
                    VARNELO_HERE);
    }
  }
  switch (source.layout) {
    case Layout::by_cell: by_cell(file, source, n_threads); break;
    case Layout::by_gene: by_gene(file, source, n_threads); break;
    case Layout::dense: dense(file, source, n_threads); break;
  }
  finish();
}

// Each entry's gene index is looked up in a table of positions, so the cost follows the whole
// matrix and not the number of kept genes. Slabs run in ascending cell order and give one piece
// each, covering all the kept genes.
void Gather::by_cell(const File& file, const Source& s, std::size_t n_threads) {
  const Dataset indices(file, s.indices);
  const Dataset data(file, s.data);
  check_entries(indices, data);
  const Dataset indptr_ds(file, s.indptr);
  const std::vector<std::int64_t> p = read_indptr(indptr_ds, s.n_cells, indices.length(), "cells", n_threads);
  const std::size_t n_kept = rows_.size();
  // The position of each gene among the kept ones, or -1 for a gene not taken.
  std::vector<int> position(s.n_genes, -1);
  for (std::size_t k = 0; k < n_kept; ++k) position[static_cast<std::size_t>(rows_[k])] = static_cast<int>(k);
  // Comes after the checks of the datasets and of indptr, so a file that fails them is refused
  // even when no gene is kept.
  if (n_kept == 0) return;
  std::vector<std::int64_t> idx;
  std::vector<double> val;
  std::size_t c0 = 0;
  while (c0 < s.n_cells) {
    // A slab: the cells from c0 whose entries fit slab_entries (one at least).
    std::size_t c1 = c0 + 1;
    // The buffers hold only this slab, so entry e of the file is at e - base. With cells of 5, 3
    // and 1 million entries, the first two (8 million) fit the limit of 8,388,608 and the third
    // starts the next slab.
    const auto base = static_cast<std::size_t>(p[c0]);
    while (c1 < s.n_cells && static_cast<std::size_t>(p[c1 + 1]) - base <= slab_entries) ++c1;
    const auto end = static_cast<std::size_t>(p[c1]);
    idx.resize(end - base);
    val.resize(end - base);
    indices.read_ranges({{base, end}}, idx.data(), n_threads);
    data.read_ranges({{base, end}}, val.data(), n_threads);
    // Ranges of the slab's cells, each a piece of its own, in cell order
    // (a few per thread: large enough to be mapped on their own).
    const std::size_t n_parts = std::min(c1 - c0, 2 * n_threads);
    std::vector<Piece> parts(n_parts);
    for_each_chunk(n_parts, n_threads, [&](std::size_t part, std::size_t) {
      // Cuts the slab into contiguous parts that meet without gaps: 10 cells in 4 parts start at
      // 0, 2, 5 and 7. No part is empty, as there are never more parts than cells.
      const std::size_t a = c0 + (c1 - c0) * part / n_parts;
      const std::size_t b = c0 + (c1 - c0) * (part + 1) / n_parts;
      parts[part] = make_piece(0, n_kept, [&](auto&& emit) {
        for (std::size_t c = a; c < b; ++c) {
          // Starts again for each cell, below every valid index, so that gene 0 can come first.
          std::int64_t previous = -1;
          for (auto e = static_cast<std::size_t>(p[c]); e < static_cast<std::size_t>(p[c + 1]); ++e) {
            const std::int64_t g = idx[e - base];
            // Must come before the lookup, as g indexes `position`. Genes that are not kept are
            // checked too.
            if (g < 0 || static_cast<std::size_t>(g) >= s.n_genes) {
              throw Failure(indices.where() + " holds the gene index " + std::to_string(g) + " (0-based) in cell " +
                                num(c + 1) + ", outside the matrix's " + num(s.n_genes) + " genes",
                            VARNELO_HERE);
            }
            if (g <= previous) {
              throw Failure(indices.where() + " is not sorted: in cell " + num(c + 1) +
                                " the gene indices do not increase (" + std::to_string(previous) + " then " +
                                std::to_string(g) + ")",
                            VARNELO_HERE);
            }
            previous = g;
            const int at = position[static_cast<std::size_t>(g)];
            if (at >= 0) emit(static_cast<std::size_t>(at), static_cast<int>(c), val[e - base]);
          }
        }
      });
    });
    // The pieces must be added in ascending cell order: PartnerRows joins a gene's segments in the
    // order of the pieces and does not sort them.
    pieces_.push_back(merge_parts(parts, n_threads));
    c0 = c1;
  }
}

// Takes whole genes only, so all the cells of a gene end up in one piece. Only the entries of kept
// genes are read, and so only theirs are checked for range and order.
void Gather::by_gene(const File& file, const Source& s, std::size_t n_threads) {
  const Dataset indices(file, s.indices);
  const Dataset data(file, s.data);
  check_entries(indices, data);
  const Dataset indptr_ds(file, s.indptr);
  const std::vector<std::int64_t> p = read_indptr(indptr_ds, s.n_genes, indices.length(), "genes", n_threads);
  const std::size_t n_kept = rows_.size();
  std::vector<std::int64_t> idx;
  std::vector<double> val;
  std::size_t k0 = 0;
  while (k0 < n_kept) {
    // A group of kept genes whose entries fit slab_entries (one at least).
    std::size_t k1 = k0;
    std::size_t entries = 0;
    std::vector<std::pair<std::size_t, std::size_t>> ranges;
    // The ranges land one after the other in the buffers, and gene k of the group is at [offset[k
    // - k0], offset[k - k0 + 1]). Genes of 3, 0 and 5 entries give 0, 3, 3, 8.
    std::vector<std::size_t> offset{0};
    while (k1 < n_kept) {
      const auto g = static_cast<std::size_t>(rows_[k1]);
      const std::size_t n = static_cast<std::size_t>(p[g + 1] - p[g]);
      // The first gene of a group is taken whatever its size; otherwise a gene larger than a slab
      // would never be read and the outer loop would not advance.
      if (k1 > k0 && entries + n > slab_entries) break;
      ranges.emplace_back(static_cast<std::size_t>(p[g]), static_cast<std::size_t>(p[g + 1]));
      entries += n;
      offset.push_back(entries);
      ++k1;
    }
    idx.resize(entries);
    val.resize(entries);
    indices.read_ranges(ranges, idx.data(), n_threads);
    data.read_ranges(ranges, val.data(), n_threads);
    const std::size_t n_parts = std::min(k1 - k0, 4 * n_threads);
    std::vector<Piece> parts(n_parts);
    for_each_chunk(n_parts, n_threads, [&](std::size_t part, std::size_t) {
      const std::size_t a = k0 + (k1 - k0) * part / n_parts;
      const std::size_t b = k0 + (k1 - k0) * (part + 1) / n_parts;
      parts[part] = make_piece(a, b, [&](auto&& emit) {
        for (std::size_t k = a; k < b; ++k) {
          std::int64_t previous = -1;
          for (std::size_t e = offset[k - k0]; e < offset[k - k0 + 1]; ++e) {
            const std::int64_t c = idx[e];
            if (c < 0 || static_cast<std::size_t>(c) >= s.n_cells) {
              throw Failure(indices.where() + " holds the cell index " + std::to_string(c) + " (0-based) in gene " +
                                num(static_cast<std::size_t>(rows_[k]) + 1) + ", outside the matrix's " +
                                num(s.n_cells) + " cells",
                            VARNELO_HERE);
            }
            if (c <= previous) {
              throw Failure(indices.where() + " is not sorted: in gene " + num(static_cast<std::size_t>(rows_[k]) + 1) +
                                " the cell indices do not increase (" + std::to_string(previous) + " then " +
                                std::to_string(c) + ")",
                            VARNELO_HERE);
            }
            previous = c;
            emit(k, static_cast<int>(c), val[e]);
          }
        }
      });
    });
    pieces_.push_back(merge_parts(parts, n_threads));
    k0 = k1;
  }
}

// Gene groups form the outer loop and slabs of cells the inner one, so the pieces of a given gene
// follow each other in ascending cell order, as PartnerRows needs.
void Gather::dense(const File& file, const Source& s, std::size_t n_threads) {
  const Dataset ds(file, s.data);
  if (ds.dims().size() != 2 || ds.dims()[0] != s.n_cells || ds.dims()[1] != s.n_genes) {
    std::string shape;
    for (const std::size_t d : ds.dims()) shape += (shape.empty() ? "" : " x ") + num(d);
    throw Failure(ds.where() + " has the shape " + (shape.empty() ? "of a scalar" : shape) + ", not " +
                      num(s.n_cells) + " cells x " + num(s.n_genes) + " genes",
                  VARNELO_HERE);
  }
  if (!ds.numeric()) throw Failure(ds.where() + " does not hold numbers", VARNELO_HERE);
  const std::size_t n_kept = rows_.size();
  if (n_kept == 0 || s.n_cells == 0) return;
  // Slabs of whole rows of chunks, and of the kept genes in groups when a
  // slab of all of them would be large (chunks of many cells: a file
  // written gene by gene).
  const std::size_t cr = std::max<std::size_t>(1, ds.chunk()[0]);
  // With 2,000 kept genes a slab has room for 4,194 cells; chunks of 1,000 cells round that down
  // to 4,000, so that no chunk is decoded for two slabs. Chunks of 10,000 cells raise it to
  // 10,000, one whole row of chunks.
  std::size_t height = std::max<std::size_t>(1, slab_entries / n_kept);
  height = std::min(s.n_cells, std::max(cr, height / cr * cr));
  // Limits the buffer when tall chunks force a tall slab: at a height of 100,000 cells, at most
  // 335 genes are read together.
  const std::size_t width = std::max<std::size_t>(1, std::min(n_kept, 4 * slab_entries / height));
  std::vector<double> buffer;
  for (std::size_t k0 = 0; k0 < n_kept; k0 += width) {
    const std::size_t k1 = std::min(n_kept, k0 + width);
    const std::vector<std::size_t> cols(rows_.begin() + static_cast<std::ptrdiff_t>(k0),
                                        rows_.begin() + static_cast<std::ptrdiff_t>(k1));
    for (std::size_t r0 = 0; r0 < s.n_cells; r0 += height) {
      const std::size_t r1 = std::min(s.n_cells, r0 + height);
      const std::size_t n_rows = r1 - r0;
      buffer.resize(n_rows * cols.size());
      ds.read_columns(r0, r1, cols, buffer.data(), n_threads);
      const std::size_t n_parts = std::min(cols.size(), 4 * n_threads);
      std::vector<Piece> parts(n_parts);
      for_each_chunk(n_parts, n_threads, [&](std::size_t part, std::size_t) {
        const std::size_t a = k0 + cols.size() * part / n_parts;
        const std::size_t b = k0 + cols.size() * (part + 1) / n_parts;
        parts[part] = make_piece(a, b, [&](auto&& emit) {
          for (std::size_t k = a; k < b; ++k) {
            // The buffer holds one gene after another, n_rows values each, in the order of `cols`.
            const double* column = buffer.data() + (k - k0) * n_rows;
            // Passes every value on, zeros too; make_piece leaves the zeros out.
            for (std::size_t r = 0; r < n_rows; ++r) emit(k, static_cast<int>(r0 + r), column[r]);
          }
        });
      });
      pieces_.push_back(merge_parts(parts, n_threads));
    }
  }
}

void Gather::finish() {
  total_ = 0;
  for (const Piece& p : pieces_) total_ += p.n;
  // The lowest gene with a value that is not finite; NA or NaN anywhere in
  // it makes it "missing".
  std::vector<unsigned char> bad(rows_.size(), 0);
  for (const Piece& p : pieces_) {
    // Joins the flags of a gene spread over several pieces: NaN in one (1) and Inf in another (2)
    // give 3, which counts as missing.
    for (std::size_t g = p.first; g < p.last; ++g) bad[g] |= p.bad[g - p.first];
  }
  for (std::size_t g = 0; g < bad.size(); ++g) {
    if (bad[g]) {
      bad_gene_ = static_cast<long long>(g);
      bad_missing_ = (bad[g] & 1) != 0;
      break;
    }
  }
}

}  // namespace h5
}  // namespace varnelo
