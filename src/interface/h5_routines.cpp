// The HDF5 reader's routines (see h5_routines.hpp).
#include "interface/h5_routines.hpp"

#include <array>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "common/parallel.hpp"
#include "h5/h5_file.hpp"
#include "h5/h5_gather.hpp"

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

Protected h5_gather(Text path, Text layout, const StringList& names, DoubleView dims,
                    IntegerView rows) {
  try {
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
    std::vector<int> kept(rows.size);
    for (std::size_t k = 0; k < rows.size; ++k) kept[k] = rows.data[k] - 1;
    const std::size_t n_threads = pool_thread_count();
    const h5::File file{std::string(path)};
    h5::Gather g(file, source, std::move(kept), n_threads);
    const std::size_t n = g.total();
    std::vector<Protected> parts;
    if (g.bad_gene() < 0) {
      // The kept genes x cells matrix's slots.
      SEXP p = R_NilValue;
      SEXP gene = R_NilValue;
      SEXP value = R_NilValue;
      guarded([&] { p = Rf_allocVector(INTSXP, static_cast<R_xlen_t>(source.n_cells + 1)); });
      parts.emplace_back(p);
      guarded([&] { gene = Rf_allocVector(INTSXP, static_cast<R_xlen_t>(n)); });
      parts.emplace_back(gene);
      guarded([&] { value = Rf_allocVector(REALSXP, static_cast<R_xlen_t>(n)); });
      parts.emplace_back(value);
      g.fill_columns(INTEGER(p), INTEGER(gene), REAL(value), source.n_cells, n_threads);
    } else {
      for (int k = 0; k < 3; ++k) parts.push_back(doubles({}));
    }
    parts.push_back(doubles({static_cast<double>(g.bad_gene() + 1)}));
    parts.push_back(from_flag(g.bad_missing()));
    const std::array<std::string_view, 5> out = {"p", "i", "x", "bad_gene", "bad_missing"};
    return from_named_list(out.data(), out.size(), parts);
  } catch (const Failure& f) {
    return error_result(f);
  }
}

}  // namespace varnelo
