// Process-wide state of the call protocol: the R access lock, the protection
// registry, the guarded-call token, failure reports and the error slot.
// R's main thread only, except the lock itself, which any thread may take.
#include "interface/protocol.hpp"

#include <R_ext/Print.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <unordered_map>

namespace varnelo {

// ---------------------------------------------------------------------------
// R access lock

namespace {
std::mutex& r_access_mutex() {
  static std::mutex m;
  return m;
}
thread_local bool holds_r_access = false;
}  // namespace

RAccess::RAccess() : owner_(!holds_r_access) {
  if (owner_) {
    r_access_mutex().lock();
    holds_r_access = true;
  }
}

RAccess::~RAccess() {
  if (owner_) {
    holds_r_access = false;
    r_access_mutex().unlock();
  }
}

// ---------------------------------------------------------------------------
// Protection registry
//
// The objects are kept alive by one preserved, doubly linked pairlist: each
// protected object owns one cell (CAR = previous cell, CDR = next cell,
// TAG = the object), so that dropping an object unlinks its cell in O(1)
// however many objects are held. A hash map from object to {count, cell}
// gives the counts. An object whose count returns to zero is removed from
// both, so the registry does not grow over a long session.

namespace {

struct Entry {
  std::size_t count;
  SEXP cell;
};

struct Registry {
  std::mutex lock;
  std::unordered_map<SEXP, Entry> entries;
  SEXP head = nullptr;  // sentinel cells, preserved for the process's life
  SEXP tail = nullptr;
};

Registry& registry() {
  static Registry r;
  return r;
}

// Creates the two sentinel cells; called under both locks. `pending` is the
// object about to be protected, kept safe while the cells are allocated.
void ensure_list(Registry& r, SEXP pending) {
  if (r.head != nullptr) return;
  SEXP head = R_NilValue;
  guarded([&] {
    Rf_protect(pending);
    head = Rf_cons(R_NilValue, Rf_cons(R_NilValue, R_NilValue));
    R_PreserveObject(head);
    Rf_unprotect(1);
  });
  r.head = head;
  r.tail = CDR(head);
  SETCAR(r.tail, r.head);
}

}  // namespace

SEXP protect_object(SEXP x) {
  if (x == R_NilValue) return x;  // R_NilValue is never collected
  RAccess access;                 // R access lock first, then the registry lock
  Registry& r = registry();
  std::lock_guard<std::mutex> hold(r.lock);
  ensure_list(r, x);
  auto found = r.entries.find(x);
  if (found != r.entries.end()) {
    ++found->second.count;
    return x;
  }
  auto inserted = r.entries.emplace(x, Entry{1, R_NilValue}).first;
  SEXP cell = R_NilValue;
  SEXP head = r.head;
  try {
    guarded([&] {
      // x may be a vector just allocated and not yet reachable from
      // anything: without this it could be collected while Rf_cons
      // allocates the cell that is to hold it (seen under gctorture).
      Rf_protect(x);
      SEXP next = CDR(head);
      cell = Rf_cons(head, next);  // the new cell is reachable once linked
      SET_TAG(cell, x);
      SETCDR(head, cell);
      SETCAR(next, cell);
      Rf_unprotect(1);
    });
  } catch (...) {
    r.entries.erase(inserted);
    throw;
  }
  inserted->second.cell = cell;
  return x;
}

void unprotect_object(SEXP x) {
  if (x == R_NilValue) return;
  Registry& r = registry();
  std::lock_guard<std::mutex> hold(r.lock);
  auto found = r.entries.find(x);
  if (found == r.entries.end()) return;
  if (--found->second.count > 0) return;
  // Unlinking sets pointers and allocates nothing: it cannot raise.
  SEXP cell = found->second.cell;
  SEXP prev = CAR(cell);
  SEXP next = CDR(cell);
  SETCDR(prev, next);
  SETCAR(next, prev);
  // The unlinked cell is garbage but still counts as a reference to what it
  // points at until it is overwritten: R does not lower reference counts
  // when it collects a cell. Left as it was, the object would stay marked
  // as shared for good, and R would copy it whole at its next change in
  // place. Clearing the cell drops those references now.
  SET_TAG(cell, R_NilValue);
  SETCAR(cell, R_NilValue);
  SETCDR(cell, R_NilValue);
  r.entries.erase(found);
}

// ---------------------------------------------------------------------------
// Guarded calls

namespace detail {

SEXP unwind_token() {
  // One continuation token for the process, preserved once. A token per
  // call would need an allocation outside any guard.
  static SEXP token = [] {
    SEXP t = R_MakeUnwindCont();
    R_PreserveObject(t);
    return t;
  }();
  return token;
}

void unwind_cleanup(void* jmpbuf, Rboolean jump) {
  if (jump == TRUE) {
    // R is unwinding past the guarded call: jump back into guarded(), which
    // turns it into an RUnwind exception on the C++ side.
    std::longjmp(*static_cast<std::jmp_buf*>(jmpbuf), 1);
  }
}

void throw_unwind(SEXP token) { throw RUnwind(token); }

}  // namespace detail

// ---------------------------------------------------------------------------
// Conversion error texts

const char* r_type_name(SEXP x) {
  switch (TYPEOF(x)) {
    case NILSXP: return "Null";
    case SYMSXP: return "Symbol";
    case LISTSXP: return "Pairlist";
    case CLOSXP: return "Function";
    case ENVSXP: return "Environment";
    case PROMSXP: return "Promise";
    case LANGSXP: return "Language";
    case SPECIALSXP: return "Special";
    case BUILTINSXP: return "Builtin";
    case CHARSXP: return "Rstr";
    case LGLSXP: return "Logicals";
    case INTSXP: return "Integers";
    case REALSXP: return "Doubles";
    case CPLXSXP: return "Complexes";
    case STRSXP: return "Strings";
    case DOTSXP: return "Dot";
    case ANYSXP: return "Any";
    case VECSXP: return "List";
    case EXPRSXP: return "Expressions";
    case BCODESXP: return "Bytecode";
    case EXTPTRSXP: return "ExternalPtr";
    case WEAKREFSXP: return "WeakRef";
    case RAWSXP: return "Raw";
    case S4SXP: return "S4";
    default: return "Unknown";
  }
}

std::string ConversionError::text() const {
  const char* type = r_type_name(object_.get() == nullptr ? R_NilValue : object_.get());
  switch (check_) {
    case ConversionCheck::expected_strings: return std::string("Expected Strings got ") + type;
    case ConversionCheck::must_not_be_na: return "Must not be NA.";
    case ConversionCheck::expected_matrix: return std::string("Expected Matrix, got ") + type;
    case ConversionCheck::type_mismatch: return "Type mismatch";
    case ConversionCheck::non_zero_length: return "Expected non zero length";
    case ConversionCheck::expected_scalar: return std::string("Expected Scalar, got ") + type;
    case ConversionCheck::expected_numeric: return std::string("Expected Numeric, got ") + type;
    case ConversionCheck::expected_logicals: return std::string("Expected Logicals got ") + type;
    case ConversionCheck::expected_integers: return std::string("Expected Integers got ") + type;
    case ConversionCheck::expected_dgcmatrix: return std::string("Expected a dgCMatrix, got ") + type;
    case ConversionCheck::expected_list: return std::string("Expected a list, got ") + type;
    case ConversionCheck::expected_task: return std::string("Expected a shuffle task, got ") + type;
  }
  return "Conversion failed";
}

// ---------------------------------------------------------------------------
// Failure reports and the error slot

void report_failure(const std::string& text, SourcePosition where, const std::string& thread,
                    const std::string& backtrace) {
  static bool hinted = false;
  std::string report = "varnelo: failure on thread '" + thread + "' at " + where.file + ":" +
                       std::to_string(where.line) + ":\n  " + text + "\n";
  if (!backtrace.empty()) report += "stack trace:\n" + backtrace;
  if (!hinted) {
    report +=
        "note: set the environment variable VARNELO_BACKTRACE=1 to add a stack trace to "
        "these reports\n";
    hinted = true;
  }
  REprintf("%s", report.c_str());
}

namespace {
char* error_slot = nullptr;
const char out_of_memory_text[] = "could not allocate memory for the error message";
}  // namespace

void raise_r_error(const char* text) {
  const std::size_t n = std::strlen(text);
  char* copy = static_cast<char*>(std::malloc(n + 1));  // NOLINT: owned by the slot
  if (copy != nullptr) std::memcpy(copy, text, n + 1);
  std::free(error_slot);  // NOLINT
  error_slot = copy;
  Rf_error("%s", copy != nullptr ? copy : out_of_memory_text);
}

namespace detail {

std::string& pending_message() {
  static std::string message;
  return message;
}

void capture_current_exception(const char* name, CallResult& result) noexcept {
  const SourcePosition unknown{"(unknown position)", 0};
  result = {Outcome::error, R_NilValue};
  try {
    try {
      throw;
    } catch (const RUnwind& unwind) {
      report_failure(unwind.what(), unknown, current_thread_name(), {});
      result = {Outcome::unwind, unwind.token()};
    } catch (const Failure& failure) {
      report_failure(failure.text(), failure.where(), failure.thread(), failure.backtrace());
      pending_message() = failure.text().empty()
                              ? std::string("User function panicked: ") + name
                              : failure.text();
    } catch (const std::bad_alloc&) {
      // Allocations of unforeseen size end here; the large ones of the
      // routines say their size and purpose through a Failure instead.
      const std::string text = std::string("could not allocate memory for the working data of ") + name;
      report_failure(text, unknown, current_thread_name(), {});
      pending_message() = text;
    } catch (const std::exception& e) {
      std::string text = e.what();
      if (text.empty()) text = std::string("User function panicked: ") + name;
      report_failure(text, unknown, current_thread_name(), {});
      pending_message() = text;
    } catch (...) {
      const std::string text = std::string("User function panicked: ") + name;
      report_failure(text, unknown, current_thread_name(), {});
      pending_message() = text;
    }
  } catch (...) {
    // Building the text itself failed (memory): raise a fixed text.
    result = {Outcome::error, R_NilValue};
    try {
      pending_message() = "could not allocate memory";
    } catch (...) {
    }
  }
}

SEXP finish(const CallResult& result) {
  switch (result.outcome) {
    case Outcome::value: return result.value;
    case Outcome::unwind: R_ContinueUnwind(result.value);
    case Outcome::error: break;
  }
  raise_r_error(pending_message().c_str());
}

}  // namespace detail
}  // namespace varnelo
