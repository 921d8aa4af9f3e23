// Conversions between R values and the library's native values.
//
// R's thread only. Every R API call that could raise (ALTREP element
// access, translation, allocation) runs inside guarded(); the callbacks keep
// to plain data and record what they found, and the checks' outcomes are
// turned into conversion errors or failures outside R's frames.
#include <R_ext/Memory.h>

#if __has_include(<langinfo.h>)
#include <langinfo.h>
#endif

#include <climits>
#include <string_view>
#include <cstdint>
#include <cstring>
#include <vector>

#include "interface/protocol.hpp"

namespace varnelo {
namespace {

// How the library reads one R string:
//   - ASCII, and strings marked UTF-8: as stored; R gives back that very
//     string for these bytes marked UTF-8, so it can be reused as a result;
//   - strings marked "bytes", and native non-ASCII strings in a UTF-8
//     locale: as stored;
//   - strings marked latin1, and native non-ASCII strings in any other
//     locale: translated to UTF-8 (R's translation). Taken as stored, they
//     would leave marked UTF-8 with bytes that are not UTF-8.
enum class StringRead { reuse, as_stored, translate };

// Whether the native encoding (LC_CTYPE, as R set it) is UTF-8. Read at
// each conversion: R code can change the locale between calls.
bool native_is_utf8() {
#if defined(CODESET)
  const char* codeset = nl_langinfo(CODESET);
  return codeset != nullptr &&
         (std::strcmp(codeset, "UTF-8") == 0 || std::strcmp(codeset, "utf8") == 0);
#else
  return false;  // translation then decides, which is correct, only slower
#endif
}

// Eight bytes at a time: gene names are short, and this runs once per
// string of every argument.
inline bool is_ascii(const char* p, std::size_t n) {
  std::uint64_t any = 0;
  for (; n >= 8; p += 8, n -= 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    any |= w;
  }
  for (; n > 0; ++p, --n) any |= static_cast<unsigned char>(*p);
  return (any & 0x8080808080808080ull) == 0;
}

// From the string's encoding mark and, for native strings, its bytes;
// never raises.
inline StringRead classify(cetype_t mark, const char* bytes, std::size_t size, bool native_utf8) {
  switch (mark) {
    case CE_UTF8: return StringRead::reuse;
    case CE_BYTES: return StringRead::as_stored;
    case CE_LATIN1: return StringRead::translate;
    default: break;
  }
  if (is_ascii(bytes, size)) return StringRead::reuse;
  return native_utf8 ? StringRead::as_stored : StringRead::translate;
}

StringRead classify(SEXP s, bool native_utf8) {
  return classify(Rf_getCharCE(s), CHAR(s), static_cast<std::size_t>(LENGTH(s)), native_utf8);
}

// Bytes of one element as the library reads them; may allocate (inside
// guarded() only).
inline void read_string(SEXP s, bool native_utf8, const char*& bytes, int& size) {
  if (classify(s, native_utf8) == StringRead::translate) {
    bytes = Rf_translateCharUTF8(s);
    size = static_cast<int>(std::strlen(bytes));
    return;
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
  SEXP* elements;  // receives the R string (CHARSXP) of each element...
  const SEXP* direct;  // ...unless the vector's own array can be read as is
  ScanProblem problem;
  R_xlen_t where;
};

// First walk: finds the first offending element and records each element's
// R string. For a plain character vector this reads only the vector's own
// array of pointers, never the strings. Plain data only; runs in guarded().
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
  if (!s.is_factor && ALTREP(s.x) == 0) {
    // A plain character vector: its array of R strings is the list of
    // elements; only NA needs looking for, by identity.
    const SEXP* direct = STRING_PTR_RO(s.x);
    for (R_xlen_t i = 0; i < s.n; ++i) {
      if (direct[i] == NA_STRING) {
        s.problem = ScanProblem::na_string;
        s.where = i;
        return;
      }
    }
    s.direct = direct;
    return;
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
    s.elements[i] = elt;
  }
}

struct TranslateState {
  const SEXP* elements;
  std::size_t n;
  bool native_utf8;
  const char** bytes;  // the bytes to read for each element
  int* sizes;
};

// Translation walk, for lists that hold strings that need translating.
void translate_strings(TranslateState& s) {
  for (std::size_t i = 0; i < s.n; ++i) read_string(s.elements[i], s.native_utf8, s.bytes[i], s.sizes[i]);
}

}  // namespace

Converted<StringList> to_string_list(SEXP x) {
  const bool is_factor = Rf_isFactor(x);
  if (TYPEOF(x) != STRSXP && !is_factor) return ConversionError(ConversionCheck::expected_strings, x);

  const R_xlen_t n = XLENGTH(x);
  const auto count = static_cast<std::size_t>(n);
  // A plain vector is read in place; factors and ALTREP vectors have their
  // elements gathered first.
  LargeBuffer<SEXP> gathered;
  if (is_factor || ALTREP(x) != 0) gathered = LargeBuffer<SEXP>(count, "the elements of a vector");
  StringScan scan{x, n, is_factor, gathered.get(), nullptr, ScanProblem::none, 0};
  guarded([&] { scan_strings(scan); });
  const SEXP* elements = scan.direct != nullptr ? scan.direct : gathered.get();

  switch (scan.problem) {
    case ScanProblem::none: break;
    case ScanProblem::na_string: return ConversionError(ConversionCheck::must_not_be_na, x);
    case ScanProblem::factor_na_code:
      throw Failure("the factor integer has an invalid value in it", VARNELO_HERE);
    case ScanProblem::factor_bad_code:
      throw Failure("factor code " + std::to_string(scan.where + 1) +
                        " is not a valid index into its levels",
                    VARNELO_HERE);
    case ScanProblem::factor_no_levels:
      throw Failure("factor has no levels attribute", VARNELO_HERE);
    case ScanProblem::factor_bad_levels:
      throw Failure("factor levels must be a character vector", VARNELO_HERE);
  }

  // Second walk: each string copied once, into one buffer. Reading the
  // bytes and the encoding of R's strings allocates nothing and cannot
  // raise. The walk stops at the first string that needs translating,
  // which takes the slower path below.
  const bool native_utf8 = native_is_utf8();
  StringList list;
  list.reserve(count, count * 8);
  std::size_t i = 0;
  // While every string is its own R string, a plain vector's array of
  // strings serves as the list's origins (the argument stays protected
  // for the whole call); the first string that is not gives the list its
  // own origins from there on.
  bool borrowing = scan.direct != nullptr;
  if (borrowing) list.borrow_origins(reinterpret_cast<const StringList::Origin*>(scan.direct));
  for (; i < count; ++i) {
    if (i + 8 < count) __builtin_prefetch(elements[i + 8]);
    const SEXP elt = elements[i];
    const std::string_view bytes(CHAR(elt), static_cast<std::size_t>(LENGTH(elt)));
    const StringRead read = classify(Rf_getCharCE(elt), bytes.data(), bytes.size(), native_utf8);
    if (read == StringRead::translate) break;
    if (borrowing && read == StringRead::reuse) {
      list.push_back_borrowed(bytes);
      continue;
    }
    borrowing = false;
    list.push_back(bytes, read == StringRead::reuse ? static_cast<StringList::Origin>(elt) : nullptr);
  }
  if (i == count) return list;

  // Slower path: translate what needs it, then copy. Translations live on
  // R's transient stack until they are copied.
  list.clear();
  std::vector<const char*> bytes(count);
  std::vector<int> sizes(count);
  TranslateState state{elements, count, native_utf8, bytes.data(), sizes.data()};
  const void* vmax = vmaxget();
  guarded([&] { translate_strings(state); });
  list.reserve(count);
  for (std::size_t k = 0; k < count; ++k) {
    const SEXP elt = elements[k];
    const bool reuse = classify(elt, native_utf8) == StringRead::reuse;
    list.push_back(std::string_view(bytes[k], static_cast<std::size_t>(sizes[k])),
                   reuse ? static_cast<StringList::Origin>(elt) : nullptr);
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

Converted<int> to_integer(SEXP x) {
  if (TYPEOF(x) != INTSXP) return ConversionError(ConversionCheck::expected_integers, x);
  const R_xlen_t n = guarded_length(x);
  if (n == 0) return ConversionError(ConversionCheck::non_zero_length, x);
  if (n >= 2) return ConversionError(ConversionCheck::expected_scalar, x);
  int value = 0;
  guarded([&] { value = INTEGER_ELT(x, 0); });
  if (value == NA_INTEGER) return ConversionError(ConversionCheck::must_not_be_na, x);
  return value;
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
  const bool native_utf8 = native_is_utf8();
  // A translated text lives on R's transient stack until the call returns.
  guarded([&] {
    read_string(TYPEOF(x) == STRSXP ? STRING_ELT(x, 0) : PRINTNAME(x), native_utf8, bytes, size);
  });
  return Text(bytes, static_cast<std::size_t>(size));
}

Converted<IntegerView> to_integer_view(SEXP x) {
  if (TYPEOF(x) != INTSXP) return ConversionError(ConversionCheck::expected_integers, x);
  IntegerView view;
  view.size = static_cast<std::size_t>(XLENGTH(x));
  const int* data = nullptr;
  guarded([&] { data = INTEGER_RO(x); });  // an ALTREP vector may materialise here
  view.data = data;
  return view;
}

Converted<RList> to_list(SEXP x) {
  if (TYPEOF(x) != VECSXP) return ConversionError(ConversionCheck::expected_list, x);
  return RList{x};
}

Converted<DoubleView> to_double_view(SEXP x) {
  if (TYPEOF(x) != REALSXP) return ConversionError(ConversionCheck::type_mismatch, x);
  DoubleView view;
  view.size = static_cast<std::size_t>(XLENGTH(x));
  const double* data = nullptr;
  guarded([&] { data = REAL_RO(x); });  // an ALTREP vector may materialise here
  view.data = data;
  return view;
}

namespace {

struct SlotRead {
  SEXP x;
  SEXP dim, p, i, values;
  bool is_dgc;
};

// Plain data only; runs in guarded(): R_do_slot raises for a missing slot.
void read_slots(SlotRead& r) {
  r.is_dgc = Rf_inherits(r.x, "dgCMatrix") != 0;
  if (!r.is_dgc) return;
  r.dim = R_do_slot(r.x, Rf_install("Dim"));
  r.p = R_do_slot(r.x, Rf_install("p"));
  r.i = R_do_slot(r.x, Rf_install("i"));
  r.values = R_do_slot(r.x, Rf_install("x"));
}

}  // namespace

Converted<SparseMatrixView> to_sparse_matrix(SEXP x) {
  SlotRead r{x, R_NilValue, R_NilValue, R_NilValue, R_NilValue, false};
  guarded([&] { read_slots(r); });
  if (!r.is_dgc) return ConversionError(ConversionCheck::expected_dgcmatrix, x);
  // The slots are held by x, which the call protects.
  if (TYPEOF(r.dim) != INTSXP || XLENGTH(r.dim) != 2 || TYPEOF(r.p) != INTSXP ||
      TYPEOF(r.i) != INTSXP || TYPEOF(r.values) != REALSXP) {
    return ConversionError(ConversionCheck::expected_dgcmatrix, x);
  }
  SparseMatrixView view;
  const int* dim = INTEGER(r.dim);
  if (dim[0] < 0 || dim[1] < 0) return ConversionError(ConversionCheck::expected_dgcmatrix, x);
  view.nrow = static_cast<std::size_t>(dim[0]);
  view.ncol = static_cast<std::size_t>(dim[1]);
  view.p_size = static_cast<std::size_t>(XLENGTH(r.p));
  view.i_size = static_cast<std::size_t>(XLENGTH(r.i));
  view.x_size = static_cast<std::size_t>(XLENGTH(r.values));
  guarded([&] {
    view.p = INTEGER_RO(r.p);
    view.i = INTEGER_RO(r.i);
    view.x = REAL_RO(r.values);
  });
  return view;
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
  const StringList* list;
  R_xlen_t n;
};

// Allocation-free filling in one guarded call (one setjmp for the whole
// vector): a string read from R that R would make again identically is
// handed back as it is; every other one is made from its bytes.
void fill_strings(FillState& s) {
  const StringList& list = *s.list;
  for (R_xlen_t i = 0; i < s.n; ++i) {
    const auto k = static_cast<std::size_t>(i);
    const StringList::Origin origin = list.origin(k);
    if (origin != nullptr) {
      SET_STRING_ELT(s.out, i, static_cast<SEXP>(const_cast<void*>(origin)));
    } else {
      const std::string_view str = list[k];
      SET_STRING_ELT(s.out, i, to_r_string(str.data(), str.size()));
    }
  }
}

}  // namespace

Protected from_string_list(StringList&& list) {
  for (const std::string_view s : list) check_string_size(s.size());
  const auto n = static_cast<R_xlen_t>(list.size());
  SEXP out = R_NilValue;
  guarded([&] { out = Rf_allocVector(STRSXP, n); });
  Protected result(out);
  FillState state{out, &list, n};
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

Protected from_flag(std::optional<bool> value) {
  SEXP out = R_NilValue;
  guarded([&] {
    out = Rf_allocVector(LGLSXP, 1);
    LOGICAL(out)[0] = value.has_value() ? (*value ? TRUE : FALSE) : NA_LOGICAL;
  });
  return Protected(out);
}

Protected from_list(const std::vector<Protected>& values) {
  SEXP out = R_NilValue;
  const auto n = static_cast<R_xlen_t>(values.size());
  guarded([&] {
    out = Rf_allocVector(VECSXP, n);
    for (R_xlen_t i = 0; i < n; ++i) {
      SET_VECTOR_ELT(out, i, values[static_cast<std::size_t>(i)].get());
    }
  });
  return Protected(out);
}

Protected from_named_list(const std::string_view* names, std::size_t n_names,
                          const std::vector<Protected>& values) {
  const std::size_t n = values.size();
  if (n_names != n) {
    throw Failure("internal error: " + std::to_string(n_names) + " names for a list of " +
                      std::to_string(n) + " values",
                  VARNELO_HERE);
  }
  Protected out = from_list(values);
  SEXP list = out.get();
  guarded([&] {
    SEXP r_names = Rf_allocVector(STRSXP, static_cast<R_xlen_t>(n));
    Rf_protect(r_names);
    for (std::size_t i = 0; i < n; ++i) {
      SET_STRING_ELT(r_names, static_cast<R_xlen_t>(i),
                     to_r_string(names[i].data(), names[i].size()));
    }
    Rf_setAttrib(list, R_NamesSymbol, r_names);
    Rf_unprotect(1);
  });
  return out;
}

Protected from_matrix_list(MatrixList&& list) {
  const std::size_t n = list.items.size();
  std::vector<Protected> values;
  values.reserve(n);
  for (DoubleMatrix& m : list.items) {
    SEXP out = R_NilValue;
    const auto length = static_cast<R_xlen_t>(m.values.size());
    const bool plain = m.plain && m.nrow == 1 && m.ncol == 1;
    if (m.values.size() != m.nrow * m.ncol || m.nrow > INT_MAX || m.ncol > INT_MAX) {
      throw Failure("internal error: a result matrix does not match its dimensions", VARNELO_HERE);
    }
    const int nrow = static_cast<int>(m.nrow);
    const int ncol = static_cast<int>(m.ncol);
    guarded([&] { out = plain ? Rf_allocVector(REALSXP, 1) : Rf_allocMatrix(REALSXP, nrow, ncol); });
    values.emplace_back(out);
    if (length > 0) std::memcpy(REAL(out), m.values.data(), m.values.size() * sizeof(double));
    m.values = std::vector<double>();
  }
  std::vector<std::string_view> names(list.names.begin(), list.names.end());
  return from_named_list(names.data(), names.size(), values);
}

}  // namespace varnelo
