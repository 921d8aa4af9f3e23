// HDF5 files read-only (src/h5/h5_file.hpp).
#include "h5/h5_file.hpp"

#include <algorithm>
#include <cstring>
#include <fstream>

#include "common/failure.hpp"
#include "common/parallel.hpp"

#ifdef VARNELO_HDF5
#include <hdf5.h>
#endif

namespace varnelo {
namespace h5 {

namespace {

const char* const no_hdf5 =
    "varnelo was installed without the HDF5 library, so it cannot read HDF5 files itself: "
    "install HDF5's development files (Debian and Ubuntu: apt-get install libhdf5-dev; "
    "Fedora: dnf install hdf5-devel; macOS: brew install hdf5), then reinstall varnelo; "
    "or read the file with HDF5Array (HDF5Array::TENxMatrix(), HDF5Array::H5ADMatrix())";

std::string quoted(const std::string& s) { return "\"" + s + "\""; }

}  // namespace

std::string Dataset::where() const {
  return "the dataset " + quoted(name_) + " of the file " + quoted(path_);
}

std::size_t Dataset::length() const noexcept {
  std::size_t n = 1;
  for (const std::size_t d : dims_) n *= d;
  return n;
}

#ifndef VARNELO_HDF5

bool hdf5_available() noexcept { return false; }
class FileImpl {};
class DatasetImpl {};
File::File(std::string path) : path_(std::move(path)) { throw Failure(no_hdf5, VARNELO_HERE); }
File::~File() = default;
Node File::node(const std::string&) const { throw Failure(no_hdf5, VARNELO_HERE); }
Column File::read(const std::string&) const { throw Failure(no_hdf5, VARNELO_HERE); }
Dataset::Dataset(const File&, std::string name) : name_(std::move(name)) {
  throw Failure(no_hdf5, VARNELO_HERE);
}
Dataset::~Dataset() = default;
bool Dataset::numeric() const noexcept { return false; }
void Dataset::read_ranges(const std::vector<std::pair<std::size_t, std::size_t>>&, double*,
                          std::size_t) const {}
void Dataset::read_ranges(const std::vector<std::pair<std::size_t, std::size_t>>&, std::int64_t*,
                          std::size_t) const {}
void Dataset::read_columns(std::size_t, std::size_t, const std::vector<std::size_t>&, double*,
                           std::size_t) const {}

#else

bool hdf5_available() noexcept { return true; }

namespace {

// One HDF5 identifier, closed with its own function when the holder goes.
class Id {
 public:
  Id() = default;
  Id(hid_t id, herr_t (*close)(hid_t)) : id_(id), close_(close) {}
  ~Id() {
    if (id_ >= 0 && close_ != nullptr) close_(id_);
  }
  Id(Id&& o) noexcept : id_(o.id_), close_(o.close_) { o.id_ = -1; }
  Id& operator=(Id&& o) noexcept {
    std::swap(id_, o.id_);
    std::swap(close_, o.close_);
    return *this;
  }
  Id(const Id&) = delete;
  Id& operator=(const Id&) = delete;
  hid_t get() const noexcept { return id_; }
  bool ok() const noexcept { return id_ >= 0; }

 private:
  hid_t id_ = -1;
  herr_t (*close_)(hid_t) = nullptr;
};

// HDF5 prints its error stack on stderr by default: the reader reports its
// own errors, so the printing is turned off once, for the process.
void silence_hdf5() {
  static const bool done = [] {
    H5open();
    H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
    return true;
  }();
  (void)done;
}

// The innermost message of HDF5's error stack, for the reader's errors.
std::string hdf5_message() {
  std::string text;
  H5Ewalk2(
      H5E_DEFAULT, H5E_WALK_DOWNWARD,
      [](unsigned n, const H5E_error2_t* e, void* data) -> herr_t {
        auto* out = static_cast<std::string*>(data);
        if (n == 0 && e->desc != nullptr) *out = e->desc;
        return 0;
      },
      &text);
  H5Eclear2(H5E_DEFAULT);
  return text.empty() ? "HDF5 gave no reason" : text;
}

TypeClass class_of(hid_t type) {
  switch (H5Tget_class(type)) {
    case H5T_INTEGER: return TypeClass::integer;
    case H5T_FLOAT: return TypeClass::floating;
    case H5T_STRING: return TypeClass::string;
    case H5T_REFERENCE: return TypeClass::reference;
    case H5T_ENUM: {
      // h5py's booleans: an enum of FALSE = 0 and TRUE = 1.
      const int n = H5Tget_nmembers(type);
      if (n == 2) {
        char* name = H5Tget_member_name(type, 0);
        const bool is_bool = name != nullptr && std::strcmp(name, "FALSE") == 0;
        if (name != nullptr) H5free_memory(name);
        if (is_bool) return TypeClass::boolean;
      }
      return TypeClass::other;
    }
    default: return TypeClass::other;
  }
}

// The kind of a little-endian number type, if it is one the decoder reads.
std::optional<Kind> kind_of(hid_t type) {
  const H5T_class_t cls = H5Tget_class(type);
  if (cls != H5T_INTEGER && cls != H5T_FLOAT) return std::nullopt;
  if (H5Tget_order(type) != H5T_ORDER_LE) return std::nullopt;
  const std::size_t size = H5Tget_size(type);
  if (cls == H5T_FLOAT) {
    if (H5Tequal(type, H5T_IEEE_F32LE) > 0) return Kind::f32;
    if (H5Tequal(type, H5T_IEEE_F64LE) > 0) return Kind::f64;
    return std::nullopt;
  }
  const bool is_signed = H5Tget_sign(type) == H5T_SGN_2;
  switch (size) {
    case 1: return is_signed ? Kind::i8 : Kind::u8;
    case 2: return is_signed ? Kind::i16 : Kind::u16;
    case 4: return is_signed ? Kind::i32 : Kind::u32;
    case 8: return is_signed ? Kind::i64 : Kind::u64;
    default: return std::nullopt;
  }
}

// The strings of a dataset or attribute of string type `type` holding `n`
// elements, read by `read(mem_type, buffer)`.
template <typename Read>
std::vector<std::string> read_strings(hid_t type, std::size_t n, Read&& read,
                                      const std::string& what) {
  std::vector<std::string> out;
  out.reserve(n);
  Id mem(H5Tcopy(H5T_C_S1), H5Tclose);
  H5Tset_cset(mem.get(), H5Tget_cset(type));
  if (H5Tis_variable_str(type) > 0) {
    H5Tset_size(mem.get(), H5T_VARIABLE);
    std::vector<char*> buf(n, nullptr);
    if (read(mem.get(), buf.data()) < 0) {
      throw Failure("could not read the strings of " + what + ": " + hdf5_message(), VARNELO_HERE);
    }
    for (char* s : buf) {
      out.emplace_back(s != nullptr ? s : "");
      if (s != nullptr) H5free_memory(s);
    }
    return out;
  }
  const std::size_t width = H5Tget_size(type);
  H5Tset_size(mem.get(), width);
  H5Tset_strpad(mem.get(), H5T_STR_NULLPAD);
  std::vector<char> buf(n * width + 1, '\0');
  if (n > 0 && read(mem.get(), buf.data()) < 0) {
    throw Failure("could not read the strings of " + what + ": " + hdf5_message(), VARNELO_HERE);
  }
  const bool space_padded = H5Tget_strpad(type) == H5T_STR_SPACEPAD;
  for (std::size_t k = 0; k < n; ++k) {
    const char* s = buf.data() + k * width;
    std::size_t len = 0;
    while (len < width && s[len] != '\0') ++len;
    if (space_padded) {
      while (len > 0 && s[len - 1] == ' ') --len;
    }
    out.emplace_back(s, len);
  }
  return out;
}

std::vector<std::size_t> extent_of(hid_t space) {
  const int rank = H5Sget_simple_extent_ndims(space);
  std::vector<hsize_t> dims(static_cast<std::size_t>(std::max(rank, 0)));
  if (rank > 0) H5Sget_simple_extent_dims(space, dims.data(), nullptr);
  return std::vector<std::size_t>(dims.begin(), dims.end());
}

Attribute read_attribute(hid_t obj, const std::string& name, hid_t file, const std::string& what) {
  Attribute a;
  a.name = name;
  Id attr(H5Aopen(obj, name.c_str(), H5P_DEFAULT), H5Aclose);
  if (!attr.ok()) return a;
  Id type(H5Aget_type(attr.get()), H5Tclose);
  Id space(H5Aget_space(attr.get()), H5Sclose);
  std::size_t n = 1;
  for (const std::size_t d : extent_of(space.get())) n *= d;
  if (H5Sget_simple_extent_type(space.get()) == H5S_NULL) n = 0;
  a.type = class_of(type.get());
  const std::string about = "the attribute " + quoted(name) + " of " + what;
  switch (a.type) {
    case TypeClass::string:
      a.strings = read_strings(type.get(), n, [&](hid_t mem, void* buf) {
        return H5Aread(attr.get(), mem, buf);
      }, about);
      break;
    case TypeClass::integer:
    case TypeClass::floating:
    case TypeClass::boolean:
      a.numbers.resize(n);
      if (a.type == TypeClass::boolean) {
        std::vector<signed char> raw(n);
        if (n > 0 && H5Aread(attr.get(), type.get(), raw.data()) >= 0) {
          for (std::size_t k = 0; k < n; ++k) a.numbers[k] = raw[k];
        }
      } else if (n > 0 && H5Aread(attr.get(), H5T_NATIVE_DOUBLE, a.numbers.data()) < 0) {
        a.numbers.clear();
      }
      break;
    case TypeClass::reference:
      if (H5Tequal(type.get(), H5T_STD_REF_OBJ) > 0) {
        std::vector<hobj_ref_t> refs(n);
        if (n > 0 && H5Aread(attr.get(), H5T_STD_REF_OBJ, refs.data()) >= 0) {
          for (auto& ref : refs) {
            char buf[4096];
            const ssize_t len = H5Rget_name(file, H5R_OBJECT, &ref, buf, sizeof buf);
            a.strings.emplace_back(len > 0 ? std::string(buf, static_cast<std::size_t>(len)) : "");
          }
        }
      }
      break;
    default:
      break;
  }
  H5Eclear2(H5E_DEFAULT);
  return a;
}

std::vector<Attribute> attributes_of(hid_t obj, hid_t file, const std::string& what) {
  std::vector<std::string> names;
  H5Aiterate2(
      obj, H5_INDEX_NAME, H5_ITER_INC, nullptr,
      [](hid_t, const char* name, const H5A_info_t*, void* data) -> herr_t {
        static_cast<std::vector<std::string>*>(data)->emplace_back(name);
        return 0;
      },
      &names);
  std::vector<Attribute> out;
  out.reserve(names.size());
  for (const auto& n : names) out.push_back(read_attribute(obj, n, file, what));
  return out;
}

}  // namespace

class FileImpl {
 public:
  Id file;
  // Whether `name` is a path of links that exist, each component in turn
  // (H5Lexists fails on a missing intermediate group).
  bool exists(const std::string& name) const {
    if (name.empty() || name == "/") return true;
    std::size_t at = 0;
    while (at != std::string::npos) {
      at = name.find('/', at + 1);
      const std::string part = name.substr(0, at);
      if (part.empty()) continue;
      if (H5Lexists(file.get(), part.c_str(), H5P_DEFAULT) <= 0) {
        H5Eclear2(H5E_DEFAULT);
        return false;
      }
      if (at != std::string::npos && H5Oexists_by_name(file.get(), part.c_str(), H5P_DEFAULT) <= 0) {
        H5Eclear2(H5E_DEFAULT);
        return false;
      }
    }
    const htri_t there = H5Oexists_by_name(file.get(), name.c_str(), H5P_DEFAULT);
    H5Eclear2(H5E_DEFAULT);
    return there > 0;
  }
};

File::File(std::string path) : path_(std::move(path)), impl_(std::make_unique<FileImpl>()) {
  silence_hdf5();
  {
    std::ifstream probe(path_, std::ios::binary);
    if (!probe) {
      throw Failure("the file " + quoted(path_) + " does not exist or cannot be read", VARNELO_HERE);
    }
  }
  if (H5Fis_hdf5(path_.c_str()) <= 0) {
    H5Eclear2(H5E_DEFAULT);
    throw Failure("the file " + quoted(path_) + " is not an HDF5 file (or it is damaged or truncated)",
                  VARNELO_HERE);
  }
  impl_->file = Id(H5Fopen(path_.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT), H5Fclose);
  if (!impl_->file.ok()) {
    throw Failure("could not open the HDF5 file " + quoted(path_) + ": " + hdf5_message(),
                  VARNELO_HERE);
  }
}

File::~File() = default;

Node File::node(const std::string& name) const {
  Node node;
  const std::string what = "the object " + quoted(name) + " of the file " + quoted(path_);
  if (!impl_->exists(name)) return node;
  Id obj(H5Oopen(impl_->file.get(), name.c_str(), H5P_DEFAULT), H5Oclose);
  if (!obj.ok()) {
    throw Failure("could not open " + what + ": " + hdf5_message(), VARNELO_HERE);
  }
  const H5I_type_t type = H5Iget_type(obj.get());
  node.attributes = attributes_of(obj.get(), impl_->file.get(), what);
  if (type == H5I_GROUP) {
    node.kind = NodeKind::group;
    H5Literate(
        obj.get(), H5_INDEX_NAME, H5_ITER_INC, nullptr,
        [](hid_t, const char* child, const H5L_info_t*, void* data) -> herr_t {
          static_cast<std::vector<std::string>*>(data)->emplace_back(child);
          return 0;
        },
        &node.children);
  } else if (type == H5I_DATASET) {
    node.kind = NodeKind::dataset;
    Id t(H5Dget_type(obj.get()), H5Tclose);
    Id space(H5Dget_space(obj.get()), H5Sclose);
    node.type = class_of(t.get());
    for (const std::size_t d : extent_of(space.get())) node.dims.push_back(static_cast<double>(d));
    Id dcpl(H5Dget_create_plist(obj.get()), H5Pclose);
    if (H5Pget_layout(dcpl.get()) == H5D_CHUNKED) {
      std::vector<hsize_t> chunk(node.dims.size());
      if (!chunk.empty()) H5Pget_chunk(dcpl.get(), static_cast<int>(chunk.size()), chunk.data());
      for (const hsize_t c : chunk) node.chunk.push_back(static_cast<double>(c));
    }
  } else {
    node.kind = NodeKind::other;
  }
  H5Eclear2(H5E_DEFAULT);
  return node;
}

Column File::read(const std::string& name) const {
  const std::string what = "the dataset " + quoted(name) + " of the file " + quoted(path_);
  Id ds(H5Dopen2(impl_->file.get(), name.c_str(), H5P_DEFAULT), H5Dclose);
  if (!ds.ok()) throw Failure("could not open " + what + ": " + hdf5_message(), VARNELO_HERE);
  Id type(H5Dget_type(ds.get()), H5Tclose);
  Id space(H5Dget_space(ds.get()), H5Sclose);
  std::size_t n = 1;
  for (const std::size_t d : extent_of(space.get())) n *= d;
  Column col;
  col.type = class_of(type.get());
  herr_t rc = 0;
  switch (col.type) {
    case TypeClass::string:
      col.strings = read_strings(type.get(), n, [&](hid_t mem, void* buf) {
        return H5Dread(ds.get(), mem, H5S_ALL, H5S_ALL, H5P_DEFAULT, buf);
      }, what);
      return col;
    case TypeClass::integer:
    case TypeClass::floating:
      col.numbers.resize(n);
      if (n > 0) rc = H5Dread(ds.get(), H5T_NATIVE_DOUBLE, H5S_ALL, H5S_ALL, H5P_DEFAULT, col.numbers.data());
      break;
    case TypeClass::boolean: {
      if (H5Tget_size(type.get()) != 1) {
        throw Failure(what + " holds booleans of an unknown size", VARNELO_HERE);
      }
      std::vector<signed char> raw(n);
      if (n > 0) rc = H5Dread(ds.get(), type.get(), H5S_ALL, H5S_ALL, H5P_DEFAULT, raw.data());
      col.flags.assign(raw.begin(), raw.end());
      break;
    }
    default:
      throw Failure(what + " holds values of a type the reader does not know (not numbers, "
                           "booleans or strings)",
                    VARNELO_HERE);
  }
  if (rc < 0) throw Failure("could not read " + what + ": " + hdf5_message(), VARNELO_HERE);
  return col;
}

class DatasetImpl {
 public:
  Id ds;
  Id type;
  std::optional<Kind> kind;
  bool chunked = false;
  bool direct = false;  // chunks decoded by the reader itself
  std::vector<Filter> filters;
  double fill = 0;
  std::size_t element = 0;
};

Dataset::Dataset(const File& file, std::string name)
    : path_(file.path()), name_(std::move(name)), impl_(std::make_unique<DatasetImpl>()) {
  DatasetImpl& d = *impl_;
  if (!file.impl().exists(name_)) {
    throw Failure("the file " + quoted(path_) + " has no dataset " + quoted(name_), VARNELO_HERE);
  }
  d.ds = Id(H5Dopen2(file.impl().file.get(), name_.c_str(), H5P_DEFAULT), H5Dclose);
  if (!d.ds.ok()) throw Failure("could not open " + where() + ": " + hdf5_message(), VARNELO_HERE);
  d.type = Id(H5Dget_type(d.ds.get()), H5Tclose);
  d.kind = kind_of(d.type.get());
  d.element = H5Tget_size(d.type.get());
  Id space(H5Dget_space(d.ds.get()), H5Sclose);
  dims_ = extent_of(space.get());
  chunk_ = dims_;
  Id dcpl(H5Dget_create_plist(d.ds.get()), H5Pclose);
  if (H5Pget_layout(dcpl.get()) == H5D_CHUNKED) {
    d.chunked = true;
    std::vector<hsize_t> c(dims_.size());
    if (!c.empty()) H5Pget_chunk(dcpl.get(), static_cast<int>(c.size()), c.data());
    chunk_.assign(c.begin(), c.end());
    bool known = d.kind.has_value();
    const int n_filters = H5Pget_nfilters(dcpl.get());
    for (int k = 0; k < n_filters && known; ++k) {
      unsigned flags = 0;
      std::size_t n_values = 0;
      unsigned config = 0;
      const H5Z_filter_t f = H5Pget_filter2(dcpl.get(), static_cast<unsigned>(k), &flags, &n_values,
                                            nullptr, 0, nullptr, &config);
      if (f == H5Z_FILTER_DEFLATE) {
        d.filters.push_back(Filter::deflate);
      } else if (f == H5Z_FILTER_SHUFFLE) {
        d.filters.push_back(Filter::shuffle);
      } else {
        known = false;
      }
    }
    if (known) {
      H5D_fill_value_t defined = H5D_FILL_VALUE_UNDEFINED;
      H5Pfill_value_defined(dcpl.get(), &defined);
      if (defined == H5D_FILL_VALUE_USER_DEFINED) {
        H5Pget_fill_value(dcpl.get(), H5T_NATIVE_DOUBLE, &d.fill);
      }
    }
    d.direct = known;
  }
  H5Eclear2(H5E_DEFAULT);
}

Dataset::~Dataset() = default;

bool Dataset::numeric() const noexcept {
  const H5T_class_t cls = H5Tget_class(impl_->type.get());
  return cls == H5T_INTEGER || cls == H5T_FLOAT;
}

namespace {

// The raw bytes of chunks, read on the calling thread.
struct RawChunk {
  std::size_t index = 0;  // the chunk's number (row-major over the grid)
  std::vector<unsigned char> bytes;
  std::uint32_t mask = 0;
  bool empty = false;  // never written: the fill value
};

// Reads the raw chunk at `offset` (elements).
void read_raw(hid_t ds, const std::vector<hsize_t>& offset, RawChunk& out, const std::string& where) {
  hsize_t size = 0;
  if (H5Dget_chunk_storage_size(ds, offset.data(), &size) < 0) {
    throw Failure("could not find a chunk of " + where + " (the file may be damaged or truncated): " +
                      hdf5_message(),
                  VARNELO_HERE);
  }
  if (size == 0) {
    out.empty = true;
    return;
  }
  out.bytes.resize(size);
  if (H5Dread_chunk(ds, H5P_DEFAULT, offset.data(), &out.mask, out.bytes.data()) < 0) {
    throw Failure("could not read a chunk of " + where + " (the file may be damaged, truncated, or "
                                                         "changed while it was read): " +
                      hdf5_message(),
                  VARNELO_HERE);
  }
}

// About this many raw bytes are read before the pool decodes them.
constexpr std::size_t batch_bytes = std::size_t{64} << 20;

// Runs decode(chunk, worker) on the pool over `chunks` (numbers), their
// raw bytes read `batch_bytes` at a time on the calling thread.
template <typename Decode>
void for_each_raw_chunk(const DatasetImpl& d, const std::vector<std::size_t>& chunks,
                        const std::vector<std::size_t>& dims, const std::vector<std::size_t>& chunk,
                        std::size_t n_threads, const std::string& where, Decode&& decode) {
  const std::size_t rank = dims.size();
  std::vector<std::size_t> grid(rank);
  for (std::size_t k = 0; k < rank; ++k) grid[k] = (dims[k] + chunk[k] - 1) / chunk[k];
  std::size_t at = 0;
  std::vector<RawChunk> batch;
  while (at < chunks.size()) {
    batch.clear();
    std::size_t bytes = 0;
    while (at < chunks.size() && (bytes < batch_bytes || batch.empty())) {
      RawChunk raw;
      raw.index = chunks[at++];
      std::vector<hsize_t> offset(rank);
      std::size_t rest = raw.index;
      for (std::size_t k = rank; k-- > 0;) {
        offset[k] = static_cast<hsize_t>((rest % grid[k]) * chunk[k]);
        rest /= grid[k];
      }
      read_raw(d.ds.get(), offset, raw, where);
      bytes += raw.bytes.size();
      batch.push_back(std::move(raw));
    }
    for_each_chunk(batch.size(), n_threads, [&](std::size_t b, std::size_t worker) {
      decode(batch[b], worker);
    });
  }
}

// One chunk's elements as bytes, its filters undone, into `out`.
void chunk_bytes(const DatasetImpl& d, const RawChunk& raw, std::size_t n_elements,
                 std::vector<unsigned char>& out, std::vector<unsigned char>& scratch,
                 const std::string& where) {
  out.resize(n_elements * d.element);
  if (raw.empty) {
    // The fill value in the stored type: 0 unless the writer chose one.
    if (d.fill == 0) {
      std::fill(out.begin(), out.end(), 0);
      return;
    }
    throw Failure(where + " has chunks never written, with a fill value the reader does not take",
                  VARNELO_HERE);
  }
  unfilter(d.filters, raw.mask, raw.bytes.data(), raw.bytes.size(), d.element, out.data(), out.size(),
           scratch, where);
}

template <typename T>
void convert_to(Kind kind, const unsigned char* bytes, std::size_t n, T* out, bool& bad) {
  if constexpr (std::is_same_v<T, double>) {
    (void)bad;
    to_double(kind, bytes, n, out);
  } else {
    to_int64(kind, bytes, n, out, bad);
  }
}

template <typename T>
hid_t mem_type() {
  return std::is_same_v<T, double> ? H5T_NATIVE_DOUBLE : H5T_NATIVE_INT64;
}

template <typename T>
void ranges_into(const DatasetImpl& d, const std::vector<std::size_t>& dims, const std::vector<std::size_t>& chunk,
                 const std::vector<std::pair<std::size_t, std::size_t>>& ranges, T* out,
                 std::size_t n_threads, const std::string& where) {
  if (dims.size() != 1) throw Failure(where + " is not one-dimensional", VARNELO_HERE);
  std::vector<std::size_t> offset(ranges.size() + 1, 0);
  for (std::size_t r = 0; r < ranges.size(); ++r) {
    if (ranges[r].second < ranges[r].first || ranges[r].second > dims[0] ||
        (r > 0 && ranges[r].first < ranges[r - 1].second)) {
      throw Failure("internal error: ranges out of order or beyond " + where, VARNELO_HERE);
    }
    offset[r + 1] = offset[r] + ranges[r].second - ranges[r].first;
  }
  if (offset.back() == 0) return;
  if (!d.direct) {
    Id file_space(H5Dget_space(d.ds.get()), H5Sclose);
    H5Sselect_none(file_space.get());
    for (const auto& [a, b] : ranges) {
      if (b == a) continue;
      const hsize_t start = a;
      const hsize_t count = b - a;
      H5Sselect_hyperslab(file_space.get(), H5S_SELECT_OR, &start, nullptr, &count, nullptr);
    }
    const hsize_t total = offset.back();
    Id mem_space(H5Screate_simple(1, &total, nullptr), H5Sclose);
    if (H5Dread(d.ds.get(), mem_type<T>(), mem_space.get(), file_space.get(), H5P_DEFAULT, out) < 0) {
      throw Failure("could not read " + where + " (the file may be damaged, truncated, or changed "
                                                "while it was read): " +
                        hdf5_message(),
                    VARNELO_HERE);
    }
    return;
  }
  const std::size_t cs = chunk[0];
  std::vector<std::size_t> chunks;
  for (const auto& [a, b] : ranges) {
    if (b == a) continue;
    for (std::size_t c = a / cs; c <= (b - 1) / cs; ++c) {
      if (chunks.empty() || chunks.back() < c) chunks.push_back(c);
    }
  }
  std::vector<std::vector<unsigned char>> bytes(std::max<std::size_t>(1, n_threads));
  std::vector<std::vector<unsigned char>> scratch(bytes.size());
  std::vector<char> bad_batch(bytes.size(), 0);
  for_each_raw_chunk(d, chunks, dims, chunk, n_threads, where, [&](const RawChunk& raw, std::size_t w) {
    const std::size_t c0 = raw.index * cs;
    const std::size_t c1 = c0 + cs;
    chunk_bytes(d, raw, cs, bytes[w], scratch[w], where);
    // The ranges that meet this chunk.
    auto it = std::upper_bound(ranges.begin(), ranges.end(), c0,
                               [](std::size_t v, const std::pair<std::size_t, std::size_t>& r) {
                                 return v < r.second;
                               });
    bool flag = false;
    for (; it != ranges.end() && it->first < c1; ++it) {
      const std::size_t a = std::max(it->first, c0);
      const std::size_t b = std::min(it->second, c1);
      if (b <= a) continue;
      const std::size_t r = static_cast<std::size_t>(it - ranges.begin());
      convert_to(*d.kind, bytes[w].data() + (a - c0) * d.element, b - a, out + offset[r] + (a - it->first),
                 flag);
    }
    if (flag) bad_batch[w] = 1;
  });
  for (const char b : bad_batch) {
    if (b) throw Failure(where + " holds values that are not whole numbers >= 0 where indices must be",
                         VARNELO_HERE);
  }
}

}  // namespace

void Dataset::read_ranges(const std::vector<std::pair<std::size_t, std::size_t>>& ranges, double* out,
                          std::size_t n_threads) const {
  ranges_into(*impl_, dims_, chunk_, ranges, out, n_threads, where());
}

void Dataset::read_ranges(const std::vector<std::pair<std::size_t, std::size_t>>& ranges,
                          std::int64_t* out, std::size_t n_threads) const {
  if (!impl_->kind.has_value() && !numeric()) {
    throw Failure(where() + " does not hold numbers", VARNELO_HERE);
  }
  ranges_into(*impl_, dims_, chunk_, ranges, out, n_threads, where());
}

void Dataset::read_columns(std::size_t r0, std::size_t r1, const std::vector<std::size_t>& cols,
                           double* out, std::size_t n_threads) const {
  const DatasetImpl& d = *impl_;
  if (dims_.size() != 2) throw Failure(where() + " is not two-dimensional", VARNELO_HERE);
  const std::size_t n_rows = r1 - r0;
  if (n_rows == 0 || cols.empty()) return;
  if (!d.direct) {
    Id file_space(H5Dget_space(d.ds.get()), H5Sclose);
    H5Sselect_none(file_space.get());
    // Runs of adjacent columns as one block each.
    for (std::size_t k = 0; k < cols.size();) {
      std::size_t e = k + 1;
      while (e < cols.size() && cols[e] == cols[e - 1] + 1) ++e;
      const hsize_t start[2] = {r0, cols[k]};
      const hsize_t count[2] = {n_rows, e - k};
      H5Sselect_hyperslab(file_space.get(), H5S_SELECT_OR, start, nullptr, count, nullptr);
      k = e;
    }
    const hsize_t total[2] = {n_rows, cols.size()};
    Id mem_space(H5Screate_simple(2, total, nullptr), H5Sclose);
    std::vector<double> tmp(n_rows * cols.size());
    if (H5Dread(d.ds.get(), H5T_NATIVE_DOUBLE, mem_space.get(), file_space.get(), H5P_DEFAULT,
                tmp.data()) < 0) {
      throw Failure("could not read " + where() + " (the file may be damaged, truncated, or changed "
                                                  "while it was read): " +
                        hdf5_message(),
                    VARNELO_HERE);
    }
    for (std::size_t r = 0; r < n_rows; ++r) {
      for (std::size_t k = 0; k < cols.size(); ++k) out[k * n_rows + r] = tmp[r * cols.size() + k];
    }
    return;
  }
  const std::size_t cr = chunk_[0];
  const std::size_t cc = chunk_[1];
  const std::size_t grid_cols = (dims_[1] + cc - 1) / cc;
  // The kept columns of each column of chunks.
  std::vector<std::size_t> band_first(grid_cols + 1, 0);
  for (const std::size_t c : cols) ++band_first[c / cc + 1];
  for (std::size_t j = 0; j < grid_cols; ++j) band_first[j + 1] += band_first[j];
  std::vector<std::size_t> chunks;
  for (std::size_t i = r0 / cr; i <= (r1 - 1) / cr; ++i) {
    for (std::size_t j = 0; j < grid_cols; ++j) {
      if (band_first[j + 1] > band_first[j]) chunks.push_back(i * grid_cols + j);
    }
  }
  std::vector<std::vector<unsigned char>> bytes(std::max<std::size_t>(1, n_threads));
  std::vector<std::vector<unsigned char>> scratch(bytes.size());
  std::vector<std::vector<double>> values(bytes.size());
  const std::string at = where();
  for_each_raw_chunk(d, chunks, dims_, chunk_, n_threads, at, [&](const RawChunk& raw, std::size_t w) {
    const std::size_t i = raw.index / grid_cols;
    const std::size_t j = raw.index % grid_cols;
    chunk_bytes(d, raw, cr * cc, bytes[w], scratch[w], at);
    values[w].resize(cr * cc);
    to_double(*d.kind, bytes[w].data(), cr * cc, values[w].data());
    const std::size_t row_a = std::max(r0, i * cr);
    const std::size_t row_b = std::min(r1, (i + 1) * cr);
    for (std::size_t k = band_first[j]; k < band_first[j + 1]; ++k) {
      const std::size_t col = cols[k] - j * cc;
      for (std::size_t r = row_a; r < row_b; ++r) {
        out[k * n_rows + (r - r0)] = values[w][(r - i * cr) * cc + col];
      }
    }
  });
}

#endif  // VARNELO_HDF5

}  // namespace h5
}  // namespace varnelo
