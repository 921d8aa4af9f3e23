// The routine records: what the library tells R and R tooling about each of
// its `.Call` routines. Registration at load, the metadata list and the
// wrapper generator all read the one record built by build_module_metadata().
//
// Pure C++: no R header. Built and read on R's thread only; every text is
// constant data (UTF-8, no NUL bytes), so the record holds views, not copies.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

namespace varnelo {

// The address of a `.Call` entry point. It has the type R's registration
// records use for routine addresses (DL_FUNC), spelt here without R's
// headers; the entry itself takes one SEXP per argument and returns a SEXP,
// and R calls it with exactly the registered number of arguments.
using RoutineEntry = void* (*)();

struct ArgMetadata {
  std::string_view name;      // the R argument name
  std::string_view arg_type;  // type label (reported only)
  // An R expression that becomes the argument's default in the generated
  // wrapper. No argument of this package has one.
  std::optional<std::string_view> default_value;
};

struct RoutineMetadata {
  std::string_view doc;  // roxygen text, lines separated by '\n'
  std::string_view tovi_name;
  std::string_view mod_name;
  std::string_view r_name;  // name of the generated R function
  std::string_view c_name;  // registered `.Call` symbol
  std::vector<ArgMetadata> args;  // in call order
  std::string_view return_type;   // type label (reported only)
  RoutineEntry entry = nullptr;   // registered under c_name
  bool hidden = false;            // no generated R wrapper
  // Unset, false or true; only true makes the wrapper return invisibly.
  std::optional<bool> invisible;
};

struct MethodGroupMetadata {
  std::string_view doc;
  std::string_view name;
  std::vector<RoutineMetadata> methods;
};

struct ModuleMetadata {
  std::string_view name;
  std::vector<RoutineMetadata> functions;  // in registration order
  std::vector<MethodGroupMetadata> impls;  // none in this package
};

// A fresh record of the package's five routines, in registration order.
ModuleMetadata build_module_metadata();

}  // namespace varnelo
