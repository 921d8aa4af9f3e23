// The R list form of the routine records: what get_varnelo_metadata returns.
//
// R's thread only; every R call goes through guarded() and the R access lock.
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
