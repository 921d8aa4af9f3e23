// The R list form of the routine records (see r_list.hpp).
//
// Each named list is built the same way: its values first, in list order,
// each held by the protection registry, then the list with its names (the
// interface layer's from_named_list). Only the record's texts and flags are
// carried: `entry` and argument defaults are not. An unset flag becomes NA,
// which keeps it distinct from an explicit FALSE.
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

Protected arg_to_r(const ArgMetadata& a) {
  std::vector<Protected> values;
  values.reserve(kArgNames.size());
  values.push_back(from_text(a.name));
  values.push_back(from_text(a.arg_type));
  return from_named_list(kArgNames.data(), kArgNames.size(), values);
}

Protected args_to_r(const std::vector<ArgMetadata>& args) {
  std::vector<Protected> items;
  items.reserve(args.size());
  for (const ArgMetadata& a : args) items.push_back(arg_to_r(a));
  return from_list(items);
}

Protected routine_to_r(const RoutineMetadata& r) {
  std::vector<Protected> values;
  values.reserve(kRoutineNames.size());
  values.push_back(from_text(r.doc));
  values.push_back(from_text(r.tovi_name));
  values.push_back(from_text(r.mod_name));
  values.push_back(from_text(r.r_name));
  values.push_back(from_text(r.c_name));
  values.push_back(args_to_r(r.args));
  values.push_back(from_text(r.return_type));
  values.push_back(from_flag(r.hidden));
  values.push_back(from_flag(r.invisible));
  return from_named_list(kRoutineNames.data(), kRoutineNames.size(), values);
}

Protected routines_to_r(const std::vector<RoutineMetadata>& routines) {
  std::vector<Protected> items;
  items.reserve(routines.size());
  for (const RoutineMetadata& r : routines) items.push_back(routine_to_r(r));
  return from_list(items);
}

Protected method_group_to_r(const MethodGroupMetadata& g) {
  std::vector<Protected> values;
  values.reserve(kMethodGroupNames.size());
  values.push_back(from_text(g.doc));
  values.push_back(from_text(g.name));
  values.push_back(routines_to_r(g.methods));
  return from_named_list(kMethodGroupNames.data(), kMethodGroupNames.size(), values);
}

Protected method_groups_to_r(const std::vector<MethodGroupMetadata>& groups) {
  std::vector<Protected> items;
  items.reserve(groups.size());
  for (const MethodGroupMetadata& g : groups) items.push_back(method_group_to_r(g));
  return from_list(items);
}

}  // namespace

Protected module_to_r_list(const ModuleMetadata& module) {
  std::vector<Protected> values;
  values.reserve(kModuleNames.size());
  values.push_back(from_text(module.name));
  values.push_back(routines_to_r(module.functions));
  values.push_back(method_groups_to_r(module.impls));
  return from_named_list(kModuleNames.data(), kModuleNames.size(), values);
}

Protected get_varnelo_metadata() {
  return module_to_r_list(build_module_metadata());
}

}  // namespace varnelo
