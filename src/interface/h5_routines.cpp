// The HDF5 reader's routines (see h5_routines.hpp).
#include "interface/h5_routines.hpp"

#include <array>
#include <cstddef>
#include <memory>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "common/parallel.hpp"
#include "h5/h5_file.hpp"
#include "h5/h5_gather.hpp"
#include "h5/partner_rows.hpp"
#include "h5/whole_values.hpp"
#include "stats/cell_type_stats.hpp"
#include "stats/pseudobulk.hpp"

namespace varnelo {
namespace {

Protected doubles(const std::vector<double>& v) {
  SEXP out = R_NilValue;
  guarded([&] { out = Rf_allocVector(REALSXP, static_cast<R_xlen_t>(v.size())); });
  Protected result(out);
  if (!v.empty()) std::memcpy(REAL(out), v.data(), v.size() * sizeof(double));
  return result;
}

Protected logicals(const std::vector<int>& v) {
  SEXP out = R_NilValue;
  guarded([&] { out = Rf_allocVector(LGLSXP, static_cast<R_xlen_t>(v.size())); });
  Protected result(out);
  for (std::size_t k = 0; k < v.size(); ++k) LOGICAL(out)[k] = v[k] != 0;
  return result;
}

Protected strings(const std::vector<std::string>& v) {
  StringList list;
  std::size_t bytes = 0;
  for (const auto& s : v) bytes += s.size();
  list.reserve(v.size(), bytes);
  for (const auto& s : v) list.push_back(s);
  return from_string_list(std::move(list));
}

Protected error_result(const Failure& f) {
  std::vector<Protected> parts;
  parts.push_back(from_text(f.text()));
  const std::array<std::string_view, 1> names = {"error"};
  return from_named_list(names.data(), names.size(), parts);
}

const char* type_name(h5::TypeClass t) {
  switch (t) {
    case h5::TypeClass::integer: return "integer";
    case h5::TypeClass::floating: return "float";
    case h5::TypeClass::string: return "string";
    case h5::TypeClass::boolean: return "boolean";
    case h5::TypeClass::reference: return "reference";
    default: return "other";
  }
}

const char* kind_name(h5::NodeKind k) {
  switch (k) {
    case h5::NodeKind::group: return "group";
    case h5::NodeKind::dataset: return "dataset";
    case h5::NodeKind::other: return "other";
    default: return "missing";
  }
}

}  // namespace

Protected h5_available(bool) { return from_flag(h5::hdf5_available()); }

Protected h5_node(Text path, Text name) {
  try {
    const h5::File file{std::string(path)};
    const h5::Node node = file.node(std::string(name));
    std::vector<Protected> attrs;
    std::vector<std::string_view> attr_names;
    for (const auto& a : node.attributes) {
      attr_names.push_back(a.name);
      if (a.type == h5::TypeClass::string || a.type == h5::TypeClass::reference) {
        attrs.push_back(strings(a.strings));
      } else {
        attrs.push_back(doubles(a.numbers));
      }
    }
    std::vector<Protected> parts;
    parts.push_back(from_text(kind_name(node.kind)));
    parts.push_back(from_text(type_name(node.type)));
    parts.push_back(doubles(node.dims));
    parts.push_back(doubles(node.chunk));
    parts.push_back(strings(node.children));
    parts.push_back(from_named_list(attr_names.data(), attr_names.size(), attrs));
    const std::array<std::string_view, 6> names = {"kind", "type", "dims", "chunk", "children", "attributes"};
    return from_named_list(names.data(), names.size(), parts);
  } catch (const Failure& f) {
    return error_result(f);
  }
}

Protected h5_read(Text path, Text name) {
  try {
    const h5::File file{std::string(path)};
    const h5::Column col = file.read(std::string(name));
    std::vector<Protected> parts;
    if (col.type == h5::TypeClass::string) {
      parts.push_back(strings(col.strings));
    } else if (col.type == h5::TypeClass::boolean) {
      parts.push_back(logicals(col.flags));
    } else {
      parts.push_back(doubles(col.numbers));
    }
    parts.push_back(from_text(type_name(col.type)));
    const std::array<std::string_view, 2> names = {"value", "type"};
    return from_named_list(names.data(), names.size(), parts);
  } catch (const Failure& f) {
    return error_result(f);
  }
}

namespace {

h5::Source source_of(Text layout, const StringList& names, DoubleView dims) {
  h5::Source source;
  if (layout == "by_cell") {
    source.layout = h5::Layout::by_cell;
  } else if (layout == "by_gene") {
    source.layout = h5::Layout::by_gene;
  } else if (layout == "dense") {
    source.layout = h5::Layout::dense;
  } else {
    throw Failure("internal error: unknown layout " + std::string(layout), VARNELO_HERE);
  }
  if (dims.size != 2 || names.size() < 1 ||
      (source.layout != h5::Layout::dense && names.size() != 3)) {
    throw Failure("internal error: a matrix in a file needs its datasets and two dimensions",
                  VARNELO_HERE);
  }
  source.data = std::string(names[0]);
  if (names.size() == 3) {
    source.indices = std::string(names[1]);
    source.indptr = std::string(names[2]);
  }
  source.n_genes = static_cast<std::size_t>(dims.data[0]);
  source.n_cells = static_cast<std::size_t>(dims.data[1]);
  return source;
}

std::vector<int> zero_based(IntegerView rows) {
  std::vector<int> kept(rows.size);
  for (std::size_t k = 0; k < rows.size; ++k) kept[k] = rows.data[k] - 1;
  return kept;
}

SEXP h5_rows_tag() {
  static SEXP tag = nullptr;  // symbols are never collected
  if (tag == nullptr) guarded([&] { tag = Rf_install("varnelo_h5_rows"); });
  return tag;
}

void finalize_rows(SEXP pointer) {
  delete static_cast<h5::PartnerRows*>(R_ExternalPtrAddr(pointer));
  R_ClearExternalPtr(pointer);
}

// The compact rows that h5_partner_rows()'s list `holder` holds.
h5::PartnerRows& rows_of(RList holder) {
  SEXP pointer = R_NilValue;
  SEXP names = R_NilValue;
  guarded([&] { names = Rf_getAttrib(holder.list, R_NamesSymbol); });
  if (TYPEOF(names) == STRSXP) {
    for (R_xlen_t k = 0; k < XLENGTH(holder.list); ++k) {
      const char* at = nullptr;
      guarded([&] { at = CHAR(STRING_ELT(names, k)); });
      if (std::strcmp(at, "rows") == 0) guarded([&] { pointer = VECTOR_ELT(holder.list, k); });
    }
  }
  if (TYPEOF(pointer) == EXTPTRSXP) {
    SEXP tag = R_NilValue;
    guarded([&] { tag = R_ExternalPtrTag(pointer); });
    const void* address = R_ExternalPtrAddr(pointer);
    if (tag == h5_rows_tag() && address != nullptr &&
        !static_cast<const h5::PartnerRows*>(address)->drained()) {
      return *static_cast<h5::PartnerRows*>(const_cast<void*>(address));
    }
  }
  // A holder saved and loaded again has lost its address; a drained one
  // holds nothing.
  throw Failure("internal error: not the rows read from a file in this session", VARNELO_HERE);
}

std::vector<std::size_t> positions_in(const h5::PartnerRows& rows, IntegerView at) {
  std::vector<std::size_t> out(at.size);
  for (std::size_t k = 0; k < at.size; ++k) {
    if (at.data[k] < 1 || static_cast<std::size_t>(at.data[k]) > rows.n_genes()) {
      throw Failure("internal error: a gene outside the rows read", VARNELO_HERE);
    }
    out[k] = static_cast<std::size_t>(at.data[k] - 1);
  }
  return out;
}

}  // namespace

Protected h5_partner_rows(Text path, Text layout, const StringList& names, DoubleView dims,
                          IntegerView rows) {
  try {
    const h5::Source source = source_of(layout, names, dims);
    std::vector<int> kept = zero_based(rows);
    const std::size_t n_kept = kept.size();
    const std::size_t n_threads = pool_thread_count();
    const h5::File file{std::string(path)};
    h5::Gather g(file, source, std::move(kept), n_threads);
    const long long bad = g.bad_gene();
    const bool missing = g.bad_missing();
    std::unique_ptr<h5::PartnerRows> owned;
    if (bad < 0) owned = std::make_unique<h5::PartnerRows>(g.take_pieces(), n_kept, source.n_cells);
    const double n = owned ? static_cast<double>(owned->total()) : 0.0;
    const double bytes = owned ? static_cast<double>(owned->bytes()) : 0.0;
    SEXP tag = h5_rows_tag();
    SEXP pointer = R_NilValue;
    // Made without an address, the finalizer registered, then the address
    // set: at every step the rows have exactly one owner.
    guarded([&] { pointer = R_MakeExternalPtr(nullptr, tag, R_NilValue); });
    std::vector<Protected> parts;
    parts.emplace_back(pointer);
    guarded([&] { R_RegisterCFinalizerEx(pointer, &finalize_rows, TRUE); });
    if (owned) R_SetExternalPtrAddr(pointer, owned.release());
    parts.push_back(doubles({n}));
    parts.push_back(doubles({bytes}));
    parts.push_back(doubles({static_cast<double>(bad + 1)}));
    parts.push_back(from_flag(missing));
    const std::array<std::string_view, 5> out = {"rows", "n", "bytes", "bad_gene", "bad_missing"};
    return from_named_list(out.data(), out.size(), parts);
  } catch (const Failure& f) {
    return error_result(f);
  }
}

Protected h5_whole_values(Text path, Text layout, const StringList& names, DoubleView dims) {
  try {
    const h5::Source source = source_of(layout, names, dims);
    const h5::File file{std::string(path)};
    const h5::WholeValues v = h5::whole_values(file, source, pool_thread_count());
    std::vector<Protected> parts;
    parts.push_back(doubles({v.sum}));
    parts.push_back(doubles({v.min}));
    parts.push_back(from_flag(v.zeros));
    const std::array<std::string_view, 3> out = {"sum", "min", "zeros"};
    return from_named_list(out.data(), out.size(), parts);
  } catch (const Failure& f) {
    return error_result(f);
  }
}

Fallible<MatrixList> h5_rows_stats(RList holder, IntegerView at, IntegerView codes, int n_types) {
  const h5::PartnerRows& rows = rows_of(holder);
  return cell_type_stats_rows(rows, positions_in(rows, at), codes, n_types);
}

Fallible<MatrixList> h5_rows_pseudobulk(RList holder, IntegerView at, IntegerView groups,
                                        int n_groups) {
  const h5::PartnerRows& rows = rows_of(holder);
  return pseudobulk_rows(rows, positions_in(rows, at), groups, n_groups);
}

Protected h5_rows_gene_major(RList holder, IntegerView at, bool drain) {
  h5::PartnerRows& rows = rows_of(holder);
  const std::vector<std::size_t> genes = positions_in(rows, at);
  std::vector<std::size_t> offset(genes.size() + 1, 0);
  for (std::size_t k = 0; k < genes.size(); ++k) offset[k + 1] = offset[k] + rows.count(genes[k]);
  const std::size_t n = offset.back();
  SEXP start = R_NilValue;
  SEXP cell = R_NilValue;
  SEXP value = R_NilValue;
  std::vector<Protected> parts;
  guarded([&] { start = Rf_allocVector(REALSXP, static_cast<R_xlen_t>(offset.size())); });
  parts.emplace_back(start);
  guarded([&] { cell = Rf_allocVector(INTSXP, static_cast<R_xlen_t>(n)); });
  parts.emplace_back(cell);
  guarded([&] { value = Rf_allocVector(REALSXP, static_cast<R_xlen_t>(n)); });
  parts.emplace_back(value);
  double* s = REAL(start);
  for (std::size_t k = 0; k < offset.size(); ++k) s[k] = static_cast<double>(offset[k]);
  int* c = INTEGER(cell);
  double* v = REAL(value);
  if (drain) {
    for (std::size_t k = 1; k < genes.size(); ++k) {
      if (genes[k] <= genes[k - 1]) throw Failure("internal error: genes to drain not ascending", VARNELO_HERE);
    }
    rows.drain(genes, offset, c, v, pool_thread_count());
  } else {
    // Each gene written by one task, where its entries go.
    for_each_chunk(genes.size(), pool_thread_count(), [&](std::size_t k, std::size_t) {
      rows.read(genes[k], c + offset[k], v + offset[k]);
    });
  }
  parts.push_back(doubles({0.0}));
  parts.push_back(doubles({0.0}));
  const std::array<std::string_view, 5> out = {"start", "cell", "value", "bad_gene", "bad_kind"};
  return from_named_list(out.data(), out.size(), parts);
}

}  // namespace varnelo
