// Failures: the abnormal end of a call, carried as a C++ exception from
// wherever it happens (a worker thread included) to the call protocol.
// Pure C++, no R header.
#pragma once

#include <cstddef>
#include <exception>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

namespace varnelo {

// Where a failure was raised; filled by the VARNELO_HERE macro.
struct SourcePosition {
  const char* file = "";
  int line = 0;
};

#define VARNELO_HERE (::varnelo::SourcePosition{__FILE__, __LINE__})

// An abnormal end of a call (failed internal check, malformed input found
// deep inside a conversion, a worker's failure). Thrown, caught by the call
// protocol, reported, and raised as an R error with `what()` as its text.
// Records the thread it was raised on, so that a failure raised on a worker
// thread and rethrown on R's thread is still reported with its origin.
class Failure : public std::exception {
 public:
  Failure(std::string text, SourcePosition where);
  const char* what() const noexcept override { return text_.c_str(); }
  const std::string& text() const noexcept { return text_; }
  SourcePosition where() const noexcept { return where_; }
  const std::string& thread() const noexcept { return thread_; }
  const std::string& backtrace() const noexcept { return backtrace_; }

 private:
  std::string text_;
  SourcePosition where_;
  std::string thread_;
  std::string backtrace_;  // empty unless VARNELO_BACKTRACE is set
};

// The position of a function's caller, as the default argument
// `CallerPosition where = {}` (gcc and clang fill the member initialisers
// at the call site).
struct CallerPosition {
  const char* file = __builtin_FILE();
  int line = __builtin_LINE();
  operator SourcePosition() const noexcept { return SourcePosition{file, line}; }  // NOLINT
};

// Memory that could not be had: a Failure whose text names the size and
// what it was for ("could not allocate 800 bytes for the copy of counts"),
// raised at the caller's position. `purpose` may be null.
[[noreturn]] void throw_out_of_memory(std::size_t bytes, const char* purpose,
                                      CallerPosition where = {});

// v.resize(n), with the failure to get the memory turned into
// throw_out_of_memory: for the vectors whose size follows the input.
template <typename T>
void resize_or_fail(std::vector<T>& v, std::size_t n, const char* purpose,
                    CallerPosition where = {}) {
  try {
    v.resize(n);
  } catch (const std::bad_alloc&) {
    throw_out_of_memory(n * sizeof(T), purpose, where);
  } catch (const std::length_error&) {
    throw_out_of_memory(n * sizeof(T), purpose, where);
  }
}

// Names the calling thread for failure reports ("main" for the thread that
// first entered the library through R, "worker <id>" otherwise).
std::string current_thread_name();

// Records the calling thread as R's thread. The call protocol calls it on
// entry, before anything can fail, so that reports name threads correctly.
void mark_main_thread();

}  // namespace varnelo
