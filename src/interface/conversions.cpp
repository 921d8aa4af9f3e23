// Conversions between R values and the library's native values.
//
// R's thread only. Every R API call that could raise (ALTREP element
// access, translation, allocation) runs inside guarded(); the callbacks keep
// to plain data and record what they found, and the checks' outcomes are
// turned into conversion errors or failures outside R's frames.
#include <R_ext/Memory.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <vector>

#include "interface/protocol.hpp"

namespace varnelo {
namespace {

// Strings marked latin1, and native strings outside a UTF-8 locale, would
// leave marked UTF-8 with bytes that are not UTF-8: they are translated as
// they are read. ASCII, UTF-8 and "bytes" strings are taken as stored.
//
// Rf_translateCharUTF8 hands back the stored bytes themselves for ASCII
// strings and for native strings in a UTF-8 locale; it allocates only when
// it really translates.
inline bool needs_translation(SEXP s) {
  const cetype_t enc = Rf_getCharCE(s);
  return enc == CE_LATIN1 || enc == CE_NATIVE;
}

// Bytes of one element as the library reads them (see needs_translation).
inline void read_string(SEXP s, const char*& bytes, int& size) {
  if (needs_translation(s)) {
    const char* t = Rf_translateCharUTF8(s);
    if (t != CHAR(s)) {
      bytes = t;
      size = static_cast<int>(std::strlen(t));
      return;
    }
  }
  bytes = CHAR(s);
  size = LENGTH(s);
}

enum class ScanProblem : int { none, na_string, factor_na_code, factor_bad_code, factor_no_levels,
                               factor_bad_levels };

struct StringScan {
  SEXP x;
  R_xlen_t n;
  bool is_factor;
  const char** bytes;
  int* sizes;
  ScanProblem problem;
  R_xlen_t where;
};

// First walk: finds the first offending element and records where each
// element's bytes are. Plain data only; runs inside guarded().
void scan_strings(StringScan& s) {
  SEXP levels = R_NilValue;
  R_xlen_t nlevels = 0;
  if (s.is_factor) {
    levels = Rf_getAttrib(s.x, R_LevelsSymbol);
    if (levels == R_NilValue) {
      s.problem = s.n > 0 ? ScanProblem::factor_no_levels : ScanProblem::none;
      return;
    }
    if (TYPEOF(levels) != STRSXP) {
      s.problem = ScanProblem::factor_bad_levels;
      return;
    }
    nlevels = XLENGTH(levels);
  }
  for (R_xlen_t i = 0; i < s.n; ++i) {
    SEXP elt;
    if (s.is_factor) {
      const int code = INTEGER_ELT(s.x, i);
      if (code == NA_INTEGER) {
        s.problem = ScanProblem::factor_na_code;
        s.where = i;
        return;
      }
      if (code < 1 || code > nlevels) {
        s.problem = ScanProblem::factor_bad_code;
        s.where = i;
        return;
      }
      elt = STRING_ELT(levels, code - 1);
    } else {
      elt = STRING_ELT(s.x, i);
    }
    if (elt == NA_STRING) {
      s.problem = ScanProblem::na_string;
      s.where = i;
      return;
    }
    read_string(elt, s.bytes[i], s.sizes[i]);
  }
}

}  // namespace

Converted<StringList> to_string_list(SEXP x) {
  const bool is_factor = Rf_isFactor(x);
  if (TYPEOF(x) != STRSXP && !is_factor) return ConversionError(ConversionCheck::expected_strings, x);

  const R_xlen_t n = XLENGTH(x);
  std::vector<const char*> bytes(static_cast<std::size_t>(n));
  std::vector<int> sizes(static_cast<std::size_t>(n));
  StringScan scan{x, n, is_factor, bytes.data(), sizes.data(), ScanProblem::none, 0};

  const void* vmax = vmaxget();  // translations live on R's transient stack
  guarded([&] { scan_strings(scan); });

  switch (scan.problem) {
    case ScanProblem::none: break;
    case ScanProblem::na_string:
      vmaxset(vmax);
      return ConversionError(ConversionCheck::must_not_be_na, x);
    case ScanProblem::factor_na_code:
      vmaxset(vmax);
      throw Failure("the factor integer has an invalid value in it", VARNELO_HERE);
    case ScanProblem::factor_bad_code:
      vmaxset(vmax);
      throw Failure("factor code " + std::to_string(scan.where + 1) +
                        " is not a valid index into its levels",
                    VARNELO_HERE);
    case ScanProblem::factor_no_levels:
      vmaxset(vmax);
      throw Failure("factor has no levels attribute", VARNELO_HERE);
    case ScanProblem::factor_bad_levels:
      vmaxset(vmax);
      throw Failure("factor levels must be a character vector", VARNELO_HERE);
  }

  // Second walk: one copy of each string.
  StringList list;
  list.reserve(static_cast<std::size_t>(n));
  for (R_xlen_t i = 0; i < n; ++i) {
    list.emplace_back(bytes[static_cast<std::size_t>(i)],
                      static_cast<std::size_t>(sizes[static_cast<std::size_t>(i)]));
  }
  vmaxset(vmax);
  return list;
}

Converted<MatrixView> to_numeric_matrix(SEXP x) {
  if (!Rf_isMatrix(x)) return ConversionError(ConversionCheck::expected_matrix, x);
  if (TYPEOF(x) != REALSXP) return ConversionError(ConversionCheck::type_mismatch, x);
  SEXP dim = Rf_getAttrib(x, R_DimSymbol);
  if (dim == R_NilValue || !Rf_isInteger(dim) || XLENGTH(dim) != 2) {
    return ConversionError(ConversionCheck::expected_matrix, x);
  }
  MatrixView view;
  view.count = static_cast<std::size_t>(XLENGTH(x));
  const int* d = INTEGER(dim);
  view.nrow = static_cast<std::size_t>(d[0]);
  view.ncol = static_cast<std::size_t>(d[1]);
  const double* data = nullptr;
  guarded([&] { data = REAL_RO(x); });  // an ALTREP matrix may materialise here
  view.data = data;
  return view;
}

namespace {

// The NA test of a single value; false unless x has exactly one element.
bool scalar_is_na(SEXP x) {
  bool na = false;
  guarded([&] {
    if (Rf_xlength(x) != 1) return;
    switch (TYPEOF(x)) {
      case LGLSXP: na = LOGICAL_ELT(x, 0) == NA_LOGICAL; break;
      case INTSXP: na = INTEGER_ELT(x, 0) == NA_INTEGER; break;
      case REALSXP: na = R_IsNA(REAL_ELT(x, 0)) != 0; break;
      case CPLXSXP: na = R_IsNA(COMPLEX_ELT(x, 0).r) != 0; break;
      case STRSXP: na = STRING_ELT(x, 0) == NA_STRING; break;
      default: break;
    }
  });
  return na;
}

R_xlen_t guarded_length(SEXP x) {
  R_xlen_t n = 0;
  guarded([&] { n = Rf_xlength(x); });
  return n;
}

}  // namespace

Converted<double> to_number(SEXP x) {
  const R_xlen_t n = guarded_length(x);
  if (n == 0) return ConversionError(ConversionCheck::non_zero_length, x);
  if (n >= 2) return ConversionError(ConversionCheck::expected_scalar, x);
  if (scalar_is_na(x)) return ConversionError(ConversionCheck::must_not_be_na, x);
  double value = 0.0;
  switch (TYPEOF(x)) {
    case REALSXP: guarded([&] { value = REAL_ELT(x, 0); }); return value;
    case INTSXP: guarded([&] { value = static_cast<double>(INTEGER_ELT(x, 0)); }); return value;
    default: return ConversionError(ConversionCheck::expected_numeric, x);
  }
}

Converted<bool> to_flag(SEXP x) {
  if (scalar_is_na(x)) return ConversionError(ConversionCheck::must_not_be_na, x);
  if (TYPEOF(x) != LGLSXP) return ConversionError(ConversionCheck::expected_logicals, x);
  const R_xlen_t n = XLENGTH(x);
  if (n == 0) return ConversionError(ConversionCheck::non_zero_length, x);
  if (n >= 2) return ConversionError(ConversionCheck::expected_scalar, x);
  int stored = 0;
  guarded([&] { stored = LOGICAL_ELT(x, 0); });
  return (static_cast<unsigned int>(stored) & 0x7fffffffu) != 0;
}

Converted<Text> to_text(SEXP x) {
  if (scalar_is_na(x)) return ConversionError(ConversionCheck::must_not_be_na, x);
  const R_xlen_t n = guarded_length(x);
  if (n == 0) return ConversionError(ConversionCheck::non_zero_length, x);
  if (n >= 2) return ConversionError(ConversionCheck::expected_scalar, x);
  if (TYPEOF(x) != STRSXP && TYPEOF(x) != SYMSXP) {
    return ConversionError(ConversionCheck::expected_strings, x);
  }
  const char* bytes = nullptr;
  int size = 0;
  // A translated text lives on R's transient stack until the call returns.
  guarded([&] {
    read_string(TYPEOF(x) == STRSXP ? STRING_ELT(x, 0) : PRINTNAME(x), bytes, size);
  });
  return Text(bytes, static_cast<std::size_t>(size));
}

// ---------------------------------------------------------------------------
// Results

SEXP to_r_string(const char* bytes, std::size_t size) {
  if (size == 0) return R_BlankString;
  return Rf_mkCharLenCE(bytes, static_cast<int>(size), CE_UTF8);
}

namespace {

void check_string_size(std::size_t size) {
  if (size > static_cast<std::size_t>(INT_MAX)) {
    throw Failure("a string of " + std::to_string(size) +
                      " bytes is longer than R allows (2147483647 bytes)",
                  VARNELO_HERE);
  }
}

struct FillState {
  SEXP out;
  std::string* strings;
  R_xlen_t n;
};

// Allocation and filling in one guarded call: one setjmp for the whole
// vector. Each native string is released as soon as its R string exists.
void fill_strings(FillState& s) {
  for (R_xlen_t i = 0; i < s.n; ++i) {
    std::string& str = s.strings[i];
    SET_STRING_ELT(s.out, i, to_r_string(str.data(), str.size()));
    std::string().swap(str);  // frees without throwing
  }
}

}  // namespace

Protected from_string_list(StringList&& list) {
  for (const std::string& s : list) check_string_size(s.size());
  const auto n = static_cast<R_xlen_t>(list.size());
  SEXP out = R_NilValue;
  guarded([&] { out = Rf_allocVector(STRSXP, n); });
  Protected result(out);
  FillState state{out, list.data(), n};
  guarded([&] { fill_strings(state); });
  list.clear();
  return result;
}

Protected from_text(Text text) {
  check_string_size(text.size());
  SEXP out = R_NilValue;
  guarded([&] { out = Rf_allocVector(STRSXP, 1); });
  Protected result(out);
  guarded([&] { SET_STRING_ELT(out, 0, to_r_string(text.data(), text.size())); });
  return result;
}

}  // namespace varnelo
