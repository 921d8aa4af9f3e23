// Native value types shared by the R interface layer and the computations.
//
// Nothing here includes an R header: the computations in src/filters/ and
// the metadata records work on these types only, and may run on any thread.
#pragma once

#include <cstddef>
#include <exception>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace varnelo {

// An ordered list of owned byte strings, one per element of an R character
// vector. Never holds NA: that is refused when the list is made.
using StringList = std::vector<std::string>;

// Read-only view of an R double matrix, column-major (element (i, j) is at
// data[i + j * nrow]). Valid for one call and only on R's thread: the
// pointer is into R's memory.
struct MatrixView {
  const double* data = nullptr;
  std::size_t count = 0;
  std::size_t nrow = 0;
  std::size_t ncol = 0;
};

// The bytes of one R string, borrowed from R for the duration of a call.
using Text = std::string_view;

// Where a failure was raised; filled by the VARNELO_HERE macro.
struct SourcePosition {
  const char* file = "";
  int line = 0;
};

#define VARNELO_HERE (::varnelo::SourcePosition{__FILE__, __LINE__})

// The value with which a computation ends when one of its own checks fails.
// Its message reaches R unchanged, as the message of the call's error.
struct RoutineError {
  std::string message;
  SourcePosition where;
};

// Result of a computation that can end with a routine error.
template <typename T>
using Fallible = std::variant<T, RoutineError>;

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

// Names the calling thread for failure reports ("main" for the thread that
// first entered the library through R, "worker <id>" otherwise).
std::string current_thread_name();

// Records the calling thread as R's thread. The call protocol calls it on
// entry, before anything can fail, so that reports name threads correctly.
void mark_main_thread();

}  // namespace varnelo
