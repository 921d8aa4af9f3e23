// The protocol of one call from R into the library, written once and used by
// every .Call entry: protection of R objects, serialised access to R,
// guarded R calls, capture of failures and the raising of R errors.
//
// Runs on R's main thread only. Worker threads never include this header's
// facilities: they touch native data alone.
#pragma once

#ifndef R_NO_REMAP
#define R_NO_REMAP
#endif
#ifndef STRICT_R_HEADERS
#define STRICT_R_HEADERS
#endif
#include <Rinternals.h>

#include <array>
#include <csetjmp>
#include <cstddef>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "common/boundary.hpp"

namespace varnelo {

// ---------------------------------------------------------------------------
// R access lock: one process-wide mutex plus a per-thread flag, so that a
// thread that already holds it (nested operations) does not wait for itself.
// RAII: every exit path, an exception included, releases it.
class RAccess {
 public:
  RAccess();
  ~RAccess();
  RAccess(const RAccess&) = delete;
  RAccess& operator=(const RAccess&) = delete;

 private:
  bool owner_;
};

// ---------------------------------------------------------------------------
// Protection registry. `protect_object` raises the object's count (entering
// it with count 1), `unprotect_object` lowers it; at zero the object is
// dropped from the registry and no longer kept alive. Release is O(1).
SEXP protect_object(SEXP x);
void unprotect_object(SEXP x);

// Move-only guard: one protect_object on construction, the matching
// unprotect_object on destruction.
class Protected {
 public:
  Protected() = default;
  explicit Protected(SEXP x) : obj_(protect_object(x)) {}
  ~Protected() { reset(); }
  Protected(Protected&& other) noexcept : obj_(std::exchange(other.obj_, nullptr)) {}
  Protected& operator=(Protected&& other) noexcept {
    if (this != &other) {
      reset();
      obj_ = std::exchange(other.obj_, nullptr);
    }
    return *this;
  }
  Protected(const Protected&) = delete;
  Protected& operator=(const Protected&) = delete;

  SEXP get() const noexcept { return obj_; }
  void reset() noexcept {
    if (obj_ != nullptr) unprotect_object(std::exchange(obj_, nullptr));
  }

 private:
  SEXP obj_ = nullptr;
};

// ---------------------------------------------------------------------------
// Guarded R calls. R reports errors by longjmp; one that crossed a C++ frame
// owning anything would skip its destructors. `guarded(f)` runs f under
// R_UnwindProtect: if R raises inside f, control comes back here and an
// RUnwind is thrown, so the C++ side unwinds normally; the call protocol then
// lets R's own error continue (R_ContinueUnwind) once everything is released.
//
// Rule for f: it holds only trivially destructible locals and never throws
// (it runs inside R's C frames). Guarded calls are never nested.
class RUnwind : public std::exception {
 public:
  explicit RUnwind(SEXP token) : token_(token) {}
  const char* what() const noexcept override { return "R has thrown an error."; }
  SEXP token() const noexcept { return token_; }

 private:
  SEXP token_;
};

namespace detail {
SEXP unwind_token();
[[noreturn]] void throw_unwind(SEXP token);
void unwind_cleanup(void* jmpbuf, Rboolean jump);

template <typename F>
SEXP unwind_body(void* data) {
  (*static_cast<F*>(data))();
  return R_NilValue;
}

// Kept out of line from the caller so that nothing of the caller's frame
// lives between setjmp and the jump back.
template <typename F>
bool run_unwind_protected(F& f, SEXP token) {
  std::jmp_buf buf;
  if (setjmp(buf) != 0) return false;  // R raised: came back through cleanup
  R_UnwindProtect(&unwind_body<F>, &f, &unwind_cleanup, &buf, token);
  return true;
}
}  // namespace detail

template <typename F>
void guarded(F&& f) {
  static_assert(std::is_invocable_v<F&>, "guarded() takes a callable with no arguments");
  RAccess access;
  SEXP token = detail::unwind_token();
  auto& fn = f;
  if (!detail::run_unwind_protected(fn, token)) detail::throw_unwind(token);
}

// ---------------------------------------------------------------------------
// Conversion errors: which check failed and the object that failed it. The
// error keeps its own protection of that object until it is released; the
// text is formed on request.
enum class ConversionCheck {
  expected_strings,   // "Expected Strings got <type>"
  must_not_be_na,     // "Must not be NA."
  expected_matrix,    // "Expected Matrix, got <type>"
  type_mismatch,      // "Type mismatch"
  non_zero_length,    // "Expected non zero length"
  expected_scalar,    // "Expected Scalar, got <type>"
  expected_numeric,   // "Expected Numeric, got <type>"
  expected_logicals,  // "Expected Logicals got <type>"
  expected_integers,  // "Expected Integers got <type>"
  expected_dgcmatrix, // "Expected a dgCMatrix, got <type>"
  expected_list,      // "Expected a list, got <type>"
  expected_task,      // "Expected a shuffle task, got <type>"
};

class ConversionError {
 public:
  ConversionError(ConversionCheck check, SEXP object) : check_(check), object_(object) {}
  std::string text() const;
  ConversionCheck check() const noexcept { return check_; }

 private:
  ConversionCheck check_;
  Protected object_;
};

template <typename T>
using Converted = std::variant<T, ConversionError>;

// Name of an R object's storage type as used in conversion texts.
const char* r_type_name(SEXP x);

// ---------------------------------------------------------------------------
// Failure capture and raising.

// Writes a failure report (thread, source position, text) to R's error
// console. The first report of the process ends with a hint on
// VARNELO_BACKTRACE.
void report_failure(const std::string& text, SourcePosition where, const std::string& thread,
                    const std::string& backtrace);

// Stores a copy of `text` in the error message slot and raises it as an R
// error (passed through "%s", so a "%" in it is shown as is). Does not
// return. The caller must hold no C++ object with a destructor.
[[noreturn]] void raise_r_error(const char* text);

namespace detail {

enum class Outcome { value, error, unwind };

// Plain data only: it outlives every C++ object of the call.
struct CallResult {
  Outcome outcome;
  SEXP value;  // the result, or the continuation token for Outcome::unwind
};

// Either the protected result of a call, or the conversion error that ended it.
using Step = std::variant<Protected, ConversionError>;

// Text of the error being raised; static storage, so it survives the
// destruction of the call's objects and is read by raise_r_error.
std::string& pending_message();

void capture_current_exception(const char* name, CallResult& result) noexcept;

template <typename Body>
CallResult capture(const char* name, Body&& body) noexcept {
  CallResult result{Outcome::error, R_NilValue};
  try {
    Step step = body();
    if (auto* value = std::get_if<Protected>(&step)) {
      result = {Outcome::value, value->get()};
      return result;  // `step` releases the result's protection here
    }
    pending_message() = std::get<ConversionError>(step).text();
  } catch (...) {
    capture_current_exception(name, result);
  }
  return result;
}

// Raises or returns; called with no C++ object of the call alive.
SEXP finish(const CallResult& result);

}  // namespace detail

// ---------------------------------------------------------------------------
// Argument conversions, selected by the routine's parameter type.
Converted<StringList> to_string_list(SEXP x);
Converted<MatrixView> to_numeric_matrix(SEXP x);
Converted<double> to_number(SEXP x);
// One integer, not NA (a count, a code): an integer vector of length 1.
Converted<int> to_integer(SEXP x);
Converted<bool> to_flag(SEXP x);
Converted<Text> to_text(SEXP x);
Converted<IntegerView> to_integer_view(SEXP x);
// A double vector ("Type mismatch" for any other type).
Converted<DoubleView> to_double_view(SEXP x);
// The slots of a dgCMatrix (class checked, slot types checked; their
// contents are checked by the routines, see stats/sparse_slots.hpp).
Converted<SparseMatrixView> to_sparse_matrix(SEXP x);
// A list (VECSXP), for a routine of interface/ that reads its elements.
struct RList {
  SEXP list = nullptr;
};
Converted<RList> to_list(SEXP x);
// A shuffle task made by interface/shuffle_task.hpp's routine in this
// session (an external pointer with its tag and a live address); defined
// there, for the second library only.
Converted<ShuffleTaskRef> to_shuffle_task(SEXP x);

// Result conversions. Each returns its new object protected.
SEXP to_r_string(const char* bytes, std::size_t size);  // call inside guarded()
Protected from_string_list(StringList&& list);
Protected from_text(Text text);
// A logical vector of length 1: TRUE, FALSE, or NA for no value.
Protected from_flag(std::optional<bool> value);
// A generic vector holding `values` in order, without attributes.
Protected from_list(const std::vector<Protected>& values);
// The same, named: names[i] names values[i]; n_names must equal values.size().
Protected from_named_list(const std::string_view* names, std::size_t n_names,
                          const std::vector<Protected>& values);
// A named list of numeric matrices (a `plain` 1 x 1 one as a number).
Protected from_matrix_list(MatrixList&& list);

namespace detail {

// The conversion of an argument, chosen by the routine's parameter type.
template <typename T>
Converted<T> convert_argument(SEXP x) {
  if constexpr (std::is_same_v<T, StringList>) {
    return to_string_list(x);
  } else if constexpr (std::is_same_v<T, MatrixView>) {
    return to_numeric_matrix(x);
  } else if constexpr (std::is_same_v<T, double>) {
    return to_number(x);
  } else if constexpr (std::is_same_v<T, int>) {
    return to_integer(x);
  } else if constexpr (std::is_same_v<T, RList>) {
    return to_list(x);
  } else if constexpr (std::is_same_v<T, ShuffleTaskRef>) {
    return to_shuffle_task(x);
  } else if constexpr (std::is_same_v<T, bool>) {
    return to_flag(x);
  } else if constexpr (std::is_same_v<T, IntegerView>) {
    return to_integer_view(x);
  } else if constexpr (std::is_same_v<T, SparseMatrixView>) {
    return to_sparse_matrix(x);
  } else if constexpr (std::is_same_v<T, DoubleView>) {
    return to_double_view(x);
  } else {
    static_assert(std::is_same_v<T, Text>, "no conversion for this parameter type");
    return to_text(x);
  }
}

template <typename T>
bool convert_into(std::optional<T>& slot, SEXP x, std::optional<ConversionError>& error) {
  Converted<T> converted = convert_argument<T>(x);
  if (auto* value = std::get_if<T>(&converted)) {
    slot.emplace(std::move(*value));
    return true;
  }
  error.emplace(std::move(std::get<ConversionError>(converted)));
  return false;
}

// Result conversion, by the routine's return type.
inline Protected to_r_result(StringList&& list) { return from_string_list(std::move(list)); }
inline Protected to_r_result(std::string&& text) { return from_text(text); }
inline Protected to_r_result(Protected&& object) { return std::move(object); }
inline Protected to_r_result(MatrixList&& list) { return from_matrix_list(std::move(list)); }
template <typename T>
Protected to_r_result(Fallible<T>&& result) {
  if (auto* error = std::get_if<RoutineError>(&result)) {
    throw Failure(std::move(error->message), error->where);
  }
  return to_r_result(std::move(std::get<T>(result)));
}

template <typename R, typename... P, std::size_t... I, typename... S>
Step convert_and_run(R (*routine)(P...), std::index_sequence<I...>, S... args) {
  // 1. Every argument protected, in parameter order, before any conversion.
  std::array<Protected, sizeof...(S)> guards{Protected(args)...};
  (void)guards;  // held for their destructors
  // 2. Converted one at a time in parameter order; the first error stops.
  //    Declared after `guards`, so the values are released before the
  //    arguments' protections (which go last argument first).
  std::optional<ConversionError> error;
  std::tuple<std::optional<std::decay_t<P>>...> values;
  const bool converted = (convert_into(std::get<I>(values), args, error) && ...);
  if (!converted) {
    values = {};
    return Step{std::in_place_type<ConversionError>, std::move(*error)};
  }
  // 3-5. Run, turn a routine error into a failure, convert the result.
  Protected result = to_r_result(routine(std::move(*std::get<I>(values))...));
  return Step{std::in_place_type<Protected>, std::move(result)};
}

}  // namespace detail

// The one call protocol. `name` is the routine's name on the native side
// (used in "User function panicked: <name>"); `routine` takes native values
// and the SEXP arguments are converted according to its parameter types.
template <typename R, typename... P, typename... S>
SEXP call_routine(const char* name, R (*routine)(P...), S... args) {
  static_assert(sizeof...(P) == sizeof...(S), "one SEXP per routine parameter");
  static_assert((std::is_same_v<S, SEXP> && ...), "arguments are SEXPs");
  const detail::CallResult result = detail::capture(name, [&]() -> detail::Step {
    mark_main_thread();
    return detail::convert_and_run(routine, std::index_sequence_for<P...>{}, args...);
  });
  return detail::finish(result);
}

}  // namespace varnelo
