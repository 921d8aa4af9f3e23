// Failure values: construction records the raising thread and, when asked
// for through VARNELO_BACKTRACE, a stack trace. Pure C++: no R header, so a
// failure can be built on any thread.
#include "common/failure.hpp"

#include <cstdlib>
#include <functional>
#include <sstream>
#include <thread>

#if defined(__has_include)
#if __has_include(<execinfo.h>)
#include <execinfo.h>
#define VARNELO_HAVE_EXECINFO 1
#endif
#endif

namespace varnelo {
namespace {

// The first thread to ask is R's thread: the call protocol asks before
// anything else runs, and R enters the library only on its main thread.
const std::thread::id& main_thread_id() {
  static const std::thread::id id = std::this_thread::get_id();
  return id;
}

bool backtrace_wanted() {
  const char* v = std::getenv("VARNELO_BACKTRACE");
  return v != nullptr && *v != '\0' && std::string(v) != "0";
}

std::string capture_backtrace() {
#ifdef VARNELO_HAVE_EXECINFO
  void* frames[64];
  const int n = ::backtrace(frames, 64);
  char** names = ::backtrace_symbols(frames, n);
  if (names == nullptr) return {};
  std::string out;
  for (int i = 1; i < n; ++i) {  // frame 0 is this function
    out += "  ";
    out += names[i];
    out += '\n';
  }
  std::free(names);  // NOLINT: backtrace_symbols allocates with malloc
  return out;
#else
  return "  (stack traces are not available on this platform)\n";
#endif
}

}  // namespace

void mark_main_thread() { (void)main_thread_id(); }

std::string current_thread_name() {
  const std::thread::id self = std::this_thread::get_id();
  if (self == main_thread_id()) return "main";
  std::ostringstream s;
  s << "worker " << std::hash<std::thread::id>{}(self) % 100000;
  return s.str();
}

void throw_out_of_memory(std::size_t bytes, const char* purpose, CallerPosition where) {
  std::string text = "could not allocate " + std::to_string(bytes) + " bytes";
  if (purpose != nullptr) text += std::string(" for ") + purpose;
  throw Failure(std::move(text), where);
}

Failure::Failure(std::string text, SourcePosition where)
    : text_(std::move(text)), where_(where), thread_(current_thread_name()) {
  if (backtrace_wanted()) backtrace_ = capture_backtrace();
}

}  // namespace varnelo
