// A few lines of test framework for the native tests: TEST(name) defines a
// test case, CHECK(condition) records a failed condition with its file and
// line and goes on; main (main.cpp) runs every case and ends with
// "native tests: N passed, N failed".
#pragma once

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace native_test {

struct Case {
  const char* name;
  std::function<void()> body;
};

inline std::vector<Case>& cases() {
  static std::vector<Case> all;
  return all;
}

inline int& failures() {  // failed checks of the running case
  static int n = 0;
  return n;
}

struct Register {
  Register(const char* name, std::function<void()> body) {
    cases().push_back({name, std::move(body)});
  }
};

inline void fail(const char* file, int line, const std::string& what) {
  std::fprintf(stderr, "  %s:%d: %s\n", file, line, what.c_str());
  ++failures();
}

}  // namespace native_test

#define NATIVE_CAT2(a, b) a##b
#define NATIVE_CAT(a, b) NATIVE_CAT2(a, b)
#define TEST(name)                                                              \
  static void NATIVE_CAT(test_body_, __LINE__)();                               \
  static const native_test::Register NATIVE_CAT(test_register_, __LINE__)(     \
      name, &NATIVE_CAT(test_body_, __LINE__));                                 \
  static void NATIVE_CAT(test_body_, __LINE__)()

#define CHECK(condition)                                                        \
  do {                                                                          \
    if (!(condition)) native_test::fail(__FILE__, __LINE__, "CHECK(" #condition ")"); \
  } while (0)

// CHECK with a note (a std::string) printed when it fails.
#define CHECK_NOTE(condition, note)                                             \
  do {                                                                          \
    if (!(condition)) {                                                         \
      native_test::fail(__FILE__, __LINE__, std::string("CHECK(" #condition "): ") + (note)); \
    }                                                                           \
  } while (0)
