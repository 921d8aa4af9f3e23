// HDF5 files as the reader sees them: a file opened read-only, its groups,
// attributes and datasets, and the reads of a dataset's elements. The raw
// chunks of a dataset are read on the calling thread (R's: serial HDF5 is
// not thread-safe) with HDF5's direct chunk read, and decoded on the pool
// (src/h5/decode.hpp); a dataset stored otherwise (contiguous, or with a
// filter other than deflate and shuffle, or big-endian) is read through
// HDF5 itself, on the calling thread. Every failure is a Failure whose text
// names the file and the object; HDF5's own error printing is turned off.
// No R header.
//
// Built without HDF5 (configure found no library), hdf5_available() is
// false and opening a file throws Failure saying what to install.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "h5/decode.hpp"

namespace varnelo {
namespace h5 {

bool hdf5_available() noexcept;

// What a node of the file is.
enum class NodeKind { missing, group, dataset, other };

// The stored type of a dataset or attribute, as the R side reads it.
enum class TypeClass { integer, floating, string, boolean, reference, other };

// An attribute's value: strings, numbers, or the path of the object a
// reference names (anndata 0.7's categories).
struct Attribute {
  std::string name;
  TypeClass type = TypeClass::other;
  std::vector<std::string> strings;
  std::vector<double> numbers;
};

// A dataset's whole contents, for the small ones (names, per-cell columns).
struct Column {
  TypeClass type = TypeClass::other;
  std::vector<std::string> strings;
  std::vector<double> numbers;  // integers and floats (exact up to 2^53)
  std::vector<int> flags;       // booleans, 0 or 1
};

struct Node {
  NodeKind kind = NodeKind::missing;
  TypeClass type = TypeClass::other;  // a dataset's
  std::vector<double> dims;           // a dataset's, slowest first (HDF5's order)
  std::vector<double> chunk;          // empty when not chunked
  std::vector<std::string> children;  // a group's, in name order
  std::vector<Attribute> attributes;
};

class FileImpl;
class DatasetImpl;

class File {
 public:
  explicit File(std::string path);
  ~File();
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  const std::string& path() const noexcept { return path_; }
  Node node(const std::string& name) const;
  Column read(const std::string& name) const;
  FileImpl& impl() const { return *impl_; }

 private:
  std::string path_;
  std::unique_ptr<FileImpl> impl_;
};

class Dataset {
 public:
  Dataset(const File& file, std::string name);
  ~Dataset();
  Dataset(const Dataset&) = delete;
  Dataset& operator=(const Dataset&) = delete;

  const std::string& name() const noexcept { return name_; }
  const std::vector<std::size_t>& dims() const noexcept { return dims_; }
  std::size_t length() const noexcept;
  bool numeric() const noexcept;

  // The elements of the ranges [first, last) of a one-dimensional
  // dataset (ascending, not overlapping), one after the other in `out`.
  // Chunks are decoded on `n_threads` threads, each once per call.
  void read_ranges(const std::vector<std::pair<std::size_t, std::size_t>>& ranges, double* out,
                   std::size_t n_threads) const;
  void read_ranges(const std::vector<std::pair<std::size_t, std::size_t>>& ranges,
                   std::int64_t* out, std::size_t n_threads) const;

  // Rows [r0, r1) and the columns `cols` (ascending) of a two-dimensional
  // dataset as doubles, column after column: out[k * (r1 - r0) + r - r0].
  void read_columns(std::size_t r0, std::size_t r1, const std::vector<std::size_t>& cols,
                    double* out, std::size_t n_threads) const;

  // The chunk's extent along each dimension (the dataset's dims when it is
  // not chunked).
  const std::vector<std::size_t>& chunk() const noexcept { return chunk_; }

  // "the dataset \"<name>\" of the file \"<path>\"".
  std::string where() const;

 private:
  std::string path_;
  std::string name_;
  std::vector<std::size_t> dims_;
  std::vector<std::size_t> chunk_;
  std::unique_ptr<DatasetImpl> impl_;
};

}  // namespace h5
}  // namespace varnelo
