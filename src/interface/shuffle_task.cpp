// The shuffle task as an R value (see shuffle_task.hpp).
#include "interface/shuffle_task.hpp"

#include <cstddef>
#include <cstring>
#include <memory>
#include <string>
#include <variant>

#include "stats/shuffle_routines.hpp"

namespace varnelo {
namespace {

// The element `name` of the list `list` (R_NilValue when absent).
SEXP element(SEXP list, const char* name) {
  SEXP names = R_NilValue;
  guarded([&] { names = Rf_getAttrib(list, R_NamesSymbol); });
  if (TYPEOF(names) != STRSXP) return R_NilValue;
  const R_xlen_t n = XLENGTH(list);
  for (R_xlen_t k = 0; k < n; ++k) {
    const char* at = nullptr;
    guarded([&] { at = CHAR(STRING_ELT(names, k)); });
    if (std::strcmp(at, name) == 0) {
      SEXP value = R_NilValue;
      guarded([&] { value = VECTOR_ELT(list, k); });
      return value;
    }
  }
  return R_NilValue;
}

// The element `name` converted by `convert`, or a Failure naming it.
template <typename T>
T converted(SEXP list, const char* name, Converted<T> (*convert)(SEXP)) {
  Converted<T> c = convert(element(list, name));
  if (auto* error = std::get_if<ConversionError>(&c)) {
    throw Failure(std::string("`task$") + name + "`: " + error->text(), VARNELO_HERE);
  }
  return std::get<T>(c);
}

void finalize_task(SEXP pointer) {
  delete static_cast<ShuffleTask*>(R_ExternalPtrAddr(pointer));
  R_ClearExternalPtr(pointer);
}

const char* const task_elements[] = {"start", "cell", "value", "groups", "strata",
                                     "partner_start", "partner_genes", "rows"};

}  // namespace

SEXP shuffle_task_tag() {
  static SEXP tag = nullptr;  // symbols are never collected
  if (tag == nullptr) guarded([&] { tag = Rf_install("varnelo_shuffle_task"); });
  return tag;
}

Converted<ShuffleTaskRef> to_shuffle_task(SEXP x) {
  if (TYPEOF(x) != EXTPTRSXP) return ConversionError(ConversionCheck::expected_task, x);
  SEXP tag = R_NilValue;
  guarded([&] { tag = R_ExternalPtrTag(x); });
  const void* address = R_ExternalPtrAddr(x);
  // A task saved and loaded again has lost its address.
  if (tag != shuffle_task_tag() || address == nullptr) {
    return ConversionError(ConversionCheck::expected_task, x);
  }
  return ShuffleTaskRef{static_cast<const ShuffleTask*>(address)};
}

Protected shuffle_task(RList task) {
  SEXP list = task.list;
  SEXP rows = element(list, "rows");
  if (!Rf_isMatrix(rows)) throw Failure("`task$rows` must be an integer matrix", VARNELO_HERE);
  int n_cols = 0;
  guarded([&] { n_cols = Rf_ncols(rows); });
  const DoubleView start = converted(list, "start", &to_double_view);
  const IntegerView cell = converted(list, "cell", &to_integer_view);
  const DoubleView value = converted(list, "value", &to_double_view);
  const IntegerView groups = converted(list, "groups", &to_integer_view);
  const IntegerView strata = converted(list, "strata", &to_integer_view);
  const IntegerView partner_start = converted(list, "partner_start", &to_integer_view);
  const IntegerView partner_genes = converted(list, "partner_genes", &to_integer_view);
  const IntegerView row_codes = converted(list, "rows", &to_integer_view);
  Fallible<std::unique_ptr<ShuffleTask>> made =
      make_shuffle_task(start, cell, value, groups, strata, partner_start, partner_genes,
                        row_codes, static_cast<std::size_t>(n_cols));
  if (auto* error = std::get_if<RoutineError>(&made)) {
    throw Failure(std::move(error->message), error->where);
  }
  std::unique_ptr<ShuffleTask> owned = std::move(std::get<std::unique_ptr<ShuffleTask>>(made));
  // The values stay as they are while the task lives: R copies an element
  // before changing it.
  for (const char* name : task_elements) {
    SEXP value = element(list, name);
    guarded([&] { MARK_NOT_MUTABLE(value); });
  }
  SEXP tag = shuffle_task_tag();
  SEXP pointer = R_NilValue;
  // Made without an address, the finalizer registered, then the address
  // set: at every step the task has exactly one owner.
  guarded([&] { pointer = R_MakeExternalPtr(nullptr, tag, list); });
  Protected out(pointer);
  guarded([&] { R_RegisterCFinalizerEx(pointer, &finalize_task, TRUE); });
  R_SetExternalPtrAddr(pointer, owned.release());
  return out;
}

}  // namespace varnelo
