// R wrapper source generator (see wrappers.hpp). The text has no header or
// preamble: one block per visible routine, each ended by an empty line, so
// that the committed R/wrappers.R is exactly this output.
#include "metadata/wrappers.hpp"

namespace varnelo {
namespace {

// Step of the roxygen block: "#'" before the doc and after every line feed.
// No space is added: the doc lines carry their own leading space, and an
// empty doc line must come out as "#'" alone (no trailing space).
void append_doc(std::string& out, std::string_view doc) {
  if (doc.empty()) return;
  out += "#'";
  for (const char c : doc) {
    out += c;
    if (c == '\n') out += "#'";
  }
  out += '\n';
}

// `package_name` goes inside a double-quoted R string literal; an unescaped
// '"' or '\' would end the literal early and let the rest run as code.
void append_r_string_content(std::string& out, std::string_view text) {
  for (const char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
}

void append_routine(std::string& out, const RoutineMetadata& r,
                    bool use_symbols, std::string_view package_name) {
  if (r.hidden) return;
  append_doc(out, r.doc);
  const bool invisible = r.invisible.value_or(false);

  out += sanitize_r_name(r.r_name);
  out += " <- function(";
  for (std::size_t i = 0; i < r.args.size(); ++i) {
    if (i > 0) out += ", ";
    out += sanitize_r_name(r.args[i].name);
    if (r.args[i].default_value) {
      out += " = ";
      out += *r.args[i].default_value;
    }
  }
  out += invisible ? ") invisible(.Call(" : ") .Call(";

  if (use_symbols) {
    out += r.c_name;
  } else {
    out += '"';
    out += r.c_name;
    out += '"';
  }
  for (const ArgMetadata& a : r.args) {
    out += ", ";
    out += sanitize_r_name(a.name);
  }
  if (!use_symbols) {
    out += ", PACKAGE = \"";
    append_r_string_content(out, package_name);
    out += '"';
  }
  out += invisible ? "))" : ")";
  out += "\n\n";
}

}  // namespace

std::string sanitize_r_name(std::string_view name) {
  if (name.empty()) return std::string();
  if (name.front() == '_') {
    std::string quoted;
    quoted.reserve(name.size() + 2);
    quoted += '`';
    quoted += name;
    quoted += '`';
    return quoted;
  }
  if (name.substr(0, kRawNamePrefix.size()) == kRawNamePrefix) {
    return std::string(name.substr(kRawNamePrefix.size()));
  }
  return std::string(name);
}

std::string make_wrappers(const ModuleMetadata& module, bool use_symbols,
                          std::string_view package_name) {
  std::string out;
  for (const RoutineMetadata& r : module.functions) {
    append_routine(out, r, use_symbols, package_name);
  }
  // Method groups follow the routines, their methods written the same way.
  for (const MethodGroupMetadata& g : module.impls) {
    for (const RoutineMetadata& r : g.methods) {
      append_routine(out, r, use_symbols, package_name);
    }
  }
  return out;
}

std::string make_varnelo_wrappers(bool use_symbols, std::string_view package_name) {
  return make_wrappers(build_module_metadata(), use_symbols, package_name);
}

}  // namespace varnelo
