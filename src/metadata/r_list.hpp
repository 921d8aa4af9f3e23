// The R list form of the routine records: what get_varnelo_metadata returns.
//
// R's thread only. R is reached only through the interface layer's result
// helpers (from_text, from_flag, from_list, from_named_list).
#pragma once

#include "interface/protocol.hpp"
#include "metadata/metadata.hpp"

namespace varnelo {

// The nested named list describing `module`, protected.
Protected module_to_r_list(const ModuleMetadata& module);

// The routine behind `wrap__get_varnelo_metadata`: a fresh record of this
// package, as an R list.
Protected get_varnelo_metadata();

}  // namespace varnelo
