// The generator of the package's R wrapper source: for every routine of a
// module record that is not hidden, its roxygen block followed by a one-line
// R function that hands its arguments to the routine through `.Call`.
//
// Pure C++: no R header; runs on R's thread for the `.Call` entry, but
// touches no R object, so it can be called from anywhere.
#pragma once

#include <string>
#include <string_view>

#include "metadata/metadata.hpp"

namespace varnelo {

// The R source of the wrappers of `module`. With `use_symbols` each wrapper
// names its routine by the bare `.Call` symbol (R finds the registered
// native symbol object); otherwise by the quoted name together with
// `PACKAGE = "<package_name>"`. `package_name` is written only there, as the
// content of an R string literal: its bytes are copied as given, except that
// '"' and '\' are escaped as in R's own string literals.
std::string make_wrappers(const ModuleMetadata& module, bool use_symbols,
                          std::string_view package_name);

// Name as written into R source: a name starting with '_' is quoted with
// backticks (R names cannot start with it); a name carrying the raw-name
// marker kRawNamePrefix loses it; every other name is unchanged.
std::string sanitize_r_name(std::string_view name);

// Marks a routine or argument name that is reserved on the native side; it
// is not part of the R name.
inline constexpr std::string_view kRawNamePrefix = "r#";

// The routine behind `wrap__make_varnelo_wrappers`: the wrappers of this
// package's own record.
std::string make_varnelo_wrappers(bool use_symbols, std::string_view package_name);

}  // namespace varnelo
