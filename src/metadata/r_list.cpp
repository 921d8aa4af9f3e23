// The R list form of the routine records (see r_list.hpp).
//
// Each named list is built the same way: its values first, in list order,
// each held by the protection registry; then the list itself, filled in
// order; then its names attribute, set with Rf_setAttrib inside a guarded
// call. Only the record's texts and flags are carried: `entry` and argument
// defaults are not.
#include "metadata/r_list.hpp"

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace varnelo {
namespace {

template <std::size_t N>
using Names = std::array<std::string_view, N>;

constexpr Names<3> kModuleNames = {"name", "functions", "impls"};
constexpr Names<9> kRoutineNames = {"doc",    "tovi_name",   "mod_name",
                                    "r_name", "c_name",      "args",
                                    "return_type", "hidden", "invisible"};
constexpr Names<2> kArgNames = {"name", "arg_type"};
constexpr Names<3> kMethodGroupNames = {"doc", "name", "methods"};

// A character vector of length 1 (texts are made by to_r_string: ASCII
// unmarked, anything else marked UTF-8).
Protected text(std::string_view s) { return from_text(s); }

// A logical vector of length 1 holding TRUE, FALSE or NA.
Protected logical(int value) {
  SEXP out = R_NilValue;
  guarded([&] {
    out = Rf_allocVector(LGLSXP, 1);
    LOGICAL(out)[0] = value;
  });
  return Protected(out);
}

Protected flag(bool value) { return logical(value ? TRUE : FALSE); }

// Unset becomes NA, which keeps it distinct from an explicit FALSE.
Protected tristate(const std::optional<bool>& value) {
  return logical(value.has_value() ? (*value ? TRUE : FALSE) : NA_LOGICAL);
}

// A generic vector holding `values` in order, without attributes.
Protected list_of(const std::vector<Protected>& values) {
  SEXP out = R_NilValue;
  const R_xlen_t n = static_cast<R_xlen_t>(values.size());
  guarded([&] {
    out = Rf_allocVector(VECSXP, n);
    for (R_xlen_t i = 0; i < n; ++i) {
      SET_VECTOR_ELT(out, i, values[static_cast<std::size_t>(i)].get());
    }
  });
  return Protected(out);
}

// A generic vector holding `values` in order, named by `names`.
template <std::size_t N>
Protected named_list(const Names<N>& names, const std::vector<Protected>& values) {
  Protected out = list_of(values);
  SEXP list = out.get();
  guarded([&] {
    SEXP r_names = Rf_allocVector(STRSXP, static_cast<R_xlen_t>(N));
    Rf_protect(r_names);
    for (std::size_t i = 0; i < N; ++i) {
      SET_STRING_ELT(r_names, static_cast<R_xlen_t>(i),
                     to_r_string(names[i].data(), names[i].size()));
    }
    Rf_setAttrib(list, R_NamesSymbol, r_names);
    Rf_unprotect(1);
  });
  return out;
}

Protected arg_to_r(const ArgMetadata& a) {
  std::vector<Protected> values;
  values.reserve(kArgNames.size());
  values.push_back(text(a.name));
  values.push_back(text(a.arg_type));
  return named_list(kArgNames, values);
}

Protected args_to_r(const std::vector<ArgMetadata>& args) {
  std::vector<Protected> items;
  items.reserve(args.size());
  for (const ArgMetadata& a : args) items.push_back(arg_to_r(a));
  return list_of(items);
}

Protected routine_to_r(const RoutineMetadata& r) {
  std::vector<Protected> values;
  values.reserve(kRoutineNames.size());
  values.push_back(text(r.doc));
  values.push_back(text(r.tovi_name));
  values.push_back(text(r.mod_name));
  values.push_back(text(r.r_name));
  values.push_back(text(r.c_name));
  values.push_back(args_to_r(r.args));
  values.push_back(text(r.return_type));
  values.push_back(flag(r.hidden));
  values.push_back(tristate(r.invisible));
  return named_list(kRoutineNames, values);
}

Protected routines_to_r(const std::vector<RoutineMetadata>& routines) {
  std::vector<Protected> items;
  items.reserve(routines.size());
  for (const RoutineMetadata& r : routines) items.push_back(routine_to_r(r));
  return list_of(items);
}

Protected method_group_to_r(const MethodGroupMetadata& g) {
  std::vector<Protected> values;
  values.reserve(kMethodGroupNames.size());
  values.push_back(text(g.doc));
  values.push_back(text(g.name));
  values.push_back(routines_to_r(g.methods));
  return named_list(kMethodGroupNames, values);
}

Protected method_groups_to_r(const std::vector<MethodGroupMetadata>& groups) {
  std::vector<Protected> items;
  items.reserve(groups.size());
  for (const MethodGroupMetadata& g : groups) items.push_back(method_group_to_r(g));
  return list_of(items);
}

}  // namespace

Protected module_to_r_list(const ModuleMetadata& module) {
  std::vector<Protected> values;
  values.reserve(kModuleNames.size());
  values.push_back(text(module.name));
  values.push_back(routines_to_r(module.functions));
  values.push_back(method_groups_to_r(module.impls));
  return named_list(kModuleNames, values);
}

Protected get_varnelo_metadata() {
  return module_to_r_list(build_module_metadata());
}

}  // namespace varnelo
